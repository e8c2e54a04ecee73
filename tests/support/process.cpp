/*
 * Starts a child with fork and execve and collects its stdout and stderr through two pipes, which
 * detached reader threads drain into a shared Output. Input, when given, goes in through a socket
 * pair from a third detached thread. running() polls waitpid. reap() records the exit code or the
 * signal, then waits a bounded time for both readers to reach end of file so out() and err() hold
 * the last output. wait, stop and the destructor each lead to a single sanitizer check of stderr.
 */
#include "support/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/wait.h"
#include "support/watchdog.h"

extern char** environ;

namespace vemtar::test {

namespace {

// Holds io by shared_ptr, so the buffers outlive the Process. Decrementing open after the close
// tells reap() that this stream reached end of file.
template <class Output>
void drain(int fd, std::shared_ptr<Output> io, bool isOut) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(io->mu);
    (isOut ? io->out : io->err).append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  --io->open;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::string cwd, std::vector<std::string> extraEnv, std::string input)
    : program_(argv.empty() ? "" : argv[0]) {
  // dup2 in the child clears close-on-exec on fds 1 and 2, while the original write ends close at
  // exec, so each reader sees end of file once the last holder of that pipe exits.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A socket rather than a pipe: a write to a child that has ended fails
  // (MSG_NOSIGNAL) instead of raising SIGPIPE in the test.
  int in[2] = {-1, -1};
  if (!input.empty() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    throw std::runtime_error("socketpair");
  // Pointers are built before fork so the child only makes system calls between fork and exec;
  // extraEnv entries come after the inherited environment.
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  for (auto& e : extraEnv) envStore.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // Without input the child reads /dev/null, so a read gets end of file at once instead of the
    // test's own standard input.
    int devnull = in[0] >= 0 ? in[0] : ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::setpgid(0, 0);
    // A failed chdir or execve exits with 127, so the test sees an ordinary exit code instead of a
    // second copy of itself running.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Detached: a daemon started by the child may keep the pipes open after the child ends.
  std::thread(drain<Output>, outPipe[0], io_, true).detach();
  std::thread(drain<Output>, errPipe[0], io_, false).detach();
  // Closing the parent's copy of the child's end lets send fail once the child has gone, which
  // ends the writer thread.
  if (in[0] >= 0) {
    ::close(in[0]);
    // Ends once all is written or the child is gone.
    std::thread([fd = in[1], input = std::move(input)] {
      for (size_t off = 0; off < input.size();) {
        ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    }).detach();
  }
}

Process::~Process() {
  // A child still running is killed and reaped first, so the sanitizer check sees its complete
  // standard error.
  if (!reaped_) reap(killAndReap(pid_));
  checkSanitizerReport();
}

void Process::checkSanitizerReport() {
  // checked_ keeps the check to one run, though wait, stop and the destructor can all reach it.
  if (checked_) return;
  checked_ = true;
  std::string e = err();
  if (hasSanitizerReport(e))
    ADD_FAILURE() << "sanitizer report from " << program_ << " on standard error:\n" << e;
}

std::string Process::out() const {
  std::lock_guard lk(io_->mu);
  return io_->out;
}

std::string Process::err() const {
  std::lock_guard lk(io_->mu);
  return io_->err;
}

bool Process::waitOut(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool Process::waitErr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return err().find(text) != std::string::npos; }, timeout);
}

void Process::reap(int status) {
  reaped_ = true;
  // Only one of exitCode or signal is set; the other keeps its RunResult default.
  if (WIFEXITED(status)) {
    result_.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  // Collect the last output; bounded, as a daemon grandchild may hold the pipes open.
  waitUntil([&] { return io_->open.load() == 0; }, std::chrono::seconds(2));
}

bool Process::running() {
  if (reaped_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs. Once reaped_ is set, waitpid is not called again for
  // this pid.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  return true;
}

RunResult Process::wait(std::chrono::milliseconds timeout) {
  bool done = waitUntil([&] { return !running(); }, timeout);
  // On timeout the child gets SIGKILL, so signal becomes 9 and timedOut tells the test this was
  // not its own end.
  if (!done) {
    reap(killAndReap(pid_));
    result_.timedOut = true;
  }
  RunResult r = result_;
  r.out = out();
  r.err = err();
  checkSanitizerReport();
  return r;
}

RunResult Process::stop(int sig) {
  // A reaped child gets no signal, since its pid may already belong to another process; wait then
  // returns the stored result at once.
  if (!reaped_) ::kill(pid_, sig);
  return wait();
}

int killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // The blocking waitpid is guarded by the watchdog, so a child stuck after SIGKILL ends the test
  // program instead of hanging it; EINTR is retried.
  Watchdog w("reaping child process " + std::to_string(pid) + " after SIGKILL", kStepLimit);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // Polls every 5 ms; when the limit passes, the child is killed and reaped and its status is
  // discarded.
  if (waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, std::chrono::milliseconds(5)))
    return status;
  killAndReap(pid);
  return std::nullopt;
}

bool hasSanitizerReport(const std::string& text) {
  // The first line of each kind of report. Not a bare "Sanitizer": TSan's
  // print_suppressions=1 ends a clean run with "ThreadSanitizer: Matched ...".
  static const char* const kMarks[] = {
      "ERROR: AddressSanitizer",  "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
      "FATAL: ThreadSanitizer",   "ERROR: ThreadSanitizer", "Sanitizer:DEADLYSIGNAL",
      ": runtime error: ",  // UndefinedBehaviorSanitizer: "file:line:col: runtime error: ..."
  };
  for (const char* m : kMarks)
    if (text.find(m) != std::string::npos) return true;
  return false;
}

RunResult runProgram(std::vector<std::string> argv, const std::string& cwd, std::chrono::milliseconds timeout,
                     std::vector<std::string> extraEnv) {
  // The child gets no input and reads /dev/null; wait reaps it, so the destructor has nothing left
  // to kill.
  Process p(std::move(argv), cwd, std::move(extraEnv));
  return p.wait(timeout);
}

}  // namespace vemtar::test
