#include "vemtar/service/iotserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/context.h"
#include "support/wait.h"
#include "support/watchdog.h"
#include "vemtar/define/define.h"
#include "vemtar/service/mgmtedap.h"
#include "vemtar/service/mgmtedble.h"
#include "vemtar/service/tcp_test_util.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using vemtar::test::countOf;
using vemtar::test::StdoutCapture;
using vemtar::test::TestConn;
using vemtar::test::waitUntil;

namespace vemtar {
namespace {

// Records the device commands that reach the AP manager's seat.
class FakeRouter : public IApCommandRouter {
 public:
  struct Call {
    std::string kind, mac, proto, data;
    int64_t number = 0;  // DataType or Port
    bool operator==(const Call&) const = default;
  };
  Error SendCmd2Zigbee(const std::string& devMac, int64_t datatype, const std::string& data) override {
    std::lock_guard lk(m_);
    calls_.push_back({"zigbee", devMac, "", data, datatype});
    return {};
  }
  Error SendCmd2Wiot(const std::string& devMac, const std::string& proto, int64_t port,
                     const std::string& data) override {
    std::lock_guard lk(m_);
    calls_.push_back({"wiot", devMac, proto, data, port});
    return {};
  }
  std::vector<Call> calls() {
    std::lock_guard lk(m_);
    return calls_;
  }

 private:
  std::mutex m_;  // guards calls_
  std::vector<Call> calls_;
};

std::string request(int64_t code, const std::string& value) {
  return nlohmann::json{{"CmdKey", code}, {"CmdValue", value}}.dump() + "\n";
}

// A started server on a free loopback port, with the log captured. By default
// the push thread is parked (an hour per tick) and tests run passes themselves;
// a test that needs the real 200 ms grid says so before SetUp.
class IoTServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_unique<StdoutCapture>(nullptr);
    logger_ = std::make_shared<ILog>();
    logger_->Init(ILOG_DEBUG, "iottest");
    logger_->Start();
    router_ = std::make_shared<FakeRouter>();
    auto conf = std::make_shared<IoTServerConf>();
    conf->Bind = "127.0.0.1";
    conf->Port = "0";
    conf->ApLife = 1000;  // APs a test adds stay
    // Never destroyed (but by a test that says so): its accept loop runs for
    // the rest of the process.
    srv_ = makeServer();
    srv_->Init(test::makeContext(conf, logger_, std::make_shared<VemtarDispatcher>(), std::make_shared<VemtarDispatcher>(), 1024));
    srv_->SetApCommandRouter(router_);
    srv_->SetPushPeriodForTest(pushPeriod_);
    std::thread([s = srv_] { s->Start(); }).detach();
    ASSERT_TRUE(waitUntil([&] { return srv_->TcpPortForTest() != 0; }));
    port_ = srv_->TcpPortForTest();
  }
  void TearDown() override {
    test::syncLog(*logger_);
    capture_->stop();
    if (HasFailure()) {
      // Long request lines are logged whole; show only their start.
      std::istringstream lines(capture_->text());
      std::cout << "---- captured log ----\n";
      for (std::string l; std::getline(lines, l);) std::cout << l.substr(0, 300) << "\n";
      std::cout << "----\n";
    }
  }

  virtual IoTServer* makeServer() { return new IoTServer(); }

  std::string log() {
    test::syncLog(*logger_);
    return capture_->text();
  }
  size_t logCount(const std::string& tagAndText) { return countOf(log(), "[iottest][" + tagAndText); }

  std::unique_ptr<TestConn> connect(int rcvbuf = 0) {
    auto c = std::make_unique<TestConn>(port_, "127.0.0.1", rcvbuf);
    EXPECT_TRUE(c->ok());
    return c;
  }
  size_t listeners(ListenerTable t, const std::string& key) { return srv_->ListenersForTest(t, key).size(); }
  bool listed(ListenerTable t, const std::string& key, const TestConn& c) {
    for (auto& l : srv_->ListenersForTest(t, key))
      if (l.client->RemoteAddr() == c.localAddr()) return true;
    return false;
  }
  // Sends a registration and waits until the server has taken it, which also
  // shows that every line the client sent before has been handled.
  void registerAndWait(TestConn& c, int64_t code, const std::string& key, ListenerTable t) {
    ASSERT_TRUE(c.sendAll(request(code, key)));
    ASSERT_TRUE(waitUntil([&] { return listed(t, key, c); })) << key;
  }
  size_t keyCount() {
    size_t n = 0;
    for (auto t : {ListenerTable::Zigbee, ListenerTable::Ble, ListenerTable::BleBest, ListenerTable::Wiot})
      n += srv_->KeyCountForTest(t);
    return n;
  }

