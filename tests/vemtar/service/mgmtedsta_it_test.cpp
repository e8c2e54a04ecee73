// The Wi-Fi IoT station manager driven through its handlers, publishing on a
// real mosquitto: a test client sees what goes out to the APs. Each check ends
// with a fence (a message published by the same dispatcher after the handler
// returned), so "nothing published" is seen as such, and in order.

#include "vemtar/service/mgmtedsta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/broker.h"
#include "support/context.h"
#include "support/logcapture.h"
#include "support/wait.h"
#include "support/watchdog.h"

using namespace std::chrono_literals;

namespace vemtar {
namespace {

using test::Broker;
using test::TestClient;
using test::waitUntil;

constexpr const char* kOwnId = "02:00:00:00:00:01";
constexpr const char* kApA = "0A:00:00:00:00:01";
constexpr const char* kApB = "0A:00:00:00:00:02";
constexpr const char* kSta = "02:11:22:33:44:55";
constexpr const char* kStaUpper = "02:AA:BB:CC:DD:01";
constexpr const char* kStaLower = "02:aa:bb:cc:dd:01";

// Records what the manager queues for TCP listeners.
class FakeSink : public IListenerSink {
 public:
  void IPublishBleBestData(const std::string& mac, const std::string& data) override { add("ble " + mac, data); }
  void IPublishZigbeeData(const std::string& mac, const std::string& data) override { add("zigbee " + mac, data); }
  void IPublishWiotData(const std::string& mac, const std::string& data) override { add("wiot " + mac, data); }
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lk(m_);
    return calls_;
  }

 private:
  void add(const std::string& who, const std::string& data) {
    std::lock_guard lk(m_);
    calls_.emplace_back(who, data);
  }
  std::mutex m_;  // guards calls_
  std::vector<std::pair<std::string, std::string>> calls_;
};

// ------------------------------------------------------------ what goes in and out

std::string listMsg(int oper, const std::string& entries) {
  return R"({"Oper":)" + std::to_string(oper) + R"(,"Devlist":[)" + entries + "]}";
}
std::string entry(const std::string& mac, const std::string& proto = "", int64_t port = 0) {
  return R"({"Mac":")" + mac + R"(","Proto":")" + proto + R"(","Port":)" + std::to_string(port) + "}";
}
std::string staMsg(const std::string& mac) { return R"({"Mac":")" + mac + R"("})"; }
std::string protoMsg(const std::string& mac, const std::string& proto, int64_t port, bool enable) {
  return R"({"Mac":")" + mac + R"(","Proto":")" + proto + R"(","Port":)" + std::to_string(port) +
         R"(,"Enable":)" + (enable ? "true" : "false") + "}";
}

using Step = std::function<void(IWiotMgmt&)>;

Step payloadList(const std::string& payload) {
  return [payload](IWiotMgmt& m) { m.mgmtedWiotDevProc(std::string("gateway/wiotdev/") + kOwnId, payload); };
}
Step add(const std::string& mac, const std::string& proto = "coap", int64_t port = 5683) {
  return payloadList(listMsg(0, entry(mac, proto, port)));
}
Step del(const std::string& mac) { return payloadList(listMsg(1, entry(mac))); }
Step online(const std::string& ap, const std::string& mac) {
  return [=](IWiotMgmt& m) { m.wiotDevOnline("station/online/" + ap, staMsg(mac)); };
}
Step offline(const std::string& ap, const std::string& mac) {
  return [=](IWiotMgmt& m) { m.wiotDevOffline("station/offline/" + ap, staMsg(mac)); };
}
Step ageOut(const std::string& ap) {
  return [=](IWiotMgmt& m) { m.wiotDevOfflineByAp(ap); };
}

// The manager's log lines, as "[LEVEL] text". An expected line ending in "*"
// matches any line that starts with the rest.
using Lines = std::vector<std::string>;
std::string rxOnline(const std::string& ap, const std::string& mac) {
  return "[DEBUG] recevie wifi sta online: station/online/" + ap + ", " + staMsg(mac);
}
std::string rxOffline(const std::string& ap, const std::string& mac) {
  return "[DEBUG] recevie wifi sta offline: station/offline/" + ap + ", " + staMsg(mac);
}
std::string macLine(const std::string& mac) { return "[DEBUG] The wiot mac address is: " + mac; }
std::string onlineLine(const std::string& mac, const std::string& ap) {
  return "[DEBUG] wiot device is online " + mac + " UplinkApMac " + ap;
}
std::string offlineLine(const std::string& mac) { return "[DEBUG] wiot device is offline " + mac; }
std::string roamLine(const std::string& mac, const std::string& from, const std::string& to) {
  return "[DEBUG] wiot device " + mac + " roming from " + from + " to " + to;
}
// The lines of one protocol announcement: always the first, the second only when something is sent.
Lines protoLines(const std::string& ap, const std::string& mac, const std::string& proto, int64_t port, bool enable) {
  Lines l{"[DEBUG] add wifi iot Proto " + proto + " dev:" + ap + " "};
  if (!proto.empty()) l.push_back("[DEBUG] Sent wiot proto to AP (" + ap + "), msg: " + protoMsg(mac, proto, port, enable));
  return l;
}
Lines cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A station as a case expects it; online exactly when uplink is set.
struct State {
  std::string proto;
  int64_t port = 0;
  std::string uplink;
};
struct Expect {
  std::string mac;
  std::optional<State> state;  // nothing: not in the table
};

struct Published {
  std::string topic, payload;
  bool operator==(const Published&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Published& p) { return os << p.topic << " " << p.payload; }

Published toAp(const std::string& ap, const std::string& mac, const std::string& proto, int64_t port, bool enable) {
  return {std::string("wifiap/wiotsta/") + ap, protoMsg(mac, proto, port, enable)};
}

class WiotMgmtIT : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_unique<test::StdoutCapture>(nullptr);
    logger_ = std::make_shared<ILog>();
    logger_->Init(ILOG_DEBUG, "wiottest");
    logger_->Start();
    busLogger_ = std::make_shared<ILog>();
    busLogger_->Init(ILOG_INFO, "bus");
    busLogger_->Start();
    client_.subscribe("wifiap/#");
    client_.subscribe("fence/#");
    gw_ = dispatcher(true);
    edge_ = dispatcher(false);
    // Publications made before the dispatcher has connected are lost: wait until one gets through.
    ASSERT_TRUE(waitUntil([&] {
      gw_->PublishTo("ready", "fence", "");
      return client_.waitForMessage("fence/ready", 100ms);
    }, 10s, 1ms));
  }
  void TearDown() override {
    {
      test::Watchdog w("stopping the dispatchers", test::kStopLimit);
      for (auto& d : {gw_, edge_})
        if (d) d->Stop();
    }
    test::syncLog(*logger_);
    capture_->stop();
    if (HasFailure()) std::cout << "---- captured log ----\n" << capture_->text() << "----\n";
  }

