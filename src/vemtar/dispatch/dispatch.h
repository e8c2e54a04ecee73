#pragma once

#include <memory>
#include <string>

#include "iutils/log/ilog.h"
#include "iutils/msgbus/mqttbus.h"

namespace vemtar {

// Subscribes handlers and publishes under topics made of a command, "/" and an id
// (the own identifier or a peer's). Owns one MQTTBus. Init and Start run on the
// start-up thread; afterwards every operation may be called from any thread.
class VemtarDispatcher {
 public:
  void Init(std::shared_ptr<MQTTConf> conf, std::shared_ptr<ILog> logger, std::string vemtarId);
  void Start();

  void RegisterCmd(const std::string& cmd, MQTTMsgProc proc);
  void RegisterCmdFrom(const std::string& id, const std::string& cmd, MQTTMsgProc proc);
  void UnRegisterCmdFrom(const std::string& id, const std::string& cmd);
  void Publish(const std::string& cmd, std::string content);
  void PublishTo(const std::string& id, const std::string& cmd, const std::string& content);
  std::shared_ptr<MQTTConf> GetConf() const;
  // Stops the bus for good (MQTTBus::Stop): for owners that end before the
  // process, before they destroy what the handlers use.
  void Stop();

  int status() const { return status_; }
  const std::string& vemtarId() const { return vemtarId_; }

 private:
  std::unique_ptr<MQTTBus> mqttbus_;
  std::shared_ptr<ILog> logger_;
  std::string vemtarId_;
  int status_ = ISTATUS_STOPED;
};

}  // namespace vemtar
