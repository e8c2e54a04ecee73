#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "iutils/common/coalesce.h"
#include "iutils/common/periodic.h"
#include "iutils/container/ihashtable.h"
#include "iutils/json/jsonrec.h"
#include "iutils/log/ilog.h"
#include "vemtar/define/define.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/devmgmt.h"

namespace vemtar {

// The thirteen values of a managed Zigbee device, in the order the local client
// file writes them. As a plain value it is a snapshot: encode it, compare it,
// hand it around; the live record is ZigDevNode.
struct ZigDevFields {
  std::string Name;
  std::string MacAddr;
  int64_t Role = IOT_ZIGBEE_INVALID_ROLE;        // until a QNA answer reports one
  int64_t NetworkAdd = IOT_ZIGBEE_INVALID_ADDR;  // until a QNA answer reports one
  int64_t QnaReqRetryCount = 0;                  // probes to the uplink AP since the last answer
  std::string DevType;
  std::string UplinkApMac;
  std::string PreferApMac;  // becomes the uplink again when the uplink AP ages out
  int64_t Rssi = IOT_ZIGBEE_INVALID_RSSI;  // never measured
  int64_t Status = ISTATUS_DEV_OFFLINE;
  int64_t Lifetime = 0;     // ticks an online device may stay silent
  int64_t ProbeHolder = 0;  // ticks left before the next probe decision
  int64_t StatusReportType = IOT_ZIGBEE_STATUS_REPORT_POSITIVE;
};
VEMTAR_JSON_RECORD(ZigDevFields, Name, MacAddr, Role, NetworkAdd, QnaReqRetryCount, DevType, UplinkApMac,
                   PreferApMac, Rssi, Status, Lifetime, ProbeHolder, StatusReportType)

// One managed Zigbee device. Shared: the table holds it and GetZigbeeNode hands
// out the record itself. Every field is read and written under mu, which is a
// leaf: held only while fields are read or written, never across a table
// operation, a publication, a file write or a call into another component.
struct ZigDevNode : ZigDevFields {
  mutable std::mutex mu;  // guards every field

