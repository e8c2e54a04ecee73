/*
 * Runs a private mosquitto process for each Broker. The constructor picks a free loopback port,
 * makes TLS certificates with openssl and a password file when asked, writes a configuration file
 * into the Broker's temporary directory, and starts the process unless options say not to. start
 * forks and execs mosquitto with its output appended to a log file, then polls until the port
 * accepts connections or the child ends. stop and kill end the process and reap it, and pid_ is -1
 * whenever no process is tracked. TestClient wraps a Paho async client: a message callback fills a
 * mutex-guarded list shared through a shared_ptr, and each library call runs under a Watchdog and
 * waits on a token kept in tokens_.
 */
#include "support/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <mqtt/async_client.h>
#include <stdexcept>
#include <thread>

#include "support/process.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace vemtar::test {

namespace {

// When this path cannot be executed, the child exits with 127, and start reports it as a broker
// that ended early.
constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

in_addr_t loopbackAddr(const std::string& host) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
    throw std::runtime_error("not a loopback address: " + host);
  return a.s_addr;
}

bool accepts(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = loopbackAddr(host);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Uses a blocking connect that succeeds once something listens on the port.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs a shell command in dir. Throws, with its output, when it fails or
// has not ended within a minute (it is then killed).
void run(const std::string& dir, const std::string& cmd) {
  RunResult r = runProgram({"/bin/sh", "-c", cmd}, dir, kStepLimit);
  if (r.timedOut) throw std::runtime_error("command did not end within 60 s: " + cmd + "\n" + r.out + r.err);
  if (r.exitCode != 0) throw std::runtime_error("command failed: " + cmd + "\n" + r.out + r.err);
}

bool currentTestFailed() {
  // Also checks the suite, so a Broker destroyed after its test, in suite tear-down, still prints
  // its log when any test of the suite failed.
  if (::testing::Test::HasFailure()) return true;
  const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  return suite && suite->Failed();
}

}  // namespace

