// The AP manager without brokers: its dispatchers are initialised and never
// started, so nothing reaches a broker; what it does is read from its results,
// its log and the calls its (fake) device managers receive.

#include "vemtar/service/mgmtedap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/context.h"
#include "support/wait.h"
#include "support/watchdog.h"
#include "vemtar/config.h"
#include "vemtar/service/ap_test_util.h"

using namespace std::chrono_literals;

namespace vemtar {
namespace {

using test::countOf;
using test::Journal;

// Upper-case MACs, the spelling under which the AP table stores and finds records; a miss on
// purpose is made with the lower-case spelling of kAp1.
constexpr const char* kAp1 = "0A:00:00:00:00:01";
constexpr const char* kAp2 = "0A:00:00:00:00:02";
constexpr const char* kAp3 = "0A:00:00:00:00:03";
constexpr const char* kAp4 = "0A:00:00:00:00:04";

// A dispatcher that is initialised and never started: subscriptions and
// publications go nowhere.
std::shared_ptr<VemtarDispatcher> idleDispatcher(const std::shared_ptr<ILog>& logger) {
  // Host and port are filled in only so Init has a configuration; the dispatcher is never started
  // here, so no connection is tried.
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = "127.0.0.1";
  conf->Port = 1;
  auto d = std::make_shared<VemtarDispatcher>();
  // The own id is the same gateway MAC that applyList puts at the end of its topic.
  d->Init(conf, logger, "02:00:00:00:00:01");
  return d;
}

// Each test gets a new AP manager with fakes installed on it before any Init, so the device
// managers it drives are fakes that write what they receive into journal_.
class ApMgmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stdout is captured before the logger starts, so every line it prints ends up in capture_ and
    // can be counted.
    capture_ = std::make_unique<test::StdoutCapture>(nullptr);
    logger_ = std::make_shared<ILog>();
    logger_->Init(ILOG_DEBUG, "aptest");
    logger_->Start();
    conf_ = std::make_shared<IoTServerConf>();
    journal_ = std::make_shared<Journal>();
    ap_ = std::make_unique<IApManagement>();
    // The fakes must be on the manager before init() runs, because Init itself already calls the
    // device managers (zigbee, wiot, ble Init).
    fakes_ = test::installFakes(*ap_, journal_);
  }
  void TearDown() override {
    // The manager goes before the log is flushed, so lines written while it shuts down are still
    // captured and shown on failure.
    test::resetWithin(ap_, "the AP manager");  // stops its ageing thread
    // Lines still queued in the logger are flushed first; stopping the capture before that would
    // lose them.
    test::syncLog(*logger_);
    capture_->stop();
    if (HasFailure()) std::cout << "---- captured log ----\n" << capture_->text() << "----\n";
  }

  // Init with the given AP lifetime; the journal then starts empty.
  void init(int64_t aplife, SystemInfo sys = {}) {
    // ApLife must be set before Init, which reads it through the context; each new record starts
    // with this lifetime.
    conf_->ApLife = aplife;
    ap_->Init(test::makeContext(conf_, logger_, idleDispatcher(logger_), idleDispatcher(logger_), 0, sys), &server_);
    // Init has already recorded "zigbee Init", "wiot Init" and "ble Init"; clearing leaves only
    // the calls a test makes afterwards.
    journal_->clear();
  }
  std::string log() {
    // Flushing before reading makes lines from calls that just returned visible.
    test::syncLog(*logger_);
    return capture_->text();
  }
  // Whole log lines "[aptest][TAG] text".
  size_t lines(const std::string& tag, const std::string& text) {
    // Tag prefix and trailing newline make this count whole lines only, so "AP X offline" does not
    // also match a longer line that starts with it.
    return countOf(log(), "[aptest][" + tag + "] " + text + "\n");
  }
  // Returns null when the MAC is invalid or already stored; a repeat only updates the stored
  // zigbee type.
  std::shared_ptr<ApNode> add(const std::string& mac, int64_t ztype = 0) { return ap_->AddApNode(mac, true, ztype, true); }
  std::string list(int oper, const std::string& entries) {
    // For example list(0, "{...}") gives {"Oper":0,"Aplist":[{...}]}; Oper 0 adds and Oper 1
    // removes.
    return R"({"Oper":)" + std::to_string(oper) + R"(,"Aplist":[)" + entries + "]}";
  }
  void applyList(int oper, const std::string& entries) {
    // The handler logs this topic as one DEBUG line before it parses the content.
    ap_->mgmtedApProc("gateway/mgmtedap/02:00:00:00:00:01", list(oper, entries));
  }

  std::unique_ptr<test::StdoutCapture> capture_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<IoTServerConf> conf_;
  std::shared_ptr<Journal> journal_;
  IoTServer server_;  // only handed on
  std::unique_ptr<IApManagement> ap_;
  test::Fakes fakes_{};
};

// ------------------------------------------------------------ ageing