  // All fields at one moment.
  ZigDevFields Snapshot() const {
    std::lock_guard lk(mu);
    return *this;
  }
  // UplinkApMac and NetworkAdd as one consistent pair.
  std::pair<std::string, int64_t> Uplink() const {
    std::lock_guard lk(mu);
    return {UplinkApMac, NetworkAdd};
  }
};

// ---- messages (field names and order are the wire format)

// One entry of the managed device list.
struct MgmtZigDev {
  std::string Name;
  std::string Mac;
  std::string Devtype;
  std::string Apmac;
  int64_t StatusReportType = 0;
};
VEMTAR_JSON_RECORD(MgmtZigDev, Name, Mac, Devtype, Apmac, StatusReportType)

// The managed device list: Oper 0 adds, 1 deletes, anything else changes nothing.
struct MgmtZigDevList {
  int64_t Oper = 0;
  std::vector<MgmtZigDev> Devlist;
};
VEMTAR_JSON_RECORD(MgmtZigDevList, Oper, Devlist)

// Adds ("A") or removes ("D") one device on an AP's whitelist.
struct ZigbeeWhiteList {
  std::string Action;
  std::string Value;
};
VEMTAR_JSON_RECORD(ZigbeeWhiteList, Action, Value)

// An AP's answer to a presence probe.
struct QnaResp {
  std::string Mac;
  int64_t Nid = 0;
  int64_t Type = 0;
};
VEMTAR_JSON_RECORD(QnaResp, Mac, Nid, Type)

// Data from a device, relayed by an AP.
struct ZigUpData {
  int64_t Nid = 0;
  std::string Mac;
  std::string Data;
};
VEMTAR_JSON_RECORD(ZigUpData, Nid, Mac, Data)

struct ZigOnlineDev {
  std::string Mac;
  int64_t Nid = 0;
  int64_t Type = 0;
  std::string Apmac;
  int64_t Lifetime = 0;
};
VEMTAR_JSON_RECORD(ZigOnlineDev, Mac, Nid, Type, Apmac, Lifetime)

// Payload of the update and online events; always one entry.
struct ZigOnlineDevList {
  std::vector<ZigOnlineDev> Devlist;
};
VEMTAR_JSON_RECORD(ZigOnlineDevList, Devlist)

// Payload of the offline event.
struct ZigbeeOffline {
  std::string Mac;
};
VEMTAR_JSON_RECORD(ZigbeeOffline, Mac)

// One entry of the client list file.
struct zigbeeClients {
  std::string Name;
  std::string Mac;
  int64_t Status = 0;
  int64_t StatusReportType = 0;
};
VEMTAR_JSON_RECORD(zigbeeClients, Name, Mac, Status, StatusReportType)

// ---- client files

using ZigDevMap = IHashTable<ZigDevNode>::Map;

// The texts of the two files, each record read under its own lock: the list, a
// JSON array ("null" when empty); the local client file, an object keyed by the
// table key in ascending byte order.
std::string ZigbeeCltListText(const ZigDevMap& allnodes);
std::string ZigbeeCltCfgText(const ZigDevMap& allnodes);

// Write a text made before to a file, replacing it atomically (never through a
// symbolic link, mode 0644); the cfg writer first makes its directory (0755)
// when missing. Failures are printed on standard output, as the two writers below.
void WriteZigbeeCltFile(const std::string& path, const std::string& text);
void EnsureZigbeeCfgDir(const std::string& path);

// Build and write the local client file and the client list file from a
// snapshot of the table. Two callers writing one file at once are not ordered
// here: IZigbeeMgmt orders its own writes.
void GW_WriteZigbeeCltCfg(const ZigDevMap& allnodes, const std::string& path = kZigbeeLocalClientFile);
void GW_WriteZigbeeCltList(const ZigDevMap& allnodes, const std::string& path = kZigbeeClientFile);

// ---- the ageing step

// What one ageing tick decided for a device.
struct ZigAgeOutcome {
  enum class Probe { None, Uplink, AllAps };
  bool wentOffline = false;  // its lifetime ran out at this tick (status already set offline)
  Probe probe = Probe::None;
};

// One ageing tick on a device's values: counts the probe holder and, for an
// online device, the lifetime down; sets it offline when the lifetime reaches 0;
// when the holder has run out, decides the probe (six in a row to the uplink AP,
// then to all APs) and reloads the holder with probeInterval.
ZigAgeOutcome ZigbeeAgeStep(ZigDevFields& dev, int64_t probeInterval);

// The Zigbee device manager. Owned by IApManagement, which creates, initialises
// and starts it.
//
// Threads: the start-up thread (Init, Start, RegisterCmd of the gateway's own
// AP); the receive threads of both buses (managed lists; QNA answers, data and
// configuration requests on the gateway bus); the edge bus's receive thread
// (RegisterCmd/UnRegisterCmd as APs come and go); the ageing thread it owns; the
// client list writer it owns; the AP ageing thread (ZigbeeDevOfflineByAP); TCP
// reader threads (GetZigbeeNode).
//
// Locks: the device table (its own read-write lock), then the AP table (probes
// from inside the ageing walk); record locks are leaves. The client list file
// is written by one thread of its own from a fresh snapshot after every change,
// so a burst of changes costs one or two writes; the local client file is
// written by the bus thread of the managed list, ordered by snapshot sequence.
class IZigbeeMgmt : public DeviceManagerBase {
 public:
  static constexpr std::chrono::milliseconds kAgePeriod{1000};

  IZigbeeMgmt();
  ~IZigbeeMgmt() override;
  IZigbeeMgmt(const IZigbeeMgmt&) = delete;
  IZigbeeMgmt& operator=(const IZigbeeMgmt&) = delete;