// Binding port 0 lets the kernel pick a port, and getsockname reads it back. The socket is then
// closed, so the port is held by number only, and another process could take it before mosquitto
// binds.
int freeLoopbackPort(const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = loopbackAddr(host);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Broker::Broker(BrokerOptions opts) : opts_(std::move(opts)) {
  // Chosen first because the configuration names the port.
  port_ = freeLoopbackPort(opts_.host);
  confFile_ = dir_.file("mosquitto.conf");
  logFile_ = dir_.file("mosquitto.log");
  if (opts_.tls) makeTlsFiles();
  // The password file and certificates must exist before start, since mosquitto reads them when it
  // starts.
  if (!opts_.user.empty()) {
    run(dir_.path(), "mosquitto_passwd -b -c passwd '" + opts_.user + "' '" + opts_.password + "'");
  }
  writeConfig();
  if (opts_.start) start();
}

Broker::~Broker() {
  stop();
  // Printed after stop, so the log also holds the shutdown lines.
  if (currentTestFailed()) {
    std::cerr << "---- mosquitto log (port " << port_ << ") ----\n" << log() << "---- end of mosquitto log ----\n";
  }
}

void Broker::makeTlsFiles() {
  // P-256 keys written without a passphrase (-nodes), so mosquitto and the clients can load them
  // unattended.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string& d = dir_.path();
  run(d, "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 30 -subj '/CN=vemtar test CA'");
  run(d, "openssl req -x509 " + ec + " -keyout otherca.key -out otherca.pem -days 30 -subj '/CN=vemtar other CA'");
  std::string san = opts_.serverName == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + opts_.serverName;
  dir_.write("server.ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  dir_.write("client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
  run(d, "openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=" + opts_.serverName + "'");
  run(d, "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30 -extfile server.ext"
         " -out server.pem");
  run(d, "openssl req " + ec + " -keyout client.key -out client.csr -subj '/CN=vemtar test client'");
  // The client certificate is signed by the same CA the listener trusts, which the listener needs
  // because it sets require_certificate.
  run(d, "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 30 -extfile client.ext"
         " -out client.pem");
  tls_.caFile = dir_.file("ca.pem");
  tls_.certFile = dir_.file("client.pem");
  tls_.keyFile = dir_.file("client.key");
  tls_.otherCaFile = dir_.file("otherca.pem");
}

void Broker::writeConfig() {
  std::string conf;
  // Started as root, mosquitto would drop to its own user and could not read
  // the files of this private directory.
  if (::geteuid() == 0) conf += "user root\n";
  // With no persistence, a broker restarted on the same port starts without sessions or retained
  // messages from its earlier run.
  conf += "persistence false\n";
  // Everything goes to stderr, which the child sends to the log file.
  conf += "log_dest stderr\nlog_type all\nconnection_messages true\n";
  conf += "listener " + std::to_string(port_) + " " + opts_.host + "\n";
  if (opts_.user.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    conf += "allow_anonymous false\npassword_file " + dir_.file("passwd") + "\n";
  }
  if (opts_.tls) {
    conf += "cafile " + tls_.caFile + "\n";
    conf += "certfile " + dir_.file("server.pem") + "\n";
    conf += "keyfile " + dir_.file("server.key") + "\n";
    conf += "require_certificate true\n";
    if (!opts_.tlsVersion.empty()) conf += "tls_version " + opts_.tlsVersion + "\n";
  }
  dir_.write("mosquitto.conf", conf);
}

void Broker::start() {
  if (running()) return;
  std::string portText = std::to_string(port_);
  // Recorded before fork so the child can tell whether the parent ended before PR_SET_PDEATHSIG
  // took effect.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal fires when the thread that forked ends. If the parent is already gone,
    // getppid differs and the child quits instead of running unwatched.
    if (::getppid() != parent) ::_exit(127);
    // O_APPEND keeps the output of every run in one file, so log() covers restarts.
    int fd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    ::execl(kMosquitto, kMosquitto, "-c", confFile_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  bool up = waitUntil(
      [&] {
        int status = 0;
        // Reaping here sets pid_ to -1 and ends the wait early, so the check below tells an early
        // exit apart from a timeout.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;  // ended early: reported below
        }
        return accepts(opts_.host, port_);
      },
      std::chrono::seconds(10));
  if (!up || pid_ < 0) {
    // Ends a process that is still alive after the timeout; when the child already ended, pid_ is
    // -1 and stop does nothing.
    stop();
    throw std::runtime_error("mosquitto did not start on port " + portText + "\n" + log());
  }
}

void Broker::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Polls for up to 5 s after SIGTERM, then falls back to killAndReap.
  bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
  if (!ended) killAndReap(pid_);
  pid_ = -1;
}

void Broker::kill() {
  if (!running()) return;
  killAndReap(pid_);
  pid_ = -1;
}

std::string Broker::url() const {
  return (opts_.tls ? "ssl://" : "tcp://") + host() + ":" + std::to_string(port_);
}

std::string Broker::log() const { return readFile(logFile_); }

// ---- TestClient ---------------------------------------------------------------

TestClient::TestClient(const Broker& broker, std::string clientId) : received_(std::make_shared<Received>()) {
  static int counter = 0;
  // The process id and a per-process counter keep client IDs distinct, also across the
  // subprocesses of death tests.
  if (clientId.empty()) clientId = "testclient-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  id_ = clientId;
  Watchdog w("test client " + id_ + ": connecting to " + broker.url(), kStepLimit);
  client_ = std::make_unique<mqtt::async_client>(broker.url(), clientId, nullptr);
  auto received = received_;
  // The callback captures the shared list, not this, so it stays valid for callbacks that arrive
  // while the client is being destroyed.
  client_->set_message_callback([received](mqtt::const_message_ptr msg) {
    std::lock_guard lk(received->m);
    received->msgs.push_back(TestMessage{msg->get_topic(), msg->to_string()});
  });
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_connect_timeout(5);
  if (!broker.options().user.empty()) {
    opts.set_user_name(broker.options().user);
    opts.set_password(broker.options().password);
  }
  if (broker.options().tls) {
    mqtt::ssl_options ssl;
    ssl.set_trust_store(broker.tls().caFile);
    ssl.set_key_store(broker.tls().certFile);
    ssl.set_private_key(broker.tls().keyFile);
    ssl.set_enable_server_cert_auth(true);
    opts.set_ssl(std::move(ssl));
  }
  try {
    auto tok = client_->connect(opts);
    // Each token is handed to tokens_ as soon as it exists, before any wait that could throw.
    tokens_.keep(tok, *client_);
    // A timeout throws inside the try, so the catch below still destroys the client.
    if (!tok->wait_for(std::chrono::seconds(5))) throw std::runtime_error("timed out");
  } catch (const std::exception& e) {
    client_.reset();  // while the deadline holds
    throw std::runtime_error("test client cannot connect to " + broker.url() + ": " + e.what());
  }
}

TestClient::~TestClient() {
  // The library's disconnect and destroy take its locks, which its own threads hold meanwhile.
  Watchdog w("test client " + id_ + ": disconnecting and destroying it", kStepLimit);
  try {
    if (client_->is_connected()) {
      // A timeout of 0 disconnects without waiting for work in flight; the result of the wait is
      // ignored.
      auto tok = client_->disconnect(0);
      tokens_.keep(tok, *client_);
      tok->wait_for(std::chrono::seconds(2));
    }
  } catch (...) {
    // The broker may be gone already.
  }
  // Destroyed here rather than at member destruction, so the destruction still runs under the
  // watchdog.
  client_.reset();
}

void TestClient::subscribe(const std::string& topicFilter) {
  Watchdog w("test client " + id_ + ": subscribing " + topicFilter, kStepLimit);
  auto tok = client_->subscribe(topicFilter, 0);
  tokens_.keep(tok, *client_);
  if (!tok->wait_for(std::chrono::seconds(5))) {
    throw std::runtime_error("subscribe timed out: " + topicFilter);
  }
}

void TestClient::publish(const std::string& topic, const std::string& payload) {
  Watchdog w("test client " + id_ + ": publishing to " + topic, kStepLimit);
  // QoS 0, not retained; the wait only covers sending.
  auto tok = client_->publish(topic, payload.data(), payload.size(), 0, false);
  tokens_.keep(tok, *client_);
  if (!tok->wait_for(std::chrono::seconds(5))) {
    throw std::runtime_error("publish timed out: " + topic);
  }
}

std::vector<TestMessage> TestClient::messages() const {
  std::lock_guard lk(received_->m);
  // Returns a copy taken under the lock, so callers never see the list change.
  return received_->msgs;
}

std::vector<TestMessage> TestClient::messagesOn(const std::string& topic) const {
  std::vector<TestMessage> out;
  std::lock_guard lk(received_->m);
  for (const auto& m : received_->msgs) {
    if (m.topic == topic) out.push_back(m);
  }
  return out;
}

bool TestClient::waitForMessage(const std::string& topic, std::chrono::milliseconds timeout) {
  // Each poll copies the matching messages under the lock.
  return waitUntil([&] { return !messagesOn(topic).empty(); }, timeout);
}

bool TestClient::waitForMessage(const std::string& topic, const std::string& payload,
                                std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        for (const auto& m : messagesOn(topic)) {
          if (m.payload == payload) return true;
        }
        return false;
      },
      timeout);
}

void TestClient::clear() {
  std::lock_guard lk(received_->m);
  // Callbacks that arrive after this are kept as usual.
  received_->msgs.clear();
}

}  // namespace vemtar::test
