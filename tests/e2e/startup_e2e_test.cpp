// Start-up of the real binary: configuration completion, command line, daemon mode.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "iutils/common/fileio.h"
#include "support/isolate.h"
#include "support/process.h"
#include "support/progdir.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "vemtar/config.h"

using namespace vemtar;
using namespace vemtar::test;
using namespace std::chrono_literals;

namespace {

// Key lines ("key = value") of an INI text, in file order, as section.key -> value.
std::vector<std::pair<std::string, std::string>> keyLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    auto eq = line.find(" = ");
    std::string key = line.substr(0, eq);
    key.erase(key.find_last_not_of(' ') + 1);
    out.emplace_back(section + "." + key, eq == std::string::npos ? "" : line.substr(eq + 3));
  }
  return out;
}

std::string valueOf(const std::string& text, const std::string& name) {
  for (auto& [k, v] : keyLines(text))
    if (k == name) return v;
  return "<missing>";
}

const std::regex kClientId("[A-Z]{23}");

// Processes whose working directory is dir (a daemon started there).
std::vector<pid_t> processesIn(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::string(e->d_name) + "/cwd").c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == dir) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace

TEST(StartupE2E, EmptyProgramDirectoryCompletesConfigurationAndStopsOnEmptySystemKey) {
  ProgramDir dir;
  RunResult r = runProgram(dir.argv(), dir.path(), 20s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("vemtar 1.079.03\nnot exist default.conf path: " + dir.path() + "/conf/default.conf\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("[RiD_Odizuz][EMERG] Fail to create file: "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Fail to create file: "), std::string::npos) << r.err;

  std::string conf = dir.read("conf/vemtar.conf");
  auto lines = keyLines(conf);
  const auto& table = configKeyTable();
  ASSERT_EQ(lines.size(), 55u) << conf;
  ASSERT_EQ(table.size(), 55u);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].first, std::string(table[i].section) + "." + table[i].key);
    if (lines[i].first == "mqtt.id" || lines[i].first == "mqttgw.id")
      EXPECT_TRUE(std::regex_match(lines[i].second, kClientId)) << lines[i].second;
    else
      EXPECT_EQ(lines[i].second, "");
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("conf/default.conf").c_str(), &st), 0);
  ASSERT_EQ(::stat(dir.file("conf/vemtar.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StartupE2E, SilencedLoggerStillStopsWhenTheSystemFileCannotBeCreated) {
  ProgramDir dir;
  // Level -1 admits no line, so the loader's Emerg returns instead of ending the process.
  dir.write("conf/default.conf", "[loglevel]\nlevel = -1\n[confs]\nsystem =\n");
  RunResult r = runProgram(dir.argv(), dir.path(), 20s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "vemtar 1.079.03\n");
  EXPECT_NE(r.err.find("cannot load configuration file: "), std::string::npos) << r.err;
}

TEST(StartupE2E, CompletionCopiesMissingKeysOnlyAndRenewsTheEdgeClientId) {
  ProgramDir dir;
  dir.writeConfig({{"mqttgw.id", "DEFAULTGWID"}, {"mqtt.id", "DEFAULTEDGEID"}});
  // A present key stays even when empty; a present gateway id stays; unknown keys stay.
  dir.write("conf/vemtar.conf",
            "[vemtar]\nbind =\nextra = kept\n[mqtt]\nid = OLDEDGEID\n[mqttgw]\nid = MYGATEWAYID\n[custom]\nx = 1\n");
  RunResult r = runProgram(dir.argv({"-h"}), dir.path(), 20s);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string conf = dir.read("conf/vemtar.conf");
  EXPECT_EQ(valueOf(conf, "vemtar.bind"), "");
  EXPECT_EQ(valueOf(conf, "vemtar.extra"), "kept");
  EXPECT_EQ(valueOf(conf, "custom.x"), "1");
  EXPECT_EQ(valueOf(conf, "vemtar.port"), "8866");
  EXPECT_EQ(valueOf(conf, "mqttgw.id"), "MYGATEWAYID");
  std::string edge = valueOf(conf, "mqtt.id");
  EXPECT_TRUE(std::regex_match(edge, kClientId)) << edge;
  EXPECT_NE(edge, "OLDEDGEID");

  // Every start draws a new edge id; an empty gateway id is replaced.
  dir.write("conf/vemtar.conf", conf + "");
  {
    std::string c = dir.read("conf/vemtar.conf");
    c.replace(c.find("MYGATEWAYID"), 11, "");
    dir.write("conf/vemtar.conf", c);
  }
  r = runProgram(dir.argv({"-h"}), dir.path(), 20s);
  ASSERT_EQ(r.exitCode, 0);
  std::string conf2 = dir.read("conf/vemtar.conf");
  EXPECT_NE(valueOf(conf2, "mqtt.id"), edge);
  EXPECT_TRUE(std::regex_match(valueOf(conf2, "mqttgw.id"), kClientId)) << conf2;
}

TEST(StartupE2E, CommandLine) {
  ProgramDir dir;
  dir.writeConfig();
  RunResult help = runProgram(dir.argv({"-h"}), dir.path(), 20s);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "Usage of " + dir.binary() + ":\n  -d\trun in daemon\n");

  std::remove(dir.file("conf/vemtar.conf").c_str());
  RunResult bad = runProgram(dir.argv({"-x"}), dir.path(), 20s);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -x\nUsage of " + dir.binary() + ":\n  -d\trun in daemon\n");
  // The configuration was completed and saved before the option was rejected.
  EXPECT_EQ(valueOf(dir.read("conf/vemtar.conf"), "vemtar.port"), "8866");
}

// A socket listening on a free loopback port, and the port.
UniqueFd listenOnLoopback(std::string& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = std::to_string(ntohs(addr.sin_port));
  return fd;
}

// Each way the process ends on its own first writes the lines it logged: a
// line queued just before the exit was often lost to the writer thread.
TEST(StartupE2E, EveryExitWritesTheLinesLoggedBeforeIt) {
  // Held for the whole test: the service's TCP port is taken.
  std::string takenPort;
  UniqueFd taken;
  ASSERT_NO_FATAL_FAILURE(taken = listenOnLoopback(takenPort));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> config;
    int exitCode;
    const char* lastLine;  // the last line logged before the exit; null: the system file's creation
  };
  const Case cases[] = {
      {"bad option", {"-x"}, {}, 2, nullptr},
      {"bad option value", {"-d=maybe"}, {}, 2, nullptr},
      {"usage", {"-h"}, {}, 0, nullptr},
      {"TCP port taken",
       {},
       {{"vemtar.bind", "127.0.0.1"}, {"vemtar.port", takenPort}, {"mqtt.port", "1"}, {"mqttgw.port", "1"}},
       1,
       "[INFO] IoT Server starting..."},
  };
  // The service runs on one CPU that a busy loop keeps busy, as on a loaded
  // gateway: the log writer thread then seldom runs before the main thread ends.
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &own)) ++cpu;
  Process busy({"/usr/bin/taskset", "-c", std::to_string(cpu), "/bin/sh", "-c", "while :; do :; done"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramDir dir;
    dir.writeConfig(c.config);
    const std::string want = c.lastLine ? c.lastLine : "[INFO] create configure..." + dir.file("conf/system.conf");
    int lost = 0;
    for (int run = 0; run < 20; ++run) {
      // Created again at each start, each with an Info line; the system file
      // is read last before the command line.
      std::remove(dir.file("conf/vemtar.conf").c_str());
      std::remove(dir.file("conf/system.conf").c_str());
      std::vector<std::string> argv = {"/usr/bin/taskset", "-c", std::to_string(cpu)};
      for (const std::string& a : dir.argv(c.args)) argv.push_back(a);
      RunResult r = runProgram(argv, dir.path(), 20s);
      ASSERT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
      if (r.out.find(want) == std::string::npos) ++lost;
    }
    EXPECT_EQ(lost, 0) << "runs that lost \"" << want << "\"";
  }
}

