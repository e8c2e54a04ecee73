// AP management of the real binary against two real brokers: the edge broker on
// 127.0.0.2 (so the service does connect to it) and the gateway broker on
// 127.0.0.1. A management client publishes on the edge broker, an AP client
// heartbeats on the gateway broker and sees what the service sends to the APs.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/process.h"
#include "support/progdir.h"
#include "support/wait.h"

using namespace vemtar::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOwnId = "02:00:00:00:00:01";

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

class ApMgmtE2E : public ::testing::Test {
 protected:
  // Starts the binary with a 2 s AP lifetime and a free TCP port.
  void startService(const std::map<std::string, std::string>& system = {}, const std::string& id = kOwnId) {
    dir_.writeConfig({{"vemtar.identifier", id},
                      {"vemtar.port", ""},
                      {"vemtar.aplife", "2"},
                      {"loglevel.level", "4"},
                      {"mqtt.host", edge_.host()},
                      {"mqtt.port", std::to_string(edge_.port())},
                      {"mqttgw.host", gw_.host()},
                      {"mqttgw.port", std::to_string(gw_.port())},
                      {"mqtt.bufsize", edgeBufSize_}},
                     system);
    proc_ = std::make_unique<Process>(dir_.argv(), dir_.path());
    ASSERT_TRUE(proc_->waitOut("iot service will be running(", 20s)) << proc_->out() << proc_->err();
  }
  // Receive queue of the edge bus; 0 hands every message over only when taken.
  std::string edgeBufSize_ = "1024";

  void TearDown() override {
    if (!proc_) return;
    proc_->stop();  // fails the test on a sanitizer report
    if (HasFailure())
      std::cout << "---- service output ----\n" << proc_->out() << "---- stderr ----\n" << proc_->err() << "----\n";
  }

  std::vector<std::string> answers(const std::string& mac) {
    std::vector<std::string> out;
    for (const auto& m : ap_.messagesOn("iothbresp/" + mac)) out.push_back(m.payload);
    return out;
  }
  // Publishes on the edge broker until pred holds: the service's subscriptions
  // may still be on their way.
  bool manageUntil(const std::string& cmd, const std::string& payload, const std::function<bool()>& pred) {
    return waitUntil([&] {
      mgmt_.publish(cmd + "/" + kOwnId, payload);
      return waitUntil(pred, 300ms);
    }, 20s, 1ms);
  }
  // Heartbeats until one is answered; returns the first answer.
  std::string firstAnswer(const std::string& mac) {
    size_t before = answers(mac).size();
    waitUntil([&] {
      ap_.publish("iotheartbeat/" + mac, "hb");
      return waitUntil([&] { return answers(mac).size() > before; }, 300ms);
    }, 20s, 1ms);
    auto a = answers(mac);
    return a.size() > before ? a[before] : "<none>";
  }
  // One heartbeat and its answer.
  std::string heartbeat(const std::string& mac) {
    size_t before = answers(mac).size();
    ap_.publish("iotheartbeat/" + mac, "hb");
    if (!waitUntil([&] { return answers(mac).size() > before; }, 5s)) return "<none>";
    return answers(mac)[before];
  }
  std::string out() const { return proc_ ? proc_->out() : ""; }

  Broker edge_{onHost("127.0.0.2")};
  Broker gw_;
  TestClient mgmt_{edge_};
  TestClient ap_{gw_};
  ProgramDir dir_;
  std::unique_ptr<Process> proc_;
};

TEST_F(ApMgmtE2E, ManagedApHeartbeatsAgeingAndRemoval) {
  ap_.subscribe("iothbresp/#");
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string mac = "0A:1B:2C:3D:4E:01";
  const std::string other = "0A:1B:2C:3D:4E:02";
  ASSERT_TRUE(manageUntil("gateway/mgmtedap",
                          R"({"Oper":0,"Aplist":[{"Mac":"0a:1b:2c:3d:4e:01","Zigbee":true,"ZigbeeType":0,"Ble":true},)"
                          R"({"Mac":"0A:1B:2C:3D:4E:02"}]})",
                          [&] { return countOf(out(), "register heartbeat from: " + other + "\n") == 1; }));
  EXPECT_EQ(countOf(out(), "register heartbeat from: " + mac + "\n"), 1u);

  // Stored upper-case: its heartbeat topic uses the upper-case MAC.
  EXPECT_EQ(firstAnswer(mac), "true");
  EXPECT_EQ(heartbeat(mac), "false");
  EXPECT_EQ(heartbeat(mac), "false");
  EXPECT_EQ(countOf(out(), "AP " + mac + ", online\n"), 1u);

  // aplife seconds of silence: the AP ages out, and the next heartbeat brings it back.
  ASSERT_TRUE(waitUntil([&] { return countOf(out(), "AP " + mac + " offline\n") == 1; }, 6s));
  EXPECT_EQ(heartbeat(mac), "true");
  EXPECT_EQ(heartbeat(mac), "false");

  // Removal, named in lower case. A round is a heartbeat of the removed AP
  // followed by one of the other AP; once the other's answer is in, the removed
  // one's would have been too.
  mgmt_.publish(std::string("gateway/mgmtedap/") + kOwnId, R"({"Oper":1,"Aplist":[{"Mac":"0a:1b:2c:3d:4e:01"}]})");
  ASSERT_TRUE(waitUntil([&] { return countOf(out(), "deleting an AP 0a:1b:2c:3d:4e:01.\n") == 1; }, 10s));
  auto roundAnswered = [&] {
    size_t before = answers(mac).size();
    ap_.publish("iotheartbeat/" + mac, "hb");
    EXPECT_NE(heartbeat(other), "<none>");
    return answers(mac).size() > before;
  };
  ASSERT_TRUE(waitUntil([&] { return !roundAnswered(); }, 10s, 1ms));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(roundAnswered()) << i;
}

