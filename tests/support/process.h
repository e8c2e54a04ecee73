#pragma once

#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vemtar::test {

// Result of a finished child process.
struct RunResult {
  int exitCode = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;       // terminating signal, 0 when it exited
  bool timedOut = false;
  std::string out;      // standard output
  std::string err;      // standard error
};

// A child process with its standard output and error collected by reader threads.
// argv[0] is the path to execute (and the program's own argv[0]). Its standard
// input is input, then its end (written by a thread of its own, so a child
// that does not read holds up nobody).
// A sanitizer report on the child's standard error fails the running test once
// the child has ended (wait, stop, or the destructor): a sanitized binary may
// go on running after a report, or exit with a code the test does not look at.
class Process {
 public:
  Process(std::vector<std::string> argv, std::string cwd = "", std::vector<std::string> extraEnv = {},
          std::string input = "");
  ~Process();  // kills (SIGKILL) and reaps a child that still runs (see killAndReap)
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until stdout (or stderr) holds text, up to timeout.
  bool waitOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends sig (default SIGTERM) and waits for the exit.
  RunResult stop(int sig = 15);
  // Waits for the exit up to timeout; kills it when the time runs out.
  RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();

 private:
  void reap(int status);
  void checkSanitizerReport();
  std::string program_;
  pid_t pid_ = -1;
  bool checked_ = false;
  bool reaped_ = false;
  RunResult result_;
  // Shared with the reader threads, which may outlive this object when a
  // grandchild (a daemon) still holds the pipes.
  struct Output {
    std::mutex mu;  // guards out, err
    std::string out, err;
    std::atomic<int> open{2};
  };
  std::shared_ptr<Output> io_ = std::make_shared<Output>();
};

// For children a test forks itself. Sends SIGKILL to pid and reaps it; a
// child that outlives SIGKILL (stuck in the kernel) ends the test program
// through the watchdog. Returns the wait status.
int killAndReap(pid_t pid);
// Waits up to limit for child pid to end; its wait status, or none when the
// time ran out (it is then killed and reaped).
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds limit);

// Whether text (a sanitized program's standard error) holds a sanitizer report.
bool hasSanitizerReport(const std::string& text);

// Runs a program to its end (or the timeout) and returns what it did.
RunResult runProgram(std::vector<std::string> argv, const std::string& cwd = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     std::vector<std::string> extraEnv = {});

}  // namespace vemtar::test
