#pragma once

#include <string>
#include <vector>

#include "iutils/common/common.h"

namespace vemtar {

// Parsed command line.
struct CmdLine {
  bool daemon = false;
};

// Parses like a standard flag parser: "-d", "--d", "-d=true|false"; "-h"/"-help"
// print the usage on standard error and exit 0; an undefined or malformed option
// prints the error and the usage on standard error and exits 2. Parsing stops at
// the first non-option argument or "--".
CmdLine parseCommandLine(const std::vector<std::string>& args);

std::string usageText(const std::string& program);

enum class DaemonResult { Parent, Daemon, Failed };

struct DaemonSettings {
  std::string pidFile;  // empty: no PID file
  std::string logFile;  // empty: output goes to the null device
  std::string workDir = "./";
  unsigned umask = 027;
};

// In the first process: locks the PID file, opens the log file (both only as
// regular files, never through a symbolic link) and starts this executable
// again (from /proc/self/exe, same arguments and environment) in a new session
// as the daemon. It hands the locked descriptor over, so the lock never lapses,
// and returns once the daemon has taken over.
// In the daemon (which knows itself by a channel from its parent, a process of
// this same program, never by anything the caller sets): writes its pid into
// the locked PID file and sets the umask.
DaemonResult daemonStart(const DaemonSettings& s, const std::vector<std::string>& args, Error& err);

}  // namespace vemtar
