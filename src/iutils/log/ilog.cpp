#include "iutils/log/ilog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <thread>

namespace vemtar {

size_t ILogWriter::Write(std::string_view bytes) {
  // A failed write loses the line and the writer goes on, except on a closed
  // pipe, which ends the process.
  WriteStdout(bytes);
  return bytes.size();
}

void ILog::Init(int level, std::string sysname) {
  // Only a new logger is built: a running writer keeps its queue, so a second
  // Init must not swap the queue or the level under the threads that log.
  if (status_.load() != ISTATUS_STOPED) return;
  msgCh_ = std::make_shared<Queue>(kQueueCapacity);
  level_ = level;
  sysname_ = std::move(sysname);
  status_.store(ISTATUS_INITIALIZED, std::memory_order_release);
}

void ILog::Start() {
  if (status_.load() != ISTATUS_INITIALIZED) return;
  try {
    // Detached on purpose: the writer serves the logger for the life of the process.
    std::thread(logMsgProc, msgCh_).detach();
  } catch (const std::exception& e) {
    // Without its writer the logger could neither write nor end the process on
    // a fatal line; the process cannot go on safely.
    FatalExit(std::string("cannot start the log writer: ") + e.what());
  }
  // Every exit of the process first writes what this logger admitted, as far
  // as standard output takes it by the exit's deadline; not in a forked child,
  // which has no writer thread.
  AtProcessExit([q = msgCh_, pid = ::getpid()] {
    if (::getpid() == pid) drain(*q, ExitDeadline());
  });
  status_.store(ISTATUS_RUNING, std::memory_order_release);
}

std::string ILog::formatArgs(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 'v' || fmt[i + 1] == 's') && next < args.size()) {
      out += EscapeArg(args[next++]);
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

std::string ILog::formMsg(const char* tag, const LogFormat& f, const std::vector<std::string>& args) const {
  std::string_view file = f.loc.file_name();
  if (auto pos = file.rfind('/'); pos != std::string_view::npos) file = file.substr(pos + 1);
  std::string line;
  line.reserve(f.fmt.size() + file.size() + sysname_.size() + 32);
  line.append(file).append(", line ").append(std::to_string(f.loc.line())).append(": [");
  line.append(sysname_).append("][").append(tag).append("] ");
  line += formatArgs(f.fmt, args);
  return line;
}

void ILog::enqueue(LogItem item) { msgCh_->Put(std::move(item)); }

void ILog::sync(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (status_.load(std::memory_order_acquire) != ISTATUS_RUNING) return;
  drain(*msgCh_, deadline);
}

void ILog::drain(Queue& q, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> written = done->get_future();
  LogItem marker{std::string(), false, std::move(done)};
  if (!deadline) {
    if (q.Put(std::move(marker))) written.wait();
  } else if (q.PutUntil(std::move(marker), *deadline)) {
    written.wait_until(*deadline);
  }
}

void ILog::emergExit(const std::string& line) {
  // The exit's drain of this queue writes the line, behind those queued before it.
  msgCh_->PutUntil(LogItem{line, true, nullptr}, ExitDeadline());
  FatalExit(line);
}

void ILog::logMsgProc(std::shared_ptr<Queue> q) {
  ILogWriter writer;
  std::time_t stampTime = -1;
  char stamp[32] = "";
  // One line at a time: a writer held by a blocked standard output holds one
  // line, and callers wait once the queue behind it is full.
  while (std::optional<LogItem> item = q->Take()) {
    if (item->hasLine) {
      try {
        std::time_t now = std::time(nullptr);
        if (now != stampTime) {
          std::tm tm{};
          localtime_r(&now, &tm);
          std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
          stampTime = now;
        }
        std::string out;
        out.reserve(item->line.size() + 24);
        out.append(stamp).append(item->line).push_back('\n');
        writer.Write(out);
      } catch (...) {
        // Out of memory for one line: lose that line, keep serving the others.
        static const char kLost[] = "log writer: a line was lost\n";
        ssize_t ignored = ::write(STDERR_FILENO, kLost, sizeof kLost - 1);
        (void)ignored;
      }
    }
    if (item->done) item->done->set_value();
  }
}

}  // namespace vemtar
