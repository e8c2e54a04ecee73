/*
 * Keeps the table of managed Zigbee devices, ages them, probes them through their APs and writes
 * two client files from the table. Managed lists from either bus add or delete records and send
 * whitelist entries to APs. QNA answers and data from an AP bring a device online, refresh its
 * lifetime and announce it. A periodic tick counts down each device's lifetime and probe holder
 * and asks its uplink AP, or every AP, to probe it. Init must run before Start; Start loads the
 * local config file before the ageing runner starts and before managed lists are accepted. Each
 * record's fields change under its own mu, and events are published only after that lock is
 * released.
 */
#include "vemtar/service/mgmtedzigbee.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "iutils/common/common.h"
#include "iutils/common/fileio.h"
#include "vemtar/service/lifecycle.h"

namespace vemtar {

namespace {

// The local client file holds the whole table; far above any site's size.
constexpr size_t kMaxCfgBytes = 64u << 20;

// Builds a one-device list event from a snapshot; lifetime is passed in because update events
// carry 0 and online events carry the lifetime left.
ZigOnlineDevList eventOf(const ZigDevFields& dev, int64_t lifetime) {
  ZigOnlineDev d;
  d.Mac = dev.MacAddr;
  d.Nid = dev.NetworkAdd;
  d.Type = dev.Role;
  d.Apmac = dev.UplinkApMac;
  d.Lifetime = lifetime;
  ZigOnlineDevList list;
  list.Devlist.push_back(std::move(d));
  return list;
}

// Callers pass "A" when a device is added and "D" when it is deleted.
std::string whitelistEntry(const char* action, const std::string& mac) {
  ZigbeeWhiteList w;
  w.Action = action;
  w.Value = mac;
  return json::Encode(w);
}

// Key and values of every record, sorted by key.
std::vector<std::pair<std::string, ZigDevFields>> sortedValues(const ZigDevMap& allnodes) {
  std::vector<std::pair<std::string, ZigDevFields>> out;
  out.reserve(allnodes.size());
  for (const auto& [key, dev] : allnodes) out.emplace_back(key, dev->Snapshot());
  // Sorting by key makes the text depend only on the table's contents, not on the hash table's
  // iteration order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Builds a JSON object mapping each table key to its encoded record; an empty vector gives "{}".
std::string cfgText(const std::vector<std::pair<std::string, ZigDevFields>>& values) {
  std::string text = "{";
  for (const auto& [key, dev] : values) {
    if (text.size() > 1) text += ',';
    // The replace handler turns invalid UTF-8 in a key into a replacement character instead of
    // throwing.
    text += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += ':';
    text += json::Encode(dev);
  }
  text += '}';
  return text;
}

// A space-separated line of the record's fields, printed for each record loaded from the config
// file.
std::string recordLine(const ZigDevFields& d) {
  auto n = [](int64_t v) { return std::to_string(v); };
  return "################# {" + d.Name + " " + d.MacAddr + " " + n(d.Role) + " " + n(d.NetworkAdd) + " " +
         n(d.QnaReqRetryCount) + " " + d.DevType + " " + d.UplinkApMac + " " + d.PreferApMac + " " + n(d.Rssi) +
         " " + n(d.Status) + " " + n(d.Lifetime) + " " + n(d.ProbeHolder) + " " + n(d.StatusReportType) + "}";
}

}  // namespace

// ------------------------------------------------------------ client files

std::string ZigbeeCltListText(const ZigDevMap& allnodes) {
  // An empty table gives "null", not "[]".
  if (allnodes.empty()) return "null";
  // Written by hand: the file is rewritten whole at every presence change of
  // any device, and this is the part that grows with the table.
  std::string text;
  // About 96 bytes per entry, so the string rarely reallocates for a large table.
  text.reserve(allnodes.size() * 96);
  text += '[';
  zigbeeClients c;
  for (const auto& [key, dev] : allnodes) {
    {
      // Each record's four fields are copied under its own lock, so one entry is consistent, but
      // different entries may be read at different moments.
      std::lock_guard lk(dev->mu);
      c.Name = dev->Name;
      c.Mac = dev->MacAddr;
      c.Status = dev->Status;
      c.StatusReportType = dev->StatusReportType;
    }
    // A comma goes before every entry except the first, since only the opening bracket is there
    // before it.
    if (text.size() > 1) text += ',';
    text += "{\"Name\":";
    json::AppendString(text, c.Name);
    text += ",\"Mac\":";
    json::AppendString(text, c.Mac);
    text += ",\"Status\":";
    text += std::to_string(c.Status);
    text += ",\"StatusReportType\":";
    text += std::to_string(c.StatusReportType);
    text += '}';
  }
  text += ']';
  return text;
}

std::string ZigbeeCltCfgText(const ZigDevMap& allnodes) { return cfgText(sortedValues(allnodes)); }

void WriteZigbeeCltFile(const std::string& path, const std::string& text) {
  // Replaced, not rewritten in place: a crash or a full disk leaves the
  // previous file whole.
  ReplaceOptions opt;
  opt.mode = 0644;
  // A failed write is only printed; the caller learns nothing, and the previous file stays.
  if (Error err = ReplaceFile(path, text, opt).err) PrintLine("zigbee config file open failed -- " + err.text);
}

void EnsureZigbeeCfgDir(const std::string& path) {
  // A failure shows when the file itself cannot be written.
  (void)EnsureDir(DirName(path), 0755);
}

void GW_WriteZigbeeCltCfg(const ZigDevMap& allnodes, const std::string& path) {
  // Only the config writer creates the directory; the list writer assumes it exists.
  EnsureZigbeeCfgDir(path);
  std::string text;
  // An encoding error skips the write, so the file on disk keeps its previous content.
  try {
    text = ZigbeeCltCfgText(allnodes);
  } catch (const std::exception&) {
    PrintLine("failed to convert zigclt config.");
    return;
  }
  WriteZigbeeCltFile(path, text);
}

void GW_WriteZigbeeCltList(const ZigDevMap& allnodes, const std::string& path) {
  std::string text;
  try {
    text = ZigbeeCltListText(allnodes);
  } catch (const std::exception&) {
    PrintLine("failed to convert zigclt list.");
    return;
  }
  WriteZigbeeCltFile(path, text);
}

// ------------------------------------------------------------ ageing step

ZigAgeOutcome ZigbeeAgeStep(ZigDevFields& dev, int64_t probeInterval) {
  // One ageing tick for one device; the caller holds the record's lock. With probeInterval 3 and
  // ProbeHolder 3, ticks bring the holder to 2, then 1, then 0, and the third tick decides on a
  // probe and resets the holder to 3. With probeInterval 0 or below, every tick decides on a
  // probe.
  ZigAgeOutcome out;
  if (dev.ProbeHolder > 0) --dev.ProbeHolder;
  if (dev.Status == ISTATUS_DEV_ONLINE) {
    // Example: an online device with Lifetime 1 reaches 0 on this tick, goes offline and reports
    // wentOffline.
    if (dev.Lifetime > 0) --dev.Lifetime;
    // A negative lifetime never reaches 0: such a device stays online.
    if (dev.Lifetime == 0) {
      dev.Status = ISTATUS_DEV_OFFLINE;
      out.wentOffline = true;
    }
  }
  if (dev.ProbeHolder > 0) return out;
  if (dev.StatusReportType == IOT_ZIGBEE_STATUS_REPORT_ACTIVE) {
    // The counter goes from 0 to 6, so at most six uplink probes are sent; after that, or with no
    // uplink, every probe goes to all APs until a QNA answer resets the counter.
    if (!dev.UplinkApMac.empty() && dev.QnaReqRetryCount <= 5) {
      ++dev.QnaReqRetryCount;
      out.probe = ZigAgeOutcome::Probe::Uplink;
    } else {
      out.probe = ZigAgeOutcome::Probe::AllAps;
    }
  }
  // Reached only when a probe was due, whether or not the device reports actively.
  dev.ProbeHolder = probeInterval;
  return out;
}

// ------------------------------------------------------------ life cycle

IZigbeeMgmt::IZigbeeMgmt() = default;

IZigbeeMgmt::~IZigbeeMgmt() {
  // The ager goes first because its ticks can request list writes; the writer is destroyed after
  // it.
  ager_.reset();
  listWriter_.reset();  // writes what is still pending
}

void IZigbeeMgmt::SetClientFilesForTest(std::string listPath, std::string cfgPath) {
  listPath_ = std::move(listPath);
  cfgPath_ = std::move(cfgPath);
}

bool IZigbeeMgmt::FlushClientListForTest(std::chrono::milliseconds timeout) {
  // False when Init never created the writer.
  return listWriter_ && listWriter_->Flush(timeout);
}

void IZigbeeMgmt::Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) {
  // When this fails, nothing else is set up and the status stays as it was.
  if (!takeCollaborators(ctx, aps, listeners, "managed zigbee serveice had been initialzed!")) return;
  zigbeeNodes.Init();
  // Every requestListWrite goes to this job, and each run writes the whole table.
  listWriter_ = std::make_unique<CoalescedJob>("zigbee client list writer", [this] { writeListNow(); }, logger_);
  listWriter_->Start();
  status_.store(ISTATUS_INITIALIZED);
}

void IZigbeeMgmt::Start() {
  if (!BeginStart(status_, logger_, "managed ap service does not initialized!")) return;
  // Loaded before the ager runs and before managed lists are accepted, so no tick or list sees a
  // half-loaded table.
  loadLocalClient();
  ager_ = std::make_unique<PeriodicRunner>("zigbee ageing", agePeriod_, [this] { ageZigbeeNode(); }, logger_);
  ager_->Start();
  status_.store(ISTATUS_RUNING);
  auto proc = [this](const std::string& t, const std::string& c) { mgmtedZigbeeDevProc(t, c); };
  // One handler on both buses, so two managed lists may be handled at once on different threads.
  disp_->RegisterCmd(kCmdMgmtedZigbee, proc);
  dispGw_->RegisterCmd(kCmdMgmtedZigbee, proc);
}

void IZigbeeMgmt::RegisterCmd(const std::shared_ptr<ApNode>& apnode) {
  if (!apnode || !dispGw_) return;
  const std::string& mac = apnode->MacAddr;
  // Each AP's QNA answers, device data and config requests are handled per AP topic on the gateway
  // bus.
  dispGw_->RegisterCmdFrom(mac, kCmdApQnaResp, [this](const std::string& t, const std::string& c) { zigbeeQnaResp(t, c); });
  dispGw_->RegisterCmdFrom(mac, kCmdApRecvData,
                           [this](const std::string& t, const std::string& c) { zigbeeRecvData(t, c); });
  dispGw_->RegisterCmdFrom(mac, kCmdApReqCfg, [this](const std::string& t, const std::string& c) { zigbeeReqCfg(t, c); });
}

void IZigbeeMgmt::UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) {
  if (!apnode || !dispGw_) return;
  dispGw_->UnRegisterCmdFrom(apnode->MacAddr, kCmdApQnaResp);
  dispGw_->UnRegisterCmdFrom(apnode->MacAddr, kCmdApRecvData);
  dispGw_->UnRegisterCmdFrom(apnode->MacAddr, kCmdApReqCfg);
}