  std::chrono::milliseconds pushPeriod_ = 1h;
  std::unique_ptr<StdoutCapture> capture_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<FakeRouter> router_;
  IoTServer* srv_ = nullptr;
  int port_ = 0;
};

TEST_F(IoTServerTest, StartLogsTheAddressAndNewConnections) {
  auto c = connect();
  registerAndWait(*c, IOT_REG_ZIGBEE_LISTENER, "aa", ListenerTable::Zigbee);
  EXPECT_EQ(countOf(log(), "###### start data publish process\n"), 1u);
  EXPECT_EQ(logCount("INFO] iot service will be running(127.0.0.1:0)!"), 1u);
  EXPECT_EQ(logCount("DEBUG] new connection: " + c->localAddr()), 1u);
  EXPECT_EQ(logCount("DEBUG] command received: " + request(1, "aa")), 1u);
}

TEST_F(IoTServerTest, RegisteringTwiceGivesOnePushAndKeysMatchExactly) {
  auto c = connect();
  ASSERT_TRUE(c->sendAll(request(IOT_REG_ZIGBEE_LISTENER, "aa:bb:cc:dd:ee:ff")));
  registerAndWait(*c, IOT_REG_ZIGBEE_LISTENER, "aa:bb:cc:dd:ee:ff", ListenerTable::Zigbee);
  EXPECT_EQ(listeners(ListenerTable::Zigbee, "aa:bb:cc:dd:ee:ff"), 1u);

  srv_->IPublishZigbeeData("aa:bb:cc:dd:ee:ff", "{\"n\":1}");
  srv_->IPublishZigbeeData("AA:BB:CC:DD:EE:FF", "{\"n\":2}");
  srv_->PushPass();
  srv_->PushPass();
  EXPECT_EQ(c->readFor(200ms), "{\"n\":1}");
}

TEST_F(IoTServerTest, UnregisterRemovesOnlyThatListener) {
  auto a = connect();
  auto b = connect();
  registerAndWait(*a, IOT_REG_BLE_BEST_LISTENER, "k", ListenerTable::BleBest);
  registerAndWait(*b, IOT_REG_BLE_BEST_LISTENER, "k", ListenerTable::BleBest);
  ASSERT_TRUE(a->sendAll(request(IOT_UNREG_BLE_BEST_LISTENER, "k")));
  ASSERT_TRUE(a->sendAll(request(IOT_UNREG_BLE_BEST_LISTENER, "never-registered")));
  ASSERT_TRUE(waitUntil([&] { return !listed(ListenerTable::BleBest, "k", *a); }));
  EXPECT_TRUE(listed(ListenerTable::BleBest, "k", *b));

  srv_->IPublishBleBestData("k", "best");
  srv_->PushPass();
  EXPECT_EQ(b->readN(4), "best");
  EXPECT_EQ(a->readFor(100ms), "");

  // The last listener gone, the key is new again for a later registration.
  ASSERT_TRUE(b->sendAll(request(IOT_UNREG_BLE_BEST_LISTENER, "k")));
  ASSERT_TRUE(waitUntil([&] { return listeners(ListenerTable::BleBest, "k") == 0; }));
  registerAndWait(*a, IOT_REG_BLE_BEST_LISTENER, "k", ListenerTable::BleBest);
  srv_->IPublishBleBestData("k", "again");
  srv_->PushPass();
  EXPECT_EQ(a->readN(5), "again");
  EXPECT_EQ(logCount("DEBUG] mac:k, send best data: best"), 1u);
}

class IoTServerRealTickTest : public IoTServerTest {
 protected:
  IoTServerRealTickTest() { pushPeriod_ = IoTServer::kPushPeriod; }
};

TEST_F(IoTServerRealTickTest, QueuedTextsGoOutOnePerTick) {
  auto c = connect();
  registerAndWait(*c, IOT_REG_ZIGBEE_LISTENER, "dev", ListenerTable::Zigbee);
  srv_->IPublishZigbeeData("dev", "<1>");
  srv_->IPublishZigbeeData("dev", "<2>");
  srv_->IPublishZigbeeData("dev", "<3>");

  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrivals;
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (all.size() < 9) {
    std::string chunk;
    if (!c->readSome(chunk, deadline)) break;
    all += chunk;
    arrivals.emplace_back(chunk, std::chrono::steady_clock::now());
  }
  ASSERT_EQ(all, "<1><2><3>");
  ASSERT_EQ(arrivals.size(), 3u) << "each text comes on a tick of its own";
  auto spread = arrivals[2].second - arrivals[0].second;
  EXPECT_GE(spread, 300ms);
  EXPECT_LE(spread, 600ms);
}

