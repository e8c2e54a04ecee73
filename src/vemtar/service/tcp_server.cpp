/*
 * Runs a plain TCP server: Bind opens one listening socket and Serve accepts connections for ever,
 * refusing any beyond a cap derived from the descriptor limit. Each accepted socket becomes a
 * TcpClient, and a detached reader thread runs its serve loop, which cuts the input into LF-ended
 * lines for the message callback. Output goes through the client's pending queue: Push and Flush
 * write only what the socket takes at once, and SendBytes repeats Flush under poll until a
 * deadline. Any read or write failure shuts the socket down and runs the close callback, while the
 * descriptor itself is closed only when the last shared holder of the client lets go.
 */
#include "vemtar/service/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace vemtar {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// "YYYY/MM/DD HH:MM:SS " in local time, the stamp of the lines written to standard error.
std::string stderrStamp() {
  // The stamp has 20 characters plus its terminator, so the 32-byte buffer always holds it.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  return stamp;
}

void writeStderr(const std::string& text) { WriteAll(STDERR_FILENO, text); }

// "host:port" with an IPv6 host in brackets; an IPv4-mapped IPv6 peer is shown as IPv4.
std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // An IPv4-mapped address keeps the IPv4 address in its last 4 of 16 bytes, so only those are
      // formatted, without brackets.
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "unknown";
}

// Splits at the last colon, so ":8080" gives an empty host (every local address) and port "8080",
// and "[h]:80" loses the brackets. An unbracketed host that still holds a colon is refused. The
// port is not checked here; getaddrinfo rejects a bad one in Bind.
Error splitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto pos = address.rfind(':');
  if (pos == std::string::npos) return "address " + address + ": missing port in address";
  host = address.substr(0, pos);
  port = address.substr(pos + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return "address " + address + ": missing ']' in address";
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return "address " + address + ": too many colons in address";
  }
  return {};
}

void setClientOptions(int fd) {
  // Failures here leave a working connection with system defaults; they are ignored.
  int on = 1;
  // Idle time and probe interval are both 15 seconds; the probe count is not set, so the system
  // default decides when a silent peer is dropped.
  int keep = TcpServer::kKeepAliveSeconds;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep, sizeof keep);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep, sizeof keep);
}

}  // namespace

// ---------------------------------------------------------------- TcpClient

TcpClient::TcpClient(int fd, std::string remoteAddr, std::shared_ptr<TcpServer> server)
    : fd_(fd), remoteAddr_(std::move(remoteAddr)), Server(std::move(server)) {
  // openClients_ counts live client objects, not open connections: it is decremented only in the
  // destructor, so Serve's cap also counts shut-down clients that are still held.
  ++Server->openClients_;
}

TcpClient::~TcpClient() {
  ::close(fd_);
  --Server->openClients_;
}

void TcpClient::closeConn() {
  // The exchange lets only the first caller shut down, whether that is the reader, the writer or
  // startClient.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void TcpClient::closed(const Error& err) {
  // The callback's exceptions are caught so that they cannot end the reader thread (which would
  // terminate the process) or escape a write call.
  try {
    if (Server->onClientConnectionClosed_) Server->onClientConnectionClosed_(shared_from_this(), err);
  } catch (const std::exception& e) {
    if (Server->logger_) Server->logger_->Error("close callback of %v failed: %v", remoteAddr_, e.what());
  } catch (...) {
    if (Server->logger_) Server->logger_->Error("close callback of %v failed", remoteAddr_);
  }
}

Error TcpClient::sendNoWait(std::string_view bytes, size_t& sent) {
  sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT
    // keeps this call from blocking on a full socket buffer.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer is no failure: the caller sees sent smaller than the byte count and
    // keeps the rest.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    return n < 0 ? Error(errnoText(errno)) : Error("write returned 0");
  }
  return {};
}

Error TcpClient::failWrite(const Error& err) {
  closeConn();
  // Swapping with an empty deque frees the queue's memory, not just its elements.
  std::deque<std::string>().swap(pending_);
  headOff_ = 0;
  pendingBytes_ = 0;
  closed(err);
  return err;
}

Error TcpClient::timedOut(const char* why) {
  if (Server->logger_)
    Server->logger_->Warning("connection %v closed: %v %v ms", remoteAddr_, why, Server->writeTimeout_.count());
  return failWrite("write timeout");
}

void TcpClient::keep(std::string_view bytes) {
  if (bytes.empty()) return;
  pending_.emplace_back(bytes);
  pendingBytes_ += bytes.size();
}

