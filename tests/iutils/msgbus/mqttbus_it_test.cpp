// The bus against a real mosquitto: dispatch, re-subscription after a broker
// restart, a broker that appears late, and what must not end the process.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <regex>
#include <thread>

#include "iutils/msgbus/bus_test_util.h"
#include "iutils/msgbus/fake_broker.h"
#include "iutils/msgbus/mqttbus.h"
#include "support/broker.h"
#include "support/logcapture.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace vemtar {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::StdoutCapture;
using test::TestBus;
using test::TestClient;
using test::testLogger;
using test::waitUntil;
using test::confFor;
using test::occurrences;
using test::publishFromOutside;
using test::Recorder;
using test::syncSubscriptions;
using test::FakeBroker;

class MQTTBusIT : public ::testing::Test {
 protected:
  void startBus() {
    conf_ = confFor(broker_);
    bus_.Init(conf_, testLogger());
    bus_.Start();
    ASSERT_TRUE(waitUntil([&] { return bus_.IsConnected(); }, 10s));
  }

  Broker broker_;
  std::shared_ptr<MQTTConf> conf_;
  TestBus bus_;
};

TEST_F(MQTTBusIT, DispatchesExactTopicsInOrderOnOneThread) {
  ASSERT_NO_FATAL_FAILURE(startBus());
  Recorder first, second, empty, marker;
  bus_.Subscribe(MQTTBusElemt{"a/b", QosAtMostOnce, first.proc()});
  bus_.Subscribe(MQTTBusElemt{"a/b", QosAtMostOnce, second.proc()});  // first handler stays
  bus_.Subscribe(MQTTBusElemt{"a/empty", QosAtMostOnce, empty.proc()});
  bus_.Subscribe(MQTTBusElemt{"a/marker", QosAtMostOnce, marker.proc()});
  TestClient client(broker_);
  ASSERT_NO_FATAL_FAILURE(syncSubscriptions(bus_, client));

  client.publish("A/b", "case differs");
  client.publish("a/b/", "trailing slash");
  client.publish("a/b/c", "deeper");
  for (int i = 0; i < 50; ++i) client.publish("a/b", std::to_string(i));
  client.publish("a/empty", "");
  client.publish("a/b", std::string("bin\0ary\xff", 8));
  client.publish("a/marker", "end");
  ASSERT_TRUE(waitUntil([&] { return marker.size() == 1; }));

  auto calls = first.get();
  ASSERT_EQ(calls.size(), 51u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(calls[i], std::make_pair(std::string("a/b"), std::to_string(i)));
  }
  EXPECT_EQ(calls[50].second, std::string("bin\0ary\xff", 8));  // bytes unchanged
  EXPECT_EQ(second.size(), 0u);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.get()[0], std::make_pair(std::string("a/empty"), std::string()));

  // Every handler ran on the bus's one receive thread.
  std::thread::id recvThread = first.threads()[0];
  EXPECT_NE(recvThread, std::this_thread::get_id());
  for (Recorder* r : {&first, &empty, &marker}) {
    for (auto id : r->threads()) EXPECT_EQ(id, recvThread);
  }
}

TEST_F(MQTTBusIT, HandlerMayUseTheBusItRunsOn) {
  ASSERT_NO_FATAL_FAILURE(startBus());
  Recorder extra;
  MQTTBus* bus = &bus_;
  bus_.Subscribe(MQTTBusElemt{"echo/in", QosAtMostOnce,
                              [bus, extraProc = extra.proc()](const std::string&, const std::string& content) {
                                // Subscribe, publish and unsubscribe from inside a handler.
                                bus->Subscribe(MQTTBusElemt{"echo/extra", QosAtMostOnce, extraProc});
                                bus->Publish("echo/out", QosAtMostOnce, content);
                                bus->Unsubscribe({"echo/gone"});
                              }});
  TestClient client(broker_);
  client.subscribe("echo/out");
  ASSERT_NO_FATAL_FAILURE(syncSubscriptions(bus_, client));
  client.publish("echo/in", "ping");
  EXPECT_TRUE(client.waitForMessage("echo/out", "ping"));
  ASSERT_TRUE(waitUntil([&] {
    client.publish("echo/extra", "x");
    return extra.size() > 0;
  }, 5s, 100ms));
}

