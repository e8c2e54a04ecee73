#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "iutils/common/common.h"
#include "iutils/common/fileio.h"
#include "iutils/log/ilog.h"

namespace vemtar {

class TcpServer;

// One accepted connection. Shared by its reader thread and by whoever writes to
// it (listener records, the push thread); the socket is shut down by the first
// failure and released only when the last holder lets go, so a descriptor is
// never reused while another thread may still use it.
//
// Output goes through a pending queue that only the writing thread touches:
// writes to one client must come from one thread at a time (in this system only
// the push thread writes). The queue holds each handed-over piece as it came,
// so an append copies only its own bytes and a write drops only what went.
class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Writes all bytes, unchanged, after any output still pending, waiting for
  // the client as long as the server's write time-out. A failure (the peer is
  // gone, or the bytes did not all go within the time-out) closes the
  // connection, runs the close callback on this thread and is returned.
  Error SendBytes(std::string_view bytes);
  Error Send(const std::string& text) { return SendBytes(text); }

  // For a thread that serves many clients: Push appends the bytes to the
  // pending output and Flush moves it on; both write only what the socket takes
  // at once and never wait. Pending output that has not moved for the server's
  // write time-out fails with "write timeout". A failure closes the connection,
  // runs the close callback on this thread, drops the pending output and is
  // returned. A time-out (here or in SendBytes) is logged as one Warning that
  // names the client.
  Error Push(std::string_view bytes);
  Error Flush();
  // Bytes handed over and not yet written.
  size_t PendingBytes() const { return pendingBytes_; }

  // The connected socket's descriptor (valid for as long as this object lives).
  int Conn() const { return fd_; }
  // The peer as "host:port", an IPv6 host in square brackets.
  const std::string& RemoteAddr() const { return remoteAddr_; }

 private:
  friend class TcpServer;
  TcpClient(int fd, std::string remoteAddr, std::shared_ptr<TcpServer> server);

  // Reader loop: new-client callback, then one message callback per line.
  void serve();
  // Shuts the socket down (once) so a read or write pending on another thread fails at once.
  void closeConn();
  void closed(const Error& err);
  // Sends from bytes what the socket takes without waiting; sent counts it.
  Error sendNoWait(std::string_view bytes, size_t& sent);
  // Closes the connection after a failed write and reports err.
  Error failWrite(const Error& err);
  // Closes the connection of a client that did not take its output in time,
  // with a Warning that names it and why.
  Error timedOut(const char* why);
  // Keeps bytes as the last piece of the pending output.
  void keep(std::string_view bytes);

  const int fd_;
  const std::string remoteAddr_;
  const std::shared_ptr<TcpServer> Server;
  std::atomic<bool> shut_{false};
  // Writing thread only: output not yet written, oldest piece first, whose
  // first headOff_ bytes are gone; their sum; and when it last moved (or began
  // to wait).
  std::deque<std::string> pending_;
  size_t headOff_ = 0;
  size_t pendingBytes_ = 0;
  std::chrono::steady_clock::time_point lastProgress_{};
};

using TcpNewClientCallback = std::function<void(const std::shared_ptr<TcpClient>&)>;
using TcpMessageCallback = std::function<void(const std::shared_ptr<TcpClient>&, const std::string&)>;
using TcpCloseCallback = std::function<void(const std::shared_ptr<TcpClient>&, const Error&)>;

// Plain TCP server: one accept loop on the thread that calls Listen/Serve, one
// reader thread per connection that cuts the byte stream into LF-ended lines.
// Callbacks and settings are set before the accept loop starts and only read
// afterwards. The close callback may run twice for one connection (reader and
// writer both notice the end), in either order, also concurrently.
class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  // A request line may hold at most this many bytes before its LF; a longer one
  // closes the connection, so a client cannot make the reader grow without bound.
  static constexpr size_t kMaxLineBytes = 1 << 20;
  static constexpr size_t kReadBufferBytes = 8192;
  static constexpr std::chrono::milliseconds kDefaultWriteTimeout{5000};
  static constexpr int kKeepAliveSeconds = 15;
  // Descriptors below the process limit that connections never take: the broker
  // connections, the state and configuration files and the logger need them.
  // Connections beyond the rest are accepted and closed at once, so a client is
  // refused instead of left waiting for a descriptor the service needs. The cap
  // also bounds the memory of the connections' line buffers.
  static constexpr size_t kFdReserve = 64;
  // At most one Warning about refused connections in this time.
  static constexpr std::chrono::seconds kRefusalWarningInterval{60};

  explicit TcpServer(std::string address);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  void OnNewClient(TcpNewClientCallback cb);
  void OnNewMessage(TcpMessageCallback cb);
  void OnClientConnectionClosed(TcpCloseCallback cb);
  // Where the layer reports what it decides on its own (over-long lines, failed
  // reader threads, accept failures). Without one these go unreported.
  void SetLogger(std::shared_ptr<ILog> logger);
  // How long pending output may wait for a client that takes nothing before
  // the write fails (and how long SendBytes waits in all).
  void SetWriteTimeout(std::chrono::milliseconds timeout);

  // Opens the listening socket and runs the accept loop; never returns. When the
  // socket cannot be opened, writes the failure on standard error and ends the
  // process with status 1.
  [[noreturn]] void Listen();

  // The two halves of Listen, for callers that need the bound port before the
  // accept loop runs (a listen address with port 0). Bind returns the error
  // instead of ending the process; Serve needs a successful Bind.
  Error Bind();
  [[noreturn]] void Serve();
  // The bound port, 0 before Bind has succeeded.
  int Port() const { return port_.load(); }

  const std::string& address() const { return address_; }

 private:
  friend class TcpClient;
  void startClient(int fd, std::string remoteAddr);
  // How many connections may be open under the current descriptor limit.
  static size_t ClientCap();
  // Accept loop only: a connection was closed unserved; warns at most once per interval.
  void refused(const std::string& peer, const std::string& why);

  const std::string address_;
  TcpNewClientCallback onNewClientCallback_;
  TcpMessageCallback onNewMessage_;
  TcpCloseCallback onClientConnectionClosed_;
  std::shared_ptr<ILog> logger_;
  std::chrono::milliseconds writeTimeout_ = kDefaultWriteTimeout;
  int listenFd_ = -1;
  std::atomic<int> port_{0};
  std::atomic<size_t> openClients_{0};  // connections whose descriptors are not yet released
  // Accept loop only: what refused() reports, and the descriptor it frees to
  // accept (and close) a connection when the process has none left.
  UniqueFd spare_;
  uint64_t refusedSinceWarning_ = 0;
  std::chrono::steady_clock::time_point lastRefusalWarning_{};
  bool warnedRefusal_ = false;
};

// Creates a server for address ("host:port"; empty host: every local address;
// IPv6 host in square brackets). Writes "Creating server with address" and the
// address on standard error; opens no socket and never fails.
std::shared_ptr<TcpServer> NewTcpServer(const std::string& address);

}  // namespace vemtar
