/*
 * Points file descriptor 1 at a file for the life of a StdoutCapture, then puts the saved
 * descriptor back and returns what the file holds; splitLines cuts that text into lines.
 */
#include "support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "support/tempdir.h"

namespace vemtar::test {

StdoutCapture::StdoutCapture(std::string path) : path_(std::move(path)) {
  // Flushing first sends text stdio buffered before the capture to the old output, not into the
  // file.
  std::fflush(stdout);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path_);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() { restore(); }

std::string StdoutCapture::restore() {
  // saved_ at -1 makes a second restore, such as the destructor's after an explicit call, only
  // reread the file.
  if (saved_ >= 0) {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  return readFile(path_);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // For example "a\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and empty text gives
    // no lines.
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
