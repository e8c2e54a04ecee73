#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vemtar {

// Ends the process for a start-up error that leaves nothing to run. The text goes
// straight to standard error, since the logger may be what is missing.
[[noreturn]] inline void serviceFatal(const std::string& text) {
  std::string report = "fatal error: " + text + "\n";
  size_t off = 0;
  while (off < report.size()) {
    ssize_t n = ::write(STDERR_FILENO, report.data() + off, report.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // _Exit: other threads may be running; static destructors must not run under them.
  std::_Exit(2);
}

}  // namespace vemtar
