#pragma once

#include <cstdint>
#include <memory>

#include "iutils/config/iconf.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"

namespace vemtar {

constexpr int64_t kDefaultBleChanLen = 1024;

// Capacity of each BLE device's sample queue (blechan/length); 0, missing,
// malformed or negative gives 1024.
int64_t readBleChanLen(IniConf& conf, const std::shared_ptr<ILog>& logger);

// Builds the server settings, creates, initialises and starts the gateway core.
// Does not return: the calling thread ends in the TCP accept loop.
[[noreturn]] void startIoTAPISrv(IniConf& conf, std::shared_ptr<ILog> logger, std::shared_ptr<VemtarDispatcher> disp,
                                 std::shared_ptr<VemtarDispatcher> dispGw, int64_t bleChanLen);

}  // namespace vemtar
