/*
 * Wraps one MQTTBus so that handlers subscribe and messages publish under topics that
 * FormVemtarCmd builds from a command and either this dispatcher's own identifier or a peer's.
 * Init must come first: it stores the logger and identifier and creates and initialises the bus,
 * and Start then starts that bus. Status moves from STOPED to INITIALIZED to RUNING. Every
 * register, unregister and publish call quietly does nothing until Init has created the bus.
 */
#include "vemtar/dispatch/dispatch.h"

#include <unistd.h>

#include <cstdlib>

#include "vemtar/define/define.h"

namespace vemtar {

void VemtarDispatcher::Init(std::shared_ptr<MQTTConf> conf, std::shared_ptr<ILog> logger, std::string vemtarId) {
  if (!conf || !logger) FatalExit("conf, logger must be set");
  // Also on a running dispatcher: the first identifier and bus stay.
  if (status_ != ISTATUS_STOPED) {
    // The logger used here is the one kept by the first Init, so the logger and identifier passed
    // to this call are dropped.
    logger_->Info("edge dispatcher is initialized!");
    return;
  }
  vemtarId_ = std::move(vemtarId);
  logger_ = std::move(logger);
  mqttbus_ = std::make_unique<MQTTBus>();
  // The bus gets logger_ only after it has been assigned, so the bus and the dispatcher share one
  // logger.
  mqttbus_->Init(std::move(conf), logger_);
  status_ = ISTATUS_INITIALIZED;
}

void VemtarDispatcher::Start() {
  // Calling Start before Init, or calling it twice, ends the process, and logger_ is still null if
  // Init never ran.
  if (status_ != ISTATUS_INITIALIZED) {
    if (logger_) logger_->Emerg("edge dispatcher does not initialized!");
    FatalExit("edge dispatcher does not initialized!");
  }
  mqttbus_->Start();
  status_ = ISTATUS_RUNING;
}

void VemtarDispatcher::RegisterCmd(const std::string& cmd, MQTTMsgProc proc) {
  if (!mqttbus_) return;  // used before Init
  std::string topic = FormVemtarCmd(cmd, "", "", vemtarId_);
  logger_->Info("register command: %s", topic);
  mqttbus_->Subscribe(MQTTBusElemt{topic, QosAtMostOnce, std::move(proc)});
}

// Subscribes to a peer's topic by using the given id instead of vemtarId_.
void VemtarDispatcher::RegisterCmdFrom(const std::string& id, const std::string& cmd, MQTTMsgProc proc) {
  if (!mqttbus_) return;  // used before Init
  std::string topic = FormVemtarCmd(cmd, "", "", id);
  logger_->Debug("register from command: %s", topic);
  mqttbus_->Subscribe(MQTTBusElemt{topic, QosAtMostOnce, std::move(proc)});
}

void VemtarDispatcher::UnRegisterCmdFrom(const std::string& id, const std::string& cmd) {
  if (!mqttbus_) return;  // used before Init
  mqttbus_->Unsubscribe({FormVemtarCmd(cmd, "", "", id)});
}

void VemtarDispatcher::Publish(const std::string& cmd, std::string content) {
  if (!mqttbus_) return;  // used before Init
  mqttbus_->Publish(FormVemtarCmd(cmd, "", "", vemtarId_), QosAtMostOnce, std::move(content));
}

void VemtarDispatcher::PublishTo(const std::string& id, const std::string& cmd, const std::string& content) {
  if (!mqttbus_) return;  // used before Init
  mqttbus_->Publish(FormVemtarCmd(cmd, "", "", id), QosAtMostOnce, content);
}

// status_ is left unchanged here, so a later Start still finds it not INITIALIZED and ends the
// process.
void VemtarDispatcher::Stop() {
  if (mqttbus_) mqttbus_->Stop();
}

// Returns null before Init.
std::shared_ptr<MQTTConf> VemtarDispatcher::GetConf() const { return mqttbus_ ? mqttbus_->GetConf() : nullptr; }

}  // namespace vemtar
