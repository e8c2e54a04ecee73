// The bus against a real mosquitto: dispatch, re-subscription after a broker
// restart, a broker that appears late, and what must not end the process.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "iutils/msgbus/mqttbus.h"
#include "support/broker.h"
#include "support/logcapture.h"
#include "support/wait.h"

namespace vemtar {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::StdoutCapture;
using test::TestClient;
using test::testLogger;
using test::waitUntil;

std::shared_ptr<MQTTConf> confFor(const Broker& broker) {
  static int counter = 0;
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = broker.host();
  conf->Port = broker.port();
  conf->Id = "bus-it-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  conf->WaitConnect = 2;
  conf->ConnTimeout = 2;
  conf->Keepalive = 5;
  conf->MaxReconnInl = 1;
  conf->BufSize = 16;
  conf->User = broker.options().user;
  conf->Pass = broker.options().password;
  return conf;
}

// What handlers saw, and on which threads. The handlers share the record, so
// a handler that runs after the test body ended touches nothing freed.
class Recorder {
 public:
  MQTTMsgProc proc() {
    return [s = state_](const std::string& topic, const std::string& content) {
      std::lock_guard lk(s->m);
      s->calls.emplace_back(topic, content);
      s->threads.push_back(std::this_thread::get_id());
    };
  }
  size_t size() const {
    std::lock_guard lk(state_->m);
    return state_->calls.size();
  }
  std::vector<std::pair<std::string, std::string>> get() const {
    std::lock_guard lk(state_->m);
    return state_->calls;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lk(state_->m);
    return state_->threads;
  }

 private:
  struct State {
    std::mutex m;  // guards calls, threads
    std::vector<std::pair<std::string, std::string>> calls;
    std::vector<std::thread::id> threads;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Publishes each payload on topic from another process: the client library
// delivers to every client of this process on one thread, which a test may hold.
void publishFromOutside(const Broker& broker, const std::string& topic, const std::vector<std::string>& payloads) {
  std::string cmd = "mosquitto_pub -h " + broker.host() + " -p " + std::to_string(broker.port()) + " -t '" + topic +
                    "' -l";
  FILE* p = ::popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  for (const auto& payload : payloads) std::fprintf(p, "%s\n", payload.c_str());
  ASSERT_EQ(::pclose(p), 0);
}

// Subscribes a new probe topic last and publishes to it until its handler runs:
// subscriptions go out in order on one connection, so the broker then holds
// every subscription made before the probe.
void syncSubscriptions(MQTTBus& bus, TestClient& client) {
  static std::atomic<int> counter{0};
  std::string topic = "probe/" + std::to_string(++counter);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  bus.Subscribe(MQTTBusElemt{topic, QosAtMostOnce, [fired](const std::string&, const std::string&) { *fired = true; }});
  ASSERT_TRUE(waitUntil(
      [&] {
        client.publish(topic, "");
        return fired->load();
      },
      15s, 100ms))
      << "the bus never received its probe " << topic;
}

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
  MQTTBus bus_;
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

TEST_F(MQTTBusIT, BurstOfPublicationsIsSentAndOverflowDoesNotEndTheProcess) {
  ASSERT_NO_FATAL_FAILURE(startBus());
  TestClient client(broker_);
  client.subscribe("burst/#");
  // A burst the client library holds in full.
  for (int i = 0; i < 500; ++i) bus_.Publish("burst/a", QosAtMostOnce, std::to_string(i));
  EXPECT_TRUE(waitUntil([&] { return client.messagesOn("burst/a").size() == 500; }, 10s))
      << client.messagesOn("burst/a").size();
  // More than it holds: refused publications are lost, nothing else happens.
  for (int i = 0; i < 30000; ++i) bus_.Publish("burst/b", QosAtMostOnce, "x");
  EXPECT_TRUE(waitUntil([&] {
    bus_.Publish("burst/c", QosAtMostOnce, "after");
    return client.waitForMessage("burst/c", "after", 100ms);
  }, 15s));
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
      {3, 5, 2, "(p1, c1, k5)"},    // MQTT 3.1
      {131, 5, 2, "(p1, c1, k5)"},  // 3.1 (the library has no bridge bit)
      {4, 5, 2, "(p2, c1, k5)"},    // MQTT 3.1.1
      {132, 5, 2, "(p2, c1, k5)"},
      {200, 5, 2, "(p2, c1, k5)"},
      {0, 5, 2, "(p2, c1, k5)"},    // the library's default tries 3.1.1 first
      {5, 0, 2, "(p2, c1, k0)"},    // keep-alive 0: no pings
      {4, 30, 0, "(p2, c1, k30)"},  // connect time-out 0: no limit, not "give up at once"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen + " for ProtoVer " + std::to_string(c.protoVer));
    auto conf = confFor(broker);
    conf->ProtoVer = c.protoVer;
    conf->Keepalive = c.keepalive;
    conf->ConnTimeout = c.connTimeout;
    MQTTBus bus;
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
  conf->WaitConnect = 1;
  StdoutCapture out;
  MQTTBus bus;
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

  broker.start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 15s));
  EXPECT_TRUE(out.waitFor("[INFO] ###### mqtt connect to: " + broker.url()));
  EXPECT_EQ(out.count(failed), 2);
  (void)started;

  TestClient client(broker);
  ASSERT_TRUE(waitUntil([&] {
    client.publish("early/x", "hello");
    return early.size() > 0;
  }, 10s, 100ms));
}

}  // namespace
}  // namespace vemtar
