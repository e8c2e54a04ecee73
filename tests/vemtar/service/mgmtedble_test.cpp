// The BLE manager built by hand, without brokers and without its threads: the
// tests feed scan reports to the intake, set the tick and run the window and
// best-AP passes themselves, and read the device table, the state file (in a
// temporary directory), the texts handed to listeners and standard output.

#include "vemtar/service/mgmtedble.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iutils/common/fileio.h"
#include "support/context.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/watchdog.h"
#include "vemtar/service/ap_test_util.h"
#include "vemtar/service/ble_test_util.h"

using namespace std::chrono_literals;

namespace vemtar {
namespace {

using test::countOf;
using test::DevView;
using test::viewOf;

constexpr const char* kAp1 = "0A:00:00:00:00:01";
constexpr const char* kAp2 = "0A:00:00:00:00:02";
constexpr const char* kAp3 = "0A:00:00:00:00:03";
constexpr const char* kDev = "c0:ff:ee:00:00:01";
constexpr const char* kNoPub = "mqtt client does not exist!\n";  // what a publication prints here

std::string rec(const std::string& mac, int64_t rssi, const std::string& data = "", const std::string& name = "n") {
  return R"({"DevMac":")" + mac + R"(","Rssi":)" + std::to_string(rssi) + R"(,"Data":")" + data +
         R"(","AddrType":0,"EventType":3,"Name":")" + name + R"("})";
}
std::string report(const std::vector<std::string>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]";
}

class BleMgmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_unique<test::StdoutCapture>(nullptr);
    logger_ = std::make_shared<ILog>();
    logger_->Init(ILOG_DEBUG, "bletest");
    logger_->Start();
    aps_.add(kAp1);
    aps_.add(kAp2);
    aps_.add(kAp3);
  }
  void TearDown() override {
    test::resetWithin(mgmt_, "the BLE manager");
    test::syncLog(*logger_);
    capture_->stop();
    if (HasFailure()) std::cout << "---- captured output ----\n" << capture_->text() << "----\n";
  }

  void init(int64_t chanLen = 0) {
    mgmt_ = std::make_unique<IBleMgmt>();
    mgmt_->SetThreadsForTest(false);
    mgmt_->SetBleClientFileForTest(stateFile_);
    mgmt_->Init(test::makeContext(std::make_shared<IoTServerConf>(), logger_, test::idleDispatcher(logger_),
                                  test::idleDispatcher(logger_), chanLen),
                &aps_, &listeners_);
  }
  std::string out() {
    test::syncLog(*logger_);
    return capture_->text();
  }
  void feed(const std::string& ap, const std::string& payload) { mgmt_->Ap_UpdateScanning(ap, payload); }
  std::shared_ptr<BleDevNode> dev(const std::string& mac) { return mgmt_->devices().GetNode(mac); }
  DevView view(const std::string& mac) {
    auto d = dev(mac);
    return d ? viewOf(*d) : DevView{};
  }
  std::string stateFile() {
    std::string text;
    return ReadWholeFile(stateFile_, text) ? "<none>" : text;
  }
  BleScanList lastList() {
    BleScanList list;
    std::string err = json::Decode(stateFile(), list);
    EXPECT_EQ(err, "");
    return list;
  }
  static const BleScanNode* find(const BleScanList& l, const std::string& mac) {
    for (const auto& n : l.BleScanDevList)
      if (n.Mac == mac) return &n;
    return nullptr;
  }

  std::unique_ptr<test::StdoutCapture> capture_;
  std::shared_ptr<ILog> logger_;
  test::FakeAps aps_;
  test::FakeListeners listeners_;
  test::TempDir dir_;
  std::string stateFile_ = dir_.file("ble_client");
  ManualClock clock_;  // outlives the manager's runners
  std::unique_ptr<IBleMgmt> mgmt_;
};

// ------------------------------------------------------------ intake

TEST_F(BleMgmtTest, FirstRecordCreatesTheDeviceWithOneWindowAndOneQueuedSample) {
  init();
  mgmt_->SetSystickForTest(7);
  int64_t before = std::time(nullptr);
  feed(kAp1, report({rec(kDev, -61, "0201", "tag")}));
  DevView v = view(kDev);
  EXPECT_EQ(v.name, "tag");
  EXPECT_EQ(v.lastTime, 7);
  ASSERT_EQ(v.windows.size(), 1u);
  EXPECT_EQ(v.windows[0].ap, kAp1);
  EXPECT_EQ(v.windows[0].list1, 1u);
  EXPECT_EQ(v.windows[0].list2, 0u);
  EXPECT_EQ(v.windows[0].current, 1);
  EXPECT_EQ(v.windows[0].lastRssi, -61);
  EXPECT_EQ(v.windows[0].data, "0201");
  EXPECT_GE(v.windows[0].scanningTime, before);
  EXPECT_LE(v.windows[0].scanningTime, std::time(nullptr));
  EXPECT_EQ(v.queued, 1u);

  // An empty Name is taken as it is.
  feed(kAp1, report({rec(kDev, -60, "", "")}));
  EXPECT_EQ(view(kDev).name, "");
  EXPECT_EQ(out().find("Invalid mac addr"), std::string::npos);
}

