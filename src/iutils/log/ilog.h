#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "iutils/common/bqueue.h"
#include "iutils/common/common.h"

namespace vemtar {

constexpr int ILOG_EMERG = 0;
constexpr int ILOG_ERR = 1;
constexpr int ILOG_WARNING = 2;
constexpr int ILOG_INFO = 3;
constexpr int ILOG_DEBUG = 4;

// Format text of a log call together with the call site, captured implicitly
// so that every line names the caller, never the logger.
struct LogFormat {
  std::string_view fmt;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  LogFormat(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

// Writes bytes to standard output, unbuffered; always reports success.
struct ILogWriter {
  size_t Write(std::string_view bytes);
};

// The levelled logger. Any thread may log after Start; the text is formed on the
// calling thread and one writer thread (which lives for the life of the process)
// prints the lines in queue order.
class ILog {
 public:
  static constexpr size_t kQueueCapacity = 2048;

  // Builds a new logger; does nothing on one already initialised or running.
  void Init(int level, std::string sysname);
  // Starts the writer thread once, on an initialised logger only.
  void Start();

  template <class... A>
  void Debug(LogFormat f, const A&... a) { emit(ILOG_DEBUG, "DEBUG", f, a...); }
  template <class... A>
  void Info(LogFormat f, const A&... a) { emit(ILOG_INFO, "INFO", f, a...); }
  template <class... A>
  void Warning(LogFormat f, const A&... a) { emit(ILOG_WARNING, "WARN", f, a...); }
  template <class... A>
  void Error(LogFormat f, const A&... a) { emit(ILOG_ERR, "ERROR", f, a...); }
  // Does not return when the line is admitted: the line is written (unless
  // standard output takes nothing for kExitWriteLimit), then the process ends
  // with status 2 and the line on standard error.
  template <class... A>
  void Emerg(LogFormat f, const A&... a) {
    if (!admits(ILOG_EMERG)) return;
    emergExit(formMsg("EMERG", f, {toArg(a)...}));
  }

  // True when a line of this level would be written.
  bool admits(int lvl) const { return status_.load(std::memory_order_acquire) == ISTATUS_RUNING && level_ >= lvl; }
  // Waits until every line queued so far has been written (no-op unless running).
  void Sync() { sync(std::nullopt); }
  // As Sync, but waits only until deadline.
  void Sync(std::chrono::steady_clock::time_point deadline) { sync(deadline); }

  int status() const { return status_.load(); }
  int level() const { return level_; }
  const std::string& sysname() const { return sysname_; }

  // Fills "%v"/"%s" in turn with the arguments, each passed through EscapeArg.
  static std::string formatArgs(std::string_view fmt, const std::vector<std::string>& args);

  // An argument longer than this is cut (its text comes from outside: a request
  // line, a payload, a line of a file).
  static constexpr size_t kMaxArgBytes = kMaxEscapedBytes;
  // The argument as it goes into a line: escaped as everything the service
  // prints, so that one call writes one line and no terminal sequence.
  static std::string EscapeArg(std::string_view arg) { return EscapeText(arg); }

 private:
  // One queued line; `done`, when set, is fulfilled once the line (if any) is
  // written: how Sync and the exit's drain wait for the writer.
  struct LogItem {
    std::string line;
    bool hasLine = true;
    std::shared_ptr<std::promise<void>> done;
  };
  // Shared with the writer thread so a logger object may go away while its
  // (detached, never-ending) writer still waits on the queue.
  using Queue = BoundedQueue<LogItem>;

  template <class T>
  static std::string toArg(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      return std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      std::string s = std::to_string(v);
      return s;
    } else if constexpr (std::is_same_v<T, vemtar::Error>) {
      return v.text;
    } else {
      return std::string(std::string_view(v));
    }
  }

  template <class... A>
  void emit(int lvl, const char* tag, const LogFormat& f, const A&... a) {
    if (!admits(lvl)) return;
    enqueue(LogItem{formMsg(tag, f, {toArg(a)...}), true, nullptr});
  }

  std::string formMsg(const char* tag, const LogFormat& f, const std::vector<std::string>& args) const;
  // Queues the item, waiting while the queue is full.
  void enqueue(LogItem item);
  void sync(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Waits until every line queued on q so far has been written, or until deadline.
  static void drain(Queue& q, std::optional<std::chrono::steady_clock::time_point> deadline);
  [[noreturn]] void emergExit(const std::string& line);
  static void logMsgProc(std::shared_ptr<Queue> q);

  std::atomic<int> status_{ISTATUS_STOPED};
  int level_ = 0;
  std::string sysname_;
  std::shared_ptr<Queue> msgCh_;
};

}  // namespace vemtar
