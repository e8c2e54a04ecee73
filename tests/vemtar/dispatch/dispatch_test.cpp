// The dispatcher without a broker: topics and log lines of a dispatcher that is
// never started (as the edge dispatcher with a loopback broker), and the calls
// that end the process.

#include "vemtar/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include "support/logcapture.h"

namespace vemtar {
namespace {

using test::StdoutCapture;
using test::testLogger;

// Builds a conf for loopback port 1 with a one-second connect wait, so a dispatcher initialised
// with it in these tests subscribes and publishes nowhere.
std::shared_ptr<MQTTConf> unreachableConf() {
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = "127.0.0.1";
  conf->Port = 1;  // nothing listens
  conf->WaitConnect = 1;
  return conf;
}

// Each RegisterCmd logs the command with "/ID1" appended, so two registrations of one command give
// two lines. Publish and PublishTo each print the missing-client notice once, hence the count of
// two.
TEST(VemtarDispatcherTest, NeverStartedLogsRegistrationsAndPrintsNoticePerPublish) {
  auto conf = unreachableConf();
  VemtarDispatcher d;
  d.Init(conf, testLogger(), "ID1");
  EXPECT_EQ(d.status(), ISTATUS_INITIALIZED);
  EXPECT_EQ(d.GetConf(), conf);

  StdoutCapture out;
  d.RegisterCmd("vemtar/hbtresp", [](const std::string&, const std::string&) {});
  d.RegisterCmd("vemtar/hbtresp", [](const std::string&, const std::string&) {});
  d.RegisterCmdFrom("AA:BB", "zigbee/qnaresp", [](const std::string&, const std::string&) {});
  d.UnRegisterCmdFrom("AA:BB", "zigbee/qnaresp");
  d.Publish("vemtar/heartbeat", "syncreq");
  d.PublishTo("AA:BB", "iothbresp", "true");
  EXPECT_EQ(out.count("[INFO] register command: vemtar/hbtresp/ID1"), 2);
  // RegisterCmdFrom appends the peer id after a slash; the UnRegisterCmdFrom that follows adds no
  // further "register from" line.
  EXPECT_EQ(out.count("[DEBUG] register from command: zigbee/qnaresp/AA:BB"), 1);
  EXPECT_EQ(out.count("mqtt client does not exist!"), 2);
}

// With an empty id the topic is the bare command with no trailing slash, as the zero count of
// "vemtar/hbtresp/" shows; a null handler is still logged.
TEST(VemtarDispatcherTest, EmptyIdGivesTheBareCommand) {
  VemtarDispatcher d;
  d.Init(unreachableConf(), testLogger(), "");
  StdoutCapture out;
  d.RegisterCmd("vemtar/hbtresp", nullptr);
  EXPECT_EQ(out.count("register command: vemtar/hbtresp"), 1);
  EXPECT_EQ(out.count("register command: vemtar/hbtresp/"), 0);
}

// Output is captured only from the second Init on, so the single "initialized" line is that
// call's; the id and conf stay those of the first call.
TEST(VemtarDispatcherTest, SecondInitKeepsTheFirstIdAndConf) {
  auto first = unreachableConf();
  VemtarDispatcher d;
  d.Init(first, testLogger(), "FIRST");
  StdoutCapture out;
  d.Init(unreachableConf(), testLogger(), "SECOND");
  EXPECT_EQ(out.count("[INFO] edge dispatcher is initialized!"), 1);
  EXPECT_EQ(d.vemtarId(), "FIRST");
  EXPECT_EQ(d.GetConf(), first);
  d.RegisterCmd("x", nullptr);
  EXPECT_EQ(out.count("register command: x/FIRST"), 1);
}

class VemtarDispatcherDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death statement rather than forking a
  // process that already has threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(VemtarDispatcherDeathTest, InitWithoutConfOrLogger) {
  EXPECT_EXIT(
      {
        VemtarDispatcher d;
        d.Init(nullptr, testLogger(), "ID");
      },
      ::testing::ExitedWithCode(2), "conf, logger must be set");
  EXPECT_EXIT(
      {
        VemtarDispatcher d;
        d.Init(unreachableConf(), nullptr, "ID");
      },
      ::testing::ExitedWithCode(2), "conf, logger must be set");
}

TEST_F(VemtarDispatcherDeathTest, StartBeforeInitOrTwice) {
  // Start with no prior Init ends the process with exit code 2.
  EXPECT_EXIT(
      {
        VemtarDispatcher d;
        d.Start();
      },
      ::testing::ExitedWithCode(2), "edge dispatcher does not initialized!");
  // The pattern is a regular expression, so the bracket after EMERG is escaped.
  EXPECT_EXIT(
      {
        VemtarDispatcher d;
        d.Init(unreachableConf(), testLogger(), "ID");
        d.Start();
        d.Start();
      },
      ::testing::ExitedWithCode(2), "EMERG\\] edge dispatcher does not initialized!");
}

}  // namespace
}  // namespace vemtar
