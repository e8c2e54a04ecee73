#include "vemtar/service/tcp_server.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iutils/common/fileio.h"
#include "support/wait.h"
#include "vemtar/service/tcp_test_util.h"

// Counts what the test thread allocates while an AllocationCount lives: an
// operation that copies the bytes it keeps allocates room for them.
namespace {
thread_local bool tCounting = false;
thread_local size_t tAllocated = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (tCounting) tAllocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined, the compiler would take free() on memory from new for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace std::chrono_literals;
using vemtar::test::countOf;
using vemtar::test::StdoutCapture;
using vemtar::test::TestConn;
using vemtar::test::waitUntil;

namespace vemtar {
namespace {

// What the callbacks saw. Shared with the callbacks, which outlive the test:
// accept loops and reader threads run for the rest of the process.
struct Recorder {
  struct Closed {
    std::shared_ptr<TcpClient> client;
    std::string err;
    std::thread::id thread;
  };
  std::mutex m;  // guards everything below
  std::vector<std::shared_ptr<TcpClient>> clients;
  std::vector<std::pair<std::shared_ptr<TcpClient>, std::string>> messages;
  std::vector<Closed> closes;

  std::vector<std::string> messagesOf(const std::string& peer) {
    std::lock_guard lk(m);
    std::vector<std::string> out;
    for (auto& [c, text] : messages)
      if (c->RemoteAddr() == peer) out.push_back(text);
    return out;
  }
  std::vector<Closed> closesOf(const std::string& peer) {
    std::lock_guard lk(m);
    std::vector<Closed> out;
    for (auto& c : closes)
      if (c.client->RemoteAddr() == peer) out.push_back(c);
    return out;
  }
  std::shared_ptr<TcpClient> clientOf(const std::string& peer) {
    std::lock_guard lk(m);
    for (auto& c : clients)
      if (c->RemoteAddr() == peer) return c;
    return nullptr;
  }
  // The server's side of a test connection, once accepted (nullptr after the deadline).
  std::shared_ptr<TcpClient> waitClientOf(const std::string& peer) {
    std::shared_ptr<TcpClient> c;
    waitUntil([&] { return (c = clientOf(peer)) != nullptr; });
    return c;
  }
};

class AllocationCount {
 public:
  AllocationCount() {
    tAllocated = 0;
    tCounting = true;
  }
  ~AllocationCount() { tCounting = false; }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  size_t bytes() const { return tAllocated; }
};

// Bytes that op allocates on this thread.
template <class F>
size_t allocatedBy(F&& op) {
  AllocationCount count;
  op();
  return count.bytes();
}

// Binds to a free loopback port and runs the accept loop on a thread of its own.
std::shared_ptr<TcpServer> startServer(const std::shared_ptr<Recorder>& rec, const std::string& address = "127.0.0.1:0",
                                       std::shared_ptr<ILog> logger = nullptr,
                                       std::chrono::milliseconds writeTimeout = TcpServer::kDefaultWriteTimeout) {
  auto server = NewTcpServer(address);
  if (rec) {
    server->OnNewClient([rec](const std::shared_ptr<TcpClient>& c) {
      std::lock_guard lk(rec->m);
      rec->clients.push_back(c);
    });
    server->OnNewMessage([rec](const std::shared_ptr<TcpClient>& c, const std::string& line) {
      std::lock_guard lk(rec->m);
      rec->messages.emplace_back(c, line);
    });
    server->OnClientConnectionClosed([rec](const std::shared_ptr<TcpClient>& c, const Error& err) {
      std::lock_guard lk(rec->m);
      rec->closes.push_back({c, err.text, std::this_thread::get_id()});
    });
  }
  if (logger) server->SetLogger(logger);
  server->SetWriteTimeout(writeTimeout);
  Error err = server->Bind();
  EXPECT_FALSE(err) << err.text;
  if (!err) std::thread([server] { server->Serve(); }).detach();
  return server;
}

TEST(TcpServer, CutsTheStreamIntoLinesAtLf) {
  auto rec = std::make_shared<Recorder>();
  auto server = startServer(rec);
  const std::string big(100000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent as separate writes
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"line split over segments", {"{\"Cmd", "Key\":1,", "\"CmdValue\":\"a\"}\n"}, {"{\"CmdKey\":1,\"CmdValue\":\"a\"}\n"}},
      {"two lines in one segment", {"first\nsecond\n"}, {"first\n", "second\n"}},
      {"lone LF", {"\n"}, {"\n"}},
      {"CR stays before LF", {"x\r\n"}, {"x\r\n"}},
      {"100000-byte line", {big + "\n"}, {big + "\n"}},
      {"line end and next line start in one segment", {"ab", "c\nde", "f\n"}, {"abc\n", "def\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConn conn(server->Port());
    ASSERT_TRUE(conn.ok());
    for (const auto& p : c.pieces) {
      ASSERT_TRUE(conn.sendAll(p));
      // Separate writes with a pause so they travel as separate segments.
      std::this_thread::sleep_for(20ms);
    }
    std::string peer = conn.localAddr();
    EXPECT_TRUE(waitUntil([&] { return rec->messagesOf(peer).size() >= c.lines.size(); }));
    conn.close();
    ASSERT_TRUE(waitUntil([&] { return !rec->closesOf(peer).empty(); }));
    EXPECT_EQ(rec->messagesOf(peer), c.lines);
  }
}

TEST(TcpServer, TextWithoutFinalLfIsDroppedAtClose) {
  auto rec = std::make_shared<Recorder>();
  auto server = startServer(rec);
  TestConn conn(server->Port());
  ASSERT_TRUE(conn.ok());
  std::string peer = conn.localAddr();
  ASSERT_TRUE(conn.sendAll("whole\npartial"));
  ASSERT_TRUE(waitUntil([&] { return rec->messagesOf(peer).size() == 1; }));
  conn.close();
  ASSERT_TRUE(waitUntil([&] { return !rec->closesOf(peer).empty(); }));
  EXPECT_EQ(rec->messagesOf(peer), std::vector<std::string>{"whole\n"});
  auto closes = rec->closesOf(peer);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].err, "EOF");
}

TEST(TcpServer, AcceptedConnectionsGetNoDelayAndKeepAlive) {
  auto rec = std::make_shared<Recorder>();
  auto server = startServer(rec);
  TestConn conn(server->Port());
  ASSERT_TRUE(conn.ok());
  std::string peer = conn.localAddr();
  auto client = rec->waitClientOf(peer);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->RemoteAddr(), peer);
  auto opt = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(client->Conn(), level, name, &v, &len), 0);
    return v;
  };
  EXPECT_NE(opt(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(opt(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

TEST(TcpServer, WithoutCallbacksLinesAreReadAndDropped) {
  auto server = startServer(nullptr);
  TestConn conn(server->Port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.sendAll("one\ntwo\n"));
  EXPECT_EQ(conn.readFor(300ms), "");
  EXPECT_FALSE(conn.eof());
  // Still served: more lines are taken without a reply.
  EXPECT_TRUE(conn.sendAll("three\n"));
  EXPECT_EQ(conn.readFor(100ms), "");
  EXPECT_FALSE(conn.eof());
}

TEST(TcpServer, SendWritesBytesUnchanged) {
  auto rec = std::make_shared<Recorder>();
  auto server = startServer(rec);
  TestConn conn(server->Port());
  ASSERT_TRUE(conn.ok());
  std::string peer = conn.localAddr();
  auto client = rec->waitClientOf(peer);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Send("{\"a\":1}"));
  EXPECT_FALSE(client->SendBytes(std::string("x\0y", 3)));
  EXPECT_EQ(conn.readN(10), std::string("{\"a\":1}x\0y", 10));
}

// A client that stops reading: the write times out, the connection is shut
// down, the reader's pending read fails at once and the close callback runs a
// second time; every later send fails and reports again.
TEST(TcpServer, FailedWriteEndsThePendingReadAtOnce) {
  auto rec = std::make_shared<Recorder>();
  auto server = startServer(rec, "127.0.0.1:0", nullptr, 500ms);
  TestConn conn(server->Port(), "127.0.0.1", 4096);
  ASSERT_TRUE(conn.ok());
  std::string peer = conn.localAddr();
  auto client = rec->waitClientOf(peer);
  ASSERT_NE(client, nullptr);

  auto t0 = std::chrono::steady_clock::now();
  Error err = client->Send(std::string(32 << 20, 'd'));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err.text, "write timeout");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);

  ASSERT_TRUE(waitUntil([&] { return rec->closesOf(peer).size() == 2; }));
  // Either may come first: the reader can see the shutdown before the writer
  // reports its own failure.
  auto closes = rec->closesOf(peer);
  if (closes[0].thread != std::this_thread::get_id()) std::swap(closes[0], closes[1]);
  EXPECT_EQ(closes[0].err, "write timeout");
  EXPECT_EQ(closes[0].thread, std::this_thread::get_id());
  EXPECT_NE(closes[1].thread, std::this_thread::get_id());

  EXPECT_TRUE(client->Send("late"));
  EXPECT_EQ(rec->closesOf(peer).size(), 3u);
}

// Push and Flush never wait. What the socket does not take stays pending and
// goes out in order as the client reads, however long that takes in all; output
// that has not moved for the write time-out fails the connection.
TEST(TcpServer, PushNeverWaitsAndFailsOnlyOutputThatStopsMoving) {
  constexpr auto kTimeout = 1000ms;
  constexpr auto kPause = kTimeout / 4;
  auto rec = std::make_shared<Recorder>();
  auto server = startServer(rec, "127.0.0.1:0", nullptr, kTimeout);
  std::string bytes(16 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);

  // Read in bursts with pauses shorter than the time-out, longer than it in all:
  // each pause begins with the socket full, so a flush in it moves nothing.
  TestConn slow(server->Port());
  ASSERT_TRUE(slow.ok());
  auto client = rec->waitClientOf(slow.localAddr());
  ASSERT_NE(client, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  // This thread is the only reader and has read nothing yet: a call that waited
  // for the client could only come back through the write time-out, failed.
  EXPECT_FALSE(client->Push(bytes));
  EXPECT_FALSE(client->Push("tail"));
  EXPECT_FALSE(client->Flush());
  ASSERT_GT(client->PendingBytes(), 4u) << "the socket took everything: nothing is left to wait";
  std::string got;
  while (got.size() < bytes.size() + 4 && std::chrono::steady_clock::now() - t0 < 60s) {
    got += slow.readN(std::min<size_t>(2 << 20, bytes.size() + 4 - got.size()), 1s);
    ASSERT_FALSE(client->Flush());
    auto flushed = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kPause);
    // A pause that a loaded machine stretched past the time-out proves nothing.
    if (std::chrono::steady_clock::now() - flushed < kTimeout) {
      ASSERT_FALSE(client->Flush()) << "failed " << got.size() << " bytes in, though the output moved within the time-out";
    }
  }
  EXPECT_GT(std::chrono::steady_clock::now() - t0, kTimeout);
  EXPECT_EQ(client->PendingBytes(), 0u);
  EXPECT_TRUE(got == bytes + "tail") << "got " << got.size() << " bytes";
  EXPECT_TRUE(rec->closesOf(slow.localAddr()).empty());

  // Stops reading: the output stops moving and the write fails after the
  // time-out, on the thread that flushes.
  TestConn stuck(server->Port(), "127.0.0.1", 4096);
  ASSERT_TRUE(stuck.ok());
  std::string peer = stuck.localAddr();
  client = rec->waitClientOf(peer);
  ASSERT_NE(client, nullptr);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->Push(bytes));
  Error err;
  ASSERT_TRUE(waitUntil([&] { return bool(err = client->Flush()); }, 10 * kTimeout));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err.text, "write timeout");
  EXPECT_GE(took, kTimeout);
  EXPECT_EQ(client->PendingBytes(), 0u);
  ASSERT_TRUE(waitUntil([&] { return rec->closesOf(peer).size() == 2; }));
  bool onFlushingThread = false;
  for (const auto& c : rec->closesOf(peer))
    onFlushingThread |= c.err == "write timeout" && c.thread == std::this_thread::get_id();
  EXPECT_TRUE(onFlushingThread);
}

