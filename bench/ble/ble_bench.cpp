// BLE benchmark: one run with a real mosquitto (two loopback listeners: the
// gateway broker on 127.0.0.1, the edge broker on 127.0.0.2), the real service
// binary in a private /tmp, raw MQTT publishers, and mosquitto_sub as the plain
// subscriber. Prints:
//   1. intake rate of the service vs. the broker's delivery rate to
//      mosquitto_sub for the same reports (10 000 devices, 8 APs, 20 records a
//      report, log level 3), and their ratio;
//   2. resident memory per tracked device with 100 000 devices heard by 4 APs;
//   3. durations of one window pass and one best-AP pass at 100 000 devices,
//      timed in this process on the service's own code (edge broker real);
//   4. resident memory before a flood of 60 000 rotating MACs, after it and
//      after the devices have aged out; the same around one 40 MB report.
//
// Usage: ble_bench <vemtar binary> <sample conf/default.conf> [rounds [figure]]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "iutils/common/common.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/iotserver.h"
#include "vemtar/service/mgmtedble.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::cerr << "ble_bench: " << what << "\n";
  std::exit(1);
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

int freePort(const char* host) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host, &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind for a free port");
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A child process; standard output goes to outFile, or to a pipe when outFile is empty.
struct Child {
  pid_t pid = -1;
  int outFd = -1;
  static Child spawn(const std::vector<std::string>& argv, const std::string& outFile, const std::string& cwd = "") {
    int p[2] = {-1, -1};
    if (outFile.empty() && ::pipe(p) != 0) die("pipe");
    Child c;
    c.pid = ::fork();
    if (c.pid < 0) die("fork");
    if (c.pid == 0) {
      int fd = outFile.empty() ? p[1] : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    if (outFile.empty()) {
      ::close(p[1]);
      c.outFd = p[0];
    }
    return c;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (outFd >= 0) ::close(outFd);
    outFd = -1;
  }
};

bool accepts(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A minimal MQTT 3.1.1 client over a plain socket (QoS 0 only): publishing
// through it costs the benchmark next to nothing, so the broker and the
// subscribers are what is measured.
class RawMqtt {
 public:
  RawMqtt(const char* host, int port, const std::string& clientId) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to the broker");
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string body;
    body += str("MQTT");
    body += '\x04';  // 3.1.1
    body += '\x02';  // clean session
    body += std::string("\x00\x00", 2);  // no keep-alive
    body += str(clientId);
    send(packet(0x10, body));
    uint8_t type = 0;
    std::string in;
    if (!readPacket(type, in, 5s) || type != 2 || in.size() < 2 || in[1] != 0) die("CONNACK");
  }
  ~RawMqtt() { ::close(fd_); }

  void subscribe(const std::string& filter) {
    std::string body = std::string("\x00\x01", 2) + str(filter) + '\x00';
    send(packet(0x82, body));
    uint8_t type = 0;
    std::string in;
    while (readPacket(type, in, 5s)) {
      if (type == 9) return;  // SUBACK
      if (type == 3) pending_.push_back(in);
    }
    die("SUBACK for " + filter);
  }
  // Queued; goes out with flush (or once a megabyte is waiting).
  void publish(const std::string& topic, const std::string& payload) {
    out_ += packet(0x30, str(topic) + payload);
    if (out_.size() > (1 << 20)) flush();
  }
  void flush() {
    send(out_);
    out_.clear();
  }
  // The next PUBLISH as (topic, payload); false when none comes within timeout.
  bool next(std::string& topic, std::string& payload, std::chrono::milliseconds timeout) {
    std::string in;
    if (!pending_.empty()) {
      in = pending_.front();
      pending_.erase(pending_.begin());
    } else {
      uint8_t type = 0;
      auto deadline = Clock::now() + timeout;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !readPacket(type, in, left)) return false;
        if (type == 3) break;
      }
    }
    size_t tl = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
    topic = in.substr(2, tl);
    payload = in.substr(2 + tl);
    return true;
  }

 private:
  static std::string str(const std::string& s) {
    std::string out;
    out += static_cast<char>(s.size() >> 8);
    out += static_cast<char>(s.size() & 0xff);
    return out + s;
  }
  static std::string packet(uint8_t head, const std::string& body) {
    std::string out(1, static_cast<char>(head));
    size_t n = body.size();
    do {
      uint8_t b = n % 128;
      n /= 128;
      if (n) b |= 0x80;
      out += static_cast<char>(b);
    } while (n);
    return out + body;
  }
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) die("send to the broker");
      off += static_cast<size_t>(n);
    }
  }
  bool fill(size_t need, Clock::time_point deadline) {
    while (rbuf_.size() < need) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[1 << 16];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) die("connection to the broker lost");
      rbuf_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool readPacket(uint8_t& type, std::string& body, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    if (!fill(2, deadline)) return false;
    size_t len = 0, mult = 1, i = 1;
    for (;; ++i) {
      if (!fill(i + 1, deadline)) return false;
      uint8_t b = static_cast<uint8_t>(rbuf_[i]);
      len += (b & 0x7f) * mult;
      mult *= 128;
      if (!(b & 0x80)) break;
    }
    // A large scan list takes longer than the caller's wait for its first byte.
    if (!fill(i + 1 + len, deadline + 60s)) return false;
    type = static_cast<uint8_t>(rbuf_[0]) >> 4;
    body = rbuf_.substr(i + 1, len);
    rbuf_.erase(0, i + 1 + len);
    return true;
  }

  int fd_ = -1;
  std::string out_;
  std::string rbuf_;
  std::vector<std::string> pending_;
};