// ------------------------------------------------------------ device table

std::shared_ptr<ZigDevNode> IZigbeeMgmt::AddZigbeeNode(const std::string& mac, const std::string& devType,
                                                       const std::string& upApMac, int64_t StatusReportType,
                                                       const std::string& name) {
  // Returns the record only when it was newly inserted; an invalid MAC and an update of an
  // existing record both give nullptr.
  if (!IsValidMac(mac)) {
    logger_->Error("Invalid zigbee mac addr: %v", mac);
    return nullptr;
  }
  auto dev = GetZigbeeNode(mac);
  if (!dev) {
    auto fresh = std::make_shared<ZigDevNode>();
    fresh->Name = name;
    fresh->MacAddr = mac;
    fresh->DevType = devType;
    fresh->UplinkApMac = upApMac;
    // A new record starts with a full lifetime and a full probe holder.
    fresh->Lifetime = conf_->ZigbeeDevLife;
    fresh->ProbeHolder = conf_->ZigbeeProbeInterval;
    fresh->StatusReportType = StatusReportType;
    if (auto added = zigbeeNodes.AddNode(mac, fresh)) return added;
    // Both bus threads handle managed lists: the other one inserted this MAC
    // after the look-up. The table never overwrites, so this entry updates the
    // record that won, as it would have a moment later.
    dev = zigbeeNodes.GetNode(mac);
    if (!dev) return nullptr;  // and a delete list removed it again: that delete came last
  }
  // The existing record, or the one inserted concurrently, is updated under its lock.
  updateZigbeeNode(*dev, devType, upApMac, StatusReportType, name);
  return nullptr;
}

