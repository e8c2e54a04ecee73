// The Zigbee manager without brokers: its dispatchers are initialised and never
// started (publications go nowhere), the AP directory and the listener sink are
// fakes that record what they are asked, and both client files live in a
// temporary directory. The ageing pass is called directly, tick by tick.

#include "vemtar/service/mgmtedzigbee.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/context.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/watchdog.h"
#include "vemtar/config.h"
#include "vemtar/service/zigbee_test_util.h"

using namespace std::chrono_literals;

namespace vemtar {
namespace {

using test::FakeAps;
using test::FakeSink;

// Tests the Zigbee device manager at several levels: the pure ageing step on a table of cases,
// probe sequences from calling the ageing pass tick by tick, and how managed lists, QnA answers
// and received data change the device table. Further tests cover the two client files written from
// that table, restoring the table at start, and the init and start checks. Each case builds a
// fresh manager with make(), or clears the directories with freshDirs(), so nothing carries over
// between loop iterations. Results are read back through record snapshots, the list file after a
// forced flush, line counts in the captured log, and the probes and deliveries the fakes record.
constexpr const char* kAp1 = "0A:00:00:00:00:01";
constexpr const char* kAp2 = "0A:00:00:00:00:02";
// Device MACs are written upper-case, the form the table is keyed on. Tests that send lower-case
// variants show which paths upper-case them (managed lists and QnA answers) and which do not
// (received data).
constexpr const char* kDev1 = "00:12:4B:00:00:00:00:01";
constexpr const char* kDev2 = "00:12:4B:00:00:00:00:02";

// Counts non-overlapping occurrences, because the search resumes after the whole match: "aa" is
// found once in "aaa".
size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// Only the host differs between callers. For the edge dispatcher it is the value the manager
// compares to decide local management, as LocalManagementIsDecidedByTheExactEdgeHost shows.
std::shared_ptr<VemtarDispatcher> idleDispatcher(const std::shared_ptr<ILog>& logger, const std::string& host) {
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = host;
  conf->Port = 1;
  auto d = std::make_shared<VemtarDispatcher>();
  d->Init(conf, logger, "02:00:00:00:00:01");
  return d;
}

// Oper 0 is the add operation in these tests; Oper 1 deletes the listed MACs, and Oper 2 leaves
// the table as it is.
std::string addList(const std::string& entries) { return R"({"Oper":0,"Devlist":[)" + entries + "]}"; }
// Fields are pasted in without escaping, so a name with quotes must already be JSON-escaped, as
// ClientListFile passes it. An srt of 1 gives a device the ageing pass probes; 0 gives one that
// reports by itself and is not probed.
std::string entry(const std::string& mac, const std::string& ap, int srt = 1, const std::string& type = "lamp",
                  const std::string& name = "n") {
  return R"({"Name":")" + name + R"(","Mac":")" + mac + R"(","Devtype":")" + type + R"(","Apmac":")" + ap +
         R"(","StatusReportType":)" + std::to_string(srt) + "}";
}

class ZigbeeTest : public ::testing::Test {
 protected:
  // Stdout is captured before the logger starts, so every line it prints lands in the capture. The
  // lifetime and probe interval of 100 ticks reappear as Lifetime and ProbeHolder in the records
  // the tests expect.
  void SetUp() override {
    capture_ = std::make_unique<test::StdoutCapture>(nullptr);
    logger_ = std::make_shared<ILog>();
    logger_->Init(ILOG_DEBUG, "zigtest");
    logger_->Start();
    conf_ = std::make_shared<IoTServerConf>();
    conf_->ZigbeeDevLife = 100;
    conf_->ZigbeeProbeInterval = 100;
    freshDirs();
  }
  // tmp/ and etc/ as on a machine: etc/config/ is made by the first write.
  void freshDirs() {
    test::resetWithin(mgr_, "the Zigbee manager");  // its pending list write goes first
    std::filesystem::remove_all(dir_.file("tmp"));
    std::filesystem::remove_all(dir_.file("etc"));
    // Only tmp/ and etc/ are created. etc/config/ is left missing so that
    // LocalClientFileHoldsTheWholeTableInKeyOrder can check that the first write creates it with
    // mode 0755.
    std::filesystem::create_directories(dir_.file("tmp"));
    std::filesystem::create_directories(dir_.file("etc"));
  }
  // The manager is destroyed before the log is synced, so its last lines reach the capture. The
  // capture is printed only when the test failed.
  void TearDown() override {
    test::resetWithin(mgr_, "the Zigbee manager");
    test::syncLog(*logger_);
    capture_->stop();
    if (HasFailure()) std::cout << "---- captured log ----\n" << capture_->text() << "----\n";
  }

  // A manager (mgr, or a plain one) with its files in the test directory;
  // edgeHost decides local management.
  void make(const std::string& edgeHost = "127.0.0.2", std::unique_ptr<IZigbeeMgmt> mgr = nullptr) {
    test::resetWithin(mgr_, "the Zigbee manager");
    mgr_ = mgr ? std::move(mgr) : std::make_unique<IZigbeeMgmt>();
    mgr_->SetClientFilesForTest(listFile(), cfgFile());
    mgr_->SetAgePeriodForTest(std::chrono::hours(1));  // passes are run by the test
    mgr_->Init(test::makeContext(conf_, logger_, idleDispatcher(logger_, edgeHost), idleDispatcher(logger_, "127.0.0.1")),
               &aps_, &sink_);
  }
  std::string listFile() const { return dir_.file("tmp/zigbee_client"); }
  std::string cfgFile() const { return dir_.file("etc/config/zigbee_client"); }
  // The list file is written behind the manager's changes. Flushing first makes the file hold the
  // current table before it is read.
  std::string listText() {
    EXPECT_TRUE(mgr_->FlushClientListForTest());
    return test::readFile(listFile());
  }
  // Syncing first makes every line logged so far visible in the capture.
  std::string log() {
    test::syncLog(*logger_);
    return capture_->text();
  }
  // Matches a whole line with the logger's "[zigtest][TAG] " prefix and its newline, so a message
  // that only starts with the given text is not counted.
  size_t lines(const std::string& tag, const std::string& text) {
    return countOf(log(), "[zigtest][" + tag + "] " + text + "\n");
  }
  // A missing key fails the test but returns default fields, so the checks after it still run.
  ZigDevFields values(const std::string& key) {
    auto dev = mgr_->GetZigbeeNode(key);
    EXPECT_TRUE(dev) << key;
    return dev ? dev->Snapshot() : ZigDevFields{};
  }
  // The answering AP is the last topic segment; nid and type go into Nid and Type.
  void qna(const std::string& ap, const std::string& mac, int nid, int type) {
    mgr_->zigbeeQnaResp(std::string("zigbee/qnaresp/") + ap,
                        R"({"Mac":")" + mac + R"(","Nid":)" + std::to_string(nid) + R"(,"Type":)" + std::to_string(type) + "}");
  }
  // Always Nid 1 with the same Data, so only the AP in the topic and the MAC vary.
  void data(const std::string& ap, const std::string& mac) {
    mgr_->zigbeeRecvData(std::string("zigbee/recvdata/") + ap, R"({"Nid":1,"Mac":")" + mac + R"(","Data":"hi"})");
  }

