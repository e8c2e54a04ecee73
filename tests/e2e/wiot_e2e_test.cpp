// Wi-Fi IoT stations through the real binary and two real brokers: the edge
// broker on 127.0.0.2 (so the service does connect to it) carries the managed
// AP and station lists; on the gateway broker a client plays the APs, reporting
// stations and reading what the service sends them; a TCP client registers for
// station data and sends data to stations.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/process.h"
#include "support/progdir.h"
#include "support/wait.h"
#include "vemtar/service/tcp_test_util.h"

using namespace vemtar::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOwnId = "02:00:00:00:00:01";
constexpr const char* kAp1 = "0A:1B:2C:3D:4E:01";
constexpr const char* kAp2 = "0A:1B:2C:3D:4E:02";
constexpr const char* kSta = "02:11:22:33:44:55";

std::string request(int64_t code, const std::string& value) {
  return nlohmann::json{{"CmdKey", code}, {"CmdValue", value}}.dump() + "\n";
}
std::string sendData(const std::string& mac, const std::string& proto, int64_t port, const std::string& data) {
  return request(11, nlohmann::json{{"Mac", mac}, {"Proto", proto}, {"Port", port}, {"Data", data}}.dump());
}
std::string staMsg(const std::string& mac) { return R"({"Mac":")" + mac + R"("})"; }
std::string protoMsg(const std::string& mac, const std::string& proto, int64_t port, bool enable) {
  return R"({"Mac":")" + mac + R"(","Proto":")" + proto + R"(","Port":)" + std::to_string(port) +
         R"(,"Enable":)" + (enable ? "true" : "false") + "}";
}

class WiotE2E : public ::testing::Test {
 protected:
  void startService(const std::string& aplife) {
    tcpPort_ = freeLoopbackPort();
    dir_.writeConfig({{"vemtar.identifier", kOwnId},
                      {"vemtar.bind", "127.0.0.1"},
                      {"vemtar.port", std::to_string(tcpPort_)},
                      {"vemtar.aplife", aplife},
                      {"loglevel.level", "4"},
                      {"mqtt.host", edge_.host()},
                      {"mqtt.port", std::to_string(edge_.port())},
                      {"mqttgw.host", gw_.host()},
                      {"mqttgw.port", std::to_string(gw_.port())}});
    proc_ = std::make_unique<Process>(dir_.argv(), dir_.path());
    ASSERT_TRUE(proc_->waitOut("iot service will be running(", 20s)) << proc_->out() << proc_->err();
  }
  void TearDown() override {
    if (!proc_) return;
    proc_->stop();  // fails the test on a sanitizer report
    if (HasFailure())
      std::cout << "---- service output ----\n" << proc_->out() << "---- stderr ----\n" << proc_->err() << "----\n";
  }

  std::string out() const { return proc_ ? proc_->out() : ""; }
  size_t lines(const std::string& text) const { return countOf(out(), text + "\n"); }

  // Publishes until pred holds: the service's subscriptions may still be on their way.
  bool publishUntil(TestClient& c, const std::string& topic, const std::string& payload,
                    const std::function<bool()>& pred) {
    return waitUntil([&] {
      c.publish(topic, payload);
      return waitUntil(pred, 300ms);
    }, 20s, 1ms);
  }
  void manageAps(const std::vector<std::string>& aps) {
    std::string list = R"({"Oper":0,"Aplist":[)";
    for (size_t i = 0; i < aps.size(); ++i) list += (i ? "," : "") + staMsg(aps[i]);
    list += "]}";
    ASSERT_TRUE(publishUntil(mgmt_, std::string("gateway/mgmtedap/") + kOwnId, list,
                             [&] { return lines("register heartbeat from: " + aps.back()) == 1; }));
  }
  void listStation(const std::string& mac, const std::string& proto, int64_t port) {
    std::string list = R"({"Oper":0,"Devlist":[{"Mac":")" + mac + R"(","Proto":")" + proto + R"(","Port":)" +
                       std::to_string(port) + R"(,"Apmac":""}]})";
    ASSERT_TRUE(publishUntil(mgmt_, std::string("gateway/wiotdev/") + kOwnId, list,
                             [&] { return lines("The wiot mac address is: " + mac) >= 1; }));
  }
  // What went to the APs' protocol topic, in arrival order.
  std::vector<std::pair<std::string, std::string>> protoMessages() {
    std::vector<std::pair<std::string, std::string>> res;
    for (const auto& m : ap_.messages())
      if (m.topic.rfind("wifiap/wiotsta/", 0) == 0) res.emplace_back(m.topic, m.payload);
    return res;
  }
  size_t countOn(const std::string& topic) { return ap_.messagesOn(topic).size(); }
  std::string heartbeat(const std::string& mac) {
    size_t before = ap_.messagesOn(std::string("iothbresp/") + mac).size();
    bool ok = publishUntil(ap_, std::string("iotheartbeat/") + mac, "hb",
                           [&] { return ap_.messagesOn(std::string("iothbresp/") + mac).size() > before; });
    return ok ? ap_.messagesOn(std::string("iothbresp/") + mac)[before].payload : "<none>";
  }

