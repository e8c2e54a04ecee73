#pragma once

// A broker that answers CONNECT and nothing else, for tests of how the bus
// connects and of a broker that stops reading.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "iutils/msgbus/mqttbus.h"
#include "support/watchdog.h"

namespace vemtar::test {

// Answers CONNECT and nothing else: records each CONNECT's protocol level and
// answers with the CONNACK code `answer` gives for it, closing the connection
// on a refusal. drop() closes every accepted connection; with dropOnAccept an
// accepted connection is closed right after its CONNACK, with stopReading it
// is kept but never read again.
class FakeBroker {
 public:
  struct Connect {
    int level;
    bool accepted;
  };

  // port 0: any free port.
  explicit FakeBroker(std::function<uint8_t(int level)> answer, int port = 0) : answer_(std::move(answer)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("fake broker cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeBroker() {
    Watchdog w("stopping the fake broker's threads", kStepLimit);
    stop_ = true;
    acceptor_.join();
    drop();
    for (auto& t : conns_) t.join();
    ::close(listenFd_);
  }

  int port() const { return port_; }
  // A bus configuration for this broker: the default ProtoVer (3.1.1, or 3.1
  // when a first connection is refused it), and time enough for a sanitized
  // build: an attempt the fake accepted but the bus gave up on would not count
  // as the bus's first connection.
  std::shared_ptr<MQTTConf> conf() const {
    auto conf = std::make_shared<MQTTConf>();
    conf->Host = "127.0.0.1";
    conf->Port = port_;
    conf->Id = "bus-fake-" + std::to_string(::getpid());
    conf->WaitConnect = 10;
    conf->ConnTimeout = 10;
    conf->Keepalive = 30;
    conf->MaxReconnInl = 1;
    conf->ProtoVer = 0;
    return conf;
  }
  std::vector<Connect> connects() const {
    std::lock_guard lk(m_);
    return connects_;
  }
  void drop() {
    std::lock_guard lk(m_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  std::atomic<bool> dropOnAccept{false};
  std::atomic<bool> stopReading{false};
  // This many CONNECTs get no answer at all; each is held until its client
  // closes the connection.
  std::atomic<int> holdConnects{0};

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  static bool readAll(int fd, uint8_t* buf, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = ::read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void serve(int fd) {
    uint8_t type = 0;
    size_t remaining = 0;
    if (readAll(fd, &type, 1) && type == 0x10) {
      for (int shift = 0;; shift += 7) {  // remaining length
        uint8_t b = 0;
        if (!readAll(fd, &b, 1)) break;
        remaining |= static_cast<size_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
      }
      std::vector<uint8_t> body(remaining);
      if (remaining > 3 && readAll(fd, body.data(), remaining)) {
        size_t nameLen = (body[0] << 8) | body[1];
        int level = 2 + nameLen < remaining ? body[2 + nameLen] : -1;
        if (holdConnects.fetch_sub(1) > 0) {
          {
            std::lock_guard lk(m_);
            connects_.push_back(Connect{level, false});
            open_.push_back(fd);
          }
          for (pollfd p{fd, POLLIN, 0}; !stop_ && ::poll(&p, 1, 50) == 0;) {
          }
          std::lock_guard lk(m_);
          open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
          ::close(fd);
          return;
        }
        holdConnects = 0;
        uint8_t code = answer_(level);
        {
          std::lock_guard lk(m_);
          connects_.push_back(Connect{level, code == 0});
          if (code == 0) open_.push_back(fd);
        }
        uint8_t connack[4] = {0x20, 0x02, 0x00, code};
        if (::write(fd, connack, sizeof connack) == 4 && code == 0 && !dropOnAccept) {
          uint8_t sink[512];
          while (!stopReading && ::read(fd, sink, sizeof sink) > 0) {
          }
          // Held until drop() or the end; poll reports the hang-up of a drop.
          for (pollfd p{fd, 0, 0}; stopReading && !stop_ && ::poll(&p, 1, 50) == 0;) {
          }
        }
      }
    }
    std::lock_guard lk(m_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }

  std::function<uint8_t(int)> answer_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // acceptor thread only, then the destructor
  mutable std::mutex m_;             // guards connects_, open_
  std::vector<Connect> connects_;
  std::vector<int> open_;
};

}  // namespace vemtar::test
