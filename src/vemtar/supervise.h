#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "iutils/common/periodic.h"
#include "iutils/config/iconf.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"

namespace vemtar {

// Pause between a check of the system configuration file and the next heartbeat.
constexpr std::chrono::seconds heartbearInterval{5};
// Heartbeat periods without an answer before the peer counts as offline.
constexpr int waitCount = 3;

// 0 offline, 1 online; read and written by the supervision, edge receive and timer threads.
extern std::atomic<int> vemtarStatus;

// Supervision: heartbeat with the site's management on the edge broker and the
// watch on the system configuration file, one pass every heartbeat interval on
// a thread of its own. Lives as long as the process.
class SystemCfgWatch {
 public:
  SystemCfgWatch(std::shared_ptr<IniConf> conf, std::shared_ptr<ILog> logger, std::shared_ptr<VemtarDispatcher> disp)
      : conf_(std::move(conf)), logger_(std::move(logger)), disp_(std::move(disp)) {}

  // Subscribes the heartbeat answer, arms the offline timer and starts the passes.
  void Start();
  // One period: the heartbeat (not in the first pass), then the check of the
  // system configuration file, which ends the process when the identity or
  // cloud address changed and was saved. After a failed kill, passes do nothing.
  void Pass();

 private:
  std::shared_ptr<IniConf> conf_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<VemtarDispatcher> disp_;
  // Used by the runner thread only.
  uint64_t passes_ = 0;
  bool stopped_ = false;
  PeriodicRunner runner_{"system config check", heartbearInterval, [this] { Pass(); }, logger_,
                         PeriodicRunner::FirstPass::AtOnce};
};

// Handler of "vemtar/hbtresp": the peer answered.
void heartbeatProc(const std::string& topic, const std::string& content);

}  // namespace vemtar