  Broker edge_{onHost("127.0.0.2")};
  Broker gw_;
  TestClient mgmt_{edge_};
  TestClient ap_{gw_};
  ProgramDir dir_;
  std::unique_ptr<Process> proc_;
  int tcpPort_ = 0;
};

using Msgs = std::vector<std::pair<std::string, std::string>>;

TEST_F(WiotE2E, StationFollowedAcrossApsWithProtocolAndDataBothWays) {
  ap_.subscribe("wifiap/#");
  ASSERT_NO_FATAL_FAILURE(startService("0"));
  ASSERT_NO_FATAL_FAILURE(manageAps({kAp1, kAp2}));
  ASSERT_NO_FATAL_FAILURE(listStation(kSta, "coap", 5683));
  const std::string at1 = std::string("wifiap/wiotsta/") + kAp1, at2 = std::string("wifiap/wiotsta/") + kAp2;

  // Online at AP1: the enable goes to AP1.
  ASSERT_TRUE(publishUntil(ap_, std::string("station/online/") + kAp1, staMsg(kSta), [&] { return countOn(at1) > 0; }));
  EXPECT_EQ(protoMessages(), (Msgs{{at1, protoMsg(kSta, "coap", 5683, true)}}));

  // Online at AP2: the disable to AP1, then the enable to AP2.
  ASSERT_TRUE(publishUntil(ap_, std::string("station/online/") + kAp2, staMsg(kSta), [&] { return countOn(at2) > 0; }));
  ASSERT_TRUE(waitUntil([&] { return protoMessages().size() >= 3; }));
  EXPECT_EQ(protoMessages(), (Msgs{{at1, protoMsg(kSta, "coap", 5683, true)},
                                   {at1, protoMsg(kSta, "coap", 5683, false)},
                                   {at2, protoMsg(kSta, "coap", 5683, true)}}));
  EXPECT_EQ(lines(std::string("wiot device ") + kSta + " roming from " + kAp1 + " to " + kAp2), 1u);

  // Offline reported by AP1: the disable goes to the uplink AP, AP2.
  ASSERT_TRUE(publishUntil(ap_, std::string("station/offline/") + kAp1, staMsg(kSta), [&] { return countOn(at2) > 1; }));
  EXPECT_EQ(protoMessages().size(), 4u);
  EXPECT_EQ(protoMessages().back(), (std::pair<std::string, std::string>{at2, protoMsg(kSta, "coap", 5683, false)}));

  // Back online at AP1; a TCP client registers for the station's data (code 7)
  // and sends data to it (code 11). Requests of one client are handled in order,
  // so once the data has gone out the registration is in place.
  ap_.publish(std::string("station/online/") + kAp1, staMsg(kSta));
  ASSERT_TRUE(waitUntil([&] { return countOn(at1) == 3; }));
  EXPECT_EQ(ap_.messagesOn(at1).back().payload, protoMsg(kSta, "coap", 5683, true));
  TestConn conn(tcpPort_);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.sendAll(request(7, kSta) + sendData(kSta, "http", 8080, "hello")));
  const std::string snd1 = std::string("wifiap/wiotsnd/") + kAp1;
  ASSERT_TRUE(ap_.waitForMessage(snd1, R"({"Mac":"02:11:22:33:44:55","Proto":"http","Port":8080,"Data":"hello"})", 10s));

  // Station data reaches the TCP client byte for byte.
  const std::string data = R"({ "Mac": "02:11:22:33:44:55", "Data": "t=21.5" })";
  ap_.publish(std::string("wifiap/wiotrcv/") + kAp1, data);
  EXPECT_EQ(conn.readN(data.size(), 10s), data);
  // ... and is not sent back down: a later publication of the service arrives
  // after any it would have made for the data.
  ASSERT_TRUE(conn.sendAll(sendData(kSta, "http", 8080, "fence")));
  ASSERT_TRUE(ap_.waitForMessage(snd1, R"({"Mac":"02:11:22:33:44:55","Proto":"http","Port":8080,"Data":"fence"})", 10s));
  for (const auto& m : ap_.messages()) {
    if (m.topic.rfind("wifiap/wiotrcv/", 0) == 0) continue;  // the AP's own report
    EXPECT_EQ(m.payload.find("t=21.5"), std::string::npos) << m.topic;
  }
  EXPECT_EQ(conn.readFor(300ms), "");
}

