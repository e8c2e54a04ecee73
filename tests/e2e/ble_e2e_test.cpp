// BLE scanning through the real binary, two real brokers (the edge broker on
// 127.0.0.2, the gateway broker on 127.0.0.1) and real TCP listeners. The
// binary runs with a private /tmp, so its "/tmp/ble_client" lands in a test
// directory instead of the machine's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "iutils/json/jsonrec.h"
#include "support/broker.h"
#include "support/isolate.h"
#include "support/process.h"
#include "support/progdir.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "vemtar/service/blenodes.h"
#include "vemtar/service/tcp_test_util.h"

using namespace vemtar;
using namespace vemtar::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOwnId = "02:00:00:00:00:01";
constexpr const char* kAp1 = "0A:1B:2C:3D:4E:01";
constexpr const char* kAp2 = "0A:1B:2C:3D:4E:02";
constexpr const char* kAp3 = "0A:1B:2C:3D:4E:03";      // managed without BLE
constexpr const char* kFence = "0A:1B:2C:3D:4E:09";    // managed last
constexpr const char* kStranger = "0A:1B:2C:3D:4E:0F";  // never managed
constexpr const char* kDev = "c0:ff:ee:00:00:01";
const std::string kScanTopic = std::string("gateway/ble/scanning/") + kOwnId;

std::string rec(const std::string& mac, int64_t rssi, const std::string& data, const std::string& name = "tag") {
  return R"({"DevMac":")" + mac + R"(","Rssi":)" + std::to_string(rssi) + R"(,"Data":")" + data +
         R"(","AddrType":1,"EventType":0,"Name":")" + name + R"("})";
}

class BleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privateRootAvailable()) GTEST_SKIP() << "needs root and unshare for a private /tmp";
    mgmt_.subscribe("gateway/ble/scanning/#");
    ap_.subscribe("iothbresp/#");
    port_ = freeLoopbackPort();
    dir_.writeConfig({{"vemtar.identifier", kOwnId},
                      {"vemtar.bind", "127.0.0.1"},
                      {"vemtar.port", std::to_string(port_)},
                      {"loglevel.level", "4"},
                      {"mqtt.host", edge_.host()},
                      {"mqtt.port", std::to_string(edge_.port())},
                      {"mqttgw.host", gw_.host()},
                      {"mqttgw.port", std::to_string(gw_.port())}});
    proc_ = std::make_unique<Process>(inPrivateRoot(dir_.argv(), tmp_.path(), etc_.path(), {dir_.path()}),
                                      dir_.path());
    ASSERT_TRUE(proc_->waitOut("iot service will be running(", 20s)) << proc_->out() << proc_->err();
  }
  void TearDown() override {
    if (!proc_) return;
    proc_->stop();  // fails the test on a sanitizer report
    if (HasFailure())
      std::cout << "---- service output ----\n" << proc_->out() << "---- stderr ----\n" << proc_->err() << "----\n";
  }

  std::string out() const { return proc_->out(); }
  void manage(int oper, const std::string& entries) {
    mgmt_.publish(std::string("gateway/mgmtedap/") + kOwnId,
                  R"({"Oper":)" + std::to_string(oper) + R"(,"Aplist":[)" + entries + "]}");
  }
  // Heartbeats until one is answered: every subscription the service asked
  // for before that AP's heartbeat topic is then in place.
  bool answered(const std::string& mac) {
    return waitUntil([&] {
      ap_.publish("iotheartbeat/" + mac, "hb");
      return waitUntil([&] { return !ap_.messagesOn("iothbresp/" + mac).empty(); }, 300ms);
    }, 20s, 1ms);
  }
  void scan(const std::string& ap, const std::vector<std::string>& records) {
    std::string payload = "[";
    for (size_t i = 0; i < records.size(); ++i) payload += (i ? "," : "") + records[i];
    ap_.publish("ble/scanning/" + ap, payload + "]");
  }
  size_t lists() { return mgmt_.messagesOn(kScanTopic).size(); }
  // The next scan list from now on.
  std::string nextList(std::chrono::milliseconds timeout = 10s) {
    size_t before = lists();
    if (!waitUntil([&] { return lists() > before; }, timeout)) return "";
    return mgmt_.messagesOn(kScanTopic)[before].payload;
  }
  static const BleScanNode* find(const BleScanList& l, const std::string& mac) {
    for (const auto& n : l.BleScanDevList)
      if (n.Mac == mac) return &n;
    return nullptr;
  }

  Broker edge_{onHost("127.0.0.2")};
  Broker gw_;
  TestClient mgmt_{edge_};
  TestClient ap_{gw_};
  ProgramDir dir_;
  TempDir tmp_, etc_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

