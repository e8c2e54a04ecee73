#include "vemtar/daemon.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vemtar {

namespace {

constexpr const char* kDaemonEnv = "VEMTAR_DAEMON_PIDFD";

void writeStderr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void usageExit(const std::string& program, const std::string& error, int status) {
  if (!error.empty()) writeStderr(error + "\n");
  writeStderr(usageText(program));
  std::exit(status);
}

std::string sysError(const std::string& what, int e) { return what + ": " + std::strerror(e); }

}  // namespace

std::string usageText(const std::string& program) { return "Usage of " + program + ":\n  -d\trun in daemon\n"; }

CmdLine parseCommandLine(const std::vector<std::string>& args) {
  CmdLine cl;
  std::string program = args.empty() ? "vemtar" : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') usageExit(program, "bad flag syntax: " + a, 2);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") usageExit(program, "", 0);
    if (name != "d") usageExit(program, "flag provided but not defined: -" + name, 2);
    if (!hasValue) {
      cl.daemon = true;
    } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
      cl.daemon = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" || value == "False") {
      cl.daemon = false;
    } else {
      usageExit(program, "invalid boolean value \"" + value + "\" for -d: parse error", 2);
    }
  }
  return cl;
}

DaemonResult daemonStart(const DaemonSettings& s, const std::vector<std::string>& args, Error& err) {
  if (const char* mark = std::getenv(kDaemonEnv)) {
    // The daemon: the locked PID file descriptor (or -1) was inherited.
    int fd = std::atoi(mark);
    ::unsetenv(kDaemonEnv);
    if (fd >= 0) {
      // Keep the descriptor (and with it the lock) for the whole life of the daemon.
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        err = sysError("write pid file " + s.pidFile, errno);
        return DaemonResult::Failed;
      }
    }
    ::umask(s.umask);
    return DaemonResult::Daemon;
  }

  int pidFd = -1;
  if (!s.pidFile.empty()) {
    pidFd = ::open(s.pidFile.c_str(), O_RDWR | O_CREAT, 0644);
    if (pidFd < 0) {
      err = sysError("open pid file " + s.pidFile, errno);
      return DaemonResult::Failed;
    }
    if (::flock(pidFd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(pidFd);
      err = e == EWOULDBLOCK ? Error("daemon: resource temporarily unavailable: pid file " + s.pidFile + " is locked by another process")
                             : Error(sysError("lock pid file " + s.pidFile, e));
      return DaemonResult::Failed;
    }
  }
  std::string logPath = s.logFile.empty() ? "/dev/null" : s.logFile;
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (logFd < 0) {
    err = sysError("open log file " + logPath, errno);
    if (pidFd >= 0) ::close(pidFd);
    return DaemonResult::Failed;
  }
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (nullFd >= 0) posix_spawn_file_actions_adddup2(&fa, nullFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, logFd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&fa, s.workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, kDaemonEnv, std::strlen(kDaemonEnv)) != 0) envStore.emplace_back(*e);
  envStore.push_back(std::string(kDaemonEnv) + "=" + std::to_string(pidFd));
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore(args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  int rc = posix_spawn(&child, "/proc/self/exe", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(logFd);
  if (nullFd >= 0) ::close(nullFd);
  if (pidFd >= 0) ::close(pidFd);  // the daemon holds its own copy, and with it the lock
  if (rc != 0) {
    err = sysError("start daemon", rc);
    return DaemonResult::Failed;
  }
  return DaemonResult::Parent;
}

}  // namespace vemtar