// Five listeners that stopped reading hold up neither the one that reads nor
// each other. A stuck client is handed nothing more while its output waits
// (the rest stays queued), and goes once that output has not moved for the
// write time-out. How many texts the reader gets a tick depends on its socket
// buffers and on how busy the machine is; that it gets them while every stuck
// client is still there does not.
TEST_F(IoTServerRealTickTest, ListenersThatStopReadingHoldUpNobody) {
  constexpr size_t kStuck = 5;
  constexpr size_t kTexts = 12;
  constexpr size_t kTextBytes = 1 << 20;
  std::vector<std::unique_ptr<TestConn>> stuck;
  for (size_t i = 0; i < kStuck; ++i) {
    stuck.push_back(connect(4096));
    registerAndWait(*stuck.back(), IOT_REG_ZIGBEE_LISTENER, "dev", ListenerTable::Zigbee);
  }
  auto reader = connect();
  registerAndWait(*reader, IOT_REG_ZIGBEE_LISTENER, "dev", ListenerTable::Zigbee);

  // Read and publish on threads of their own, and look at the tables from the
  // start: publishing the texts can take a loaded machine longer than the
  // write time-out.
  std::string expected;
  for (size_t i = 0; i < kTexts; ++i) expected += std::string(kTextBytes, static_cast<char>('a' + i));
  std::string got;
  std::atomic<size_t> gotBytes{0};
  auto t0 = std::chrono::steady_clock::now();
  // A bound for a broken server only: texts come a pass apart.
  const auto limit = t0 + 60s;
  std::thread reading([&] {
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < limit) {
      reader->readSome(got, std::chrono::steady_clock::now() + 20ms);
      gotBytes = got.size();
    }
  });
  std::atomic<bool> published{false};
  std::thread publishing([&] {
    for (size_t i = 0; i < kTexts; ++i)
      srv_->IPublishZigbeeData("dev", std::string(expected, i * kTextBytes, kTextBytes));
    published = true;
  });

  size_t textsWhileAllStuckListed = 0;
  size_t leastQueuedForAStuckClient = kTexts;
  size_t mostQueuedForAStuckClientOnceTheReaderHadAText = 0;
  while (gotBytes < expected.size() && std::chrono::steady_clock::now() < limit) {
    // What came, and what was queued, came before this look at the tables.
    const size_t texts = gotBytes / kTextBytes;
    const bool allQueued = published;
    size_t stuckListed = 0;
    for (const auto& l : srv_->ListenersForTest(ListenerTable::Zigbee, "dev")) {
      if (l.client->RemoteAddr() == reader->localAddr()) continue;
      ++stuckListed;
      if (allQueued) leastQueuedForAStuckClient = std::min(leastQueuedForAStuckClient, l.queued);
      if (texts > 0)
        mostQueuedForAStuckClientOnceTheReaderHadAText =
            std::max(mostQueuedForAStuckClientOnceTheReaderHadAText, l.queued);
    }
    if (stuckListed == kStuck) textsWhileAllStuckListed = texts;
    std::this_thread::sleep_for(10ms);
  }
  test::joinWithin(publishing, "the publishing thread", test::kStopLimit);
  test::joinWithin(reading, "the reading thread", test::kStopLimit);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::fprintf(stderr, "%zu texts of 1 MiB with %zu stuck listeners took %lld ms, %zu of them while all were listed\n",
               kTexts, kStuck, static_cast<long long>(took.count()), textsWhileAllStuckListed);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "texts out of order or mixed up";
  // A pass that waited for a stuck client would have waited out its write
  // time-out and closed it: no second text would reach the reader meanwhile.
  EXPECT_GE(textsWhileAllStuckListed, 2u);
  // Each stuck client got a text in the pass that gave the reader its first
  // (none held up by another), and only what its socket took before output
  // stayed pending: the rest waits in its queue.
  EXPECT_LT(mostQueuedForAStuckClientOnceTheReaderHadAText, kTexts);
  EXPECT_GT(leastQueuedForAStuckClient, 0u) << "a stuck client was handed texts while its output waited";

  EXPECT_TRUE(waitUntil([&] { return listeners(ListenerTable::Zigbee, "dev") == 1; }, 30s));
  EXPECT_TRUE(listed(ListenerTable::Zigbee, "dev", *reader));
}

