#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "iutils/container/ihashtable.h"
#include "iutils/json/jsonrec.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/devmgmt.h"

namespace vemtar {

// One Wi-Fi IoT station. Shared: the table holds it and FindWiotNode hands out
// the record itself. Once the record is in a manager's table, its fields are
// read and written only under that manager's station lock (IWiotMgmt::mu_).
struct WiotDevNode {
  std::string MacAddr;  // exactly as first received (never case-folded); the table key
  std::string Proto;    // what the uplink AP enables for it; empty: never announced
  int64_t Port = 0;
  std::string UplinkApMac;  // the AP it is online at; empty while offline
  int64_t Status = ISTATUS_DEV_OFFLINE;
};

// One entry of the managed station list.
struct MgmtWiotDev {
  std::string Mac;
  std::string Proto;
  int64_t Port = 0;
  std::string Apmac;  // accepted, not used
};
VEMTAR_JSON_RECORD(MgmtWiotDev, Mac, Proto, Port, Apmac)

// The managed station list: Oper 0 adds, 1 deletes, anything else does nothing.
struct MgmtWiotDevList {
  int64_t Oper = 0;
  std::vector<MgmtWiotDev> Devlist;
};
VEMTAR_JSON_RECORD(MgmtWiotDevList, Oper, Devlist)

// Data from a station, as its AP reports it.
struct WiotUpData {
  std::string Mac;
  std::string Data;
};
VEMTAR_JSON_RECORD(WiotUpData, Mac, Data)

// A station's online or offline report from an AP.
struct WiotOnlineData {
  std::string Mac;
};
VEMTAR_JSON_RECORD(WiotOnlineData, Mac)

// Tells an AP to enable or disable a station's protocol.
struct WiotProtoDev {
  std::string Mac;
  std::string Proto;
  int64_t Port = 0;
  bool Enable = false;
};
VEMTAR_JSON_RECORD(WiotProtoDev, Mac, Proto, Port, Enable)

// Data for a station, sent to its uplink AP; Proto and Port are the sender's.
struct WiotDataDev {
  std::string Mac;
  std::string Proto;
  int64_t Port = 0;
  std::string Data;
};
VEMTAR_JSON_RECORD(WiotDataDev, Mac, Proto, Port, Data)

// The Wi-Fi IoT station manager: managed and reported stations, their uplink
// AP as they come online, roam and go offline, the protocol set-up at that AP,
// and data both ways. Owned by IApManagement, which creates, initialises and
// starts it. Runs no thread of its own; it is called from the edge bus's
// receive thread (managed list, AP topics subscribed and dropped), the gateway
// bus's receive thread (station reports and data), the AP ageing thread (APs
// that aged out) and TCP reader threads (data for stations).
//
// mu_ is the station lock: every test of a station and the changes that follow
// from it, table insertions and removals included, happen under one hold of it,
// and every read of a station's fields takes it. Messages are built from copies
// taken under it and published after it is released; nothing else is called
// while it is held.
class IWiotMgmt : public DeviceManagerBase {
 public:
  void Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) override;
  void Start() override;
  // The AP's station topics on the gateway bus, subscribed or dropped; the
  // stations online at a dropped AP stay so.
  void RegisterCmd(const std::shared_ptr<ApNode>& apnode) override;
  void UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) override;

  // The station whose MacAddr equals mac exactly, or nothing.
  virtual std::shared_ptr<WiotDevNode> FindWiotNode(const std::string& mac);
  // Sends data with the caller's proto and port to the station through its
  // uplink AP; nothing when the station is offline.
  virtual void WiotSndData(const std::shared_ptr<WiotDevNode>& devnode, const std::string& proto, int64_t port,
                           const std::string& data);
  // The stations online at apMac go offline, silently; called when that AP aged out.
  virtual void wiotDevOfflineByAp(const std::string& apMac);

  // A station from the managed list: a new offline record, or the present one
  // with the given Proto and Port. Nothing for an invalid MAC.
  std::shared_ptr<WiotDevNode> AddWiotNode(const std::string& mac, const std::string& proto, int64_t port);
  // An online station keeps its place and loses its protocol; an offline one leaves.
  void DelWiotNode(const std::string& mac);

  // Message handlers: the managed list (edge bus) and the per-AP station topics (gateway bus).
  void mgmtedWiotDevProc(const std::string& topic, const std::string& payload);
  void wiotRecvData(const std::string& topic, const std::string& payload);
  void wiotDevOnline(const std::string& topic, const std::string& payload);
  void wiotDevOffline(const std::string& topic, const std::string& payload);

  // A consistent copy of the station stored under exactly mac, or nothing.
  std::optional<WiotDevNode> StationCopy(const std::string& mac);

 protected:
  // Logs and publishes the enable or disable of the station's protocol at its
  // uplink AP; station is a copy taken under mu_ when the change was made.
  void WiotDevProto(const WiotDevNode& station, bool enable);

 private:
  // Needs mu_. The record stored under mac, made when absent; sets existed.
  std::shared_ptr<WiotDevNode> addLocked(const std::string& mac, const std::string& proto, int64_t port,
                                         bool& existed);

  std::mutex mu_;  // the station lock: membership of wiotNodes and every field of its records
  IHashTable<WiotDevNode> wiotNodes;
};

}  // namespace vemtar