// With no room in the receive queue the client library waits inside its delivery
// until the receive thread takes the message; a handler that meanwhile asks the
// library for something must not wait for that delivery in turn.
TEST_F(MQTTBusIT, HandlerUsingTheBusWhileTheNextMessageWaitsDoesNotStall) {
  conf_ = confFor(broker_);
  conf_->BufSize = 0;
  bus_.Init(conf_, testLogger());
  bus_.Start();
  ASSERT_TRUE(waitUntil([&] { return bus_.IsConnected(); }, 10s));
  Recorder seen;
  MQTTBus* bus = &bus_;
  bus_.Subscribe(MQTTBusElemt{"cmd/in", QosAtMostOnce,
                              [bus, rec = seen.proc()](const std::string& topic, const std::string& content) {
                                bus->Unsubscribe({"cmd/other/" + content});
                                bus->Subscribe(MQTTBusElemt{"cmd/new/" + content, QosAtMostOnce, nullptr});
                                bus->Publish("cmd/out", QosAtMostOnce, content);
                                rec(topic, content);
                              }});
  {
    TestClient client(broker_);
    ASSERT_NO_FATAL_FAILURE(syncSubscriptions(bus_, client));
  }
  std::vector<std::string> payloads;
  for (int i = 0; i < 20; ++i) payloads.push_back(std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(publishFromOutside(broker_, "cmd/in", payloads));
  EXPECT_TRUE(waitUntil([&] { return seen.size() == payloads.size(); }, 10s)) << seen.size();
}

TEST_F(MQTTBusIT, SlowHandlerHoldsMessagesWithoutLosingAny) {
  // BufSize 0: every hand-over waits until the receive thread takes the message.
  conf_ = confFor(broker_);
  conf_->BufSize = 0;
  bus_.Init(conf_, testLogger());
  bus_.Start();
  ASSERT_TRUE(waitUntil([&] { return bus_.IsConnected(); }, 10s));
  Recorder slow;
  auto release = std::make_shared<std::atomic<bool>>(false);
  bus_.Subscribe(MQTTBusElemt{"slow/x", QosAtMostOnce,
                              [release, proc = slow.proc()](const std::string& t, const std::string& c) {
                                waitUntil([&] { return release->load(); }, 10s);
                                proc(t, c);
                              }});
  {
    TestClient client(broker_);
    ASSERT_NO_FATAL_FAILURE(syncSubscriptions(bus_, client));
  }
  std::vector<std::string> payloads;
  for (int i = 0; i < 20; ++i) payloads.push_back(std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(publishFromOutside(broker_, "slow/x", payloads));
  EXPECT_FALSE(waitUntil([&] { return slow.size() > 0; }, 300ms));
  *release = true;
  ASSERT_TRUE(waitUntil([&] { return slow.size() == 20; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(slow.get()[i].second, std::to_string(i));
}

TEST_F(MQTTBusIT, RefusesTopicsWithWildcardsOrNul) {
  ASSERT_NO_FATAL_FAILURE(startBus());
  Recorder handler, marker;
  TestClient client(broker_);
  client.subscribe("#");
  StdoutCapture out;
  const std::vector<std::string> bad = {"a/+", "a/#", "#", "+", std::string("a\0b", 3), ""};
  for (const auto& topic : bad) {
    SCOPED_TRACE(topic);
    bus_.Subscribe(MQTTBusElemt{topic, QosAtMostOnce, handler.proc()});
    bus_.Publish(topic, QosAtMostOnce, "refused");
  }
  bus_.Unsubscribe(bad);  // not sent either
  EXPECT_EQ(out.count("[ERROR] refused to subscribe invalid topic: "), 6);
  EXPECT_EQ(out.count("[ERROR] refused to publish to invalid topic: "), 6);
  EXPECT_EQ(out.count("refused to publish to invalid topic: a\\0b"), 1);

  // Nothing reached the broker, and the connection is still up.
  bus_.Subscribe(MQTTBusElemt{"ok/marker", QosAtMostOnce, marker.proc()});
  ASSERT_TRUE(waitUntil([&] {
    bus_.Publish("ok/marker", QosAtMostOnce, "m");
    return marker.size() > 0;
  }, 5s, 100ms));
  for (const auto& m : client.messages()) {
    if (m.topic.rfind("probe/", 0) == 0) continue;
    EXPECT_EQ(m.topic, "ok/marker");
  }
  EXPECT_EQ(handler.size(), 0u);
  EXPECT_TRUE(bus_.IsConnected());
}

// A burst the service makes itself (a whitelist for every managed device) goes
// out whole while the broker is connected: the outbox is bounded by bytes, not
// by a count.
TEST_F(MQTTBusIT, BurstOfPublicationsArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(startBus());
  constexpr size_t kBurst = 50000;
  const std::string payload(100, 'w');
  for (size_t i = 0; i < kBurst; ++i) bus_.Publish("burst/" + std::to_string(i % 1000), QosAtMostOnce, payload);
  const std::string received = "Received PUBLISH from " + conf_->Id + " (d0, q0, r0, m0, 'burst/";
  auto arrived = [&] {
    std::string log = broker_.log();
    size_t n = 0;
    for (size_t pos = log.find(received); pos != std::string::npos; pos = log.find(received, pos + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return arrived() == kBurst; }, 60s, 200ms)) << arrived() << " of " << kBurst;
  EXPECT_EQ(bus_.outboxForTest(), std::make_pair(size_t{0}, uint64_t{0}));
}

TEST_F(MQTTBusIT, BrokerRestartResubscribesListAndForgetsTopicDroppedMeanwhile) {
  // The broker takes only a user with password: reconnects must send them again.
  broker_.stop();
  test::BrokerOptions opts;
  opts.user = "bususer";
  opts.password = "s3cret";
  Broker authBroker(opts);
  conf_ = confFor(authBroker);
  bus_.Init(conf_, testLogger());
  bus_.Start();
  ASSERT_TRUE(waitUntil([&] { return bus_.IsConnected(); }, 10s));

  Recorder kept, dropped, late;
  bus_.Subscribe(MQTTBusElemt{"keep/x", QosAtMostOnce, kept.proc()});
  bus_.Subscribe(MQTTBusElemt{"drop/x", QosAtMostOnce, dropped.proc()});
  {
    TestClient client(authBroker);
    ASSERT_NO_FATAL_FAILURE(syncSubscriptions(bus_, client));
    client.publish("keep/x", "before");
    client.publish("drop/x", "before");
    ASSERT_TRUE(waitUntil([&] { return kept.size() == 1 && dropped.size() == 1; }));
  }

  StdoutCapture out;
  authBroker.stop();
  ASSERT_TRUE(waitUntil([&] { return !bus_.IsConnected(); }));
  // While the broker is away: publishing is lost but harmless, the topic dropped
  // now is gone for good, and a new subscription is recorded.
  for (int i = 0; i < 200; ++i) bus_.Publish("keep/x", QosAtMostOnce, "while down");
  bus_.Unsubscribe({"drop/x"});
  bus_.Subscribe(MQTTBusElemt{"late/x", QosAtMostOnce, late.proc()});

  authBroker.start();
  ASSERT_TRUE(waitUntil([&] { return bus_.IsConnected(); }, 15s));
  TestClient client(authBroker);
  ASSERT_NO_FATAL_FAILURE(syncSubscriptions(bus_, client));
  client.publish("drop/x", "after");
  client.publish("late/x", "after");
  client.publish("keep/x", "after");
  ASSERT_TRUE(waitUntil([&] { return kept.size() == 2; }));
  EXPECT_EQ(kept.get()[1].second, "after");
  EXPECT_EQ(late.size(), 1u);
  EXPECT_EQ(dropped.size(), 1u);
  // Reconnecting is the client library's work: no further connect lines.
  EXPECT_EQ(out.count("###### mqtt connect"), 0);
}

TEST(MQTTBusSettingsIT, ClientSettingsAsTheBrokerSeesThem) {
  Broker broker;
  struct Case {
    uint64_t protoVer;
    int64_t keepalive;
    int64_t connTimeout;
    std::string seen;  // mosquitto's "(protocol, clean session, keep-alive)"
  };
  const Case cases[] = {
      {3, 5, 5, "(p1, c1, k5)"},    // MQTT 3.1
      {131, 5, 5, "(p1, c1, k5)"},  // 3.1 (the library has no bridge bit)
      {4, 5, 5, "(p2, c1, k5)"},    // MQTT 3.1.1
      {132, 5, 5, "(p2, c1, k5)"},
      {200, 5, 5, "(p2, c1, k5)"},
      {0, 5, 5, "(p2, c1, k5)"},    // the library's default tries 3.1.1 first
      {5, 0, 5, "(p2, c1, k0)"},    // keep-alive 0: no pings
      {4, 30, 0, "(p2, c1, k30)"},  // connect time-out 0: no limit, not "give up at once"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen + " for ProtoVer " + std::to_string(c.protoVer));
    auto conf = confFor(broker);
    conf->ProtoVer = c.protoVer;
    conf->Keepalive = c.keepalive;
    conf->ConnTimeout = c.connTimeout;
    TestBus bus;
    bus.Init(conf, testLogger());
    bus.Start();
    ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return broker.log().find("as " + conf->Id + " " + c.seen) != std::string::npos; }));
  }
}

// The one slow test: the connect thread retries every 10 s.
TEST(MQTTBusAbsentBrokerIT, RetriesEveryTenSecondsUntilTheBrokerAppears) {
  test::BrokerOptions opts;
  opts.start = false;
  Broker broker(opts);
  auto conf = confFor(broker);
  // Room for an attempt against a listening broker to complete within its
  // wait; one against a closed port fails at once.
  conf->WaitConnect = 5;
  StdoutCapture out;
  TestBus bus;
  bus.Init(conf, testLogger());
  auto started = std::chrono::steady_clock::now();
  bus.Start();
  // Recorded although the client cannot subscribe yet; the first connect sends it.
  Recorder early;
  bus.Subscribe(MQTTBusElemt{"early/x", QosAtMostOnce, early.proc()});

  const std::string failed = "[WARN] ###### mqtt connecting....failed: " + broker.url();
  ASSERT_TRUE(out.waitFor(failed, 5s));
  auto firstFailure = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return out.count(failed) == 2; }, 15s));
  auto pause = std::chrono::steady_clock::now() - firstFailure;
  EXPECT_GE(pause, 9s);
  EXPECT_LE(pause, 12s);
  EXPECT_FALSE(bus.IsConnected());

  // The next attempt, within a pause of 10 s, finds it.
  broker.start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 25s));
  EXPECT_TRUE(out.waitFor("[INFO] ###### mqtt connect to: " + broker.url()));
  EXPECT_EQ(out.count(failed), 2);
  (void)started;

  TestClient client(broker);
  ASSERT_TRUE(waitUntil([&] {
    client.publish("early/x", "hello");
    return early.size() > 0;
  }, 10s, 100ms));
}

