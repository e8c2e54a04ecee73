#pragma once

// A real mosquitto broker per test (or per suite) and a small MQTT client to talk
// to it.
//
//   vemtar::test::Broker broker;                 // started, plain TCP on 127.0.0.1
//   vemtar::test::TestClient client(broker);     // connected
//   client.subscribe("vemtar/heartbeat/#");
//   ... run the code under test against broker.host() / broker.port() ...
//   EXPECT_TRUE(client.waitForMessage("vemtar/heartbeat/ID"));
//   broker.stop(); broker.start();               // same port, fresh broker
//
// The broker listens on a free loopback port with its own configuration file in
// its own temporary directory (anonymous access, no persistence). Its log is
// printed on standard error when the broker goes away while the current test or
// test suite has failed. Create brokers on the test's main thread: the broker
// process is told to end when the thread that started it ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iutils/msgbus/tokenhold.h"
#include "support/tempdir.h"

namespace mqtt {
class async_client;
}

namespace vemtar::test {

struct BrokerOptions {
  // The loopback address the broker listens on (127.0.0.0/8).
  std::string host = "127.0.0.1";
  // TLS listener that requires a client certificate signed by the fixture's CA.
  bool tls = false;
  // Lowest TLS version the listener accepts (mosquitto's tls_version):
  // "tlsv1.3" makes a TLS 1.3-only listener; "" keeps mosquitto's default (1.2 and 1.3).
  std::string tlsVersion;
  // The only name in the server certificate. "localhost" also adds IP 127.0.0.1;
  // any other name makes a certificate that does not match the broker's address.
  std::string serverName = "localhost";
  // When user is set, anonymous clients are refused and user/password is required.
  std::string user;
  std::string password;
  // Start in the constructor; otherwise call start() later (the port is reserved
  // by number only, so code can be pointed at a broker that is not there yet).
  bool start = true;
};

// Options for a plain broker on another loopback address.
inline BrokerOptions onHost(const std::string& host) {
  BrokerOptions o;
  o.host = host;
  return o;
}

// A port on the loopback address host that nobody listens on right now.
int freeLoopbackPort(const std::string& host = "127.0.0.1");

// PEM files made with the openssl command when the broker uses TLS.
struct TlsFiles {
  std::string caFile;       // CA of the server and client certificates
  std::string certFile;     // client certificate, signed by caFile's CA
  std::string keyFile;      // its private key
  std::string otherCaFile;  // a second CA that signed nothing the broker uses
};

class Broker {
 public:
  explicit Broker(BrokerOptions opts = {});
  // Stops the broker; prints its log when the current test or suite has failed.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts mosquitto on port() and waits until it accepts connections; throws
  // std::runtime_error (with the log) when it does not within 10 s.
  void start();
  // Ends the broker (SIGTERM, then SIGKILL after 5 s) and waits for it.
  void stop();
  // Ends the broker at once (SIGKILL), as a crash would, and waits for it.
  void kill();
  bool running() const { return pid_ > 0; }

  std::string host() const { return opts_.host; }
  int port() const { return port_; }
  // "tcp://HOST:PORT", or "ssl://HOST:PORT" for a TLS broker.
  std::string url() const;
  const BrokerOptions& options() const { return opts_; }
  // Valid when options().tls.
  const TlsFiles& tls() const { return tls_; }
  // Everything mosquitto has written so far, over all its runs.
  std::string log() const;
  // The fixture's temporary directory (configuration, log, certificates).
  const std::string& dir() const { return dir_.path(); }

 private:
  void makeTlsFiles();
  void writeConfig();

  BrokerOptions opts_;
  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
  TlsFiles tls_;
  std::string confFile_;
  std::string logFile_;
};

struct TestMessage {
  std::string topic;
  std::string payload;
};

// A plain MQTT client for tests (clean session, QoS 0). Connects over TLS with
// the fixture's client certificate when the broker uses TLS, and with the
// broker's user and password when it has them. Received messages are kept in
// arrival order. Every operation may be called from any thread. Each call into
// the client library, its destruction included, is bounded by the watchdog.
class TestClient {
 public:
  // Connects; throws std::runtime_error when it cannot within 5 s.
  explicit TestClient(const Broker& broker, std::string clientId = "");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Subscribes a topic filter (wildcards allowed) and waits for the broker's
  // acknowledgement; throws on failure.
  void subscribe(const std::string& topicFilter);
  // Publishes at QoS 0, not retained, and waits until it is sent; throws on failure.
  void publish(const std::string& topic, const std::string& payload);

  // Copies of what arrived so far (all, or those on one exact topic).
  std::vector<TestMessage> messages() const;
  std::vector<TestMessage> messagesOn(const std::string& topic) const;
  // Waits until a message on topic has arrived (with this payload, when given).
  bool waitForMessage(const std::string& topic, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool waitForMessage(const std::string& topic, const std::string& payload,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void clear();

 private:
  struct Received {
    std::mutex m;  // guards msgs
    std::vector<TestMessage> msgs;
  };
  std::string id_;
  std::shared_ptr<Received> received_;
  // The tokens of client_, let go only once the library is done with them,
  // and destroyed after it.
  TokenHold tokens_;
  std::unique_ptr<mqtt::async_client> client_;
};

}  // namespace vemtar::test
