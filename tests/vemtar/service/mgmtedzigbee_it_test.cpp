// The Zigbee manager against two real brokers: the edge dispatcher on a broker
// at 127.0.0.2 (so the manager is not under local management), the gateway
// dispatcher on one at 127.0.0.1. A management client publishes lists on
// either, an AP client talks on the gateway broker, and an edge client sees the
// device events.

#include "vemtar/service/mgmtedzigbee.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/broker.h"
#include "support/context.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/watchdog.h"
#include "vemtar/config.h"
#include "vemtar/service/ap_test_util.h"
#include "vemtar/service/mgmtedap.h"
#include "vemtar/service/zigbee_test_util.h"

using namespace std::chrono_literals;

namespace vemtar {
namespace {

using test::Broker;
using test::BrokerOptions;
using test::countOf;
using test::TestClient;
using test::waitUntil;

constexpr const char* kOwnId = "02:00:00:00:00:01";
constexpr const char* kAp1 = "0A:00:00:00:00:01";
constexpr const char* kAp2 = "0A:00:00:00:00:02";
constexpr const char* kDev1 = "00:12:4B:00:00:00:00:01";
constexpr const char* kDev2 = "00:12:4B:00:00:00:00:02";
constexpr const char* kDev3 = "00:12:4B:00:00:00:00:03";

BrokerOptions onHost(const std::string& host) {
  BrokerOptions o;
  o.host = host;
  return o;
}

std::string listTopic() { return std::string("gateway/zigbeedev/") + kOwnId; }
std::string event(const char* kind) { return std::string("gateway/zigbeedev/") + kind + "/" + kOwnId; }
std::string whitelist(const std::string& action, const std::string& mac) {
  return R"({"Action":")" + action + R"(","Value":")" + mac + R"("})";
}

class ZigbeeIT : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_unique<test::StdoutCapture>(nullptr);
    logger_ = std::make_shared<ILog>();
    logger_->Init(ILOG_DEBUG, "zigit");
    logger_->Start();
    conf_->ZigbeeDevLife = 30;
    conf_->ZigbeeProbeInterval = 1000;
    std::filesystem::create_directories(files_.file("etc"));
    edgeClient_.subscribe("gateway/zigbeedev/#");
    edgeClient_.subscribe("zigit/ready/#");
    apClient_.subscribe("zigbee/#");
    apClient_.subscribe("zigit/ready/#");
  }
  void TearDown() override {
    if (mgr_) quiesce();
    // The manager holds the dispatchers: their buses stop with it.
    test::resetWithin(mgr_, "the Zigbee manager and its dispatchers");
    test::syncLog(*logger_);
    capture_->stop();
    if (HasFailure()) std::cout << "---- captured log ----\n" << capture_->text() << "----\n";
  }