  std::shared_ptr<VemtarDispatcher> dispatcher(bool start) {
    auto conf = std::make_shared<MQTTConf>();
    conf->Host = broker_.host();
    conf->Port = broker_.port();
    conf->Id = "wiotit-" + std::to_string(start) + "-" + std::to_string(::getpid());
    conf->WaitConnect = 5;  // room for the library's slow start of a connectionconf->ConnTimeout = 5;
    conf->MaxReconnInl = 1;
    conf->BufSize = 64;
    auto d = std::make_shared<VemtarDispatcher>();
    d->Init(conf, busLogger_, kOwnId);
    if (start) d->Start();
    return d;
  }
  // A manager as the AP manager leaves it after Init; it subscribes nothing,
  // so its handlers run only when a test calls them.
  std::unique_ptr<IWiotMgmt> manager() {
    auto m = std::make_unique<IWiotMgmt>();
    m->Init(test::makeContext(conf_, logger_, edge_, gw_), nullptr, &sink_);
    return m;
  }
  // Waits until everything published so far has arrived; returns the number
  // of messages received before the fence.
  size_t fence() {
    std::string id = std::to_string(++fences_);
    gw_->PublishTo(id, "fence", "");
    EXPECT_TRUE(client_.waitForMessage("fence/" + id, 10s)) << "fence " << id;
    auto all = client_.messages();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].topic == "fence/" + id) return i;
    return all.size();
  }
  // What went out to the APs between two fences.
  std::vector<Published> published(size_t from, size_t to) {
    std::vector<Published> out;
    auto all = client_.messages();
    for (size_t i = from; i < to && i < all.size(); ++i)
      if (all[i].topic.rfind("fence/", 0) != 0) out.push_back({all[i].topic, all[i].payload});
    return out;
  }
  // The manager's log lines so far.
  Lines lines() {
    test::syncLog(*logger_);
    Lines out;
    const std::string tag = "[wiottest]";
    for (const auto& l : test::splitLines(capture_->text())) {
      size_t pos = l.find(tag);
      if (pos != std::string::npos) out.push_back(l.substr(pos + tag.size()));
    }
    return out;
  }
  void expectLines(const Lines& got, const Lines& want) {
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < want.size(); ++i) {
      const std::string& w = want[i];
      same = (!w.empty() && w.back() == '*') ? got[i].rfind(w.substr(0, w.size() - 1), 0) == 0 : got[i] == w;
    }
    EXPECT_TRUE(same) << "log lines\n  got:  " << ::testing::PrintToString(got)
                      << "\n  want: " << ::testing::PrintToString(want);
  }
  void expectStations(IWiotMgmt& m, const std::vector<Expect>& want) {
    for (const auto& e : want) {
      SCOPED_TRACE(e.mac);
      auto got = m.StationCopy(e.mac);
      ASSERT_EQ(got.has_value(), e.state.has_value());
      if (!got) continue;
      EXPECT_EQ(got->MacAddr, e.mac);
      EXPECT_EQ(got->Proto, e.state->proto);
      EXPECT_EQ(got->Port, e.state->port);
      EXPECT_EQ(got->UplinkApMac, e.state->uplink);
      EXPECT_EQ(got->Status, e.state->uplink.empty() ? ISTATUS_DEV_OFFLINE : ISTATUS_DEV_ONLINE);
    }
  }

  Broker broker_;
  TestClient client_{broker_};
  std::unique_ptr<test::StdoutCapture> capture_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<ILog> busLogger_;
  std::shared_ptr<IoTServerConf> conf_ = std::make_shared<IoTServerConf>();
  std::shared_ptr<VemtarDispatcher> gw_;
  std::shared_ptr<VemtarDispatcher> edge_;  // never started: the manager is not Started here
  FakeSink sink_;
  int fences_ = 0;
};

