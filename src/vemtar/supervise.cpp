#include "vemtar/supervise.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "iutils/common/timer.h"
#include "vemtar/config.h"
#include "vemtar/define/define.h"

namespace vemtar {

std::atomic<int> vemtarStatus{0};

namespace {

constexpr std::chrono::milliseconds kOfflineAfter = std::chrono::duration_cast<std::chrono::milliseconds>(heartbearInterval) * waitCount;

std::mutex timerMu;  // guards vemtarAgeTimer (the pointer, not the timer)
std::shared_ptr<OneShotTimer> vemtarAgeTimer;


}  // namespace

void heartbeatProc(const std::string&, const std::string&) {
  int offline = 0;
  if (vemtarStatus.compare_exchange_strong(offline, 1)) PrintLine("vemtar is online");
  std::shared_ptr<OneShotTimer> timer;
  {
    std::lock_guard lk(timerMu);
    timer = vemtarAgeTimer;
  }
  if (timer) timer->Reset(kOfflineAfter);
}

bool SystemConf::Refresh(IniConf& conf, const std::shared_ptr<ILog>& logger) {
  std::string confPath = programPath("/conf/vemtar.conf");
  std::string sysPath = conf.GetString("confs", "system");

  std::string id, host, port;
  auto [exists, statErr] = PathExists(sysPath);
  if (!exists && !statErr) {
    // Missing: re-created empty, so nothing changes.
    IniConf sys;
    sys.Load(sysPath, logger);
    return false;
  }
  IniValues values;
  if (Error err = ReadIniFile(sysPath, values)) {
    // Another program may be rewriting the file: try again at the next check.
    logger->Error("Fail to read file: %v", err);
    return false;
  }
  id = ToUpper(values["system"]["systemid"]);
  host = values["system"]["cloudhost"];
  port = values["system"]["cloudport"];

  bool idChanged = !id.empty() && id != SystemID;
  bool hostChanged = !host.empty() && host != CloudHost;
  bool portChanged = !port.empty() && port != CloudPort;
  if (!idChanged && !hostChanged && !portChanged) return false;

  if (idChanged) conf.SetKeyValue("vemtar", "identifier", id);
  if (hostChanged) conf.SetKeyValue("mqtt", "host", host);
  if (portChanged) conf.SetKeyValue("mqtt", "port", port);
  logger->Debug("system config changed -- systemID: %v, cloudHost: %v, cloudPort: %v", id, host, port);
  if (Error err = conf.SaveTo(confPath)) {
    // Not applied: the next check finds the change again and retries the save.
    logger->Error("failed to save %v: %v", confPath, err);
    return false;
  }
  if (idChanged) SystemID = id;
  if (hostChanged) CloudHost = host;
  if (portChanged) CloudPort = port;
  return true;
}

void SystemCfgWatch::Start() {
  disp_->RegisterCmd(kCmdVemtarHbtResp, heartbeatProc);
  auto logger = logger_;
  auto timer = std::make_shared<OneShotTimer>(kOfflineAfter, [logger] {
    vemtarStatus.store(0);
    logger->Info("vemtar is offline");
  });
  {
    std::lock_guard lk(timerMu);
    vemtarAgeTimer = timer;
  }
  runner_.Start();
}

void SystemCfgWatch::Pass() {
  if (stopped_) return;
  // The first pass only checks; every later one begins a heartbeat period.
  if (passes_++ > 0) disp_->Publish(kCmdVemtarHeartbeat, vemtarStatus.load() == 0 ? "syncreq" : "nosync");
  if (!systemCfg.Refresh(*conf_, logger_)) return;
  // Let every queued line (the change included) reach the log first, unless
  // nobody reads it: the end must come all the same.
  logger_->Sync(ExitDeadline());
  if (::kill(::getpid(), SIGKILL) != 0) {
    logger_->Error("kill process team is failed, err:%v", std::strerror(errno));
    stopped_ = true;
  }
}

}  // namespace vemtar