TEST_F(BleMgmtTest, RecordsOfOneReportAndOfTwoApsGoToTheirWindows) {
  init();
  feed(kAp1, report({rec(kDev, -70, "a", "first"), rec(kDev, -72, "b", "second")}));
  feed(kAp2, report({rec(kDev, -40, "c", "third")}));
  DevView v = view(kDev);
  EXPECT_EQ(v.name, "third");
  ASSERT_EQ(v.windows.size(), 2u);
  EXPECT_EQ(v.windows[0].ap, kAp1);
  EXPECT_EQ(v.windows[0].list1, 2u);
  EXPECT_EQ(v.windows[0].lastRssi, -72);
  EXPECT_EQ(v.windows[0].data, "b");
  EXPECT_EQ(v.windows[1].ap, kAp2);
  EXPECT_EQ(v.windows[1].list1, 1u);
  EXPECT_EQ(v.windows[1].data, "c");
  EXPECT_EQ(v.queued, 3u);
}

TEST_F(BleMgmtTest, PayloadsThatHoldNoRecordChangeNothing) {
  init();
  for (const char* payload : {"[]", "null", R"({"DevMac":"c0:ff:ee:00:00:01"})", "[{", "", "garbage", "42"}) {
    SCOPED_TRACE(payload);
    size_t outBefore = out().size();
    feed(kAp1, payload);
    EXPECT_EQ(mgmt_->devices().size(), 0u);
    EXPECT_EQ(out().size(), outBefore);
  }
}