// Standard output is a pipe that nobody reads (a stalled log collector), with
// room for the lines the service prints itself before it binds, not for a
// line of its logger: the logger's first line holds its writer. The exit after
// the failed bind still comes, when its time for the output has passed.
TEST(StartupE2E, ExitAfterAFailedBindEndsThoughNobodyReadsStdout) {
  std::string takenPort;
  UniqueFd taken;
  ASSERT_NO_FATAL_FAILURE(taken = listenOnLoopback(takenPort));
  ProgramDir dir;
  dir.writeConfig({{"vemtar.bind", "127.0.0.1"}, {"vemtar.port", takenPort}, {"mqtt.port", "1"}, {"mqttgw.port", "1"}});

  // The same start with standard output read: the lines not of the logger.
  RunResult read = runProgram(dir.argv(), dir.path(), 20s);
  ASSERT_EQ(read.exitCode, 1) << read.out << read.err;
  static const std::regex logged(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^ ]+, line \d+: \[)");
  size_t room = 0;
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);)
    if (!std::regex_search(line, logged)) room += line.size() + 1;

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd reader(out[0]), writer(out[1]);
  // Filled without waiting; the service gets the pipe as it is, waiting.
  ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
  std::string fill(static_cast<size_t>(::fcntl(writer.get(), F_GETPIPE_SZ)) - room, '.');
  ASSERT_EQ(::write(writer.get(), fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  ASSERT_EQ(::fcntl(writer.get(), F_SETFL, 0), 0);
  ASSERT_EQ(::fcntl(writer.get(), F_SETFD, 0), 0);  // handed to the service below
  Process p({"/bin/sh", "-c", "exec \"$0\" >&" + std::to_string(writer.get()), dir.binary()}, dir.path());
  writer.reset();
  ASSERT_TRUE(p.waitErr("Error starting TCP server.", 20s)) << p.err();
  auto start = std::chrono::steady_clock::now();
  RunResult r = p.wait(4 * kExitWriteLimit);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.timedOut) << "still running " << 4 * kExitWriteLimit.count() << " ms after the failed bind";
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_LT(took, 2 * kExitWriteLimit);
}

