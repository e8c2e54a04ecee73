#include "vemtar/service/mgmtedble.h"

#include "iutils/common/common.h"
#include "vemtar/service/lifecycle.h"

namespace vemtar {

void IBleMgmt::Init(std::shared_ptr<IoTServerConf> conf, std::shared_ptr<ILog> logger,
                    std::shared_ptr<VemtarDispatcher> disp, std::shared_ptr<VemtarDispatcher> dispGw,
                    IApManagement* apMgmt, IoTServer* vemtar) {
  if (!takeCollaborators(std::move(conf), std::move(logger), std::move(disp), std::move(dispGw), apMgmt, vemtar, nullptr)) return;
  status_.store(ISTATUS_INITIALIZED);
}

void IBleMgmt::Start() {
  if (!BeginStart(status_, logger_, "managed ap service does not initialized!")) return;
  status_.store(ISTATUS_RUNING);
}

void IBleMgmt::RegisterCmd(const std::shared_ptr<ApNode>&) {}

void IBleMgmt::UnRegisterCmd(const std::shared_ptr<ApNode>&) {}

}  // namespace vemtar
