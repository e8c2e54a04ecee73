#pragma once

// Command codes of the TCP listener protocol (the `CmdKey` of a request line).
// Kept apart until they join the topic builder's constants in define.h.

#include <cstdint>

namespace vemtar {

constexpr int64_t IOT_REG_ZIGBEE_LISTENER = 1;
constexpr int64_t IOT_UNREG_ZIGBEE_LISTENER = 2;
constexpr int64_t IOT_REG_BLE_LISTENER = 3;
constexpr int64_t IOT_UNREG_BLE_LISTENER = 4;
constexpr int64_t IOT_REG_BLE_BEST_LISTENER = 5;
constexpr int64_t IOT_UNREG_BLE_BEST_LISTENER = 6;
constexpr int64_t IOT_REG_WIOT_LISTENER = 7;
constexpr int64_t IOT_UNREG_WIOT_LISTENER = 8;
constexpr int64_t IOT_SEND_ZIGBEE_DATA = 9;
constexpr int64_t IOT_SEND_BLE_DATA = 10;
constexpr int64_t IOT_SEND_WIOT_DATA = 11;

}  // namespace vemtar
