#include "iutils/log/ilog.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/logcapture.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/watchdog.h"

using namespace vemtar;
using namespace std::chrono_literals;

// Defined at the end of this file under #line directives.
void logFromPlainName(ILog& log);
void logFromDeepPath(ILog& log);

namespace {

constexpr const char* kName = "RiD_Odizuz";

// "YYYY/MM/DD HH:MM:SS " in front of every line.
const std::string kStamp = R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) )";

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

class LogTest : public ::testing::Test {
 protected:
  // Runs body on a started logger with standard output captured; returns the lines written.
  std::vector<std::string> run(int level, const std::function<void(ILog&)>& body) {
    ILog log;
    log.Init(level, kName);
    log.Start();
    test::StdoutCapture cap(nullptr);
    body(log);
    test::syncLog(log);
    return test::splitLines(cap.stop());
  }

  // The bracketed tag of each line.
  static std::vector<std::string> tags(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    static const std::regex re(R"(\]\[([A-Z]+)\] )");
    for (const auto& l : lines) {
      std::smatch m;
      if (std::regex_search(l, m, re)) out.push_back(m[1]);
      else out.push_back("?" + l);
    }
    return out;
  }

  test::TempDir dir_;
};

TEST_F(LogTest, LevelAdmitsItsOwnAndGraverLines) {
  struct Case {
    int level;
    std::vector<std::string> tags;
  } cases[] = {
      {7, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {4, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {3, {"INFO", "WARN", "ERROR"}},
      {2, {"WARN", "ERROR"}},
      {1, {"ERROR"}},
      {0, {}},
      {-1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    bool emergAdmitted = true;
    auto lines = run(c.level, [&](ILog& log) {
      log.Debug("d");
      log.Info("i");
      log.Warning("w");
      log.Error("e");
      emergAdmitted = log.admits(ILOG_EMERG);
    });
    EXPECT_EQ(tags(lines), c.tags);
    EXPECT_EQ(emergAdmitted, c.level >= 0);
  }
}

TEST_F(LogTest, BelowZeroEvenEmergReturnsAndWritesNothing) {
  bool returned = false;
  auto lines = run(-1, [&](ILog& log) {
    log.Emerg("Fail to read file: %v", "x");
    returned = true;
  });
  EXPECT_TRUE(returned);
  EXPECT_TRUE(lines.empty());
}

TEST_F(LogTest, LineCarriesStampCallerFileAndLineNameTagAndMessage) {
  int at = 0;
  std::time_t before = std::time(nullptr);
  auto lines = run(3, [&](ILog& log) {
    at = __LINE__; log.Info("host %v port %s id %v", "a.b", 1883, -7);
  });
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  std::regex re("^" + kStamp + R"(ilog_test\.cpp, line (\d+): \[RiD_Odizuz\]\[INFO\] host a\.b port 1883 id -7$)");
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
  EXPECT_EQ(std::stoi(m[7]), at);

  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  tm.tm_isdst = -1;
  std::time_t stamped = std::mktime(&tm);
  EXPECT_GE(stamped, before - 1);
  EXPECT_LE(stamped, after + 1);
}

TEST_F(LogTest, CallerFileIsCutAfterLastSlashOrUsedWhole) {
  auto lines = run(4, [](ILog& log) {
    logFromPlainName(log);
    logFromDeepPath(log);
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("^" + kStamp + R"(plain_name\.cpp, line 42: \[RiD_Odizuz\]\[INFO\] whole$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("^" + kStamp + R"(deep\.cpp, line 42: \[RiD_Odizuz\]\[DEBUG\] cut$)")))
      << lines[1];
}

TEST_F(LogTest, PlaceholdersAreFilledInTurn) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"text and integers", ILog::formatArgs("a %v b %s c %v", {"x", "42", "-7"}), "a x b 42 c -7"},
      {"placeholder without argument stays", ILog::formatArgs("a %v %v", {"x"}), "a x %v"},
      {"other verbs untouched", ILog::formatArgs("100%d %v%", {"x"}), "100%d x%"},
      {"no placeholders", ILog::formatArgs("plain", {"x"}), "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Text from outside cannot break a line, forge one or reach the terminal as a
// control sequence; the texts of the format stay as they are.
TEST_F(LogTest, OutsideTextIsEscapedAndCut) {
  using namespace std::string_literals;
  std::string escapedLfs;
  for (size_t i = 0; i < ILog::kMaxArgBytes / 2; ++i) escapedLfs += "\\n";
  struct Case {
    const char* name;
    std::string arg;
    std::string want;
  } cases[] = {
      {"plain text and UTF-8 unchanged", "a b {\"k\":\"\\\"\"} \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "a b {\"k\":\"\\\"\"} \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"line ends and tab", "a\r\nb\tc\n", "a\\r\\nb\\tc\\n"},
      {"forged line", "x\r2000/01/01 00:00:00 f.cpp, line 1: [RiD_Odizuz][EMERG] y",
       "x\\r2000/01/01 00:00:00 f.cpp, line 1: [RiD_Odizuz][EMERG] y"},
      {"escape sequence, NUL and DEL", "\x1b[2J\0z\x7f"s, "\\x1b[2J\\x00z\\x7f"},
      {"C1 control", "a\xc2\x9b" "1m\xc2\xa0", "a\\u009b1m\xc2\xa0"},
      {"invalid UTF-8", "\xff\xfe \xc3 \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
       "\\xff\\xfe \\xc3 \\xe2\\x82 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
      {"long text cut", std::string(100000, 'x'),
       std::string(ILog::kMaxArgBytes, 'x') + "... (cut from 100000 bytes)"},
      {"long text with escapes cut", std::string(100000, '\n'), escapedLfs + "... (cut from 100000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ILog::EscapeArg(c.arg), c.want);
  }

  auto lines = run(4, [](ILog& log) {
    log.Error("invalid command received: %v", "{\"CmdKey\":1}\r\nforged\x1b[0m\n"s);
    log.Info("%v|%v", 7, std::string(3 << 20, '\r'));
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[ERROR] invalid command received: {\"CmdKey\":1}\\r\\nforged\\x1b[0m\\n")) << lines[0];
  std::string escapedCrs;
  for (size_t i = 0; i < ILog::kMaxArgBytes / 2; ++i) escapedCrs += "\\r";
  EXPECT_TRUE(lines[1].ends_with("] 7|" + escapedCrs + "... (cut from 3145728 bytes)"));
}

TEST_F(LogTest, NothingIsWrittenBeforeStartNorLater) {
  ILog log;
  EXPECT_EQ(log.status(), ISTATUS_STOPED);
  log.Start();  // never initialised: does nothing
  EXPECT_EQ(log.status(), ISTATUS_STOPED);
  log.Info("dropped on a new logger");

  log.Init(4, kName);
  EXPECT_EQ(log.status(), ISTATUS_INITIALIZED);
  test::StdoutCapture cap(nullptr);
  log.Debug("dropped");
  log.Error("dropped");
  log.Emerg("dropped, and the process goes on");

  int before = threadCount();
  log.Start();
  EXPECT_EQ(log.status(), ISTATUS_RUNING);
  EXPECT_EQ(threadCount(), before + 1);
  log.Start();  // a second Start starts no second writer
  EXPECT_EQ(threadCount(), before + 1);

  // A second Init leaves a running logger as it is.
  log.Init(0, "other");
  EXPECT_EQ(log.level(), 4);
  EXPECT_EQ(log.sysname(), kName);

  log.Info("kept");
  test::syncLog(log);
  auto lines = test::splitLines(cap.stop());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[RiD_Odizuz][INFO] kept"), std::string::npos) << lines[0];
}

TEST_F(LogTest, LinesOfEachThreadKeepTheirOrderAndNeverInterleave) {
  constexpr int kThreads = 4, kLines = 300;
  auto lines = run(4, [&](ILog& log) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.Debug("thread %v seq %v", t, i);
      });
    }
    for (auto& t : ts) test::joinWithin(t, "a logging thread");
  });
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex re("^" + kStamp + R"(ilog_test\.cpp, line \d+: \[RiD_Odizuz\]\[DEBUG\] thread (\d) seq (\d+)$)");
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, re)) << l;
    int t = std::stoi(m[7]);
    EXPECT_EQ(std::stoi(m[8]), next[t]) << l;
    next[t] = std::stoi(m[8]) + 1;
  }
}

void stdoutToStderr() {
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// The fatal report is checked on standard error; standard output is sent there
// too, so the order of the two streams can be checked in one text.
TEST(LogDeathTest, EmergWritesItsLineBehindEarlierOnesThenReportsAndExitsWith2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        stdoutToStderr();
        ILog log;
        log.Init(3, kName);
        log.Start();
        for (int i = 0; i < 200; ++i) log.Info("early %v", i);
        log.Emerg("Fail to read file: %v", "unclosed section: [mqtt");
        std::_Exit(0);  // not reached
      },
      ::testing::ExitedWithCode(2),
      "\\[INFO\\] early 0\n.*\\[INFO\\] early 199\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "ilog_test\\.cpp, line [0-9]+: \\[RiD_Odizuz\\]\\[EMERG\\] Fail to read file: unclosed section: \\[mqtt\n"
      "fatal error: ilog_test\\.cpp, line [0-9]+: \\[RiD_Odizuz\\]\\[EMERG\\] Fail to read file: unclosed section: \\[mqtt\n");
}

// Any exit through ExitProcess (FatalExit, the command line's exits) first
// writes every line admitted before it, of every started logger.
TEST(LogDeathTest, ExitWritesTheLinesAdmittedBeforeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        stdoutToStderr();
        ILog first;
        ILog second;
        first.Init(3, kName);
        first.Start();
        second.Init(3, "second");
        second.Start();
        for (int i = 0; i < 500; ++i) first.Info("early %v", i);
        second.Info("other logger");
        FatalExit("stop");
      },
      ::testing::ExitedWithCode(2),
      "^(.*\\[INFO\\] early 499\n.*\\[INFO\\] other logger\n|.*\\[INFO\\] other logger\n.*\\[INFO\\] early 499\n)"
      "fatal error: stop\n$");
  EXPECT_EXIT(
      {
        stdoutToStderr();
        ILog log;
        log.Init(3, kName);
        log.Start();
        log.Info("last line");
        ExitProcess(0);
      },
      ::testing::ExitedWithCode(0), "\\[INFO\\] last line\n$");
}

// Waits up to limit for child to end; its wait status, or -1 after killing it.
int reapWithin(pid_t child, std::chrono::milliseconds limit) {
  int status = 0;
  bool ended = test::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit, 5ms);
  if (ended) return status;
  test::killAndReap(child);
  return -1;
}

enum class ExitBy { Fatal, Emerg };

struct PipeExitCase {
  const char* name;
  ExitBy by;
  bool read;       // the pipe's reader takes what comes; else nobody reads it
  bool stderrToo;  // standard error goes into the same pipe
};

// Runs in a fresh process (a death test's child) and forks before any thread
// exists: the forked child's standard output (and with stderrToo its standard
// error) is a one-page pipe; it logs lines, then ends through c.by. Returns 0
// or a code naming what went wrong.
int exitBehindPipe(const PipeExitCase& c) {
  constexpr int kLines = 1000;
  int out[2], mark[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(mark, O_CLOEXEC) != 0) return 10;
  if (::fcntl(out[1], F_SETPIPE_SZ, 4096) < 0) return 11;
  std::fflush(stdout);  // what gtest printed stays out of the child's pipe
  pid_t child = ::fork();
  if (child < 0) return 12;
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (c.stderrToo) ::dup2(out[1], STDERR_FILENO);
    ILog log;
    log.Init(3, kName);
    log.Start();
    if (c.read) {
      for (int i = 0; i < kLines; ++i) log.Info("line %v", i);
    } else {
      // Logs until the queue behind the blocked writer is full and holds the producer.
      std::atomic<int> done{0};
      std::thread([&] {
        for (int i = 0; i < 100000; ++i) {
          log.Info("line %v", i);
          done.fetch_add(1);
        }
      }).detach();  // held in the logger for good; the process ends below
      int last = -1;
      test::waitUntil([&] { return std::exchange(last, done.load()) == last; }, 10s, 200ms);
    }
    char m = 'x';
    if (::write(mark[1], &m, 1) != 1) std::_Exit(20);
    if (c.by == ExitBy::Fatal) FatalExit("stop");
    log.Emerg("stop %v", "now");
    std::_Exit(21);  // not reached
  }
  ::close(out[1]);
  ::close(mark[1]);
  char m = 0;
  {
    test::Watchdog w("the mark of the child logging behind a pipe", test::kStepLimit);
    if (::read(mark[0], &m, 1) != 1) return 13;
  }
  auto start = std::chrono::steady_clock::now();
  std::string text;
  if (c.read) {
    // Up to the end of the pipe: the child has ended.
    char buf[4096];
    pollfd p{out[0], POLLIN, 0};
    ssize_t n = 0;
    while (::poll(&p, 1, 60000) == 1 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, n);
  }
  // Nobody reads: what the exit gives the pipe, if anything, is lost; it ends
  // once its limit has passed, where it used to wait for good.
  int status = reapWithin(child, 4 * kExitWriteLimit);
  auto took = std::chrono::steady_clock::now() - start;
  if (status == -1) return 14;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 2) return 15;
  if (!c.read && took >= 2 * kExitWriteLimit) return 16;
  if (c.read) {
    std::string want;
    for (int i = 0; i < kLines; ++i) want += "[INFO] line " + std::to_string(i) + "\n";
    if (c.by == ExitBy::Emerg) want += "[EMERG] stop now\n";
    if (c.stderrToo) want += c.by == ExitBy::Emerg ? "[EMERG] stop now\n" : "fatal error: stop\n";
    // Each line without its stamp and caller.
    std::string got;
    for (const std::string& line : test::splitLines(text)) {
      size_t name = line.find("[RiD_Odizuz]");
      got += (name == std::string::npos ? line : line.substr(name + 12)) + "\n";
    }
    if (got != want) {
      std::fprintf(stderr, "pipe got:\n%s\n", text.c_str());
      return 17;
    }
  }
  return 0;
}

