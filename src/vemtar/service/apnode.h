#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "iutils/common/common.h"

namespace vemtar {

// One managed AP. Shared: the AP table holds it and AddApNode/GetApNode hand out
// the record itself, which stays valid for every holder after it has left the
// table. MacAddr, Zigbee and Ble never change; Status, ZigbeeType and Lifetime
// are read and written only under mu_, which is never held across a table
// operation, a publication or a call into a device manager.
class ApNode {
 public:
  ApNode(std::string mac, int64_t ztype, bool zigbee, bool ble, int64_t lifetime)
      : MacAddr(std::move(mac)), Zigbee(zigbee), Ble(ble), ZigbeeType(ztype), Lifetime(lifetime) {}
  ApNode(const ApNode&) = delete;
  ApNode& operator=(const ApNode&) = delete;

  const std::string MacAddr;  // upper case; the table key and the id of the AP's topics
  const bool Zigbee;          // carries a Zigbee radio
  const bool Ble;             // reports BLE scans

  int GetStatus() const;
  int64_t GetZigbeeType() const;
  int64_t GetLifetime() const;
  void SetZigbeeType(int64_t ztype);
  // Status and ZigbeeType read together.
  std::pair<int, int64_t> StatusAndType() const;

  // One ageing tick: a lifetime above 0 goes down by one; reaching 0 sets the AP
  // offline. True exactly when this tick made it reach 0.
  bool AgeTick();
  // A heartbeat: the lifetime starts again at life; true exactly when this call
  // turned the AP from offline to online.
  bool Heartbeat(int64_t life);

 private:
  mutable std::mutex mu_;  // guards Status, ZigbeeType, Lifetime
  int Status = ISTATUS_DEV_OFFLINE;
  int64_t ZigbeeType = 0;
  int64_t Lifetime = 0;  // one-second ticks left; 0 or less never counts
};

}  // namespace vemtar
