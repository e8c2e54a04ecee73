#include "support/watchdog.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

extern char** environ;

namespace vemtar::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kGdb = "/usr/bin/gdb";
constexpr const char* kTimeout = "/usr/bin/timeout";

// The process the test program started as. A child a test forks (a death
// test, a child that exits behind a pipe) has no watchdog thread: there a
// Watchdog does nothing, and it must not start a thread either.
const pid_t kProgramPid = ::getpid();

void writeAll(const std::string& text) {
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string secondsText(milliseconds d) {
  auto ms = d.count();
  return std::to_string(ms / 1000) + (ms % 1000 ? "." + std::to_string(ms % 1000 + 1000).substr(1) : "") + " s";
}

// Runs gdb on this process (bounded by timeout(1) as well: while gdb holds
// the process stopped, the watchdog thread cannot keep time). Its output goes
// to a file, not a pipe this process drains: a stopped process drains
// nothing. True when the output held stacks; it is copied to standard error
// either way.
bool dumpWithGdb(seconds limit) {
  if (::access(kGdb, X_OK) != 0) return false;
  char path[] = "/tmp/vemtar-watchdog-XXXXXX";
  int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) return false;
  ::unlink(path);
  const std::string pid = std::to_string(::getpid());
  const std::string secs = std::to_string(limit.count());
  std::vector<const char*> argv;
  if (::access(kTimeout, X_OK) == 0) argv = {kTimeout, "-s", "KILL", secs.c_str()};
  for (const char* a : {kGdb, "-nx", "-batch", "-iex", "set debuginfod enabled off", "-p", pid.c_str(), "-ex",
                        "thread apply all bt"})
    argv.push_back(a);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  // Where only ancestors may trace a process, gdb (a child) needs leave.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  pid_t child = -1;
  // posix_spawn runs no fork handlers: it works while a hung thread holds a lock they take.
  int rc = ::posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  auto deadline = Clock::now() + limit + seconds(5);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    ::usleep(20000);
  }
  std::string out;
  char buf[8192];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  writeAll(out);
  return out.find("\n#0 ") != std::string::npos;
}

std::atomic<pid_t> gAnswered{0};

extern "C" void printOwnStack(int) {
  const int saved = errno;
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  gAnswered.store(::gettid());
  errno = saved;
}

// Without gdb: every other thread prints its own backtrace from a signal
// handler, one after the other (unresolved addresses can be read with
// addr2line). A thread that cannot take the signal is named only.
void dumpBySignals() {
  const int sig = SIGRTMIN + 3;
  struct sigaction sa {};
  sa.sa_handler = printOwnStack;
  sa.sa_flags = SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  const pid_t self = ::gettid();
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      pid_t tid = std::atoi(e->d_name);
      if (tid > 0 && tid != self) tids.push_back(tid);
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  for (pid_t tid : tids) {
    std::string name;
    if (int fd = ::open(("/proc/self/task/" + std::to_string(tid) + "/comm").c_str(), O_RDONLY); fd >= 0) {
      char buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) name.assign(buf, static_cast<size_t>(n - (buf[n - 1] == '\n')));
      ::close(fd);
    }
    writeAll("---- thread LWP " + std::to_string(tid) + " (" + name + ") ----\n");
    gAnswered.store(0);
    if (::tgkill(::getpid(), tid, sig) != 0) {
      writeAll("(gone)\n");
      continue;
    }
    auto deadline = Clock::now() + seconds(3);
    while (gAnswered.load() != tid && Clock::now() < deadline) ::usleep(10000);
    if (gAnswered.load() != tid) writeAll("(no answer within 3 s)\n");
  }
}

struct Armed {
  Clock::time_point deadline;
  milliseconds limit;
  std::string what;
  pid_t tid;  // the thread that waits
};

class Dog {
 public:
  static Dog& get() {
    // Never destroyed: its thread runs until the process ends.
    static Dog* dog = new Dog;
    return *dog;
  }