  std::shared_ptr<VemtarDispatcher> dispatcher(const Broker& broker, TestClient& client, const std::string& name) {
    auto conf = std::make_shared<MQTTConf>();
    conf->Host = broker.host();
    conf->Port = broker.port();
    conf->Id = "zigit-" + name + "-" + std::to_string(::getpid());
    conf->WaitConnect = 5;  // room for the library's slow start of a connectionconf->ConnTimeout = 5;
    conf->MaxReconnInl = 1;
    conf->BufSize = 64;
    auto d = std::make_shared<VemtarDispatcher>();
    d->Init(conf, logger_, kOwnId);
    d->Start();
    // Publications made before the dispatcher has connected are lost.
    EXPECT_TRUE(waitUntil([&] {
      d->PublishTo(name, "zigit/ready", "");
      return client.waitForMessage("zigit/ready/" + name, 100ms);
    }, 10s, 1ms)) << name;
    return d;
  }
  void start() {
    auto ctx = test::makeContext(conf_, logger_, dispatcher(edge_, edgeClient_, "edge"), dispatcher(gw_, apClient_, "gw"));
    mgr_ = std::make_unique<IZigbeeMgmt>();
    mgr_->SetClientFilesForTest(files_.file("zigbee_client"), files_.file("etc/config/zigbee_client"));
    mgr_->SetAgePeriodForTest(std::chrono::hours(1));  // passes are run by the test
    mgr_->Init(ctx, &aps_, &sink_);
    mgr_->Start();
    // Both managed-list subscriptions are in once a no-op list is handled from each broker.
    for (TestClient* c : {&edgeClient_, &apClient_}) {
      size_t before = countOf(log(), "cloud ip is");
      ASSERT_TRUE(deliverUntil(*c, listTopic(), R"({"Oper":2})", [&] { return countOf(log(), "cloud ip is") > before; }));
    }
  }
  // The dispatchers outlive the manager (it holds them): before it goes, each
  // bus thread is left idle. A list that cannot be decoded is the last message
  // on each bus; once its Error line is out, its handler touches nothing of the
  // manager any more.
  void quiesce() {
    for (TestClient* c : {&edgeClient_, &apClient_}) {
      size_t before = countOf(log(), "Failed to pase input content");
      c->publish(listTopic(), "quiet");
      EXPECT_TRUE(waitUntil([&] { return countOf(log(), "Failed to pase input content") > before; }));
    }
  }
  // Subscribes the AP's topics and waits until they are in.
  void registerAp(const std::string& mac) {
    mgr_->RegisterCmd(std::make_shared<ApNode>(mac, 0, true, true, 60));
    const std::string probe = "00:00:00:00:00:00:00:" + std::to_string(10 + aps_registered_++);
    ASSERT_TRUE(deliverUntil(apClient_, "zigbee/qnaresp/" + mac, R"({"Mac":")" + probe + R"("})",
                             [&] { return countOf(log(), "Can not find zigbee node:" + probe) > 0; }));
  }
  bool deliverUntil(TestClient& c, const std::string& topic, const std::string& payload,
                    const std::function<bool()>& pred) {
    return waitUntil([&] {
      c.publish(topic, payload);
      return waitUntil(pred, 200ms);
    }, 10s, 1ms);
  }
  std::string log() {
    test::syncLog(*logger_);
    return capture_->text();
  }
  std::vector<std::string> payloadsOn(TestClient& c, const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& m : c.messagesOn(topic)) out.push_back(m.payload);
    return out;
  }
  void ap(const std::string& cmd, const std::string& apMac, const std::string& payload) {
    apClient_.publish(cmd + "/" + apMac, payload);
  }
  std::string online(const std::string& mac, int nid, int type, const std::string& apMac, int life) {
    return R"({"Devlist":[{"Mac":")" + mac + R"(","Nid":)" + std::to_string(nid) + R"(,"Type":)" +
           std::to_string(type) + R"(,"Apmac":")" + apMac + R"(","Lifetime":)" + std::to_string(life) + "}]}";
  }
  std::string offline(const std::string& mac) { return R"({"Mac":")" + mac + R"("})"; }
  // The device events seen on the edge broker (not the lists sent there).
  std::vector<test::TestMessage> events() {
    std::vector<test::TestMessage> out;
    for (auto& m : edgeClient_.messages())
      if (m.topic.rfind("gateway/zigbeedev/", 0) == 0 && m.topic != listTopic()) out.push_back(std::move(m));
    return out;
  }

  Broker edge_{onHost("127.0.0.2")};
  Broker gw_;
  // Each broker's one client: management lists and events on the edge broker;
  // AP messages, lists from the gateway side and what goes to the APs there.
  TestClient edgeClient_{edge_};
  TestClient apClient_{gw_};
  test::TempDir files_;
  std::unique_ptr<test::StdoutCapture> capture_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<IoTServerConf> conf_ = std::make_shared<IoTServerConf>();
  test::FakeAps aps_;
  test::FakeSink sink_;
  std::unique_ptr<IZigbeeMgmt> mgr_;
  int aps_registered_ = 0;
};