// A management service sending a remove list and, right behind it, another list:
// the handler unsubscribes while the next message waits to be handed over (with
// no room in the edge receive queue, the client library waits for the handler).
TEST_F(ApMgmtE2E, ListRightBehindARemoveListIsHandled) {
  edgeBufSize_ = "0";
  ap_.subscribe("iothbresp/#");
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string mac = "0A:1B:2C:3D:4E:01";
  const std::string next = "0A:1B:2C:3D:4E:03";
  ASSERT_TRUE(manageUntil("gateway/mgmtedap", R"({"Oper":0,"Aplist":[{"Mac":")" + mac + R"("}]})",
                          [&] { return countOf(out(), "register heartbeat from: " + mac + "\n") == 1; }));
  mgmt_.publish(std::string("gateway/mgmtedap/") + kOwnId, R"({"Oper":1,"Aplist":[{"Mac":")" + mac + R"("}]})");
  mgmt_.publish(std::string("gateway/mgmtedap/") + kOwnId, R"({"Oper":0,"Aplist":[{"Mac":")" + next + R"("}]})");
  ASSERT_TRUE(waitUntil([&] { return countOf(out(), "register heartbeat from: " + next + "\n") == 1; }, 10s));
  EXPECT_EQ(firstAnswer(next), "true");
}

TEST_F(ApMgmtE2E, JoinEnableCommandsAreForwardedUnchanged) {
  ap_.subscribe("zigbee/#");
  ap_.subscribe("iothbresp/#");
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string ap = "0A:1B:2C:3D:4E:05";
  ASSERT_TRUE(manageUntil("gateway/mgmtedap", R"({"Oper":0,"Aplist":[{"Mac":")" + ap + R"("}]})",
                          [&] { return countOf(out(), "register heartbeat from: " + ap + "\n") == 1; }));
  EXPECT_EQ(firstAnswer(ap), "true");

  // For an AP that is not managed, in lower case, with keys the service does not know.
  const std::string first = R"({ "mac":"0e:00:00:00:00:07", "Duration":60, "Channel":[11,15] })";
  ASSERT_TRUE(manageUntil("gateway/zigbeedev/enablejoin", first,
                          [&] { return !ap_.messagesOn("zigbee/enablejoin/0e:00:00:00:00:07").empty(); }));
  EXPECT_EQ(ap_.messagesOn("zigbee/enablejoin/0e:00:00:00:00:07")[0].payload, first);

  const std::string in = std::string("gateway/zigbeedev/enablejoin/") + kOwnId;
  const std::string emptyMac = R"({"Mac":"","Duration":30})";
  const std::string malformed = R"({"Mac":"0E:00:00:00:00:08","Duration":"30"})";
  const std::string wildcard = R"({"Mac":"0E:00:00:00:00:08/#","Duration":30})";
  const std::string fence = R"({"Mac":"0E:00:00:00:00:09","Duration":0})";
  for (const auto& p : {emptyMac, malformed, wildcard, fence}) mgmt_.publish(in, p);
  ASSERT_TRUE(ap_.waitForMessage("zigbee/enablejoin/0E:00:00:00:00:09", fence, 10s));
  std::vector<std::string> bare;
  for (const auto& m : ap_.messagesOn("zigbee/enablejoin")) bare.push_back(m.payload);
  EXPECT_EQ(bare, std::vector<std::string>{emptyMac});
  for (const auto& m : ap_.messages()) {
    EXPECT_NE(m.payload, malformed) << m.topic;
    EXPECT_NE(m.payload, wildcard) << m.topic;
  }
  EXPECT_EQ(countOf(out(), "[ERROR] Failed to parse input zigbee join enable cmd: "), 1u);
  bool refused = false;
  for (size_t pos = out().find("[ERROR] "); pos != std::string::npos; pos = out().find("[ERROR] ", pos + 1)) {
    std::string line = out().substr(pos, out().find('\n', pos) - pos);
    if (line.find("zigbee/enablejoin/0E:00:00:00:00:08/#") != std::string::npos) refused = true;
  }
  EXPECT_TRUE(refused) << "no Error line for the refused topic";

  // Still connected to both brokers.
  EXPECT_EQ(heartbeat(ap), "false");
  ASSERT_TRUE(manageUntil("gateway/zigbeedev/enablejoin", fence, [&] {
    return ap_.messagesOn("zigbee/enablejoin/0E:00:00:00:00:09").size() >= 2;
  }));
}

TEST_F(ApMgmtE2E, GatewayModelAnswersItsOwnHeartbeat) {
  ap_.subscribe("iothbresp/#");
  // The system identifier is upper-cased into the system MAC (the own
  // identifier must match it, or the system configuration watch sees a change).
  ASSERT_NO_FATAL_FAILURE(
      startService({{"systemid", "02:00:00:00:00:0a"}, {"systemmodel", "QRTHB-4812"}}, "02:00:00:00:00:0A"));
  EXPECT_NE(out().find("Register self Heartbeat: 02:00:00:00:00:0A\n"), std::string::npos);
  EXPECT_EQ(firstAnswer("02:00:00:00:00:0A"), "true");
  EXPECT_EQ(heartbeat("02:00:00:00:00:0A"), "false");
}

}  // namespace
