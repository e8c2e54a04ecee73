#include "vemtar/service/mgmtedsta.h"

#include <string>

#include "iutils/common/common.h"
#include "vemtar/define/define.h"
#include "vemtar/service/lifecycle.h"

namespace vemtar {

namespace {

// The AP topics are the command, "/" and the AP's MAC; handlers look at the
// length only, as the bus hands each one only its own topic.
constexpr size_t kWiotRecvLen = std::char_traits<char>::length(kCmdApWiotRecv);
// A fixed limit, shorter than "station/offline": the AP part is not read.
constexpr size_t kStaOfflineLen = 14;

}  // namespace

// ------------------------------------------------------------ life cycle

void IWiotMgmt::Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) {
  if (!takeCollaborators(ctx, aps, listeners, "managed wiot serveice had been initialzed!")) return;
  wiotNodes.Init();
  status_.store(ISTATUS_INITIALIZED);
}

void IWiotMgmt::Start() {
  if (!BeginStart(status_, logger_, "managed ap service does not initialized!")) return;
  status_.store(ISTATUS_RUNING);
  disp_->RegisterCmd(kCmdMgmtedWiot, [this](const std::string& t, const std::string& p) { mgmtedWiotDevProc(t, p); });
}

void IWiotMgmt::RegisterCmd(const std::shared_ptr<ApNode>& apnode) {
  if (!apnode) return;
  dispGw_->RegisterCmdFrom(apnode->MacAddr, kCmdApWiotRecv,
                           [this](const std::string& t, const std::string& p) { wiotRecvData(t, p); });
  dispGw_->RegisterCmdFrom(apnode->MacAddr, kCmdApStaOnline,
                           [this](const std::string& t, const std::string& p) { wiotDevOnline(t, p); });
  dispGw_->RegisterCmdFrom(apnode->MacAddr, kCmdApStaOffline,
                           [this](const std::string& t, const std::string& p) { wiotDevOffline(t, p); });
}

void IWiotMgmt::UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) {
  if (!apnode) return;
  dispGw_->UnRegisterCmdFrom(apnode->MacAddr, kCmdApWiotRecv);
  dispGw_->UnRegisterCmdFrom(apnode->MacAddr, kCmdApStaOnline);
  dispGw_->UnRegisterCmdFrom(apnode->MacAddr, kCmdApStaOffline);
}

// ------------------------------------------------------------ station table

// Every record's key is its MacAddr, so a keyed look-up finds the same record a
// scan for an equal MacAddr would.
std::shared_ptr<WiotDevNode> IWiotMgmt::FindWiotNode(const std::string& mac) { return wiotNodes.GetNode(mac); }

std::optional<WiotDevNode> IWiotMgmt::StationCopy(const std::string& mac) {
  std::lock_guard lk(mu_);
  auto node = wiotNodes.GetNode(mac);
  if (!node) return std::nullopt;
  return *node;
}

std::shared_ptr<WiotDevNode> IWiotMgmt::addLocked(const std::string& mac, const std::string& proto, int64_t port,
                                                  bool& existed) {
  if (auto node = wiotNodes.GetNode(mac)) {
    existed = true;
    node->Proto = proto;
    node->Port = port;
    return node;
  }
  existed = false;
  auto node = std::make_shared<WiotDevNode>();
  node->MacAddr = mac;
  node->Proto = proto;
  node->Port = port;
  wiotNodes.AddNode(mac, node);
  return node;
}

std::shared_ptr<WiotDevNode> IWiotMgmt::AddWiotNode(const std::string& mac, const std::string& proto, int64_t port) {
  if (!IsValidMac(mac)) {
    logger_->Error("Invalid wiot mac addr: %v", mac);
    return nullptr;
  }
  bool existed = false;
  std::shared_ptr<WiotDevNode> node;
  {
    std::lock_guard lk(mu_);
    node = addLocked(mac, proto, port, existed);
  }
  if (existed) logger_->Error("node does exist: %v", mac);
  return node;
}

