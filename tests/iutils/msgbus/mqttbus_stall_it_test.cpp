// Buses under load against a real mosquitto: a stalled bus holds up neither the
// other bus nor either connection, a full backlog drops with a Warning, lost
// publications are counted and reported, a burst
// of subscription changes does not hold up publications, and a stopped bus runs
// no handler any more.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "iutils/msgbus/bus_test_util.h"
#include "iutils/msgbus/mqttbus.h"
#include "support/broker.h"
#include "support/logcapture.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace vemtar {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::confFor;
using test::publishFromOutside;
using test::Recorder;
using test::StdoutCapture;
using test::syncSubscriptions;
using test::TestBus;
using test::TestClient;
using test::testLogger;
using test::waitUntil;

// A handler that holds the receive thread of its bus until released, recording
// what it saw.
class Gate {
 public:
  // A test that ends early must not leave a bus waiting on it.
  ~Gate() { open(); }
  MQTTMsgProc proc() {
    return [s = state_](const std::string& topic, const std::string& content) {
      s->entered = true;
      waitUntil([&] { return s->open.load(); }, 60s);
      s->rec(topic, content);
    };
  }
  bool entered() const { return state_->entered; }
  void open() { state_->open = true; }
  const Recorder& seen() const { return state_->seen; }

 private:
  struct State {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    Recorder seen;
    MQTTMsgProc rec = seen.proc();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

std::vector<std::string> numbered(int n, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Lines of the broker's log that show it sending topic to client id.
size_t sentTo(const Broker& broker, const std::string& id, const std::string& topic) {
  return occurrences(broker.log(), "Sending PUBLISH to " + id + " (d0, q0, r0, m0, '" + topic + "'");
}

// The client library delivers for every bus of the process on one thread: a
// bus whose handler is stuck with a long queue behind it must hold up neither
// the other bus's handlers nor the keep-alive of either connection.
TEST(MQTTBusStallIT, StalledBusHoldsUpNeitherTheOtherBusNorAnyKeepAlive) {
  Broker broker;
  // Connected before the buses: the client library schedules the keep-alive of
  // all its clients by the one that connected last.
  TestClient client(broker);
  auto slowConf = confFor(broker);
  auto fastConf = confFor(broker);
  for (auto& c : {slowConf, fastConf}) c->Keepalive = 2;  // lost after 3 s without a packet
  TestBus slow, fast;
  slow.Init(slowConf, testLogger());
  fast.Init(fastConf, testLogger());
  slow.Start();
  fast.Start();
  ASSERT_TRUE(waitUntil([&] { return slow.IsConnected() && fast.IsConnected(); }, 10s));
  Gate gate;
  Recorder quick;
  slow.Subscribe(MQTTBusElemt{"slow/x", QosAtMostOnce, gate.proc()});
  fast.Subscribe(MQTTBusElemt{"fast/x", QosAtMostOnce, quick.proc()});
  ASSERT_NO_FATAL_FAILURE(syncSubscriptions(slow, client));
  ASSERT_NO_FATAL_FAILURE(syncSubscriptions(fast, client));

  // Far more than the receive queue's BufSize of 16 waits behind the stuck handler.
  const auto flood = numbered(2000);
  ASSERT_NO_FATAL_FAILURE(publishFromOutside(broker, "slow/x", flood));
  ASSERT_TRUE(waitUntil([&] { return gate.entered() && sentTo(broker, slowConf->Id, "slow/x") == flood.size(); }));

  // Twice 1.5 keep-alive intervals: the other bus answers at once throughout,
  // and both connections stay up.
  auto until = std::chrono::steady_clock::now() + 6500ms;
  for (size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
    client.publish("fast/x", std::to_string(i));
    ASSERT_TRUE(waitUntil([&] { return quick.size() == i + 1; }, 3s)) << "message " << i << " of the other bus";
    ASSERT_TRUE(slow.IsConnected() && fast.IsConnected());
    std::this_thread::sleep_for(100ms);  // pacing only
  }
  std::string log = broker.log();
  for (const auto& id : {slowConf->Id, fastConf->Id}) {
    EXPECT_EQ(occurrences(log, " as " + id + " "), 1u) << id << " connected again";
  }

  // Released, the stalled bus handles every message, in order.
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return gate.seen().size() == flood.size(); }, 10s)) << gate.seen().size();
  auto calls = gate.seen().get();
  for (size_t i = 0; i < flood.size(); ++i) ASSERT_EQ(calls[i].second, flood[i]);
}

