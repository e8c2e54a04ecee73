// Throughput of the MQTT bus, measured beside a plain mosquitto_sub that takes
// the same messages from the same broker.
//
//   vemtar_busbench bus --host H --port P --broker-log FILE [--count N] [--publishers K]
//     One MQTTBus with a counting handler and one mosquitto_sub subscribe the
//     same topic; K mosquitto_pub processes publish N messages in all.
//   vemtar_busbench heartbeat --gw H:P --edge H:P --id OWNID --broker-log FILE
//                             [--aps 20] [--count 5000]
//     The running service is given --aps managed APs; each AP then sends --count
//     heartbeats at once. One mosquitto_sub counts the heartbeats as the broker
//     delivers them, another the service's answers.
//
// A rate is the messages received divided by the time from the start of the
// publishers to the last message received; mosquitto_sub stamps every message
// it prints (-F %U), so its figure does not depend on pipe buffering. The
// broker's log shows when a subscriber is ready.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <mqtt/async_client.h>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iutils/log/ilog.h"
#include "iutils/msgbus/mqttbus.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

double wallNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "busbench: " << text << std::endl;
  std::exit(1);
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = 10ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// CPU seconds (user and system) used so far by a process: this one when pid is 0.
double cpuSeconds(pid_t pid) {
  if (pid == 0) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields 14 and 15 (utime, stime) in clock ticks, counted after the command name.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process: standard input from a file (or /dev/null), standard output
// collected by a thread when asked for, otherwise discarded.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stdinFile, bool capture) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY, 0);
    int pipeFds[2] = {-1, -1};
    if (capture) {
      if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
      posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) fail("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (capture) {
      ::close(pipeFds[1]);
      int fd = pipeFds[0];
      reader_ = std::thread([this, fd] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
        ::close(fd);
      });
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // Waits for the exit and the end of its output; the exit status.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return status;
  }
  const std::string& out() const { return out_; }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::string out_;
};

// What a mosquitto_sub -F %U printed: the number of messages and the last stamp.
struct Stamps {
  size_t count = 0;
  double last = 0;
};

Stamps parseStamps(const std::string& out) {
  Stamps s;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++s.count;
    s.last = std::strtod(line.c_str(), nullptr);
  }
  return s;
}

struct Args {
  std::map<std::string, std::string> values;
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    if (it != values.end()) return it->second;
    if (fallback.empty()) fail("missing --" + key);
    return fallback;
  }
  long num(const std::string& key, long fallback) const { return std::stol(get(key, std::to_string(fallback))); }
};

std::pair<std::string, int> hostPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) fail("expected HOST:PORT, got " + text);
  return {text.substr(0, colon), std::stoi(text.substr(colon + 1))};
}

// Starts mosquitto_sub on filter with client id `id` and waits until the broker
// has its subscription.
std::unique_ptr<Child> startSub(const std::string& host, int port, const std::string& id, const std::string& filter,
                                size_t count, long timeoutSecs, const std::string& brokerLog) {
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"mosquitto_sub", "-h", host, "-p", std::to_string(port), "-i", id, "-t", filter, "-F",
                               "%U", "-C", std::to_string(count), "-W", std::to_string(timeoutSecs)},
      "", true);
  if (!waitFor([&] { return readFile(brokerLog).find(": " + id + " 0 " + filter + "\n") != std::string::npos; }, 10s)) {
    fail("mosquitto_sub " + id + " did not subscribe " + filter);
  }
  return child;
}

std::string linesFile(const std::string& name, size_t count, const std::string& payload) {
  std::string path = std::string(std::getenv("BENCH_TMP") ? std::getenv("BENCH_TMP") : "/tmp") + "/" + name;
  std::ofstream out(path);
  for (size_t i = 0; i < count; ++i) out << payload << i << '\n';
  return path;
}

void report(const std::string& what, const std::string& ours, size_t oursCount, double oursSecs,
            const std::string& theirs, size_t theirsCount, double theirsSecs, size_t expected, double target,
            const std::string& cpuWho, double cpuSecs) {
  double oursRate = oursCount / oursSecs;
  double theirsRate = theirsCount / theirsSecs;
  std::printf("%s\n", what.c_str());
  std::printf("  %-26s %7zu of %zu in %6.3f s  %7.0f msg/s\n", ours.c_str(), oursCount, expected, oursSecs, oursRate);
  std::printf("  %-26s %7zu of %zu in %6.3f s  %7.0f msg/s\n", theirs.c_str(), theirsCount, expected, theirsSecs,
              theirsRate);
  if (target > 0) std::printf("  ratio %.2f (target >= %.2f)\n", oursRate / theirsRate, target);
  if (oursCount < expected || theirsCount < expected) std::printf("  -- messages missing\n");
  std::printf("  CPU of %s: %.2f s, %.1f us per message\n", cpuWho.c_str(), cpuSecs,
              oursCount ? cpuSecs * 1e6 / static_cast<double>(oursCount) : 0.0);
  std::fflush(stdout);
}