// Publications made while the broker is away are lost, not kept and sent,
// stale, when it is back.
TEST_F(MQTTBusIT, PublicationMadeWhileDisconnectedIsLost) {
  ASSERT_NO_FATAL_FAILURE(startBus());
  broker_.stop();
  ASSERT_TRUE(waitUntil([&] { return !bus_.IsConnected(); }));
  for (int i = 0; i < 5; ++i) bus_.Publish("offline/x", QosAtMostOnce, "stale " + std::to_string(i));
  broker_.start();
  ASSERT_TRUE(waitUntil([&] { return bus_.IsConnected(); }, 15s));

  // Once a publication made now has reached the broker, any kept one would have too.
  const std::string received = "Received PUBLISH from " + conf_->Id + " (d0, q0, r0, m0, ";
  ASSERT_TRUE(waitUntil([&] {
    bus_.Publish("online/x", QosAtMostOnce, "fresh");
    return broker_.log().find(received + "'online/x'") != std::string::npos;
  }, 10s, 100ms));
  EXPECT_EQ(broker_.log().find(received + "'offline/x'"), std::string::npos);
}

// A broker killed in the middle of a burst and started again on its port: no
// publication made before the loss reaches it after the reconnect, neither
// from the outbox nor from the client library; they are counted as lost with
// the connection. A burst made after the reconnect arrives whole.
TEST(MQTTBusLossIT, NothingMadeBeforeALossGoesOutAfterTheReconnect) {
  Broker broker;
  auto conf = confFor(broker);
  TestBus bus;
  bus.Init(conf, testLogger());
  bus.setSendTimingForTest(500ms, MQTTBus::kPublishCompletionLimit);
  bus.Start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 10s));
  StdoutCapture out;
  const std::string received = "Received PUBLISH from " + conf->Id + " (d0, q0, r0, m0, '";
  constexpr size_t kBurst = 40000;
  const std::string payload(100, 'w');
  for (size_t i = 0; i < kBurst; ++i) bus.Publish("before/" + std::to_string(i % 1000), QosAtMostOnce, payload);
  // Killed once the burst is under way, with most of it still waiting.
  ASSERT_TRUE(waitUntil([&] { return broker.log().find(received + "before/") != std::string::npos; }, 10s, 1ms));
  broker.kill();
  const size_t arrivedBefore = occurrences(broker.log(), received + "before/");
  ASSERT_LT(arrivedBefore, kBurst) << "the burst was over before the kill";
  ASSERT_TRUE(waitUntil([&] { return !bus.IsConnected(); }));
  std::this_thread::sleep_for(2s);  // the outage

  const size_t logBefore = broker.log().size();
  broker.start();
  TestClient client(broker);
  client.subscribe("before/#");
  client.subscribe("after/#");
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 15s));
  constexpr size_t kAfter = 10000;
  for (size_t i = 0; i < kAfter; ++i) bus.Publish("after/" + std::to_string(i % 1000), QosAtMostOnce, payload);
  auto arrivedAfter = [&] { return occurrences(broker.log().substr(logBefore), received + "after/"); };
  EXPECT_TRUE(waitUntil([&] { return arrivedAfter() == kAfter; }, 60s, 200ms)) << arrivedAfter() << " of " << kAfter;

  const std::string restarted = broker.log().substr(logBefore);
  EXPECT_EQ(occurrences(restarted, received + "before/"), 0u);
  for (const auto& m : client.messages()) ASSERT_EQ(m.topic.rfind("before/", 0), std::string::npos) << m.topic;
  // Every publication of the burst was either sent before the loss or is
  // counted (what the socket buffers held at the kill is gone unseen: QoS 0).
  ASSERT_TRUE(waitUntil([&] { return bus.outboxForTest().first == 0; }));
  const uint64_t lost = bus.outboxForTest().second;
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(lost + bus.sentForTest(), kBurst + kAfter);
  // The last Warning counts them all as lost with the connection, also those
  // the library failed or refused while it handled the loss, before it
  // reported it.
  const std::regex warning("mqtt publications to " + broker.url() + " lost: \\d+ \\(" + std::to_string(lost) +
                           " in all: 0 made while not connected, 0 with the outbox full, (\\d+) lost with the "
                           "connection, (\\d+) refused or failed in the client library\\)");
  std::smatch m;
  std::string text;
  ASSERT_TRUE(waitUntil([&] {
    text = out.text();
    return std::regex_search(text, m, warning);
  }, 5s)) << text;
  EXPECT_EQ(std::stoull(m[1]), lost);
  EXPECT_EQ(std::stoull(m[2]), 0u);
}