  void Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) override;
  // Restores the table (local management), starts ageing, subscribes the
  // managed list on both brokers.
  void Start() override;
  void RegisterCmd(const std::shared_ptr<ApNode>& apnode) override;
  void UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) override;

  // The new record, or nothing when mac is invalid or the device existed (it
  // is then updated, and set offline first when its type changed), also when
  // another thread inserted it between this call's look-up (GetZigbeeNode)
  // and its insert.
  std::shared_ptr<ZigDevNode> AddZigbeeNode(const std::string& mac, const std::string& devType,
                                            const std::string& upApMac, int64_t StatusReportType,
                                            const std::string& name);
  // The device stored under exactly mac, or nothing.
  virtual std::shared_ptr<ZigDevNode> GetZigbeeNode(const std::string& mac);
  void DelZigbeeNode(const std::string& mac);
  // The devices reached through apMac go offline (again, when they were) and
  // fall back to their preferred AP; called when that AP aged out.
  virtual void ZigbeeDevOfflineByAP(const std::string& apMac);

  // One ageing pass: zigbeeNodeCheck for every device, in one walk of the table.
  void ageZigbeeNode();
  // The ageing step for one device: ZigbeeAgeStep under its lock, then the
  // offline event and the probe it decided.
  void zigbeeNodeCheck(const std::shared_ptr<ZigDevNode>& devnode);

  // Message handlers.
  void mgmtedZigbeeDevProc(const std::string& topic, const std::string& content);
  void zigbeeQnaResp(const std::string& topic, const std::string& content);
  void zigbeeRecvData(const std::string& topic, const std::string& content);
  void zigbeeReqCfg(const std::string& topic, const std::string& content);

  // Device events on the edge broker.
  void zigbeeDevUpdate(const ZigDevFields& dev);
  void zigbeeDevOnline(const ZigDevFields& dev);
  // Sets the device offline and publishes the offline event, whatever its status was.
  void zigbeeDevOffline(const std::shared_ptr<ZigDevNode>& devnode);

  // Under local management: the edge broker's host is exactly "127.0.0.1" or "localhost".
  bool isLocalMgmt();
  // Restores the table from the local client file, under local management only.
  void loadLocalClient();

  // Test hooks. Paths replace the two fixed ones; set before Init.
  void SetClientFilesForTest(std::string listPath, std::string cfgPath);
  // The ageing ticker's period; set before Start.
  void SetAgePeriodForTest(std::chrono::milliseconds period) { agePeriod_ = period; }
  // Waits until the client list file shows every change made so far.
  bool FlushClientListForTest(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  size_t sizeForTest() { return zigbeeNodes.size(); }

 protected:
  IHashTable<ZigDevNode> zigbeeNodes;

 private:
  // Publishes the offline event of mac and has the list rewritten.
  void publishOffline(const std::string& mac);
  void publishEvent(const char* cmd, const std::string& text);
  // The client list file is rewritten soon after (coalesced).
  void requestListWrite();
  void writeListNow();
  // The local client file from a snapshot taken now; older snapshots never
  // overwrite newer ones.
  void writeCfgNow();
  void handleEntry(int64_t oper, const MgmtZigDev& entry);
  // A managed-list add for a device in the table.
  void updateZigbeeNode(ZigDevNode& dev, const std::string& devType, const std::string& upApMac,
                        int64_t StatusReportType, const std::string& name);

  std::string listPath_ = kZigbeeClientFile;
  std::string cfgPath_ = kZigbeeLocalClientFile;
  std::chrono::milliseconds agePeriod_ = kAgePeriod;

  std::unique_ptr<PeriodicRunner> ager_;      // made by Start
  std::unique_ptr<CoalescedJob> listWriter_;  // made by Init

  std::mutex cfgSnapMu_;  // guards cfgSeq_; taken around a snapshot so sequence and snapshot agree
  uint64_t cfgSeq_ = 0;
  std::mutex cfgFileMu_;  // guards cfgWritten_ and the local client file
  uint64_t cfgWritten_ = 0;  // sequence of the snapshot on disk
};

}  // namespace vemtar
