/*
 * Keeps the table of managed APs and ties it to the Zigbee, BLE and Wi-Fi IoT device managers. The
 * edge broker's AP-list command adds or removes APs; each added AP gets a heartbeat subscription
 * on the gateway broker and its device topics on the managers. Heartbeats reset an AP's lifetime,
 * while the ageing thread counts it down and, at zero, takes the AP's Zigbee and Wi-Fi IoT devices
 * offline. The remaining methods publish join, whitelist, probe and device-data commands to APs
 * through the gateway broker. Init must come before Start.
 */
#include "vemtar/service/mgmtedap.h"

#include <exception>

#include "vemtar/define/define.h"
#include "iutils/common/common.h"
#include "vemtar/service/lifecycle.h"
#include "vemtar/service/mgmtedble.h"
#include "vemtar/service/mgmtedsta.h"
#include "vemtar/service/mgmtedzigbee.h"

namespace vemtar {

namespace {

// The gateway models that carry AP radios of their own (exact text).
bool isSelfApModel(const std::string& model) { return model == "QRTHB-4812" || model == "VXN6093-KLM"; }

}  // namespace

// ------------------------------------------------------------ ApNode

int ApNode::GetStatus() const {
  // Each accessor takes the node's mutex, because heartbeats, ageing and probes reach one node
  // from different threads.
  std::lock_guard lk(mu_);
  return Status;
}

int64_t ApNode::GetZigbeeType() const {
  std::lock_guard lk(mu_);
  return ZigbeeType;
}

int64_t ApNode::GetLifetime() const {
  std::lock_guard lk(mu_);
  return Lifetime;
}

void ApNode::SetZigbeeType(int64_t ztype) {
  std::lock_guard lk(mu_);
  ZigbeeType = ztype;
}

std::pair<int, int64_t> ApNode::StatusAndType() const {
  std::lock_guard lk(mu_);
  // Both values are read under one lock, so the pair always comes from the same moment.
  return {Status, ZigbeeType};
}

bool ApNode::AgeTick() {
  std::lock_guard lk(mu_);
  // A lifetime already at zero or below stays there and returns false, so the offline change is
  // reported only once.
  if (Lifetime <= 0) return false;
  // Example: with Lifetime 3, the third tick brings it to 0, marks the AP offline and returns
  // true.
  if (--Lifetime > 0) return false;
  Status = ISTATUS_DEV_OFFLINE;
  return true;
}

bool ApNode::Heartbeat(int64_t life) {
  std::lock_guard lk(mu_);
  // Every heartbeat resets the lifetime, whatever the AP's status.
  Lifetime = life;
  // Returns true only for an offline-to-online change.
  if (Status != ISTATUS_DEV_OFFLINE) return false;
  Status = ISTATUS_DEV_ONLINE;
  return true;
}

// ------------------------------------------------------------ life cycle

IApManagement::IApManagement() = default;

IApManagement::~IApManagement() {
  // The ageing thread calls into the device managers: stop it before they go.
  if (ageRunner_) ageRunner_->Stop();
}

// Must be called before Init, which creates only the managers still missing and then initialises
// whichever managers are set.
void IApManagement::SetManagersForTest(std::unique_ptr<IZigbeeMgmt> zigbee, std::unique_ptr<IWiotMgmt> wiot,
                                       std::unique_ptr<IBleMgmt> ble) {
  zigbeeMgmt_ = std::move(zigbee);
  wiotMgmt_ = std::move(wiot);
  bleMgmt_ = std::move(ble);
}

void IApManagement::Init(const ServiceContext& ctx, IoTServer* server) {
  // The server is required as well, since each device manager receives it as its listener sink.
  if (!ctx.conf || !ctx.logger || !ctx.disp || !server) FatalExit("config, dispatcher and logger must be set");
  int st = status_.load();
  // A second Init only logs, and the first collaborators stay.
  if (st == ISTATUS_INITIALIZED || st == ISTATUS_RUNING) {
    ctx.logger->Info("managed ap serveice had been initialzed!");
    return;
  }
  ctx_ = ctx;
  logger_ = ctx.logger;
  vemtar_ = server;
  disp_ = ctx.disp;
  dispGw_ = ctx.dispGw;
  conf_ = ctx.conf;
  apNodes.Init();

  if (!zigbeeMgmt_) zigbeeMgmt_ = std::make_unique<IZigbeeMgmt>();
  if (!wiotMgmt_) wiotMgmt_ = std::make_unique<IWiotMgmt>();
  if (!bleMgmt_) bleMgmt_ = std::make_unique<IBleMgmt>();
  // Each device manager receives this object as its AP directory and the server as its listener
  // sink.
  zigbeeMgmt_->Init(ctx_, this, vemtar_);
  wiotMgmt_->Init(ctx_, this, vemtar_);
  bleMgmt_->Init(ctx_, this, vemtar_);
  status_.store(ISTATUS_INITIALIZED);
}

void IApManagement::Start() {
  if (!BeginStart(status_, logger_, "managed ap service does not initialized!")) return;

  logger_->Debug("register cmd: %v", kCmdMgmtedAp);
  disp_->RegisterCmd(kCmdMgmtedAp, [this](const std::string& t, const std::string& c) { mgmtedApProc(t, c); });
  logger_->Debug("register cmd: %v", kCmdEnableJoin);
  disp_->RegisterCmd(kCmdEnableJoin, [this](const std::string& t, const std::string& c) { zigbeeEnbaleProc(t, c); });
  logger_->Debug("register cmd: %v", kCmdWhitelist);
  disp_->RegisterCmd(kCmdWhitelist, [this](const std::string& t, const std::string& c) { zigbeeWhitelistProc(t, c); });

  // The ageing thread starts here; the destructor stops it before the device managers are
  // released.
  startAgeing();

  zigbeeMgmt_->Start();
  wiotMgmt_->Start();
  bleMgmt_->Start();
  status_.store(ISTATUS_RUNING);

  // On the two listed models only, the gateway adds itself as an AP under its system MAC, with
  // Zigbee and BLE set and Zigbee type 0.
  if (isSelfApModel(ctx_.sys.SystemModel)) {
    const std::string& mac = ctx_.sys.SystemMac;
    auto ap = AddApNode(mac, true, 0, true);
    // Subscribed whatever the add gave: the gateway always answers its own heartbeat.
    dispGw_->RegisterCmdFrom(mac, kCmdHeartbeat,
                             [this](const std::string& t, const std::string& c) { heartbeatProc(t, c); });
    logger_->Debug("Register self Heartbeat: %s", mac);
    // Device topics are subscribed only when this call added the node.
    if (ap) registerAp(ap);
  }
}

// ------------------------------------------------------------ AP table

std::shared_ptr<ApNode> IApManagement::AddApNode(const std::string& mac, bool zigbee, int64_t ztype, bool ble) {
  if (!IsValidMac(mac)) {
    logger_->Error("Invalid mac addr: %v", mac);
    return nullptr;
  }
  // The insert never overwrites: of two callers adding one MAC at once, only the
  // one whose record went in gets it back.
  auto node = std::make_shared<ApNode>(mac, ztype, zigbee, ble, conf_->ApLife);
  // AddNode returns the stored node only when it inserted. Otherwise the existing record stays,
  // and only its Zigbee type is updated to ztype.
  if (auto stored = apNodes.AddNode(mac, node)) return stored;
  if (auto existing = apNodes.GetNode(mac)) existing->SetZigbeeType(ztype);
  // Null means no new AP, so callers skip subscriptions, which already exist for the stored
  // record.
  return nullptr;
}

std::shared_ptr<ApNode> IApManagement::GetApNode(const std::string& mac) { return apNodes.GetNode(mac); }

void IApManagement::DelApNode(const std::string& mac) { apNodes.DelNode(mac); }

void IApManagement::registerAp(const std::shared_ptr<ApNode>& ap) {
  // Zigbee and BLE topics are subscribed only for APs flagged with those radios; Wi-Fi IoT topics
  // are subscribed for every AP.
  if (ap->Zigbee) zigbeeMgmt_->RegisterCmd(ap);
  if (ap->Ble) bleMgmt_->RegisterCmd(ap);
  wiotMgmt_->RegisterCmd(ap);
}

void IApManagement::unregisterAp(const std::shared_ptr<ApNode>& ap) {
  if (ap->Zigbee) zigbeeMgmt_->UnRegisterCmd(ap);
  if (ap->Ble) bleMgmt_->UnRegisterCmd(ap);
  wiotMgmt_->UnRegisterCmd(ap);
}

void IApManagement::mgmtedApProc(const std::string& topic, const std::string& content) {
  logger_->Debug("%v", topic);
  MgmtApList list;
  std::string err = json::Decode(content, list);
  if (!err.empty()) {
    logger_->Error("Failed to parse input AP list: %v", err);
    return;
  }
  // Oper 0 adds and Oper 1 deletes; any other value does nothing.
  if (list.Oper == 0) {
    for (const auto& entry : list.Aplist) {
      // Invalid MACs are skipped without a log line. Valid ones are upper-cased before use, so
      // they match the stored keys.
      if (!IsValidMac(entry.Mac)) continue;
      logger_->Debug("adding an AP %v, type: %v.", entry.Mac, entry.ZigbeeType);
      auto ap = AddApNode(ToUpper(entry.Mac), entry.Zigbee, entry.ZigbeeType, entry.Ble);
      // Null when the MAC was already present, so its heartbeat and device topics are not
      // subscribed a second time.
      if (!ap) continue;
      logger_->Debug("register heartbeat from: %v", ap->MacAddr);
      dispGw_->RegisterCmdFrom(ap->MacAddr, kCmdHeartbeat,
                               [this](const std::string& t, const std::string& c) { heartbeatProc(t, c); });
      registerAp(ap);
    }
  } else if (list.Oper == 1) {
    for (const auto& entry : list.Aplist) {
      if (!IsValidMac(entry.Mac)) continue;
      logger_->Debug("deleting an AP %v.", entry.Mac);
      std::string mac = ToUpper(entry.Mac);
      auto ap = GetApNode(mac);
      if (!ap) continue;
      dispGw_->UnRegisterCmdFrom(ap->MacAddr, kCmdHeartbeat);
      // By the stored record's flags: those are the topics that were subscribed.
      unregisterAp(ap);
      // The record is removed last, after its heartbeat and device topics are dropped.
      DelApNode(mac);
    }
  }
}

// ------------------------------------------------------------ heartbeats

std::pair<int, Error> IApManagement::HeartbeatProcess(const std::string& mac) {
  if (!IsValidMac(mac)) {
    logger_->Error("Invalid mac addr: %v", mac);
    // Results: -1 for a bad MAC, -2 for an unknown AP, 1 for a known AP that did not change, and 0
    // for an AP that came back online.
    return {-1, Error("Invalid MAC")};
  }
  auto ap = GetApNode(mac);
  if (!ap) {
    logger_->Error("The AP(%v) is not in the legal list.", mac);
    return {-2, Error("Node not found")};
  }
  // Reset and offline-to-online test are one step, so concurrent heartbeats
  // give one "true" per change.
  if (!ap->Heartbeat(conf_->ApLife)) return {1, {}};
  logger_->Debug("AP %v, online", mac);
  return {0, {}};
}

void IApManagement::heartbeatProc(const std::string& topic, const std::string& content) {
  std::string mac;
  // The AP MAC is taken from the topic, and a topic without one is dropped without a reply.
  if (!ApMacOfTopic(topic, kCmdHeartbeat, mac)) {
    logger_->Error("error command: %v", topic);
    return;
  }
  logger_->Debug("receive heartbeat: %v, %v, %v", topic, content, mac);
  auto [result, err] = HeartbeatProcess(mac);
  // The AP gets "true" only when this heartbeat brought it back online. A steady heartbeat, an
  // unknown AP or a bad MAC all get "false".
  dispGw_->PublishTo(mac, kCmdHeartbeatResp, result == 0 ? "true" : "false");
}

// ------------------------------------------------------------ ageing

void IApManagement::ageApNode() {
  // A copy: no AP table lock is held while the device managers are called, as
  // the Zigbee manager calls back into this table from inside its own walk.
  auto nodes = apNodes.GetNodes();
  // Each tick counts every AP down by one, and only the tick that reaches zero acts.
  for (const auto& [key, ap] : nodes) {
    if (!ap->AgeTick()) continue;
    logger_->Debug("AP %v offline", ap->MacAddr);
    // An exception is logged and the walk goes on to the next AP. A throw from the Zigbee manager
    // also skips that AP's Wi-Fi IoT step.
    try {
      zigbeeMgmt_->ZigbeeDevOfflineByAP(ap->MacAddr);
      wiotMgmt_->wiotDevOfflineByAp(ap->MacAddr);
    } catch (const std::exception& e) {
      logger_->Error("setting the devices of AP %v offline failed: %v", ap->MacAddr, e.what());
    }
  }
}

void IApManagement::startAgeing() {
  // Runs ageApNode every kAgePeriod on its own thread.
  ageRunner_ = std::make_unique<PeriodicRunner>("AP ageing", kAgePeriod, [this] { ageApNode(); }, logger_);
  ageRunner_->Start();
}

// ------------------------------------------------------------ commands to APs

void IApManagement::zigbeeEnbaleProc(const std::string&, const std::string& content) {
  ZigbeeJoinEnable cmd;
  std::string err = json::Decode(content, cmd);
  if (!err.empty()) {
    logger_->Error("Failed to parse input zigbee join enable cmd: %v", err);
    return;
  }
  logger_->Debug("Sent join enable to AP (%v), msg: %v", cmd.Mac, content);
  // The edge command text goes to the AP unchanged; only its Mac field is read here.
  dispGw_->PublishTo(cmd.Mac, kCmdApEnableJoin, content);
}

void IApManagement::zigbeeWhitelistProc(const std::string&, const std::string& content) {
  ZigbeeWhitelist cmd;
  std::string err = json::Decode(content, cmd);
  if (!err.empty()) {
    logger_->Error("Failed to parse input zigbee white list enable cmd: %v", err);
    return;
  }
  // As with join enable, the whole text is forwarded to the AP named by its Mac field.
  dispGw_->PublishTo(cmd.Mac, kCmdApWhitelist, content);
}

void IApManagement::sendQna(const std::string& apMac, const std::string& zigbeeMac) {
  QnaReq req;
  req.Mac = zigbeeMac;
  // The probe carries only the Zigbee device MAC and goes to exactly one AP.
  std::string text = json::Encode(req);
  logger_->Debug("Sent qna to AP (%v), msg: %v", apMac, text);
  dispGw_->PublishTo(apMac, kCmdApQna, text);
}

void IApManagement::QnaReqToAp(const std::string& apMac, const std::string& zigbeeMac) {
  auto ap = GetApNode(apMac);
  // An unknown AP is handled like an offline one: a debug line is logged and nothing is sent.
  if (!ap || ap->GetStatus() != ISTATUS_DEV_ONLINE) {
    logger_->Debug("Try to send qna to AP (%v), AP status is offline!", apMac);
    return;
  }
  sendQna(apMac, zigbeeMac);
}

void IApManagement::QnaReqToAllAp(const std::string& zigbeeMac) {
  // The walk only picks the APs from the records in hand; the probes go out
  // after it, so nothing is published under the table's lock.
  std::vector<std::string> targets;
  apNodes.Traverse([&](const std::shared_ptr<ApNode>& ap) {
    auto [status, type] = ap->StatusAndType();
    // Only Zigbee type 0 APs are probed; APs of other types are left out.
    if (status == ISTATUS_DEV_ONLINE && type == 0) targets.push_back(ap->MacAddr);
  });
  for (const auto& mac : targets) sendQna(mac, zigbeeMac);
}

Error IApManagement::SendCmd2Zigbee(const std::string& devMac, int64_t datatype, const std::string& data) {
  auto dev = zigbeeMgmt_->GetZigbeeNode(devMac);
  if (!dev) {
    logger_->Error("there is no this device:%v", devMac);
    return Error("there is no this device:" + devMac);
  }
  // Uplink gives the AP MAC and network id recorded for the device, and the command is routed
  // through that AP.
  auto [uplink, nid] = dev->Uplink();
  // An uplink that does not parse as a MAC returns the parse error, and nothing is published.
  if (Error err = ParseMAC(uplink)) {
    logger_->Error("Invalid Uplink MAC %v, ", uplink);
    return err;
  }
  sendZigbeeData(uplink, nid, devMac, datatype, data);
  return {};
}

void IApManagement::sendZigbeeData(const std::string& apMac, int64_t dstnid, const std::string& macaddr,
                                   int64_t datatype, const std::string& data) {
  ZigData msg;
  msg.Type = datatype;
  msg.Data = data;
  msg.Nid = dstnid;
  msg.Mac = macaddr;
  std::string text = json::Encode(msg);
  logger_->Debug("sent command to %v, %v", apMac, text);
  dispGw_->PublishTo(apMac, kCmdApSendData, text);
}

Error IApManagement::SendCmd2Wiot(const std::string& devMac, const std::string& proto, int64_t port,
                                  const std::string& data) {
  auto dev = wiotMgmt_->FindWiotNode(devMac);
  if (!dev) {
    logger_->Error("there is no this device:%v", devMac);
    return Error("there is no this device:" + devMac);
  }
  // Sending is left to the Wi-Fi IoT manager, and none of its errors are returned here.
  wiotMgmt_->WiotSndData(dev, proto, port, data);
  return {};
}

}  // namespace vemtar