// Every topic the MQTT standard forbids is refused with an Error line and never
// sent, so the broker keeps the connection; topics at the edges of the rules go out.
TEST_F(MQTTBusIT, RefusesEveryTopicTheStandardForbidsAndKeepsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(startBus());
  TestClient client(broker_);
  client.subscribe("#");
  struct Case {
    const char* name;
    std::string topic;
    const char* shown;  // as the Error line shows it
  };
  const Case bad[] = {
      {"U+0001", "ap/\x01", "ap/\\x01"},
      {"U+001F", "ap/\x1f", "ap/\\x1F"},
      {"U+007F", "ap/\x7f", "ap/\\x7F"},
      {"U+0085", "ap/\xc2\x85", "ap/\\xC2\\x85"},
      {"U+009F", "ap/\xc2\x9f", "ap/\\xC2\\x9F"},
      {"U+FDD0", "ap/\xef\xb7\x90", "ap/\\xEF\\xB7\\x90"},
      {"U+FDEF", "ap/\xef\xb7\xaf", "ap/\\xEF\\xB7\\xAF"},
      {"U+FFFE", "ap/\xef\xbf\xbe", "ap/\\xEF\\xBF\\xBE"},
      {"U+FFFF", "ap/\xef\xbf\xbf", "ap/\\xEF\\xBF\\xBF"},
      {"U+1FFFF", "ap/\xf0\x9f\xbf\xbf", "ap/\\xF0\\x9F\\xBF\\xBF"},
      {"U+10FFFE", "ap/\xf4\x8f\xbf\xbe", "ap/\\xF4\\x8F\\xBF\\xBE"},
      {"lone continuation byte", "ap/\x80", "ap/\\x80"},
      {"overlong slash", "ap/\xc0\xaf", "ap/\\xC0\\xAF"},
      {"overlong three bytes", "ap/\xe0\x80\xaf", "ap/\\xE0\\x80\\xAF"},
      {"surrogate", "ap/\xed\xa0\x80", "ap/\\xED\\xA0\\x80"},
      {"past U+10FFFF", "ap/\xf4\x90\x80\x80", "ap/\\xF4\\x90\\x80\\x80"},
      {"cut sequence", "ap/\xe2\x82", "ap/\\xE2\\x82"},
      {"byte 0xFF", "ap/\xff", "ap/\\xFF"},
      {"65536 bytes", "ap/" + std::string(65533, 'a'), "ap/aaaa"},
  };
  StdoutCapture out;
  Recorder handler;
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    bus_.Subscribe(MQTTBusElemt{c.topic, QosAtMostOnce, handler.proc()});
    bus_.Publish(c.topic, QosAtMostOnce, "refused");
    bus_.Unsubscribe({c.topic});
    for (const char* what : {"subscribe", "publish to", "unsubscribe"}) {
      EXPECT_EQ(out.count(std::string("[ERROR] refused to ") + what + " invalid topic: " + c.shown), 1) << what;
    }
  }

  // Topics at the edges of the rules are sent.
  const std::vector<std::string> good = {
      "ap/\xc2\xa0",                 // U+00A0, just past the control characters
      "ap/\xef\xb7\x8f",             // U+FDCF, just before the non-characters
      "ap/\xef\xb7\xb0",             // U+FDF0, just after them
      "ap/\xef\xbf\xbd",             // U+FFFD
      "ap/\xf4\x8f\xbf\xbd",         // U+10FFFD
      "ap/caf\xc3\xa9/\xe6\x97\xa5",  // mixed widths
      "ap/" + std::string(65532, 'b'),  // 65535 bytes
  };
  for (const auto& topic : good) bus_.Publish(topic, QosAtMostOnce, "sent");
  bus_.Publish("ap/marker", QosAtMostOnce, "end");
  ASSERT_TRUE(client.waitForMessage("ap/marker", "end"));
  std::vector<std::string> seen;
  for (const auto& m : client.messages()) {
    if (m.topic.rfind("probe/", 0) != 0 && m.topic != "ap/marker") seen.push_back(m.topic);
  }
  EXPECT_EQ(seen, good);
  EXPECT_EQ(handler.size(), 0u);

  // One connection from start to end.
  EXPECT_TRUE(bus_.IsConnected());
  std::string log = broker_.log();
  EXPECT_EQ(log.find("Client " + conf_->Id + " disconnected"), std::string::npos);
  EXPECT_EQ(log.find(" as " + conf_->Id + " "), log.rfind(" as " + conf_->Id + " "));
}

