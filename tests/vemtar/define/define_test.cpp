/*
 * Table tests for the topic helpers: FormVemtarCmd joins up to three levels and an id with
 * slashes, and ApMacOfTopic returns what follows a command and its slash. A last test pins the
 * numbers of the listener and send codes and the Zigbee constants.
 */
#include "vemtar/define/define.h"

#include <gtest/gtest.h>

namespace vemtar {
namespace {

TEST(FormVemtarCmdTest, JoinsLevelsAndId) {
  struct Case {
    const char *first, *second, *third, *id, *want;
  };
  // Empty second and third levels are skipped, and a third level counts only after a second; an
  // empty first level still leaves its slash, so "", "second" gives "/second".
  const Case cases[] = {
      {"gateway", "mgmtedap", "", "", "gateway/mgmtedap"},
      {"gateway", "zigbeedev", "enablejoin", "", "gateway/zigbeedev/enablejoin"},
      {"iotheartbeat", "", "", "", "iotheartbeat"},
      {"zigbee", "", "qna", "", "zigbee"},  // the third level needs the second
      {"zigbee/qna", "", "", "AA:BB:CC:DD:EE:FF", "zigbee/qna/AA:BB:CC:DD:EE:FF"},
      {"zigbee/qna", "", "", "", "zigbee/qna"},
      {"gateway", "zigbeedev", "enablejoin", "ID1", "gateway/zigbeedev/enablejoin/ID1"},
      {"zigbee", "", "qna", "ID1", "zigbee/ID1"},
      {"", "second", "", "", "/second"},
      {"", "", "", "", ""},
      {"", "", "", "ID1", "/ID1"},
      {"cmd", "", "", "a/b", "cmd/a/b"},  // nothing is escaped
      {"Cmd", "X", "", "id", "Cmd/X/id"},  // no case change
  };
  for (const Case& c : cases) {
    // The trace joins all four inputs with "|", so a failing row can be told apart from rows whose
    // result is the same.
    SCOPED_TRACE(std::string(c.first) + "|" + c.second + "|" + c.third + "|" + c.id);
    EXPECT_EQ(FormVemtarCmd(c.first, c.second, c.third, c.id), c.want);
  }
}

TEST(ApMacOfTopicTest, TheTextAfterTheCommandAndItsSlash) {
  struct Case {
    const char* name;
    std::string topic;
    const char* cmd;
    bool ok;
    const char* want;
  };
  // The last row only passes because the command's length plus one character for the slash is
  // skipped without being compared, leaving only the final "B".
  const Case cases[] = {
      {"heartbeat", "iotheartbeat/AA:BB:CC:DD:EE:FF", kCmdHeartbeat, true, "AA:BB:CC:DD:EE:FF"},
      {"two-level command", "station/online/AA-BB-CC-DD-EE-FF", kCmdApStaOnline, true, "AA-BB-CC-DD-EE-FF"},
      {"empty MAC", "zigbee/qnaresp/", kCmdApQnaResp, true, ""},
      {"MAC with a slash kept whole", "ble/scanning/a/b", kCmdApBleScanning, true, "a/b"},
      {"bare command", "iotheartbeat", kCmdHeartbeat, false, ""},
      {"shorter than the command", "zigbee", kCmdApRecvData, false, ""},
      {"empty topic", "", kCmdApStaOnline, false, ""},
      {"beginning not compared", "xxxxxxxxxxxxAB", kCmdHeartbeat, true, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel shows that a failed match leaves mac as it was.
    std::string mac = "untouched";
    EXPECT_EQ(ApMacOfTopic(c.topic, c.cmd, mac), c.ok);
    EXPECT_EQ(mac, c.ok ? c.want : "untouched");
  }
  // Whatever a command is called, the MAC of the topic made from it comes back.
  for (const char* cmd : {kCmdHeartbeat, kCmdApQnaResp, kCmdApRecvData, kCmdApReqCfg, kCmdApBleScanning,
                          kCmdApWiotRecv, kCmdApStaOnline, kCmdApStaOffline}) {
    SCOPED_TRACE(cmd);
    std::string mac;
    ASSERT_TRUE(ApMacOfTopic(FormVemtarCmd(cmd, "", "", "00:11:22:33:44:55"), cmd, mac));
    EXPECT_EQ(mac, "00:11:22:33:44:55");
  }
}

TEST(DefineTest, CommandCodesAndZigbeeValues) {
  const int codes[] = {IOT_REG_ZIGBEE_LISTENER,   IOT_UNREG_ZIGBEE_LISTENER, IOT_REG_BLE_LISTENER,
                       IOT_UNREG_BLE_LISTENER,    IOT_REG_BLE_BEST_LISTENER, IOT_UNREG_BLE_BEST_LISTENER,
                       IOT_REG_WIOT_LISTENER,     IOT_UNREG_WIOT_LISTENER,   IOT_SEND_ZIGBEE_DATA,
                       IOT_SEND_BLE_DATA,         IOT_SEND_WIOT_DATA};
  // The eleven codes must be 1 to 11 in exactly this order; reordering or renumbering any of them
  // fails here.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(codes[i], i + 1);
  EXPECT_EQ(IOT_ZIGBEE_INVALID_ADDR, -1);
  EXPECT_EQ(IOT_ZIGBEE_INVALID_ROLE, -1);
  EXPECT_EQ(IOT_ZIGBEE_INVALID_RSSI, -300);
  EXPECT_EQ(IOT_ZIGBEE_STATUS_REPORT_ACTIVE, 1);
  EXPECT_EQ(IOT_ZIGBEE_STATUS_REPORT_POSITIVE, 0);
}

}  // namespace
}  // namespace vemtar
