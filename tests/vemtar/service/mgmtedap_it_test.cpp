// The AP manager against a real mosquitto: both of its dispatchers are started
// on one broker, and a test client sees what goes out to the APs.

#include "vemtar/service/mgmtedap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>

#include "support/context.h"
#include "support/broker.h"
#include "support/wait.h"
#include "support/watchdog.h"
#include "vemtar/config.h"
#include "vemtar/service/ap_test_util.h"

using namespace std::chrono_literals;

namespace vemtar {
namespace {

using test::Broker;
using test::countOf;
using test::TestClient;
using test::waitUntil;

constexpr const char* kOwnId = "02:00:00:00:00:01";
constexpr const char* kAp1 = "0A:00:00:00:00:01";
constexpr const char* kAp2 = "0A:00:00:00:00:02";

class ApMgmtIT : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_unique<test::StdoutCapture>(nullptr);
    logger_ = std::make_shared<ILog>();
    logger_->Init(ILOG_DEBUG, "apit");
    logger_->Start();
    client_.subscribe("#");
  }
  void TearDown() override {
    // The handlers use the AP manager and the other dispatcher: no handler may
    // run while they go away.
    {
      test::Watchdog w("stopping the dispatchers and destroying the AP manager", test::kStopLimit);
      for (auto& d : dispatchers_) d->Stop();
      ap_.reset();
    }
    test::syncLog(*logger_);
    capture_->stop();
    if (HasFailure()) std::cout << "---- captured log ----\n" << capture_->text() << "----\n";
  }

  std::shared_ptr<VemtarDispatcher> dispatcher(const std::string& name) {
    auto conf = std::make_shared<MQTTConf>();
    conf->Host = broker_.host();
    conf->Port = broker_.port();
    conf->Id = "apit-" + name + "-" + std::to_string(::getpid());
    conf->WaitConnect = 5;  // room for the library's slow start of a connectionconf->ConnTimeout = 5;
    conf->MaxReconnInl = 1;
    conf->BufSize = 64;
    auto d = std::make_shared<VemtarDispatcher>();
    d->Init(conf, logger_, kOwnId);
    d->Start();
    dispatchers_.push_back(d);
    return d;
  }
  void start(int64_t aplife = 60, SystemInfo sys = {}) {
    conf_->ApLife = aplife;
    ap_ = std::make_unique<IApManagement>();
    fakes_ = test::installFakes(*ap_, journal_);
    auto edge = dispatcher("edge");
    auto gw = dispatcher("gw");
    // Publications made before a dispatcher has connected are lost: wait until each one's get through.
    for (auto& [name, d] : {std::pair{"edge", edge}, std::pair{"gw", gw}}) {
      ASSERT_TRUE(waitUntil([&] {
        d->PublishTo(name, "apit/ready", "");
        return client_.waitForMessage(std::string("apit/ready/") + name, 100ms);
      }, 10s, 1ms)) << name;
    }
    ap_->Init(test::makeContext(conf_, logger_, edge, gw, 0, sys), &server_);
    ap_->Start();
  }
  std::string log() {
    test::syncLog(*logger_);
    return capture_->text();
  }
  // Publishes until pred holds: the service's subscription may still be on its way.
  bool deliverUntil(const std::string& topic, const std::string& payload, const std::function<bool()>& pred) {
    return waitUntil([&] {
      client_.publish(topic, payload);
      return waitUntil(pred, 200ms);
    }, 10s, 1ms);
  }
  std::vector<std::string> payloadsOn(const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& m : client_.messagesOn(topic)) out.push_back(m.payload);
    return out;
  }

  Broker broker_;
  TestClient client_{broker_};
  std::unique_ptr<test::StdoutCapture> capture_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<IoTServerConf> conf_ = std::make_shared<IoTServerConf>();
  std::shared_ptr<test::Journal> journal_ = std::make_shared<test::Journal>();
  IoTServer server_;  // only handed on
  std::unique_ptr<IApManagement> ap_;
  std::vector<std::shared_ptr<VemtarDispatcher>> dispatchers_;
  test::Fakes fakes_{};
};