std::string apMac(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "0A:00:00:00:%02X:%02X", i / 256, i % 256);
  return b;
}
std::string devMac(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "c0:%02x:%02x:%02x:00:01", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return b;
}
int64_t rssiOf(int dev, int ap, int round) { return -30 - (dev * 7 + ap * 13 + round) % 60; }

// One report of ap: records for devices [first, first + n).
std::string report(int ap, int first, int n, int round) {
  std::string out = "[";
  char b[256];
  for (int d = first; d < first + n; ++d) {
    std::snprintf(b, sizeof b,
                  R"(%s{"DevMac":"%s","Rssi":%lld,"Data":"0201061aff4c","AddrType":0,"EventType":3,"Name":"dev%06d"})",
                  d == first ? "" : ",", devMac(d).c_str(), static_cast<long long>(rssiOf(d, ap, round)), d);
    out += b;
  }
  return out + "]";
}

// ------------------------------------------------------------ the service

struct Setup {
  std::string dir;  // everything of this run
  std::string vemtar, sampleConf;
  int gwPort = 0, edgePort = 0;
  Child broker;
  std::string serviceLog;  // out.log of the service started last
  pid_t servicePid = -1;
};

std::string confWith(const std::string& sample, const std::map<std::string, std::string>& overrides) {
  std::istringstream in(sample);
  std::string out, line, section;
  while (std::getline(in, line)) {
    size_t s = line.find_first_not_of(" \t");
    std::string t = s == std::string::npos ? "" : line.substr(s);
    if (!t.empty() && t[0] == '[') section = t.substr(1, t.find(']') - 1);
    if (!t.empty() && t[0] != '#' && t[0] != '[' && t.find('=') != std::string::npos) {
      std::string key = t.substr(0, t.find_first_of(" \t="));
      auto it = overrides.find(section + "." + key);
      if (it != overrides.end()) {
        out += key + " = " + it->second + "\n";
        continue;
      }
    }
    out += line + "\n";
  }
  return out;
}

struct Service {
  Child proc;
  std::string prog;
  pid_t pid() const { return proc.pid; }
};