// Wrong-typed fields are zero, a non-object element is an empty record, and
// the rest of the report is still taken.
TEST_F(BleMgmtTest, LenientDecodingTakesWhatCanBeRead) {
  init();
  struct Case {
    const char* name;
    std::string payload;
    std::string mac;
    int64_t rssi;
    std::string data;
    std::string devName;
  };
  std::vector<Case> cases = {
      {"Rssi as text", R"([{"DevMac":"c0:ff:ee:00:00:11","Rssi":"-50","Data":"x","Name":"a"}])", "c0:ff:ee:00:00:11",
       0, "x", "a"},
      {"Rssi with a fraction", R"([{"DevMac":"c0:ff:ee:00:00:12","Rssi":-50.5,"Name":"b"}])", "c0:ff:ee:00:00:12", 0,
       "", "b"},
      {"keys in another case", R"([{"devmac":"c0:ff:ee:00:00:13","RSSI":-51,"data":"d","NAME":"c"}])",
       "c0:ff:ee:00:00:13", -51, "d", "c"},
      {"Name as number, unknown keys", R"([{"DevMac":"c0:ff:ee:00:00:14","Rssi":-52,"Name":5,"Extra":[1]}])",
       "c0:ff:ee:00:00:14", -52, "", ""},
      {"non-object element", R"([7,{"DevMac":"c0:ff:ee:00:00:15","Rssi":-53}])", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed(kAp1, c.payload);
    auto d = dev(c.mac);
    ASSERT_TRUE(d);
    DevView v = viewOf(*d);
    ASSERT_EQ(v.windows.size(), 1u);
    EXPECT_EQ(v.windows[0].lastRssi, c.rssi);
    EXPECT_EQ(v.windows[0].data, c.data);
    EXPECT_EQ(v.name, c.devName);
  }
  // The element after the non-object one is taken as well.
  EXPECT_TRUE(dev("c0:ff:ee:00:00:15"));
}

TEST_F(BleMgmtTest, DeviceMacsAreKeptAsReported) {
  init();
  feed(kAp1, report({rec("c0:ff:ee:00:00:0a", -50), rec("C0:FF:EE:00:00:0A", -51)}));
  EXPECT_EQ(mgmt_->devices().size(), 2u);
  EXPECT_EQ(view("c0:ff:ee:00:00:0a").windows.at(0).lastRssi, -50);
  EXPECT_EQ(view("C0:FF:EE:00:00:0A").windows.at(0).lastRssi, -51);
  EXPECT_EQ(out().find("Invalid mac addr"), std::string::npos);

  // Not a MAC, or empty: stored all the same, with a line for the look-up and
  // one for the creation of a new device, and one for a known one. The MAC is
  // printed escaped: a line feed in it cannot forge a line of its own.
  const std::pair<std::string, std::string> macs[] = {  // as in the JSON text, as printed
      {"not-a-mac", "not-a-mac"}, {"", ""}, {R"(bad\nline injected)", R"(bad\nline injected)"}};
  for (const auto& [mac, printed] : macs) {
    SCOPED_TRACE(printed);
    std::string line = "Invalid mac addr:  " + printed + "\n";
    size_t before = countOf(out(), line);
    feed(kAp1, report({rec(mac, -60)}));
    EXPECT_EQ(countOf(out(), line) - before, 2u);
    feed(kAp1, report({rec(mac, -61)}));
    EXPECT_EQ(countOf(out(), line) - before, 3u);
  }
  EXPECT_EQ(mgmt_->devices().size(), 5u);
  EXPECT_EQ(out().find("\nline injected"), std::string::npos);
}

TEST_F(BleMgmtTest, ReportsOfUnknownOrInvalidApsAreDropped) {
  init();
  feed("0A:00:00:00:00:09", report({rec(kDev, -50)}));
  EXPECT_EQ(countOf(out(), "Recv UpdateScannig: node not found\n"), 1u);
  feed("0A-00-00", report({rec(kDev, -50)}));
  EXPECT_EQ(countOf(out(), "Invalid mac addr:  0A-00-00\n"), 1u);
  // Presence counts, in exact case.
  feed("0a:00:00:00:00:01", report({rec(kDev, -50)}));
  EXPECT_EQ(countOf(out(), "Recv UpdateScannig: node not found\n"), 2u);
  EXPECT_EQ(mgmt_->devices().size(), 0u);
}

TEST_F(BleMgmtTest, TheHandlerTakesTheApMacFromTheTopic) {
  init();
  const std::string debugLine = "vemtar receive blemodule's BleGetScanning Topic: ";
  struct Case {
    std::string topic;
    size_t devices;
    std::string line;  // expected on standard output, if any
  };
  std::vector<Case> cases = {
      {"ble/scanning", 0, ""},
      {"ble/scanning/", 0, "Invalid mac addr:  \n"},
      {"ble/scannin/0A:00:00:00:00:01", 0, ""},
      {std::string("ble/scanning/") + kAp1, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    mgmt_->bleGetScanning(c.topic, report({rec(kDev, -50)}));
    EXPECT_EQ(mgmt_->devices().size(), c.devices);
    EXPECT_EQ(countOf(out(), "[DEBUG] --------------------------" + debugLine + c.topic +
                                 "--------------------------\n"),
              1u);
    if (!c.line.empty()) {
      EXPECT_EQ(countOf(out(), c.line), 1u);
    }
  }
}

// ------------------------------------------------------------ window pass

TEST_F(BleMgmtTest, AnEmptyOrQuietTableWritesAndPublishesNothing) {
  init();
  mgmt_->WindowPass();
  EXPECT_EQ(stateFile(), "<none>");
  EXPECT_EQ(countOf(out(), kNoPub), 0u);

  feed(kAp1, report({rec(kDev, -50)}));
  mgmt_->WindowPass();
  std::string first = stateFile();
  EXPECT_NE(first, "<none>");
  EXPECT_EQ(countOf(out(), kNoPub), 1u);
  // Nothing new since: the file stays, nothing goes out.
  mgmt_->WindowPass();
  EXPECT_EQ(stateFile(), first);
  EXPECT_EQ(countOf(out(), kNoPub), 1u);
}

TEST_F(BleMgmtTest, ScanListHoldsTheLatestSampleOfEachApHeardSinceThePreviousPass) {
  init();
  int64_t before = std::time(nullptr);
  feed(kAp1, report({rec(kDev, -70, "d1", "tag"), rec(kDev, -75, "d2", "tag")}));
  feed(kAp2, report({rec(kDev, -40, "d3", "tag"), rec("c0:ff:ee:00:00:02", -80, "", "other")}));
  mgmt_->WindowPass();
  BleScanList list = lastList();
  ASSERT_EQ(list.BleScanDevList.size(), 2u);
  const BleScanNode* n = find(list, kDev);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Name, "tag");
  ASSERT_EQ(n->Aplist.size(), 2u);
  EXPECT_EQ(n->Aplist[0].ApMac, kAp1);
  EXPECT_EQ(n->Aplist[0].Rssi, -75);  // the latest, not an average
  EXPECT_EQ(n->Aplist[0].Data, "");
  EXPECT_GE(n->Aplist[0].ScanningTime, before);
  EXPECT_EQ(n->Aplist[1].ApMac, kAp2);
  EXPECT_EQ(n->Aplist[1].Rssi, -40);
  // The text is the compact encoding, keys in declaration order.
  EXPECT_EQ(stateFile(), json::Encode(list));

  // The window flipped: AP1 reported before this pass but not since, so only AP2 is listed.
  feed(kAp2, report({rec(kDev, -45)}));
  mgmt_->WindowPass();
  list = lastList();
  ASSERT_EQ(list.BleScanDevList.size(), 1u);
  ASSERT_EQ(list.BleScanDevList[0].Aplist.size(), 1u);
  EXPECT_EQ(list.BleScanDevList[0].Aplist[0].ApMac, kAp2);
  EXPECT_EQ(list.BleScanDevList[0].Aplist[0].Rssi, -45);
  DevView v = view(kDev);
  ASSERT_EQ(v.windows.size(), 2u);  // AP1's window stays, empty
  for (const auto& w : v.windows) {
    EXPECT_EQ(w.list1 + w.list2, 0u);
    EXPECT_EQ(w.current, 1);  // flipped twice
  }
}

TEST_F(BleMgmtTest, DevicesAgeOutAfterMoreThanTenTicksAndAreListedInTheirLastPass) {
  init();
  struct Case {
    int64_t silent;  // ticks since the last record at the pass
    bool stays;
  };
  for (Case c : {Case{0, true}, Case{10, true}, Case{11, false}, Case{40, false}}) {
    SCOPED_TRACE(c.silent);
    mgmt_->SetSystickForTest(100);
    feed(kAp1, report({rec(kDev, -50)}));
    mgmt_->SetSystickForTest(100 + c.silent);
    mgmt_->WindowPass();
    EXPECT_EQ(dev(kDev) != nullptr, c.stays);
    // Listed either way: it had a record since the previous pass.
    EXPECT_TRUE(find(lastList(), kDev));
    // Clean slate for the next case.
    mgmt_->SetSystickForTest(1000);
    mgmt_->WindowPass();
    ASSERT_FALSE(dev(kDev));
  }
  // A later record makes a new device.
  mgmt_->SetSystickForTest(1001);
  feed(kAp1, report({rec(kDev, -50, "", "again")}));
  ASSERT_TRUE(dev(kDev));
  EXPECT_EQ(view(kDev).lastTime, 1001);
  EXPECT_EQ(view(kDev).windows.size(), 1u);
}

TEST_F(BleMgmtTest, StateFileIsReplacedWithMode0644AndNeverWrittenThroughALink) {
  init();
  test::TempDir elsewhere;
  std::string target = elsewhere.write("victim", "keep");
  ASSERT_EQ(::symlink(target.c_str(), stateFile_.c_str()), 0);
  feed(kAp1, report({rec(kDev, -50)}));
  mgmt_->WindowPass();
  struct stat st {};
  ASSERT_EQ(::lstat(stateFile_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(elsewhere.read("victim"), "keep");
  EXPECT_TRUE(find(lastList(), kDev));
}

TEST_F(BleMgmtTest, StateFileThatCannotBeWrittenIsReportedAndTheListStillGoesOut) {
  stateFile_ = dir_.file("missing/ble_client");
  init();
  feed(kAp1, report({rec(kDev, -50)}));
  mgmt_->WindowPass();
  EXPECT_EQ(countOf(out(), "file open failed --  "), 1u);
  EXPECT_EQ(countOf(out(), kNoPub), 1u);
}

// ------------------------------------------------------------ best-AP pass

TEST_F(BleMgmtTest, BestApPassNamesTheApWithTheHighestLatestRssi) {
  init();
  struct Case {
    const char* name;
    std::vector<int64_t> rssi;  // latest from AP1, AP2, AP3 (as many as given)
    std::vector<std::string> best;  // acceptable winners
  };
  std::vector<Case> cases = {
      {"three APs", {-70, -50, -62}, {kAp2}},
      {"one AP", {-80}, {kAp1}},
      {"tie", {-40, -55, -40}, {kAp1, kAp3}},
  };
  const std::vector<std::string> aps = {kAp1, kAp2, kAp3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listeners_.clear();
    for (size_t i = 0; i < c.rssi.size(); ++i) {
      // An earlier, stronger record from the same AP does not count.
      feed(aps[i], report({rec(kDev, -10, "old", "dev"), rec(kDev, c.rssi[i], "data" + std::to_string(i), "dev")}));
    }
    mgmt_->BestApPass();
    auto got = listeners_.best();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, kDev);
    BleDevNodeEvt evt;
    ASSERT_EQ(json::Decode(got[0].second, evt), "");
    EXPECT_EQ(got[0].second, json::Encode(evt));
    EXPECT_EQ(evt.BleMac, kDev);
    EXPECT_EQ(evt.BleName, "dev");
    ASSERT_EQ(evt.ApNode.size(), 1u);
    const auto& best = evt.ApNode[0];
    EXPECT_NE(std::find(c.best.begin(), c.best.end(), best.ApMac), c.best.end()) << best.ApMac;
    size_t idx = static_cast<size_t>(std::find(aps.begin(), aps.end(), best.ApMac) - aps.begin());
    ASSERT_LT(idx, c.rssi.size());
    EXPECT_EQ(best.Rssi, c.rssi[idx]);
    EXPECT_EQ(best.Data, "data" + std::to_string(idx));
    EXPECT_EQ(best.ScanningTime, view(kDev).windows.at(idx).scanningTime);
    EXPECT_EQ(view(kDev).queued, 0u);
    mgmt_->WindowPass();  // next case starts with empty windows
  }
  EXPECT_EQ(countOf(out(), "[DEBUG] BleRecvData publish to appmodel type: best msg count: 1\n"), cases.size());
}

TEST_F(BleMgmtTest, BestApPassAfterAWindowPassHandsNothingOverButEmptiesTheQueues) {
  init();
  feed(kAp1, report({rec(kDev, -50), rec("c0:ff:ee:00:00:02", -60)}));
  mgmt_->WindowPass();
  EXPECT_EQ(view(kDev).queued, 1u);
  mgmt_->BestApPass();
  EXPECT_TRUE(listeners_.best().empty());
  EXPECT_EQ(view(kDev).queued, 0u);
  EXPECT_EQ(view("c0:ff:ee:00:00:02").queued, 0u);
  EXPECT_EQ(countOf(out(), "[DEBUG] BleRecvData publish to appmodel type: best msg count: 0\n"), 1u);
}

// ------------------------------------------------------------ full sample queue

// Runs f on a thread of its own and waits up to the timeout: a pass that
// waited for a lock the waiting intake held would never come back.
bool finishes(const std::function<void()>& f, std::chrono::milliseconds timeout = 10s) {
  // The future's destructor waits for f: one that never comes back ends the
  // program with the stacks.
  test::Watchdog w("a pass run on a thread of its own (a lock that is never freed otherwise)",
                   timeout + test::kStepLimit);
  auto fut = std::async(std::launch::async, f);
  return fut.wait_for(timeout) == std::future_status::ready;
}

TEST_F(BleMgmtTest, FullSampleQueueHoldsTheIntakeUntilTheBestApPassEmptiesIt) {
  init(2);
  feed(kAp1, report({rec(kDev, -50), rec(kDev, -51)}));
  ASSERT_EQ(view(kDev).queued, 2u);

  std::atomic<bool> done{false};
  std::thread intake([&] {
    feed(kAp2, report({rec(kDev, -52, "late")}));
    done = true;
  });
  // The record is in its window; the intake now waits for room in the queue.
  ASSERT_TRUE(test::waitUntil([&] { return view(kDev).windows.size() == 2; }));
  EXPECT_FALSE(done.load());

  // Meanwhile the table and the device are free: both passes get through.
  ASSERT_TRUE(finishes([&] { mgmt_->WindowPass(); }));
  ASSERT_TRUE(find(lastList(), kDev));
  EXPECT_EQ(find(lastList(), kDev)->Aplist.size(), 2u);
  ASSERT_TRUE(finishes([&] { mgmt_->BestApPass(); }));
  ASSERT_TRUE(test::waitUntil([&] { return done.load(); }));
  test::joinWithin(intake, "the waiting intake");
  EXPECT_EQ(view(kDev).queued, 1u);
  EXPECT_EQ(view(kDev).windows.at(1).data, "late");
}

TEST_F(BleMgmtTest, DeletingADeviceFreesAnIntakeWaitingOnItsQueue) {
  init(1);
  mgmt_->SetSystickForTest(5);
  feed(kAp1, report({rec(kDev, -50)}));
  std::atomic<bool> done{false};
  std::thread intake([&] {
    feed(kAp1, report({rec(kDev, -51)}));
    done = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return view(kDev).windows.at(0).list1 == 2; }));
  // The device falls silent long enough to age out while the intake still waits.
  mgmt_->SetSystickForTest(5 + IBleMgmt::kAgeLimit + 1);
  ASSERT_TRUE(finishes([&] { mgmt_->WindowPass(); }));
  EXPECT_FALSE(dev(kDev));
  ASSERT_TRUE(test::waitUntil([&] { return done.load(); }));
  test::joinWithin(intake, "the waiting intake");
  EXPECT_EQ(find(lastList(), kDev)->Aplist.at(0).Rssi, -51);
}

// ------------------------------------------------------------ memory

// Resident bytes of this process.
size_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

bool plainAllocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;  // the sanitizers' allocators keep freed memory on purpose
#else
  return true;
#endif
}