void IZigbeeMgmt::updateZigbeeNode(ZigDevNode& dev, const std::string& devType, const std::string& upApMac,
                                   int64_t StatusReportType, const std::string& name) {
  bool typeChanged;
  std::string devMac;
  {
    // The type test and the offline status are one step, so two lists naming
    // a new type at once give one transition.
    std::lock_guard lk(dev.mu);
    typeChanged = dev.DevType != devType;
    if (typeChanged) dev.Status = ISTATUS_DEV_OFFLINE;
    devMac = dev.MacAddr;
    dev.DevType = devType;
    // PreferApMac keeps its old value when no AP is given, while UplinkApMac below takes the empty
    // value: an entry with Apmac "" leaves the device with no uplink, but ageing and
    // ZigbeeDevOfflineByAP can still fall back to the preferred AP.
    if (!upApMac.empty()) dev.PreferApMac = upApMac;
    dev.Name = name;
    dev.StatusReportType = StatusReportType;
    dev.UplinkApMac = upApMac;
  }
  // The offline event goes out only after the record's lock is released.
  if (typeChanged) publishOffline(devMac);
}

std::shared_ptr<ZigDevNode> IZigbeeMgmt::GetZigbeeNode(const std::string& mac) { return zigbeeNodes.GetNode(mac); }