// ---- bus: one MQTTBus to a handler ------------------------------------------

int benchBus(const Args& args) {
  const std::string host = args.get("host");
  const int port = static_cast<int>(args.num("port", 0));
  const std::string brokerLog = args.get("broker-log");
  const size_t count = static_cast<size_t>(args.num("count", 200000));
  const long publishers = args.num("publishers", 4);

  auto logger = std::make_shared<vemtar::ILog>();
  logger->Init(vemtar::ILOG_WARNING, "busbench");
  logger->Start();
  auto conf = std::make_shared<vemtar::MQTTConf>();
  conf->Host = host;
  conf->Port = port;
  conf->Id = "busbench-bus-" + std::to_string(::getpid());
  conf->WaitConnect = 5;
  conf->ConnTimeout = 5;
  conf->Keepalive = 30;
  conf->MaxReconnInl = 10;
  conf->ProtoVer = 4;
  conf->BufSize = 1024;  // as in the sample configuration
  vemtar::MQTTBus bus;
  bus.Init(conf, logger);
  bus.Start();
  if (!waitFor([&] { return bus.IsConnected(); }, 10s)) fail("the bus did not connect");

  // The same publications go once to mosquitto_sub alone and once to the bus
  // alone: with both subscribed at once the broker would set the pace of both.
  const size_t perPublisher = count / static_cast<size_t>(publishers);
  const size_t expected = perPublisher * static_cast<size_t>(publishers);
  std::string lines = linesFile("bus-lines.txt", perPublisher, "message-");
  auto publish = [&](const std::string& topic) {
    double t0 = wallNow();
    std::vector<std::unique_ptr<Child>> pubs;
    for (long i = 0; i < publishers; ++i) {
      pubs.push_back(std::make_unique<Child>(
          std::vector<std::string>{"mosquitto_pub", "-h", host, "-p", std::to_string(port), "-t", topic, "-l"}, lines,
          false));
    }
    for (auto& p : pubs) p->wait();
    return t0;
  };

  auto sub = startSub(host, port, "busbench-sub", "bench/sub", expected, 120, brokerLog);
  double subT0 = publish("bench/sub");
  sub->wait();
  Stamps s = parseStamps(sub->out());

  std::atomic<size_t> got{0};
  std::atomic<double> last{0};
  std::atomic<bool> subscribed{false};
  bus.Subscribe(vemtar::MQTTBusElemt{"bench/bus", vemtar::QosAtMostOnce,
                                     [&](const std::string&, const std::string& content) {
                                       if (content == "probe") {
                                         subscribed = true;
                                         return;
                                       }
                                       ++got;
                                       last.store(wallNow(), std::memory_order_relaxed);
                                     }});
  if (!waitFor(
          [&] {
            bus.Publish("bench/bus", vemtar::QosAtMostOnce, "probe");
            return subscribed.load();
          },
          10s, 100ms)) {
    fail("the bus did not subscribe");
  }
  double cpu0 = cpuSeconds(0);
  double busT0 = publish("bench/bus");
  waitFor([&] { return got.load() >= expected; }, 120s);
  double cpu = cpuSeconds(0) - cpu0;

  report("(1) messages through one bus to a handler: " + std::to_string(expected) + " from " +
             std::to_string(publishers) + " publishers, to each subscriber alone",
         "MQTTBus handler", got.load(), last.load() - busT0, "mosquitto_sub", s.count, s.last - subT0, expected, 0.6,
         "this process (bus and handler)", cpu);
  return 0;
}

// ---- heartbeat: the real service answering managed APs ----------------------

std::unique_ptr<mqtt::async_client> connectClient(const std::string& host, int port, const std::string& id) {
  auto c = std::make_unique<mqtt::async_client>("tcp://" + host + ":" + std::to_string(port), id, nullptr);
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  if (!c->connect(opts)->wait_for(5s)) fail("cannot connect to " + host + ":" + std::to_string(port));
  return c;
}

