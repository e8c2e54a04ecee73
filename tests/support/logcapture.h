#pragma once

#include <memory>
#include <string>
#include <vector>

#include "iutils/log/ilog.h"
#include "support/tempdir.h"

namespace vemtar::test {

// One logger per test process, level DEBUG, name "test", started on first use.
std::shared_ptr<ILog> testLogger();

// log.Sync() within the watchdog's kStepLimit: every line admitted so far is written.
void syncLog(ILog& log);

// Sends everything the process writes to standard output (fd 1: logger lines and
// direct prints) into a file from construction until stop() or destruction. The
// captured text is echoed to the real standard output when the test has failed.
class StdoutCapture {
 public:
  // log: flushed before each read so its queued lines are included (may be null).
  explicit StdoutCapture(std::shared_ptr<ILog> log = testLogger());
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // What was captured so far (capture goes on).
  std::string text();
  // Number of captured lines that contain needle.
  int count(const std::string& needle);
  // Waits until a captured line contains needle.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the capture and returns everything captured.
  std::string stop();

 private:
  std::shared_ptr<ILog> log_;
  TempDir dir_;
  std::string file_;
  int savedFd_ = -1;
};

// Splits text into lines at "\n"; a last empty piece is dropped.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace vemtar::test
