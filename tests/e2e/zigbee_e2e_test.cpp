// Zigbee device management of the real binary against two real brokers: the
// edge broker on 127.0.0.2 (or no edge broker at all under local management)
// and the gateway broker on 127.0.0.1. The binary runs with a private /tmp and
// /etc, so its client files land in test directories. A management client
// publishes on the edge broker, AP clients on the gateway broker, and a TCP
// client talks to the service's listener port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/broker.h"
#include "support/isolate.h"
#include "support/process.h"
#include "support/progdir.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/watchdog.h"
#include "vemtar/service/tcp_test_util.h"

using namespace vemtar::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOwnId = "02:00:00:00:00:01";
constexpr const char* kAp1 = "0A:1B:2C:3D:4E:01";
constexpr const char* kAp2 = "0A:1B:2C:3D:4E:02";
constexpr const char* kAp3 = "0A:1B:2C:3D:4E:03";  // Zigbee type 1: no broadcast probes
constexpr const char* kDev1 = "00:12:4B:00:00:00:00:01";
constexpr const char* kDev2 = "00:12:4B:00:00:00:00:02";

std::string whitelist(const std::string& mac) { return R"({"Action":"A","Value":")" + mac + R"("})"; }

// Entries of the client list file by MAC: status, or -1 when absent.
std::map<std::string, int> listStatuses(const std::string& text) {
  std::map<std::string, int> out;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& c : doc) out[c.value("Mac", "")] = c.value("Status", -1);
  return out;
}

class ZigbeeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privateRootAvailable()) GTEST_SKIP() << "needs root and unshare for a private /tmp and /etc";
    apClient_.subscribe("zigbee/#");
    apClient_.subscribe("iothbresp/#");
    edgeClient_.subscribe("gateway/zigbeedev/#");
  }
  void TearDown() override {
    stopHeartbeats();
    if (!proc_) return;
    proc_->stop();  // fails the test on a sanitizer report
    if (HasFailure())
      std::cout << "---- service output ----\n" << proc_->out() << "---- stderr ----\n" << proc_->err() << "----\n";
  }

  std::map<std::string, std::string> config(const std::string& edgeHost) {
    return {{"vemtar.identifier", kOwnId},
            {"vemtar.port", std::to_string(port_)},
            {"vemtar.aplife", "4"},
            {"vemtar.zigbeedevlife", "3"},
            {"vemtar.zigbeeprobeinterval", "1"},
            {"loglevel.level", "4"},
            {"mqtt.host", edgeHost},
            {"mqtt.port", std::to_string(edge_.port())},
            {"mqttgw.host", gw_.host()},
            {"mqttgw.port", std::to_string(gw_.port())}};
  }
  void startService() {
    proc_ = std::make_unique<Process>(inPrivateRoot(dir_.argv(), tmp_.path(), etc_.path(), {dir_.path()}), dir_.path());
    ASSERT_TRUE(proc_->waitOut("iot service will be running(", 20s)) << proc_->out() << proc_->err();
  }
  std::string out() const { return proc_ ? proc_->out() : ""; }
  std::string listFile() const { return tmp_.read("zigbee_client"); }
  std::string cfgFile() const { return etc_.read("config/zigbee_client"); }

  // Publishes until pred holds: the service's subscriptions may still be on their way.
  bool deliverUntil(TestClient& c, const std::string& topic, const std::string& payload,
                    const std::function<bool()>& pred) {
    return waitUntil([&] {
      c.publish(topic, payload);
      return waitUntil(pred, 300ms);
    }, 20s, 1ms);
  }
  std::vector<std::string> payloadsOn(TestClient& c, const std::string& topic) {
    std::vector<std::string> v;
    for (const auto& m : c.messagesOn(topic)) v.push_back(m.payload);
    return v;
  }

  // Heartbeats for the APs in beating_ twice a second, from a thread of the test.
  void heartbeat(const std::string& ap, bool on) {
    std::lock_guard lk(hbMu_);
    if (on) beating_.insert(ap);
    else beating_.erase(ap);
    if (!hbThread_.joinable()) {
      hbThread_ = std::thread([this] {
        while (!hbStop_) {
          std::set<std::string> aps;
          {
            std::lock_guard lk(hbMu_);
            aps = beating_;
          }
          for (const auto& a : aps) apClient_.publish("iotheartbeat/" + a, "hb");
          std::this_thread::sleep_for(500ms);  // pacing
        }
      });
    }
  }
  void stopHeartbeats() {
    hbStop_ = true;
    joinWithin(hbThread_, "the heartbeat thread");
  }

  Broker edge_{onHost("127.0.0.2")};
  Broker gw_;
  TestClient edgeClient_{edge_};
  TestClient apClient_{gw_};
  ProgramDir dir_;
  TempDir tmp_, etc_;
  int port_ = freeLoopbackPort();
  std::unique_ptr<Process> proc_;

  std::mutex hbMu_;  // guards beating_
  std::set<std::string> beating_;
  std::atomic<bool> hbStop_{false};
  std::thread hbThread_;
};