void IWiotMgmt::DelWiotNode(const std::string& mac) {
  bool found = true;
  {
    std::lock_guard lk(mu_);
    auto node = wiotNodes.GetNode(mac);
    if (!node) {
      found = false;
    } else if (!node->UplinkApMac.empty()) {
      // Its AP keeps the protocol until the station goes offline or roams; as
      // Proto is empty then, no disable goes out.
      node->Proto.clear();
      node->Port = 0;
    } else {
      wiotNodes.DelNode(mac);
    }
  }
  if (!found) logger_->Error("Failed to get wiot device by mac: %v", mac);
}

// ------------------------------------------------------------ messages

void IWiotMgmt::mgmtedWiotDevProc(const std::string&, const std::string& payload) {
  MgmtWiotDevList list;
  std::string err = json::Decode(payload, list);
  if (!err.empty()) {
    logger_->Error("Failed to pase input content: %v", err);
    return;
  }
  // A new or changed protocol reaches the AP at the station's next online or
  // roaming report: neither an add nor a delete sends anything.
  if (list.Oper == 0) {
    for (const auto& dev : list.Devlist) {
      if (!IsValidMac(dev.Mac)) continue;
      logger_->Debug("The wiot mac address is: %v", dev.Mac);
      AddWiotNode(dev.Mac, dev.Proto, dev.Port);
    }
  } else if (list.Oper == 1) {
    for (const auto& dev : list.Devlist) {
      if (!IsValidMac(dev.Mac)) continue;
      DelWiotNode(dev.Mac);
    }
  }
}

void IWiotMgmt::wiotRecvData(const std::string& topic, const std::string& payload) {
  logger_->Debug("recevie wiot data: %v, %v", topic, payload);
  if (topic.size() < kWiotRecvLen) {
    logger_->Error("Invalid topic %v", topic);
    return;
  }
  WiotUpData up;
  std::string err = json::Decode(payload, up);
  if (!err.empty()) {
    logger_->Error("Failed to parse content: %v, error: %v", payload, err);
    return;
  }
  if (!FindWiotNode(up.Mac)) {
    logger_->Error("Failed to get wiot device by mac: %v", up.Mac);
    return;
  }
  // For the station's TCP listeners, as the AP sent it; never back down to the station.
  if (listeners_) listeners_->IPublishWiotData(up.Mac, payload);
}

void IWiotMgmt::wiotDevOnline(const std::string& topic, const std::string& payload) {
  logger_->Debug("recevie wifi sta online: %v, %v", topic, payload);
  // An empty AP part would make a station online at no AP.
  std::string apMac;
  if (!ApMacOfTopic(topic, kCmdApStaOnline, apMac) || apMac.empty()) {
    logger_->Error("Invalid topic %v", topic);
    return;
  }
  WiotOnlineData rep;
  std::string err = json::Decode(payload, rep);
  if (!err.empty()) {
    logger_->Error("Failed to parse content: %v, error: %v", payload, err);
    return;
  }
  // Only valid MACs enter the table, so an invalid one can only be new: refused.
  if (!IsValidMac(rep.Mac)) {
    logger_->Error("Invalid wiot mac addr: %v", rep.Mac);
    return;
  }

  enum class Change { None, Online, Roam } change = Change::None;
  WiotDevNode before, after;  // copies for the messages, as the station stood
  {
    std::lock_guard lk(mu_);
    bool existed = false;
    auto node = wiotNodes.GetNode(rep.Mac);
    // Reported stations are kept without a protocol until the list names one.
    if (!node) node = addLocked(rep.Mac, "", 0, existed);
    if (node->UplinkApMac.empty()) {
      node->Status = ISTATUS_DEV_ONLINE;
      node->UplinkApMac = apMac;
      after = *node;
      change = Change::Online;
    } else if (node->UplinkApMac != apMac) {
      before = *node;
      node->UplinkApMac = apMac;
      after = *node;
      change = Change::Roam;
    }
  }

  if (change == Change::Online) {
    logger_->Debug("wiot device is online %v UplinkApMac %v", after.MacAddr, after.UplinkApMac);
    WiotDevProto(after, true);
  } else if (change == Change::Roam) {
    logger_->Debug("wiot device %v roming from %v to %v", after.MacAddr, before.UplinkApMac, after.UplinkApMac);
    WiotDevProto(before, false);
    WiotDevProto(after, true);
  }
}