TEST_F(BleE2E, ScanListsBestApPushesAndAgeing) {
  // Sent again until taken: the service's own subscription may still be on its
  // way. The fence comes last, so its heartbeat topic is asked for after the
  // BLE topics of the others.
  ASSERT_TRUE(waitUntil([&] {
    manage(0, std::string(R"({"Mac":")") + kAp1 + R"(","Ble":true},{"Mac":")" + kAp2 + R"(","Ble":true},)" +
                  R"({"Mac":")" + kAp3 + R"("},{"Mac":")" + kFence + R"("})");
    return waitUntil([&] { return countOf(out(), std::string("register heartbeat from: ") + kFence) == 1; }, 300ms);
  }, 20s, 1ms));
  ASSERT_TRUE(answered(kFence));
  EXPECT_EQ(countOf(out(), std::string("register from command: ble/scanning/") + kAp1 + "\n"), 1u);
  EXPECT_EQ(countOf(out(), std::string("register from command: ble/scanning/") + kAp2 + "\n"), 1u);
  EXPECT_EQ(countOf(out(), "register from command: ble/scanning/" + std::string(kAp3)), 0u);

  // Best-AP listeners: one under the MAC as the APs report it, one in upper case.
  TestConn lower(port_), upper(port_);
  ASSERT_TRUE(lower.ok() && upper.ok());
  ASSERT_TRUE(lower.sendAll(std::string(R"({"CmdKey":5,"CmdValue":")") + kDev + "\"}\n"));
  ASSERT_TRUE(upper.sendAll(R"({"CmdKey":5,"CmdValue":"C0:FF:EE:00:00:01"})" "\n"));
  ASSERT_TRUE(waitUntil([&] { return countOf(out(), "command received: ") == 2; }));

  // A window pass has just run when a list arrives: the burst below then falls
  // into one window.
  ASSERT_TRUE(waitUntil([&] {
    scan(kAp1, {rec("c0:ff:ee:00:00:77", -90, "")});
    return !nextList(7s).empty();
  }, 30s, 1ms));
  int64_t t0 = std::time(nullptr);
  scan(kAp1, {rec(kDev, -48, "old"), rec(kDev, -70, "a1"), rec("not-a-mac", -80, "")});
  scan(kAp2, {rec(kDev, -55, "b1")});
  scan(kAp1, {rec(kDev, -65, "a2")});
  scan(kAp3, {rec("c0:ff:ee:00:00:33", -30, "")});
  scan(kStranger, {rec("c0:ff:ee:00:00:44", -30, "")});

  std::string text = nextList(8s);
  ASSERT_NE(text, "");
  BleScanList list;
  ASSERT_EQ(json::Decode(text, list), "");
  EXPECT_EQ(text, json::Encode(list));  // compact, keys in declaration order
  const BleScanNode* dev = find(list, kDev);
  ASSERT_TRUE(dev) << text;
  EXPECT_EQ(dev->Name, "tag");
  std::map<std::string, BleScanApNode> byAp;
  for (const auto& e : dev->Aplist) byAp[e.ApMac] = e;
  ASSERT_EQ(byAp.size(), 2u) << text;
  EXPECT_EQ(byAp[kAp1].Rssi, -65);
  EXPECT_EQ(byAp[kAp2].Rssi, -55);
  for (const auto& [ap, e] : byAp) {
    EXPECT_EQ(e.Data, "") << ap;
    EXPECT_GE(e.ScanningTime, t0 - 1) << ap;
    EXPECT_LE(e.ScanningTime, std::time(nullptr)) << ap;
  }
  EXPECT_TRUE(find(list, "not-a-mac"));
  EXPECT_FALSE(find(list, "c0:ff:ee:00:00:33"));
  EXPECT_FALSE(find(list, "c0:ff:ee:00:00:44"));
  EXPECT_EQ(countOf(out(), std::string("BleGetScanning Topic: ble/scanning/") + kStranger), 0u);
  EXPECT_EQ(countOf(out(), "Invalid mac addr:  not-a-mac\n"), 2u);  // looked up, then created
  EXPECT_EQ(tmp_.read("ble_client"), text);

  // The best AP is AP2: the highest latest RSSI, with that record's Data.
  std::string pushed = lower.readFor(0ms);
  ASSERT_TRUE(waitUntil([&] {
    pushed += lower.readFor(100ms);
    return !pushed.empty() && pushed.back() == '}';
  }, 8s));
  BleDevNodeEvt evt;
  ASSERT_EQ(json::Decode(pushed, evt), "") << pushed;
  EXPECT_EQ(pushed, json::Encode(evt));
  EXPECT_EQ(evt.BleMac, kDev);
  EXPECT_EQ(evt.BleName, "tag");
  ASSERT_EQ(evt.ApNode.size(), 1u);
  EXPECT_EQ(evt.ApNode[0].ApMac, kAp2);
  EXPECT_EQ(evt.ApNode[0].Rssi, -55);
  EXPECT_EQ(evt.ApNode[0].Data, "b1");
  EXPECT_EQ(evt.ApNode[0].ScanningTime, byAp[kAp2].ScanningTime);
  EXPECT_EQ(upper.readFor(1s), "");

  // Reports stop: so do scan lists, and the file stays as it was.
  EXPECT_EQ(nextList(7s), "");
  EXPECT_EQ(tmp_.read("ble_client"), text);

  // More than 10 ticks later the device has left the table: its MAC makes a new one.
  ASSERT_TRUE(waitUntil([&] { return std::time(nullptr) >= t0 + 20; }, 25s, 100ms));
  scan(kAp1, {rec("not-a-mac", -80, "")});
  EXPECT_TRUE(waitUntil([&] { return countOf(out(), "Invalid mac addr:  not-a-mac\n") == 4; }));

  // A removed AP's reports change nothing.
  manage(1, std::string(R"({"Mac":")") + kAp2 + R"("})");
  manage(0, std::string(R"({"Mac":"0A:1B:2C:3D:4E:0A"})"));
  ASSERT_TRUE(answered("0A:1B:2C:3D:4E:0A"));
  size_t from = lists();
  scan(kAp2, {rec("c0:ff:ee:00:00:55", -30, "")});
  scan(kAp1, {rec("c0:ff:ee:00:00:56", -30, "")});
  auto since = [&] {
    std::string all;
    auto msgs = mgmt_.messagesOn(kScanTopic);
    for (size_t i = from; i < msgs.size(); ++i) all += msgs[i].payload;
    return all;
  };
  ASSERT_TRUE(waitUntil([&] { return since().find("c0:ff:ee:00:00:56") != std::string::npos; }, 14s));
  EXPECT_EQ(since().find("c0:ff:ee:00:00:55"), std::string::npos) << since();
}

}  // namespace