TEST_F(ApMgmtTest, AnApNeverHeardExpiresOnceAndThenStaysQuiet) {
  // ApLife 3: the record starts at lifetime 3 and loses one per tick, so after two ticks it is at
  // 1 and nothing is reported yet.
  init(3);
  ASSERT_TRUE(add(kAp1));
  ap_->ageApNode();
  ap_->ageApNode();
  EXPECT_EQ(journal_->entries(), std::vector<std::string>{});
  EXPECT_EQ(ap_->GetApNode(kAp1)->GetLifetime(), 1);

  // Third tick: lifetime reaches 0, and the AP is reported offline although it was never online.
  ap_->ageApNode();
  // Expiry tells zigbee first, then wiot; the ble fake records nothing.
  EXPECT_EQ(journal_->entries(),
            (std::vector<std::string>{std::string("zigbee offline ") + kAp1, std::string("wiot offline ") + kAp1}));
  EXPECT_EQ(lines("DEBUG", std::string("AP ") + kAp1 + " offline"), 1u);
  auto node = ap_->GetApNode(kAp1);
  EXPECT_EQ(node->GetStatus(), ISTATUS_DEV_OFFLINE);
  EXPECT_EQ(node->GetLifetime(), 0);

  // Once at 0 the lifetime stays there and the AP is not reported again, however many ticks
  // follow.
  for (int i = 0; i < 5; ++i) ap_->ageApNode();
  EXPECT_EQ(journal_->entries().size(), 2u);
  EXPECT_EQ(lines("DEBUG", std::string("AP ") + kAp1 + " offline"), 1u);
  EXPECT_EQ(node->GetLifetime(), 0);
}

TEST_F(ApMgmtTest, OnlineApExpiresAfterItsLifetimeOfSilence) {
  // Trace with ApLife 2: heartbeat puts AP1 at 2; tick gives AP1 1, AP2 1; heartbeat puts AP1 back
  // at 2; tick gives AP1 1 and AP2 0 (expired); the last tick takes AP1 to 0.
  init(2);
  add(kAp1);
  add(kAp2);
  // A heartbeat returns 0 when it moves the AP from offline to online.
  ASSERT_EQ(ap_->HeartbeatProcess(kAp1).first, 0);
  ap_->ageApNode();
  ASSERT_EQ(ap_->HeartbeatProcess(kAp1).first, 1);  // lifetime back to 2
  ap_->ageApNode();  // AP2 (never heard) expires, AP1 has 1 tick left
  EXPECT_EQ(journal_->count(std::string("zigbee offline ") + kAp2), 1u);
  EXPECT_EQ(journal_->count(std::string("zigbee offline ") + kAp1), 0u);
  EXPECT_EQ(ap_->GetApNode(kAp1)->GetStatus(), ISTATUS_DEV_ONLINE);
  ap_->ageApNode();
  EXPECT_EQ(journal_->count(std::string("zigbee offline ") + kAp1), 1u);
  EXPECT_EQ(journal_->count(std::string("wiot offline ") + kAp1), 1u);
  EXPECT_EQ(ap_->GetApNode(kAp1)->GetStatus(), ISTATUS_DEV_OFFLINE);
}

// With lifetime 0 or below ageing does nothing: AP1 stays online, AP2 stays offline, nobody is
// told, and the next heartbeat returns 1 because the state did not change.
TEST_F(ApMgmtTest, ZeroOrNegativeLifetimeNeverAges) {
  for (int64_t life : {0, -5}) {
    SCOPED_TRACE(life);
    journal_->clear();
    // A fresh manager per pass, because a second Init on the same one is ignored.
    ap_ = std::make_unique<IApManagement>();
    fakes_ = test::installFakes(*ap_, journal_);
    init(life);
    add(kAp1);
    add(kAp2);
    ASSERT_EQ(ap_->HeartbeatProcess(kAp1).first, 0);
    for (int i = 0; i < 10; ++i) ap_->ageApNode();
    EXPECT_EQ(journal_->entries(), std::vector<std::string>{});
    EXPECT_EQ(ap_->GetApNode(kAp1)->GetStatus(), ISTATUS_DEV_ONLINE);
    EXPECT_EQ(ap_->GetApNode(kAp2)->GetStatus(), ISTATUS_DEV_OFFLINE);
    EXPECT_EQ(ap_->HeartbeatProcess(kAp1).first, 1);
  }
  // Neither pass logged any offline line.
  EXPECT_EQ(countOf(log(), " offline\n"), 0u);
}

// Start runs the ageing thread on its own; with ApLife 1 one tick expires the AP, and the 5s wait
// bounds the tick period without depending on its exact value.
TEST_F(ApMgmtTest, AgeingThreadExpiresAnApWithinItsLifetime) {
  init(1);
  ap_->Start();
  add(kAp1);
  ASSERT_TRUE(test::waitUntil([&] { return journal_->count(std::string("wiot offline ") + kAp1) == 1; }, 5s));
  EXPECT_EQ(journal_->count(std::string("zigbee offline ") + kAp1), 1u);
}

