#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "iutils/common/common.h"
#include "iutils/common/periodic.h"
#include "iutils/container/ihashtable.h"
#include "iutils/json/jsonrec.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/apnode.h"
#include "vemtar/service/context.h"
#include "vemtar/service/iotserver.h"

namespace vemtar {

class IZigbeeMgmt;
class IWiotMgmt;
class IBleMgmt;

// One entry of the managed AP list.
struct MgmtAp {
  std::string Mac;
  bool Zigbee = false;
  int64_t ZigbeeType = 0;
  bool Ble = false;
  bool Wiot = false;  // accepted, not used: every AP gets the Wi-Fi IoT topics
};
VEMTAR_JSON_RECORD(MgmtAp, Mac, Zigbee, ZigbeeType, Ble, Wiot)

// The managed AP list: Oper 0 adds, 1 removes.
struct MgmtApList {
  int64_t Oper = 0;
  std::vector<MgmtAp> Aplist;
};
VEMTAR_JSON_RECORD(MgmtApList, Oper, Aplist)

// Zigbee join-enable command; forwarded to the AP unchanged.
struct ZigbeeJoinEnable {
  std::string Mac;
  int64_t Duration = 0;
};
VEMTAR_JSON_RECORD(ZigbeeJoinEnable, Mac, Duration)

// Zigbee whitelist command; forwarded to the AP unchanged.
struct ZigbeeWhitelist {
  std::string Mac;
  std::string Action;
  std::string Value;
};
VEMTAR_JSON_RECORD(ZigbeeWhitelist, Mac, Action, Value)

// Presence probe for one Zigbee device, sent to an AP.
struct QnaReq {
  std::string Mac;
};
VEMTAR_JSON_RECORD(QnaReq, Mac)

// Data for one Zigbee device, sent to its uplink AP.
struct ZigData {
  int64_t Type = 0;
  std::string Data;
  int64_t Nid = 0;
  std::string Mac;
};
VEMTAR_JSON_RECORD(ZigData, Type, Data, Nid, Mac)

// The managed AP table, AP heartbeats and ageing, and the commands that go down
// to the APs. Owns the three device managers.
//
// Threads: the start-up thread (Init, Start, the self-AP); the edge bus's
// receive thread (AP list, join-enable, whitelist); the gateway bus's receive
// thread (heartbeats, GetApNode from the BLE intake); the ageing thread it owns;
// the Zigbee ageing thread (QNA probes, from inside its table walk); TCP reader
// threads (device commands). The AP table has its own read-write lock; each
// record guards its changing fields itself.
class IApManagement : public IApCommandRouter, public IApDirectory {
 public:
  static constexpr std::chrono::milliseconds kAgePeriod{1000};

  IApManagement();
  ~IApManagement() override;
  IApManagement(const IApManagement&) = delete;
  IApManagement& operator=(const IApManagement&) = delete;

  // Stores the collaborators, makes the device managers and initialises them
  // (Zigbee, Wi-Fi IoT, BLE). A missing conf, logger, edge dispatcher or server
  // ends the process.
  void Init(const ServiceContext& ctx, IoTServer* server);
  // Edge subscriptions, the ageing thread, the device managers, then the
  // gateway's own AP on the two models that carry AP radios.
  void Start();

  std::shared_ptr<ApNode> AddApNode(const std::string& mac, bool zigbee, int64_t ztype, bool ble);
  std::shared_ptr<ApNode> GetApNode(const std::string& mac) override;
  void DelApNode(const std::string& mac);
  // 0 came online, 1 was online; -1 "Invalid MAC", -2 "Node not found".
  std::pair<int, Error> HeartbeatProcess(const std::string& mac);

  // Message handlers.
  void mgmtedApProc(const std::string& topic, const std::string& content);
  void heartbeatProc(const std::string& topic, const std::string& content);
  void zigbeeEnbaleProc(const std::string& topic, const std::string& content);
  void zigbeeWhitelistProc(const std::string& topic, const std::string& content);

  // One ageing pass over a copy of the table; the ageing thread runs one a second.
  void ageApNode();

  // QNA probes for a Zigbee device: through one AP, or through every online AP of Zigbee type 0.
  void QnaReqToAp(const std::string& apMac, const std::string& zigbeeMac) override;
  void QnaReqToAllAp(const std::string& zigbeeMac) override;

  // Device commands from TCP clients.
  Error SendCmd2Zigbee(const std::string& devMac, int64_t datatype, const std::string& data) override;
  void sendZigbeeData(const std::string& apMac, int64_t dstnid, const std::string& macaddr, int64_t datatype,
                      const std::string& data);
  Error SendCmd2Wiot(const std::string& devMac, const std::string& proto, int64_t port,
                     const std::string& data) override;

  int status() const { return status_.load(); }
  IZigbeeMgmt* zigbeeMgmt() const { return zigbeeMgmt_.get(); }
  IWiotMgmt* wiotMgmt() const { return wiotMgmt_.get(); }
  IBleMgmt* bleMgmt() const { return bleMgmt_.get(); }

  // Managers to use instead of new ones; must be called before Init.
  void SetManagersForTest(std::unique_ptr<IZigbeeMgmt> zigbee, std::unique_ptr<IWiotMgmt> wiot,
                          std::unique_ptr<IBleMgmt> ble);

 private:
  void registerAp(const std::shared_ptr<ApNode>& ap);
  void unregisterAp(const std::shared_ptr<ApNode>& ap);
  void sendQna(const std::string& apMac, const std::string& zigbeeMac);
  void startAgeing();

  ServiceContext ctx_;
  std::shared_ptr<IoTServerConf> conf_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<VemtarDispatcher> disp_;
  std::shared_ptr<VemtarDispatcher> dispGw_;
  IHashTable<ApNode> apNodes;
  std::atomic<int> status_{ISTATUS_STOPED};
  std::unique_ptr<IZigbeeMgmt> zigbeeMgmt_;
  std::unique_ptr<IBleMgmt> bleMgmt_;
  std::unique_ptr<IWiotMgmt> wiotMgmt_;
  IoTServer* vemtar_ = nullptr;  // owns this component

  std::unique_ptr<PeriodicRunner> ageRunner_;  // made by Start
};

}  // namespace vemtar