void IWiotMgmt::wiotDevOffline(const std::string& topic, const std::string& payload) {
  logger_->Debug("recevie wifi sta offline: %v, %v", topic, payload);
  if (topic.size() < kStaOfflineLen) {
    logger_->Error("Invalid topic %v", topic);
    return;
  }
  WiotOnlineData rep;
  std::string err = json::Decode(payload, rep);
  if (!err.empty()) {
    logger_->Error("Failed to parse content: %v, error: %v", payload, err);
    return;
  }

  bool found = true, wentOffline = false;
  WiotDevNode before;  // as it stood online: the disable goes to that uplink AP
  {
    std::lock_guard lk(mu_);
    auto node = wiotNodes.GetNode(rep.Mac);
    if (!node) {
      found = false;
    } else {
      // Whichever AP reports it: the station has left its uplink AP.
      if (!node->UplinkApMac.empty()) {
        node->Status = ISTATUS_DEV_OFFLINE;
        before = *node;
        node->UplinkApMac.clear();
        wentOffline = true;
      }
      // Nothing to announce for it any more: an unlisted or deleted station leaves.
      if (node->Proto.empty()) wiotNodes.DelNode(rep.Mac);
    }
  }

  if (!found) {
    logger_->Error("Failed to get wiot device by nid: %v", rep.Mac);
    return;
  }
  if (wentOffline) {
    logger_->Debug("wiot device is offline %v", before.MacAddr);
    WiotDevProto(before, false);
  }
}

void IWiotMgmt::wiotDevOfflineByAp(const std::string& apMac) {
  // A copy, and the station lock per station: the walk holds no table lock.
  auto nodes = wiotNodes.GetNodes();
  for (const auto& [key, node] : nodes) {
    std::lock_guard lk(mu_);
    if (node->UplinkApMac != apMac) continue;
    // The AP is gone: nothing is sent, and each station keeps its protocol for
    // its next online report.
    node->UplinkApMac.clear();
    node->Status = ISTATUS_DEV_OFFLINE;
  }
}

// ------------------------------------------------------------ towards the APs

void IWiotMgmt::WiotDevProto(const WiotDevNode& station, bool enable) {
  logger_->Debug("add wifi iot Proto %v dev:%v ", station.Proto, station.UplinkApMac);
  if (station.Proto.empty() || station.UplinkApMac.empty()) return;
  WiotProtoDev msg;
  msg.Mac = station.MacAddr;
  msg.Proto = station.Proto;
  msg.Port = station.Port;
  msg.Enable = enable;
  // Encoding cannot fail: invalid UTF-8 is replaced, never thrown on.
  std::string text = json::Encode(msg);
  logger_->Debug("Sent wiot proto to AP (%v), msg: %v", station.UplinkApMac, text);
  dispGw_->PublishTo(station.UplinkApMac, kCmdApWiotSta, text);
}

void IWiotMgmt::WiotSndData(const std::shared_ptr<WiotDevNode>& devnode, const std::string& proto, int64_t port,
                            const std::string& data) {
  if (!devnode) return;
  WiotDataDev msg;
  std::string uplink;
  {
    std::lock_guard lk(mu_);
    msg.Mac = devnode->MacAddr;
    uplink = devnode->UplinkApMac;
  }
  if (uplink.empty()) return;
  msg.Proto = proto;
  msg.Port = port;
  msg.Data = data;
  std::string text = json::Encode(msg);
  logger_->Debug("Sent wiot data to sta (%v), topic:%v msg: %v", msg.Mac, kCmdApWiotSnd, text);
  dispGw_->PublishTo(uplink, kCmdApWiotSnd, text);
}

}  // namespace vemtar