  uint64_t arm(std::string what, milliseconds limit) {
    Armed a{Clock::now() + limit, limit, std::move(what), static_cast<pid_t>(::gettid())};
    std::lock_guard lk(m_);
    uint64_t id = next_++;
    armed_.emplace(id, std::move(a));
    cv_.notify_one();
    return id;
  }

  void disarm(uint64_t id) {
    std::lock_guard lk(m_);
    armed_.erase(id);
  }

  void setTest(std::string name) {
    std::lock_guard lk(m_);
    test_ = std::move(name);
  }

  // The program ends (CTest kills it) at limit from now.
  void setProgramLimit(seconds limit) {
    {
      std::lock_guard lk(m_);
      programEnd_ = Clock::now() + limit;
    }
    // Time for gdb before CTest's end.
    const seconds margin = std::max(seconds(10), limit / 10);
    arm("the test program (CTest ends it after " + secondsText(limit) + ")", limit - margin);
  }

 private:
  Dog() {
    // Loads what backtrace needs now rather than in a signal handler.
    void* frame[1];
    ::backtrace(frame, 1);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      auto first = std::min_element(armed_.begin(), armed_.end(), [](const auto& a, const auto& b) {
        return a.second.deadline < b.second.deadline;
      });
      if (first == armed_.end()) {
        cv_.wait(lk);
      } else if (Clock::now() >= first->second.deadline) {
        fire(first->second);
      } else {
        // A copy: the entry may be disarmed, and freed, while this waits.
        const Clock::time_point deadline = first->second.deadline;
        cv_.wait_until(lk, deadline);
      }
    }
  }

  // Holds m_ to the end: nothing is armed or disarmed any more.
  [[noreturn]] void fire(const Armed& a) {
    writeAll("\n[ WATCHDOG ] " + a.what + ": not done after " + secondsText(a.limit) + "\n[ WATCHDOG ] running test: " +
             (test_.empty() ? std::string("none") : test_) + "; the waiting thread is LWP " + std::to_string(a.tid) +
             "\n[ WATCHDOG ] the stacks of every thread follow, then the program aborts\n");
    seconds gdbLimit{60};
    if (programEnd_) {
      auto left = std::chrono::duration_cast<seconds>(*programEnd_ - Clock::now()) - seconds(2);
      gdbLimit = std::clamp(left, seconds(5), gdbLimit);
    }
    if (!dumpWithGdb(gdbLimit)) {
      writeAll("[ WATCHDOG ] no stacks from gdb; each thread's own backtrace instead:\n");
      dumpBySignals();
    }
    writeAll("[ WATCHDOG ] aborting: " + a.what + " did not end\n");
    std::abort();
  }

  std::mutex m_;  // guards armed_, next_, test_, programEnd_
  std::condition_variable cv_;
  std::map<uint64_t, Armed> armed_;
  uint64_t next_ = 1;
  std::string test_;
  std::optional<Clock::time_point> programEnd_;
};

class TestNames : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& t) override {
    Dog::get().setTest(std::string(t.test_suite_name()) + "." + t.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { Dog::get().setTest(""); }
};

}  // namespace

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit) {
  if (::getpid() == kProgramPid) id_ = Dog::get().arm(std::move(what), limit);
}

Watchdog::~Watchdog() {
  if (id_) Dog::get().disarm(id_);
}

void joinWithin(std::thread& t, const std::string& what, std::chrono::milliseconds limit) {
  if (!t.joinable()) return;
  Watchdog w("joining " + what, limit);
  t.join();
}

void watchTestProgram() {
  Dog::get();
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestNames);
  const char* limit = std::getenv("VEMTAR_TEST_TIME_LIMIT");
  if (limit && std::atoi(limit) > 0) Dog::get().setProgramLimit(seconds(std::atoi(limit)));
}

}  // namespace vemtar::test