// Once a burst of devices has aged out, or a large report has been taken
// apart, the freed small blocks go back to the system instead of staying
// resident.
TEST_F(BleMgmtTest, MemoryGoesBackAfterABurstAgesOutAndAfterALargeReport) {
  if (!plainAllocator()) GTEST_SKIP() << "measures the plain allocator";
  LimitHeapRetention();  // as the service does
  init(100000);
  constexpr int kDevices = 50000;
  std::vector<std::string> reports;
  for (int d = 0; d < kDevices; d += 50) {
    std::vector<std::string> recs;
    for (int i = d; i < d + 50; ++i) recs.push_back(rec("c0:ff:ee:" + std::to_string(100000 + i), -50, "0201"));
    reports.push_back(report(recs));
  }
  // One device in every record: the report's own blocks are all that it frees.
  std::vector<std::string> same(50000, rec(kDev, -60, std::string(100, 'd'), "a name longer than the inline text"));
  std::string large = report(same);
  ASSERT_GE(large.size(), IBleMgmt::kTrimAfterReport);

  size_t before = residentBytes();
  for (const auto& r : reports) feed(kAp1, r);
  reports = {};
  size_t full = residentBytes();
  ASSERT_EQ(mgmt_->devices().size(), static_cast<size_t>(kDevices));
  ASSERT_GT(full, before + 10 * 1024 * 1024) << "the burst should take room";
  mgmt_->SetSystickForTest(IBleMgmt::kAgeLimit + 1);
  mgmt_->WindowPass();
  EXPECT_EQ(mgmt_->devices().size(), 0u);
  size_t aged = residentBytes();
  EXPECT_LT(aged - std::min(aged, before), (full - before) / 4)
      << "resident before " << before << ", full " << full << ", after ageing " << aged;

  before = residentBytes();
  feed(kAp1, large);
  mgmt_->BestApPass();  // empties the device's sample queue
  size_t after = residentBytes();
  EXPECT_LT(after - std::min(after, before), size_t{2} << 20)
      << "resident before the report " << before << ", after it " << after;
}