// ------------------------------------------------------------ heartbeats

TEST_F(ApMgmtTest, HeartbeatResultsFollowTheApState) {
  init(2);
  add(kAp1);
  // The result comes with an Error: 0 and no error for the change to online, which logs one
  // "online" line.
  auto [r1, e1] = ap_->HeartbeatProcess(kAp1);
  EXPECT_EQ(r1, 0);
  EXPECT_FALSE(e1);
  EXPECT_EQ(lines("DEBUG", std::string("AP ") + kAp1 + ", online"), 1u);
  // Further heartbeats on an online AP return 1 and log nothing new.
  EXPECT_EQ(ap_->HeartbeatProcess(kAp1).first, 1);
  EXPECT_EQ(ap_->HeartbeatProcess(kAp1).first, 1);
  EXPECT_EQ(lines("DEBUG", std::string("AP ") + kAp1 + ", online"), 1u);

  // Two ticks from lifetime 2 reach 0, so the AP is offline again.
  ap_->ageApNode();
  ap_->ageApNode();
  ASSERT_EQ(ap_->GetApNode(kAp1)->GetStatus(), ISTATUS_DEV_OFFLINE);
  // After expiry the next heartbeat is again a change to online (0), and the lifetime is restored
  // to ApLife, 2.
  EXPECT_EQ(ap_->HeartbeatProcess(kAp1).first, 0);
  EXPECT_EQ(ap_->HeartbeatProcess(kAp1).first, 1);
  EXPECT_EQ(ap_->GetApNode(kAp1)->GetLifetime(), 2);

  struct Case {
    const char* name;
    std::string mac;
    int result;
    std::string err;
    std::string line;
  } cases[] = {
      {"invalid", "not-a-mac", -1, "Invalid MAC", "Invalid mac addr: not-a-mac"},
      {"empty", "", -1, "Invalid MAC", "Invalid mac addr: "},
      {"unknown", kAp2, -2, "Node not found", std::string("The AP(") + kAp2 + ") is not in the legal list."},
      // The table key is the upper-case MAC; a heartbeat is looked up exactly.
      {"other case", "0a:00:00:00:00:01", -2, "Node not found", "The AP(0a:00:00:00:00:01) is not in the legal list."},
  };
  // Each failing heartbeat returns its negative code and error text and logs exactly one ERROR
  // line: -1 for a malformed or empty MAC, -2 for one not in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, e] = ap_->HeartbeatProcess(c.mac);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(e.text, c.err);
    EXPECT_EQ(lines("ERROR", c.line), 1u);
  }
}

// Eight heartbeats at once on an offline AP: exactly one of them must see the change to online and
// return 0, the other seven 1; over 30 rounds that is 30 online lines.
TEST_F(ApMgmtTest, ConcurrentHeartbeatsGiveOneOnlineChange) {
  init(1);
  add(kAp1);
  constexpr int kThreads = 8;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> zeros{0}, ones{0};
    // The barrier lets all threads call HeartbeatProcess at the same moment, so the calls overlap
    // as much as possible.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        int r = ap_->HeartbeatProcess(kAp1).first;
        (r == 0 ? zeros : ones)++;
      });
    // A bounded join turns a deadlock into a failure instead of a hang.
    for (auto& t : threads) test::joinWithin(t, "a heartbeat thread");
    EXPECT_EQ(zeros.load(), 1);
    EXPECT_EQ(ones.load(), kThreads - 1);
    ap_->ageApNode();  // lifetime 1: offline again for the next round
  }
  EXPECT_EQ(lines("DEBUG", std::string("AP ") + kAp1 + ", online"), 30u);
}

// ------------------------------------------------------------ the AP table

TEST_F(ApMgmtTest, AddApNodeKeepsTheFirstRecordAndUpdatesOnlyTheZigbeeType) {
  init(5);
  // "zz" is not hex: the add is refused with null and one ERROR line.
  EXPECT_EQ(ap_->AddApNode("zz:00:00:00:00:01", true, 0, true), nullptr);
  EXPECT_EQ(lines("ERROR", "Invalid mac addr: zz:00:00:00:00:01"), 1u);

  // The first record takes its flags from this call (Zigbee set, Ble not), starts offline, and
  // gets lifetime ApLife, 5.
  auto first = ap_->AddApNode(kAp1, true, 0, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->MacAddr, kAp1);
  EXPECT_EQ(first->GetStatus(), ISTATUS_DEV_OFFLINE);
  EXPECT_EQ(first->GetLifetime(), 5);
  ASSERT_EQ(ap_->HeartbeatProcess(kAp1).first, 0);
  // Heartbeat then one tick: online with lifetime 4.
  ap_->ageApNode();

  // A repeat add returns null and keeps the first record: the same object, the old flags, status
  // and lifetime 4; only the zigbee type becomes 7.
  EXPECT_EQ(ap_->AddApNode(kAp1, false, 7, true), nullptr);
  auto stored = ap_->GetApNode(kAp1);
  EXPECT_EQ(stored, first);
  EXPECT_EQ(stored->GetZigbeeType(), 7);
  EXPECT_TRUE(stored->Zigbee);
  EXPECT_FALSE(stored->Ble);
  EXPECT_EQ(stored->GetStatus(), ISTATUS_DEV_ONLINE);
  EXPECT_EQ(stored->GetLifetime(), 4);

  // A record stays valid for its holder after it has left the table.
  ap_->DelApNode(kAp1);
  // Deleting a MAC no longer stored leaves the table as it is.
  ap_->DelApNode(kAp1);
  EXPECT_EQ(ap_->GetApNode(kAp1), nullptr);
  EXPECT_EQ(first->MacAddr, kAp1);
  // Adding after deletion makes a new record, offline again, while the old holder still has the
  // first one.
  auto fresh = ap_->AddApNode(kAp1, true, 0, true);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->GetStatus(), ISTATUS_DEV_OFFLINE);
}