// Removal publishes no offline event.
void IZigbeeMgmt::DelZigbeeNode(const std::string& mac) { zigbeeNodes.DelNode(mac); }

void IZigbeeMgmt::ZigbeeDevOfflineByAP(const std::string& apMac) {
  // A copy: events go out with no table lock held.
  for (const auto& [key, dev] : zigbeeNodes.GetNodes()) {
    std::string mac;
    {
      std::lock_guard lk(dev->mu);
      // The uplink test and the change happen under one hold of the record's lock.
      if (dev->UplinkApMac != apMac) continue;
      dev->Status = ISTATUS_DEV_OFFLINE;
      // Falls back to the preferred AP, so later probes still target an AP.
      dev->UplinkApMac = dev->PreferApMac;
      mac = dev->MacAddr;
    }
    // Published for every device that was at apMac, even one already offline.
    publishOffline(mac);
  }
}

// ------------------------------------------------------------ ageing

void IZigbeeMgmt::ageZigbeeNode() {
  // Each record is checked from inside the table walk.
  zigbeeNodes.Traverse([this](const std::shared_ptr<ZigDevNode>& dev) { zigbeeNodeCheck(dev); });
}

void IZigbeeMgmt::zigbeeNodeCheck(const std::shared_ptr<ZigDevNode>& devnode) {
  ZigAgeOutcome out;
  std::string mac, uplink;
  {
    std::lock_guard lk(devnode->mu);
    // MAC and uplink are copied under the same lock as the step, so a probe targets the uplink as
    // of this tick.
    out = ZigbeeAgeStep(*devnode, conf_->ZigbeeProbeInterval);
    mac = devnode->MacAddr;
    uplink = devnode->UplinkApMac;
  }
  if (out.wentOffline) publishOffline(mac);
  // Without an AP directory the counters still advance, but no probe is sent.
  if (!aps_) return;
  // From inside the walk of this table: the AP table's reads never wait
  // behind a waiting writer there, and the lock order is this table, then the AP table.
  switch (out.probe) {
    case ZigAgeOutcome::Probe::Uplink: aps_->QnaReqToAp(uplink, mac); break;
    case ZigAgeOutcome::Probe::AllAps: aps_->QnaReqToAllAp(mac); break;
    case ZigAgeOutcome::Probe::None: break;
  }
}

// ------------------------------------------------------------ events

void IZigbeeMgmt::publishEvent(const char* cmd, const std::string& text) { disp_->Publish(cmd, text); }

