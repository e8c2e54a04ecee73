#pragma once

// Interface sketch; the implementation fills in the private part.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "iutils/log/ilog.h"

namespace vemtar {

// Settings of one broker connection; filled from the configuration at start.
struct MQTTConf {
  std::string Host;
  int64_t Port = 0;
  std::string Id;
  std::string User;
  std::string Pass;
  int64_t WaitConnect = 0;
  int64_t ConnTimeout = 0;
  int64_t Keepalive = 0;
  int64_t MaxReconnInl = 0;
  int64_t WriteTimeOut = 0;
  uint64_t MsgChannelDepth = 0;
  uint64_t ProtoVer = 0;
  bool TlsAuth = false;
  std::string CertFile;
  std::string CertKey;
  std::string CAFile;
  int64_t BufSize = 0;
};

// A message handler: (topic, payload).
using MQTTMsgProc = std::function<void(const std::string& topic, const std::string& content)>;

constexpr uint8_t QosAtMostOnce = 0;
constexpr uint8_t QosAtLeastOnce = 1;
constexpr uint8_t QosExactlyOnce = 2;

struct MQTTBusElemt {
  std::string Topic;
  uint8_t MQoS = QosAtMostOnce;
  MQTTMsgProc Proc;
};

class MQTTBus {
 public:
  void Init(std::shared_ptr<MQTTConf> conf, std::shared_ptr<ILog> logger);
  void Start();
  void Subscribe(const MQTTBusElemt& elem);
  void Unsubscribe(const std::vector<std::string>& topics);
  void Publish(const std::string& topic, uint8_t qos, const std::string& content);
  std::shared_ptr<MQTTConf> GetConf() const;
};

}  // namespace vemtar