// Every exit writes the lines admitted before it while standard output takes
// them; one that nobody reads holds the exit for kExitWriteLimit at most.
TEST(LogDeathTest, ExitWaitsForItsOutputWithinTheLimitOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const PipeExitCase cases[] = {
      {"fatal exit, nobody reads standard output", ExitBy::Fatal, false, false},
      {"emerg, nobody reads standard output", ExitBy::Emerg, false, false},
      {"fatal exit, nobody reads standard output and error", ExitBy::Fatal, false, true},
      {"fatal exit, standard output read", ExitBy::Fatal, true, false},
      {"emerg, standard output and error read", ExitBy::Emerg, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::_Exit(exitBehindPipe(c)), ::testing::ExitedWithCode(0), "");
  }
}

// Runs in a fresh process (a threadsafe death test's child), so the only other
// thread at the fork is the writer started here. The forked child logs nothing:
// it touches no lock the writer may have held at the fork, only the exit path,
// which must not wait for a writer it does not have.
int forkedChildExits() {
  ILog log;
  log.Init(3, kName);
  log.Start();
  log.Info("queued in the parent");
  log.Sync();
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child < 0) return 10;
  if (child == 0) FatalExit("child ends");
  // A wait for the writer would last the exit's whole limit.
  int status = reapWithin(child, 4 * kExitWriteLimit);
  auto took = std::chrono::steady_clock::now() - start;
  if (status == -1) return 11;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 2) return 12;
  if (took >= kExitWriteLimit) return 13;
  return 0;
}

