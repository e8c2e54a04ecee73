/*
 * Redirects fd 1 into a temporary file so a test can read back what the process printed, including
 * lines the shared test logger writes from its own queue. Each read first syncs the logger under
 * the watchdog and flushes stdio, then rereads the whole file. The constructor saves the real fd 1
 * with dup, and stop() puts it back; the destructor does this when stop() was not called.
 */
#include "support/logcapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/wait.h"
#include "support/watchdog.h"

namespace vemtar::test {

std::shared_ptr<ILog> testLogger() {
  // A function-local static is built once, even with concurrent callers, so every caller gets the
  // same started logger for the rest of the process.
  static std::shared_ptr<ILog> log = [] {
    auto l = std::make_shared<ILog>();
    l->Init(ILOG_DEBUG, "test");
    l->Start();
    return l;
  }();
  return log;
}

void syncLog(ILog& log) {
  Watchdog w("the logger writing what it was given", kStepLimit);
  log.Sync();
}

StdoutCapture::StdoutCapture(std::shared_ptr<ILog> log) : log_(std::move(log)), file_(dir_.file("stdout")) {
  if (log_) syncLog(*log_);
  std::fflush(stdout);
  // O_APPEND makes every write land at the current end of the file, and O_TRUNC starts each
  // capture empty.
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (fd < 0) throw std::runtime_error("cannot open capture file");
  savedFd_ = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() {
  // After stop(), savedFd_ is -1, so fd 1 is not restored twice and nothing is echoed again.
  if (savedFd_ < 0) return;
  std::string captured = stop();
  if (::testing::Test::HasFailure()) {
    std::string out = "---- captured standard output ----\n" + captured + "---- end of captured output ----\n";
    ssize_t ignored = ::write(STDOUT_FILENO, out.data(), out.size());
    (void)ignored;
  }
}

std::string StdoutCapture::text() {
  if (log_) syncLog(*log_);
  std::fflush(stdout);
  return readFile(file_);
}

// Counts lines, not occurrences: a line that holds needle twice counts once.
int StdoutCapture::count(const std::string& needle) {
  std::istringstream in(text());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool StdoutCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return count(needle) > 0; }, timeout, std::chrono::milliseconds(50));
}

std::string StdoutCapture::stop() {
  std::string captured = text();
  if (savedFd_ >= 0) {
    ::dup2(savedFd_, STDOUT_FILENO);
    ::close(savedFd_);
    savedFd_ = -1;
  }
  return captured;
}

// Example: "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and an empty text gives no
// lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace vemtar::test
