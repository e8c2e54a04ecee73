// The running binary against real brokers: heartbeat with the site's management,
// the loopback rule for the edge broker, and the watch on the system configuration.

#include <gtest/gtest.h>
#include <signal.h>

#include "support/broker.h"
#include "support/process.h"
#include "support/progdir.h"
#include "support/wait.h"

using namespace vemtar::test;
using namespace std::chrono_literals;

namespace {

const std::string kId = "02:00:00:00:00:01";
const std::string kHeartbeat = "vemtar/heartbeat/" + kId;
const std::string kAnswer = "vemtar/hbtresp/" + kId;

BrokerOptions at(const std::string& host) {
  BrokerOptions o;
  o.host = host;
  return o;
}

std::map<std::string, std::string> brokers(const Broker& edge, const Broker& gw) {
  return {{"mqtt.host", edge.host()},     {"mqtt.port", std::to_string(edge.port())},
          {"mqttgw.host", gw.host()},     {"mqttgw.port", std::to_string(gw.port())},
          {"vemtar.port", ""},            {"vemtar.aplife", "0"}};
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(SupervisionE2E, HeartbeatGoesOnlineOnAnAnswerAndOfflineAfterFifteenSecondsOfSilence) {
  Broker edge(at("127.0.0.2")), gw;
  TestClient peer(edge);
  peer.subscribe(kHeartbeat);
  ProgramDir dir;
  dir.writeConfig(brokers(edge, gw));
  Process p(dir.argv(), dir.path());

  ASSERT_TRUE(peer.waitForMessage(kHeartbeat, "syncreq", 12s)) << p.out();
  peer.publish(kAnswer, "");
  ASSERT_TRUE(p.waitOut("vemtar is online\n", 5s)) << p.out();
  peer.clear();
  ASSERT_TRUE(peer.waitForMessage(kHeartbeat, "nosync", 7s));
  // A second answer while online prints nothing more.
  peer.publish(kAnswer, "again");
  ASSERT_TRUE(peer.waitForMessage(kHeartbeat, "nosync", 7s));
  EXPECT_EQ(countOf(p.out(), "vemtar is online"), 1u);

  // Silence: offline 15 s after the last answer, then "syncreq" again. The
  // heartbeat due at that same mark may have read the state just before the
  // timer changed it: its "nosync" can still be on its way when the log line
  // shows, but nothing after a "syncreq" says "nosync".
  ASSERT_TRUE(p.waitOut("[INFO] vemtar is offline", 20s)) << p.out();
  peer.clear();
  ASSERT_TRUE(peer.waitForMessage(kHeartbeat, "syncreq", 7s));
  auto beats = peer.messagesOn(kHeartbeat);
  size_t inFlight = beats.empty() || beats[0].payload != "nosync" ? 0 : 1;
  for (size_t i = inFlight; i < beats.size(); ++i) EXPECT_EQ(beats[i].payload, "syncreq") << "heartbeat " << i;
}

TEST(SupervisionE2E, AnswersReachTheServiceAgainAfterTheEdgeBrokerRestarts) {
  Broker edge(at("127.0.0.2")), gw;
  ProgramDir dir;
  dir.writeConfig(brokers(edge, gw));
  Process p(dir.argv(), dir.path());
  ASSERT_TRUE(p.waitOut("###### mqtt connect to: tcp://127.0.0.2:", 10s)) << p.out();

  edge.stop();
  edge.start();
  TestClient peer(edge);
  peer.subscribe(kHeartbeat);
  // Subscriptions come back with the automatic reconnect, without a restart.
  ASSERT_TRUE(peer.waitForMessage(kHeartbeat, "syncreq", 15s)) << p.out();
  ASSERT_TRUE(waitUntil([&] {
    peer.publish(kAnswer, "");
    return p.waitOut("vemtar is online", 1s);
  }, 20s)) << p.out();
  EXPECT_TRUE(p.running());
}

TEST(SupervisionE2E, LoopbackEdgeHostLeavesTheEdgeBrokerUnusedWhileTheGatewayConnects) {
  Broker gw;
  ProgramDir dir;
  auto conf = brokers(gw, gw);
  conf["mqtt.host"] = "localhost";
  dir.writeConfig(conf);
  Process p(dir.argv(), dir.path());
  ASSERT_TRUE(p.waitOut("###### mqtt connect to: tcp://127.0.0.1:" + std::to_string(gw.port()), 10s)) << p.out();
  ASSERT_TRUE(waitUntil([&] { return countOf(p.out(), "mqtt client does not exist!\n") >= 2; }, 13s)) << p.out();
  EXPECT_EQ(p.out().find("mqtt connect to: tcp://localhost"), std::string::npos);
}

TEST(SupervisionE2E, ChangedSystemConfigurationIsSavedAndEndsTheProcess) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> system;
    std::string saved;  // the value line written into conf/vemtar.conf
  } cases[] = {
      {"cloud port", {{"cloudport", "18830"}}, "= 18830\n"},
      {"system id in lower case", {{"systemid", "0a:00:00:00:00:0b"}}, "= 0A:00:00:00:00:0B\n"},
  };
  Broker edge(at("127.0.0.2")), gw;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramDir dir;
    dir.writeConfig(brokers(edge, gw));
    Process p(dir.argv(), dir.path());
    ASSERT_TRUE(p.waitOut("###### mqtt connect to", 10s)) << p.out();
    // Rewrite the system configuration file with the change.
    std::string text = "[system]\n";
    std::map<std::string, std::string> sys = {{"systemid", kId}, {"systemmodel", "VGW-1000"},
                                              {"cloudhost", edge.host()}, {"cloudport", std::to_string(edge.port())}};
    for (auto& [k, v] : c.system) sys[k] = v;
    for (auto& [k, v] : sys) text += k + " = " + v + "\n";
    dir.write("conf/system.conf.new", text);
    std::rename(dir.file("conf/system.conf.new").c_str(), dir.file("conf/system.conf").c_str());

    RunResult r = p.wait(8s);
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_NE(r.out.find("[DEBUG] system config changed -- systemID: "), std::string::npos) << r.out;
    std::string conf = dir.read("conf/vemtar.conf");
    EXPECT_NE(conf.find(c.saved), std::string::npos) << conf;
  }
}

TEST(SupervisionE2E, UnchangedSystemConfigurationKeepsTheServiceRunning) {
  Broker edge(at("127.0.0.2")), gw;
  ProgramDir dir;
  dir.writeConfig(brokers(edge, gw));
  std::string before = dir.read("conf/system.conf");
  Process p(dir.argv(), dir.path());
  ASSERT_TRUE(p.waitOut("###### mqtt connect to", 10s)) << p.out();
  dir.write("conf/system.conf", before);  // rewritten, same values
  EXPECT_FALSE(waitUntil([&] { return !p.running(); }, 7s)) << p.out();
  EXPECT_EQ(p.out().find("system config changed"), std::string::npos);
}