  test::TempDir dir_;
  std::unique_ptr<test::StdoutCapture> capture_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<IoTServerConf> conf_;
  FakeAps aps_;
  FakeSink sink_;
  std::unique_ptr<IZigbeeMgmt> mgr_;
};

// ------------------------------------------------------------ the ageing step

TEST(ZigbeeAgeStepTest, Decisions) {
  using P = ZigAgeOutcome::Probe;
  struct Case {
    const char* name;
    ZigDevFields before;
    int64_t interval;
    // expected
    int64_t holder, life, status, retry;
    bool offline;
    P probe;
  };
  // Builds only the fields ZigbeeAgeStep reads or writes; all the others keep their defaults.
  auto dev = [](int64_t holder, int64_t status, int64_t life, int64_t srt, const char* uplink, int64_t retry) {
    ZigDevFields d;
    d.ProbeHolder = holder;
    d.Status = status;
    d.Lifetime = life;
    d.StatusReportType = srt;
    d.UplinkApMac = uplink;
    d.QnaReqRetryCount = retry;
    return d;
  };
  constexpr int64_t ON = ISTATUS_DEV_ONLINE, OFF = ISTATUS_DEV_OFFLINE, ACT = IOT_ZIGBEE_STATUS_REPORT_ACTIVE,
                    POS = IOT_ZIGBEE_STATUS_REPORT_POSITIVE;
  // Expected columns are holder, lifetime, status, retries, wentOffline and probe. For example,
  // "holder runs out": holder 1 drops to 0 and a decision is taken, so the holder is reloaded with
  // the interval 9. The count goes 0 to 1 and the probe goes to the uplink, while the offline
  // lifetime 5 stays. "seventh probe": with 6 retries the count stays at 6 and the probe goes to
  // all APs.
  const Case cases[] = {
      {"holder counts down, nothing decided", dev(3, ON, 5, ACT, kAp1, 0), 9, 2, 4, ON, 0, false, P::None},
      {"lifetime reaching 0 goes offline", dev(5, ON, 1, ACT, kAp1, 0), 9, 4, 0, OFF, 0, true, P::None},
      {"lifetime already 0 goes offline now", dev(5, ON, 0, ACT, kAp1, 0), 9, 4, 0, OFF, 0, true, P::None},
      {"negative lifetime never reaches 0", dev(5, ON, -1, ACT, kAp1, 0), 9, 4, -1, ON, 0, false, P::None},
      {"offline lifetime does not count", dev(5, OFF, 1, ACT, kAp1, 0), 9, 4, 1, OFF, 0, false, P::None},
      {"holder runs out: probe to the uplink", dev(1, OFF, 5, ACT, kAp1, 0), 9, 9, 5, OFF, 1, false, P::Uplink},
      {"sixth probe still to the uplink", dev(1, OFF, 5, ACT, kAp1, 5), 9, 9, 5, OFF, 6, false, P::Uplink},
      {"seventh probe to all APs", dev(1, OFF, 5, ACT, kAp1, 6), 9, 9, 5, OFF, 6, false, P::AllAps},
      {"no uplink: all APs", dev(1, OFF, 5, ACT, "", 0), 9, 9, 5, OFF, 0, false, P::AllAps},
      {"reporting by itself: never probed", dev(1, ON, 5, POS, kAp1, 0), 9, 9, 4, ON, 0, false, P::None},
      {"interval 0: decided at every tick", dev(0, OFF, 5, ACT, kAp1, 0), 0, 0, 5, OFF, 1, false, P::Uplink},
      {"negative holder: decided now", dev(-3, OFF, 5, ACT, kAp1, 0), 1, 1, 5, OFF, 1, false, P::Uplink},
      {"goes offline and is probed at one tick", dev(1, ON, 1, ACT, kAp1, 2), 9, 9, 0, OFF, 3, true, P::Uplink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZigDevFields d = c.before;
    // The step changes d in place and returns only what the caller must act on: going offline and
    // where to probe.
    auto out = ZigbeeAgeStep(d, c.interval);
    EXPECT_EQ(d.ProbeHolder, c.holder);
    EXPECT_EQ(d.Lifetime, c.life);
    EXPECT_EQ(d.Status, c.status);
    EXPECT_EQ(d.QnaReqRetryCount, c.retry);
    EXPECT_EQ(out.wentOffline, c.offline);
    EXPECT_EQ(out.probe, c.probe);
  }
}

// Probes over many ticks of the real pass, for one device each.
TEST_F(ZigbeeTest, ProbeSequences) {
  struct Case {
    const char* name;
    int64_t interval;
    int srt;
    std::string uplink;
    int ticks;
    // tick number -> probe target ("AP" or "ALL")
    std::map<int, std::string> expected;
  };
  // A new device's ProbeHolder starts at the interval, so with interval 3 the first decision falls
  // at tick 3. The first six probes (ticks 3 to 18) go to the uplink and the rest (21 to 30) to
  // all APs.
  std::map<int, std::string> everyThird;
  for (int t = 3; t <= 18; t += 3) everyThird[t] = "AP";
  for (int t = 21; t <= 30; t += 3) everyThird[t] = "ALL";
  std::map<int, std::string> everyTick, allEveryTick;
  // With interval 1 or 0 a decision is taken at every tick, so the pattern is the same six uplink
  // probes and then all APs.
  for (int t = 1; t <= 6; ++t) everyTick[t] = "AP";
  for (int t = 7; t <= 9; ++t) everyTick[t] = "ALL";
  for (int t = 1; t <= 5; ++t) allEveryTick[t] = "ALL";
  const Case cases[] = {
      {"six to the uplink, then to all APs", 3, 1, kAp1, 30, everyThird},
      {"interval 1: every tick", 1, 1, kAp1, 9, everyTick},
      {"interval 0: every tick", 0, 1, kAp1, 9, everyTick},
      {"no uplink: all APs", 1, 1, "", 5, allEveryTick},
      {"reporting by itself: never", 1, 0, kAp1, 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The interval is set before make(), so the fresh manager and the device added to it start
    // from this case's value.
    conf_->ZigbeeProbeInterval = c.interval;
    make();
    ASSERT_TRUE(mgr_->AddZigbeeNode(kDev1, "lamp", c.uplink, c.srt, "n"));
    std::map<int, std::string> got;
    for (int t = 1; t <= c.ticks; ++t) {
      mgr_->ageZigbeeNode();
      // take() drains what the fake recorded during this tick. Entries read "AP <ap> <mac>" or
      // "ALL <mac>", and the check above flags a second probe in the same tick.
      for (const auto& p : aps_.take()) {
        EXPECT_EQ(got.count(t), 0u) << "two probes at tick " << t;
        if (p == std::string("AP ") + c.uplink + " " + kDev1) got[t] = "AP";
        else if (p == std::string("ALL ") + kDev1) got[t] = "ALL";
        else ADD_FAILURE() << p;
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ZigbeeTest, AQnaAnswerBringsTheProbesBackToTheUplink) {
  conf_->ZigbeeProbeInterval = 1;
  make();
  mgr_->AddZigbeeNode(kDev1, "lamp", kAp1, 1, "n");
  // Interval 1 gives a decision per tick: six probes to kAp1, then the seventh to all APs.
  for (int t = 0; t < 7; ++t) mgr_->ageZigbeeNode();
  auto probes = aps_.take();
  ASSERT_EQ(probes.size(), 7u);
  EXPECT_EQ(probes.back(), std::string("ALL ") + kDev1);
  // Same address and role: the uplink stays kAp1, only the count starts again.
  qna(kAp2, kDev1, -1, -1);
  EXPECT_EQ(values(kDev1).QnaReqRetryCount, 0);
  mgr_->ageZigbeeNode();
  EXPECT_EQ(aps_.take(), std::vector<std::string>{std::string("AP ") + kAp1 + " " + kDev1});
  // Data puts the next decision a whole interval away.
  conf_->ZigbeeProbeInterval = 3;
  data(kAp1, kDev1);
  mgr_->ageZigbeeNode();
  mgr_->ageZigbeeNode();
  EXPECT_TRUE(aps_.take().empty());
  mgr_->ageZigbeeNode();
  EXPECT_EQ(aps_.take().size(), 1u);
}

TEST_F(ZigbeeTest, SilentOnlineDeviceGoesOfflineAtTheTickItsLifetimeReachesZero) {
  // With life 3, ticks 1 and 2 leave the device online and tick 3 sets it offline. With life 0 the
  // first loop does not run, so the very first tick sets it offline.
  for (int64_t life : {3, 0}) {
    SCOPED_TRACE(life);
    conf_->ZigbeeDevLife = life;
    make();
    // srt 0: the device is not probed, so only the lifetime decides its status.
    mgr_->AddZigbeeNode(kDev1, "lamp", kAp1, 0, "n");
    data(kAp1, kDev1);
    ASSERT_EQ(values(kDev1).Status, ISTATUS_DEV_ONLINE);
    // With one device, a single Status 1 in the list file shows the data's online change was
    // written out.
    EXPECT_EQ(countOf(listText(), R"("Status":1)"), 1u);
    for (int64_t t = 1; t < life; ++t) mgr_->ageZigbeeNode();
    EXPECT_EQ(values(kDev1).Status, ISTATUS_DEV_ONLINE);
    mgr_->ageZigbeeNode();
    EXPECT_EQ(values(kDev1).Status, ISTATUS_DEV_OFFLINE);
    EXPECT_EQ(values(kDev1).Lifetime, 0);
    EXPECT_EQ(countOf(listText(), R"("Status":0)"), 1u);
    // Further ticks change nothing: an offline lifetime does not count down, and srt 0 brings no
    // probes.
    for (int t = 0; t < 3; ++t) mgr_->ageZigbeeNode();
    EXPECT_EQ(values(kDev1).Status, ISTATUS_DEV_OFFLINE);
  }
}

// ------------------------------------------------------------ the table

TEST_F(ZigbeeTest, NewDeviceValuesAndInvalidMac) {
  conf_->ZigbeeDevLife = 42;
  conf_->ZigbeeProbeInterval = 7;
  make();
  auto dev = mgr_->AddZigbeeNode(kDev1, "lamp", kAp1, 1, "hall");
  ASSERT_TRUE(dev);
  auto v = dev->Snapshot();
  // A new record takes Lifetime and ProbeHolder from the configuration (42 and 7). Role and
  // NetworkAdd start at -1, Rssi at -300, and Status at 0. PreferApMac starts empty even though an
  // uplink is given.
  EXPECT_EQ(json::Encode(v), std::string(R"({"Name":"hall","MacAddr":")") + kDev1 +
                                 R"(","Role":-1,"NetworkAdd":-1,"QnaReqRetryCount":0,"DevType":"lamp","UplinkApMac":")" +
                                 kAp1 + R"(","PreferApMac":"","Rssi":-300,"Status":0,"Lifetime":42,"ProbeHolder":7,)"
                                        R"("StatusReportType":1})");
  // A MAC of the wrong length is rejected with an error line and not added, so the table keeps its
  // one device.
  EXPECT_FALSE(mgr_->AddZigbeeNode("00:12:4b", "lamp", kAp1, 1, "x"));
  EXPECT_EQ(lines("ERROR", "Invalid zigbee mac addr: 00:12:4b"), 1u);
  EXPECT_EQ(mgr_->sizeForTest(), 1u);
}

TEST_F(ZigbeeTest, AddingAKnownDeviceUpdatesItAndATypeChangeSetsItOffline) {
  make();
  mgr_->AddZigbeeNode(kDev1, "lamp", kAp1, 1, "hall");
  qna(kAp1, kDev1, 77, 2);  // online, address 77, PreferApMac kAp1
  ASSERT_EQ(values(kDev1).Status, ISTATUS_DEV_ONLINE);

  // Same type, no AP: uplink emptied, preferred AP kept, status and address kept.
  EXPECT_FALSE(mgr_->AddZigbeeNode(kDev1, "lamp", "", 0, "kitchen"));
  auto v = values(kDev1);
  EXPECT_EQ(v.Name, "kitchen");
  EXPECT_EQ(v.StatusReportType, 0);
  EXPECT_EQ(v.UplinkApMac, "");
  EXPECT_EQ(v.PreferApMac, kAp1);
  EXPECT_EQ(v.Status, ISTATUS_DEV_ONLINE);
  EXPECT_EQ(v.NetworkAdd, 77);
  // The lifetime is left at the configured 100 by the update.
  EXPECT_EQ(v.Lifetime, 100);

  // An AP given becomes the preferred one too.
  mgr_->AddZigbeeNode(kDev1, "lamp", kAp2, 1, "kitchen");
  EXPECT_EQ(values(kDev1).PreferApMac, kAp2);
  EXPECT_EQ(values(kDev1).Status, ISTATUS_DEV_ONLINE);

  // Another type: offline, everything else as for the same type.
  mgr_->AddZigbeeNode(kDev1, "plug", kAp2, 1, "kitchen");
  v = values(kDev1);
  EXPECT_EQ(v.Status, ISTATUS_DEV_OFFLINE);
  EXPECT_EQ(v.DevType, "plug");
  EXPECT_EQ(v.NetworkAdd, 77);
  // The type change is written out: the only device shows Status 0 in the list file.
  EXPECT_EQ(countOf(listText(), R"("Status":0)"), 1u);
}

// The look-up of a MAC runs a hook once, after it has looked: another list
// inserts the MAC there, as the other bus thread can between the look-up and
// the insert.
class RacedZigbee : public IZigbeeMgmt {
 public:
  // Set by the test. std::exchange clears it before it runs, so lookups made inside the hook do
  // not run it again.
  std::function<void()> afterLookup;
  std::shared_ptr<ZigDevNode> GetZigbeeNode(const std::string& mac) override {
    auto found = IZigbeeMgmt::GetZigbeeNode(mac);
    if (auto hook = std::exchange(afterLookup, nullptr)) hook();
    return found;
  }
};

// A new MAC listed on both buses at once: whichever list's insert loses, its
// entry updates the record that won, as if it had come a moment later.
TEST_F(ZigbeeTest, TheLosingInsertOfANewMacUpdatesTheRecordThatWon) {
  struct Case {
    const char* name;
    const char* loserType;
  };
  const Case cases[] = {{"same type", "lamp"}, {"another type", "plug"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<RacedZigbee>();
    RacedZigbee* raced = owned.get();
    make("127.0.0.2", std::move(owned));
    bool won = false;
    // Runs between the outer list's lookup and its insert: the inner list adds kDev1 first. won
    // confirms that the inner insert really landed before the outer one.
    raced->afterLookup = [&] {
      mgr_->mgmtedZigbeeDevProc("t", addList(entry(kDev1, kAp1, 0, "lamp", "first")));
      won = mgr_->GetZigbeeNode(kDev1) != nullptr;
    };
    // The outer list looks up kDev1, finds nothing, runs the hook, and then loses the insert to
    // the record the hook created.
    mgr_->mgmtedZigbeeDevProc("t", addList(entry(kDev1, kAp2, 1, c.loserType, "second")));
    ASSERT_TRUE(won);
    EXPECT_EQ(mgr_->sizeForTest(), 1u);
    auto v = values(kDev1);
    EXPECT_EQ(v.Name, "second");
    EXPECT_EQ(v.DevType, c.loserType);
    EXPECT_EQ(v.UplinkApMac, kAp2);
    EXPECT_EQ(v.PreferApMac, kAp2);
    EXPECT_EQ(v.StatusReportType, 1);
    // Offline in both cases: in one the type changed, and in the other no data or answer has
    // reached the device yet.
    EXPECT_EQ(v.Status, ISTATUS_DEV_OFFLINE);
    EXPECT_EQ(listText(), std::string(R"([{"Name":"second","Mac":")") + kDev1 + R"(","Status":0,"StatusReportType":1}])");
    // Probed, as the losing list asked.
    aps_.take();
    // With the configured interval of 100, the holder reaches 0 at tick 100. That gives exactly
    // one probe, sent to the loser's uplink kAp2 because the loser's srt 1 took effect.
    for (int t = 0; t < 100; ++t) mgr_->ageZigbeeNode();
    EXPECT_EQ(aps_.take(), (std::vector<std::string>{std::string("AP ") + kAp2 + " " + kDev1}));
  }
}

TEST_F(ZigbeeTest, ManagedListEntriesAndTheirMacs) {
  make();
  mgr_->mgmtedZigbeeDevProc("gateway/zigbeedev/x",
                            addList(entry("00:12:4b:00:00:00:00:01", "0a:00:00:00:00:01") + "," + entry("nonsense", kAp1)));
  EXPECT_TRUE(mgr_->GetZigbeeNode(kDev1));
  EXPECT_FALSE(mgr_->GetZigbeeNode("00:12:4b:00:00:00:00:01"));
  EXPECT_EQ(values(kDev1).UplinkApMac, "0a:00:00:00:00:01");  // the AP as received
  EXPECT_EQ(lines("DEBUG", "add zigdev, mac address is: 00:12:4b:00:00:00:00:01"), 1u);
  EXPECT_EQ(lines("DEBUG", "The zigdev mac address is invalid: nonsense"), 1u);

  // A wrong type anywhere drops the whole list.
  mgr_->mgmtedZigbeeDevProc("t", R"({"Oper":0,"Devlist":[{"Mac":")" + std::string(kDev2) + R"(","StatusReportType":"1"}]})");
  EXPECT_FALSE(mgr_->GetZigbeeNode(kDev2));
  EXPECT_EQ(countOf(log(), "[zigtest][ERROR] Failed to pase input content: "), 1u);

  // Oper 2 does not delete, even though the MAC is listed.
  mgr_->mgmtedZigbeeDevProc("t", R"({"Oper":2,"Devlist":[{"Mac":")" + std::string(kDev1) + R"("}]})");
  EXPECT_TRUE(mgr_->GetZigbeeNode(kDev1));
  // The delete matches the lower-case MAC against the upper-case key.
  mgr_->mgmtedZigbeeDevProc("t", R"({"Oper":1,"Devlist":[{"Mac":"00:12:4b:00:00:00:00:01"},{"Mac":"bad"}]})");
  EXPECT_FALSE(mgr_->GetZigbeeNode(kDev1));
  EXPECT_EQ(lines("DEBUG", "delete zigdev, mac address is: 00:12:4b:00:00:00:00:01"), 1u);
  EXPECT_EQ(countOf(log(), "bad"), 0u);  // an invalid delete entry is skipped silently
  // An empty table is written as "null", not as an empty array.
  EXPECT_EQ(listText(), "null");
}

TEST_F(ZigbeeTest, QnaAnswers) {
  make();
  mgr_->AddZigbeeNode(kDev1, "lamp", kAp1, 1, "n");
  // The answer moves the uplink to kAp2 because the address and role differ from the new record's
  // -1 values. The answering AP also becomes the preferred one.
  qna(kAp2, "00:12:4b:00:00:00:00:01", 5, 1);  // looked up upper-cased
  auto v = values(kDev1);
  EXPECT_EQ(v.NetworkAdd, 5);
  EXPECT_EQ(v.Role, 1);
  EXPECT_EQ(v.UplinkApMac, kAp2);
  EXPECT_EQ(v.PreferApMac, kAp2);
  EXPECT_EQ(v.Status, ISTATUS_DEV_ONLINE);
  EXPECT_EQ(lines("DEBUG", std::string("zigbee device is online ") + kDev1), 1u);

  // Same address and role from another AP: no move; the preferred AP stays.
  qna(kAp1, kDev1, 5, 1);
  EXPECT_EQ(values(kDev1).UplinkApMac, kAp2);
  EXPECT_EQ(values(kDev1).PreferApMac, kAp2);
  EXPECT_EQ(lines("DEBUG", std::string("zigbee device is online ") + kDev1), 1u);

  // An answer for a MAC not in the table only logs at DEBUG.
  qna(kAp1, kDev2, 5, 1);
  EXPECT_EQ(lines("DEBUG", std::string("Can not find zigbee node:") + kDev2), 1u);
  // A topic without an AP segment is rejected before its content is read.
  mgr_->zigbeeQnaResp("zigbee/qnaresp", "{}");
  EXPECT_EQ(lines("ERROR", "Invalid topic zigbee/qnaresp"), 1u);
  mgr_->zigbeeQnaResp("zigbee/qnaresp/x", R"({"Mac":1})");
  EXPECT_EQ(countOf(log(), R"([zigtest][ERROR] Failed to parse content: {"Mac":1}, error: )"), 1u);
}

TEST_F(ZigbeeTest, DeviceDataReachesTheListenersAsReceived) {
  make();
  mgr_->AddZigbeeNode(kDev1, "lamp", "", 1, "n");
  // Extra fields and spacing are kept: listeners get the payload text as received, not a
  // re-encoded form.
  const std::string payload = R"({ "Nid":3, "Mac":")" + std::string(kDev1) + R"(", "Data":"AQID", "Extra":[1] })";
  mgr_->zigbeeRecvData(std::string("zigbee/recvdata/") + kAp2, payload);
  EXPECT_EQ(sink_.got(), (std::vector<std::pair<std::string, std::string>>{{kDev1, payload}}));
  auto v = values(kDev1);
  EXPECT_EQ(v.Status, ISTATUS_DEV_ONLINE);
  EXPECT_EQ(v.UplinkApMac, kAp2);  // was empty

  // Stored upper-case, sent lower-case: no device.
  data(kAp2, "00:12:4b:00:00:00:00:01");
  EXPECT_EQ(lines("ERROR", "Failed to get zigbee device by nid: 1, mac: 00:12:4b:00:00:00:00:01"), 1u);
  EXPECT_EQ(sink_.got().size(), 1u);
}

TEST_F(ZigbeeTest, AnApAgingOutSetsItsDevicesOfflineAndTheyFallBackToTheirPreferredAp) {
  make();
  mgr_->AddZigbeeNode(kDev1, "lamp", kAp1, 1, "n");     // PreferApMac empty
  mgr_->AddZigbeeNode(kDev2, "lamp", kAp2, 1, "n");
  // The first answer sets kDev2 online with address 9 and role 9, and makes kAp2 its preferred AP.
  qna(kAp2, kDev2, 9, 9);                              // online, PreferApMac kAp2
  mgr_->AddZigbeeNode(kDev2, "lamp", kAp1, 1, "n");     // uplink kAp1, PreferApMac kAp1
  // Same address and role from kAp2: no move, so the uplink stays kAp1.
  qna(kAp2, kDev2, 9, 9);
  ASSERT_EQ(values(kDev2).UplinkApMac, kAp1);
  // kDev1 has no preferred AP, so its uplink is emptied. kDev2 falls back to its preferred AP,
  // which is kAp1 itself, and goes offline.
  mgr_->ZigbeeDevOfflineByAP(kAp1);
  EXPECT_EQ(values(kDev1).UplinkApMac, "");
  EXPECT_EQ(values(kDev2).UplinkApMac, kAp1);  // its preferred AP is the one that aged out
  EXPECT_EQ(values(kDev2).Status, ISTATUS_DEV_OFFLINE);
  // AP MACs are compared as given, so the lower-case form matches no device.
  mgr_->ZigbeeDevOfflineByAP("0a:00:00:00:00:01");  // another case never matches
  EXPECT_EQ(values(kDev2).UplinkApMac, kAp1);
}

// ------------------------------------------------------------ client files

TEST_F(ZigbeeTest, ClientListFile) {
  make();
  // The name is passed already escaped, and the file must carry it back in the same escaped form.
  mgr_->mgmtedZigbeeDevProc("t", addList(entry(kDev1, kAp1, 1, "lamp", R"(hall \"1\")")));
  // A list record holds only Name, Mac, Status and StatusReportType.
  EXPECT_EQ(listText(), std::string(R"([{"Name":"hall \"1\"","Mac":")") + kDev1 + R"(","Status":0,"StatusReportType":1}])");
  struct stat st;
  ASSERT_EQ(::stat(listFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(cfgFile()));  // not under local management
  EXPECT_EQ(lines("INFO", "cloud ip is 127.0.0.2"), 1u);
}

// The list text is written by hand; it must read as the record codec writes it.
TEST(ZigbeeCltListTextTest, MatchesTheRecordCodecForAnyText) {
  // The texts include control characters, invalid UTF-8 and DEL. Odd indices reuse the name as
  // MAC, so the MAC field meets the same texts.
  const std::vector<std::string> names = {"", "plain name", "quote \" and \\ back", "tab\tnew\nline\x01",
                                          "caf\xc3\xa9 \xe2\x82\xac", "bad \xff\xfe utf-8", "del \x7f", "/slash/"};
  ZigDevMap map;
  for (size_t i = 0; i < names.size(); ++i) {
    auto d = std::make_shared<ZigDevNode>();
    d->Name = names[i];
    d->MacAddr = i % 2 ? names[i] : "00:12:4B:00:00:00:00:0" + std::to_string(i);
    d->Status = static_cast<int64_t>(i % 2);
    // Zero and negative report types check that signed values are encoded as the codec does.
    d->StatusReportType = -static_cast<int64_t>(i);
    map["k" + std::to_string(i)] = d;
  }
  std::vector<zigbeeClients> expected;
  // The expected list follows the map's key order, the order the hand-written text must follow
  // too.
  for (const auto& [key, d] : map) expected.push_back({d->Name, d->MacAddr, d->Status, d->StatusReportType});
  EXPECT_EQ(ZigbeeCltListText(map), json::Encode(expected));
  EXPECT_EQ(ZigbeeCltListText({}), "null");
}

TEST_F(ZigbeeTest, ClientListFileIsNeverWrittenThroughASymbolicLink) {
  make();
  std::string victim = dir_.write("victim", "keep");
  // A link to a file outside the manager's paths is planted where the list file goes.
  ASSERT_EQ(::symlink(victim.c_str(), listFile().c_str()), 0);
  mgr_->mgmtedZigbeeDevProc("t", addList(entry(kDev1, kAp1)));
  EXPECT_NE(listText().find(kDev1), std::string::npos);
  // The write replaced the link with a regular file, and the target kept its content.
  EXPECT_FALSE(std::filesystem::is_symlink(listFile()));
  EXPECT_EQ(test::readFile(victim), "keep");
}

TEST_F(ZigbeeTest, UnwritableClientListIsReportedAtEveryChange) {
  make();
  // The list path points into a directory that does not exist, so each write fails on open.
  mgr_->SetClientFilesForTest(dir_.file("missing/zigbee_client"), cfgFile());
  mgr_->AddZigbeeNode(kDev1, "lamp", kAp1, 1, "n");
  data(kAp1, kDev1);
  ASSERT_TRUE(mgr_->FlushClientListForTest());
  mgr_->ZigbeeDevOfflineByAP(kAp1);
  ASSERT_TRUE(mgr_->FlushClientListForTest());
  // The two flushed states give two logged open failures, yet each flush returns true.
  EXPECT_EQ(countOf(log(), "zigbee config file open failed -- "), 2u);
  // A failed write does not undo the change in the table.
  EXPECT_EQ(values(kDev1).Status, ISTATUS_DEV_OFFLINE);
}

TEST_F(ZigbeeTest, LocalManagementIsDecidedByTheExactEdgeHost) {
  struct Case {
    const char* host;
    bool local;
  };
  for (const auto& c : {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"LOCALHOST", false},
                        Case{"Localhost", false}, Case{"127.0.0.2", false}, Case{"", false}}) {
    SCOPED_TRACE(c.host);
    // The directories are reset per case, so a config file from a local case cannot make a later
    // case pass.
    freshDirs();
    make(c.host);
    EXPECT_EQ(mgr_->isLocalMgmt(), c.local);
    mgr_->mgmtedZigbeeDevProc("t", addList(entry(kDev1, kAp1)));
    EXPECT_EQ(std::filesystem::exists(cfgFile()), c.local);
  }
}

TEST_F(ZigbeeTest, LocalClientFileHoldsTheWholeTableInKeyOrder) {
  make("localhost");
  // An empty delete still writes the config file under local management: an empty table gives "{}"
  // in that file and "null" in the list.
  mgr_->mgmtedZigbeeDevProc("t", R"({"Oper":1,"Devlist":[]})");
  EXPECT_EQ(test::readFile(cfgFile()), "{}");
  EXPECT_EQ(listText(), "null");
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("etc/config").c_str(), &st), 0);  // made when missing
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(cfgFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  mgr_->mgmtedZigbeeDevProc("t", addList(entry(kDev2, kAp2, 0, "plug", "b") + "," + entry(kDev1, kAp1, 1, "lamp", "a")));
  // The answer changes the table but not the config file; only the next list processed rewrites
  // it.
  qna(kAp1, kDev1, 12, 2);  // reaches the file only with the next list
  EXPECT_EQ(countOf(test::readFile(cfgFile()), R"("NetworkAdd":-1)"), 2u);
  // Oper 2 with no Devlist changes nothing, yet it rewrites the config file with the current
  // table.
  mgr_->mgmtedZigbeeDevProc("t", R"({"Oper":2})");
  // Records are keyed and ordered by MAC, so kDev1 comes first although the list gave b before a.
  // The answer's address 12, role 2, online status and preferred AP are now in the file.
  EXPECT_EQ(test::readFile(cfgFile()),
            std::string("{\"") + kDev1 + R"(":{"Name":"a","MacAddr":")" + kDev1 +
                R"(","Role":2,"NetworkAdd":12,"QnaReqRetryCount":0,"DevType":"lamp","UplinkApMac":")" + kAp1 +
                R"(","PreferApMac":")" + kAp1 +
                R"(","Rssi":-300,"Status":1,"Lifetime":100,"ProbeHolder":100,"StatusReportType":1},")" + kDev2 +
                R"(":{"Name":"b","MacAddr":")" + kDev2 +
                R"(","Role":-1,"NetworkAdd":-1,"QnaReqRetryCount":0,"DevType":"plug","UplinkApMac":")" + kAp2 +
                R"(","PreferApMac":"","Rssi":-300,"Status":0,"Lifetime":100,"ProbeHolder":100,"StatusReportType":0}})");
}

// Two bus threads handling lists at once: the file left on disk holds the
// newest table, whichever writer finished last.
TEST_F(ZigbeeTest, ConcurrentListsLeaveTheNewestTableInBothFiles) {
  make("localhost");
  constexpr int kPerThread = 150;
  auto run = [&](int base) {
    for (int i = 0; i < kPerThread; ++i) {
      char mac[32];
      // The two threads use bases 1 and 2, so all 300 MACs are distinct and both files should hold
      // every one.
      std::snprintf(mac, sizeof mac, "00:12:4B:00:00:00:%02X:%02X", base, i);
      mgr_->mgmtedZigbeeDevProc("t", addList(entry(mac, kAp1)));
    }
  };
  std::thread a(run, 1), b(run, 2);
  test::joinWithin(a, "a thread handling lists");
  test::joinWithin(b, "a thread handling lists");
  std::string cfg = test::readFile(cfgFile());
  auto doc = nlohmann::json::parse(cfg);
  EXPECT_EQ(doc.size(), 2u * kPerThread);
  auto list = nlohmann::json::parse(listText());
  EXPECT_EQ(list.size(), 2u * kPerThread);
}

TEST_F(ZigbeeTest, EveryChangeReachesTheClientList) {
  make();
  constexpr int kDevices = 200;
  std::vector<std::string> macs;
  for (int i = 0; i < kDevices; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "00:12:4B:00:00:00:00:%02X", i);
    macs.push_back(mac);
    // srt 0 keeps ageing out of the picture; only the threads below change status.
    mgr_->AddZigbeeNode(mac, "lamp", kAp1, 0, "n");
  }
  // Devices come online from two threads while the AP ages out on a third.
  std::thread on1([&] { for (int i = 0; i < kDevices; i += 2) data(kAp2, macs[i]); });
  std::thread on2([&] { for (int i = 1; i < kDevices; i += 2) data(kAp2, macs[i]); });
  // Ages kAp1 out while data from kAp2 brings devices online, so offline and online changes race
  // on the same records.
  std::thread off([&] { for (int i = 0; i < 20; ++i) mgr_->ZigbeeDevOfflineByAP(kAp1); });
  test::joinWithin(on1, "a thread bringing devices online");
  test::joinWithin(on2, "a thread bringing devices online");
  test::joinWithin(off, "the thread ageing the AP out");
  // The last changes: the odd ones online, the even ones offline.
  for (int i = 0; i < kDevices; ++i) {
    if (i % 2) data(kAp2, macs[i]);
    else mgr_->zigbeeDevOffline(mgr_->GetZigbeeNode(macs[i]));
  }
  auto list = nlohmann::json::parse(listText());
  ASSERT_EQ(list.size(), static_cast<size_t>(kDevices));
  for (const auto& c : list) {
    std::string mac = c["Mac"];
    EXPECT_EQ(c["Status"], values(mac).Status) << mac;
    // The last MAC byte is the index i, so its parity is the expected status: odd online (1), even
    // offline (0).
    EXPECT_EQ(c["Status"], std::stoi(mac.substr(mac.size() - 2), nullptr, 16) % 2) << mac;
  }
}

// ------------------------------------------------------------ restore at start

TEST_F(ZigbeeTest, RestoreAtStartUnderLocalManagement) {
  conf_->ZigbeeDevLife = 3;
  conf_->ZigbeeProbeInterval = 50;
  // The first record is stored under a key that is not its MAC. The second lacks most fields.
  const std::string stored =
      std::string("{\"member-key\":{\"Name\":\"a\",\"MacAddr\":\"") + kDev1 +
      R"(","Role":2,"NetworkAdd":12,"QnaReqRetryCount":4,"DevType":"lamp","UplinkApMac":")" + kAp1 +
      R"(","PreferApMac":")" + kAp2 + R"(","Rssi":-40,"Status":1,"Lifetime":1,"ProbeHolder":1,"StatusReportType":1},)" +
      "\"" + kDev2 + R"(":{"MacAddr":")" + kDev2 + R"(","Status":0,"Role":-1,"NetworkAdd":-1,"StatusReportType":0}})";
  dir_.write("etc/config/zigbee_client", stored);
  make("localhost");
  mgr_->Start();
  // The stored key is kept as the table key, so a lookup by the MAC finds nothing.
  EXPECT_FALSE(mgr_->GetZigbeeNode(kDev1));  // under the member's name
  auto v = values("member-key");
  EXPECT_EQ(v.MacAddr, kDev1);
  EXPECT_EQ(v.Role, 2);
  EXPECT_EQ(v.NetworkAdd, 12);
  EXPECT_EQ(v.Rssi, -40);
  EXPECT_EQ(v.Status, ISTATUS_DEV_ONLINE);
  // Lifetime and ProbeHolder are reloaded from the configuration (3 and 50), and retries and the
  // preferred AP are cleared. Status, role, address and RSSI keep their stored values.
  EXPECT_EQ(v.Lifetime, 3);
  EXPECT_EQ(v.ProbeHolder, 50);
  EXPECT_EQ(v.QnaReqRetryCount, 0);
  EXPECT_EQ(v.PreferApMac, "");
  EXPECT_EQ(values(kDev2).Status, ISTATUS_DEV_OFFLINE);
  EXPECT_EQ(lines("INFO", "loading local zigbee client!"), 1u);
  // The dump shows the record as decoded, before the reset: retries 4, lifetime 1 and holder 1
  // from the file.
  EXPECT_NE(log().find(std::string("################# {a ") + kDev1 + " 2 12 4 lamp " + kAp1 + " " + kAp2 +
                       " -40 1 1 1 1}\n"),
            std::string::npos);
  auto list = nlohmann::json::parse(listText());
  EXPECT_EQ(list.size(), 2u);
  // Starting reads the config file but does not rewrite it.
  EXPECT_EQ(test::readFile(cfgFile()), stored);  // read, not written

  // The restored online device goes offline once its configured lifetime passes.
  for (int t = 0; t < 2; ++t) mgr_->ageZigbeeNode();
  EXPECT_EQ(values("member-key").Status, ISTATUS_DEV_ONLINE);
  mgr_->ageZigbeeNode();
  EXPECT_EQ(values("member-key").Status, ISTATUS_DEV_OFFLINE);
}