// The time-out counts from lastProgress_, the last time any byte moved. With 5000 ms, pending
// output set waiting at t=0 survives Flush calls at 1 s and 3 s that move nothing, but fails at 5
// s; one moved byte restarts the count.
Error TcpClient::Flush() {
  if (pendingBytes_ == 0) return {};
  auto now = std::chrono::steady_clock::now();
  size_t moved = 0;
  while (!pending_.empty()) {
    // headOff_ skips the part of the oldest piece that an earlier partial write already sent.
    std::string_view head = std::string_view(pending_.front()).substr(headOff_);
    size_t sent = 0;
    if (Error err = sendNoWait(head, sent)) return failWrite(err);
    moved += sent;
    pendingBytes_ -= sent;
    if (sent < head.size()) {
      headOff_ += sent;
      break;
    }
    pending_.pop_front();
    headOff_ = 0;
  }
  if (moved > 0) {
    lastProgress_ = now;
  } else if (now - lastProgress_ >= Server->writeTimeout_) {
    return timedOut("its output has not moved for");
  }
  return {};
}

Error TcpClient::Push(std::string_view bytes) {
  // While older output waits, new bytes must queue behind it to keep the stream in order.
  if (pendingBytes_ > 0) {
    keep(bytes);
    return Flush();
  }
  // Nothing waits: write straight from the caller's bytes and keep only the rest.
  size_t sent = 0;
  if (Error err = sendNoWait(bytes, sent)) return failWrite(err);
  if (sent < bytes.size()) {
    try {
      keep(bytes.substr(sent));
    } catch (const std::bad_alloc&) {
      // Part of these bytes went: the stream cannot go on without the rest.
      return failWrite("no memory for the pending output");
    }
    // The time-out of the kept bytes starts now. When everything went, lastProgress_ stays
    // unchanged because nothing waits.
    lastProgress_ = std::chrono::steady_clock::now();
  }
  return {};
}

Error TcpClient::SendBytes(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, before the first write, so the time-out bounds the whole call and
  // not each wait. With 5000 ms, a poll at 4200 ms waits at most 800 ms.
  auto deadline = Clock::now() + Server->writeTimeout_;
  if (Error err = Push(bytes)) return err;
  while (PendingBytes() > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return timedOut("its output did not all go within");
    pollfd p{fd_, POLLOUT, 0};
    // Only a real poll error fails here; EINTR and a poll time-out fall through to Flush, and the
    // deadline check catches a client that still takes nothing.
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return failWrite(errnoText(errno));
    // Ready, interrupted or timed out: the next write or deadline check tells.
    if (Error err = Flush()) return err;
  }
  return {};
}

void TcpClient::serve() {
  // Holding self keeps the client, and through Server the server, alive for the whole loop, even
  // if every other holder lets go.
  auto self = shared_from_this();
  auto& logger = Server->logger_;
  Error err;
  try {
    if (Server->onNewClientCallback_) Server->onNewClientCallback_(self);
    std::string buf(TcpServer::kReadBufferBytes, '\0');
    std::string pending;  // bytes of a line whose LF has not come yet
    std::string line;
    bool tooLong = false;
    // Each recv fills at most 8192 bytes; a line may span several reads and is kept in pending
    // until its LF arrives.
    while (!tooLong) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n == 0) {
        err = "EOF";
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errnoText(errno);
        break;
      }
      size_t start = 0;
      const size_t got = static_cast<size_t>(n);
      while (start < got) {
        const void* lf = std::memchr(buf.data() + start, '\n', got - start);
        if (lf == nullptr) break;
        size_t end = static_cast<size_t>(static_cast<const char*>(lf) - buf.data()) + 1;
        // The length of a line is counted without its LF. Example: 1048570 pending bytes plus an
        // LF at the 6th byte of this chunk give 1048575, which is within the limit.
        if (pending.size() + (end - start) - 1 > TcpServer::kMaxLineBytes) {
          tooLong = true;
          break;
        }
        if (pending.empty()) {
          // The line handed to the callback keeps its trailing LF.
          line.assign(buf.data() + start, end - start);
        } else {
          pending.append(buf.data() + start, end - start);
          line.swap(pending);
          pending.clear();
          // Let the memory of one long line go rather than keep it per connection.
          if (pending.capacity() > TcpServer::kReadBufferBytes) std::string().swap(pending);
        }
        start = end;
        if (Server->onNewMessage_) Server->onNewMessage_(self, line);
        // A message buffer grown by one long line is freed, so an idle connection keeps at most a
        // read buffer's worth.
        if (line.capacity() > TcpServer::kReadBufferBytes) std::string().swap(line);
      }
      if (tooLong) break;
      pending.append(buf.data() + start, got - start);
      // Bytes without an LF are kept and checked. pending may exceed the limit by less than one
      // read before it is refused, which bounds the reader's memory.
      if (pending.size() > TcpServer::kMaxLineBytes) tooLong = true;
    }
    if (tooLong) {
      err = "request line longer than " + std::to_string(TcpServer::kMaxLineBytes) + " bytes";
      if (logger) logger->Error("connection %v closed: %v", remoteAddr_, err.text);
    }
  } catch (const std::exception& e) {
    err = std::string("reader stopped: ") + e.what();
    if (logger) logger->Error("connection %v: %v", remoteAddr_, err.text);
  } catch (...) {
    err = "reader stopped: unknown exception";
    if (logger) logger->Error("connection %v: %v", remoteAddr_, err.text);
  }
  // A failed reader shuts the socket down first, so a writer on another thread fails at once
  // instead of waiting out its time-out.
  closeConn();
  closed(err);
}