Service startService(Setup& s, const std::string& name) {
  Service svc;
  svc.prog = s.dir + "/" + name;
  std::filesystem::create_directories(svc.prog + "/conf");
  std::filesystem::create_directories(svc.prog + "/tmp");
  std::filesystem::create_directories(svc.prog + "/etc");
  std::filesystem::copy_file(s.vemtar, svc.prog + "/vemtar");
  writeFile(svc.prog + "/conf/system.conf",
            "[system]\nsystemid = 02:00:00:00:00:01\nsystemmodel = VGW-1000\ncloudhost = 127.0.0.2\ncloudport = " +
                std::to_string(s.edgePort) + "\n");
  writeFile(svc.prog + "/conf/default.conf",
            confWith(readFile(s.sampleConf), {{"vemtar.identifier", "02:00:00:00:00:01"},
                                              {"vemtar.port", std::to_string(freePort("127.0.0.1"))},
                                              {"vemtar.pidfile", svc.prog + "/vemtar.pid"},
                                              {"vemtar.logfile", svc.prog + "/vemtar.log"},
                                              {"loglevel.level", "3"},
                                              {"mqtt.host", "127.0.0.2"},
                                              {"mqtt.port", std::to_string(s.edgePort)},
                                              {"mqttgw.host", "127.0.0.1"},
                                              {"mqttgw.port", std::to_string(s.gwPort)},
                                              {"confs.system", svc.prog + "/conf/system.conf"}}));
  // A private /tmp (and /etc), so "/tmp/ble_client" stays inside this run.
  const char* script = R"sh(
set -e
t="$1"; e="$2"; p="$3"; shift 3
cp -a /etc/. "$e/"
mkdir -p "$e/config" "$t/${p#/tmp/}"
mount --bind "$p" "$t/${p#/tmp/}"
mount --bind "$e" /etc
mount --rbind "$t" /tmp
exec "$@"
)sh";
  std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                                   "-c", script, "sh", svc.prog + "/tmp", svc.prog + "/etc", svc.prog,
                                   svc.prog + "/vemtar"};
  if (svc.prog.rfind("/tmp/", 0) != 0) argv = {svc.prog + "/vemtar"};  // private /tmp needs the run under /tmp
  svc.proc = Child::spawn(argv, svc.prog + "/out.log", svc.prog);
  s.serviceLog = svc.prog + "/out.log";
  s.servicePid = svc.proc.pid;
  for (int i = 0; i < 200; ++i) {
    if (readFile(svc.prog + "/out.log").find("iot service will be running(") != std::string::npos) return svc;
    std::this_thread::sleep_for(50ms);
  }
  die("the service did not start; see " + svc.prog + "/out.log");
}