int benchHeartbeat(const Args& args) {
  auto [gwHost, gwPort] = hostPort(args.get("gw"));
  auto [edgeHost, edgePort] = hostPort(args.get("edge"));
  const std::string ownId = args.get("id");
  const std::string brokerLog = args.get("broker-log");
  const long aps = args.num("aps", 20);
  const size_t count = static_cast<size_t>(args.num("count", 5000));

  std::vector<std::string> macs;
  std::string list = R"({"Oper":0,"Aplist":[)";
  for (long i = 0; i < aps; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:BE:00:00:%02X:%02X", static_cast<int>(i >> 8), static_cast<int>(i & 0xff));
    macs.push_back(mac);
    list += std::string(i ? "," : "") + R"({"Mac":")" + mac + R"("})";
  }
  list += "]}";

  // Make the APs managed, and wait until every one is answered.
  {
    auto mgmt = connectClient(edgeHost, edgePort, "busbench-mgmt");
    auto ap = connectClient(gwHost, gwPort, "busbench-ap");
    std::mutex m;
    std::set<std::string> answered;
    ap->set_message_callback([&](mqtt::const_message_ptr msg) {
      std::lock_guard lk(m);
      answered.insert(msg->get_topic().substr(std::strlen("iothbresp/")));
    });
    if (!ap->subscribe("iothbresp/#", 0)->wait_for(5s)) fail("cannot subscribe the answers");
    bool ready = waitFor(
        [&] {
          mgmt->publish("gateway/mgmtedap/" + ownId, list.data(), list.size(), 0, false)->wait_for(5s);
          for (const auto& mac : macs) ap->publish("iotheartbeat/" + mac, "hb", 2, 0, false)->wait_for(5s);
          std::this_thread::sleep_for(300ms);
          std::lock_guard lk(m);
          return answered.size() == macs.size();
        },
        30s, 1ms);
    if (!ready) fail("the service does not answer every AP");
    ap->disconnect()->wait_for(5s);
    mgmt->disconnect()->wait_for(5s);
  }

  const size_t total = count * macs.size();
  auto deliveries = startSub(gwHost, gwPort, "busbench-deliveries", "iotheartbeat/#", total, 60, brokerLog);
  auto answers = startSub(gwHost, gwPort, "busbench-answers", "iothbresp/#", total, 60, brokerLog);
  std::string lines = linesFile("heartbeat-lines.txt", count, "hb");

  const pid_t servicePid = static_cast<pid_t>(args.num("service-pid", 0));
  // --paused 1: the service is held (SIGSTOP) while the heartbeats are sent, so
  // its answers show how fast it drains a backlog rather than the broker's pace.
  const bool paused = args.num("paused", 0) != 0 && servicePid > 0;
  if (paused) ::kill(servicePid, SIGSTOP);
  double cpu0 = servicePid ? cpuSeconds(servicePid) : 0;
  double t0 = wallNow();
  std::vector<std::unique_ptr<Child>> pubs;
  for (const auto& mac : macs) {
    pubs.push_back(std::make_unique<Child>(
        std::vector<std::string>{"mosquitto_pub", "-h", gwHost, "-p", std::to_string(gwPort), "-t",
                                 "iotheartbeat/" + mac, "-l"},
        lines, false));
  }
  for (auto& p : pubs) p->wait();
  deliveries->wait();
  double answersT0 = t0;
  if (paused) {
    // Everything is queued at the broker: from now on the service drains at its own pace.
    answersT0 = wallNow();
    ::kill(servicePid, SIGCONT);
  }
  answers->wait();
  double cpu = servicePid ? cpuSeconds(servicePid) - cpu0 : 0;
  Stamps d = parseStamps(deliveries->out());
  Stamps a = parseStamps(answers->out());
  report("(2) heartbeat round trip: " + std::to_string(macs.size()) + " APs x " + std::to_string(count) +
             " heartbeats" + (paused ? " (answers timed from the release of the held service)" : ""),
         "service answers", a.count, a.last - answersT0, "mosquitto_sub heartbeats", d.count, d.last - t0, total,
         paused ? 0 : 0.5,
         "the service", cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: vemtar_busbench bus|heartbeat --key value ...");
  Args args;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) fail(std::string("unexpected ") + argv[i]);
    args.values[argv[i] + 2] = argv[i + 1];
  }
  std::string mode = argv[1];
  if (mode == "bus") return benchBus(args);
  if (mode == "heartbeat") return benchHeartbeat(args);
  fail("unknown mode " + mode);
}
