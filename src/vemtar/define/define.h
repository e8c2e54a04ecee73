#pragma once

#include <string>

namespace vemtar {

// Commands a TCP client sends in CmdKey.
constexpr int IOT_REG_ZIGBEE_LISTENER = 1;
constexpr int IOT_UNREG_ZIGBEE_LISTENER = 2;
constexpr int IOT_REG_BLE_LISTENER = 3;
constexpr int IOT_UNREG_BLE_LISTENER = 4;
constexpr int IOT_REG_BLE_BEST_LISTENER = 5;
constexpr int IOT_UNREG_BLE_BEST_LISTENER = 6;
constexpr int IOT_REG_WIOT_LISTENER = 7;
constexpr int IOT_UNREG_WIOT_LISTENER = 8;
constexpr int IOT_SEND_ZIGBEE_DATA = 9;
constexpr int IOT_SEND_BLE_DATA = 10;
constexpr int IOT_SEND_WIOT_DATA = 11;

// Zigbee values a device carries until it reports real ones.
constexpr int IOT_ZIGBEE_INVALID_ADDR = -1;
constexpr int IOT_ZIGBEE_INVALID_ROLE = -1;
constexpr int IOT_ZIGBEE_INVALID_RSSI = -300;
// How a Zigbee device reports: probed by the service, or on its own.
constexpr int IOT_ZIGBEE_STATUS_REPORT_ACTIVE = 1;
constexpr int IOT_ZIGBEE_STATUS_REPORT_POSITIVE = 0;

// Joins up to three command levels and an id with "/". The third level is used
// only together with the second; an empty id adds nothing, so the bare command
// is returned. Levels are neither checked nor escaped.
std::string FormVemtarCmd(const std::string& first, const std::string& second, const std::string& third,
                          const std::string& id);

}  // namespace vemtar
