#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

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

// Body of the supervision thread: heartbeat with the site's management on the edge
// broker and the watch on the system configuration file. Returns only when the
// kill of the own process fails.
void SystemCfgWatch(std::shared_ptr<IniConf> conf, std::shared_ptr<ILog> logger,
                    std::shared_ptr<VemtarDispatcher> disp);

// Handler of "vemtar/hbtresp": the peer answered.
void heartbeatProc(const std::string& topic, const std::string& content);

}  // namespace vemtar