// Eight threads add the same MAC at once; exactly one may get the record back, and it must be
// stored.
TEST_F(ApMgmtTest, ConcurrentAddsOfOneMacStoreOneRecordForOneCaller) {
  init(5);
  constexpr int kThreads = 8;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // A new MAC per round: round 7 gives "0B:00:00:00:00:07", round 12 gives "0B:00:00:00:00:12".
    std::string mac = "0B:00:00:00:00:" + std::string(round < 10 ? "0" : "") + std::to_string(round);
    std::atomic<int> got{0};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread passes its index as zigbee type, so the callers differ only in that value.
        if (ap_->AddApNode(mac, true, t, true)) got++;
      });
    for (auto& t : threads) test::joinWithin(t, "an adding thread");
    EXPECT_EQ(got.load(), 1);
    EXPECT_TRUE(ap_->GetApNode(mac));
  }
}

// The gateway adding itself at start and a managed list naming the same MAC at
// the same moment: one record, and only one of them subscribes its topics.
TEST_F(ApMgmtTest, SelfApAndListAddingTheSameMacRegisterItOnce) {
  // Upper case, as the table stores it; the list below names it in lower case, which the list path
  // turns into this same key.
  const std::string self = "02:00:00:00:00:AA";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    journal_->clear();
    // The previous manager is destroyed, stopping its ageing thread, before the next one is made.
    test::resetWithin(ap_, "the AP manager");
    ap_ = std::make_unique<IApManagement>();
    fakes_ = test::installFakes(*ap_, journal_);
    // QRTHB-4812 is one of the two models whose Start adds the gateway as an AP.
    init(60, SystemInfo{self, "QRTHB-4812"});
    std::barrier start(2);
    std::thread starter([&] {
      start.arrive_and_wait();
      ap_->Start();
    });
    std::thread lister([&] {
      start.arrive_and_wait();
      applyList(0, R"({"Mac":"02:00:00:00:00:aa","Zigbee":true,"ZigbeeType":0,"Ble":true})");
    });
    test::joinWithin(starter, "the starting thread");
    test::joinWithin(lister, "the thread applying the list");
    // Whichever thread adds the MAC first, each device manager registers it exactly once.
    EXPECT_EQ(journal_->count("zigbee RegisterCmd " + self), 1u);
    EXPECT_EQ(journal_->count("ble RegisterCmd " + self), 1u);
    EXPECT_EQ(journal_->count("wiot RegisterCmd " + self), 1u);
    ASSERT_TRUE(ap_->GetApNode(self));
  }
}

