#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "iutils/container/ihashtable.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/devmgmt.h"

namespace vemtar {

// One Wi-Fi IoT station. Shared: the table holds it and FindWiotNode hands out
// the record itself. Every field is read and written under mu.
struct WiotDevNode {
  std::string MacAddr;  // exactly as first received; the table key
  std::string Proto;
  int64_t Port = 0;
  std::string UplinkApMac;  // empty while offline
  int64_t Status = ISTATUS_DEV_OFFLINE;

  mutable std::mutex mu;  // guards every field above
};

// The Wi-Fi IoT station manager. Owned by IApManagement, which creates,
// initialises and starts it and calls it from the edge bus's receive thread (AP
// topics), the AP ageing thread (APs that aged out) and TCP reader threads (data
// for stations). So far it keeps an empty station table; the station messages
// and data towards stations are not there yet.
class IWiotMgmt : public DeviceManagerBase {
 public:
  void Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) override;
  void Start() override;
  void RegisterCmd(const std::shared_ptr<ApNode>& apnode) override;
  void UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) override;

  // The station whose MacAddr equals mac exactly, or nothing.
  virtual std::shared_ptr<WiotDevNode> FindWiotNode(const std::string& mac);
  // Sends data to the station through its uplink AP.
  virtual void WiotSndData(const std::shared_ptr<WiotDevNode>& devnode, const std::string& proto, int64_t port,
                           const std::string& data);
  // The stations online at apMac go offline; called when that AP aged out.
  virtual void wiotDevOfflineByAp(const std::string& apMac);

 protected:
  IHashTable<WiotDevNode> wiotNodes;
};

}  // namespace vemtar