void IZigbeeMgmt::zigbeeDevUpdate(const ZigDevFields& dev) {
  std::string text;
  try {
    text = json::Encode(eventOf(dev, 0));
  } catch (const std::exception& e) {
    logger_->Error("Failed to do json encode: %v", e.what());
    return;
  }
  publishEvent(kCmdZigbeeUpdate, text);
}

void IZigbeeMgmt::zigbeeDevOnline(const ZigDevFields& dev) {
  std::string text;
  try {
    // The online event carries the lifetime left; the update event above carries 0.
    text = json::Encode(eventOf(dev, dev.Lifetime));
  } catch (const std::exception& e) {
    logger_->Error("Failed to do json encode: %v", e.what());
    return;
  }
  publishEvent(kCmdZigbeeOnline, text);
  // Every online event also asks for a rewrite of the list file.
  requestListWrite();
}

void IZigbeeMgmt::zigbeeDevOffline(const std::shared_ptr<ZigDevNode>& devnode) {
  std::string mac;
  {
    std::lock_guard lk(devnode->mu);
    // Always publishes, even when the device was already offline.
    devnode->Status = ISTATUS_DEV_OFFLINE;
    mac = devnode->MacAddr;
  }
  publishOffline(mac);
}

void IZigbeeMgmt::publishOffline(const std::string& mac) {
  ZigbeeOffline off;
  off.Mac = mac;
  std::string text;
  try {
    text = json::Encode(off);
  } catch (const std::exception& e) {
    logger_->Error("Failed to do json encode: %v", e.what());
    return;
  }
  publishEvent(kCmdZigbeeOffline, text);
  requestListWrite();
}

// ------------------------------------------------------------ messages

void IZigbeeMgmt::handleEntry(int64_t oper, const MgmtZigDev& entry) {
  // Invalid MACs are skipped, and are logged only for additions.
  if (!IsValidMac(entry.Mac)) {
    if (oper == 0) logger_->Debug("The zigdev mac address is invalid: %v", entry.Mac);
    return;
  }
  if (oper == 0) {
    logger_->Debug("add zigdev, mac address is: %v", entry.Mac);
    // Table keys are upper-cased here, so managed entries in any case map to one record.
    std::string mac = ToUpper(entry.Mac);
    AddZigbeeNode(mac, entry.Devtype, entry.Apmac, entry.StatusReportType, entry.Name);
    // Sent for known devices too: the AP may have lost its whitelist.
    dispGw_->PublishTo(entry.Apmac, kCmdApWhitelist, whitelistEntry("A", mac));
  } else {
    logger_->Debug("delete zigdev, mac address is: %v", entry.Mac);
    std::string mac = ToUpper(entry.Mac);
    // The AP is told to drop the device before the record leaves the table.
    dispGw_->PublishTo(entry.Apmac, kCmdApWhitelist, whitelistEntry("D", mac));
    DelZigbeeNode(mac);
  }
}

void IZigbeeMgmt::mgmtedZigbeeDevProc(const std::string&, const std::string& content) {
  MgmtZigDevList list;
  std::string err = json::Decode(content, list);
  if (!err.empty()) {
    logger_->Error("Failed to pase input content: %v", err);
    return;
  }
  // Any other Oper is ignored, but the files below are still written.
  if (list.Oper == 0 || list.Oper == 1) {
    for (const auto& entry : list.Devlist) handleEntry(list.Oper, entry);
  }
  // The config file is written only for a local cloud host; the list file write is requested for
  // every list.
  if (isLocalMgmt()) writeCfgNow();
  requestListWrite();
}