TEST_F(IoTServerTest, ClientInTwoTablesGetsBothTextsBackToBackInOnePass) {
  auto c = connect();
  registerAndWait(*c, IOT_REG_ZIGBEE_LISTENER, "m1", ListenerTable::Zigbee);
  registerAndWait(*c, IOT_REG_BLE_BEST_LISTENER, "m1", ListenerTable::BleBest);
  // Queued in the other order: a pass goes by table order, not by age.
  srv_->IPublishBleBestData("m1", "{\"ble\":1}");
  srv_->IPublishZigbeeData("m1", "{\"zb\":1}");
  srv_->PushPass();
  const std::string both = "{\"zb\":1}{\"ble\":1}";
  EXPECT_EQ(c->readN(both.size()), both);
  srv_->PushPass();
  EXPECT_EQ(c->readFor(100ms), "");
}

TEST_F(IoTServerTest, StationDataIsQueuedForWiotListeners) {
  auto c = connect();
  registerAndWait(*c, IOT_REG_WIOT_LISTENER, "st", ListenerTable::Wiot);
  srv_->IPublishWiotData("st", "{\"d\":\"x\"}");
  srv_->PushPass();
  EXPECT_EQ(c->readN(9), "{\"d\":\"x\"}");
}

TEST_F(IoTServerTest, DisconnectedClientLeavesEveryTableOthersKeepTheirTexts) {
  auto a = connect();
  auto b = connect();
  registerAndWait(*a, IOT_REG_ZIGBEE_LISTENER, "k", ListenerTable::Zigbee);
  registerAndWait(*a, IOT_REG_BLE_LISTENER, "k", ListenerTable::Ble);
  registerAndWait(*a, IOT_REG_BLE_BEST_LISTENER, "k", ListenerTable::BleBest);
  registerAndWait(*a, IOT_REG_WIOT_LISTENER, "k", ListenerTable::Wiot);
  registerAndWait(*a, IOT_REG_ZIGBEE_LISTENER, "other", ListenerTable::Zigbee);
  registerAndWait(*b, IOT_REG_ZIGBEE_LISTENER, "k", ListenerTable::Zigbee);
  registerAndWait(*b, IOT_REG_BLE_BEST_LISTENER, "k", ListenerTable::BleBest);
  srv_->IPublishZigbeeData("k", "z1");
  srv_->IPublishBleBestData("k", "b1");
  srv_->IPublishWiotData("k", "w1");
  std::string bAddr = b->localAddr();

  a->close();
  ASSERT_TRUE(waitUntil([&] { return listeners(ListenerTable::Zigbee, "k") == 1; }));
  EXPECT_EQ(listeners(ListenerTable::Ble, "k"), 0u);
  EXPECT_EQ(listeners(ListenerTable::Wiot, "k"), 0u);
  EXPECT_EQ(listeners(ListenerTable::Zigbee, "other"), 0u);
  for (auto t : {ListenerTable::Zigbee, ListenerTable::BleBest}) {
    auto ls = srv_->ListenersForTest(t, "k");
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0].client->RemoteAddr(), bAddr);
    EXPECT_EQ(ls[0].queued, 1u);
  }
  srv_->PushPass();
  EXPECT_EQ(b->readN(4), "z1b1");
}

TEST_F(IoTServerTest, RequestsThatChangeNothing) {
  struct Case {
    const char* name;
    std::string line;
    const char* log;  // the one line expected for it
  };
  const std::vector<Case> cases = {
      {"code 0", request(0, "k"), "DEBUG] command received: "},
      {"code 10", request(IOT_SEND_BLE_DATA, "k"), "DEBUG] command received: "},
      {"code 12", request(12, "k"), "DEBUG] command received: "},
      {"no CmdKey", "{\"CmdValue\":\"k\"}\n", "DEBUG] command received: "},
      {"empty line", "\n", "ERROR] invalid command received: "},
      {"two objects", "{\"CmdKey\":1,\"CmdValue\":\"k\"}{\"CmdKey\":1,\"CmdValue\":\"k\"}\n",
       "ERROR] invalid command received: "},
      {"quoted CmdKey", "{\"CmdKey\":\"1\",\"CmdValue\":\"k\"}\n", "ERROR] invalid command received: "},
      {"fraction CmdKey", "{\"CmdKey\":1.5,\"CmdValue\":\"k\"}\n", "ERROR] invalid command received: "},
      {"not JSON", "hello\r\n", "ERROR] invalid command received: "},
      {"control characters inside", "{\"CmdKey\":0}\rforged\x1b[2J\0\r\n"s,
       "ERROR] invalid command received: "},
  };
  // What the log shows of each line: no line end, control characters escaped.
  auto logged = [](const std::string& line) {
    std::string s = line.substr(0, line.size() - (line.ends_with("\r\n") ? 2 : 1));
    return ILog::EscapeArg(s);
  };
  auto c = connect();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(c->sendAll(cases[i].line));
    // The connection stays open and the next line is handled.
    registerAndWait(*c, IOT_REG_ZIGBEE_LISTENER, "s" + std::to_string(i), ListenerTable::Zigbee);
    EXPECT_EQ(keyCount(), i + 1);
    EXPECT_EQ(listeners(ListenerTable::Zigbee, "k"), 0u);
    EXPECT_EQ(logCount(cases[i].log + logged(cases[i].line) + "\n"), 1u);
  }
  EXPECT_TRUE(router_->calls().empty());
  EXPECT_EQ(logCount("ERROR] invalid command received: "), 6u);
  EXPECT_EQ(logCount("ERROR] invalid command received: {\"CmdKey\":0}\\rforged\\x1b[2J\\x00\n"), 1u);
  // One event, one line: no blank line after a request, no line forged by a CR.
  EXPECT_EQ(log().find("\n\n"), std::string::npos);
  EXPECT_EQ(countOf(log(), "\nforged"), 0u);
}

