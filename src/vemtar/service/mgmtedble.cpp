#include "vemtar/service/mgmtedble.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "iutils/common/common.h"
#include "iutils/common/fileio.h"
#include "vemtar/define/define.h"
#include "vemtar/service/lifecycle.h"

namespace vemtar {

IBleMgmt::IBleMgmt() : bleClientFile_(kBleClientFile) {}

IBleMgmt::~IBleMgmt() {
  // Joined here, while every member the passes use still exists.
  if (windowRunner_) windowRunner_->Stop();
  if (tickRunner_) tickRunner_->Stop();
  if (bestRunner_) bestRunner_->Stop();
}

// ------------------------------------------------------------ life cycle

void IBleMgmt::Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) {
  if (!takeCollaborators(ctx, aps, listeners, nullptr)) return;
  chanLen_ = ctx.bleChanLen > 0 ? static_cast<size_t>(ctx.bleChanLen) : static_cast<size_t>(kDefaultChanLen);
  status_.store(ISTATUS_INITIALIZED);
  if (!runThreads_) return;
  // Each pass sleeps its period after it ends. All three exist before the first
  // starts: the window pass looks at the best-AP runner.
  using Runner = PeriodicRunner;
  windowRunner_ = std::make_unique<Runner>("BLE window", kWindowPeriod, [this] { windowTurn(); }, logger_,
                                           Runner::FirstPass::AtOnce, Runner::Schedule::AfterPass);
  tickRunner_ = std::make_unique<Runner>("BLE tick", kTickPeriod, [this] { TickPass(); }, logger_);
  bestRunner_ = std::make_unique<Runner>("BLE best ap", kBestPeriod, [this] { BestApPass(); }, logger_,
                                         Runner::FirstPass::AtOnce, Runner::Schedule::AfterPass);
  for (auto* r : {windowRunner_.get(), tickRunner_.get(), bestRunner_.get()}) r->SetClockForTest(clock_);
  BLE_DevHash_SelectCurList();
  BLE_DevHash_UpdateScanScore();
  BleRecvData();
}

void IBleMgmt::Start() {
  if (!BeginStart(status_, logger_, "managed ap service does not initialized!")) return;
  status_.store(ISTATUS_RUNING);
}

void IBleMgmt::BLE_DevHash_SelectCurList() {
  logger_->Debug("------------------BLE select current list thread start------------------");
  windowRunner_->Start();
}

void IBleMgmt::BLE_DevHash_UpdateScanScore() {
  // The first tick at once: the counter is 1 when Init returns.
  TickPass();
  tickRunner_->Start();
}

void IBleMgmt::BleRecvData() {
  logger_->Debug("BLE best ap thread start");
  bestRunner_->Start();
}

void IBleMgmt::windowTurn() {
  // A best-AP pass due at about the same time goes first: after the window pass
  // it would find every window empty and hand nothing over.
  bestRunner_->RunIfDueWithin(kSameMoment);
  WindowPass();
}

// ------------------------------------------------------------ subscriptions

void IBleMgmt::RegisterCmd(const std::shared_ptr<ApNode>& apnode) {
  logger_->Debug("BLE All handler: %v", kCmdApBleScanning);
  dispGw_->RegisterCmdFrom(apnode->MacAddr, kCmdApBleScanning,
                           [this](const std::string& t, const std::string& c) { bleGetScanning(t, c); });
}

void IBleMgmt::UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) {
  dispGw_->UnRegisterCmdFrom(apnode->MacAddr, kCmdApBleScanning);
}

// ------------------------------------------------------------ intake

void IBleMgmt::bleGetScanning(const std::string& topic, const std::string& content) {
  logger_->Debug("--------------------------vemtar receive blemodule's BleGetScanning Topic: %v--------------------------",
                 topic);
  std::string apMac;
  if (!topic.starts_with(kCmdApBleScanning) || !ApMacOfTopic(topic, kCmdApBleScanning, apMac)) return;
  Ap_UpdateScanning(apMac, content);
}

std::shared_ptr<BleDevNode> IBleMgmt::Dev_AddBleDevNode(const std::string& mac, const std::string& name) {
  auto dev = g_bledevhash.GetNode(mac);
  if (!dev) dev = g_bledevhash.AddNode(mac, "UNKNOWN", chanLen_);
  std::lock_guard lk(dev->mu);
  dev->Name = name;
  return dev;
}