TEST_F(ApMgmtIT, ProbesAndDeviceDataGoToTheApTopics) {
  ASSERT_NO_FATAL_FAILURE(start());
  ap_->AddApNode(kAp1, true, 0, true);
  ap_->AddApNode(kAp2, true, 0, true);
  ap_->HeartbeatProcess(kAp1);
  ap_->HeartbeatProcess(kAp2);

  ap_->QnaReqToAp(kAp1, "00:12:4B:00:00:00:00:01");
  EXPECT_TRUE(client_.waitForMessage(std::string("zigbee/qna/") + kAp1, R"({"Mac":"00:12:4B:00:00:00:00:01"})"));
  ap_->QnaReqToAllAp("00:12:4B:00:00:00:00:02");
  for (const char* ap : {kAp1, kAp2})
    EXPECT_TRUE(client_.waitForMessage(std::string("zigbee/qna/") + ap, R"({"Mac":"00:12:4B:00:00:00:00:02"})")) << ap;

  fakes_.zigbee->addDevice("00:12:4B:00:00:00:00:03", kAp2, 17);
  EXPECT_FALSE(ap_->SendCmd2Zigbee("00:12:4B:00:00:00:00:03", 2, "on"));
  EXPECT_TRUE(client_.waitForMessage(std::string("zigbee/senddata/") + kAp2,
                                     R"({"Type":2,"Data":"on","Nid":17,"Mac":"00:12:4B:00:00:00:00:03"})"));
}

// Whitelist commands go to the AP they name exactly as they came; ids the bus
// cannot use as a topic are refused with an Error line, and the service carries on.
TEST_F(ApMgmtIT, WhitelistCommandsAreForwardedUnchanged) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string in = std::string("gateway/whitelist/") + kOwnId;
  const std::string first = R"({"Mac":"0a:00:00:00:00:01","Action":"add","Value":"00:12:4B:00:00:00:00:01"})";
  ASSERT_TRUE(deliverUntil(in, first, [&] { return !client_.messagesOn("zigbee/whitelist/0a:00:00:00:00:01").empty(); }));
  EXPECT_EQ(payloadsOn("zigbee/whitelist/0a:00:00:00:00:01")[0], first);

  const std::string unknownAp = R"( {"mac" : "0E:00:00:00:00:09", "Action":"del", "Extra":[1,2]} )";
  const std::string noMac = R"({"Action":"add","Value":"x"})";
  const std::string badId = R"({"Mac":"0A:00:00:00:00:01/#","Action":"add"})";
  const std::string malformed = R"({"Mac":"0A:00:00:00:00:01","Action":1})";
  const std::string fence = R"({"Mac":"FENCE","Action":"add"})";
  for (const auto& p : {unknownAp, noMac, badId, malformed, fence}) client_.publish(in, p);
  ASSERT_TRUE(client_.waitForMessage("zigbee/whitelist/FENCE", fence));
  EXPECT_EQ(payloadsOn("zigbee/whitelist/0E:00:00:00:00:09"), std::vector<std::string>{unknownAp});
  EXPECT_EQ(payloadsOn("zigbee/whitelist"), std::vector<std::string>{noMac});
  for (const auto& m : client_.messages()) {
    if (m.topic == in) continue;
    EXPECT_NE(m.payload, badId) << m.topic;
    EXPECT_NE(m.payload, malformed) << m.topic;
  }
  EXPECT_EQ(countOf(log(), "[apit][ERROR] Failed to parse input zigbee white list enable cmd: "), 1u);
  EXPECT_EQ(countOf(log(), "[apit][ERROR] refused to publish to invalid topic: zigbee/whitelist/0A:00:00:00:00:01/#"),
            1u);
}

// A gateway model without a system MAC subscribes the bare heartbeat topic; a
// heartbeat there has no MAC to answer.
TEST_F(ApMgmtIT, SelfHeartbeatWithoutSystemMacIsNotAnswered) {
  ASSERT_NO_FATAL_FAILURE(start(60, SystemInfo{"", "VXN6093-KLM"}));
  EXPECT_EQ(countOf(log(), "[apit][ERROR] Invalid mac addr: \n"), 1u);
  ASSERT_TRUE(deliverUntil("iotheartbeat", "hb", [&] { return countOf(log(), "error command: iotheartbeat\n") > 0; }));
  EXPECT_FALSE(client_.waitForMessage("iothbresp", 300ms));
  for (const auto& m : client_.messages()) EXPECT_NE(m.topic.rfind("iothbresp", 0), 0u) << m.topic;
}

}  // namespace
}  // namespace vemtar
