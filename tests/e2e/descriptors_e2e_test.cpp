// The real binary under a low descriptor limit: idle TCP clients beyond what the
// limit leaves to connections are refused at once, and the service keeps the
// descriptors its broker connection needs.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "iutils/common/fileio.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/progdir.h"
#include "support/wait.h"
#include "vemtar/service/tcp_server.h"
#include "vemtar/service/tcp_test_util.h"

using namespace vemtar;
using namespace vemtar::test;
using namespace std::chrono_literals;

namespace {

// The gateway model adds itself as a managed AP and answers its own heartbeat
// on the gateway broker: that answer shows the gateway bus at work.
constexpr const char* kSelf = "02:00:00:00:00:0A";
constexpr int kLimit = 160;

// The server closed this connection (it is readable and at its end).
bool closedByServer(const TestConn& c) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char b;
  return ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// Heartbeats as the service's own AP until one is answered.
bool heartbeatAnswered(const Broker& gw) {
  TestClient ap(gw);
  ap.subscribe(std::string("iothbresp/") + kSelf);
  return waitUntil([&] {
    ap.publish(std::string("iotheartbeat/") + kSelf, "hb");
    return waitUntil([&] { return !ap.messagesOn(std::string("iothbresp/") + kSelf).empty(); }, 300ms);
  }, 30s, 1ms);
}

TEST(DescriptorsE2E, IdleClientsBeyondTheReserveAreRefusedAndTheBusStillReconnects) {
  Broker gw;
  ProgramDir dir;
  int port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  dir.writeConfig({{"vemtar.identifier", kSelf},
                   {"vemtar.bind", "127.0.0.1"},
                   {"vemtar.port", std::to_string(port)},
                   {"loglevel.level", "4"},
                   {"mqtt.host", "localhost"},
                   {"mqttgw.host", gw.host()},
                   {"mqttgw.port", std::to_string(gw.port())},
                   {"mqttgw.maxreconninl", "1"}},
                  {{"systemid", "02:00:00:00:00:0a"}, {"systemmodel", "QRTHB-4812"}});
  Process p({"/bin/sh", "-c", "ulimit -n " + std::to_string(kLimit) + " && exec \"$0\"", dir.binary()}, dir.path());
  ASSERT_TRUE(p.waitOut("iot service will be running(", 20s)) << p.out() << p.err();
  ASSERT_TRUE(heartbeatAnswered(gw)) << p.out();

  // Far more idle clients than the limit leaves to connections.
  const size_t served = kLimit - TcpServer::kFdReserve;
  const size_t clients = served + 60;
  std::vector<std::unique_ptr<TestConn>> conns;
  for (size_t i = 0; i < clients; ++i) {
    conns.push_back(std::make_unique<TestConn>(port));
    ASSERT_TRUE(conns.back()->ok()) << i;
  }
  auto refused = [&] {
    size_t n = 0;
    for (auto& c : conns) n += closedByServer(*c);
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return refused() == clients - served; }, 10s)) << refused();
  EXPECT_TRUE(waitUntil([&] { return countOf(p.out(), "DEBUG] new connection: ") == served; }, 10s));
  EXPECT_EQ(refused(), clients - served);
  EXPECT_EQ(countOf(p.out(), "[WARN] TCP connection from 127.0.0.1:"), 1u) << p.out();
  EXPECT_EQ(countOf(p.out(), "accept failed"), 0u);

  // Its broker connection gets a descriptor again after a broker restart.
  gw.stop();
  gw.start();
  EXPECT_TRUE(heartbeatAnswered(gw)) << p.out();

  // Once clients go, new ones are served again.
  conns.clear();
  std::unique_ptr<TestConn> late;
  EXPECT_TRUE(waitUntil([&] {
    late = std::make_unique<TestConn>(port);
    return waitUntil([&] { return countOf(p.out(), "DEBUG] new connection: " + late->localAddr()) == 1; }, 300ms);
  }, 10s)) << p.out();
  EXPECT_FALSE(closedByServer(*late));
  p.stop();
}

}  // namespace