// A first attempt the broker never answers, with no connection time limit,
// does not hold the bus up: after the pause the next attempt is made on a new
// client, and the held connection is closed.
TEST(MQTTBusProtocolIT, UnansweredFirstAttemptIsGivenUpForANewOne) {
  FakeBroker fake([](int) { return uint8_t{0}; });
  fake.holdConnects = 1;
  auto conf = fake.conf();
  // The attempt on the new client is made while the library's threads run,
  // which sees it connected about a second later than a first one.
  conf->WaitConnect = 3;
  conf->ConnTimeout = 0;
  StdoutCapture out;
  TestBus bus;
  bus.Init(conf, testLogger());
  bus.Start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 60s));
  const auto connects = fake.connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_FALSE(connects[0].accepted);
  EXPECT_TRUE(connects[1].accepted);
  EXPECT_EQ(out.count("[WARN] ###### mqtt connecting....failed: tcp://127.0.0.1:" + std::to_string(fake.port())), 1u);
}

// A reconnect attempt that the peer takes and never answers, with no limit of
// the library's own (conn_timeout 0), is given up with its client once it has
// lasted a round of the first connection (wait_connect, then the 10 s pause),
// and the next attempt, on a new client, connects: a hung broker or a
// middlebox does not keep the bus offline for good.
TEST(MQTTBusProtocolIT, UnansweredReconnectAttemptIsGivenUpForANewOne) {
  using Clock = std::chrono::steady_clock;
  FakeBroker fake([](int) { return uint8_t{0}; });
  auto conf = fake.conf();
  conf->WaitConnect = 1;
  conf->ConnTimeout = 0;
  TestBus bus;
  bus.Init(conf, testLogger());
  const auto t0 = Clock::now();
  bus.Start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 60s));
  const auto firstConnect = Clock::now() - t0;

  fake.holdConnects = 1;
  fake.drop();
  ASSERT_TRUE(waitUntil([&] { return fake.connects().size() >= 2; }, 60s)) << "no reconnect attempt";
  const auto heldAt = Clock::now();
  EXPECT_FALSE(bus.IsConnected());
  // The held attempt is given up a round after it began, and the next one is
  // made and connects like the first one did (on a loaded machine, slower).
  const auto round = std::chrono::seconds(conf->WaitConnect) + 10s;
  const auto bound = round + std::max<Clock::duration>(10s, 3 * firstConnect);
  const bool reconnected = waitUntil([&] { return bus.IsConnected(); },
                                     std::chrono::duration_cast<std::chrono::milliseconds>(bound));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heldAt).count();
  std::printf("first connection after %lld ms; held reconnect attempt at 0 ms, connected again: %s after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(firstConnect).count()),
              reconnected ? "yes" : "no", static_cast<long long>(took));
  ASSERT_TRUE(reconnected) << "not connected " << took << " ms after the unanswered reconnect attempt";
  const auto connects = fake.connects();
  ASSERT_EQ(connects.size(), 3u);
  EXPECT_TRUE(connects[0].accepted);
  EXPECT_FALSE(connects[1].accepted);
  EXPECT_TRUE(connects[2].accepted);
}

