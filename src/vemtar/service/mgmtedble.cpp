#include "vemtar/service/mgmtedble.h"

#include "iutils/common/common.h"
#include "vemtar/service/lifecycle.h"

namespace vemtar {

void IBleMgmt::Init(std::shared_ptr<IoTServerConf> conf, std::shared_ptr<ILog> logger,
                    std::shared_ptr<VemtarDispatcher> disp, std::shared_ptr<VemtarDispatcher> dispGw,
                    IApManagement* apMgmt, IoTServer* vemtar) {
  if (!conf || !logger || !disp || !dispGw) FatalExit("config, dispatcher and logger must be set");
  int st = status_.load();
  // A second Init keeps the first collaborators: threads may be reading them.
  if (st == ISTATUS_INITIALIZED || st == ISTATUS_RUNING) return;
  logger_ = std::move(logger);
  conf_ = std::move(conf);
  disp_ = std::move(disp);
  dispGw_ = std::move(dispGw);
  apMgmt_ = apMgmt;
  vemtar_ = vemtar;
  status_.store(ISTATUS_INITIALIZED);
}

void IBleMgmt::Start() {
  if (!BeginStart(status_, logger_, "managed ap service does not initialized!")) return;
  status_.store(ISTATUS_RUNING);
}

void IBleMgmt::RegisterCmd(const std::shared_ptr<ApNode>&) {}

void IBleMgmt::UnRegisterCmd(const std::shared_ptr<ApNode>&) {}

}  // namespace vemtar