// The backlog of a stalled bus is bounded: what does not fit is dropped, counted
// and reported with a Warning; what was taken in is handled in order.
TEST(MQTTBusStallIT, FullBacklogDropsCountsAndWarns) {
  Broker broker;
  auto conf = confFor(broker);
  TestBus bus;
  bus.Init(conf, testLogger());
  bus.setBacklogLimitForTest(64 * 1024);
  bus.Start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 10s));
  Gate gate;
  bus.Subscribe(MQTTBusElemt{"flood/x", QosAtMostOnce, gate.proc()});
  TestClient client(broker);
  ASSERT_NO_FATAL_FAILURE(syncSubscriptions(bus, client));

  // The handler holds the receive thread before the flood comes, so every
  // message of the flood is either waiting in the backlog or dropped.
  client.publish("flood/x", "first");
  ASSERT_TRUE(waitUntil([&] { return gate.entered(); }));
  StdoutCapture out;
  // 2000 messages of about 430 bytes each in the backlog: several times the bound.
  const auto flood = numbered(2000, std::string(290, 'p') + "-");
  ASSERT_NO_FATAL_FAILURE(publishFromOutside(broker, "flood/x", flood));
  ASSERT_TRUE(waitUntil([&] {
    auto [waiting, dropped] = bus.backlogForTest();
    return waiting + dropped == flood.size();
  }, 10s));
  auto [waiting, dropped] = bus.backlogForTest();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(waiting, 64u * 1024 / 400);
  gate.open();

  // The waiting ones are handled in the order they came; the Warning counts the rest.
  ASSERT_TRUE(waitUntil([&] { return gate.seen().size() == 1 + waiting; }));
  EXPECT_TRUE(out.waitFor("[WARN] mqtt receive queue of " + broker.url() + " is full: " + std::to_string(dropped) +
                          " messages dropped (" + std::to_string(dropped) + " in all)"));
  auto calls = gate.seen().get();
  for (size_t i = 0; i < waiting; ++i) ASSERT_EQ(calls[1 + i].second, flood[i]);

  // Room again: nothing is lost any more.
  client.publish("flood/x", "after");
  EXPECT_TRUE(waitUntil([&] { return gate.seen().size() == 2 + waiting; }));
  EXPECT_EQ(gate.seen().get().back().second, "after");
  EXPECT_EQ(out.count("[WARN] mqtt receive queue"), 1);
}

// Publications that cannot be taken are counted by reason and reported in one
// Warning at most every report interval: one larger than the outbox's bound,
// and those made while the broker is away. What fits still goes out.
TEST(MQTTBusStallIT, LostPublicationsAreCountedAndWarned) {
  Broker broker;
  auto conf = confFor(broker);
  TestBus bus;
  bus.Init(conf, testLogger());
  bus.setOutboxLimitForTest(4096);
  bus.setSendTimingForTest(1500ms, MQTTBus::kPublishCompletionLimit);
  bus.Start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 10s));
  TestClient client(broker);
  client.subscribe("out/#");
  StdoutCapture out;
  const std::string warning = "[WARN] mqtt publications to " + broker.url() + " lost: ";
  const std::string big(8192, 'b');

  bus.Publish("out/big", QosAtMostOnce, big);
  ASSERT_TRUE(out.waitFor(warning + "1 (1 in all: 0 made while not connected, 1 with the outbox full, 0 lost with "
                                    "the connection, 0 refused or failed in the client library)"));
  // Two more within the interval: one Warning for both, after the interval.
  bus.Publish("out/big", QosAtMostOnce, big);
  bus.Publish("out/small", QosAtMostOnce, "fits");
  bus.Publish("out/big", QosAtMostOnce, big);
  EXPECT_TRUE(client.waitForMessage("out/small", "fits"));
  ASSERT_TRUE(out.waitFor(warning + "2 (3 in all: 0 made while not connected, 3 with the outbox full, 0 lost", 5s));
  EXPECT_EQ(out.count(warning), 2);
  EXPECT_TRUE(client.messagesOn("out/big").empty());

  broker.stop();
  ASSERT_TRUE(waitUntil([&] { return !bus.IsConnected(); }));
  for (int i = 0; i < 5; ++i) bus.Publish("out/small", QosAtMostOnce, "offline");
  EXPECT_TRUE(out.waitFor(warning + "5 (8 in all: 5 made while not connected, 3 with the outbox full, 0 lost", 5s));
  EXPECT_EQ(bus.outboxForTest(), std::make_pair(size_t{0}, uint64_t{8}));
}

// An exception in the send thread loses no room in the outbox: the batch in
// hand gives its cost back and counts as lost, and later publications go out.
TEST(MQTTBusStallIT, ExceptionInTheSendThreadGivesTheBatchBack) {
  Broker broker;
  auto conf = confFor(broker);
  TestBus bus;
  bus.Init(conf, testLogger());
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  bus.setSendHookForTest([thrown](const MQTTSendMsg& m) {
    if (m.payload == "boom" && !thrown->exchange(true)) throw std::runtime_error("injected");
  });
  bus.Start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 10s));
  TestClient client(broker);
  client.subscribe("ex/#");
  StdoutCapture out;
  const std::vector<std::string> batch{"a", "boom", "b", "c"};
  for (const auto& p : batch) bus.Publish("ex/x", QosAtMostOnce, p);
  ASSERT_TRUE(out.waitFor("[ERROR] mqtt send thread: injected"));
  ASSERT_TRUE(waitUntil([&] { return bus.outboxForTest().first == 0; })) << bus.outboxForTest().first;
  const uint64_t lost = bus.outboxForTest().second;
  EXPECT_GE(lost, 1u);
  bus.Publish("ex/x", QosAtMostOnce, "after");
  ASSERT_TRUE(client.waitForMessage("ex/x", "after"));
  EXPECT_EQ(client.messagesOn("ex/x").size() - 1 + lost, batch.size());
  EXPECT_EQ(bus.outboxForTest(), std::make_pair(size_t{0}, lost));
}