// What replaces of its own files left behind when the service was killed goes
// at the next start; every other file stays.
TEST(StartupE2E, StartRemovesTheLeftoversOfReplacesThatAKillEnded) {
  if (!privateRootAvailable()) GTEST_SKIP() << "needs root and unshare for a private /tmp and /etc";
  ProgramDir dir;
  TempDir tmp, etc;
  dir.writeConfig({{"vemtar.port", ""}, {"mqtt.port", "1"}, {"mqttgw.port", "1"}});
  const std::vector<std::string> leftovers = {tmp.write(".ble_client.tmp-a1B2c3", "x"),
                                              tmp.write(".zigbee_client.tmp-Z9y8X7", "x"),
                                              etc.write("config/.zigbee_client.tmp-000000", "x"),
                                              dir.write("conf/.vemtar.conf.tmp-QwErTy", "x")};
  const std::vector<std::string> others = {tmp.write(".ble_client.tmp-a1B2c", "x"),
                                           tmp.write(".ble_client.tmp-a1B2c3.old", "x"),
                                           tmp.write(".other.tmp-a1B2c3", "x"),
                                           etc.write("config/.zigbee_client.new", "x"),
                                           etc.write(".zigbee_client.tmp-000000", "x"),
                                           dir.write("conf/.default.conf.tmp-QwErTy", "x")};
  Process p(inPrivateRoot(dir.argv(), tmp.path(), etc.path(), {dir.path()}), dir.path());
  ASSERT_TRUE(p.waitOut("IoT Server starting...", 10s)) << p.out() << p.err();
  for (const std::string& f : leftovers) EXPECT_NE(::access(f.c_str(), F_OK), 0) << f;
  for (const std::string& f : others) EXPECT_EQ(::access(f.c_str(), F_OK), 0) << f;
  p.stop();
}

