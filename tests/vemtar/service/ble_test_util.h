#pragma once

// Helpers for tests of the BLE manager built by hand: an AP directory and a
// listener sink of the test's own, dispatchers that reach no broker, and a
// read of one device's fields under its lock.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/context.h"
#include "vemtar/service/mgmtedble.h"

namespace vemtar::test {

class FakeAps : public IApDirectory {
 public:
  void add(const std::string& mac) {
    std::lock_guard lk(m_);
    aps_[mac] = std::make_shared<ApNode>(mac, 0, false, true, 0);
  }
  void remove(const std::string& mac) {
    std::lock_guard lk(m_);
    aps_.erase(mac);
  }
  std::shared_ptr<ApNode> GetApNode(const std::string& mac) override {
    std::lock_guard lk(m_);
    auto it = aps_.find(mac);
    return it == aps_.end() ? nullptr : it->second;
  }
  void QnaReqToAp(const std::string&, const std::string&) override {}
  void QnaReqToAllAp(const std::string&) override {}

 private:
  std::mutex m_;  // guards aps_
  std::map<std::string, std::shared_ptr<ApNode>> aps_;
};

class FakeListeners : public IListenerSink {
 public:
  void IPublishBleBestData(const std::string& mac, const std::string& data) override {
    std::lock_guard lk(m_);
    best_.emplace_back(mac, data);
  }
  void IPublishZigbeeData(const std::string&, const std::string&) override {}
  void IPublishWiotData(const std::string&, const std::string&) override {}
  std::vector<std::pair<std::string, std::string>> best() {
    std::lock_guard lk(m_);
    return best_;
  }
  void clear() {
    std::lock_guard lk(m_);
    best_.clear();
  }

 private:
  std::mutex m_;  // guards best_
  std::vector<std::pair<std::string, std::string>> best_;
};

// Initialised and never started: subscriptions and publications go nowhere
// (a publication prints "mqtt client does not exist!").
inline std::shared_ptr<VemtarDispatcher> idleDispatcher(const std::shared_ptr<ILog>& logger) {
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = "127.0.0.1";
  conf->Port = 1;
  auto d = std::make_shared<VemtarDispatcher>();
  d->Init(conf, logger, "02:00:00:00:00:01");
  return d;
}

// A copy of what a device holds, read under its lock.
struct DevView {
  struct Window {
    std::string ap;
    size_t list1 = 0, list2 = 0;
    int current = 0;
    int64_t lastRssi = 0;
    std::string data;
    int64_t scanningTime = 0;
  };
  std::string name;
  int64_t lastTime = 0;
  std::vector<Window> windows;
  size_t queued = 0;
};

inline DevView viewOf(const BleDevNode& dev) {
  DevView v;
  std::lock_guard lk(dev.mu);
  v.name = dev.Name;
  v.lastTime = dev.LastTime;
  for (const auto& w : dev.MessArray) {
    DevView::Window x;
    x.ap = *w.ApMac;
    x.list1 = w.list1.size();
    x.list2 = w.list2.size();
    x.current = w.CurrentList;
    x.lastRssi = w.current().empty() ? 0 : w.current().back().Rssi;
    x.data = w.Data;
    x.scanningTime = w.ScanningTime;
    v.windows.push_back(x);
  }
  v.queued = dev.MsgChan.size();
  return v;
}

}  // namespace vemtar::test