// ------------------------------------------------------------ life cycle

TEST_F(BleMgmtTest, InitStartsThePassThreadsOnceAndTheTickRunsAtOnce) {
  mgmt_ = std::make_unique<IBleMgmt>();
  mgmt_->SetBleClientFileForTest(stateFile_);
  auto ctx = test::makeContext(std::make_shared<IoTServerConf>(), logger_, test::idleDispatcher(logger_),
                               test::idleDispatcher(logger_), 0);
  mgmt_->Init(ctx, &aps_, &listeners_);
  EXPECT_GE(mgmt_->systick(), 1);
  EXPECT_EQ(mgmt_->status(), ISTATUS_INITIALIZED);
  EXPECT_EQ(mgmt_->chanLen(), 1024u);
  // The first window and best-AP passes run at once.
  EXPECT_TRUE(test::waitUntil([&] { return countOf(out(), "best msg count: 0\n") == 1; }));
  EXPECT_EQ(countOf(out(), "[DEBUG] ------------------BLE select current list thread start------------------\n"), 1u);

  // Lines of the passes aside, a second Init writes nothing.
  auto quiet = [&] {
    size_t n = 0;
    for (const auto& l : test::splitLines(out())) n += l.find("msg count") == std::string::npos;
    return n;
  };
  size_t lines = quiet();
  mgmt_->Init(ctx, &aps_, &listeners_);
  EXPECT_EQ(countOf(out(), "thread start"), 2u);
  EXPECT_EQ(quiet(), lines);

  mgmt_->Start();
  EXPECT_EQ(mgmt_->status(), ISTATUS_RUNING);
  mgmt_->Start();
  EXPECT_EQ(countOf(out(), "[INFO] iot service is running!\n"), 1u);
}