TEST_F(ZigbeeIT, ManagedListsFromEitherBrokerSendWhitelistEntries) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string add = R"({"Oper":0,"Devlist":[)"
                          R"({"Name":"a","Mac":"00:12:4b:00:00:00:00:01","Devtype":"lamp","Apmac":"0a:00:00:00:00:01","StatusReportType":1},)"
                          R"({"Name":"b","Mac":"00:12:4B:00:00:00:00:02","Devtype":"lamp"}]})";
  edgeClient_.publish(listTopic(), add);
  EXPECT_TRUE(apClient_.waitForMessage("zigbee/whitelist/0a:00:00:00:00:01", whitelist("A", kDev1)));
  EXPECT_TRUE(apClient_.waitForMessage("zigbee/whitelist", whitelist("A", kDev2)));
  EXPECT_TRUE(mgr_->GetZigbeeNode(kDev1));

  // Known devices: sent again.
  apClient_.publish(listTopic(), add);
  EXPECT_TRUE(waitUntil([&] { return payloadsOn(apClient_, "zigbee/whitelist/0a:00:00:00:00:01").size() == 2; }));

  // An AP id that cannot be a topic: refused by the bus, which carries on.
  apClient_.publish(listTopic(), R"({"Oper":0,"Devlist":[{"Mac":")" + std::string(kDev3) + R"(","Apmac":"0A:#"}]})");
  apClient_.publish(listTopic(), R"({"Oper":1,"Devlist":[{"Mac":"00:12:4b:00:00:00:00:01","Apmac":"0a:00:00:00:00:01"},)"
                               R"({"Mac":"00:12:4B:00:00:00:00:09","Apmac":"0A:00:00:00:00:02"}]})");
  EXPECT_TRUE(apClient_.waitForMessage("zigbee/whitelist/0a:00:00:00:00:01", whitelist("D", kDev1)));
  EXPECT_TRUE(apClient_.waitForMessage("zigbee/whitelist/0A:00:00:00:00:02", whitelist("D", "00:12:4B:00:00:00:00:09")));
  EXPECT_FALSE(mgr_->GetZigbeeNode(kDev1));
  EXPECT_TRUE(mgr_->GetZigbeeNode(kDev3));
  EXPECT_EQ(countOf(log(), "[zigit][ERROR] refused to publish to invalid topic: zigbee/whitelist/0A:#"), 1u);
  EXPECT_TRUE(edgeClient_.messagesOn(event("offline")).empty());  // a delete is silent
}

TEST_F(ZigbeeIT, QnaAnswersDataAndConfigurationRequests) {
  ASSERT_NO_FATAL_FAILURE(start());
  mgr_->AddZigbeeNode(kDev1, "lamp", kAp1, 1, "a");
  mgr_->AddZigbeeNode(kDev2, "lamp", "", 1, "b");
  mgr_->AddZigbeeNode(kDev3, "lamp", kAp1, 1, "c");
  ASSERT_NO_FATAL_FAILURE(registerAp(kAp2));

  // A new address: the update event, then the online event; the uplink moves.
  ap("zigbee/qnaresp", kAp2, R"({"Mac":"00:12:4b:00:00:00:00:01","Nid":4660,"Type":2})");
  ASSERT_TRUE(edgeClient_.waitForMessage(event("online"), online(kDev1, 4660, 2, kAp2, 30)));
  auto msgs = events();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].topic, event("update"));
  EXPECT_EQ(msgs[0].payload, online(kDev1, 4660, 2, kAp2, 0));

  // The same answer again: nothing. Data: an online event every time, and the
  // whole message to the device's listeners.
  ap("zigbee/qnaresp", kAp2, R"({"Mac":"00:12:4b:00:00:00:00:01","Nid":4660,"Type":2})");
  const std::string data = R"({"Nid":4660,"Mac":")" + std::string(kDev1) + R"(","Data":"AQI="})";
  ap("zigbee/recvdata", kAp2, data);
  ap("zigbee/recvdata", kAp2, data);
  ASSERT_TRUE(waitUntil([&] { return edgeClient_.messagesOn(event("online")).size() == 3; }));
  EXPECT_EQ(events().size(), 4u);
  EXPECT_EQ(sink_.got(), (std::vector<std::pair<std::string, std::string>>{{kDev1, data}, {kDev1, data}}));

  // A device without uplink: the event still has none; then the uplink is the AP of the topic.
  ap("zigbee/recvdata", kAp2, R"({"Nid":1,"Mac":")" + std::string(kDev2) + R"("})");
  EXPECT_TRUE(edgeClient_.waitForMessage(event("online"), online(kDev2, -1, -1, "", 30)));

  // Any AP asking: one entry per device, each to its own uplink.
  ap("zigbee/reqcfg", kAp2, "whatever");
  EXPECT_TRUE(waitUntil([&] { return apClient_.messagesOn(std::string("zigbee/whitelist/") + kAp2).size() == 2; }));
  EXPECT_TRUE(apClient_.waitForMessage(std::string("zigbee/whitelist/") + kAp1, whitelist("A", kDev3)));
  auto toAp2 = payloadsOn(apClient_, std::string("zigbee/whitelist/") + kAp2);
  std::sort(toAp2.begin(), toAp2.end());
  EXPECT_EQ(toAp2, (std::vector<std::string>{whitelist("A", kDev1), whitelist("A", kDev2)}));

  // Once the AP is dropped its topics are not handled: a message there, then
  // one on a registered AP's topic, handled in arrival order.
  ASSERT_NO_FATAL_FAILURE(registerAp(kAp1));
  mgr_->UnRegisterCmd(std::make_shared<ApNode>(kAp2, 0, true, true, 60));
  ASSERT_TRUE(waitUntil([&] {
    size_t before = edgeClient_.messagesOn(event("online")).size();
    ap("zigbee/recvdata", kAp2, data);
    ap("zigbee/recvdata", kAp1, R"({"Mac":")" + std::string(kDev3) + R"("})");
    waitUntil([&] { return edgeClient_.messagesOn(event("online")).size() > before; }, 1s);
    auto now = edgeClient_.messagesOn(event("online"));
    return now.size() == before + 1 && now.back().payload.find(kDev3) != std::string::npos;
  }, 10s));
}

