#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/apnode.h"

namespace vemtar {

// Server settings, filled once at start from section `vemtar` and then only read.
struct IoTServerConf {
  std::string Bind;
  std::string Port;
  int64_t ApLife = 0;
  int64_t ZigbeeDevLife = 0;
  int64_t ZigbeeProbeInterval = 0;
  int64_t MaxSubscriber = 0;  // kept, but sets no limit
};

// The system's identity, read once at start from the system configuration file.
struct SystemInfo {
  std::string SystemMac;    // key systemid, upper-cased
  std::string SystemModel;  // key systemmodel, as written
};

// What every component of the gateway core shares, made once at start and then
// only read: settings, the logger, both dispatchers and the system identity.
struct ServiceContext {
  std::shared_ptr<IoTServerConf> conf;
  std::shared_ptr<ILog> logger;
  std::shared_ptr<VemtarDispatcher> disp;    // edge broker
  std::shared_ptr<VemtarDispatcher> dispGw;  // gateway broker
  SystemInfo sys;
  int64_t bleChanLen = 0;  // capacity of each BLE device's sample queue
};

// Where device data for TCP clients goes: the texts are queued for every
// listener registered under exactly mac. Safe from any thread.
class IListenerSink {
 public:
  virtual ~IListenerSink() = default;
  virtual void IPublishBleBestData(const std::string& mac, const std::string& data) = 0;
  virtual void IPublishZigbeeData(const std::string& mac, const std::string& data) = 0;
  virtual void IPublishWiotData(const std::string& mac, const std::string& data) = 0;
};

// What the device managers need of the AP table: look an AP up and probe
// Zigbee devices through APs. Safe from any thread, also from inside a walk of
// a device table (its reads never wait behind a waiting writer).
class IApDirectory {
 public:
  virtual ~IApDirectory() = default;
  virtual std::shared_ptr<ApNode> GetApNode(const std::string& mac) = 0;
  // A probe through one AP, sent only when that AP is online.
  virtual void QnaReqToAp(const std::string& apMac, const std::string& zigbeeMac) = 0;
  // A probe through every online AP of Zigbee type 0.
  virtual void QnaReqToAllAp(const std::string& zigbeeMac) = 0;
};

}  // namespace vemtar
