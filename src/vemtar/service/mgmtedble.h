#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iutils/common/periodic.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/blenodes.h"
#include "vemtar/service/devmgmt.h"

namespace vemtar {

// The BLE manager: takes the APs' scan reports into the device table, and runs
// three periodic passes over it: the tick, the window pass (ageing, scan list
// on the edge broker and in the state file) and the best-AP pass (strongest AP
// of each device to TCP listeners, sample queues emptied). The window and
// best-AP passes each sleep their period after a pass; when both fall due
// together the best-AP pass runs first, as it reports what the window pass is
// about to empty.
//
// Threads: the start-up thread (Init, Start); the edge bus's receive thread
// (RegisterCmd, UnRegisterCmd, from the AP list); the gateway bus's receive
// thread (the intake, which may wait for room in a device's sample queue while
// holding no lock); the three pass threads it owns, started by Init.
class IBleMgmt : public DeviceManagerBase {
 public:
  static constexpr std::chrono::milliseconds kTickPeriod{1000};
  static constexpr std::chrono::milliseconds kWindowPeriod{6000};  // BLE_SELECT_CURRENTLIST_TIME
  static constexpr std::chrono::milliseconds kBestPeriod{5000};
  // A best-AP pass due within this of a window pass runs before it.
  static constexpr std::chrono::milliseconds kSameMoment{1000};
  static constexpr int64_t kAgeLimit = 10;          // ticks of silence a device outlives
  static constexpr int64_t kDefaultChanLen = 1024;  // when the context gives none
  // Freed memory goes back to the system after a window pass that deleted at
  // least this many devices, and after a scan report of at least this size.
  static constexpr size_t kTrimAfterDeletions = 1000;
  static constexpr size_t kTrimAfterReport = size_t{4} << 20;

  IBleMgmt();
  ~IBleMgmt() override;
  IBleMgmt(const IBleMgmt&) = delete;
  IBleMgmt& operator=(const IBleMgmt&) = delete;

  // Stores the collaborators and starts the window, tick and best-AP threads,
  // in that order. A second Init returns without a word.
  void Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) override;
  // Only the status changes: the threads run from Init on.
  void Start() override;
  // Subscribes and drops "ble/scanning/<AP MAC>" on the gateway broker.
  void RegisterCmd(const std::shared_ptr<ApNode>& apnode) override;
  void UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) override;

  // The handler of the scan-report topics.
  void bleGetScanning(const std::string& topic, const std::string& content);
  // One scan report of apMac.
  void Ap_UpdateScanning(const std::string& apMac, const std::string& content);
  // The device of mac, created when the table has none, with its Name set.
  std::shared_ptr<BleDevNode> Dev_AddBleDevNode(const std::string& mac, const std::string& name);

  // The passes the threads run; tests call them directly.
  void TickPass();    // G_systick + 1
  void WindowPass();  // BleDevNodeHash::Select_CurrList
  void BestApPass();  // strongest AP of each device to the listeners; queues emptied

  // Writes the scan list to the state file and publishes it on the edge
  // broker, then empties it; nothing when it is empty.
  void GW_PubBleList(BleScanListText& blelist);
  // Replaces the state file with text.
  void GW_WriteBleClt(const std::string& text);

  int64_t systick() const { return G_systick.load(); }
  BleDevNodeHash& devices() { return g_bledevhash; }
  size_t chanLen() const { return chanLen_; }

  // Test hooks, before Init: run no pass thread (tests drive the passes and
  // the tick), and keep the state file elsewhere.
  void SetThreadsForTest(bool run) { runThreads_ = run; }
  void SetBleClientFileForTest(std::string path) { bleClientFile_ = std::move(path); }
  void SetSystickForTest(int64_t tick) { G_systick.store(tick); }
  // Before Init: the pass threads go by clock.
  void SetClockForTest(ManualClock* clock) { clock_ = clock; }

 private:
  // Start the three threads.
  void BLE_DevHash_SelectCurList();
  void BLE_DevHash_UpdateScanScore();
  void BleRecvData();
  // The window thread's turn: a best-AP pass that falls due with it first.
  void windowTurn();
  // The records of one scan report of apMac into the table.
  void takeRecords(const std::string& apMac, std::vector<ScanMessJson>& records);

  BleDevNodeHash g_bledevhash;
  std::atomic<int64_t> G_systick{0};
  BleScanListText blelist_;  // used only by the window pass
  size_t chanLen_ = kDefaultChanLen;
  bool runThreads_ = true;
  std::string bleClientFile_;
  ManualClock* clock_ = nullptr;

  // Last members: they go first, so no pass runs on a half-destroyed manager.
  std::unique_ptr<PeriodicRunner> windowRunner_;
  std::unique_ptr<PeriodicRunner> tickRunner_;
  std::unique_ptr<PeriodicRunner> bestRunner_;
};

}  // namespace vemtar
