#pragma once

#include <atomic>
#include <memory>

#include "iutils/common/common.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/apnode.h"
#include "vemtar/service/context.h"

namespace vemtar {

// What the three device managers share: the collaborators handed to Init and
// the component status. Init and Start run on the start-up thread before any
// other thread uses the manager; afterwards the collaborators are only read.
class DeviceManagerBase {
 public:
  virtual ~DeviceManagerBase() = default;

  // A missing conf, logger or dispatcher ends the process; a second Init keeps
  // the first collaborators. aps and listeners outlive the manager.
  virtual void Init(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners) = 0;
  // Start before Init ends the process; a second Start only logs.
  virtual void Start() = 0;
  // Subscribe and drop the device topics of one AP.
  virtual void RegisterCmd(const std::shared_ptr<ApNode>& apnode) = 0;
  virtual void UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) = 0;

  int status() const { return status_.load(); }

 protected:
  // Init's common part: a missing collaborator ends the process; a second Init
  // writes `again` (when given) and returns false; otherwise stores them.
  bool takeCollaborators(const ServiceContext& ctx, IApDirectory* aps, IListenerSink* listeners, const char* again) {
    if (!ctx.conf || !ctx.logger || !ctx.disp || !ctx.dispGw) FatalExit("config, dispatcher and logger must be set");
    int st = status_.load();
    if (st == ISTATUS_INITIALIZED || st == ISTATUS_RUNING) {
      // The first collaborators stay: threads may be reading them.
      if (again) ctx.logger->Info(again);
      return false;
    }
    ctx_ = ctx;
    conf_ = ctx.conf;
    logger_ = ctx.logger;
    disp_ = ctx.disp;
    dispGw_ = ctx.dispGw;
    aps_ = aps;
    listeners_ = listeners;
    return true;
  }

  ServiceContext ctx_;
  std::shared_ptr<IoTServerConf> conf_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<VemtarDispatcher> disp_;    // edge broker
  std::shared_ptr<VemtarDispatcher> dispGw_;  // gateway broker
  IApDirectory* aps_ = nullptr;               // the AP manager, which owns this manager
  IListenerSink* listeners_ = nullptr;        // the server, which owns the AP manager
  std::atomic<int> status_{ISTATUS_STOPED};
};

}  // namespace vemtar