long statusKb(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// Manages aps (with BLE) and then a fence AP; returns once the fence's
// heartbeat is answered, so every subscription asked for before it is in place.
void manageAps(Setup& s, int aps) {
  RawMqtt edge("127.0.0.2", s.edgePort, "bench-mgmt");
  RawMqtt gw("127.0.0.1", s.gwPort, "bench-fence");
  gw.subscribe("iothbresp/#");
  std::string list = R"({"Oper":0,"Aplist":[)";
  for (int a = 0; a < aps; ++a) list += (a ? "," : "") + std::string(R"({"Mac":")") + apMac(a) + R"(","Ble":true})";
  list += "]}";
  std::string fence = apMac(4000);
  auto start = Clock::now();
  std::string topic, payload;
  while (secondsSince(start) < 30) {
    edge.publish("gateway/mgmtedap/02:00:00:00:00:01", list);
    edge.publish("gateway/mgmtedap/02:00:00:00:00:01", R"({"Oper":0,"Aplist":[{"Mac":")" + fence + R"("}]})");
    edge.flush();
    gw.publish("iotheartbeat/" + fence, "hb");
    gw.flush();
    if (gw.next(topic, payload, 300ms)) return;
  }
  die("the service took no AP list");
}

// What the service reported lost so far: the "in all" totals of its last
// Warnings on dropped received messages and on lost publications, added over
// both broker connections; 0 when it reported none.
long serviceLost(const std::string& log) {
  std::map<std::string, long> last;
  std::istringstream in(readFile(log));
  for (std::string line; std::getline(in, line);) {
    for (const char* kind : {" mqtt receive queue of ", " mqtt publications to "}) {
      size_t at = line.find(kind), open = line.rfind('(');
      if (at == std::string::npos || open == std::string::npos) continue;
      size_t from = at + std::strlen(kind);
      last[kind + line.substr(from, line.find(' ', from) - from)] = std::atol(line.c_str() + open + 1);
    }
  }
  long total = 0;
  for (const auto& [key, n] : last) total += n;
  return total;
}

struct Intake {
  double serviceSeconds = 0, subSeconds = 0;
  size_t reports = 0, subGot = 0;
  long dropped = -1;
};

// Publishes every report (rounds over all devices and APs) and then a
// heartbeat behind them; times the heartbeat's answer and mosquitto_sub's
// receipt of the last report.
Intake blast(Setup& s, int devices, int aps, int perReport, int rounds, bool withSub) {
  Intake r;
  std::vector<std::pair<std::string, std::string>> msgs;
  for (int round = 0; round < rounds; ++round)
    for (int a = 0; a < aps; ++a)
      for (int d = 0; d < devices; d += perReport)
        msgs.emplace_back("ble/scanning/" + apMac(a), report(a, d, std::min(perReport, devices - d), round));
  r.reports = msgs.size();

  Child sub;
  std::atomic<size_t> got{0};
  std::atomic<bool> ready{false};
  Clock::time_point lastAt{};
  std::thread reader;
  if (withSub) {
    sub = Child::spawn({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                        std::to_string(s.gwPort), "-t", "ble/scanning/#", "-t", "bench/ready", "-v"},
                       "");
    reader = std::thread([&, fd = sub.outFd] {
      std::string buf;
      char chunk[1 << 16];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
          if (chunk[i] != '\n') {
            if (buf.size() < 16) buf += chunk[i];
            continue;
          }
          if (buf.rfind("bench/ready", 0) == 0) ready = true;
          else if (buf.rfind("ble/scanning/", 0) == 0 && ++got == r.reports) lastAt = Clock::now();
          buf.clear();
        }
      }
    });
  }
  RawMqtt pub("127.0.0.1", s.gwPort, "bench-pub");
  pub.subscribe("iothbresp/#");
  // The broker's count of dropped messages is retained: a fresh subscription
  // gets the current value at once.
  auto droppedNow = [&] {
    RawMqtt sys("127.0.0.1", s.gwPort, "bench-sys");
    sys.subscribe("$SYS/broker/publish/messages/dropped");
    std::string t, p;
    return sys.next(t, p, 3000ms) ? std::atol(p.c_str()) : -1L;
  };
  long droppedBefore = droppedNow();
  if (withSub) {
    for (int i = 0; i < 500 && !ready; ++i) {
      pub.publish("bench/ready", "x");
      pub.flush();
      std::this_thread::sleep_for(10ms);
    }
    if (!ready) die("mosquitto_sub did not subscribe");
  }

  auto t0 = Clock::now();
  for (const auto& [topic, payload] : msgs) pub.publish(topic, payload);
  pub.publish("iotheartbeat/" + apMac(0), "hb");
  pub.flush();
  std::string topic, payload;
  // Waited for as long as the service loses nothing: once it reports a loss,
  // the loss is the figure and the benchmark ends.
  for (auto until = Clock::now() + 600s; !pub.next(topic, payload, 1000ms);) {
    if (long lost = serviceLost(s.serviceLog); lost > 0) {
      std::printf("   LOST: the service reported %ld of %zu reports (or their publications) lost after %.2f s; "
                  "see its Warnings in %s\n",
                  lost, r.reports, secondsSince(t0), s.serviceLog.c_str());
      // Ended at once, before the other connections notice that the broker goes.
      std::fflush(stdout);
      ::kill(s.servicePid, SIGTERM);
      ::kill(s.broker.pid, SIGTERM);
      if (withSub) ::kill(sub.pid, SIGTERM);
      std::_Exit(1);
    }
    if (Clock::now() > until) die("no heartbeat answer behind the reports");
  }
  r.serviceSeconds = secondsSince(t0);
  if (withSub) {
    for (int i = 0; i < 6000 && got < r.reports; ++i) std::this_thread::sleep_for(10ms);
    r.subGot = got;
    r.subSeconds = std::chrono::duration<double>(lastAt - t0).count();
    sub.stop();
    reader.join();
  }
  std::this_thread::sleep_for(1500ms);  // one more $SYS interval
  long droppedAfter = droppedNow();
  r.dropped = droppedBefore < 0 || droppedAfter < 0 ? -1 : droppedAfter - droppedBefore;
  return r;
}

// Every (device, AP) pair must show up in the scan lists published since the
// blast, its last appearance with the last round's RSSI.
bool checkScanLists(const std::vector<std::string>& lists, int devices, int aps, int lastRound, std::string& why) {
  std::map<std::pair<std::string, std::string>, int64_t> latest;
  for (const auto& text : lists) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) continue;
    for (const auto& n : doc["BleScanDevList"])
      for (const auto& e : n["Aplist"]) latest[{n["Mac"].get<std::string>(), e["ApMac"].get<std::string>()}] = e["Rssi"];
  }
  for (int d = 0; d < devices; ++d)
    for (int a = 0; a < aps; ++a) {
      auto it = latest.find({devMac(d), apMac(a)});
      if (it == latest.end()) return why = "device " + devMac(d) + " at AP " + apMac(a) + " never listed", false;
      if (it->second != rssiOf(d, a, lastRound)) return why = "stale RSSI for " + devMac(d), false;
    }
  return true;
}