TEST_F(IoTServerTest, LongLines) {
  auto a = connect();
  auto b = connect();
  registerAndWait(*b, IOT_REG_ZIGBEE_LISTENER, "b", ListenerTable::Zigbee);

  // 100 000 bytes arrive whole.
  std::string bigKey(100000, 'k');
  registerAndWait(*a, IOT_REG_WIOT_LISTENER, bigKey, ListenerTable::Wiot);

  // 2 MiB close that connection only, with an Error line.
  std::string aAddr = a->localAddr();
  a->sendAll(request(IOT_REG_ZIGBEE_LISTENER, std::string(2 << 20, 'x')));
  EXPECT_TRUE(a->waitClosed());
  ASSERT_TRUE(waitUntil([&] { return listeners(ListenerTable::Wiot, bigKey) == 0; }));
  EXPECT_EQ(logCount("ERROR] connection " + aAddr + " closed: request line longer than 1048576 bytes"), 1u);

  srv_->IPublishZigbeeData("b", "still here");
  srv_->PushPass();
  EXPECT_EQ(b->readN(10), "still here");
}

TEST_F(IoTServerTest, DeviceCommandsReachTheRouterDecoded) {
  using Call = FakeRouter::Call;
  struct Case {
    const char* name;
    int64_t code;
    std::string value;
    std::vector<Call> calls;  // what reaches the router
    std::string log;          // a line expected for it
  };
  const std::string zb = R"({"Mac":"00:12:4b:00:aa:bb","DataType":3,"Data":"0102"})";
  const std::string wi = R"({"mac":"11:22:33:44:55:66","Proto":"udp","Port":5683,"Data":"hi"})";
  const std::vector<Case> cases = {
      {"zigbee", IOT_SEND_ZIGBEE_DATA, zb, {{"zigbee", "00:12:4b:00:aa:bb", "", "0102", 3}},
       "DEBUG] vemtar send cmd to zigebee devices:" + zb},
      {"zigbee, not JSON", IOT_SEND_ZIGBEE_DATA, "not json", {}, "ERROR] invalid command: not json"},
      {"zigbee, DataType as text", IOT_SEND_ZIGBEE_DATA, R"({"Mac":"m","DataType":"3"})", {},
       R"(ERROR] invalid command: {"Mac":"m","DataType":"3"})"},
      {"wiot", IOT_SEND_WIOT_DATA, wi, {{"wiot", "11:22:33:44:55:66", "udp", "hi", 5683}},
       "DEBUG] vemtar send cmd to wiot devices:" + wi},
      {"wiot, not JSON", IOT_SEND_WIOT_DATA, "{", {}, "DEBUG] invalid command:{"},
      {"wiot, Port fraction", IOT_SEND_WIOT_DATA, R"({"Mac":"m","Port":1.5})", {},
       R"(DEBUG] invalid command:{"Mac":"m","Port":1.5})"},
  };
  auto c = connect();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    size_t before = router_->calls().size();
    ASSERT_TRUE(c->sendAll(request(cases[i].code, cases[i].value)));
    registerAndWait(*c, IOT_REG_ZIGBEE_LISTENER, "s" + std::to_string(i), ListenerTable::Zigbee);
    auto calls = router_->calls();
    EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<long>(before), calls.end()), cases[i].calls);
    EXPECT_EQ(logCount(cases[i].log), 1u);
  }
  // The station manager hands station data on through the same path.
  srv_->ISendCommand2Wiot(R"({"Mac":"aa","Data":"up"})");
  EXPECT_EQ(router_->calls().back(), (Call{"wiot", "aa", "", "up", 0}));
}

