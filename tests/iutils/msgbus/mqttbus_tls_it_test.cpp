// The bus over TLS against mosquitto listeners that require a client certificate:
// the broker must prove itself, and only TLS 1.2 is spoken.

#include <gtest/gtest.h>

#include <atomic>

#include "iutils/msgbus/bus_test_util.h"
#include "iutils/msgbus/mqttbus.h"
#include "support/broker.h"
#include "support/logcapture.h"
#include "support/wait.h"

namespace vemtar {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::BrokerOptions;
using test::StdoutCapture;
using test::TestBus;
using test::TestClient;
using test::testLogger;
using test::waitUntil;

std::shared_ptr<MQTTConf> tlsConf(const Broker& broker, const std::string& host) {
  static int counter = 0;
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = host;
  conf->Port = broker.port();
  conf->Id = "bus-tls-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  conf->WaitConnect = 5;  // room for the library's slow start of a connectionconf->ConnTimeout = 5;
  conf->Keepalive = 5;
  conf->MaxReconnInl = 1;
  conf->BufSize = 16;
  conf->TlsAuth = true;
  conf->CertFile = broker.tls().certFile;
  conf->CertKey = broker.tls().keyFile;
  conf->CAFile = broker.tls().caFile;
  return conf;
}

BrokerOptions tlsBroker(std::string serverName = "localhost", std::string tlsVersion = "") {
  BrokerOptions opts;
  opts.tls = true;
  opts.serverName = std::move(serverName);
  opts.tlsVersion = std::move(tlsVersion);
  return opts;
}

TEST(MQTTBusTlsIT, ConnectsToABrokerThatProvesItselfAndCarriesMessages) {
  Broker broker(tlsBroker());
  TestClient client(broker);
  client.subscribe("tls/out");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TestBus bus;
    bus.Init(tlsConf(broker, host), testLogger());
    bus.Start();
    ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 10s));

    auto got = std::make_shared<std::atomic<int>>(0);
    bus.Subscribe(MQTTBusElemt{"tls/in/" + host, QosAtMostOnce,
                               [got](const std::string&, const std::string& c) {
                                 if (c == "hello") ++*got;
                               }});
    EXPECT_TRUE(waitUntil([&] {
      client.publish("tls/in/" + host, "hello");
      return got->load() > 0;
    }, 5s, 100ms));
    bus.Publish("tls/out", QosAtMostOnce, host);
    EXPECT_TRUE(client.waitForMessage("tls/out", host));
  }
}

TEST(MQTTBusTlsIT, RefusesBrokersThatCannotProveThemselvesOrWantTls13) {
  struct Case {
    const char* name;
    BrokerOptions opts;
    bool otherCa;  // give the bus a CA file that did not sign the broker
  };
  const Case cases[] = {
      {"certificate of another CA", tlsBroker(), true},
      {"certificate for another host name", tlsBroker("broker.other.example"), false},
      {"TLS 1.3 only", tlsBroker("localhost", "tlsv1.3"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broker broker(c.opts);
    auto conf = tlsConf(broker, broker.host());
    if (c.otherCa) conf->CAFile = broker.tls().otherCaFile;
    StdoutCapture out;
    TestBus bus;
    bus.Init(conf, testLogger());
    bus.Start();
    EXPECT_TRUE(out.waitFor("[WARN] ###### mqtt connecting....failed: ssl://127.0.0.1:" +
                            std::to_string(broker.port())));
    // The library's own retries fail as well.
    EXPECT_FALSE(waitUntil([&] { return bus.IsConnected(); }, 2500ms));
    EXPECT_EQ(out.count("###### mqtt connect to"), 0);
  }
}

}  // namespace
}  // namespace vemtar
