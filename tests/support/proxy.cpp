#include "support/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vemtar::test {

namespace {

// A command the proxy's thread does not carry out in this time means the
// thread is gone; the caller gets an exception rather than a hang.
constexpr auto kCommandLimit = std::chrono::seconds(30);
constexpr size_t kChunk = 64 * 1024;

sockaddr_in loopback(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("not a loopback address: " + host);
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closing with a zero linger time sends a RST instead of a FIN.
void closeWithReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Reads what is there into pending; false at the end of the stream or on an error.
bool readInto(int fd, std::string& pending) {
  char buf[kChunk];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      pending.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Writes what the socket takes from the front of pending; the bytes written
// in written. False on an error.
bool writeFrom(int fd, std::string& pending, size_t& written) {
  written = 0;
  while (written < pending.size()) {
    const ssize_t n = ::send(fd, pending.data() + written, pending.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  return true;
}

}  // namespace

struct TcpProxy::Link {
  size_t conn = 0;
  int client = -1;
  int server = -1;
  std::string toServer;  // read from the client, not yet written
  std::string toClient;  // read from the server, not yet written
  bool dead = false;
};

TcpProxy::TcpProxy(std::string targetHost, int targetPort, ProxyOptions opts)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort), opts_(std::move(opts)) {
  loopback(targetHost_, targetPort_);  // refuses anything but loopback
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("proxy: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets take their receive buffer from the listener.
  if (opts_.clientRcvBuf > 0) {
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &opts_.clientRcvBuf, sizeof opts_.clientRcvBuf);
  }
  sockaddr_in addr = loopback(opts_.host, 0);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error(std::string("proxy: cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  setNonBlocking(listenFd_);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(listenFd_);
    throw std::runtime_error("proxy: eventfd failed");
  }
  thread_ = std::thread([this] { loop(); });
}

TcpProxy::~TcpProxy() {
  try {
    command(Cmd::Stop);
  } catch (...) {
    // The thread is gone already; join below returns.
  }
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

size_t TcpProxy::accepted() const {
  std::lock_guard lk(recM_);
  return records_.size();
}

size_t TcpProxy::open() const {
  std::lock_guard lk(recM_);
  size_t n = 0;
  for (const auto& r : records_) n += r.open ? 1 : 0;
  return n;
}

void TcpProxy::reset() { command(Cmd::Reset); }
void TcpProxy::stall() { command(Cmd::Stall); }
void TcpProxy::resume() { command(Cmd::Resume); }
void TcpProxy::sync() { command(Cmd::Sync); }

uint64_t TcpProxy::forwardedBytes(size_t conn) const {
  std::lock_guard lk(recM_);
  return conn < records_.size() ? records_[conn].total : 0;
}

std::chrono::steady_clock::time_point TcpProxy::acceptedAt(size_t conn) const {
  std::lock_guard lk(recM_);
  return conn < records_.size() ? records_[conn].acceptedAt : std::chrono::steady_clock::time_point{};
}

std::string TcpProxy::forwarded(size_t conn) const {
  std::lock_guard lk(recM_);
  return conn < records_.size() ? records_[conn].kept : std::string();
}

bool TcpProxy::forwardedContains(size_t conn, std::string_view needle) const {
  std::lock_guard lk(recM_);
  return conn < records_.size() && records_[conn].kept.find(needle) != std::string::npos;
}

void TcpProxy::command(Cmd c) {
  std::unique_lock lk(cmdM_);
  cmds_.push_back(c);
  const uint64_t seq = ++posted_;
  const uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) != sizeof one) throw std::runtime_error("proxy: cannot wake its thread");
  if (!cmdCv_.wait_for(lk, kCommandLimit, [&] { return done_ >= seq; })) {
    throw std::runtime_error("proxy: its thread does not answer");
  }
}

void TcpProxy::recordForwarded(size_t conn, const char* data, size_t n) {
  std::lock_guard lk(recM_);
  Record& r = records_[conn];
  r.total += n;
  if (r.kept.size() < opts_.keepBytes) r.kept.append(data, std::min(n, opts_.keepBytes - r.kept.size()));
}

void TcpProxy::acceptAll(std::vector<Link>& links) {
  for (;;) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // nothing more waiting
    }
    size_t conn = 0;
    {
      std::lock_guard lk(recM_);
      conn = records_.size();
      records_.emplace_back();
      records_.back().acceptedAt = std::chrono::steady_clock::now();
    }
    // Loopback: the connect completes or fails at once.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(targetHost_, targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      if (server >= 0) ::close(server);
      closeWithReset(client);
      std::lock_guard lk(recM_);
      records_[conn].open = false;
      continue;
    }
    setNonBlocking(server);
    // Each write is passed on as it comes, as without the proxy in between.
    setNoDelay(client);
    setNoDelay(server);
    Link link;
    link.conn = conn;
    link.client = client;
    link.server = server;
    links.push_back(std::move(link));
  }
}