TEST_F(IoTServerTest, FullQueueDropsTheOldestAndWarnsOncePerFill) {
  auto c = connect();
  registerAndWait(*c, IOT_REG_ZIGBEE_LISTENER, "q", ListenerTable::Zigbee);
  auto text = [](int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "t%04d", i);
    return std::string(buf);
  };
  const int total = IoTServer::kListenerQueueCap + 6;
  for (int i = 0; i < total; ++i) srv_->IPublishZigbeeData("q", text(i));
  ASSERT_EQ(srv_->ListenersForTest(ListenerTable::Zigbee, "q")[0].queued, IoTServer::kListenerQueueCap);
  const std::string warning = "WARN] push queue of listener " + c->localAddr() + " for q is full (1024 texts)";
  EXPECT_EQ(logCount(warning), 1u);

  for (size_t i = 0; i < IoTServer::kListenerQueueCap; ++i) srv_->PushPass();
  std::string got = c->readN(IoTServer::kListenerQueueCap * 5);
  ASSERT_EQ(got.size(), IoTServer::kListenerQueueCap * 5);
  EXPECT_EQ(got.substr(0, 5), text(6));
  EXPECT_EQ(got.substr(got.size() - 5), text(total - 1));

  // Drained: the next overflow is reported again.
  for (int i = 0; i <= static_cast<int>(IoTServer::kListenerQueueCap); ++i) srv_->IPublishZigbeeData("q", text(i));
  EXPECT_EQ(logCount(warning), 2u);
}

// One slow case: a client that stops reading is closed, with one Warning that
// names it, by the first pass that finds its output unmoved for the write
// time-out; no pass waits for it meanwhile, and it is handed nothing more.
// Judged by when its output last moved and when each pass ran, not by how
// fast a pass is.
TEST_F(IoTServerTest, ClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTimeout = TcpServer::kDefaultWriteTimeout;
  auto stuck = connect(4096);
  auto other = connect();
  registerAndWait(*stuck, IOT_REG_ZIGBEE_LISTENER, "s", ListenerTable::Zigbee);
  registerAndWait(*stuck, IOT_REG_BLE_BEST_LISTENER, "s", ListenerTable::BleBest);
  registerAndWait(*other, IOT_REG_ZIGBEE_LISTENER, "o", ListenerTable::Zigbee);
  auto client = srv_->ListenersForTest(ListenerTable::Zigbee, "s").at(0).client;
  srv_->IPublishZigbeeData("s", std::string(32 << 20, 'x'));
  srv_->IPublishBleBestData("s", "lost");
  srv_->IPublishZigbeeData("o", "o1");
  srv_->IPublishZigbeeData("o", "o2");

  // The pass in which the stuck client's output last moved (the first one
  // handed it over), the last pass that kept it and the one that dropped it.
  Clock::time_point movedFrom, movedBy, lastKept, droppedBy;
  size_t pending = 0;
  size_t kept = 0;
  for (size_t pass = 0;; ++pass) {
    auto start = Clock::now();
    srv_->PushPass();
    auto end = Clock::now();
    if (listeners(ListenerTable::Zigbee, "s") == 0) {
      droppedBy = end;
      break;
    }
    ++kept;
    lastKept = start;
    if (pass == 0 || client->PendingBytes() < pending) {
      movedFrom = start;
      movedBy = end;
    }
    pending = client->PendingBytes();
    if (pass < 2) {
      // The other client's texts go on, one a pass, while the stuck one waits.
      EXPECT_EQ(other->readN(2), pass == 0 ? "o1" : "o2");
      EXPECT_GT(pending, 0u);
      auto best = srv_->ListenersForTest(ListenerTable::BleBest, "s");
      EXPECT_EQ(best.size() == 1 ? best[0].queued : 0, 1u) << "handed another text while its output waited";
    }
    // A bound for a broken server only.
    if (Clock::now() > movedBy + 4 * kTimeout) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(droppedBy, Clock::time_point{}) << "not dropped " << 4 * kTimeout << " after its output last moved";
  // A pass that had waited for it would have waited out the time-out and
  // dropped it at once.
  EXPECT_GE(kept, 2u);
  EXPECT_GE(droppedBy - movedFrom, kTimeout) << "dropped before its output stood still for the time-out";
  EXPECT_LT(lastKept, movedBy + kTimeout) << "a pass after the time-out kept it";
  EXPECT_EQ(listeners(ListenerTable::BleBest, "s"), 0u);
  EXPECT_EQ(logCount("WARN] connection " + stuck->localAddr() + " closed: its output has not moved for 5000 ms\n"),
            1u);
  EXPECT_EQ(logCount("WARN] connection "), 1u);
}

// A client whose socket does not take a text at once is handed nothing more
// in that pass, whether the next text is in a later table or under another key
// of the same one: it stays queued and follows, whole, once the first has gone.
TEST_F(IoTServerTest, ClientWithPendingOutputIsHandedNothingMoreInThatPass) {
  struct Case {
    const char* name;
    int64_t code;  // registers the second listener
    ListenerTable table;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"later table", IOT_REG_BLE_BEST_LISTENER, ListenerTable::BleBest, "k"},
      {"other key of the same table", IOT_REG_ZIGBEE_LISTENER, ListenerTable::Zigbee, "k2"},
  };
  // Each more than the sockets hold: whichever of the two goes first stays pending.
  const std::string first(8 << 20, 'f'), second(8 << 20, 's');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect(4096);
    registerAndWait(*conn, IOT_REG_ZIGBEE_LISTENER, "k", ListenerTable::Zigbee);
    registerAndWait(*conn, c.code, c.key, c.table);
    srv_->IPublishZigbeeData("k", first);
    if (c.table == ListenerTable::BleBest)
      srv_->IPublishBleBestData(c.key, second);
    else
      srv_->IPublishZigbeeData(c.key, second);

    srv_->PushPass();
    auto client = srv_->ListenersForTest(ListenerTable::Zigbee, "k").at(0).client;
    ASSERT_GT(client->PendingBytes(), 0u) << "the socket took a whole text: nothing to tell";
    const size_t queued = srv_->ListenersForTest(ListenerTable::Zigbee, "k").at(0).queued +
                          srv_->ListenersForTest(c.table, c.key).at(0).queued;
    EXPECT_EQ(queued, 1u) << "handed both texts in one pass";

    std::string got;
    for (int i = 0; i < 10000 && got.size() < first.size() + second.size(); ++i) {
      srv_->PushPass();
      got += conn->readN(first.size() + second.size() - got.size(), 20ms);
    }
    // Table order; within a table, the order of its keys.
    EXPECT_TRUE(got == first + second || (c.table == ListenerTable::Zigbee && got == second + first))
        << "got " << got.size() << " bytes, not two whole texts one after the other";
  }
}