TEST_F(ApMgmtTest, ManagedListAddsAndRemovesAps) {
  // Entry by entry: the first is added under its upper-case MAC with zigbee and wiot registered;
  // "bogus" is skipped without a log line; the dash form is kept as written with ble and wiot; the
  // last repeats the first and only changes its type to 5.
  init(5);
  applyList(0, R"({"Mac":"0a:00:00:00:00:01","Zigbee":true,"ZigbeeType":2,"Ble":false,"Wiot":false},)"
               R"({"Mac":"bogus","Zigbee":true},)"
               R"({"Mac":"0A-00-00-00-00-02","Zigbee":false,"ZigbeeType":0,"Ble":true},)"
               R"({"Mac":"0A:00:00:00:00:01","Zigbee":false,"ZigbeeType":5,"Ble":true})");
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{
                                     "zigbee RegisterCmd 0A:00:00:00:00:01",
                                     "wiot RegisterCmd 0A:00:00:00:00:01",
                                     "ble RegisterCmd 0A-00-00-00-00-02",
                                     "wiot RegisterCmd 0A-00-00-00-00-02",
                                 }));
  EXPECT_EQ(lines("DEBUG", "gateway/mgmtedap/02:00:00:00:00:01"), 1u);
  // The adding line shows the MAC as it came in the list, before upper-casing.
  EXPECT_EQ(lines("DEBUG", "adding an AP 0a:00:00:00:00:01, type: 2."), 1u);
  EXPECT_EQ(lines("DEBUG", "adding an AP 0A:00:00:00:00:01, type: 5."), 1u);
  EXPECT_EQ(lines("DEBUG", "register heartbeat from: 0A:00:00:00:00:01"), 1u);
  EXPECT_EQ(countOf(log(), "bogus"), 0u);
  auto ap1 = ap_->GetApNode(kAp1);
  ASSERT_TRUE(ap1);
  EXPECT_EQ(ap1->GetZigbeeType(), 5);  // the repeat only updated the type
  EXPECT_TRUE(ap1->Zigbee);
  EXPECT_FALSE(ap1->Ble);
  // The record exists only under the upper-case key.
  EXPECT_EQ(ap_->GetApNode("0a:00:00:00:00:01"), nullptr);

  // Removal goes by the stored flags, named in any case; devices are not touched.
  journal_->clear();
  // Removal: the first entry unregisters by the stored flags (zigbee and wiot), not by the flags
  // it carries; the repeat and the unknown 0A:00:00:00:00:09 only log a deleting line; "nope" logs
  // nothing.
  applyList(1, R"({"Mac":"0a:00:00:00:00:01","Zigbee":false,"Ble":true},{"Mac":"0a:00:00:00:00:01"},)"
               R"({"Mac":"0A:00:00:00:00:09"},{"Mac":"nope"})");
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{
                                     "zigbee UnRegisterCmd 0A:00:00:00:00:01",
                                     "wiot UnRegisterCmd 0A:00:00:00:00:01",
                                 }));
  EXPECT_EQ(lines("DEBUG", "deleting an AP 0a:00:00:00:00:01."), 2u);
  EXPECT_EQ(lines("DEBUG", "deleting an AP 0A:00:00:00:00:09."), 1u);
  EXPECT_EQ(ap_->GetApNode(kAp1), nullptr);
  // The dash-form AP is untouched because no removal entry names it.
  EXPECT_TRUE(ap_->GetApNode("0A-00-00-00-00-02"));
}

// Four contents fail to parse and log one ERROR each; Oper 2, a missing Aplist and a null Aplist
// parse but change nothing.
TEST_F(ApMgmtTest, ManagedListsThatChangeNothing) {
  init(5);
  struct Case {
    const char* name;
    std::string content;
    bool parseError;
  } cases[] = {
      {"malformed", "{", true},
      {"not an object", "[1]", true},
      {"text Oper", R"({"Oper":"0","Aplist":[{"Mac":"0A:00:00:00:00:01"}]})", true},
      {"fraction ZigbeeType", R"({"Oper":0,"Aplist":[{"Mac":"0A:00:00:00:00:01","ZigbeeType":1.5}]})", true},
      {"Oper 2", R"({"Oper":2,"Aplist":[{"Mac":"0A:00:00:00:00:01"}]})", false},
      {"no Aplist", R"({"Oper":0})", false},
      {"null Aplist", R"({"Oper":0,"Aplist":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = log();
    ap_->mgmtedApProc("gateway/mgmtedap/x", c.content);
    // Only the log written during this case is examined.
    std::string added = log().substr(before.size());
    EXPECT_EQ(countOf(added, "[aptest][ERROR] Failed to parse input AP list: "), c.parseError ? 1u : 0u) << added;
    EXPECT_EQ(countOf(added, "\n"), c.parseError ? 2u : 1u) << added;  // the topic line, and the error
  }
  EXPECT_EQ(ap_->GetApNode(kAp1), nullptr);
  EXPECT_EQ(journal_->entries(), std::vector<std::string>{});
}

// ------------------------------------------------------------ start-up

TEST_F(ApMgmtTest, InitAndStartDriveTheManagersInOrderAndOnlyOnce) {
  // Init is called directly, not through init(), so the journal keeps the Init calls.
  conf_->ApLife = 5;
  ap_->Init(test::makeContext(conf_, logger_, idleDispatcher(logger_), idleDispatcher(logger_)), &server_);
  EXPECT_EQ(ap_->status(), ISTATUS_INITIALIZED);
  // A second Init is ignored with one INFO line, spelled exactly as the code logs it.
  ap_->Init(test::makeContext(conf_, logger_, idleDispatcher(logger_), idleDispatcher(logger_)), &server_);
  EXPECT_EQ(lines("INFO", "managed ap serveice had been initialzed!"), 1u);
  ap_->Start();
  EXPECT_EQ(ap_->status(), ISTATUS_RUNING);
  // A second Start is likewise ignored; each device manager is inited then started exactly once,
  // zigbee, wiot, ble.
  ap_->Start();
  EXPECT_EQ(lines("INFO", "iot service is running!"), 1u);
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"zigbee Init", "wiot Init", "ble Init", "zigbee Start",
                                                           "wiot Start", "ble Start"}));
  // Start registers the three command topics once each.
  for (const char* cmd : {"gateway/mgmtedap", "gateway/zigbeedev/enablejoin", "gateway/whitelist"})
    EXPECT_EQ(lines("DEBUG", std::string("register cmd: ") + cmd), 1u) << cmd;
  EXPECT_EQ(fakes_.zigbee->status(), ISTATUS_RUNING);
  EXPECT_EQ(fakes_.wiot->status(), ISTATUS_RUNING);
  EXPECT_EQ(fakes_.ble->status(), ISTATUS_RUNING);
}