// The pass threads on a manual clock: a device reported every half second is
// handed over by every best-AP pass, also when a best-AP pass falls due with a
// window pass (about every 30 s), which must not empty the windows first.
TEST_F(BleMgmtTest, EveryBestApPassHandsOverADeviceReportedEveryHalfSecond) {
  ManualClock& clock = clock_;
  mgmt_ = std::make_unique<IBleMgmt>();
  mgmt_->SetClockForTest(&clock);
  mgmt_->SetBleClientFileForTest(stateFile_);
  mgmt_->Init(test::makeContext(std::make_shared<IoTServerConf>(), logger_, test::idleDispatcher(logger_),
                                test::idleDispatcher(logger_), 0),
              &aps_, &listeners_);
  ASSERT_TRUE(clock.Settle());
  for (int step = 1; step <= 240; ++step) {  // two minutes
    feed(kAp1, report({rec(kDev, -50 - step % 7)}));
    clock.Advance(500ms);
    ASSERT_TRUE(clock.Settle());
  }
  std::string text = out();
  // Only the first pass, at start before any report, hands nothing over.
  EXPECT_EQ(countOf(text, "best msg count: 0\n"), 1u);
  size_t passes = countOf(text, "best msg count: 1\n");
  EXPECT_EQ(listeners_.best().size(), passes);
  EXPECT_GE(passes, 24u);
  // Every window pass ran, once in 6 s, and listed the device.
  EXPECT_EQ(countOf(text, kNoPub), 20u);
}