TEST_F(ZigbeeIT, OfflineEvents) {
  conf_->ZigbeeDevLife = 1;
  ASSERT_NO_FATAL_FAILURE(start());
  mgr_->AddZigbeeNode(kDev1, "lamp", kAp1, 1, "a");
  mgr_->AddZigbeeNode(kDev2, "lamp", kAp1, 1, "b");
  ASSERT_NO_FATAL_FAILURE(registerAp(kAp1));
  ap("zigbee/qnaresp", kAp1, R"({"Mac":")" + std::string(kDev1) + R"(","Nid":7,"Type":1})");
  ASSERT_TRUE(edgeClient_.waitForMessage(event("online")));

  // The lifetime runs out: one event; later ticks send nothing more.
  mgr_->ageZigbeeNode();
  ASSERT_TRUE(edgeClient_.waitForMessage(event("offline"), offline(kDev1)));
  mgr_->ageZigbeeNode();
  // Its AP ages out too: offline again, as is the device that was never online.
  mgr_->ZigbeeDevOfflineByAP(kAp1);
  ASSERT_TRUE(waitUntil([&] { return edgeClient_.messagesOn(event("offline")).size() == 3; }));
  // Another device type: offline first.
  mgr_->AddZigbeeNode(kDev2, "plug", kAp1, 1, "b");
  mgr_->AddZigbeeNode(kDev2, "plug", kAp1, 1, "b");
  ASSERT_TRUE(waitUntil([&] { return edgeClient_.messagesOn(event("offline")).size() == 4; }));
  auto got = payloadsOn(edgeClient_, event("offline"));
  EXPECT_EQ(got[0], offline(kDev1));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{offline(kDev1), offline(kDev1), offline(kDev2), offline(kDev2)}));
}


