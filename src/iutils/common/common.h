#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vemtar {

// Component status.
constexpr int ISTATUS_STOPED = 0;
constexpr int ISTATUS_INITIALIZED = 1;
constexpr int ISTATUS_RUNING = 2;
constexpr int ISTATUS_CONNECTING = 3;

// Device status.
constexpr int ISTATUS_DEV_OFFLINE = 0;
constexpr int ISTATUS_DEV_ONLINE = 1;
constexpr int ISTATUS_DEV_ALERT = 2;

// An error value: empty text means "no error".
struct Error {
  std::string text;
  Error() = default;
  Error(std::string t) : text(std::move(t)) {}
  Error(const char* t) : text(t) {}
  explicit operator bool() const { return !text.empty(); }
};

// Records argv[0]; GetCurrentDirectory works from it. Called first thing in main.
void SetProgramPath(const std::string& argv0);

// The absolute, cleaned directory part of the path the program was started with.
std::string GetCurrentDirectory();

// One stat() following links: {true, none}; {false, none} when absent; {false, err} otherwise.
std::pair<bool, Error> PathExists(const std::string& path);

// n upper-case letters from a generator seeded afresh with the time in nanoseconds.
std::string RandString(int n);

// Checks a MAC the way the whole service does: 6, 8 or 20 octets as two-digit hex
// groups all separated by ":" or all by "-", or four-digit groups separated by ".".
// Returns the parser's error, or no error when valid.
Error ParseMAC(const std::string& mac);
inline bool IsValidMac(const std::string& mac) { return !ParseMAC(mac); }

// Writes all of text to fd, retrying short writes; errors are ignored.
void WriteAll(int fd, std::string_view text);

// Writes all of text to standard output. When nobody reads it any more (EPIPE),
// ends the process as the default SIGPIPE action does: the MQTT library ignores
// SIGPIPE for the whole process, which would leave the service running with
// every later line lost. Other errors are ignored.
void WriteStdout(std::string_view text);

// Text from outside (a request line, a payload, a line of a file) as it goes
// into a line of output: control characters, DEL, C1 controls and bytes that
// are not UTF-8 written as escapes ("\n", "\r", "\t", "\xHH", "\u0085"), so
// that it cannot break a line, forge one or reach a terminal as a control
// sequence; cut after kMaxEscapedBytes with a note of the original size.
constexpr size_t kMaxEscapedBytes = 8192;
std::string EscapeText(std::string_view text);

// Prints text, escaped by EscapeText, and a line feed straight to standard
// output (not through the logger): one call, one line.
void PrintLine(std::string_view text);

// Registers fn to run first when the process ends through ExitProcess (or
// FatalExit): every started logger registers the draining of its queue, so
// that the lines admitted before an exit are written, whichever way it goes.
// fn must give up waiting at ExitDeadline().
void AtProcessExit(std::function<void()> fn);

// How long an exit may wait for its output: a standard output or error that
// nobody reads (a stalled log collector) must not keep the process from ending.
constexpr std::chrono::milliseconds kExitWriteLimit{2000};

// The time at which the exit under way stops waiting for its output:
// kExitWriteLimit after the first call in the process. Every wait on the way
// out (an Emerg line, the loggers' drains, the text on standard error) ends by
// it, so that one exit never waits longer than the limit in all.
std::chrono::steady_clock::time_point ExitDeadline();

// Ends the process with status: runs what AtProcessExit registered, writes
// stderrText to standard error and flushes stdio, all within ExitDeadline().
// _Exit: other threads are running; static destructors must not run under them.
[[noreturn]] void ExitProcess(int status, std::string_view stderrText = {});

// Ends the process with status through ExitProcess: "fatal error: " and text on
// standard error. For failures that leave nothing to run, where the logger may
// be missing.
[[noreturn]] void FatalExit(const std::string& text, int status = 2);

// Freed buffers of a megabyte or more go straight back to the system. The
// periodic passes over a large device table build such buffers every few
// seconds; glibc would otherwise raise its threshold after the first of them
// and keep the later ones on the heap for the life of the process.
void LimitHeapRetention();

// Hands the free pages inside the heap back to the system. Small blocks freed
// after a burst (a table that emptied, a large message taken apart) otherwise
// stay resident for good. It walks every arena, so call it after large frees
// only, and while holding no lock.
void ReturnFreedHeap();

// Asks the kernel to back the whole 2 MiB blocks of [p, p + len) with huge
// pages, before they are first written: a buffer of tens of megabytes that a
// pass fills at once then costs a handful of page faults instead of thousands.
// A hint only; nothing happens where it is not supported.
void AdviseHugePages(void* p, size_t len);

// Upper-cases ASCII letters.
std::string ToUpper(std::string s);

}  // namespace vemtar