// A record without Role, NetworkAdd or Rssi is restored with 0 there, as a
// missing field of any decoded record reads; not with the values of a new record.
TEST_F(ZigbeeTest, RestoreTakesZeroForAFieldTheRecordLacks) {
  struct Case {
    const char* name;
    const char* fields;
    int64_t role, nid, rssi;
  };
  const Case cases[] = {
      {"no Role", R"("NetworkAdd":5,"Rssi":-40)", 0, 5, -40},
      {"no NetworkAdd", R"("Role":2,"Rssi":-40)", 2, 0, -40},
      {"no Rssi", R"("Role":2,"NetworkAdd":5)", 2, 5, 0},
      {"none of the three", "", 0, 0, 0},
      {"the values of a new record", R"("Role":-1,"NetworkAdd":-1,"Rssi":-300)", -1, -1, -300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDirs();
    std::string rec = std::string(R"({"Name":"a","MacAddr":")") + kDev1 + R"(","DevType":"lamp","UplinkApMac":")" + kAp1 + '"';
    if (*c.fields) rec += std::string(",") + c.fields;
    dir_.write("etc/config/zigbee_client", std::string("{\"") + kDev1 + "\":" + rec + "}}");
    make("localhost");
    mgr_->Start();
    auto v = values(kDev1);
    EXPECT_EQ(v.Role, c.role);
    EXPECT_EQ(v.NetworkAdd, c.nid);
    EXPECT_EQ(v.Rssi, c.rssi);
    auto n = [](int64_t x) { return std::to_string(x); };
    // The dump shows 0 for the missing fields. The double space is the empty PreferApMac.
    EXPECT_NE(log().find(std::string("################# {a ") + kDev1 + " " + n(c.role) + " " + n(c.nid) + " 0 lamp " +
                         kAp1 + "  " + n(c.rssi) + " 0 0 0 0}\n"),
              std::string::npos);
  }

  // A restored record without address and role, and a coordinator's answer
  // (address 0, role 0) from another AP: nothing changed, so no update event
  // and the uplink stays; the device comes online (one publication).
  freshDirs();
  dir_.write("etc/config/zigbee_client", std::string("{\"") + kDev1 + R"(":{"MacAddr":")" + kDev1 +
                                             R"(","UplinkApMac":")" + kAp1 + R"("}})");
  make("localhost");
  mgr_->Start();
  // With the idle dispatcher each publication attempt logs this line, so counting it counts
  // publications.
  const std::string kPublished = "mqtt client does not exist!\n";
  size_t before = countOf(log(), kPublished);
  // Address 0 and role 0 equal the restored zeros, so nothing changed: the uplink stays kAp1. Only
  // the online change is published, while the preferred AP is set to kAp2.
  qna(kAp2, kDev1, 0, 0);
  EXPECT_EQ(countOf(log(), kPublished), before + 1);
  auto v = values(kDev1);
  EXPECT_EQ(v.Status, ISTATUS_DEV_ONLINE);
  EXPECT_EQ(v.UplinkApMac, kAp1);
  EXPECT_EQ(v.PreferApMac, kAp2);
}