// ------------------------------------------------------------ the state table

struct Case {
  const char* name;
  std::vector<Step> given;
  Step when;
  std::vector<Published> out;  // published by `when`, in order
  Lines log;                   // the manager's lines for `when`
  std::vector<Expect> then;
};

TEST_F(WiotMgmtIT, StateTable) {
  const std::string S = kSta, A = kApA, B = kApB;
  const State listedOffline{"coap", 5683, ""};
  const State listedAtA{"coap", 5683, A};
  const std::vector<Case> cases = {
      {"absent, list add: offline with the listed protocol",
       {}, add(S), {}, {macLine(S)}, {{S, listedOffline}}},
      {"absent, online report: online without a protocol, nothing published",
       {}, online(A, S), {}, cat({{rxOnline(A, S), onlineLine(S, A)}, protoLines(A, S, "", 0, true)}),
       {{S, State{"", 0, A}}}},
      {"offline, online report: enable to the reporting AP",
       {add(S)}, online(A, S), {toAp(A, S, "coap", 5683, true)},
       cat({{rxOnline(A, S), onlineLine(S, A)}, protoLines(A, S, "coap", 5683, true)}), {{S, listedAtA}}},
      {"offline without a protocol, online report: nothing published",
       {add(S, "", 0)}, online(A, S), {}, cat({{rxOnline(A, S), onlineLine(S, A)}, protoLines(A, S, "", 0, true)}),
       {{S, State{"", 0, A}}}},
      {"online at A, online report at A: nothing",
       {add(S), online(A, S)}, online(A, S), {}, {rxOnline(A, S)}, {{S, listedAtA}}},
      {"online at A, online report at B: disable to A, then enable to B",
       {add(S), online(A, S)}, online(B, S), {toAp(A, S, "coap", 5683, false), toAp(B, S, "coap", 5683, true)},
       cat({{rxOnline(B, S), roamLine(S, A, B)}, protoLines(A, S, "coap", 5683, false),
            protoLines(B, S, "coap", 5683, true)}),
       {{S, State{"coap", 5683, B}}}},
      {"unlisted, online at A, online report at B: roams silently",
       {online(A, S)}, online(B, S), {},
       cat({{rxOnline(B, S), roamLine(S, A, B)}, protoLines(A, S, "", 0, false), protoLines(B, S, "", 0, true)}),
       {{S, State{"", 0, B}}}},
      {"online at A, offline report from B: disable to A, not to B",
       {add(S), online(A, S)}, offline(B, S), {toAp(A, S, "coap", 5683, false)},
       cat({{rxOffline(B, S), offlineLine(S)}, protoLines(A, S, "coap", 5683, false)}), {{S, listedOffline}}},
      {"unlisted, online at A, offline report: absent, nothing published",
       {online(A, S)}, offline(A, S), {}, cat({{rxOffline(A, S), offlineLine(S)}, protoLines(A, S, "", 0, false)}),
       {{S, std::nullopt}}},
      {"deleted while online, offline report: absent, no disable",
       {add(S), online(A, S), del(S)}, offline(A, S), {},
       cat({{rxOffline(A, S), offlineLine(S)}, protoLines(A, S, "", 0, false)}), {{S, std::nullopt}}},
      {"offline, offline report: unchanged",
       {add(S)}, offline(A, S), {}, {rxOffline(A, S)}, {{S, listedOffline}}},
      {"offline without a protocol, offline report: absent",
       {add(S, "", 0)}, offline(A, S), {}, {rxOffline(A, S)}, {{S, std::nullopt}}},
      {"online at A, AP A aged out: offline, nothing published or logged",
       {add(S), online(A, S)}, ageOut(A), {}, {}, {{S, listedOffline}}},
      {"unlisted, online at A, AP A aged out: stays in the table, offline",
       {online(A, S)}, ageOut(A), {}, {}, {{S, State{"", 0, ""}}}},
      {"online at A, AP B aged out: unchanged",
       {add(S), online(A, S)}, ageOut(B), {}, {}, {{S, listedAtA}}},
      {"aged out with AP A, online report at A again: enable again",
       {add(S), online(A, S), ageOut(A)}, online(A, S), {toAp(A, S, "coap", 5683, true)},
       cat({{rxOnline(A, S), onlineLine(S, A)}, protoLines(A, S, "coap", 5683, true)}), {{S, listedAtA}}},
      {"online at A, list delete: stays online without a protocol, nothing published",
       {add(S), online(A, S)}, del(S), {}, {}, {{S, State{"", 0, A}}}},
      {"offline, list delete: absent",
       {add(S)}, del(S), {}, {}, {{S, std::nullopt}}},
      {"online at A, list add: protocol replaced, nothing published",
       {add(S), online(A, S)}, add(S, "mqtt", 1883), {}, {macLine(S), "[ERROR] node does exist: " + S},
       {{S, State{"mqtt", 1883, A}}}},
      {"absent, list delete: Error",
       {}, del(S), {}, {"[ERROR] Failed to get wiot device by mac: " + S}, {{S, std::nullopt}}},
      {"absent, offline report: Error",
       {}, offline(A, S), {}, {rxOffline(A, S), "[ERROR] Failed to get wiot device by nid: " + S}, {{S, std::nullopt}}},
      {"listed in upper case, reported in lower case: two stations",
       {add(kStaUpper)}, online(A, kStaLower), {},
       cat({{rxOnline(A, kStaLower), onlineLine(kStaLower, A)}, protoLines(A, kStaLower, "", 0, true)}),
       {{kStaUpper, listedOffline}, {kStaLower, State{"", 0, A}}}},
      {"online report with an invalid MAC: Error, nothing added",
       {}, online(A, "02:11:22"), {}, {rxOnline(A, "02:11:22"), "[ERROR] Invalid wiot mac addr: 02:11:22"},
       {{"02:11:22", std::nullopt}}},
      {"list without Oper adds",
       {}, payloadList(R"({"Devlist":[)" + entry(S, "coap", 5683) + "]}"), {}, {macLine(S)}, {{S, listedOffline}}},
      {"list with Oper 2 does nothing",
       {}, payloadList(listMsg(2, entry(S, "coap", 5683))), {}, {}, {{S, std::nullopt}}},
      {"list with a Port written as text is dropped whole",
       {}, payloadList(listMsg(0, entry(kStaUpper, "coap", 1) + R"(,{"Mac":")" + S + R"(","Port":"5683"})")), {},
       {"[ERROR] Failed to pase input content: *"}, {{kStaUpper, std::nullopt}, {S, std::nullopt}}},
      {"invalid MACs in a list are passed over silently",
       {add(kStaUpper)},
       payloadList(listMsg(0, entry("nomac", "coap", 1) + "," + entry(S, "coap", 5683)) ), {}, {macLine(S)},
       {{"nomac", std::nullopt}, {S, listedOffline}}},
      {"invalid MACs in a delete list are passed over silently",
       {add(S)}, payloadList(listMsg(1, entry("nomac") + "," + entry(S))), {}, {}, {{S, std::nullopt}}},
      {"online report that is not JSON: Error",
       {add(S)}, [](IWiotMgmt& m) { m.wiotDevOnline(std::string("station/online/") + kApA, "{"); }, {},
       {"[DEBUG] recevie wifi sta online: station/online/" + A + ", {", "[ERROR] Failed to parse content: {, error: *"},
       {{S, listedOffline}}},
      {"offline report with a MAC of the wrong type: Error",
       {add(S), online(A, S)}, [](IWiotMgmt& m) { m.wiotDevOffline(std::string("station/offline/") + kApA, R"({"Mac":1})"); },
       {}, {"[DEBUG] recevie wifi sta offline: station/offline/" + A + R"(, {"Mac":1})",
            R"([ERROR] Failed to parse content: {"Mac":1}, error: *)"},
       {{S, listedAtA}}},
      {"online report on a topic without an AP: Error",
       {add(S)}, [](IWiotMgmt& m) { m.wiotDevOnline("station/online/", staMsg(kSta)); }, {},
       {"[DEBUG] recevie wifi sta online: station/online/, " + staMsg(S), "[ERROR] Invalid topic station/online/"},
       {{S, listedOffline}}},
      {"offline report on a short topic: Error",
       {add(S), online(A, S)}, [](IWiotMgmt& m) { m.wiotDevOffline("station/off", staMsg(kSta)); }, {},
       {"[DEBUG] recevie wifi sta offline: station/off, " + staMsg(S), "[ERROR] Invalid topic station/off"},
       {{S, listedAtA}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manager();
    for (const auto& step : c.given) step(*m);
    size_t from = fence();
    size_t logFrom = lines().size();
    c.when(*m);
    size_t to = fence();
    EXPECT_EQ(published(from + 1, to), c.out);
    Lines got = lines();
    expectLines(Lines(got.begin() + static_cast<std::ptrdiff_t>(logFrom), got.end()), c.log);
    expectStations(*m, c.then);
  }
}

// ------------------------------------------------------------ data both ways

TEST_F(WiotMgmtIT, StationDataGoesToItsTcpListenersOnly) {
  auto m = manager();
  add(kSta)(*m);
  online(kApA, kSta)(*m);
  add(kStaUpper)(*m);  // listed, offline
  size_t from = fence();

  const std::string data = R"({"Mac":"02:11:22:33:44:55", "Data":"t=21.5", "Seq":7})";
  m->wiotRecvData(std::string("wifiap/wiotrcv/") + kApA, data);
  // The AP part of the topic is not looked at, nor whether the station is online.
  const std::string other = R"({"Mac":"02:AA:BB:CC:DD:01","Data":"x"})";
  m->wiotRecvData(std::string("wifiap/wiotrcv/") + kApB, other);
  // Dropped: a station not in the table (MACs match exactly), bad JSON, a short topic.
  m->wiotRecvData(std::string("wifiap/wiotrcv/") + kApA, R"({"Mac":"02:aa:bb:cc:dd:01","Data":"y"})");
  m->wiotRecvData(std::string("wifiap/wiotrcv/") + kApA, R"({"Mac":"02:11:22:33:44:55","Data":5})");
  m->wiotRecvData("wifiap/wiotrc", data);
  size_t to = fence();

  EXPECT_EQ(sink_.calls(), (std::vector<std::pair<std::string, std::string>>{
                               {std::string("wiot ") + kSta, data}, {std::string("wiot ") + kStaUpper, other}}));
  EXPECT_EQ(published(from + 1, to), std::vector<Published>{});
  EXPECT_FALSE(m->FindWiotNode(kStaLower));
  Lines log = lines();
  auto has = [&](const std::string& l) { return std::count(log.begin(), log.end(), l); };
  EXPECT_EQ(has("[DEBUG] recevie wiot data: wifiap/wiotrcv/" + std::string(kApA) + ", " + data), 1);
  EXPECT_EQ(has("[ERROR] Failed to get wiot device by mac: 02:aa:bb:cc:dd:01"), 1);
  EXPECT_EQ(has("[ERROR] Invalid topic wifiap/wiotrc"), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.rfind(R"([ERROR] Failed to parse content: {"Mac":"02:11:22:33:44:55","Data":5}, error: )",
                                           0) == 0;
                          }),
            1);
}

