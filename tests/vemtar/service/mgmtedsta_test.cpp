// The Wi-Fi IoT station manager's life cycle, without brokers: its dispatchers
// are initialised and never started.

#include "vemtar/service/mgmtedsta.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/context.h"
#include "support/logcapture.h"
#include "vemtar/config.h"

namespace vemtar {
namespace {

std::shared_ptr<VemtarDispatcher> idleDispatcher(const std::shared_ptr<ILog>& logger) {
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = "127.0.0.1";
  conf->Port = 1;
  auto d = std::make_shared<VemtarDispatcher>();
  d->Init(conf, logger, "02:00:00:00:00:01");
  return d;
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Counts non-overlapping matches, since each search resumes past the previous match: "aa" in
  // "aaa" counts 1.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// A second Init must not empty the table that the bus threads already use.
TEST(WiotMgmtTest, SecondInitAndStartOnlyLog) {
  test::StdoutCapture capture(nullptr);
  auto logger = std::make_shared<ILog>();
  logger->Init(ILOG_DEBUG, "wiotunit");
  logger->Start();
  auto conf = std::make_shared<IoTServerConf>();
  auto ctx = test::makeContext(conf, logger, idleDispatcher(logger), idleDispatcher(logger));

  IWiotMgmt m;
  EXPECT_EQ(m.status(), ISTATUS_STOPED);
  m.Init(ctx, nullptr, nullptr);
  EXPECT_EQ(m.status(), ISTATUS_INITIALIZED);
  ASSERT_TRUE(m.AddWiotNode("02:11:22:33:44:55", "coap", 5683));
  // Init again after a node was added; the FindWiotNode check below shows the table survived it.
  m.Init(ctx, nullptr, nullptr);
  m.Start();
  EXPECT_EQ(m.status(), ISTATUS_RUNING);
  // A second Start keeps the running status, and the counts of 1 below show neither repeat logs
  // its message again.
  m.Start();
  EXPECT_EQ(m.status(), ISTATUS_RUNING);
  EXPECT_TRUE(m.FindWiotNode("02:11:22:33:44:55"));

  // Flushes the logger before the capture stops, so the counts see every line.
  test::syncLog(*logger);
  std::string log = capture.stop();
  EXPECT_EQ(countOf(log, "[wiotunit][INFO] managed wiot serveice had been initialzed!\n"), 1u);
  EXPECT_EQ(countOf(log, "[wiotunit][INFO] iot service is running!\n"), 1u);
}

TEST(WiotMgmtDeathTest, MissingCollaboratorIsFatal) {
  // Threadsafe style re-runs the test binary in the child instead of forking this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logger = std::make_shared<ILog>();
  logger->Init(ILOG_DEBUG, "wiotunit");
  auto conf = std::make_shared<IoTServerConf>();
  auto disp = std::make_shared<VemtarDispatcher>();
  // Each case must exit with code 2 and this message: first with a null fourth context argument,
  // then with a null config.
  const char* kMissing = "config, dispatcher and logger must be set";
  // The AP manager and the server are not required.
  EXPECT_EXIT(IWiotMgmt().Init(test::makeContext(conf, logger, disp, nullptr), nullptr, nullptr),
              ::testing::ExitedWithCode(2), kMissing);
  EXPECT_EXIT(IWiotMgmt().Init(test::makeContext(nullptr, logger, disp, disp), nullptr, nullptr),
              ::testing::ExitedWithCode(2), kMissing);
}

}  // namespace
}  // namespace vemtar
