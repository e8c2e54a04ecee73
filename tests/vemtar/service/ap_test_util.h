#pragma once

// Helpers for tests of the AP manager: device managers that record what the AP
// manager asks of them (every call goes into one shared, ordered journal), and
// a capture of standard output, where the logger writes.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/logcapture.h"
#include "support/tempdir.h"
#include "vemtar/service/mgmtedap.h"
#include "vemtar/service/mgmtedble.h"
#include "vemtar/service/mgmtedsta.h"
#include "vemtar/service/mgmtedzigbee.h"

namespace vemtar::test {

inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard lk(m_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lk(m_);
    return entries_;
  }
  size_t count(const std::string& entry) const {
    std::lock_guard lk(m_);
    size_t n = 0;
    for (const auto& e : entries_) n += e == entry;
    return n;
  }
  void clear() {
    std::lock_guard lk(m_);
    entries_.clear();
  }

 private:
  mutable std::mutex m_;  // guards entries_
  std::vector<std::string> entries_;
};

class FakeZigbee : public IZigbeeMgmt {
 public:
  explicit FakeZigbee(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  // Records the call only: the real manager's work (threads, subscriptions) is not wanted here.
  void Init(const ServiceContext&, IApDirectory*, IListenerSink*) override {
    j_->add("zigbee Init");
    status_.store(ISTATUS_INITIALIZED);
  }
  void Start() override {
    j_->add("zigbee Start");
    status_.store(ISTATUS_RUNING);
  }
  void RegisterCmd(const std::shared_ptr<ApNode>& ap) override { j_->add("zigbee RegisterCmd " + ap->MacAddr); }
  void UnRegisterCmd(const std::shared_ptr<ApNode>& ap) override { j_->add("zigbee UnRegisterCmd " + ap->MacAddr); }
  void ZigbeeDevOfflineByAP(const std::string& apMac) override { j_->add("zigbee offline " + apMac); }
  std::shared_ptr<ZigDevNode> GetZigbeeNode(const std::string& mac) override {
    std::lock_guard lk(m_);
    auto it = devices_.find(mac);
    return it == devices_.end() ? nullptr : it->second;
  }
  void addDevice(const std::string& mac, const std::string& uplink, int64_t nid) {
    auto d = std::make_shared<ZigDevNode>();
    d->MacAddr = mac;
    d->UplinkApMac = uplink;
    d->NetworkAdd = nid;
    std::lock_guard lk(m_);
    devices_[mac] = d;
  }

 private:
  std::shared_ptr<Journal> j_;
  std::mutex m_;  // guards devices_
  std::map<std::string, std::shared_ptr<ZigDevNode>> devices_;
};

class FakeWiot : public IWiotMgmt {
 public:
  explicit FakeWiot(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  // Records the call only: the real manager's work (threads, subscriptions) is not wanted here.
  void Init(const ServiceContext&, IApDirectory*, IListenerSink*) override {
    j_->add("wiot Init");
    status_.store(ISTATUS_INITIALIZED);
  }
  void Start() override {
    j_->add("wiot Start");
    status_.store(ISTATUS_RUNING);
  }
  void RegisterCmd(const std::shared_ptr<ApNode>& ap) override { j_->add("wiot RegisterCmd " + ap->MacAddr); }
  void UnRegisterCmd(const std::shared_ptr<ApNode>& ap) override { j_->add("wiot UnRegisterCmd " + ap->MacAddr); }
  void wiotDevOfflineByAp(const std::string& apMac) override { j_->add("wiot offline " + apMac); }
  std::shared_ptr<WiotDevNode> FindWiotNode(const std::string& mac) override {
    std::lock_guard lk(m_);
    auto it = stations_.find(mac);
    return it == stations_.end() ? nullptr : it->second;
  }
  void WiotSndData(const std::shared_ptr<WiotDevNode>& dev, const std::string& proto, int64_t port,
                   const std::string& data) override {
    j_->add("wiot send " + dev->MacAddr + " " + proto + " " + std::to_string(port) + " " + data);
  }
  void addStation(const std::string& mac) {
    auto s = std::make_shared<WiotDevNode>();
    s->MacAddr = mac;
    std::lock_guard lk(m_);
    stations_[mac] = s;
  }

 private:
  std::shared_ptr<Journal> j_;
  std::mutex m_;  // guards stations_
  std::map<std::string, std::shared_ptr<WiotDevNode>> stations_;
};

class FakeBle : public IBleMgmt {
 public:
  explicit FakeBle(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  // Records the call only: the real manager's work (threads, subscriptions) is not wanted here.
  void Init(const ServiceContext&, IApDirectory*, IListenerSink*) override {
    j_->add("ble Init");
    status_.store(ISTATUS_INITIALIZED);
  }
  void Start() override {
    j_->add("ble Start");
    status_.store(ISTATUS_RUNING);
  }
  void RegisterCmd(const std::shared_ptr<ApNode>& ap) override { j_->add("ble RegisterCmd " + ap->MacAddr); }
  void UnRegisterCmd(const std::shared_ptr<ApNode>& ap) override { j_->add("ble UnRegisterCmd " + ap->MacAddr); }

 private:
  std::shared_ptr<Journal> j_;
};

// Fakes for all three managers, writing into j; the returned pointers stay
// valid while the AP manager lives.
struct Fakes {
  FakeZigbee* zigbee;
  FakeWiot* wiot;
  FakeBle* ble;
};
inline Fakes installFakes(IApManagement& ap, const std::shared_ptr<Journal>& j) {
  auto z = std::make_unique<FakeZigbee>(j);
  auto w = std::make_unique<FakeWiot>(j);
  auto b = std::make_unique<FakeBle>(j);
  Fakes f{z.get(), w.get(), b.get()};
  ap.SetManagersForTest(std::move(z), std::move(w), std::move(b));
  return f;
}

}  // namespace vemtar::test