void IZigbeeMgmt::zigbeeQnaResp(const std::string& topic, const std::string& content) {
  std::string apMac;
  // The AP's MAC comes from the topic, not from the payload.
  if (!ApMacOfTopic(topic, kCmdApQnaResp, apMac)) {
    logger_->Error("Invalid topic %v", topic);
    return;
  }
  QnaResp resp;
  std::string err = json::Decode(content, resp);
  if (!err.empty()) {
    logger_->Error("Failed to parse content: %v, error: %v", content, err);
    return;
  }
  logger_->Debug("zigbee device send QNA response: mac: %v, nid: %v, type: %v", resp.Mac, resp.Nid, resp.Type);
  std::string mac = ToUpper(resp.Mac);
  auto dev = GetZigbeeNode(mac);
  if (!dev) {
    logger_->Debug("Can not find zigbee node:%v", mac);
    return;
  }
  bool changed, cameOnline;
  ZigDevFields now;
  {
    // One step: two answers for one device give one update and one online event.
    std::lock_guard lk(dev->mu);
    // Uplink changes only together with a new network address or role; an unchanged answer from
    // another AP leaves it.
    changed = dev->NetworkAdd != resp.Nid || dev->Role != resp.Type;
    if (changed) {
      dev->NetworkAdd = resp.Nid;
      dev->Role = resp.Type;
      dev->UplinkApMac = apMac;
    }
    // Each answer refreshes the lifetime, whether or not anything changed.
    dev->Lifetime = conf_->ZigbeeDevLife;
    cameOnline = dev->Status == ISTATUS_DEV_OFFLINE;
    if (cameOnline) dev->Status = ISTATUS_DEV_ONLINE;
    // Reset so that ageing probes the uplink AP again before falling back to all APs.
    dev->QnaReqRetryCount = 0;
    if (dev->PreferApMac.empty()) dev->PreferApMac = apMac;
    // A full copy taken under the lock, so both events describe one moment.
    now = *dev;
  }
  // Update goes before online, so a device that came back with a new address is described first.
  if (changed) zigbeeDevUpdate(now);
  if (cameOnline) {
    logger_->Debug("zigbee device is online %v", now.MacAddr);
    zigbeeDevOnline(now);
  }
}

void IZigbeeMgmt::zigbeeRecvData(const std::string& topic, const std::string& content) {
  logger_->Debug("vemtar recevie zigbee devices's data: %v, %v", topic, content);
  std::string apMac;
  if (!ApMacOfTopic(topic, kCmdApRecvData, apMac)) {
    logger_->Error("Invalid topic %v", topic);
    return;
  }
  ZigUpData data;
  std::string err = json::Decode(content, data);
  if (!err.empty()) {
    logger_->Error("Failed to parse content: %v, error: %v", content, err);
    return;
  }
  auto dev = GetZigbeeNode(data.Mac);
  if (!dev) {
    logger_->Error("Failed to get zigbee device by nid: %v, mac: %v", data.Nid, data.Mac);
    return;
  }
  bool cameOnline;
  ZigDevFields now;
  {
    std::lock_guard lk(dev->mu);
    // Each data message refreshes the lifetime and holds off probes for a full interval.
    dev->Lifetime = conf_->ZigbeeDevLife;
    cameOnline = dev->Status == ISTATUS_DEV_OFFLINE;
    if (cameOnline) dev->Status = ISTATUS_DEV_ONLINE;
    now = *dev;  // the event carries the uplink as it was before this message
    // Only an empty uplink is filled in; data from another AP does not move the device.
    if (dev->UplinkApMac.empty()) dev->UplinkApMac = apMac;
    dev->ProbeHolder = conf_->ZigbeeProbeInterval;
  }
  if (cameOnline) logger_->Debug("zigbee device is online %v", now.MacAddr);
  // Published for every data message, not only when the device came online, so each message also
  // requests a list write.
  zigbeeDevOnline(now);
  // The raw payload is forwarded to listeners unchanged.
  if (listeners_) listeners_->IPublishZigbeeData(data.Mac, content);
}

void IZigbeeMgmt::zigbeeReqCfg(const std::string&, const std::string&) {
  // Topic and payload are ignored: every device's add entry is re-sent to that device's own
  // uplink, whichever AP asked.
  for (const auto& [key, dev] : zigbeeNodes.GetNodes()) {
    std::string mac, uplink;
    {
      std::lock_guard lk(dev->mu);
      mac = dev->MacAddr;
      uplink = dev->UplinkApMac;
    }
    dispGw_->PublishTo(uplink, kCmdApWhitelist, whitelistEntry("A", mac));
  }
}

// ------------------------------------------------------------ client files

bool IZigbeeMgmt::isLocalMgmt() {
  // With no dispatcher or no conf, the host is empty and management is not local.
  auto conf = disp_ ? disp_->GetConf() : nullptr;
  std::string host = conf ? conf->Host : "";
  logger_->Info("cloud ip is %v", host);
  // Only these two exact host strings count as local.
  return host == "127.0.0.1" || host == "localhost";
}

