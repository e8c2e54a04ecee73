// The dispatcher against a real mosquitto: the topics it subscribes and publishes.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/broker.h"
#include "support/logcapture.h"
#include "support/wait.h"
#include "support/watchdog.h"
#include "vemtar/dispatch/dispatch.h"

namespace vemtar {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::TestClient;
using test::testLogger;
using test::waitUntil;

// Topics and payloads a handler received; shared with the handler.
struct Seen {
  std::mutex m;  // guards calls
  std::vector<std::pair<std::string, std::string>> calls;
  size_t size() {
    std::lock_guard lk(m);
    return calls.size();
  }
  std::vector<std::pair<std::string, std::string>> get() {
    std::lock_guard lk(m);
    return calls;
  }
};

MQTTMsgProc recordInto(std::shared_ptr<Seen> seen) {
  return [seen](const std::string& topic, const std::string& content) {
    std::lock_guard lk(seen->m);
    seen->calls.emplace_back(topic, content);
  };
}

class VemtarDispatcherIT : public ::testing::Test {
 protected:
  void TearDown() override {
    test::Watchdog w("stopping the dispatcher", test::kStopLimit);
    d_.Stop();
  }
  void start(const std::string& id) {
    auto conf = std::make_shared<MQTTConf>();
    conf->Host = broker_.host();
    conf->Port = broker_.port();
    conf->Id = "dispatch-it-" + std::to_string(::getpid());
    conf->WaitConnect = 5;  // room for the library's slow start of a connectionconf->ConnTimeout = 5;
    conf->MaxReconnInl = 1;
    conf->BufSize = 16;
    d_.Init(conf, testLogger(), id);
    d_.Start();
    EXPECT_EQ(d_.status(), ISTATUS_RUNING);
  }

  // Publishes on topic until seen has grown: the subscription may still be on its way.
  bool deliver(const std::string& topic, const std::string& payload, const std::shared_ptr<Seen>& seen) {
    size_t before = seen->size();
    return waitUntil([&] {
      client_.publish(topic, payload);
      return seen->size() > before;
    }, 10s, 100ms);
  }

  Broker broker_;
  TestClient client_{broker_};
  VemtarDispatcher d_;
};

TEST_F(VemtarDispatcherIT, SubscribesAndPublishesUnderOwnAndPeerIds) {
  start("ID1");
  auto own = std::make_shared<Seen>();
  auto peer = std::make_shared<Seen>();
  auto ignored = std::make_shared<Seen>();
  d_.RegisterCmd("vemtar/hbtresp", recordInto(own));
  d_.RegisterCmd("vemtar/hbtresp", recordInto(ignored));
  d_.RegisterCmdFrom("AA:BB:CC:DD:EE:FF", "iotheartbeat", recordInto(peer));

  ASSERT_TRUE(deliver("vemtar/hbtresp/ID1", "", own));
  EXPECT_EQ(own->get()[0], std::make_pair(std::string("vemtar/hbtresp/ID1"), std::string()));
  ASSERT_TRUE(deliver("iotheartbeat/AA:BB:CC:DD:EE:FF", "hb", peer));
  EXPECT_EQ(peer->get()[0].first, "iotheartbeat/AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(ignored->size(), 0u);

  client_.subscribe("#");
  d_.Publish("vemtar/heartbeat", "syncreq");
  d_.PublishTo("AA:BB:CC:DD:EE:FF", "iothbresp", "true");
  d_.PublishTo("a/b", "zigbee/qna", "levels");  // an id with "/" adds levels
  EXPECT_TRUE(client_.waitForMessage("vemtar/heartbeat/ID1", "syncreq"));
  EXPECT_TRUE(client_.waitForMessage("iothbresp/AA:BB:CC:DD:EE:FF", "true"));
  EXPECT_TRUE(client_.waitForMessage("zigbee/qna/a/b", "levels"));

  // Dropped subscriptions: messages on the topic reach the handler no more.
  d_.UnRegisterCmdFrom("AA:BB:CC:DD:EE:FF", "iotheartbeat");
  d_.UnRegisterCmdFrom("11:22:33:44:55:66", "never/subscribed");
  client_.publish("iotheartbeat/AA:BB:CC:DD:EE:FF", "after");
  ASSERT_TRUE(deliver("vemtar/hbtresp/ID1", "marker", own));
  for (const auto& call : peer->get()) EXPECT_NE(call.second, "after");
}

TEST_F(VemtarDispatcherIT, EmptyIdUsesTheBareCommand) {
  start("");
  auto own = std::make_shared<Seen>();
  d_.RegisterCmd("vemtar/hbtresp", recordInto(own));
  ASSERT_TRUE(deliver("vemtar/hbtresp", "x", own));
  client_.subscribe("vemtar/#");
  d_.Publish("vemtar/heartbeat", "nosync");
  EXPECT_TRUE(client_.waitForMessage("vemtar/heartbeat", "nosync"));
  for (const auto& m : client_.messages()) EXPECT_NE(m.topic, "vemtar/heartbeat/");
}

}  // namespace
}  // namespace vemtar