TEST_F(ZigbeeTest, UnusableLocalClientFileLeavesTheTableEmpty) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* logged;
  };
  // Any of these leaves the table empty. A wrong type in one record drops the valid record A along
  // with it.
  const Case cases[] = {
      {"missing", nullptr, "failed to load local zigbee client file:"},
      {"not JSON", "{\"a\":", "failed to parse local zigbee client file:"},
      {"not an object", "[1]", "failed to parse local zigbee client file:"},
      {"a wrong type in one record",
       "{\"A\":{\"MacAddr\":\"A\"},\"B\":{\"MacAddr\":\"B\",\"Status\":\"1\"}}",
       "failed to parse local zigbee client file:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDirs();
    if (c.content) dir_.write("etc/config/zigbee_client", c.content);
    make("127.0.0.1");
    // Counted before and after Start, so exactly one error line, naming the file path, is added by
    // the load.
    size_t before = countOf(log(), std::string("[ERROR] ") + c.logged + cfgFile() + " error: ");
    mgr_->Start();
    EXPECT_EQ(countOf(log(), std::string("[ERROR] ") + c.logged + cfgFile() + " error: "), before + 1);
    EXPECT_EQ(mgr_->sizeForTest(), 0u);
    EXPECT_TRUE(mgr_->FlushClientListForTest());
    // An empty table after the failed load leaves no list file behind.
    EXPECT_FALSE(std::filesystem::exists(listFile()));
  }
}