TEST_F(ApMgmtTest, GatewayModelsAddThemselvesAsManagedAp) {
  struct Case {
    const char* name;
    std::string model, mac;
    bool added;
  } cases[] = {
      {"first model", "QRTHB-4812", "02:00:00:00:00:0A", true},
      {"second model", "VXN6093-KLM", "02:00:00:00:00:0B", true},
      {"other case", "qrthb-4812", "02:00:00:00:00:0C", false},
      {"other model", "VGW-1000", "02:00:00:00:00:0D", false},
      {"invalid system MAC", "QRTHB-4812", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_->clear();
    // A fresh manager per case, since one Init per manager is taken.
    ap_ = std::make_unique<IApManagement>();
    fakes_ = test::installFakes(*ap_, journal_);
    init(60, SystemInfo{c.mac, c.model});
    std::string before = log();
    ap_->Start();
    std::string added = log().substr(before.size());
    // Only these two exact model strings, case included, make Start add the gateway.
    bool selfModel = c.model == "QRTHB-4812" || c.model == "VXN6093-KLM";
    // The self heartbeat line is logged for either self model, even when the system MAC is empty.
    EXPECT_EQ(countOf(added, "[aptest][DEBUG] Register self Heartbeat: " + c.mac + "\n"), selfModel ? 1u : 0u);
    std::vector<std::string> expected = {"zigbee Start", "wiot Start", "ble Start"};
    if (c.added) {
      // Start's own calls come first; the self AP is then registered with zigbee, ble and wiot,
      // and stored with both flags and type 0.
      expected.insert(expected.end(),
                      {"zigbee RegisterCmd " + c.mac, "ble RegisterCmd " + c.mac, "wiot RegisterCmd " + c.mac});
      auto node = ap_->GetApNode(c.mac);
      ASSERT_TRUE(node);
      EXPECT_TRUE(node->Zigbee);
      EXPECT_TRUE(node->Ble);
      EXPECT_EQ(node->GetZigbeeType(), 0);
    } else {
      EXPECT_EQ(ap_->GetApNode(c.mac), nullptr);
    }
    EXPECT_EQ(journal_->entries(), expected);
    // A self model with an empty MAC logs one invalid-MAC line and adds nothing.
    if (selfModel && !c.added) {
      EXPECT_EQ(countOf(added, "[aptest][ERROR] Invalid mac addr: \n"), 1u);
    }
  }
}

// ------------------------------------------------------------ QNA probes

TEST_F(ApMgmtTest, QnaBroadcastGoesToOnlineApsOfZigbeeTypeZero) {
  // A broadcast picks online APs of zigbee type 0: below, AP1 and AP4 qualify, AP2 (type 1,
  // online) and AP3 (type 0, offline) do not.
  init(60);
  const std::string dev = "00:12:4B:00:00:00:00:01";
  // Nothing qualifies yet: nothing is sent or logged.
  add(kAp1, 0);
  std::string before = log();
  ap_->QnaReqToAllAp(dev);
  // With only an offline AP, the broadcast sends and logs nothing at all.
  EXPECT_EQ(log(), before);

  add(kAp2, 1);
  add(kAp3, 0);
  add(kAp4, 0);
  ASSERT_EQ(ap_->HeartbeatProcess(kAp1).first, 0);
  ASSERT_EQ(ap_->HeartbeatProcess(kAp2).first, 0);
  ASSERT_EQ(ap_->HeartbeatProcess(kAp4).first, 0);
  ap_->QnaReqToAllAp(dev);
  std::string msg = R"({"Mac":")" + dev + R"("})";
  EXPECT_EQ(lines("DEBUG", std::string("Sent qna to AP (") + kAp1 + "), msg: " + msg), 1u);
  EXPECT_EQ(lines("DEBUG", std::string("Sent qna to AP (") + kAp4 + "), msg: " + msg), 1u);
  EXPECT_EQ(countOf(log(), std::string("Sent qna to AP (") + kAp2), 0u);  // type 1
  EXPECT_EQ(countOf(log(), std::string("Sent qna to AP (") + kAp3), 0u);  // offline

  // The type can change later through the list.
  ap_->AddApNode(kAp2, true, 0, true);
  ap_->QnaReqToAllAp(dev);
  EXPECT_EQ(lines("DEBUG", std::string("Sent qna to AP (") + kAp2 + "), msg: " + msg), 1u);
}

// QnaReqToAp sends only when the named AP is online; offline, unknown and other-case MACs all log
// the same offline line, and the zigbee type plays no part.
TEST_F(ApMgmtTest, QnaToOneApOnlyWhenItIsOnline) {
  init(60);
  const std::string dev = "00:12:4B:00:00:00:00:02";
  add(kAp1, 3);  // the type does not matter here
  add(kAp2);
  ASSERT_EQ(ap_->HeartbeatProcess(kAp1).first, 0);
  ap_->QnaReqToAp(kAp1, dev);
  ap_->QnaReqToAp(kAp2, dev);
  ap_->QnaReqToAp(kAp3, dev);
  ap_->QnaReqToAp("0a:00:00:00:00:01", dev);
  EXPECT_EQ(lines("DEBUG", std::string("Sent qna to AP (") + kAp1 + R"(), msg: {"Mac":")" + dev + R"("})"), 1u);
  for (std::string mac : {kAp2, kAp3, "0a:00:00:00:00:01"})
    EXPECT_EQ(lines("DEBUG", "Try to send qna to AP (" + mac + "), AP status is offline!"), 1u) << mac;
}

// A probe broadcast runs from inside the Zigbee manager's walk while lists and
// heartbeats change the AP table.
TEST_F(ApMgmtTest, QnaBroadcastRunsBesideTableChanges) {
  // One thread adds, heartbeats and deletes 50 MACs in turn while this one broadcasts 200 times;
  // it passes if neither crashes nor blocks past the join limit.
  init(60);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; i = (i + 1) % 50) {
      std::string mac = "0C:00:00:00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      ap_->AddApNode(mac, true, 0, true);
      ap_->HeartbeatProcess(mac);
      ap_->DelApNode(mac);
    }
  });
  for (int i = 0; i < 200; ++i) ap_->QnaReqToAllAp("00:12:4B:00:00:00:00:03");
  stop = true;
  test::joinWithin(writer, "the thread changing the AP table");
}