// An AP that ages out takes its stations offline without a message; the next
// online report sends the enable again.
TEST_F(WiotE2E, AgedOutApTakesItsStationsOfflineSilently) {
  ap_.subscribe("wifiap/#");
  ap_.subscribe("iothbresp/#");
  ASSERT_NO_FATAL_FAILURE(startService("2"));
  ASSERT_NO_FATAL_FAILURE(manageAps({kAp1}));
  ASSERT_NO_FATAL_FAILURE(listStation(kSta, "coap", 5683));
  const std::string at1 = std::string("wifiap/wiotsta/") + kAp1;
  const std::string enable = protoMsg(kSta, "coap", 5683, true);

  ASSERT_TRUE(publishUntil(ap_, std::string("station/online/") + kAp1, staMsg(kSta), [&] { return countOn(at1) > 0; }));
  // The heartbeat restarts the AP's lifetime, so an age-out follows after the
  // station came online, whenever the first one (2 s after the AP was added) fell.
  const std::string agedLine = std::string("AP ") + kAp1 + " offline";
  size_t aged = lines(agedLine);
  EXPECT_NE(heartbeat(kAp1), "<none>");
  ASSERT_TRUE(waitUntil([&] { return lines(agedLine) > aged; }, 10s));
  EXPECT_EQ(protoMessages(), (Msgs{{at1, enable}}));

  ap_.publish(std::string("station/online/") + kAp1, staMsg(kSta));
  ASSERT_TRUE(waitUntil([&] { return countOn(at1) == 2; }, 10s));
  EXPECT_EQ(protoMessages(), (Msgs{{at1, enable}, {at1, enable}}));
}

// Bad JSON on every station topic is logged with its Error line and dropped;
// the service goes on answering heartbeats. An AP removed from the list takes
// its station topics with it.
TEST_F(WiotE2E, BadJsonOnEveryStationTopicIsLoggedAndTheServiceCarriesOn) {
  ap_.subscribe("iothbresp/#");
  ASSERT_NO_FATAL_FAILURE(startService("0"));
  ASSERT_NO_FATAL_FAILURE(manageAps({kAp1, kAp2}));
  ASSERT_NO_FATAL_FAILURE(listStation(kSta, "coap", 5683));

  ASSERT_TRUE(publishUntil(mgmt_, std::string("gateway/wiotdev/") + kOwnId, R"({"Oper":0,"Devlist":{}})",
                           [&] { return countOf(out(), "[ERROR] Failed to pase input content: ") >= 1; }));
  const std::map<std::string, std::string> bad = {{"wifiap/wiotrcv/", "not json 1"},
                                                  {"station/online/", "not json 2"},
                                                  {"station/offline/", "[\"not an object\"]"}};
  for (const auto& [cmd, payload] : bad) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(publishUntil(ap_, cmd + kAp1, payload, [&] {
      return countOf(out(), "[ERROR] Failed to parse content: " + payload + ", error: ") >= 1;
    }));
  }
  EXPECT_EQ(heartbeat(kAp1), "true");
  EXPECT_EQ(heartbeat(kAp1), "false");

  // Removing AP1 drops its station topics. A round is a report at AP1 followed
  // by a heartbeat of AP2; once AP2's answer is in, AP1's report would have been handled.
  mgmt_.publish(std::string("gateway/mgmtedap/") + kOwnId, R"({"Oper":1,"Aplist":[{"Mac":")" + std::string(kAp1) + R"("}]})");
  ASSERT_TRUE(waitUntil([&] { return lines(std::string("deleting an AP ") + kAp1 + ".") == 1; }, 10s));
  const std::string receipt = std::string("recevie wifi sta online: station/online/") + kAp1 + ", " + staMsg(kSta);
  auto roundHandled = [&] {
    size_t before = lines(receipt);
    ap_.publish(std::string("station/online/") + kAp1, staMsg(kSta));
    EXPECT_NE(heartbeat(kAp2), "<none>");
    return lines(receipt) > before;
  };
  ASSERT_TRUE(waitUntil([&] { return !roundHandled(); }, 10s, 1ms));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(roundHandled()) << i;
}

}  // namespace