TEST(StartupE2E, DaemonWritesPidAndLogAndRefusesASecondDaemon) {
  ProgramDir dir;
  // No brokers needed: the service keeps retrying them. Port "" binds a free port.
  dir.writeConfig({{"vemtar.port", ""}, {"mqtt.port", "1"}, {"mqttgw.port", "1"}});
  RunResult first = runProgram(dir.argv({"-d"}), dir.path(), 20s);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;

  pid_t daemonPid = 0;
  ASSERT_TRUE(waitUntil([&] {
    daemonPid = std::atoi(dir.read("vemtar.pid").c_str());
    return daemonPid > 0;
  }, 10s));
  EXPECT_NE(daemonPid, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("vemtar.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(waitUntil([&] { return dir.read("vemtar.log").find("IoT Server started") != std::string::npos; }, 10s))
      << dir.read("vemtar.log");
  std::string log = dir.read("vemtar.log");
  EXPECT_EQ(log.rfind("vemtar 1.079.03\n", 0), 0u) << log;
  EXPECT_LT(log.find("[INFO] - - - - - - - - - - - - - - -"), log.find("[INFO] IoT Server started"));
  ASSERT_EQ(::stat(dir.file("vemtar.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(::kill(daemonPid, 0), 0) << "daemon is running";

  RunResult second = runProgram(dir.argv({"-d"}), dir.path(), 20s);
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_NE(second.out.find("[EMERG] Unable to run: "), std::string::npos) << second.out;
  EXPECT_EQ(::kill(daemonPid, 0), 0) << "first daemon still runs";
  EXPECT_EQ(std::atoi(dir.read("vemtar.pid").c_str()), daemonPid);

  ::kill(daemonPid, SIGKILL);
  // The daemon's standard error goes to its log: a sanitized build reports there.
  EXPECT_FALSE(hasSanitizerReport(dir.read("vemtar.log"))) << dir.read("vemtar.log");
}

TEST(StartupE2E, ForegroundRunLogsNoDaemonLines) {
  ProgramDir dir;
  dir.writeConfig({{"vemtar.port", ""}, {"mqtt.port", "1"}, {"mqttgw.port", "1"}});
  Process p(dir.argv(), dir.path());
  ASSERT_TRUE(p.waitOut("IoT Server starting...", 10s)) << p.out();
  EXPECT_EQ(p.out().find("IoT Server started"), std::string::npos);
  p.stop(SIGKILL);
}

// A PID or log file that is a link, a FIFO or a directory is refused before
// any daemon starts: what it names is left as it was.
TEST(StartupE2E, DaemonRefusesPidAndLogFilesThatAreNoRegularFiles) {
  struct Case {
    const char* name;
    const char* file;  // vemtar.pid or vemtar.log
    const char* kind;  // link, fifo, dir
    const char* error;
  } cases[] = {
      {"pid file is a link", "vemtar.pid", "link", ": is a symbolic link"},
      {"log file is a link", "vemtar.log", "link", ": is a symbolic link"},
      {"pid file is a FIFO", "vemtar.pid", "fifo", ": not a regular file"},
      {"log file is a FIFO", "vemtar.log", "fifo", ": "},
      {"log file is a directory", "vemtar.log", "dir", ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramDir dir;
    dir.writeConfig({{"vemtar.port", ""}, {"mqtt.port", "1"}, {"mqttgw.port", "1"}});
    std::string victim = dir.write("victim", "keep\n");
    std::string path = dir.file(c.file);
    std::string kind = c.kind;
    int made = kind == "link" ? ::symlink(victim.c_str(), path.c_str())
               : kind == "fifo" ? ::mkfifo(path.c_str(), 0600)
                                : ::mkdir(path.c_str(), 0700);
    ASSERT_EQ(made, 0);

    RunResult r = runProgram(dir.argv({"-d"}), dir.path(), 20s);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    std::string what = std::string(c.file) == "vemtar.pid" ? "pid file " : "log file ";
    EXPECT_NE(r.out.find("[EMERG] Unable to run: open " + what + path + c.error), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("victim"), "keep\n");
    EXPECT_TRUE(processesIn(dir.path()).empty());
    for (pid_t pid : processesIn(dir.path())) ::kill(pid, SIGKILL);
  }
}

// Nothing the caller puts into the environment makes the first process take
// itself for the daemon: it starts one as usual, and its standard output (a
// file here) is neither truncated nor given a pid.
TEST(StartupE2E, DaemonHandOverIgnoresTheEnvironment) {
  for (const char* pidfile : {"vemtar.pid", ""}) {
    SCOPED_TRACE(std::string("pidfile \"") + pidfile + "\"");
    ProgramDir dir;
    dir.writeConfig({{"vemtar.port", ""}, {"mqtt.port", "1"}, {"mqttgw.port", "1"}, {"vemtar.pidfile", pidfile}});
    dir.write("caller.out", "precious\n");
    RunResult r = runProgram({"/bin/sh", "-c", "exec \"$0\" -d >>caller.out", dir.binary()}, dir.path(), 20s,
                             {"VEMTAR_DAEMON_PIDFD=1"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err << dir.read("caller.out");
    std::string out = dir.read("caller.out");
    EXPECT_EQ(out.rfind("precious\nvemtar 1.079.03\n", 0), 0u) << out;
    EXPECT_EQ(out.find("IoT Server started"), std::string::npos) << out;

    // The daemon took over: it runs in its own directory and logs there.
    EXPECT_TRUE(waitUntil([&] { return dir.read("vemtar.log").find("IoT Server started") != std::string::npos; }, 10s))
        << dir.read("vemtar.log");
    std::vector<pid_t> daemons = processesIn(dir.path());
    EXPECT_EQ(daemons.size(), 1u);
    if (*pidfile && daemons.size() == 1) {
      EXPECT_EQ(dir.read("vemtar.pid"), std::to_string(daemons[0]) + "\n");
    }
    for (pid_t pid : daemons) ::kill(pid, SIGKILL);
    EXPECT_FALSE(hasSanitizerReport(dir.read("vemtar.log"))) << dir.read("vemtar.log");
  }
}

// "vemtar | head": once the reader has gone, the next line ends the service as
// SIGPIPE's default action would, although the MQTT library ignores the signal.
TEST(StartupE2E, ClosedStandardOutputEndsTheService) {
  ProgramDir dir;
  // The edge broker is "localhost": every heartbeat prints a line, at the latest 5 s on.
  dir.writeConfig({{"vemtar.port", ""}, {"mqtt.host", "localhost"}, {"mqttgw.port", "1"}});
  // The reader goes once the service has started (and the MQTT client with it).
  const std::string script =
      "(\"$0\"; echo \"status $?\" >&2) | while IFS= read -r l; do "
      "case \"$l\" in *\"iot service will be running(\"*) echo \"$l\"; break;; esac; done";
  RunResult r = runProgram({"/bin/sh", "-c", script, dir.binary()}, dir.path(), 30s);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_NE(r.out.find("iot service will be running("), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("status " + std::to_string(128 + SIGPIPE)), std::string::npos) << r.err;
  for (pid_t pid : processesIn(dir.path())) ::kill(pid, SIGKILL);
}