// ------------------------------------------------------------ device commands

TEST_F(ApMgmtTest, ZigbeeCommandsGoToTheDevicesUplinkAp) {
  init(60);
  // The device's uplink AP is used as given; the command goes out even though that AP is not in
  // the table.
  fakes_.zigbee->addDevice("00:12:4B:00:00:00:00:01", kAp3, 4660);  // AP not managed: sent all the same
  fakes_.zigbee->addDevice("00:12:4B:00:00:00:00:02", "", -1);
  fakes_.zigbee->addDevice("00:12:4B:00:00:00:00:03", "uplink?", 7);

  // Success returns a false Error; the message carries Type, Data, the device's Nid and its MAC.
  EXPECT_FALSE(ap_->SendCmd2Zigbee("00:12:4B:00:00:00:00:01", 3, "AQI="));
  EXPECT_EQ(lines("DEBUG", std::string("sent command to ") + kAp3 +
                               R"(, {"Type":3,"Data":"AQI=","Nid":4660,"Mac":"00:12:4B:00:00:00:00:01"})"),
            1u);

  struct Case {
    const char* name;
    std::string mac;
    std::string line;
  } cases[] = {
      {"unknown", "00:12:4B:00:00:00:00:09", "there is no this device:00:12:4B:00:00:00:00:09"},
      {"other case", "00:12:4b:00:00:00:00:01", "there is no this device:00:12:4b:00:00:00:00:01"},
      {"no uplink", "00:12:4B:00:00:00:00:02", "Invalid Uplink MAC , "},
      {"bad uplink", "00:12:4B:00:00:00:00:03", "Invalid Uplink MAC uplink?, "},
  };
  // Unknown or other-case devices return the "no this device" text; an empty or non-MAC uplink is
  // refused too; each failure logs exactly one ERROR line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ap_->SendCmd2Zigbee(c.mac, 1, "x");
    EXPECT_TRUE(err);
    if (c.line.rfind("there is", 0) == 0) {
      EXPECT_EQ(err.text, c.line);
    }
    EXPECT_EQ(lines("ERROR", c.line), 1u);
  }
  // Only the first command was sent.
  EXPECT_EQ(countOf(log(), "sent command to "), 1u);
}

TEST_F(ApMgmtTest, WiotCommandsGoToTheStationManager) {
  init(60);
  fakes_.wiot->addStation("aa:bb:cc:00:00:01");
  // The station is matched exactly, so its upper-case spelling is not found.
  EXPECT_FALSE(ap_->SendCmd2Wiot("aa:bb:cc:00:00:01", "udp", 5683, "hello"));
  Error err = ap_->SendCmd2Wiot("AA:BB:CC:00:00:01", "udp", 5683, "hello");
  EXPECT_EQ(err.text, "there is no this device:AA:BB:CC:00:00:01");
  EXPECT_EQ(lines("ERROR", "there is no this device:AA:BB:CC:00:00:01"), 1u);
  // The one successful send reached the wiot fake with protocol, port and data.
  EXPECT_EQ(journal_->entries(), std::vector<std::string>{"wiot send aa:bb:cc:00:00:01 udp 5683 hello"});
}