// ---------------------------------------------------------------- TcpServer

TcpServer::TcpServer(std::string address) : address_(std::move(address)) {}

TcpServer::~TcpServer() {
  if (listenFd_ >= 0) ::close(listenFd_);
}

void TcpServer::OnNewClient(TcpNewClientCallback cb) { onNewClientCallback_ = std::move(cb); }
void TcpServer::OnNewMessage(TcpMessageCallback cb) { onNewMessage_ = std::move(cb); }
void TcpServer::OnClientConnectionClosed(TcpCloseCallback cb) { onClientConnectionClosed_ = std::move(cb); }
void TcpServer::SetLogger(std::shared_ptr<ILog> logger) { logger_ = std::move(logger); }
void TcpServer::SetWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = timeout; }

Error TcpServer::Bind() {
  // Bind opens one socket only: a second call after a success changes nothing.
  if (listenFd_ >= 0) return {};
  std::string host, port;
  if (Error e = splitHostPort(address_, host, port)) return "listen tcp " + e.text;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // AI_PASSIVE with a null host yields wildcard addresses; port "0" lets the system choose, and
  // getsockname reads the choice back below.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) return "listen tcp " + address_ + ": lookup: " + ::gai_strerror(rc);

  // When nothing is opened, err holds the last attempt's failure, or this text if the lookup gave
  // no address at all.
  Error err = "listen tcp " + address_ + ": no address to listen on";
  // Opens a listening socket on ai; on failure sets err and tells whether the
  // system lacks the address family altogether.
  auto listenOn = [&](const addrinfo* ai, bool dualStack, bool& noFamily) {
    noFamily = false;
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      noFamily = errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT;
      err = "listen tcp " + address_ + ": socket: " + errnoText(errno);
      return UniqueFd();
    }
    int on = 1, off = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With IPV6_V6ONLY off, the IPv6 socket also takes IPv4 peers, which formatAddr then shows as
    // IPv4.
    if (dualStack && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      err = "listen tcp " + address_ + ": dual-stack socket: " + errnoText(errno);
      return UniqueFd();
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = "listen tcp " + address_ + ": bind: " + errnoText(errno);
      return UniqueFd();
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      err = "listen tcp " + address_ + ": listen: " + errnoText(errno);
      return UniqueFd();
    }
    return fd;
  };

  UniqueFd fd;
  bool noFamily = false;
  if (host.empty()) {
    // Every local address: one dual-stack IPv6 socket. IPv4 alone only on a
    // system without IPv6; after any other failure (the port's IPv6 side held
    // by another program, say) a fall-back would serve half of the address.
    const addrinfo *v6 = nullptr, *v4 = nullptr;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6 && !v6) v6 = ai;
      if (ai->ai_family == AF_INET && !v4) v4 = ai;
    }
    if (v6) fd = listenOn(v6, true, noFamily);
    // IPv4 is tried only when there is no IPv6 result, or when the IPv6 socket failed because the
    // system lacks that family.
    if (!fd && v4 && (!v6 || noFamily)) fd = listenOn(v4, false, noFamily);
  } else {
    // With a named host, the results are tried in the resolver's order and the first that listens
    // wins.
    for (const addrinfo* ai = res; ai != nullptr && !fd; ai = ai->ai_next) fd = listenOn(ai, false, noFamily);
  }
  if (fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      if (ss.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      if (ss.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    // listenFd_ takes ownership, so the UniqueFd no longer closes the socket at scope end.
    listenFd_ = fd.release();
    err = {};
  }
  ::freeaddrinfo(res);
  return err;
}

void TcpServer::Listen() {
  if (Error e = Bind()) {
    writeStderr(stderrStamp() + "Error starting TCP server.\r\n" + e.text + "\n");
    ExitProcess(1);
  }
  Serve();
}

size_t TcpServer::ClientCap() {
  rlimit lim{};
  // Example: a limit of 1024 leaves 960 connections; a limit of 100 (not above 128) leaves 50.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t limit = static_cast<size_t>(lim.rlim_cur);
  // A limit too small for the reserve still leaves half of it to connections.
  return limit > 2 * kFdReserve ? limit - kFdReserve : limit / 2;
}

void TcpServer::refused(const std::string& peer, const std::string& why) {
  // The count includes this refusal. The first refusal is always reported; afterwards at most one
  // Warning per 60 s carries the refusals gathered since the last one.
  ++refusedSinceWarning_;
  auto now = std::chrono::steady_clock::now();
  if (warnedRefusal_ && now - lastRefusalWarning_ < kRefusalWarningInterval) return;
  if (logger_)
    logger_->Warning("TCP connection from %v refused: %v; %v refused since the last such warning", peer, why,
                     refusedSinceWarning_);
  warnedRefusal_ = true;
  lastRefusalWarning_ = now;
  refusedSinceWarning_ = 0;
}

void TcpServer::Serve() {
  if (listenFd_ < 0) {
    writeStderr(stderrStamp() + "Error starting TCP server.\r\nlisten tcp " + address_ + ": not bound\n");
    ExitProcess(1);
  }
  // spare_ holds one descriptor in reserve for the out-of-descriptors case below.
  spare_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if ((e == EMFILE || e == ENFILE) && spare_) {
        // No descriptor left (accept fails so whether or not a client waits).
        // Once one waits, free the spare descriptor to take the connection and
        // close it, so that its client is refused rather than left hanging.
        pollfd p{listenFd_, POLLIN, 0};
        // Up to 100 ms is spent waiting for a client; with none, the loop retries rather than
        // freeing the spare.
        if (::poll(&p, 1, 100) <= 0) continue;
        spare_.reset();
        len = sizeof ss;
        int taken = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        int takeErr = errno;
        if (taken >= 0) {
          ::close(taken);
          refused(formatAddr(ss), "no descriptor left");
        }
        // The spare is opened again at once, so the next shortage finds it ready; if this open
        // fails, later shortages only log and pause.
        spare_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // A taken connection or a harmless failure means the loop goes on; any other error is
        // logged below as an accept failure.
        if (taken >= 0 || takeErr == EINTR || takeErr == ECONNABORTED) continue;
        e = takeErr;
      }
      if (logger_) logger_->Error("accept failed on %v: %v", address_, errnoText(e));
      // Out of descriptors or memory: pause instead of spinning until some are freed.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The cap is recomputed for each connection, so a changed descriptor limit takes effect at
    // once.
    size_t cap = ClientCap();
    if (openClients_.load() >= cap) {
      ::close(fd);
      refused(formatAddr(ss), std::to_string(cap) + " connections open, the most the descriptor limit leaves to clients");
      continue;
    }
    setClientOptions(fd);
    startClient(fd, formatAddr(ss));
  }
}

void TcpServer::startClient(int fd, std::string remoteAddr) {
  std::shared_ptr<TcpClient> client;
  try {
    // If construction throws, openClients_ was never incremented and the descriptor still belongs
    // here, so it is closed by hand.
    client.reset(new TcpClient(fd, remoteAddr, shared_from_this()));
  } catch (const std::exception& e) {
    ::close(fd);
    if (logger_) logger_->Error("failed to accept %v: %v", remoteAddr, e.what());
    return;
  }
  try {
    // Detached: the reader lives as long as its connection and holds the client
    // (and through it this server) itself.
    std::thread([client] { client->serve(); }).detach();
  } catch (const std::exception& e) {
    // No reader runs, so only a shutdown is needed: when client goes out of scope, the destructor
    // closes the descriptor and lowers the count. Neither the new-client nor the close callback
    // runs for this connection.
    client->closeConn();
    if (logger_) logger_->Error("failed to start reader thread for %v: %v", remoteAddr, e.what());
  }
}

std::shared_ptr<TcpServer> NewTcpServer(const std::string& address) {
  writeStderr(stderrStamp() + "Creating server with address " + address + "\n");
  return std::make_shared<TcpServer>(address);
}

}  // namespace vemtar