TEST_F(BleMgmtTest, StartBeforeInitEndsTheProcess) {
  EXPECT_EXIT(IBleMgmt().Start(), ::testing::ExitedWithCode(2), "managed ap service does not initialized!");
}

// ------------------------------------------------------------ encoding

TEST(BleJsonTest, TextsAreTheCompactEncodingOfTheirRecords) {
  const std::vector<std::string> texts = {
      "", "plain", "quote \" and \\ back", "tab\tnew\nline\x01", "caf\xc3\xa9 \xe2\x82\xac", "bad \xff\xfe utf8",
      "del \x7f", std::string("nul \0 inside", 12),
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    BleDevNodeEvt evt{t, t + "n", {BleScanApNode{kAp1, -5, t, 1700000000}}};
    EXPECT_EQ(EncodeBleDevNodeEvt(evt), json::Encode(evt));

    BleScanListText list;
    AppendBleScanApNode(list.nextNode(), t, -1, t, 2);
    AppendBleScanApNode(list.nextNode(), "x", 0, "", 0);
    BleScanList decoded;
    std::string text = list.take();
    // Invalid UTF-8 comes back replaced, so compare with the encoder's own output.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << text;
    EXPECT_EQ(doc["BleScanDevList"].size(), 2u);
    std::string one = json::Encode(BleScanApNode{t, -1, t, 2});
    EXPECT_EQ(text.substr(0, 19 + one.size()), "{\"BleScanDevList\":[" + one);
  }
}

// The intake's streaming decoder takes exactly what the record decoder takes,
// its error aside.
TEST(BleJsonTest, ScanReportDecodingMatchesTheRecordDecoder) {
  const std::vector<std::string> payloads = {
      R"([{"DevMac":"c0:ff:ee:00:00:01","Rssi":-50,"Data":"0201","AddrType":1,"EventType":3,"Name":"tag"}])",
      R"([{"devmac":"a","RSSI":-1,"data":"d","addrtype":2,"EVENTTYPE":4,"nAmE":"n","Other":{"Rssi":5,"x":[1,{"Name":"no"}]}}])",
      R"([{"Rssi":"-50","Name":7,"DevMac":null,"Data":true,"AddrType":[1],"EventType":{"a":1}}])",
      R"([{"Rssi":-50.5},{"Rssi":1e3},{"Rssi":-0},{"Rssi":9223372036854775807},{"Rssi":9223372036854775808}])",
      R"([{"Rssi":-9223372036854775808},{"Rssi":-9223372036854775809},{"Rssi":18446744073709551616},{"Rssi":4294967296}])",
      R"([{"Rssi":-5,"Rssi":"x"},{"Name":"a","name":"b"},{"Dev\u004dac":"esc\"aped\\\n\u00e9\ud83d\ude00"}])",
      R"([7,null,"s",true,[{"DevMac":"x"}],{},{"DevMac":"after"}])",
      R"( [ ] )", "[]", "null", "{}", R"({"DevMac":"x"})", "42", "\"s\"", "", " ", "[", "[{]", "[{\"DevMac\":\"x\"}]junk",
      "[{\"DevMac\":\"x\"}] [1]", std::string("[{\"DevMac\":\"x\"}]\0", 17), std::string("[{\"DevMac\":\"a\0b\"}]", 18),
      "[{\"DevMac\":\"\xff\"}]", "[{\"DevMac\":\"\xc3\xa9\"}]", "[{\"DevMac\":\"\\ud800\"}]", "[{\"DevMac\":\"tab\there\"}]",
      "[{\"DevMac\":\"\xed\xa0\x80\"}]", "[{\"DevMac\":\"\xc0\xaf\"}]", "[01]", "[-]", "[NaN]",
      std::string(1001, '[') + std::string(1001, ']'), std::string(900, '[') + std::string(900, ']'),
      // A lone low surrogate, alone, after text, in a key, and after a high one.
      "[{\"DevMac\":\"\\udc00\"}]", "[{\"DevMac\":\"ab\\udfff\"}]", "[{\"Dev\\udc00Mac\":\"x\"}]",
      "[{\"DevMac\":\"\\ud83d\\ude00\\udc00\"}]",
      // A byte-order mark is skipped at the very start only.
      "\xef\xbb\xbf[{\"DevMac\":\"c0:ff:ee:00:00:01\",\"Rssi\":-5}]", "\xef\xbb\xbf", "\xef\xbb\xbf \xef\xbb\xbf[]",
      " \xef\xbb\xbf[]", "\xef\xbb[]", "[\xef\xbb\xbf]", "[{\"DevMac\":\"\xef\xbb\xbf\"}]",
      // Numbers past the range of a double: ignored where no field takes them.
      R"([{"DevMac":"x","Other":1e400,"Deep":{"n":[-1e400]}}])", R"([{"DevMac":"x","Rssi":1e400}])", "[1e400]",
      R"([{"DevMac":"x","Other":99999999999999999999}])", R"([{"Rssi":1e400x}])",
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.substr(0, 120));
    std::vector<ScanMessJson> want;
    (void)json::Decode(p, want);
    EXPECT_EQ(json::Encode(DecodeScanReport(p)), json::Encode(want));
  }
}

