#pragma once

#include <memory>
#include <string>

#include "iutils/config/iconf.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"

namespace vemtar {

// Builds the connection settings of one broker section ("mqtt" or "mqttgw").
std::shared_ptr<MQTTConf> readMQTTConf(IniConf& conf, const std::string& section);

// True for the hosts that mean "no edge broker" (exact text).
bool isLoopbackHost(const std::string& host);

// The edge dispatcher (section mqtt); left unstarted for a loopback host.
std::shared_ptr<VemtarDispatcher> startDisparcher(IniConf& conf, const std::shared_ptr<ILog>& logger);
// The gateway dispatcher (section mqttgw); always started.
std::shared_ptr<VemtarDispatcher> startGwDisparcher(IniConf& conf, const std::shared_ptr<ILog>& logger);

}  // namespace vemtar
