/*
 * Process-wide helpers: the program's directory, path checks, random letters, MAC syntax, heap
 * tuning, escaping text for printing, writing to stdout, and ending the process. ExitProcess runs
 * the registered hooks, then writes pending output only as far as a shared deadline allows, and
 * ends with _Exit, so no destructors or atexit handlers run.
 */
#include "iutils/common/common.h"

#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // Using <= lets the element after the last slash be read. For "/a/./b/../c/" the elements are
  // "", a, ".", b, "..", c and "", which leave a and c and give "/a/c".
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
  // The caller must make sure s[pos + 1] exists. The last pair of an address has no third
  // character, so no separator is needed after it.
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

  // This is the directory holding the program path, made absolute against the working directory.
  // "bin/app" run from /srv gives /srv/bin, and a bare "app" gives ".", which becomes /srv.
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
    // On ERANGE the buffer doubles from 4 KiB. The function gives up with "" when a buffer larger
    // than 1 MiB still fails.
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
  // Only a missing entry counts as a plain "no". Other failures, such as a denied search, return
  // false together with an error.
  if (err == ENOENT) return {false, Error()};
  return {false, Error("stat " + path + ": " + std::strerror(err))};
}

std::string RandString(int n) {
  if (n <= 0) return "";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Each call seeds a fresh generator from the wall clock in nanoseconds, so the letters depend
  // only on that reading.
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
  // Fourteen characters is the shortest accepted form, for example "0123.4567.89ab", and it
  // guarantees that s[2] and s[4] exist.
  if (s.size() < 14) return invalid();

  if (s[2] == ':' || s[2] == '-') {
    // A form with n bytes is 3n - 1 long: "01:23:45:67:89:ab" has 17 characters, giving n = 6.
    // Passing s[2] as the separator rejects any mix of ':' and '-'.
    if ((s.size() + 1) % 3 != 0) return invalid();
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (!hexPair(s, x, s[2])) return invalid();
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return invalid();
    // Groups of four digits make the length 5n/2 - 1 for n bytes: 14 characters give 2 * 15 / 5 =
    // 6.
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      // The first pair of a group is always followed by the second one.
      if (hexDigit(s[x]) < 0 || hexDigit(s[x + 1]) < 0) return invalid();
      // Checks the group's second pair and the '.' after it, unless it is the last group.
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
  // In glibc, allocations of 1 MiB or more come from mmap and go back to the system when freed.
  // Setting the threshold also stops glibc from raising it on its own.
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
  // Begin is rounded up and end rounded down to 2 MiB, so only whole huge pages are advised. For p
  // at 1 MiB and len 4 MiB, begin is 2 MiB and end is 4 MiB, so 2 MiB is advised; a shorter range
  // advises nothing.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + len) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)len;
#endif
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4), 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds check makes a sequence cut off at the end of s count as malformed.
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char c = byte(i);
  // C0 and C1 would only start overlong forms, and F5 to FF never start a sequence.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char d = byte(i + 1);
    if (c == 0xE0 && d < 0xA0) return 0;  // overlong
    if (c == 0xED && d > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char d = byte(i + 1);
    if (c == 0xF0 && d < 0x90) return 0;  // overlong
    if (c == 0xF4 && d > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string EscapeText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
  size_t i = 0;
  while (i < text.size() && plain(static_cast<unsigned char>(text[i]))) ++i;
  // Fast path: printable ASCII within the limit is returned as it stands.
  if (i == text.size() && text.size() <= kMaxEscapedBytes) return std::string(text);

  std::string out;
  out.reserve(std::min(text.size(), kMaxEscapedBytes) + 16);
  out.append(text.substr(0, std::min(i, kMaxEscapedBytes)));
  // Resumes at the first byte not copied. When the prefix alone reached the limit, the loop does
  // not run and only the cut note follows.
  i = out.size();
  // The check runs before each step, so one escape can take the output up to six bytes past
  // kMaxEscapedBytes.
  while (i < text.size() && out.size() < kMaxEscapedBytes) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (plain(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n') {
      out.append("\\n"), ++i;
    } else if (c == '\r') {
      out.append("\\r"), ++i;
    } else if (c == '\t') {
      out.append("\\t"), ++i;
    } else if (size_t n = c >= 0x80 ? utf8Length(text, i) : 0) {
      if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // C1 control (U+0080 to U+009F): some terminals act on it.
        unsigned char d = static_cast<unsigned char>(text[i + 1]);
        out.append("\\u00").push_back(kHex[d >> 4]);
        out.push_back(kHex[d & 0xF]);
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
    } else {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
    }
  }
  // The note gives the full input length, not the length of the part that was dropped.
  if (i < text.size()) out.append("... (cut from ").append(std::to_string(text.size())).append(" bytes)");
  return out;
}

void WriteStdout(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // The reader has gone. Restoring the default action and unblocking SIGPIPE before raising it
    // makes the process end by that signal, whatever handler or mask was in place.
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
    // On any other error, or a write of nothing, the rest of the text is dropped without a report.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void PrintLine(std::string_view text) {
  // Text printed through stdio elsewhere must come first.
  std::fflush(stdout);
  // Escaping keeps the text on one line, because its own newlines become \n.
  WriteStdout(EscapeText(text) + "\n");
}

namespace {

struct ExitHooks {
  std::mutex mu;  // guards fns
  std::vector<std::function<void()>> fns;
};

// Never destroyed: an exit may run while other threads still register.
ExitHooks& exitHooks() {
  static ExitHooks* hooks = new ExitHooks;
  return *hooks;
}

// Whether fd has room for a write by deadline. A pipe with room takes up to
// PIPE_BUF bytes without waiting.
bool writableBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on every pass, so restarts after EINTR never go past the
    // deadline. Rounding up makes a remainder under a millisecond wait 1 ms instead of 0, and a
    // passed deadline still polls once without waiting.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (p.revents & POLLOUT);
  }
}

// Writes text to fd as long as that needs no wait past deadline; the rest is lost.
void writeBefore(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  while (!text.empty() && writableBefore(fd, deadline)) {
    // Each write is at most PIPE_BUF bytes, the amount a pipe reported writable takes without
    // blocking.
    ssize_t n = ::write(fd, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::chrono::steady_clock::time_point ExitDeadline() {
  // The first call fixes the deadline, and every later call gets the same point in time.
  static const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kExitWriteLimit;
  return deadline;
}

void AtProcessExit(std::function<void()> fn) {
  ExitHooks& h = exitHooks();
  std::lock_guard lk(h.mu);
  h.fns.push_back(std::move(fn));
}

void ExitProcess(int status, std::string_view stderrText) {
  // The deadline is taken before the hooks run, so time spent in them counts against the limit for
  // the writes below.
  const auto deadline = ExitDeadline();
  // A hook that itself ends the process must not run the hooks again.
  static thread_local bool exiting = false;
  if (!exiting) {
    exiting = true;
    std::vector<std::function<void()>> fns;
    {
      ExitHooks& h = exitHooks();
      std::lock_guard lk(h.mu);
      // The hooks are copied, then run after the lock is released, so a hook may call
      // AtProcessExit without deadlocking. Hooks added while the copy runs are not run.
      fns = h.fns;
    }
    for (auto& fn : fns) {
      try {
        fn();
      } catch (...) {
        // The exit goes on whatever one hook did.
      }
    }
  }
  // Stdio's buffer for a pipe is one page, which a pipe with room takes whole.
  if (__fpending(stdout) == 0 || writableBefore(STDOUT_FILENO, deadline)) std::fflush(stdout);
  // Whatever stderr cannot take by the deadline is lost. Output left in stdout's buffer is lost
  // too, because _Exit does not flush it.
  writeBefore(STDERR_FILENO, stderrText, deadline);
  std::_Exit(status);
}

// The text gets a "fatal error: " prefix and a newline, and the status is passed through
// unchanged.
void FatalExit(const std::string& text, int status) { ExitProcess(status, "fatal error: " + text + "\n"); }

}  // namespace vemtar