TEST_F(IoTServerTest, SecondInitAndStartOnlyLog) {
  auto conf = std::make_shared<IoTServerConf>();
  srv_->Init(test::makeContext(conf, logger_, std::make_shared<VemtarDispatcher>(), nullptr, 7));
  EXPECT_EQ(srv_->blechannelLen(), 1024);
  srv_->Start();  // returns: the server already runs
  EXPECT_EQ(srv_->status(), ISTATUS_RUNING);
  EXPECT_EQ(logCount("INFO] iot serveice has been initialzed!"), 1u);
  EXPECT_EQ(logCount("INFO] iot service is running!"), 1u);
}

// Registrations, pushes, publishes and disconnects all at once; run under
// ThreadSanitizer to check the locking. Every client gone, no listener remains.
class IoTServerBusyTest : public IoTServerTest {
 protected:
  IoTServerBusyTest() { pushPeriod_ = 2ms; }
};

TEST_F(IoTServerBusyTest, ConcurrentClientsProducersAndPushes) {
  const std::vector<std::string> keys = {"k0", "k1", "k2", "k3"};
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      int i = 0;
      while (!stop.load()) {
        const auto& k = keys[static_cast<size_t>(i++) % keys.size()];
        if (p == 0) srv_->IPublishZigbeeData(k, "{\"z\":" + std::to_string(i) + "}");
        if (p == 1) srv_->IPublishBleBestData(k, "{\"b\":" + std::to_string(i) + "}");
        if (p == 2) srv_->IPublishWiotData(k, "{\"w\":" + std::to_string(i) + "}");
        std::this_thread::sleep_for(100us);
      }
    });
  }
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int round = 0; round < 40; ++round) {
        TestConn c(port_);
        if (!c.ok()) continue;
        std::string lines;
        for (int r = 0; r < 12; ++r) {
          int64_t code = 1 + static_cast<int64_t>(rng() % 8);
          lines += request(code, keys[rng() % keys.size()]);
        }
        c.sendAll(lines);
        c.readFor(std::chrono::milliseconds(rng() % 20));
        if (round % 3 == 0) ::shutdown(c.fd(), SHUT_RD);  // stops reading: pushes may fail
      }
    });
  }
  for (auto& th : clients) test::joinWithin(th, "a client thread (40 rounds)", test::kStopLimit);
  stop = true;
  for (auto& th : producers) test::joinWithin(th, "a producing thread");
  EXPECT_TRUE(waitUntil([&] { return keyCount() == 0; })) << keyCount() << " keys left";
}

