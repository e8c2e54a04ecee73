#pragma once

#include <string>
#include <string_view>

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

// Commands (topics without their id) of the edge broker. "own id" topics are
// the command, "/" and the service's identifier.
inline constexpr const char* kCmdVemtarHbtResp = "vemtar/hbtresp";          // in, own id
inline constexpr const char* kCmdVemtarHeartbeat = "vemtar/heartbeat";      // out, own id
inline constexpr const char* kCmdMgmtedAp = "gateway/mgmtedap";             // in, own id
inline constexpr const char* kCmdEnableJoin = "gateway/zigbeedev/enablejoin";  // in, own id
inline constexpr const char* kCmdWhitelist = "gateway/whitelist";           // in, own id
inline constexpr const char* kCmdMgmtedZigbee = "gateway/zigbeedev";        // in, own id (also gateway broker)
inline constexpr const char* kCmdMgmtedWiot = "gateway/wiotdev";            // in, own id
inline constexpr const char* kCmdBleScanList = "gateway/ble/scanning";      // out, own id
inline constexpr const char* kCmdZigbeeUpdate = "gateway/zigbeedev/update";    // out, own id
inline constexpr const char* kCmdZigbeeOnline = "gateway/zigbeedev/online";    // out, own id
inline constexpr const char* kCmdZigbeeOffline = "gateway/zigbeedev/offline";  // out, own id

// Commands of the gateway broker; the id is an AP's MAC address.
inline constexpr const char* kCmdHeartbeat = "iotheartbeat";        // in
inline constexpr const char* kCmdHeartbeatResp = "iothbresp";       // out
inline constexpr const char* kCmdApEnableJoin = "zigbee/enablejoin";  // out
inline constexpr const char* kCmdApWhitelist = "zigbee/whitelist";  // out
inline constexpr const char* kCmdApQna = "zigbee/qna";              // out
inline constexpr const char* kCmdApQnaResp = "zigbee/qnaresp";      // in
inline constexpr const char* kCmdApRecvData = "zigbee/recvdata";    // in
inline constexpr const char* kCmdApReqCfg = "zigbee/reqcfg";        // in
inline constexpr const char* kCmdApSendData = "zigbee/senddata";    // out
inline constexpr const char* kCmdApBleScanning = "ble/scanning";    // in
inline constexpr const char* kCmdApWiotRecv = "wifiap/wiotrcv";     // in
inline constexpr const char* kCmdApStaOnline = "station/online";    // in
inline constexpr const char* kCmdApStaOffline = "station/offline";  // in
inline constexpr const char* kCmdApWiotSta = "wifiap/wiotsta";      // out
inline constexpr const char* kCmdApWiotSnd = "wifiap/wiotsnd";      // out

// State files.
inline constexpr const char* kBleClientFile = "/tmp/ble_client";
inline constexpr const char* kZigbeeClientFile = "/tmp/zigbee_client";
inline constexpr const char* kZigbeeLocalClientFile = "/etc/config/zigbee_client";

// Joins up to three command levels and an id with "/". The third level is used
// only together with the second; an empty id adds nothing, so the bare command
// is returned. Levels are neither checked nor escaped.
std::string FormVemtarCmd(const std::string& first, const std::string& second, const std::string& third,
                          const std::string& id);

// The AP MAC of a per-AP topic, which is the command, "/" and the MAC (as
// FormVemtarCmd makes it): the text after the command and its "/", possibly
// empty. False when the topic is too short to hold the command and its "/".
// Only lengths count: the bus hands each handler the topics of its own command.
bool ApMacOfTopic(std::string_view topic, std::string_view cmd, std::string& apMac);

}  // namespace vemtar