// The protocol version of the first accepted connection is kept on every
// reconnect, even when the broker refuses it there; with the default ProtoVer
// the first connection falls back to 3.1 only when the broker refuses 3.1.1.
TEST(MQTTBusProtocolIT, VersionOfTheFirstConnectionIsKeptOnReconnect) {
  constexpr uint8_t kUnacceptableVersion = 1;
  struct Case {
    const char* name;
    bool refuse311AtFirst;  // else only after the first connection
    int settled;            // protocol level of the first accepted connection
  };
  const Case cases[] = {{"broker speaks 3.1.1 at first", false, 4}, {"broker never speaks 3.1.1", true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> refuse311{c.refuse311AtFirst};
    FakeBroker fake([&](int level) { return level == 4 && refuse311 ? kUnacceptableVersion : uint8_t{0}; });
    TestBus bus;
    bus.Init(fake.conf(), testLogger());
    bus.Start();
    ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 10s));

    refuse311 = true;
    size_t before = fake.connects().size();
    fake.drop();
    // Reconnect attempts: two refused ones, or one accepted.
    ASSERT_TRUE(waitUntil([&] {
      auto all = fake.connects();
      return all.size() >= before + 2 || std::any_of(all.begin() + before, all.end(), [](auto& x) { return x.accepted; });
    }, 20s));
    auto connects = fake.connects();
    auto first = std::find_if(connects.begin(), connects.end(), [](const auto& x) { return x.accepted; });
    ASSERT_NE(first, connects.end());
    EXPECT_EQ(first->level, c.settled);
    for (auto it = first; it != connects.end(); ++it) {
      EXPECT_EQ(it->level, c.settled) << "CONNECT " << (it - connects.begin());
    }
  }
}