TEST_F(ZigbeeE2E, ManagedDevicesProbesEventsDataAndAgeing) {
  dir_.writeConfig(config(edge_.host()));
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string online = std::string("gateway/zigbeedev/online/") + kOwnId;
  const std::string offline = std::string("gateway/zigbeedev/offline/") + kOwnId;

  // Three online APs; the third of Zigbee type 1.
  ASSERT_TRUE(deliverUntil(edgeClient_, std::string("gateway/mgmtedap/") + kOwnId,
                           std::string(R"({"Oper":0,"Aplist":[{"Mac":")") + kAp1 + R"(","Zigbee":true},{"Mac":")" +
                               kAp2 + R"(","Zigbee":true},{"Mac":")" + kAp3 + R"(","Zigbee":true,"ZigbeeType":1}]})",
                           [&] { return countOf(out(), std::string("register heartbeat from: ") + kAp3) == 1; }));
  for (const char* ap : {kAp1, kAp2, kAp3}) heartbeat(ap, true);
  ASSERT_TRUE(waitUntil([&] { return countOf(out(), std::string("AP ") + kAp3 + ", online") == 1; }, 10s));

  // A lower-case device MAC, probed through AP1; a device that reports by
  // itself on an AP named in lower case; one on an AP id that cannot be a topic.
  const std::string list =
      std::string(R"({"Oper":0,"Devlist":[{"Name":"lamp","Mac":"00:12:4b:00:00:00:00:01","Devtype":"l","Apmac":")") +
      kAp1 + R"(","StatusReportType":1},)"
             R"({"Name":"plug","Mac":")" + kDev2 + R"(","Devtype":"p","Apmac":"0a:1b:2c:3d:4e:02"},)"
             R"({"Name":"odd","Mac":"00:12:4B:00:00:00:00:03","Devtype":"p","Apmac":"0A:#"}]})";
  edgeClient_.publish(std::string("gateway/zigbeedev/") + kOwnId, list);
  ASSERT_TRUE(apClient_.waitForMessage(std::string("zigbee/whitelist/") + kAp1, whitelist(kDev1), 10s));
  EXPECT_TRUE(apClient_.waitForMessage("zigbee/whitelist/0a:1b:2c:3d:4e:02", whitelist(kDev2)));
  ASSERT_TRUE(waitUntil([&] { return listStatuses(listFile()).size() == 3; }, 2s)) << listFile();
  EXPECT_EQ(listStatuses(listFile())[kDev1], 0);

  // Probes: six to the uplink AP, one a second, then to every online AP of type 0.
  const std::string qna = std::string(R"({"Mac":")") + kDev1 + R"("})";
  ASSERT_TRUE(apClient_.waitForMessage(std::string("zigbee/qna/") + kAp1, qna, 5s));
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return payloadsOn(apClient_, std::string("zigbee/qna/") + kAp1).size() == 6; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 4s);
  EXPECT_TRUE(apClient_.messagesOn(std::string("zigbee/qna/") + kAp2).empty());
  ASSERT_TRUE(waitUntil([&] { return payloadsOn(apClient_, std::string("zigbee/qna/") + kAp2).size() >= 2; }, 5s));
  EXPECT_GE(payloadsOn(apClient_, std::string("zigbee/qna/") + kAp1).size(), 7u);
  EXPECT_TRUE(apClient_.messagesOn(std::string("zigbee/qna/") + kAp3).empty());
  for (const auto& m : apClient_.messages())
    if (m.topic.rfind("zigbee/qna/", 0) == 0) {
      EXPECT_EQ(m.payload, qna) << m.topic;
    }

  // A QNA answer with a new address: the update event, then the online event
  // with the configured lifetime; the file shows the device online.
  apClient_.publish(std::string("zigbee/qnaresp/") + kAp2, std::string(R"({"Mac":")") + kDev1 + R"(","Nid":4660,"Type":2})");
  const std::string event =
      std::string(R"({"Devlist":[{"Mac":")") + kDev1 + R"(","Nid":4660,"Type":2,"Apmac":")" + kAp2 + R"(","Lifetime":)";
  ASSERT_TRUE(edgeClient_.waitForMessage(online, event + "3}]}"));
  auto events = edgeClient_.messages();
  std::vector<std::string> kinds;
  for (const auto& m : events)
    if (m.topic.rfind("gateway/zigbeedev/", 0) == 0 && m.topic != std::string("gateway/zigbeedev/") + kOwnId)
      kinds.push_back(m.topic + " " + m.payload);
  EXPECT_EQ(kinds, (std::vector<std::string>{std::string("gateway/zigbeedev/update/") + kOwnId + " " + event + "0}]}",
                                             online + " " + event + "3}]}"}));
  EXPECT_TRUE(waitUntil([&] { return listStatuses(listFile())[kDev1] == 1; }, 2s)) << listFile();

  // Data reaches a TCP listener of the device byte for byte.
  TestConn conn(port_);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.sendAll(std::string(R"({"CmdKey":1,"CmdValue":")") + kDev1 + "\"}\n"));
  const std::string data = std::string(R"({ "Nid":4660, "Mac":")") + kDev1 + R"(", "Data":"AQID\u00e9" })";
  std::string got;
  ASSERT_TRUE(waitUntil([&] {
    apClient_.publish(std::string("zigbee/recvdata/") + kAp2, data);
    got += conn.readFor(300ms);
    return !got.empty();
  }, 10s));
  EXPECT_EQ(got.substr(0, data.size()), data);

  // A device command goes to the uplink AP with the device's address.
  ASSERT_TRUE(conn.sendAll(std::string(R"({"CmdKey":9,"CmdValue":"{\"Mac\":\")") + kDev1 +
                           R"(\",\"DataType\":2,\"Data\":\"on\"}"})" + "\n"));
  EXPECT_TRUE(apClient_.waitForMessage(std::string("zigbee/senddata/") + kAp2,
                                       std::string(R"({"Type":2,"Data":"on","Nid":4660,"Mac":")") + kDev1 + R"("})"));

  // A configuration request from any AP: each device's entry to its own uplink.
  apClient_.publish(std::string("zigbee/reqcfg/") + kAp3, "{}");
  EXPECT_TRUE(waitUntil([&] { return payloadsOn(apClient_, std::string("zigbee/whitelist/") + kAp2).size() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return payloadsOn(apClient_, "zigbee/whitelist/0a:1b:2c:3d:4e:02").size() == 2; }));
  EXPECT_EQ(payloadsOn(apClient_, std::string("zigbee/whitelist/") + kAp2), std::vector<std::string>{whitelist(kDev1)});
  EXPECT_TRUE(apClient_.messagesOn(std::string("zigbee/whitelist/") + kAp3).empty());

  // Silence: offline after the device lifetime.
  ASSERT_TRUE(edgeClient_.waitForMessage(offline, std::string(R"({"Mac":")") + kDev1 + R"("})", 10s));
  EXPECT_TRUE(waitUntil([&] { return listStatuses(listFile())[kDev1] == 0; }, 2s)) << listFile();

  // Its uplink AP ages out: offline again, though it is offline already.
  heartbeat(kAp2, false);
  ASSERT_TRUE(waitUntil([&] { return edgeClient_.messagesOn(offline).size() == 2; }, 10s));
  EXPECT_EQ(edgeClient_.messagesOn(offline).size(), 2u);
  EXPECT_EQ(countOf(out(), std::string("AP ") + kAp2 + " offline"), 1u);
  EXPECT_EQ(countOf(out(), "[ERROR] refused to publish to invalid topic: zigbee/whitelist/0A:#"), 2u);
}

TEST_F(ZigbeeE2E, LocalManagementRestoresTheDevicesAfterARestart) {
  // No edge broker: lists come from the gateway broker, and the gateway's own AP
  // (its model carries a radio) answers for the devices.
  const std::string self = "02:00:00:00:00:0A";
  auto conf = config("localhost");
  conf["vemtar.identifier"] = self;
  conf["vemtar.zigbeedevlife"] = "1000";
  conf["vemtar.zigbeeprobeinterval"] = "1000";
  dir_.writeConfig(conf, {{"systemid", self}, {"systemmodel", "QRTHB-4812"}});
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(countOf(out(), "[INFO] cloud ip is localhost"), 1u);
  EXPECT_EQ(countOf(out(), "[ERROR] failed to load local zigbee client file:/etc/config/zigbee_client error: "), 1u);
  EXPECT_EQ(listFile(), "");

  const std::string listTopic = "gateway/zigbeedev/" + self;
  const std::string list = R"({"Oper":0,"Devlist":[{"Name":"b","Mac":")" + std::string(kDev2) + R"(","Devtype":"p","Apmac":")" +
                           self + R"("},{"Name":"a","Mac":")" + kDev1 + R"(","Devtype":"l","Apmac":")" + self +
                           R"(","StatusReportType":1}]})";
  ASSERT_TRUE(deliverUntil(apClient_, listTopic, list, [&] { return !cfgFile().empty(); }));
  auto cfg = nlohmann::ordered_json::parse(cfgFile());
  std::vector<std::string> keys, fields;
  for (auto& [k, v] : cfg.items()) keys.push_back(k);
  for (auto& [k, v] : cfg[kDev1].items()) fields.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{kDev1, kDev2}));
  EXPECT_EQ(fields, (std::vector<std::string>{"Name", "MacAddr", "Role", "NetworkAdd", "QnaReqRetryCount", "DevType",
                                              "UplinkApMac", "PreferApMac", "Rssi", "Status", "Lifetime", "ProbeHolder",
                                              "StatusReportType"}));

  // Online with an address and a role; the next list writes them.
  ASSERT_TRUE(deliverUntil(apClient_, "zigbee/qnaresp/" + self, R"({"Mac":")" + std::string(kDev1) + R"(","Nid":291,"Type":1})",
                           [&] { return countOf(out(), std::string("zigbee device is online ") + kDev1) == 1; }));
  apClient_.publish(listTopic, R"({"Oper":2})");
  ASSERT_TRUE(waitUntil([&] { return nlohmann::json::parse(cfgFile())[kDev1]["Status"] == 1; }));
  auto before = nlohmann::json::parse(cfgFile());
  EXPECT_EQ(before[kDev1]["NetworkAdd"], 291);
  EXPECT_EQ(before[kDev1]["Role"], 1);
  EXPECT_EQ(before[kDev1]["PreferApMac"], self);

  // Restart: the table comes back from the file, and the client list is
  // written from it at once.
  proc_->stop();
  ASSERT_EQ(::unlink(tmp_.file("zigbee_client").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(countOf(out(), "[INFO] loading local zigbee client!"), 1u);
  EXPECT_EQ(countOf(out(), "################# {"), 2u);
  ASSERT_TRUE(waitUntil([&] { return listStatuses(listFile()).size() == 2; }, 2s)) << listFile();
  EXPECT_EQ(listStatuses(listFile())[kDev1], 1);
  EXPECT_EQ(listStatuses(listFile())[kDev2], 0);

  const std::string written = cfgFile();
  ASSERT_TRUE(deliverUntil(apClient_, listTopic, R"({"Oper":2})", [&] { return cfgFile() != written; }));
  auto after = nlohmann::json::parse(cfgFile());
  for (const char* dev : {kDev1, kDev2}) {
    SCOPED_TRACE(dev);
    for (const char* field : {"Name", "MacAddr", "Role", "NetworkAdd", "DevType", "UplinkApMac", "Rssi", "Status",
                              "StatusReportType"})
      EXPECT_EQ(after[dev][field], before[dev][field]) << field;
    EXPECT_EQ(after[dev]["QnaReqRetryCount"], 0);
    EXPECT_EQ(after[dev]["PreferApMac"], "");
  }
  EXPECT_EQ(after[kDev2]["Lifetime"], 1000);  // offline: not counting
  EXPECT_LE(after[kDev1]["Lifetime"], 1000);   // online: counting down from the configured lifetime
  EXPECT_GT(after[kDev1]["Lifetime"], 900);
  // The address is the one a device command now carries.
  TestConn conn(port_);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.sendAll(std::string(R"({"CmdKey":9,"CmdValue":"{\"Mac\":\")") + kDev1 +
                           R"(\",\"DataType\":1,\"Data\":\"x\"}"})" + "\n"));
  EXPECT_TRUE(apClient_.waitForMessage("zigbee/senddata/" + self,
                                       std::string(R"({"Type":1,"Data":"x","Nid":291,"Mac":")") + kDev1 + R"("})"));
}

}  // namespace