void IBleMgmt::Ap_UpdateScanning(const std::string& apMac, const std::string& content) {
  if (!IsValidMac(apMac)) {
    PrintLine("Invalid mac addr:  " + apMac);
    return;
  }
  if (!aps_ || !aps_->GetApNode(apMac)) {
    PrintLine("Recv UpdateScannig: node not found");
    return;
  }
  // Lenient on purpose: a field of the wrong type stays zero, an element that
  // is not an object is an empty record, and what could be read is taken.
  std::vector<ScanMessJson> records = DecodeScanReport(content);
  if (!records.empty()) takeRecords(apMac, records);
  // A large report was decoded into many small blocks, now free.
  if (content.size() >= kTrimAfterReport) {
    std::vector<ScanMessJson>().swap(records);
    ReturnFreedHeap();
  }
}

void IBleMgmt::takeRecords(const std::string& apMac, std::vector<ScanMessJson>& records) {
  const std::string* ap = InternApMac(apMac);

  for (auto& rec : records) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::shared_ptr<BleDevNode> dev;
    for (;;) {
      dev = Dev_AddBleDevNode(rec.DevMac, rec.Name);
      std::lock_guard lk(dev->mu);
      // A window pass deleted it after the look-up: the record belongs to the
      // device the next look-up creates.
      if (dev->deleted_) continue;
      dev->LastTime = G_systick.load();
      auto w = std::find_if(dev->MessArray.begin(), dev->MessArray.end(),
                            [&](const ScanListPerAp& x) { return x.ApMac == ap; });
      if (w == dev->MessArray.end()) {
        dev->MessArray.emplace_back();
        w = std::prev(dev->MessArray.end());
        w->ApMac = ap;
      }
      w->ScanningTime = now;
      w->Data = std::move(rec.Data);
      w->current().push_back(ScanMess{rec.Rssi});
      break;
    }
    // No lock held: the wait for room lasts until the next best-AP pass.
    dev->MsgChan.Put(BleScanSample{ap, rec.Rssi, now});
  }
}

// ------------------------------------------------------------ passes

void IBleMgmt::TickPass() { G_systick.fetch_add(1); }

void IBleMgmt::WindowPass() {
  // Devices are many small blocks: after a burst has aged out, the heap would
  // keep their pages.
  if (g_bledevhash.Select_CurrList(*this, blelist_) >= kTrimAfterDeletions) ReturnFreedHeap();
}

void IBleMgmt::GW_PubBleList(BleScanListText& blelist) {
  if (blelist.empty()) return;
  std::string text = blelist.take();
  GW_WriteBleClt(text);
  disp_->Publish(kCmdBleScanList, std::move(text));
}

void IBleMgmt::GW_WriteBleClt(const std::string& text) {
  ReplaceOptions opt;
  opt.mode = 0644;
  opt.followLinks = false;
  // Rewritten every few seconds and meaningless after a restart: no fsync,
  // which for a large list would cost more than the whole pass.
  opt.durable = false;
  ReplaceResult res = ReplaceFile(bleClientFile_, text, opt);
  if (res.err) PrintLine("file open failed --  " + res.err.text);
}

void IBleMgmt::BestApPass() {
  std::vector<BleBestSummary> list;
  std::vector<std::shared_ptr<BleDevNode>> devices;
  g_bledevhash.CollectSummaries(list, devices);
  // After the table lock is released: an intake waiting for room goes on at once.
  for (const auto& dev : devices) dev->MsgChan.DropAll();
  devices = {};

  int64_t count = 0;
  BleDevNodeEvt evt;
  evt.ApNode.resize(1);
  for (auto& node : list) {
    evt.BleMac = node.dev->MacAddr;
    evt.BleName = std::move(node.Name);
    BleScanApNode& ap = evt.ApNode[0];
    ap.ApMac = *node.ApMac;
    ap.Rssi = node.Rssi;
    ap.Data = std::move(node.Data);
    ap.ScanningTime = node.ScanningTime;
    std::string text = EncodeBleDevNodeEvt(evt);
    ++count;
    if (listeners_) listeners_->IPublishBleBestData(evt.BleMac, text);
  }
  logger_->Debug("BleRecvData publish to appmodel type: %v msg count: %v", "best", count);
}

}  // namespace vemtar
