// The BLE intake, both passes, the tick and AP removal at once, through the
// real AP manager (its other device managers as they are), without brokers.
// Meant to be run under ThreadSanitizer as well: it bounds its own work.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/context.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/watchdog.h"
#include "vemtar/service/ble_test_util.h"
#include "vemtar/service/iotserver.h"
#include "vemtar/service/mgmtedap.h"
#include "vemtar/service/mgmtedsta.h"
#include "vemtar/service/mgmtedzigbee.h"

namespace vemtar {
namespace {

std::string apMac(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0A:00:00:00:00:%02X", i);
  return buf;
}

std::string report(int ap, int round, int devices) {
  std::string out = "[";
  for (int d = 0; d < devices; ++d) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "c0:ff:ee:00:%02x:%02x", d / 256, d % 256);
    out += std::string(d ? "," : "") + R"({"DevMac":")" + mac + R"(","Rssi":)" + std::to_string(-40 - (ap + d + round) % 50) +
           R"(,"Data":"r)" + std::to_string(round) + R"(","Name":"n)" + std::to_string(round % 3) + "\"}";
  }
  return out + "]";
}

TEST(BleRaceTest, IntakePassesAndApRemovalRunTogether) {
  test::StdoutCapture capture(nullptr);  // the intake prints for APs removed under it
  auto logger = std::make_shared<ILog>();
  logger->Init(ILOG_INFO, "blerace");
  logger->Start();
  test::TempDir dir;

  auto bleOwned = std::make_unique<IBleMgmt>();
  IBleMgmt* ble = bleOwned.get();
  ble->SetThreadsForTest(false);
  ble->SetBleClientFileForTest(dir.file("ble_client"));
  IApManagement apm;
  apm.SetManagersForTest(std::make_unique<IZigbeeMgmt>(), std::make_unique<IWiotMgmt>(), std::move(bleOwned));
  IoTServer server;  // only handed on: no listener is registered
  auto conf = std::make_shared<IoTServerConf>();
  conf->ApLife = 1000;
  apm.Init(test::makeContext(conf, logger, test::idleDispatcher(logger), test::idleDispatcher(logger), 4), &server);

  constexpr int kAps = 4;
  constexpr int kRounds = 150;
  auto list = [](int oper, int ap) {
    return R"({"Oper":)" + std::to_string(oper) + R"(,"Aplist":[{"Mac":")" + apMac(ap) + R"(","Ble":true}]})";
  };
  for (int a = 0; a < kAps; ++a) apm.mgmtedApProc("gateway/mgmtedap/x", list(0, a));

  std::atomic<bool> stop{false};
  std::vector<std::thread> passes;
  passes.emplace_back([&] {
    while (!stop) ble->WindowPass();
  });
  passes.emplace_back([&] {
    while (!stop) ble->BestApPass();
  });
  passes.emplace_back([&] {
    while (!stop) ble->TickPass();
  });
  // AP 0 leaves and comes back over and over; the others stay.
  passes.emplace_back([&] {
    while (!stop) {
      apm.mgmtedApProc("gateway/mgmtedap/x", list(1, 0));
      apm.mgmtedApProc("gateway/mgmtedap/x", list(0, 0));
    }
  });

  // The gateway bus's receive thread: one report after the other.
  for (int r = 0; r < kRounds; ++r)
    for (int a = 0; a < kAps; ++a) ble->bleGetScanning("ble/scanning/" + apMac(a), report(a, r, 20));
  stop = true;
  for (auto& t : passes) test::joinWithin(t, "a pass or AP-changing thread");

  // Everything taken in and the queues emptied: one more best pass finds every
  // queue drained by it, and the table holds only the reported devices.
  ble->BestApPass();
  EXPECT_LE(ble->devices().size(), 20u);
  for (int d = 0; d < 20; ++d) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "c0:ff:ee:00:%02x:%02x", d / 256, d % 256);
    if (auto dev = ble->devices().GetNode(mac)) {
      EXPECT_EQ(dev->MsgChan.size(), 0u) << mac;
    }
  }
  test::syncLog(*logger);
}

}  // namespace
}  // namespace vemtar
