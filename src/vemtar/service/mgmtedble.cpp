#include "vemtar/service/mgmtedble.h"

#include "iutils/common/common.h"
#include "vemtar/service/lifecycle.h"

namespace vemtar {

void IBleMgmt::Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) {
  if (!takeCollaborators(ctx, aps, listeners, nullptr)) return;
  status_.store(ISTATUS_INITIALIZED);
}

void IBleMgmt::Start() {
  if (!BeginStart(status_, logger_, "managed ap service does not initialized!")) return;
  status_.store(ISTATUS_RUNING);
}

void IBleMgmt::RegisterCmd(const std::shared_ptr<ApNode>&) {}

void IBleMgmt::UnRegisterCmd(const std::shared_ptr<ApNode>&) {}

}  // namespace vemtar
