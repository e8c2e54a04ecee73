#include "vemtar/service/mgmtedsta.h"

#include "iutils/common/common.h"
#include "vemtar/service/lifecycle.h"

namespace vemtar {

void IWiotMgmt::Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) {
  if (!takeCollaborators(ctx, aps, listeners, "managed wiot serveice had been initialzed!")) return;
  wiotNodes.Init();
  status_.store(ISTATUS_INITIALIZED);
}

void IWiotMgmt::Start() {
  if (!BeginStart(status_, logger_, "managed ap service does not initialized!")) return;
  status_.store(ISTATUS_RUNING);
}

void IWiotMgmt::RegisterCmd(const std::shared_ptr<ApNode>&) {}

void IWiotMgmt::UnRegisterCmd(const std::shared_ptr<ApNode>&) {}

// Every record's key is its MacAddr, so a keyed look-up finds the same record a
// scan for an equal MacAddr would.
std::shared_ptr<WiotDevNode> IWiotMgmt::FindWiotNode(const std::string& mac) { return wiotNodes.GetNode(mac); }

void IWiotMgmt::WiotSndData(const std::shared_ptr<WiotDevNode>&, const std::string&, int64_t, const std::string&) {}

void IWiotMgmt::wiotDevOfflineByAp(const std::string&) {}

}  // namespace vemtar