TEST_F(WiotMgmtIT, DataForAStationGoesToItsUplinkApWithTheSendersProtocol) {
  auto m = manager();
  add(kSta)(*m);
  m->wiotDevOnline(std::string("station/online/") + kApA, staMsg(kStaLower));  // unlisted, no protocol
  size_t from = fence();

  auto sta = m->FindWiotNode(kSta);
  ASSERT_TRUE(sta);
  m->WiotSndData(sta, "http", 8080, "offline: not sent");
  online(kApB, kSta)(*m);
  size_t mid = fence();
  m->WiotSndData(sta, "http", 8080, "on");
  m->WiotSndData(m->FindWiotNode(kStaLower), "udp", 9, "\"quoted\"");
  size_t to = fence();

  EXPECT_EQ(published(from + 1, mid), std::vector<Published>{toAp(kApB, kSta, "coap", 5683, true)});
  EXPECT_EQ(published(mid + 1, to),
            (std::vector<Published>{
                {std::string("wifiap/wiotsnd/") + kApB, R"({"Mac":"02:11:22:33:44:55","Proto":"http","Port":8080,"Data":"on"})"},
                {std::string("wifiap/wiotsnd/") + kApA, R"({"Mac":"02:aa:bb:cc:dd:01","Proto":"udp","Port":9,"Data":"\"quoted\""})"}}));
  Lines log = lines();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "[DEBUG] Sent wiot data to sta (02:11:22:33:44:55), topic:wifiap/wiotsnd msg: "
                       R"({"Mac":"02:11:22:33:44:55","Proto":"http","Port":8080,"Data":"on"})"),
            1);
  for (const auto& l : log) EXPECT_EQ(l.find("offline: not sent"), std::string::npos) << l;
}