// Output waits for a client that reads nothing. A small append, and a write
// that moves part of the output, cost what they move: neither copies (nor
// makes room for) what waits.
TEST(TcpServer, PendingOutputCostsWhatMovesNotWhatWaits) {
  auto rec = std::make_shared<Recorder>();
  auto server = startServer(rec);
  TestConn conn(server->Port(), "127.0.0.1", 4096);
  ASSERT_TRUE(conn.ok());
  auto client = rec->waitClientOf(conn.localAddr());
  ASSERT_NE(client, nullptr);
  std::string big(16 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  ASSERT_FALSE(client->Push(big));
  const size_t waiting = client->PendingBytes();
  ASSERT_GT(waiting, big.size() / 2) << "the socket took most: too little waits to tell";
  // What an append or a write may allocate, a share far below what waits.
  const size_t allowance = waiting / 1000;

  Error err;
  size_t appending = allocatedBy([&] { err = client->Push("tail"); });
  EXPECT_FALSE(err) << err.text;
  EXPECT_LT(appending, allowance);

  // The client takes a little; the next flush moves part of the output.
  std::string got;
  size_t before = client->PendingBytes();
  for (int i = 0; i < 100 && client->PendingBytes() == before; ++i) {
    got += conn.readN(64 << 10, 100ms);
    size_t writing = allocatedBy([&] { err = client->Flush(); });
    ASSERT_FALSE(err) << err.text;
    EXPECT_LT(writing, allowance);
  }
  EXPECT_LT(client->PendingBytes(), before);

  // And all of it arrives, in order.
  for (int i = 0; i < 10000 && got.size() < big.size() + 4; ++i) {
    got += conn.readN(big.size() + 4 - got.size(), 100ms);
    ASSERT_FALSE(client->Flush());
  }
  EXPECT_TRUE(got == big + "tail") << "got " << got.size() << " bytes";
}

TEST(TcpServer, OverlongLineClosesTheConnectionWithAnError) {
  StdoutCapture out(nullptr);
  auto logger = std::make_shared<ILog>();
  logger->Init(ILOG_DEBUG, "tcplimit");
  logger->Start();
  auto rec = std::make_shared<Recorder>();
  auto server = startServer(rec, "127.0.0.1:0", logger);

  // At the bound: delivered whole.
  TestConn atBound(server->Port());
  ASSERT_TRUE(atBound.ok());
  std::string peerA = atBound.localAddr();
  std::string line(TcpServer::kMaxLineBytes, 'a');
  ASSERT_TRUE(atBound.sendAll(line + "\n"));
  ASSERT_TRUE(waitUntil([&] { return rec->messagesOf(peerA).size() == 1; }));
  EXPECT_EQ(rec->messagesOf(peerA)[0].size(), TcpServer::kMaxLineBytes + 1);

  // One byte more, with no LF in sight: the server closes the connection.
  TestConn over(server->Port());
  ASSERT_TRUE(over.ok());
  std::string peerB = over.localAddr();
  over.sendAll(std::string(TcpServer::kMaxLineBytes + 1, 'b'));
  EXPECT_TRUE(over.waitClosed());
  ASSERT_TRUE(waitUntil([&] { return !rec->closesOf(peerB).empty(); }));
  EXPECT_EQ(rec->closesOf(peerB)[0].err, "request line longer than 1048576 bytes");
  EXPECT_TRUE(rec->messagesOf(peerB).empty());

  // The other connection is untouched.
  EXPECT_TRUE(atBound.sendAll("next\n"));
  EXPECT_TRUE(waitUntil([&] { return rec->messagesOf(peerA).size() == 2; }));
  test::syncLog(*logger);
  out.stop();
  EXPECT_EQ(countOf(out.text(), "[tcplimit][ERROR] connection " + peerB +
                                    " closed: request line longer than 1048576 bytes"),
            1u)
      << out.text();
}

TEST(TcpServer, EmptyHostListensOnEveryLocalAddress) {
  auto rec = std::make_shared<Recorder>();
  auto server = startServer(rec, ":0");
  ASSERT_NE(server->Port(), 0);
  TestConn v4(server->Port(), "127.0.0.1");
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(waitUntil([&] { return rec->clientOf(v4.localAddr()) != nullptr; }));

  TestConn v6(server->Port(), "::1");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback";
  std::string peer6 = v6.localAddr();
  EXPECT_EQ(peer6.rfind("[::1]:", 0), 0u);
  EXPECT_TRUE(waitUntil([&] { return rec->clientOf(peer6) != nullptr; }));
}

// An IPv6 socket on every local address that leaves the port's IPv4 side free.
UniqueFd holdIpv6SideOfAPort(int& port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return UniqueFd();
  port = ntohs(a.sin6_port);
  return fd;
}

// Serving IPv4 alone would leave the IPv6 side to whoever holds it.
TEST(TcpServer, EmptyHostFailsWhenTheIpv6SideOfThePortIsTaken) {
  int port = 0;
  UniqueFd holder = holdIpv6SideOfAPort(port);
  if (!holder) GTEST_SKIP() << "no IPv6";
  auto server = NewTcpServer(":" + std::to_string(port));
  Error err = server->Bind();
  EXPECT_EQ(err.text, "listen tcp :" + std::to_string(port) + ": bind: Address already in use");
  EXPECT_EQ(server->Port(), 0);
}

class TcpServerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TcpServerDeathTest, ListenOnAnAddressInUseExitsWithStatusOne) {
  // The death test re-runs this body in a child, which binds its own holder;
  // hence the port is matched as any number.
  auto holder = NewTcpServer("127.0.0.1:0");
  ASSERT_FALSE(holder->Bind());
  std::string address = "127.0.0.1:" + std::to_string(holder->Port());
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(NewTcpServer(address)->Listen(), ::testing::ExitedWithCode(1),
              stamp + "Creating server with address 127\\.0\\.0\\.1:[0-9]+\n" + stamp +
                  "Error starting TCP server\\.\r\nlisten tcp 127\\.0\\.0\\.1:[0-9]+: bind: Address already in use\n$");
}