void IZigbeeMgmt::requestListWrite() {
  if (listWriter_) listWriter_->Request();
}

// Runs on the writer's thread, with whatever the table holds at that moment.
void IZigbeeMgmt::writeListNow() { GW_WriteZigbeeCltList(zigbeeNodes.GetNodes(), listPath_); }

void IZigbeeMgmt::writeCfgNow() {
  uint64_t seq;
  std::vector<std::pair<std::string, ZigDevFields>> values;
  {
    // Sequence, membership and values of one moment: a later sequence never
    // holds an older table.
    std::lock_guard lk(cfgSnapMu_);
    // Each caller gets a distinct, increasing sequence number together with its snapshot.
    seq = ++cfgSeq_;
    values = sortedValues(zigbeeNodes.GetNodes());
  }
  std::string text;
  try {
    // Encoding happens outside both locks, so slow encoding blocks neither snapshots nor writes.
    text = cfgText(values);
  } catch (const std::exception&) {
    PrintLine("failed to convert zigclt config.");
    return;
  }
  std::lock_guard lk(cfgFileMu_);
  // Example: snapshots 5 and 6 are taken, 6 is written first and sets cfgWritten_ to 6; the writer
  // of 5 then sees 5 < 6 and skips.
  if (seq < cfgWritten_) return;  // a newer table is on disk already
  EnsureZigbeeCfgDir(cfgPath_);
  WriteZigbeeCltFile(cfgPath_, text);
  cfgWritten_ = seq;
}

void IZigbeeMgmt::loadLocalClient() {
  if (!isLocalMgmt()) return;
  logger_->Info("loading local zigbee client!");
  std::string text;
  ReadOptions ropt;
  ropt.maxBytes = kMaxCfgBytes;
  // Reading is capped at kMaxCfgBytes; on a read failure the table stays empty.
  if (Error err = ReadWholeFile(cfgPath_, text, ropt)) {
    logger_->Error("failed to load local zigbee client file:%v error: %v", cfgPath_, err.text);
    return;
  }
  nlohmann::json doc;
  std::string err = json::Decode(text, doc);
  // The top level must be an object mapping keys to records.
  if (err.empty() && !doc.is_object()) err = "json: cannot unmarshal " + std::string(doc.type_name()) + " into map";
  std::vector<std::pair<std::string, ZigDevFields>> records;
  if (err.empty()) {
    // Decoding stops at the first bad record, and then none of the records are added.
    for (auto it = doc.begin(); it != doc.end() && err.empty(); ++it) {
      // A field the record lacks reads as 0, as in every decoded message; the
      // "never reported" values of a new record would make the device's first
      // QNA answer look like a change.
      ZigDevFields f;
      f.Role = 0;
      f.NetworkAdd = 0;
      f.Rssi = 0;
      // Each value is dumped back to text and decoded through the same path as a message.
      err = json::Decode(it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), f);
      records.emplace_back(it.key(), std::move(f));
    }
  }
  if (!err.empty()) {
    logger_->Error("failed to parse local zigbee client file:%v error: %v", cfgPath_, err);
    return;
  }
  for (auto& [key, f] : records) {
    PrintLine(recordLine(f));
    auto dev = std::make_shared<ZigDevNode>();
    dev->Name = f.Name;
    dev->MacAddr = f.MacAddr;
    dev->Role = f.Role;
    dev->NetworkAdd = f.NetworkAdd;
    dev->DevType = f.DevType;
    dev->UplinkApMac = f.UplinkApMac;
    dev->Rssi = f.Rssi;
    // Status is restored from the file as is, so a device saved online starts online with a fresh
    // lifetime.
    dev->Status = f.Status;
    dev->StatusReportType = f.StatusReportType;
    // Counters start afresh; the file's values are of another run.
    dev->Lifetime = conf_->ZigbeeDevLife;
    dev->ProbeHolder = conf_->ZigbeeProbeInterval;
    // The key from the file is the table key, whatever MacAddr the record holds.
    zigbeeNodes.AddNode(key, dev);
  }
  // The list file is rewritten from the loaded table.
  requestListWrite();
}

}  // namespace vemtar