// ------------------------------------------------------------ concurrency

// The report that a station roamed from A to B races the age-out of A. Either
// order ends with the station online at B: the roam first (disable to A,
// enable to B; the age-out then finds nothing at A), or the age-out first (no
// message; the report then finds it offline and enables it at B).
TEST_F(WiotMgmtIT, RoamRacingAnApAgeOutEndsOnlineAtTheNewAp) {
  constexpr int kRounds = 300;
  auto m = manager();
  std::vector<std::string> macs;
  for (int i = 0; i < kRounds; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", i / 256, i % 256);
    macs.push_back(mac);
  }
  int roamedFirst = 0;
  for (const auto& mac : macs) {
    SCOPED_TRACE(mac);
    add(mac, "coap", 5683)(*m);
    online(kApA, mac)(*m);
    std::barrier sync(2);
    std::thread ageing([&] {
      sync.arrive_and_wait();
      m->wiotDevOfflineByAp(kApA);
    });
    sync.arrive_and_wait();
    online(kApB, mac)(*m);
    test::joinWithin(ageing, "the ageing thread");
    auto st = m->StationCopy(mac);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->UplinkApMac, kApB);
    EXPECT_EQ(st->Status, ISTATUS_DEV_ONLINE);
  }
  size_t to = fence();

  // Per station, in arrival order: the enable to A, then possibly the disable
  // to A, then the enable to B; each at most once.
  std::map<std::string, std::vector<Published>> byStation;
  for (const auto& p : published(0, to)) {
    for (const auto& mac : macs)
      if (p.payload.find('"' + mac + '"') != std::string::npos) byStation[mac].push_back(p);
  }
  for (const auto& mac : macs) {
    SCOPED_TRACE(mac);
    const auto& got = byStation[mac];
    const std::vector<Published> roam{toAp(kApA, mac, "coap", 5683, true), toAp(kApA, mac, "coap", 5683, false),
                                      toAp(kApB, mac, "coap", 5683, true)};
    const std::vector<Published> aged{toAp(kApA, mac, "coap", 5683, true), toAp(kApB, mac, "coap", 5683, true)};
    EXPECT_TRUE(got == roam || got == aged) << ::testing::PrintToString(got);
    roamedFirst += got == roam;
  }
  RecordProperty("roamedFirst", roamedFirst);
}

// Adding one MAC from several threads at once stores one record, and every
// caller gets that record.
TEST_F(WiotMgmtIT, ConcurrentAddsOfOneStationShareOneRecord) {
  auto m = manager();
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:01:00:%02X", round);
    std::vector<std::shared_ptr<WiotDevNode>> got(kThreads);
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        sync.arrive_and_wait();
        got[t] = m->AddWiotNode(mac, "p" + std::to_string(t), t);
      });
    for (auto& t : threads) test::joinWithin(t, "an adding thread");
    auto stored = m->FindWiotNode(mac);
    ASSERT_TRUE(stored) << mac;
    for (const auto& g : got) EXPECT_EQ(g, stored) << mac;
  }
}

}  // namespace
}  // namespace vemtar
