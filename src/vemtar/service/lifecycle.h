#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "iutils/common/common.h"
#include "iutils/log/ilog.h"

namespace vemtar {

// The Start rules shared by the gateway core's components: a second Start logs
// and returns false; Start before Init ends the process with notInitialized.
inline bool BeginStart(const std::atomic<int>& status, const std::shared_ptr<ILog>& logger,
                       const std::string& notInitialized) {
  int st = status.load();
  if (st == ISTATUS_RUNING) {
    logger->Info("iot service is running!");
    return false;
  }
  if (st != ISTATUS_INITIALIZED) FatalExit(notInitialized);
  return true;
}

}  // namespace vemtar