void TcpProxy::closeLink(Link& link, bool rst) {
  if (!rst) {
    // What one side sent before it went is passed on, as far as the other takes it.
    size_t written = 0;
    writeFrom(link.server, link.toServer, written);
    recordForwarded(link.conn, link.toServer.data(), written);
    writeFrom(link.client, link.toClient, written);
  }
  for (int fd : {link.client, link.server}) {
    if (rst) {
      closeWithReset(fd);
    } else {
      ::close(fd);
    }
  }
  link.client = link.server = -1;
  std::lock_guard lk(recM_);
  records_[link.conn].open = false;
}

void TcpProxy::loop() {
  std::vector<Link> links;
  std::vector<pollfd> fds;
  bool stalled = false;
  for (;;) {
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    // A side is read only while what was read from it before has been passed
    // on, so a slow reader holds up its writer, as on a direct connection.
    for (const Link& l : links) {
      const short ce = static_cast<short>((!stalled && l.toServer.empty() ? POLLIN : 0) |
                                          (l.toClient.empty() ? 0 : POLLOUT));
      const short se = static_cast<short>((l.toClient.empty() ? POLLIN : 0) | (l.toServer.empty() ? 0 : POLLOUT));
      fds.push_back({ce != 0 ? l.client : -1, ce, 0});
      fds.push_back({se != 0 ? l.server : -1, se, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::abort();  // a broken poll set: nothing sensible is left to do
    }

    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)::read(wakeFd_, &count, sizeof count);
      std::vector<Cmd> cmds;
      uint64_t upTo = 0;
      {
        std::lock_guard lk(cmdM_);
        cmds.swap(cmds_);
        upTo = posted_;
      }
      // Before any answer: a handshake completed before the call is counted.
      acceptAll(links);
      bool stop = false;
      for (Cmd c : cmds) {
        switch (c) {
          case Cmd::Reset:
            for (Link& l : links) closeLink(l, true);
            links.clear();
            break;
          case Cmd::Stall:
            stalled = true;
            break;
          case Cmd::Resume:
            stalled = false;
            break;
          case Cmd::Sync:
            break;
          case Cmd::Stop:
            stop = true;
            break;
        }
      }
      if (stop) {
        for (Link& l : links) closeLink(l, false);
        links.clear();
      }
      {
        std::lock_guard lk(cmdM_);
        done_ = upTo;
      }
      cmdCv_.notify_all();
      if (stop) return;
      continue;  // the poll set no longer matches the links
    }

    const size_t polled = links.size();
    if (fds[1].revents != 0) acceptAll(links);
    for (size_t i = 0; i < polled; ++i) {
      Link& l = links[i];
      const pollfd& c = fds[2 + 2 * i];
      const pollfd& s = fds[3 + 2 * i];
      size_t written = 0;
      if (c.revents != 0) {
        if (c.events & POLLIN) l.dead |= !readInto(l.client, l.toServer);
        if (!l.toClient.empty()) {
          l.dead |= !writeFrom(l.client, l.toClient, written);
          l.toClient.erase(0, written);
        }
        if (c.revents & (POLLERR | POLLHUP)) l.dead = true;
      }
      if (s.revents != 0) {
        if (s.events & POLLIN) l.dead |= !readInto(l.server, l.toClient);
        if (s.revents & (POLLERR | POLLHUP)) l.dead = true;
      }
      // Passed on at once; what the other side does not take yet waits for POLLOUT.
      if (!l.toServer.empty()) {
        l.dead |= !writeFrom(l.server, l.toServer, written);
        recordForwarded(l.conn, l.toServer.data(), written);
        l.toServer.erase(0, written);
      }
      if (!l.toClient.empty()) {
        l.dead |= !writeFrom(l.client, l.toClient, written);
        l.toClient.erase(0, written);
      }
    }
    for (size_t i = 0; i < links.size();) {
      if (links[i].dead) {
        closeLink(links[i], false);
        links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
}

}  // namespace vemtar::test