TEST(LogDeathTest, ExitInAForkedChildDoesNotWaitForTheParentsWriter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(forkedChildExits()), ::testing::ExitedWithCode(0), "fatal error: child ends\n");
}

// Standard output becomes a pipe whose reader has gone, with SIGPIPE ignored
// as the MQTT library leaves it.
void closeStdoutReader() {
  int p[2];
  if (::pipe(p) != 0) std::_Exit(10);
  ::dup2(p[1], STDOUT_FILENO);
  ::close(p[0]);
  ::close(p[1]);
  ::signal(SIGPIPE, SIG_IGN);
}

// The next line written there ends the process as the default action would,
// so "vemtar | head -1" does not run on with every later line lost.
TEST(LogDeathTest, ClosedStdoutEndsTheProcessBySigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        closeStdoutReader();
        ILog log;
        log.Init(3, kName);
        log.Start();
        log.Info("lost");
        log.Sync();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(
      {
        closeStdoutReader();
        PrintLine("lost");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

// Standard output is a pipe that nobody reads; returns a non-zero code naming
// the first thing that went wrong.
int blockedStdoutHoldsCallers() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 10;
  // One page: a line that does not fit whole blocks the writer.
  if (::fcntl(p[1], F_SETPIPE_SZ, 4096) < 0) return 11;
  ::dup2(p[1], STDOUT_FILENO);

  ILog log;
  log.Init(4, kName);
  log.Start();
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> infoLine{0};
  std::thread producer([&] {
    for (int i = 0; i < 100000 && !stop; ++i) {
      infoLine = __LINE__; log.Info("0123456789");
      done.fetch_add(1);
    }
  });

  // Held: no call has returned for a while.
  int last = -1;
  bool held = test::waitUntil(
      [&] {
        int now = done.load();
        bool same = now == last;
        last = now;
        return same;
      },
      10s, 200ms);
  if (!held) return 12;

  int inPipe = 0;
  ::ioctl(p[0], FIONREAD, &inPipe);
  size_t lineLen = std::string("2000/01/01 00:00:00 ilog_test.cpp, line " + std::to_string(infoLine.load()) +
                               ": [RiD_Odizuz][INFO] 0123456789\n")
                       .size();
  if (inPipe == 0 || inPipe % lineLen != 0) return 13;
  // Written lines + the one the writer holds + a full queue; the next call waits.
  if (done.load() != static_cast<int>(inPipe / lineLen) + 1 + 2048) {
    std::fprintf(stderr, "done %d, in pipe %d lines\n", done.load(), static_cast<int>(inPipe / lineLen));
    return 14;
  }

  // A call of another level waits as well.
  std::atomic<bool> errorDone{false};
  std::thread other([&] {
    log.Error("held too");
    errorDone = true;
  });
  if (test::waitUntil([&] { return errorDone.load(); }, 300ms)) return 15;

  // Reading frees room: both callers go on.
  stop = true;
  std::thread reader([&] {
    char buf[4096];
    while (::read(p[0], buf, sizeof buf) > 0) {
    }
  });
  if (!test::waitUntil([&] { return errorDone.load(); }, 10s)) return 16;
  test::joinWithin(producer, "the producing thread");
  test::joinWithin(other, "the thread logging an Error");
  reader.detach();  // blocked in read for good; the process ends below
  return 0;
}

TEST(LogDeathTest, FullQueueBehindBlockedStdoutHoldsEveryCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(blockedStdoutHoldsCallers()), ::testing::ExitedWithCode(0), "");
}

}  // namespace

#line 42 "plain_name.cpp"
void logFromPlainName(ILog& log) { log.Info("whole"); }
#line 42 "/some/dir/deep.cpp"
void logFromDeepPath(ILog& log) { log.Debug("cut"); }
