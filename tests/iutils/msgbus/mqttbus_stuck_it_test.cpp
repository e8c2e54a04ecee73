// A broker connection that stops moving. A test program of its own: the bus
// destroys the stuck client with writes still pending on its socket, and the
// client library keeps their buffers.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "iutils/msgbus/bus_test_util.h"
#include "iutils/msgbus/fake_broker.h"
#include "iutils/msgbus/mqttbus.h"
#include "support/broker.h"
#include "support/logcapture.h"
#include "support/wait.h"

namespace vemtar {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::FakeBroker;
using test::StdoutCapture;
using test::TestBus;
using test::TestClient;
using test::testLogger;
using test::waitUntil;

// Resident memory of this process, in bytes.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A broker that takes the connection and then stops reading (and no pings to
// find it out): what the bus keeps for it, in its outbox and in the client
// library, stays within the outbox's bound; a publication the library does
// not report in time ends the connection, and everything pending is counted
// as lost. Once a real broker is back on the port, the bus delivers again.
TEST(MQTTBusPublishIT, StalledBrokerCostsNoMoreThanTheBoundAndEndsTheConnection) {
  test::BrokerOptions later;
  later.start = false;
  Broker broker(later);
  auto fake = std::make_unique<FakeBroker>([](int) { return uint8_t{0}; }, broker.port());
  fake->stopReading = true;
  auto conf = fake->conf();
  conf->Keepalive = 0;
  constexpr size_t kBound = 1 << 20;
  TestBus bus;
  bus.Init(conf, testLogger());
  bus.setOutboxLimitForTest(kBound);
  bus.setSendTimingForTest(MQTTBus::kDropReportEvery, 500ms);
  bus.Start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 10s));
  StdoutCapture out;
  [[maybe_unused]] const size_t before = residentBytes();
  // 100 MiB, far more than the socket buffers take.
  constexpr size_t kCount = 400;
  const std::string payload(256 * 1024, 'p');
  size_t most = 0;
  for (size_t i = 0; i < kCount; ++i) {
    bus.Publish("stall/x", QosAtMostOnce, payload);
    most = std::max(most, bus.outboxForTest().first);
    if (i % 20 == 0) std::this_thread::sleep_for(10ms);  // lets the send thread hand some over
  }
  EXPECT_LE(most, kBound);
  EXPECT_TRUE(out.waitFor("mqtt client library did not report a publication to " + broker.url() +
                              " as sent within 500 ms: the connection is dropped",
                          10s));
  // Nothing stays charged, and every publication the library did not report
  // sent (into the socket buffers) is counted as lost.
  ASSERT_TRUE(waitUntil([&] { return bus.outboxForTest().first == 0; }, 10s)) << bus.outboxForTest().first;
  EXPECT_EQ(bus.outboxForTest().second + bus.sentForTest(), kCount);
  EXPECT_GT(bus.outboxForTest().second, kCount / 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep freed memory for a while, so only a plain build can tell.
  EXPECT_LT(residentBytes() - std::min(before, residentBytes()), 32u << 20);
#endif

  fake.reset();
  broker.start();
  TestClient client(broker);
  client.subscribe("after/#");
  ASSERT_TRUE(waitUntil([&] {
    bus.Publish("after/x", QosAtMostOnce, "fresh");
    return !client.messagesOn("after/x").empty();
  }, 20s, 200ms));
}

}  // namespace
}  // namespace vemtar