// Collects scan lists from the edge broker on a thread of its own.
struct ScanListCollector {
  explicit ScanListCollector(Setup& s) : conn("127.0.0.2", s.edgePort, "bench-scan") {
    conn.subscribe("gateway/ble/scanning/#");
    th = std::thread([this] {
      std::string t, p;
      while (!stop) {
        if (!conn.next(t, p, 200ms)) continue;
        std::lock_guard lk(m);
        lists.push_back(std::move(p));
      }
    });
  }
  ~ScanListCollector() {
    stop = true;
    th.join();
  }
  size_t count() {
    std::lock_guard lk(m);
    return lists.size();
  }
  std::vector<std::string> all() {
    std::lock_guard lk(m);
    return lists;
  }
  RawMqtt conn;
  std::mutex m;  // guards lists
  std::vector<std::string> lists;
  std::atomic<bool> stop{false};
  std::thread th;
};

// ------------------------------------------------------------ passes in this process

class BenchAps : public vemtar::IApDirectory {
 public:
  explicit BenchAps(int n) {
    for (int a = 0; a < n; ++a) aps_[apMac(a)] = std::make_shared<vemtar::ApNode>(apMac(a), 0, false, true, 0);
  }
  std::shared_ptr<vemtar::ApNode> GetApNode(const std::string& mac) override {
    auto it = aps_.find(mac);
    return it == aps_.end() ? nullptr : it->second;
  }
  void QnaReqToAp(const std::string&, const std::string&) override {}
  void QnaReqToAllAp(const std::string&) override {}

 private:
  std::map<std::string, std::shared_ptr<vemtar::ApNode>> aps_;
};

struct PassTimes {
  std::vector<double> window, windowHold, best, bestHold;
};

