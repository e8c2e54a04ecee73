#pragma once

// Helpers for tests of the bus against a real mosquitto: a configuration for a
// broker, a bus whose stop is bounded, a handler that records what it saw,
// publishing from another process, and a wait until the broker holds every
// subscription made so far.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "iutils/msgbus/mqttbus.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace vemtar::test {

using namespace std::chrono_literals;

inline std::shared_ptr<MQTTConf> confFor(const Broker& broker) {
  static int counter = 0;
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = broker.host();
  conf->Port = broker.port();
  conf->Id = "bus-it-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // While another client of the process is connected and idle, the client
  // library takes about 2 s to see a new connection up, so a limit of 2 s
  // would fail attempts now and then.
  conf->WaitConnect = 5;
  conf->ConnTimeout = 5;
  conf->Keepalive = 5;
  conf->MaxReconnInl = 1;
  conf->BufSize = 16;
  conf->User = broker.options().user;
  conf->Pass = broker.options().password;
  return conf;
}

// How often needle occurs in hay, without overlaps.
inline size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// A bus whose Stop, the destructor's included, ends within kStopLimit or
// ends the test program with the stacks (see support/watchdog.h): a hang in
// the joins or in the client library's disconnect and destroy does not run
// into CTest's limit unexplained.
class TestBus : public MQTTBus {
 public:
  ~TestBus() { Stop(); }
  void Stop() {
    Watchdog w("stopping the bus " + (GetConf() ? GetConf()->Id : std::string("(no configuration)")), kStopLimit);
    MQTTBus::Stop();
  }
};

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
// mosquitto_pub gets a minute (it takes well under a second), then is killed.
inline void publishFromOutside(const Broker& broker, const std::string& topic, const std::vector<std::string>& payloads) {
  std::string lines;
  for (const auto& payload : payloads) lines += payload + "\n";
  Process pub({"/usr/bin/mosquitto_pub", "-h", broker.host(), "-p", std::to_string(broker.port()), "-t", topic, "-l"},
              "", {}, std::move(lines));
  RunResult r = pub.wait(kStepLimit);
  ASSERT_FALSE(r.timedOut) << "mosquitto_pub of " << payloads.size() << " messages to " << topic
                           << " did not end within 60 s and was killed; its output:\n"
                           << r.out << r.err;
  ASSERT_EQ(r.exitCode, 0) << "mosquitto_pub failed (signal " << r.signal << "):\n" << r.out << r.err;
}

// Subscribes a new probe topic last and publishes to it until its handler runs:
// subscriptions go out in order on one connection, so the broker then holds
// every subscription made before the probe.
inline void syncSubscriptions(MQTTBus& bus, TestClient& client) {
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

}  // namespace vemtar::test