// A first connection that is lost at once, whoever made it (the connect thread
// or the client library's own retry after a refused attempt), fixes the
// version: the refusals of 3.1.1 that follow are refusals of reconnects, not of
// a first connection, and never fall back to 3.1. (The loss races with the
// connect thread's look at the connection: a bus that took no note of the
// connection itself failed here in about half the runs.)
TEST(MQTTBusProtocolIT, FirstConnectionLostAtOnceStillFixesTheVersion) {
  constexpr uint8_t kUnacceptableVersion = 1;
  constexpr uint8_t kNotAuthorised = 5;
  struct Case {
    const char* name;
    int refusedFirst;  // CONNECTs refused as not authorised before one is accepted
  };
  const Case cases[] = {{"made by the connect thread", 0}, {"made by the library's retry", 1}};
  for (const Case& c : cases) {
    for (int round = 0; round < 1; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::atomic<int> seen{0};
      std::atomic<bool> accepted{false};
      // The first 3.1.1 CONNECT after the refused ones is accepted and closed
      // at once; from then on 3.1.1 is refused and 3.1 accepted.
      FakeBroker fake([&](int level) -> uint8_t {
        if (seen++ < c.refusedFirst) return kNotAuthorised;
        if (level == 4 && !accepted.exchange(true)) return 0;
        return level == 4 ? kUnacceptableVersion : uint8_t{0};
      });
      fake.dropOnAccept = true;
      TestBus bus;
      bus.Init(fake.conf(), testLogger());
      bus.Start();
      auto after = [&] {
        auto all = fake.connects();
        auto first = std::find_if(all.begin(), all.end(), [](const auto& x) { return x.accepted; });
        return std::vector<FakeBroker::Connect>(first == all.end() ? all.end() : first + 1, all.end());
      };
      ASSERT_TRUE(waitUntil([&] { return accepted && !after().empty(); }, 25s));
      // The connect thread of a bus that missed the connection tries again
      // within its 10 s pause, and falls back when refused; the library's own
      // retries come every few seconds.
      waitUntil([&] { return after().size() >= 3; }, 11s);
      for (const auto& connect : after()) EXPECT_EQ(connect.level, 4);
    }
  }
}

}  // namespace
}  // namespace vemtar