TEST_F(ZigbeeTest, WithoutLocalManagementTheLocalClientFileIsNotRead) {
  dir_.write("etc/config/zigbee_client", std::string("{\"") + kDev1 + R"(":{"MacAddr":")" + kDev1 + R"("}})");
  // "LOCALHOST" is not an exact match, so Start does not load the file.
  make("LOCALHOST");
  mgr_->Start();
  EXPECT_EQ(mgr_->sizeForTest(), 0u);
  EXPECT_EQ(lines("INFO", "loading local zigbee client!"), 0u);
}

// ------------------------------------------------------------ life cycle

TEST_F(ZigbeeTest, SecondInitAndStartOnlyLog) {
  make();
  // A second Init with other dispatchers only logs; the first one's setup stays.
  mgr_->Init(test::makeContext(conf_, logger_, idleDispatcher(logger_, "x"), idleDispatcher(logger_, "x")), &aps_,
             &sink_);
  EXPECT_EQ(lines("INFO", "managed zigbee serveice had been initialzed!"), 1u);
  mgr_->Start();
  mgr_->Start();
  // The second Start only logs: one running line, and the status stays running.
  EXPECT_EQ(lines("INFO", "iot service is running!"), 1u);
  EXPECT_EQ(mgr_->status(), ISTATUS_RUNING);
}

TEST(ZigbeeDeathTest, MissingCollaboratorOrStartBeforeInit) {
  // The threadsafe style re-runs the test binary for each death check, which copes with a process
  // that has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logger = test::testLogger();
  auto conf = std::make_shared<IoTServerConf>();
  EXPECT_EXIT(
      {
        IZigbeeMgmt m;
        m.Init(test::makeContext(conf, logger, idleDispatcher(logger, "h"), nullptr), nullptr, nullptr);
      },
      ::testing::ExitedWithCode(2), "config, dispatcher and logger must be set");
  EXPECT_EXIT(
      {
        IZigbeeMgmt m;
        m.Start();
      },
      ::testing::ExitedWithCode(2), "managed ap service does not initialized!");
}

}  // namespace
}  // namespace vemtar
