#pragma once

// Fakes for tests of the Zigbee manager built by hand: an AP directory that
// records the probes it is asked for, and a listener sink that records the
// device data handed to TCP listeners.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vemtar/service/context.h"

namespace vemtar::test {

// Records probes as "AP <ap> <dev>" and "ALL <dev>".
class FakeAps : public IApDirectory {
 public:
  std::shared_ptr<ApNode> GetApNode(const std::string&) override { return nullptr; }
  void QnaReqToAp(const std::string& apMac, const std::string& zigbeeMac) override {
    add("AP " + apMac + " " + zigbeeMac);
  }
  void QnaReqToAllAp(const std::string& zigbeeMac) override { add("ALL " + zigbeeMac); }
  std::vector<std::string> take() {
    std::lock_guard lk(m_);
    return std::exchange(probes_, {});
  }

 private:
  void add(std::string p) {
    std::lock_guard lk(m_);
    probes_.push_back(std::move(p));
  }
  std::mutex m_;  // guards probes_
  std::vector<std::string> probes_;
};

class FakeSink : public IListenerSink {
 public:
  void IPublishBleBestData(const std::string&, const std::string&) override {}
  void IPublishWiotData(const std::string&, const std::string&) override {}
  void IPublishZigbeeData(const std::string& mac, const std::string& data) override {
    std::lock_guard lk(m_);
    got_.emplace_back(mac, data);
  }
  std::vector<std::pair<std::string, std::string>> got() {
    std::lock_guard lk(m_);
    return got_;
  }

 private:
  std::mutex m_;  // guards got_
  std::vector<std::pair<std::string, std::string>> got_;
};

}  // namespace vemtar::test