PassTimes timePasses(Setup& s, int devices, int aps, int repeats) {
  auto logger = std::make_shared<vemtar::ILog>();
  logger->Init(vemtar::ILOG_INFO, "blebench");
  logger->Start();
  auto edgeConf = std::make_shared<vemtar::MQTTConf>();
  edgeConf->Host = "127.0.0.2";
  edgeConf->Port = s.edgePort;
  edgeConf->Id = "bench-passes";
  edgeConf->WaitConnect = 5;
  edgeConf->ProtoVer = 4;
  edgeConf->BufSize = 1024;
  auto edge = std::make_shared<vemtar::VemtarDispatcher>();
  edge->Init(edgeConf, logger, "02:00:00:00:00:09");
  edge->Start();
  auto gwConf = std::make_shared<vemtar::MQTTConf>(*edgeConf);
  gwConf->Host = "127.0.0.1";
  auto gw = std::make_shared<vemtar::VemtarDispatcher>();
  gw->Init(gwConf, logger, "02:00:00:00:00:09");  // not started: nothing to subscribe here

  BenchAps dir(aps);
  vemtar::IoTServer server;  // no listener registered: every text is looked up and dropped
  vemtar::IBleMgmt ble;
  ble.SetThreadsForTest(false);
  std::filesystem::create_directories(s.dir + "/passes");
  ble.SetBleClientFileForTest(s.dir + "/passes/ble_client");  // same file system as /tmp
  vemtar::ServiceContext ctx;
  ctx.conf = std::make_shared<vemtar::IoTServerConf>();
  ctx.logger = logger;
  ctx.disp = edge;
  ctx.dispGw = gw;
  ctx.bleChanLen = 1024;
  ble.Init(ctx, &dir, &server);
  std::this_thread::sleep_for(1s);  // the edge connection comes up

  std::vector<std::vector<std::string>> reports(aps);
  for (int a = 0; a < aps; ++a)
    for (int d = 0; d < devices; d += 20) reports[a].push_back(report(a, d, std::min(20, devices - d), 0));
  auto fill = [&] {
    for (int a = 0; a < aps; ++a)
      for (const auto& r : reports[a]) ble.Ap_UpdateScanning(apMac(a), r);
  };
  // How long the intake's look-up waits while a pass runs.
  auto timed = [&](const std::function<void()>& pass, std::vector<double>& total, std::vector<double>& hold) {
    std::atomic<bool> done{false};
    double worst = 0;
    std::thread probe([&] {
      const std::string mac = devMac(devices / 2);
      while (!done) {
        auto t = Clock::now();
        ble.devices().GetNode(mac);
        worst = std::max(worst, secondsSince(t));
      }
    });
    auto t = Clock::now();
    pass();
    total.push_back(secondsSince(t));
    done = true;
    probe.join();
    hold.push_back(worst);
  };
  PassTimes out;
  for (int i = 0; i < repeats; ++i) {
    fill();
    timed([&] { ble.BestApPass(); }, out.best, out.bestHold);
    timed([&] { ble.WindowPass(); }, out.window, out.windowHold);
  }
  if (ble.devices().size() != static_cast<size_t>(devices)) die("pass timing: the table lost devices");
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: ble_bench <vemtar binary> <conf/default.conf> [rounds [figure]]");
  vemtar::LimitHeapRetention();  // as the service does
  ::signal(SIGPIPE, SIG_IGN);
  Setup s;
  s.vemtar = std::filesystem::absolute(argv[1]).string();
  s.sampleConf = std::filesystem::absolute(argv[2]).string();
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  int which = argc > 4 ? std::atoi(argv[4]) : 0;  // one figure only: 1 to 4
  char tmpl[] = "/tmp/ble-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  s.dir = tmpl;
  s.gwPort = freePort("127.0.0.1");
  s.edgePort = freePort("127.0.0.2");
  writeFile(s.dir + "/mosquitto.conf", "listener " + std::to_string(s.gwPort) + " 127.0.0.1\nlistener " +
                                           std::to_string(s.edgePort) +
                                           " 127.0.0.2\nallow_anonymous true\npersistence false\n"
                                           "max_queued_messages 0\nsys_interval 1\nuser root\n");
  s.broker = Child::spawn({"/usr/sbin/mosquitto", "-c", s.dir + "/mosquitto.conf"}, s.dir + "/mosquitto.log");
  for (int i = 0; i < 100 && !(accepts("127.0.0.1", s.gwPort) && accepts("127.0.0.2", s.edgePort)); ++i)
    std::this_thread::sleep_for(50ms);
  std::printf("BLE benchmark (run directory %s, %u cores)\n", s.dir.c_str(), std::thread::hardware_concurrency());
  std::fflush(stdout);
  int rc = 0;

  // 1. Intake.
  if (which == 0 || which == 1) {
    const int devices = 10000, aps = 8, perReport = 20;
    Service svc = startService(s, "intake");
    manageAps(s, aps);
    ScanListCollector scans(s);
    Intake r = blast(s, devices, aps, perReport, rounds, true);
    // Lists published up to the first window pass after the blast.
    size_t have = scans.count();
    for (int i = 0; i < 800 && scans.count() == have; ++i) std::this_thread::sleep_for(10ms);
    std::string why;
    bool all = checkScanLists(scans.all(), devices, aps, rounds - 1, why);
    double svcRate = r.reports / r.serviceSeconds, subRate = r.reports / r.subSeconds;
    std::printf("1. intake: %zu reports (%d devices, %d APs, %d records a report, %d rounds, log level 3)\n",
                r.reports, devices, aps, perReport, rounds);
    std::printf("   service      %8.0f reports/s (%.2f s to the heartbeat answer behind them)\n", svcRate,
                r.serviceSeconds);
    std::printf("   mosquitto_sub %7.0f reports/s (%.2f s, %zu received)\n", subRate, r.subSeconds, r.subGot);
    std::printf("   ratio %.2f (target >= 0.5); broker dropped %ld; every report taken in: %s%s\n", svcRate / subRate,
                r.dropped, all && r.dropped == 0 && r.subGot == r.reports ? "yes" : "NO ", why.c_str());
    if (!(all && r.dropped == 0 && r.subGot == r.reports)) rc = 1;
    std::fflush(stdout);
    svc.proc.stop();
  }

  // 2. Memory.
  if (which == 0 || which == 2) {
    const int devices = 100000, aps = 4;
    Service svc = startService(s, "memory");
    manageAps(s, aps);
    ScanListCollector scans(s);
    std::this_thread::sleep_for(1s);
    long base = statusKb(svc.pid(), "VmRSS");
    Intake r = blast(s, devices, aps, 20, 1, false);
    // Both passes have run over the full table: the window pass's list arrives
    // and a best-AP pass follows within 5 s.
    size_t have = scans.count();
    for (int i = 0; i < 1500 && scans.count() == have; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(5500ms);
    long rss = statusKb(svc.pid(), "VmRSS"), hwm = statusKb(svc.pid(), "VmHWM");
    std::string why;
    bool all = checkScanLists(scans.all(), devices, aps, 0, why);
    std::printf("2. memory: %d devices x %d APs (%zu reports in %.2f s)\n", devices, aps, r.reports, r.serviceSeconds);
    std::printf("   resident %ld KiB before, %ld KiB after both passes (peak %ld KiB)\n", base, rss, hwm);
    std::printf("   per device %.0f bytes (target <= 1024); peak per device %.0f bytes; all listed: %s%s\n",
                (rss - base) * 1024.0 / devices, (hwm - base) * 1024.0 / devices, all ? "yes" : "NO ", why.c_str());
    if (!all) rc = 1;
    std::fflush(stdout);
    svc.proc.stop();
  }

  // 3. Passes.
  if (which == 0 || which == 3) {
    const int devices = 100000, aps = 4, repeats = 3;
    PassTimes t = timePasses(s, devices, aps, repeats);
    std::printf("3. passes at %d devices x %d APs (median of %d; target <= 200 ms each)\n", devices, aps, repeats);
    std::printf("   window pass  %6.1f ms (intake look-up held back up to %.1f ms)\n", median(t.window) * 1e3,
                median(t.windowHold) * 1e3);
    std::printf("   best-AP pass %6.1f ms (intake look-up held back up to %.1f ms)\n", median(t.best) * 1e3,
                median(t.bestHold) * 1e3);
  }

  // 4. Memory given back after bursts.
  if (which == 0 || which == 4) {
    const int flood = 60000, aps = 4;
    Service svc = startService(s, "bursts");
    manageAps(s, aps);
    ScanListCollector scans(s);
    std::this_thread::sleep_for(1s);
    auto rss = [&] { return statusKb(svc.pid(), "VmRSS"); };
    // Once no device is left, window passes publish nothing: 20 s without a
    // list is longer than the ageing limit plus a pass.
    auto agedOut = [&] {
      size_t have = scans.count();
      auto quietSince = Clock::now();
      for (int i = 0; i < 9000 && secondsSince(quietSince) < 20; ++i) {
        std::this_thread::sleep_for(10ms);
        if (scans.count() != have) have = scans.count(), quietSince = Clock::now();
      }
      return rss();
    };
    long before = rss();
    // Rotating MACs: every device is heard once, by one AP.
    RawMqtt pub("127.0.0.1", s.gwPort, "bench-flood");
    pub.subscribe("iothbresp/#");
    for (int d = 0; d < flood; d += 20) pub.publish("ble/scanning/" + apMac(d / 20 % aps), report(d / 20 % aps, d, 20, 0));
    pub.publish("iotheartbeat/" + apMac(0), "hb");
    pub.flush();
    std::string topic, payload;
    if (!pub.next(topic, payload, 600s)) die("no heartbeat answer behind the flood");
    std::this_thread::sleep_for(6500ms);  // a window and a best-AP pass over the full table
    long flooded = rss();
    long aged = agedOut();
    // One large report, 40 MB of records of devices never heard before.
    std::string big = report(0, 1000000, 40 << 20 >> 7, 0);
    big.resize(big.find_last_of('{', (40 << 20) - 1) - 1);
    big += "]";
    const int bigDevices = static_cast<int>(std::count(big.begin(), big.end(), '{'));
    pub.publish("ble/scanning/" + apMac(0), big);
    pub.publish("iotheartbeat/" + apMac(0), "hb");
    pub.flush();
    if (!pub.next(topic, payload, 600s)) die("no heartbeat answer behind the large report");
    big = std::string();
    std::this_thread::sleep_for(6500ms);
    long bigTaken = rss();
    long bigAged = agedOut();
    std::printf("4. resident memory around bursts (KiB)\n");
    std::printf("   %d rotating MACs: before %ld, after the flood %ld, after ageing %ld (target <= %ld)\n", flood,
                before, flooded, aged, 2 * before);
    std::printf("   one 40 MiB report (%d devices): after it %ld, after ageing %ld\n", bigDevices, bigTaken, bigAged);
    if (aged > 2 * before) rc = 1;
    std::fflush(stdout);
    svc.proc.stop();
  }
  s.broker.stop();
  std::filesystem::remove_all(s.dir);
  return rc;
}