TEST_F(TcpServerDeathTest, ListenOnEveryAddressWithTheIpv6SideTakenExitsWithStatusOne) {
  int port = 0;
  UniqueFd holder = holdIpv6SideOfAPort(port);
  if (!holder) GTEST_SKIP() << "no IPv6";
  // Listen does not return once it serves: a server that listens ends the child with 0.
  auto listenOrServe = [](const std::string& address) {
    auto server = NewTcpServer(address);
    std::thread([server] { server->Listen(); }).detach();
    waitUntil([&] { return server->Port() != 0; });
    std::_Exit(server->Port() != 0 ? 0 : 3);
  };
  EXPECT_EXIT(listenOrServe(":" + std::to_string(port)), ::testing::ExitedWithCode(1),
              "Error starting TCP server\\.\r\nlisten tcp :[0-9]+: bind: Address already in use\n$");
}

// The process has no descriptor left (not for connections: others took them).
// Clients that connect now are accepted with the spare descriptor and closed
// at once, with one Warning, instead of being left waiting. Returns a non-zero
// code naming the first thing that went wrong.
int clientsRefusedWithoutDescriptors() {
  rlimit lim{256, 256};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 10;
  StdoutCapture out(nullptr);
  auto logger = std::make_shared<ILog>();
  logger->Init(ILOG_DEBUG, "tcpfds");
  logger->Start();
  auto rec = std::make_shared<Recorder>();
  auto server = startServer(rec, "127.0.0.1:0", logger);
  // Served: the accept loop runs (and holds its spare descriptor).
  TestConn first(server->Port());
  if (!first.ok() || !rec->waitClientOf(first.localAddr())) return 11;

  // Sockets made while descriptors are left, connected once they are gone.
  std::vector<UniqueFd> late;
  for (int i = 0; i < 4; ++i) late.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::vector<UniqueFd> hog;
  for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) hog.emplace_back(fd);
  if (errno != EMFILE) return 12;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connectLate = [&](const UniqueFd& c) {
    return ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  };
  // The accept already waiting when the descriptors ran out holds one for the
  // next connection (the system takes it before it waits): that one is served.
  if (!connectLate(late[0])) return 13;
  sockaddr_in self{};
  socklen_t selfLen = sizeof self;
  ::getsockname(late[0].get(), reinterpret_cast<sockaddr*>(&self), &selfLen);
  if (!rec->waitClientOf("127.0.0.1:" + std::to_string(ntohs(self.sin_port)))) return 19;
  for (size_t i = 1; i < late.size(); ++i) {
    if (!connectLate(late[i])) return 13;
    pollfd p{late[i].get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return 14;  // still waiting
    char b;
    if (::recv(late[i].get(), &b, 1, 0) > 0) return 15;
  }
  hog.clear();
  test::syncLog(*logger);
  std::string text = out.stop();
  if (countOf(text, "[tcpfds][WARN] TCP connection from 127.0.0.1:") != 1) return 16;
  if (countOf(text, ": no descriptor left; 1 refused since the last such warning\n") != 1) return 17;
  if (countOf(text, "[ERROR]") != 0) return 18;
  return 0;
}

TEST_F(TcpServerDeathTest, ClientsAreRefusedAtOnceWhenNoDescriptorIsLeft) {
  EXPECT_EXIT(std::_Exit(clientsRefusedWithoutDescriptors()), ::testing::ExitedWithCode(0), "");
}

TEST_F(TcpServerDeathTest, ListenOnAMalformedAddressExitsWithStatusOne) {
  EXPECT_EXIT(NewTcpServer("no-port-here")->Listen(), ::testing::ExitedWithCode(1),
              "Error starting TCP server\\.\r\nlisten tcp address no-port-here: missing port in address\n$");
}

}  // namespace
}  // namespace vemtar