// Subscription changes and publications do not share one queue: a burst of
// 1000 rounds of adding and removing 100 topics delays a publication by well
// under a second, and the broker ends with the last request for every topic.
TEST(MQTTBusStallIT, BurstOfSubscriptionChangesDoesNotHoldUpPublications) {
  Broker broker;
  auto conf = confFor(broker);
  TestBus bus;
  bus.Init(conf, testLogger());
  bus.Start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 10s));
  TestClient client(broker);
  client.subscribe("answer/#");
  Recorder apHandler;
  const auto topics = numbered(100, "hb/ap");

  std::atomic<bool> burstDone{false};
  std::thread burst([&] {
    for (int round = 0; round < 1000; ++round) {
      for (const auto& t : topics) bus.Subscribe(MQTTBusElemt{t, QosAtMostOnce, apHandler.proc()});
      bus.Unsubscribe(topics);
    }
    burstDone = true;
  });
  // A publication during the burst and one right after it, each awaited.
  std::chrono::steady_clock::duration worst{};
  auto answerTime = [&](const std::string& payload) {
    auto t0 = std::chrono::steady_clock::now();
    bus.Publish("answer/x", QosAtMostOnce, payload);
    EXPECT_TRUE(client.waitForMessage("answer/x", payload, 20s)) << payload;
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
  };
  {
    // Bounds the loop too: it ends only with the burst.
    test::Watchdog w("the burst of subscription changes (1000 rounds)", test::kStopLimit);
    for (int i = 0; !burstDone; ++i) answerTime("during " + std::to_string(i));
    burst.join();
  }
  answerTime("after");
  EXPECT_LT(worst, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";

  // The even topics are subscribed last: the broker sends the bus those only.
  std::vector<std::string> even;
  for (size_t i = 0; i < topics.size(); i += 2) even.push_back(topics[i]);
  for (const auto& t : even) bus.Subscribe(MQTTBusElemt{t, QosAtMostOnce, apHandler.proc()});
  ASSERT_NO_FATAL_FAILURE(syncSubscriptions(bus, client));
  size_t logBefore = broker.log().size();
  for (const auto& t : topics) client.publish(t, "hb");
  ASSERT_NO_FATAL_FAILURE(syncSubscriptions(bus, client));
  std::string log = broker.log().substr(logBefore);
  for (size_t i = 0; i < topics.size(); ++i) {
    SCOPED_TRACE(topics[i]);
    EXPECT_EQ(occurrences(log, "Sending PUBLISH to " + conf->Id + " (d0, q0, r0, m0, '" + topics[i] + "'"),
              i % 2 == 0 ? 1u : 0u);
  }
  EXPECT_EQ(apHandler.size(), even.size());
}

// Stop waits for the handler that runs and runs no other: an owner stops its
// buses before it destroys what their handlers use (here: the other bus).
TEST(MQTTBusStallIT, StopWaitsForTheRunningHandlerAndRunsNoMore) {
  Broker broker;
  auto fromConf = confFor(broker);
  auto toConf = confFor(broker);
  auto from = std::make_unique<TestBus>();
  auto to = std::make_unique<TestBus>();
  from->Init(fromConf, testLogger());
  to->Init(toConf, testLogger());
  from->Start();
  to->Start();
  ASSERT_TRUE(waitUntil([&] { return from->IsConnected() && to->IsConnected(); }, 10s));
  Gate gate;
  MQTTBus* other = to.get();
  auto forwarded = std::make_shared<std::atomic<int>>(0);
  from->Subscribe(MQTTBusElemt{"stop/x", QosAtMostOnce, [proc = gate.proc(), other, forwarded](auto& t, auto& c) {
                                 proc(t, c);
                                 other->Publish("stop/forwarded", QosAtMostOnce, c);  // uses the other bus
                                 ++*forwarded;
                               }});
  TestClient client(broker);
  ASSERT_NO_FATAL_FAILURE(syncSubscriptions(*from, client));
  ASSERT_NO_FATAL_FAILURE(publishFromOutside(broker, "stop/x", numbered(5)));
  ASSERT_TRUE(waitUntil([&] { return gate.entered() && sentTo(broker, fromConf->Id, "stop/x") == 5; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    from->Stop();
    stopped = true;
  });
  EXPECT_FALSE(waitUntil([&] { return stopped.load(); }, 300ms));  // the handler still runs
  gate.open();
  EXPECT_TRUE(waitUntil([&] { return stopped.load(); }));
  test::joinWithin(stopper, "the thread stopping the bus", test::kStopLimit);
  EXPECT_EQ(forwarded->load(), 1);
  // Nothing of the stopped bus can reach the other one any more.
  to.reset();
  from.reset();
  EXPECT_EQ(forwarded->load(), 1);
}

}  // namespace
}  // namespace vemtar