// What the BLE manager's best-AP thread saw of a server being destroyed.
struct HandOver {
  std::atomic<bool> entered{false};  // the hand-over is being held
  std::atomic<bool> dying{false};    // the server's destruction has begun
  std::atomic<bool> done{false};
  std::atomic<bool> landed{false};   // the text reached the listener's queue
};

// Holds the first best-AP hand-over on the BLE manager's thread until the
// server is being destroyed, then lets it go on to the listener tables.
class HeldHandOverServer : public IoTServer {
 public:
  HeldHandOverServer(HandOver& h, std::string mac) : h_(h), mac_(std::move(mac)) {}
  ~HeldHandOverServer() override { h_.dying = true; }

  void IPublishBleBestData(const std::string& mac, const std::string& data) override {
    // Copies: this object's own part is destroyed while the hand-over waits.
    HandOver& h = h_;
    const std::string key = mac_;
    if (mac != key || h.entered.exchange(true)) return IoTServer::IPublishBleBestData(mac, data);
    waitUntil([&] { return h.dying.load(); }, 30s);
    // The destruction goes on meanwhile, as far as it goes without this thread.
    std::this_thread::sleep_for(200ms);
    IoTServer::IPublishBleBestData(mac, data);
    auto ls = IoTServer::ListenersForTest(ListenerTable::BleBest, key);
    h.landed = ls.size() == 1 && ls[0].queued == 1;
    h.done = true;
  }

 private:
  HandOver& h_;
  const std::string mac_;
};

class IoTServerTeardownTest : public IoTServerTest {
 protected:
  IoTServer* makeServer() override { return new HeldHandOverServer(hand_, kDev); }
  static constexpr const char* kAp = "0A:00:00:00:00:01";
  static constexpr const char* kDev = "c0:ff:ee:00:00:01";
  HandOver hand_;
};

// The AP manager's threads hand texts to the listener tables: destroying the
// server ends them before the tables go, also with a hand-over under way.
TEST_F(IoTServerTeardownTest, TheApManagersThreadsEndBeforeTheListenerTables) {
  auto listener = connect();
  registerAndWait(*listener, IOT_REG_BLE_BEST_LISTENER, kDev, ListenerTable::BleBest);
  // A descriptor never closed keeps the connection open for good: its reader
  // thread must never call back into the destroyed server.
  ASSERT_GE(::dup(listener->fd()), 0);
  IApManagement* apm = srv_->apManagement();
  ASSERT_NE(apm->AddApNode(kAp, false, 0, true), nullptr);
  const std::string report = std::string(R"([{"DevMac":")") + kDev + R"(","Rssi":-40,"Data":"d","Name":"n"}])";
  // Reported until the best-AP thread's next pass (one every 5 s) takes it.
  ASSERT_TRUE(waitUntil(
      [&] {
        apm->bleMgmt()->Ap_UpdateScanning(kAp, report);
        return hand_.entered.load();
      },
      IBleMgmt::kBestPeriod + 10s, 100ms));

  {
    test::Watchdog w("destroying the server", test::kStopLimit);
    delete srv_;
  }
  srv_ = nullptr;
  EXPECT_TRUE(hand_.done);
  EXPECT_TRUE(hand_.landed) << "the hand-over ran into destroyed tables";
}

class IoTServerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(IoTServerDeathTest, MissingCollaboratorsAndStartBeforeInitAreFatal) {
  auto logger = std::make_shared<ILog>();
  auto disp = std::make_shared<VemtarDispatcher>();
  auto conf = std::make_shared<IoTServerConf>();
  EXPECT_EXIT(IoTServer().Init(test::makeContext(nullptr, logger, disp, disp, 1)), ::testing::ExitedWithCode(2),
              "config, dispatcher and logger must be set");
  EXPECT_EXIT(IoTServer().Init(test::makeContext(conf, nullptr, disp, disp, 1)), ::testing::ExitedWithCode(2),
              "config, dispatcher and logger must be set");
  EXPECT_EXIT(IoTServer().Init(test::makeContext(conf, logger, nullptr, disp, 1)), ::testing::ExitedWithCode(2),
              "config, dispatcher and logger must be set");
  EXPECT_EXIT(IoTServer().Start(), ::testing::ExitedWithCode(2), "iot service does not initialized!");
}

}  // namespace
}  // namespace vemtar
