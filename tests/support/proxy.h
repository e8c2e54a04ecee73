#pragma once

// A TCP proxy on loopback between the code under test and a real server (a
// broker), so that a test can break or hold up one link while the server stays
// up, and see what crossed each connection.
//
//   vemtar::test::TcpProxy proxy(broker.host(), broker.port());
//   conf->Port = proxy.port();                  // the code connects through it
//   proxy.stall();                              // the client's writes pile up
//   proxy.reset();                              // both ends see a RST
//   proxy.resume();
//   EXPECT_EQ(proxy.accepted(), 2u);
//   EXPECT_FALSE(proxy.forwardedContains(1, "old"));
//
// One thread serves every link; the calls below hand it a command and return
// once it has been carried out, so after reset() no byte of the old links moves
// any more, and after stall() none is read from a client until resume().
// Connection n is the n-th one accepted (from 0), over the proxy's whole life.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vemtar::test {

struct ProxyOptions {
  // The loopback address the proxy listens on.
  std::string host = "127.0.0.1";
  // Client-to-server bytes kept per connection (the rest is only counted).
  size_t keepBytes = 16u << 20;
  // Receive buffer of the accepted sockets; 0 leaves the system's, which
  // grows to megabytes on loopback. A small one makes a stall fill quickly.
  int clientRcvBuf = 0;
};

class TcpProxy {
 public:
  // Listens at once on a free port of opts.host; each accepted connection is
  // joined to a new connection to targetHost:targetPort (refused: the client
  // gets a RST, and the connection still counts).
  TcpProxy(std::string targetHost, int targetPort, ProxyOptions opts = {});
  // Ends every link and joins the thread.
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  const std::string& host() const { return opts_.host; }
  int port() const { return port_; }

  // Connections accepted so far, and those of them still open.
  size_t accepted() const;
  size_t open() const;
  // Closes both sockets of every open link with SO_LINGER 0: the client and
  // the server each see a connection reset; later connections are served.
  void reset();
  // Stops reading from the clients (their socket buffers fill), and resumes.
  // Server-to-client bytes keep flowing. Holds for later connections too.
  void stall();
  void resume();
  // Returns once every connection whose handshake completed before the call
  // has been accepted (and so counted).
  void sync();

  // Client-to-server bytes forwarded on connection conn: all of them, and the
  // first keepBytes of them.
  uint64_t forwardedBytes(size_t conn) const;
  // When connection conn was accepted.
  std::chrono::steady_clock::time_point acceptedAt(size_t conn) const;
  std::string forwarded(size_t conn) const;
  bool forwardedContains(size_t conn, std::string_view needle) const;

 private:
  enum class Cmd { Reset, Stall, Resume, Sync, Stop };
  struct Link;
  struct Record {
    std::chrono::steady_clock::time_point acceptedAt;
    std::string kept;
    uint64_t total = 0;
    bool open = true;
  };

  void command(Cmd c);
  void loop();
  void acceptAll(std::vector<Link>& links);
  void closeLink(Link& link, bool rst);
  void recordForwarded(size_t conn, const char* data, size_t n);

  const std::string targetHost_;
  const int targetPort_;
  const ProxyOptions opts_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;

  mutable std::mutex cmdM_;  // guards cmds_, posted_, done_
  std::condition_variable cmdCv_;
  std::vector<Cmd> cmds_;
  uint64_t posted_ = 0;
  uint64_t done_ = 0;

  mutable std::mutex recM_;  // guards records_
  std::vector<Record> records_;

  std::thread thread_;
};

}  // namespace vemtar::test
