#include "vemtar/define/define.h"

#include <gtest/gtest.h>

namespace vemtar {
namespace {

TEST(FormVemtarCmdTest, JoinsLevelsAndId) {
  struct Case {
    const char *first, *second, *third, *id, *want;
  };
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
    SCOPED_TRACE(std::string(c.first) + "|" + c.second + "|" + c.third + "|" + c.id);
    EXPECT_EQ(FormVemtarCmd(c.first, c.second, c.third, c.id), c.want);
  }
}

TEST(DefineTest, CommandCodesAndZigbeeValues) {
  const int codes[] = {IOT_REG_ZIGBEE_LISTENER,   IOT_UNREG_ZIGBEE_LISTENER, IOT_REG_BLE_LISTENER,
                       IOT_UNREG_BLE_LISTENER,    IOT_REG_BLE_BEST_LISTENER, IOT_UNREG_BLE_BEST_LISTENER,
                       IOT_REG_WIOT_LISTENER,     IOT_UNREG_WIOT_LISTENER,   IOT_SEND_ZIGBEE_DATA,
                       IOT_SEND_BLE_DATA,         IOT_SEND_WIOT_DATA};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(codes[i], i + 1);
  EXPECT_EQ(IOT_ZIGBEE_INVALID_ADDR, -1);
  EXPECT_EQ(IOT_ZIGBEE_INVALID_ROLE, -1);
  EXPECT_EQ(IOT_ZIGBEE_INVALID_RSSI, -300);
  EXPECT_EQ(IOT_ZIGBEE_STATUS_REPORT_ACTIVE, 1);
  EXPECT_EQ(IOT_ZIGBEE_STATUS_REPORT_POSITIVE, 0);
}

}  // namespace
}  // namespace vemtar
