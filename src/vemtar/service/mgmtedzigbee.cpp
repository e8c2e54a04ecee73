#include "vemtar/service/mgmtedzigbee.h"

#include "iutils/common/common.h"
#include "vemtar/service/lifecycle.h"

namespace vemtar {

void IZigbeeMgmt::Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) {
  if (!takeCollaborators(ctx, aps, listeners, "managed zigbee serveice had been initialzed!")) return;
  zigbeeNodes.Init();
  status_.store(ISTATUS_INITIALIZED);
}

void IZigbeeMgmt::Start() {
  if (!BeginStart(status_, logger_, "managed ap service does not initialized!")) return;
  status_.store(ISTATUS_RUNING);
}

void IZigbeeMgmt::RegisterCmd(const std::shared_ptr<ApNode>&) {}

void IZigbeeMgmt::UnRegisterCmd(const std::shared_ptr<ApNode>&) {}

std::shared_ptr<ZigDevNode> IZigbeeMgmt::GetZigbeeNode(const std::string& mac) { return zigbeeNodes.GetNode(mac); }

void IZigbeeMgmt::ZigbeeDevOfflineByAP(const std::string&) {}

}  // namespace vemtar
