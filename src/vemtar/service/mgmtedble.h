#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/devmgmt.h"

namespace vemtar {

// The BLE manager. Owned by IApManagement, which creates, initialises and starts
// it and calls it from the edge bus's receive thread (AP topics). So far it
// subscribes nothing and runs no thread; scan intake, windows and the best-AP
// push are not there yet.
class IBleMgmt : public DeviceManagerBase {
 public:
  void Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) override;
  void Start() override;
  void RegisterCmd(const std::shared_ptr<ApNode>& apnode) override;
  void UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) override;
};

}  // namespace vemtar