// The parser refuses some numbers for their range alone, zero ones too (by the
// exponent: past 308 plus the fraction digits), where the record decoder takes
// them. Where no field takes such a number the report is kept; a field does not
// take it; a text that is no JSON is still dropped whole.
TEST(BleJsonTest, NumbersRefusedForTheirRangeAreIgnoredWhereNoFieldTakesThem) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<ScanMessJson> want;
  };
  auto record = [](const char* mac, int64_t rssi, const char* data) {
    ScanMessJson r;
    r.DevMac = mac, r.Rssi = rssi, r.Data = data;
    return r;
  };
  const std::vector<ScanMessJson> x = {record("x", -5, "d")};
  const std::vector<ScanMessJson> dropped;
  auto withOther = [](const std::string& number) {
    return R"([{"DevMac":"x","Other":)" + number + R"(,"Rssi":-5,"Data":"d"}])";
  };
  const std::vector<Case> cases = {
      {"zero", withOther("0e400"), x},
      {"signed zero, the first exponent refused", withOther("-0e309"), x},
      {"zero with a fraction", withOther("0.0e999"), x},
      {"zero, fraction digits move the bound", withOther("-0.000E+312"), x},
      {"zero, exponent with leading zeros", withOther("0e0000000400"), x},
      {"not zero, with a fraction, signed", withOther("-1.5e400"), x},
      {"integer part past the range", withOther("1" + std::string(309, '0')), x},
      {"taken by the parser: zero at the bound", withOther("0e308"), x},
      {"taken by the parser: one fraction digit moves the bound", withOther("0.0e309"), x},
      {"taken by the parser: three fraction digits", withOther("-0.000e311"), x},
      {"nested deeper, under a field's name too",
       R"([{"DevMac":"x","Other":{"Rssi":0e400,"n":[0e309,-0.0e999,1e400]},"Rssi":-5,"Data":"d"}])", x},
      {"an element of the array: an empty record", R"([0e400,{"DevMac":"x","Rssi":-5,"Data":"d"}])",
       {ScanMessJson(), x[0]}},
      {"a text that reads like one stays as it is", R"([{"DevMac":"0e400","Other":0e400}])", {record("0e400", 0, "")}},
      {"under a field: not taken, the rest is", R"([{"DevMac":"x","Rssi":0e400,"Data":"d"}])", {record("x", 0, "d")}},
      {"under a field given before: kept", R"([{"DevMac":"x","Rssi":-5,"rssi":-0.0e999,"Data":"d"}])", x},
      {"bad number under a field", R"([{"DevMac":"x","Rssi":0e400x}])", dropped},
      {"leading zero", withOther("00e400"), dropped},
      {"fraction after the exponent", withOther("0e400.5"), dropped},
      {"exponent without digits after one refused", R"([{"Other":0e400,"More":0e+}])", dropped},
      {"broken text after it", R"([{"Other":0e400,"DevMac":}])", dropped},
      {"truncated", R"([{"Other":0e400})", dropped},
      {"not an array", "0e400", dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = json::Encode(DecodeScanReport(c.payload));
    EXPECT_EQ(got, json::Encode(c.want));
    std::vector<ScanMessJson> records;
    (void)json::Decode(c.payload, records);
    EXPECT_EQ(got, json::Encode(records)) << "as the record decoder";
  }
}

}  // namespace
}  // namespace vemtar
