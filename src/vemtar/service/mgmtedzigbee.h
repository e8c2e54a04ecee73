#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "iutils/container/ihashtable.h"
#include "iutils/json/jsonrec.h"
#include "iutils/log/ilog.h"
#include "vemtar/define/define.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/devmgmt.h"

namespace vemtar {

// One managed Zigbee device. Shared: the table holds it and GetZigbeeNode hands
// out the record itself. Every field is read and written under mu, which is held
// only while fields are read or written.
struct ZigDevNode {
  std::string Name;
  std::string MacAddr;
  int64_t Role = IOT_ZIGBEE_INVALID_ROLE;        // until a QNA answer reports one
  int64_t NetworkAdd = IOT_ZIGBEE_INVALID_ADDR;  // until a QNA answer reports one
  int64_t QnaReqRetryCount = 0;
  std::string DevType;
  std::string UplinkApMac;
  std::string PreferApMac;
  int64_t Rssi = IOT_ZIGBEE_INVALID_RSSI;  // never measured
  int64_t Status = ISTATUS_DEV_OFFLINE;
  int64_t Lifetime = 0;
  int64_t ProbeHolder = 0;
  int64_t StatusReportType = 0;

  mutable std::mutex mu;  // guards every field above

  // UplinkApMac and NetworkAdd as one consistent pair.
  std::pair<std::string, int64_t> Uplink() const {
    std::lock_guard lk(mu);
    return {UplinkApMac, NetworkAdd};
  }
};
VEMTAR_JSON_RECORD(ZigDevNode, Name, MacAddr, Role, NetworkAdd, QnaReqRetryCount, DevType, UplinkApMac, PreferApMac,
                   Rssi, Status, Lifetime, ProbeHolder, StatusReportType)

// The Zigbee device manager. Owned by IApManagement, which creates, initialises
// and starts it and calls it from the edge bus's receive thread (AP topics), the
// AP ageing thread (APs that aged out) and TCP reader threads (device look-ups).
// So far it keeps an empty device table; the device messages, ageing and probing
// are not there yet.
class IZigbeeMgmt : public DeviceManagerBase {
 public:
  void Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) override;
  void Start() override;
  void RegisterCmd(const std::shared_ptr<ApNode>& apnode) override;
  void UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) override;

  // The device stored under exactly mac, or nothing.
  virtual std::shared_ptr<ZigDevNode> GetZigbeeNode(const std::string& mac);
  // The devices reached through apMac go offline; called when that AP aged out.
  virtual void ZigbeeDevOfflineByAP(const std::string& apMac);

 protected:
  IHashTable<ZigDevNode> zigbeeNodes;
};

}  // namespace vemtar