// Everything at once, for the ThreadSanitizer run: the ageing walk probing
// through the real AP table, QNA answers and data on the gateway bus, managed
// lists on both buses, APs added, removed, heartbeating and ageing out, and the
// device look-ups of TCP commands. Afterwards the client list still matches
// the table.
TEST_F(ZigbeeIT, EverythingAtOnce) {
  conf_->ZigbeeDevLife = 2;
  conf_->ZigbeeProbeInterval = 1;
  conf_->ApLife = 2;
  auto ctx = test::makeContext(conf_, logger_, dispatcher(edge_, edgeClient_, "edge"), dispatcher(gw_, apClient_, "gw"));
  auto journal = std::make_shared<test::Journal>();
  IoTServer server;  // only handed on; it has no listeners
  IApManagement apm;
  auto owned = std::make_unique<IZigbeeMgmt>();
  IZigbeeMgmt* zig = owned.get();
  zig->SetClientFilesForTest(files_.file("zigbee_client"), files_.file("etc/config/zigbee_client"));
  apm.SetManagersForTest(std::move(owned), std::make_unique<test::FakeWiot>(journal),
                         std::make_unique<test::FakeBle>(journal));
  apm.Init(ctx, &server);
  apm.Start();

  const std::string apList = std::string(R"({"Oper":0,"Aplist":[{"Mac":")") + kAp1 + R"(","Zigbee":true},{"Mac":")" +
                             kAp2 + R"(","Zigbee":true}]})";
  ASSERT_TRUE(deliverUntil(edgeClient_, std::string("gateway/mgmtedap/") + kOwnId, apList,
                           [&] { return apm.GetApNode(kAp1) && apm.GetApNode(kAp2); }));
  for (const char* ap : {kAp1, kAp2}) {
    const std::string probe = std::string("00:00:00:00:00:00:00:") + (ap == kAp1 ? "21" : "22");
    ASSERT_TRUE(deliverUntil(apClient_, std::string("zigbee/qnaresp/") + ap, R"({"Mac":")" + probe + R"("})",
                             [&] { return countOf(log(), "Can not find zigbee node:" + probe) > 0; }));
  }

  constexpr int kDevices = 40;
  auto devMac = [](int i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "00:12:4B:00:00:00:01:%02X", i);
    return std::string(mac);
  };
  auto list = [&](int oper, int from, int to) {
    std::string l = R"({"Oper":)" + std::to_string(oper) + R"(,"Devlist":[)";
    for (int i = from; i < to; ++i) {
      if (i > from) l += ",";
      l += R"({"Mac":")" + devMac(i) + R"(","Devtype":"t)" + std::to_string(i % 2) + R"(","Apmac":")" +
           (i % 2 ? kAp1 : kAp2) + R"(","StatusReportType":1})";
    }
    return l + "]}";
  };
  edgeClient_.publish(listTopic(), list(0, 0, kDevices));
  ASSERT_TRUE(waitUntil([&] { return zig->sizeForTest() == kDevices; }));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto loop = [&](std::function<void(int)> body) {
    threads.emplace_back([&stop, body] {
      for (int i = 0; i < 400 && !stop; ++i) {
        body(i);
        std::this_thread::sleep_for(2ms);  // pacing, so the brokers keep up
      }
    });
  };
  loop([&](int) { zig->ageZigbeeNode(); });
  loop([&](int) { apm.ageApNode(); });
  loop([&](int i) {
    const char* via = i % 2 ? kAp1 : kAp2;
    ap("zigbee/qnaresp", via, R"({"Mac":")" + devMac(i % kDevices) + R"(","Nid":)" + std::to_string(i % 7) + R"(,"Type":1})");
    ap("zigbee/recvdata", via, R"({"Nid":1,"Mac":")" + devMac((i * 3) % kDevices) + R"(","Data":"x"})");
    if (i % 10 == 0) ap("zigbee/reqcfg", via, "");
    apClient_.publish(std::string("iotheartbeat/") + via, "hb");
  });
  loop([&](int i) {
    int from = i % kDevices, to = std::min(kDevices, from + 5);
    // Changing types and deletes on one broker, adds back on the other.
    edgeClient_.publish(listTopic(), list(i % 3 == 0 ? 1 : 0, from, to));
    apClient_.publish(listTopic(), list(0, from, to));
  });
  loop([&](int i) {
    const std::string ap3 = "0A:00:00:00:00:03";
    edgeClient_.publish(std::string("gateway/mgmtedap/") + kOwnId,
                        R"({"Oper":)" + std::to_string(i % 2) + R"(,"Aplist":[{"Mac":")" + ap3 + R"(","Zigbee":true}]})");
    zig->ZigbeeDevOfflineByAP(i % 2 ? kAp1 : kAp2);
  });
  loop([&](int i) { apm.SendCmd2Zigbee(devMac(i % kDevices), 1, "on"); });
  for (auto& t : threads) test::joinWithin(t, "a thread of the busy loop", test::kStopLimit);

  // Quiet now: once both buses have handled a last list, the file follows the table.
  for (TestClient* c : {&edgeClient_, &apClient_}) {
    size_t before = countOf(log(), "cloud ip is");
    ASSERT_TRUE(deliverUntil(*c, listTopic(), R"({"Oper":2})", [&] { return countOf(log(), "cloud ip is") > before; }));
  }
  // It all happened: probes through online APs, devices coming online, APs ageing out.
  EXPECT_GT(countOf(log(), "Sent qna to AP ("), 0u);
  EXPECT_GT(countOf(log(), "zigbee device is online "), 0u);
  EXPECT_GT(countOf(log(), " offline\n"), 0u);
  quiesce();  // before the AP manager and its Zigbee manager go
  // The ageing threads of both managers still change statuses; each change
  // reaches the file within the rewrite delay.
  std::string mismatch;  // the last entry that differed
  auto fileMatchesTable = [&] {
    auto file = nlohmann::json::parse(test::readFile(files_.file("zigbee_client")), nullptr, false);
    mismatch = file.dump();
    if (!file.is_array() || file.size() != zig->sizeForTest()) return false;
    for (const auto& c : file) {
      mismatch = c.dump();
      auto dev = c["Mac"].is_string() ? zig->GetZigbeeNode(c["Mac"]) : nullptr;
      if (!dev || c["Status"] != dev->Snapshot().Status) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitUntil(fileMatchesTable)) << mismatch;
}

}  // namespace
}  // namespace vemtar
