#include "iutils/common/common.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "iutils/common/fileio.h"

namespace vemtar {

namespace {

std::mutex programPathMu;  // guards programPath
std::string programPath;

// Lexical clean of an absolute path: no ".", "..", doubled or trailing "/".
std::string cleanAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." above the root stays at the root
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(std::move(elem));
    }
    i = j + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) out.append("/").append(p);
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits at s[pos]; when a third character follows it must be sep.
bool hexPair(const std::string& s, size_t pos, char sep) {
  if (s.size() - pos > 2 && s[pos + 2] != sep) return false;
  return hexDigit(s[pos]) >= 0 && hexDigit(s[pos + 1]) >= 0;
}

}  // namespace

void SetProgramPath(const std::string& argv0) {
  std::lock_guard lk(programPathMu);
  programPath = argv0;
}

std::string GetCurrentDirectory() {
  std::string path;
  {
    std::lock_guard lk(programPathMu);
    path = programPath;
  }
  if (path.empty()) path = ".";

  std::string dir;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = path.substr(0, slash);
  }

  if (dir[0] != '/') {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE || buf.size() > (1u << 20)) return "";
      buf.resize(buf.size() * 2);
    }
    dir = std::string(buf.data()) + "/" + dir;
  }
  dir = cleanAbsolute(dir);
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  return dir;
}

std::pair<bool, Error> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, Error()};
  int err = errno;
  if (err == ENOENT) return {false, Error()};
  return {false, Error("stat " + path + ": " + std::strerror(err))};
}

std::string RandString(int n) {
  if (n <= 0) return "";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::mt19937_64 gen(static_cast<uint64_t>(ns));
  std::uniform_int_distribution<int> letter(0, 25);
  std::string out(static_cast<size_t>(n), 'A');
  for (char& c : out) c = static_cast<char>('A' + letter(gen));
  return out;
}

std::string ToUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

Error ParseMAC(const std::string& s) {
  auto invalid = [&] {
    return Error(s.empty() ? std::string("invalid MAC address") : "address " + s + ": invalid MAC address");
  };
  if (s.size() < 14) return invalid();

  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return invalid();
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (!hexPair(s, x, s[2])) return invalid();
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return invalid();
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      // The first pair of a group is always followed by the second one.
      if (hexDigit(s[x]) < 0 || hexDigit(s[x + 1]) < 0) return invalid();
      if (!hexPair(s, x + 2, '.')) return invalid();
    }
  } else {
    return invalid();
  }
  return Error();
}

void WriteAll(int fd, std::string_view text) { (void)WriteFully(fd, text); }

void LimitHeapRetention() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void ReturnFreedHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void AdviseHugePages(void* p, size_t len) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + len) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)len;
#endif
}

void WriteStdout(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      // Sockets write with MSG_NOSIGNAL and are not affected by the action.
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
      ::raise(SIGPIPE);
      std::_Exit(128 + SIGPIPE);  // not reached
    }
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void PrintLine(const std::string& text) {
  // Text printed through stdio elsewhere must come first.
  std::fflush(stdout);
  WriteStdout(text + "\n");
}

void FatalExit(const std::string& text, int status) {
  std::fflush(stdout);
  WriteAll(STDERR_FILENO, "fatal error: " + text + "\n");
  std::_Exit(status);
}

}  // namespace vemtar
