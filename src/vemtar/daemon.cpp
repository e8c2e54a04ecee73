#include "vemtar/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "iutils/common/fileio.h"

extern char** environ;

namespace vemtar {

namespace {

[[noreturn]] void usageExit(const std::string& program, const std::string& error, int status) {
  ExitProcess(status, (error.empty() ? "" : error + "\n") + usageText(program));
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

namespace {

// The descriptor on which the daemon finds the hand-over channel from the
// process that started it.
constexpr int kHandOverFd = 3;
// How long the first process waits for the daemon to take over.
constexpr int kHandOverTimeoutMs = 30000;

// Hand-over messages: the first process sends kWithPidFile (with the locked PID
// file's descriptor attached) or kNoPidFile; the daemon answers kTakenOver once
// its pid is written.
constexpr char kWithPidFile = 'P';
constexpr char kNoPidFile = 'N';
constexpr char kTakenOver = 'K';

// Opens a daemon file (PID or log file) without following a symbolic link and
// without waiting on a FIFO, and refuses anything but a regular file: a link
// or a device in its place must not have the daemon write elsewhere.
Error openRegular(const std::string& what, const std::string& path, int flags, mode_t mode, UniqueFd& out) {
  UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd) {
    if (errno == ELOOP) return Error("open " + what + " " + path + ": is a symbolic link");
    return sysError("open " + what + " " + path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat " + what + " " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + what + " " + path + ": not a regular file");
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  out = std::move(fd);
  return Error();
}

// Moves fd above the standard descriptors, which the spawn overwrites first.
void aboveStdio(UniqueFd& fd) {
  if (fd && fd.get() <= STDERR_FILENO) fd = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// Whether kHandOverFd is the channel from the process that started this one:
// a local socket whose other end was made by the parent process, which runs
// this same program. Neither the environment nor a caller that merely passes
// descriptors can make it so.
bool startedAsDaemon() {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(kHandOverFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return false;
  ucred cred{};
  len = sizeof cred;
  if (::getsockopt(kHandOverFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.pid <= 1 || cred.pid != ::getppid() || cred.uid != ::geteuid()) return false;
  struct stat parentExe, ownExe;
  if (::stat(("/proc/" + std::to_string(cred.pid) + "/exe").c_str(), &parentExe) != 0 ||
      ::stat("/proc/self/exe", &ownExe) != 0)
    return false;
  return parentExe.st_dev == ownExe.st_dev && parentExe.st_ino == ownExe.st_ino;
}

// The daemon's side of the hand-over: takes the locked PID file, writes the
// pid into it and tells the first process.
DaemonResult takeOver(const DaemonSettings& s, Error& err) {
  UniqueFd channel(kHandOverFd);
  ::fcntl(channel.get(), F_SETFD, FD_CLOEXEC);
  char kind = 0;
  iovec iov{&kind, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Sent before this process was started: it is there already.
  ssize_t n = ::recvmsg(channel.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n != 1) {
    err = n < 0 ? sysError("daemon hand-over", errno) : Error("daemon hand-over: no message");
    return DaemonResult::Failed;
  }
  UniqueFd pidFd;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      pidFd = UniqueFd(fd);
    }
  }
  if (kind == kWithPidFile) {
    if (!pidFd) {
      err = Error("daemon hand-over: no pid file received");
      return DaemonResult::Failed;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(pidFd.get(), 0) != 0 || ::pwrite(pidFd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      err = sysError("write pid file " + s.pidFile, errno);
      return DaemonResult::Failed;
    }
    // Kept open (and with it the lock) for the whole life of the daemon.
    (void)pidFd.release();
  } else if (kind != kNoPidFile) {
    err = Error("daemon hand-over: unexpected message");
    return DaemonResult::Failed;
  }
  ::umask(s.umask);
  ssize_t ignored = ::send(channel.get(), &kTakenOver, 1, MSG_NOSIGNAL);
  (void)ignored;
  return DaemonResult::Daemon;
}

// Waits until the daemon has taken over, or has ended without doing so.
Error awaitTakeOver(int channel) {
  pollfd p{channel, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, kHandOverTimeoutMs);
  while (r < 0 && errno == EINTR);
  if (r == 0) return Error("daemon did not take over within " + std::to_string(kHandOverTimeoutMs / 1000) + " s");
  char answer = 0;
  if (r < 0 || ::recv(channel, &answer, 1, 0) != 1 || answer != kTakenOver)
    return Error("daemon ended before it took over (see its log file)");
  return Error();
}

}  // namespace

DaemonResult daemonStart(const DaemonSettings& s, const std::vector<std::string>& args, Error& err) {
  if (startedAsDaemon()) return takeOver(s, err);

  UniqueFd pidFd;
  if (!s.pidFile.empty()) {
    if ((err = openRegular("pid file", s.pidFile, O_RDWR, 0644, pidFd))) return DaemonResult::Failed;
    if (::flock(pidFd.get(), LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      err = e == EWOULDBLOCK ? Error("daemon: resource temporarily unavailable: pid file " + s.pidFile + " is locked by another process")
                             : Error(sysError("lock pid file " + s.pidFile, e));
      return DaemonResult::Failed;
    }
  }
  UniqueFd logFd;
  if (s.logFile.empty()) {
    logFd = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!logFd) {
      err = sysError("open log file /dev/null", errno);
      return DaemonResult::Failed;
    }
  } else if ((err = openRegular("log file", s.logFile, O_WRONLY | O_APPEND, 0640, logFd))) {
    return DaemonResult::Failed;
  }
  UniqueFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    err = sysError("daemon hand-over channel", errno);
    return DaemonResult::Failed;
  }
  UniqueFd ours(sv[0]), theirs(sv[1]);
  {
    char kind = pidFd ? kWithPidFile : kNoPidFile;
    iovec iov{&kind, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (pidFd) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      int fd = pidFd.get();
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    if (::sendmsg(ours.get(), &msg, MSG_NOSIGNAL) != 1) {
      err = sysError("daemon hand-over", errno);
      return DaemonResult::Failed;
    }
  }
  aboveStdio(logFd);
  aboveStdio(nullFd);
  aboveStdio(theirs);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (nullFd) posix_spawn_file_actions_adddup2(&fa, nullFd.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, logFd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, logFd.get(), STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), kHandOverFd);
  posix_spawn_file_actions_addchdir_np(&fa, s.workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> argStore(args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  int rc = posix_spawn(&child, "/proc/self/exe", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    err = sysError("start daemon", rc);
    return DaemonResult::Failed;
  }
  // Only the daemon's copy may stay: the answer below then ends in EOF when it ends.
  theirs.reset();
  if ((err = awaitTakeOver(ours.get()))) return DaemonResult::Failed;
  return DaemonResult::Parent;
}

}  // namespace vemtar
