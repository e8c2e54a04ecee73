#pragma once

#include <atomic>
#include <memory>

#include "iutils/common/common.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/iotserver.h"

namespace vemtar {

class IApManagement;
struct ApNode;

// What the three device managers share: the collaborators handed to Init and
// the component status. Init and Start run on the start-up thread before any
// other thread uses the manager; afterwards the collaborators are only read.
class DeviceManagerBase {
 public:
  virtual ~DeviceManagerBase() = default;

  // A missing conf, logger or dispatcher ends the process; a second Init keeps
  // the first collaborators.
  virtual void Init(std::shared_ptr<IoTServerConf> conf, std::shared_ptr<ILog> logger,
                    std::shared_ptr<VemtarDispatcher> disp, std::shared_ptr<VemtarDispatcher> dispGw,
                    IApManagement* apMgmt, IoTServer* vemtar) = 0;
  // Start before Init ends the process; a second Start only logs.
  virtual void Start() = 0;
  // Subscribe and drop the device topics of one AP.
  virtual void RegisterCmd(const std::shared_ptr<ApNode>& apnode) = 0;
  virtual void UnRegisterCmd(const std::shared_ptr<ApNode>& apnode) = 0;

  int status() const { return status_.load(); }

 protected:
  // Init's common part: a missing collaborator ends the process; a second Init
  // writes `again` (when given) and returns false; otherwise stores them.
  bool takeCollaborators(std::shared_ptr<IoTServerConf> conf, std::shared_ptr<ILog> logger,
                         std::shared_ptr<VemtarDispatcher> disp, std::shared_ptr<VemtarDispatcher> dispGw,
                         IApManagement* apMgmt, IoTServer* vemtar, const char* again) {
    if (!conf || !logger || !disp || !dispGw) FatalExit("config, dispatcher and logger must be set");
    int st = status_.load();
    if (st == ISTATUS_INITIALIZED || st == ISTATUS_RUNING) {
      // The first collaborators stay: threads may be reading them.
      if (again) logger->Info(again);
      return false;
    }
    conf_ = std::move(conf);
    logger_ = std::move(logger);
    disp_ = std::move(disp);
    dispGw_ = std::move(dispGw);
    apMgmt_ = apMgmt;
    vemtar_ = vemtar;
    return true;
  }

  std::shared_ptr<IoTServerConf> conf_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<VemtarDispatcher> disp_;
  std::shared_ptr<VemtarDispatcher> dispGw_;
  IApManagement* apMgmt_ = nullptr;  // owns the manager
  IoTServer* vemtar_ = nullptr;
  std::atomic<int> status_{ISTATUS_STOPED};
};

}  // namespace vemtar