TEST_F(ApMgmtTest, MalformedEdgeCommandsAreDropped) {
  init(60);
  // Duration as text, non-JSON and a numeric Mac all fail to parse.
  ap_->zigbeeEnbaleProc("gateway/zigbeedev/enablejoin/x", R"({"Mac":"0A:00:00:00:00:01","Duration":"60"})");
  ap_->zigbeeEnbaleProc("gateway/zigbeedev/enablejoin/x", "not json");
  ap_->zigbeeWhitelistProc("gateway/whitelist/x", R"({"Mac":5})");
  // A NUL does not end the payload: what follows it would be forwarded too.
  using namespace std::string_literals;
  // The s literal keeps the NUL and the bytes after it, so the parser sees trailing data and
  // rejects the whole payload.
  ap_->zigbeeEnbaleProc("gateway/zigbeedev/enablejoin/x", "{\"Mac\":\"0A:00:00:00:00:01\",\"Duration\":60}\0junk"s);
  ap_->zigbeeWhitelistProc("gateway/whitelist/x", "{\"Mac\":\"0A:00:00:00:00:01\"}\0{}"s);
  // Three join errors and two whitelist errors, and no join enable was sent.
  EXPECT_EQ(countOf(log(), "[aptest][ERROR] Failed to parse input zigbee join enable cmd: "), 3u);
  EXPECT_EQ(countOf(log(), "[aptest][ERROR] Failed to parse input zigbee white list enable cmd: "), 2u);
  EXPECT_EQ(countOf(log(), "Sent join enable"), 0u);
}

// The server makes the AP manager in its Init, and the device commands of TCP
// clients (codes 9 and 11) reach it.
TEST_F(ApMgmtTest, ServerInitMakesTheApManagerThatTakesDeviceCommands) {
  conf_->ApLife = 60;
  IoTServer server;
  // This manager has no fakes installed, so neither device below is known to it.
  server.Init(test::makeContext(conf_, logger_, idleDispatcher(logger_), idleDispatcher(logger_), 1024));
  ASSERT_NE(server.apManagement(), nullptr);
  EXPECT_EQ(server.apManagement()->status(), ISTATUS_INITIALIZED);
  // Each command reaches the AP manager and logs one "no this device" line.
  server.ISendCommand2Zigbee(R"({"Mac":"00:12:4B:00:00:00:00:07","DataType":1,"Data":"d"})");
  server.ISendCommand2Wiot(R"({"Mac":"aa:bb:cc:00:00:07","Proto":"udp","Port":1,"Data":"d"})");
  EXPECT_EQ(lines("ERROR", "there is no this device:00:12:4B:00:00:00:00:07"), 1u);
  EXPECT_EQ(lines("ERROR", "there is no this device:aa:bb:cc:00:00:07"), 1u);
}

// ------------------------------------------------------------ fatal start-up errors

TEST(ApMgmtDeathTest, MissingCollaboratorsAndStartBeforeInitAreFatal) {
  // Each death test runs the whole binary again in the child, so threads started by other tests do
  // not affect it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logger = std::make_shared<ILog>();
  logger->Init(ILOG_DEBUG, "aptest");
  auto conf = std::make_shared<IoTServerConf>();
  auto disp = std::make_shared<VemtarDispatcher>();
  IoTServer server;
  const char* kMissing = "config, dispatcher and logger must be set";
  // A null config, logger, edge dispatcher or server each make Init exit with code 2 and this
  // message.
  EXPECT_EXIT(IApManagement().Init(test::makeContext(nullptr, logger, disp, disp), &server), ::testing::ExitedWithCode(2), kMissing);
  EXPECT_EXIT(IApManagement().Init(test::makeContext(conf, nullptr, disp, disp), &server), ::testing::ExitedWithCode(2), kMissing);
  EXPECT_EXIT(IApManagement().Init(test::makeContext(conf, logger, nullptr, disp), &server), ::testing::ExitedWithCode(2), kMissing);
  EXPECT_EXIT(IApManagement().Init(test::makeContext(conf, logger, disp, disp), nullptr), ::testing::ExitedWithCode(2), kMissing);
  // The gateway dispatcher is required by the device managers.
  EXPECT_EXIT(IApManagement().Init(test::makeContext(conf, logger, disp, nullptr), &server), ::testing::ExitedWithCode(2), kMissing);
  // Start before Init exits with code 2; each device manager's Start does the same with the same
  // message.
  EXPECT_EXIT(IApManagement().Start(), ::testing::ExitedWithCode(2), "managed ap service does not initialized!");
  EXPECT_EXIT(IZigbeeMgmt().Start(), ::testing::ExitedWithCode(2), "managed ap service does not initialized!");
  EXPECT_EXIT(IWiotMgmt().Start(), ::testing::ExitedWithCode(2), "managed ap service does not initialized!");
  EXPECT_EXIT(IBleMgmt().Start(), ::testing::ExitedWithCode(2), "managed ap service does not initialized!");
}

}  // namespace
}  // namespace vemtar
