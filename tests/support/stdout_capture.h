#pragma once

#include <string>
#include <vector>

namespace vemtar::test {

// Points file descriptor 1 at a file until restore() or destruction, for code
// that writes straight to standard output (the logger's writer thread). Make
// sure such writers are done (ILog::Sync) before restore().
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string path);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts standard output back; returns everything written meanwhile.
  std::string restore();

 private:
  std::string path_;
  int saved_ = -1;
};

// Splits text into lines at "\n"; a last empty piece is dropped.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace vemtar::test
