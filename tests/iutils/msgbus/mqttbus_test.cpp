// The bus without a broker: subscription list, a bus that is never started, and
// the start-up checks that end the process.

#include "iutils/msgbus/mqttbus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "iutils/msgbus/bus_test_util.h"
#include "support/broker.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace vemtar {
namespace {

using test::StdoutCapture;
using test::testLogger;
using test::waitUntil;

// Builds a subscription element at QoS at-most-once. The handler defaults to null, which the tests
// use only where it is never called.
MQTTBusElemt elem(const std::string& topic, MQTTMsgProc proc = nullptr) {
  return MQTTBusElemt{topic, QosAtMostOnce, std::move(proc)};
}

TEST(QueueTest, KeepsFirstElementOfATopicAndMatchesExactly) {
  Queue q;
  std::string got;
  // The second PushBack on the same topic is expected to return false and keep the first handler,
  // so Size counts distinct topics (2 here), not pushes.
  EXPECT_TRUE(q.PushBack(elem("a/b", [&](const std::string&, const std::string&) { got = "first"; })));
  EXPECT_FALSE(q.PushBack(elem("a/b", [&](const std::string&, const std::string&) { got = "second"; })));
  EXPECT_TRUE(q.PushBack(elem("a/c")));
  EXPECT_EQ(q.Size(), 2u);

  auto found = q.FindElemt("a/b");
  ASSERT_TRUE(found);
  found->Proc("a/b", "");
  EXPECT_EQ(got, "first");

  // Each candidate differs from "a/b" by case, a trailing slash or space, a leading space, being a
  // prefix, an MQTT wildcard, or a trailing NUL byte (built with an explicit length of 4). None
  // may match, so FindElemt compares topics exactly and does no wildcard matching.
  for (const std::string& topic : std::vector<std::string>{"A/b", "a/b/", "a/b ", " a/b", "a", "a/+", "a/#", "#", std::string("a/b\0", 4)}) {
    SCOPED_TRACE(topic);
    EXPECT_FALSE(q.FindElemt(topic));
  }
}

TEST(QueueTest, RemoveAndTraverseInOrder) {
  Queue q;
  for (const char* t : {"t/1", "t/2", "t/3"}) q.PushBack(elem(t));
  // Removing a topic that was never pushed gives an empty result and leaves the queue unchanged.
  EXPECT_FALSE(q.Remove(elem("t/4")));
  // Only the topic of the argument is used to pick the element; the returned one is the stored
  // element.
  auto removed = q.Remove(elem("t/2"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Topic, "t/2");
  std::vector<std::string> seen;
  q.Travsel([&](const MQTTBusElemt& e) { seen.push_back(e.Topic); });
  EXPECT_EQ(seen, (std::vector<std::string>{"t/1", "t/3"}));
  // A removed topic can be added again, at the end.
  q.PushBack(elem("t/2"));
  seen.clear();
  q.Travsel([&](const MQTTBusElemt& e) { seen.push_back(e.Topic); });
  EXPECT_EQ(seen, (std::vector<std::string>{"t/1", "t/3", "t/2"}));
}

TEST(QueueTest, FoundElementOutlivesItsRemoval) {
  Queue q;
  auto counter = std::make_shared<int>(0);
  q.PushBack(elem("x", [counter](const std::string&, const std::string&) { ++*counter; }));
  // The element found before Remove is expected to stay callable after it, with its captured
  // counter still alive.
  auto found = q.FindElemt("x");
  q.Remove(elem("x"));
  ASSERT_TRUE(found);
  found->Proc("x", "");
  EXPECT_EQ(*counter, 1);
}

TEST(MQTTBusTest, NeverStartedBusPrintsNoticePerPublishAndRecordsNothing) {
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = "127.0.0.1";
  // Nothing listens on port 1, but this bus is never started, so no connection is tried.
  conf->Port = 1;
  test::TestBus bus;
  bus.Init(conf, testLogger());
  EXPECT_EQ(bus.status(), ISTATUS_INITIALIZED);
  EXPECT_EQ(bus.GetConf(), conf);

  StdoutCapture out;
  // Subscribe and Unsubscribe print nothing on a bus that was never started. Each of the three
  // Publish calls prints one notice, so the capture holds exactly three lines.
  bus.Subscribe(elem("a/b", [](const std::string&, const std::string&) {}));
  bus.Unsubscribe({"a/b"});
  for (int i = 0; i < 3; ++i) bus.Publish("a/b", QosAtMostOnce, "x");
  EXPECT_EQ(out.stop(), "mqtt client does not exist!\nmqtt client does not exist!\nmqtt client does not exist!\n");
  EXPECT_FALSE(bus.IsConnected());
}

TEST(MQTTBusTest, SecondInitKeepsTheFirstConf) {
  auto first = std::make_shared<MQTTConf>();
  auto second = std::make_shared<MQTTConf>();
  test::TestBus bus;
  bus.Init(first, testLogger());
  // The second Init is expected to be ignored, so GetConf still returns the first pointer.
  bus.Init(second, testLogger());
  EXPECT_EQ(bus.GetConf(), first);
}

TEST(MQTTBusTest, InitWithoutLoggerMakesItsOwn) {
  test::TestBus bus;
  // A null logger is accepted; the bus still reaches ISTATUS_INITIALIZED.
  bus.Init(std::make_shared<MQTTConf>(), nullptr);
  EXPECT_EQ(bus.status(), ISTATUS_INITIALIZED);
}

TEST(MQTTBusTest, SecondStartLogsAndChangesNothing) {
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = "127.0.0.1";
  conf->Port = 1;  // nothing listens: the connect thread just keeps trying
  conf->WaitConnect = 1;
  test::TestBus bus;
  bus.Init(conf, testLogger());
  bus.Start();
  StdoutCapture out;
  // Only this second Start is captured. It is expected to print the running notice once and leave
  // the status as it was.
  bus.Start();
  EXPECT_EQ(out.count("[INFO] MQTT is running!"), 1);
  EXPECT_EQ(bus.status(), ISTATUS_RUNING);
}

// Start-up failures end the process (status 2, the line on standard error).
class MQTTBusDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a freshly started copy of the test binary instead
  // of forking the current process. That matters because earlier tests may leave bus threads
  // running.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // If Start does not end the process, the bus is destroyed on return and the death assertion
  // fails.
  static void startWith(std::shared_ptr<MQTTConf> conf) {
    MQTTBus bus;
    bus.Init(std::move(conf), test::testLogger());
    bus.Start();
  }
};

TEST_F(MQTTBusDeathTest, InitWithoutConf) {
  EXPECT_EXIT(
      {
        MQTTBus bus;
        bus.Init(nullptr, testLogger());
      },
      ::testing::ExitedWithCode(2), "There is no config for mqtt!");
}

TEST_F(MQTTBusDeathTest, StartBeforeInit) {
  EXPECT_EXIT(
      {
        MQTTBus bus;
        bus.Start();
      },
      ::testing::ExitedWithCode(2), "MQTT does not initialized!");
}

TEST_F(MQTTBusDeathTest, NegativeBufSize) {
  auto conf = std::make_shared<MQTTConf>();
  // The check is made by Start, not by Init, so startWith must run both.
  conf->BufSize = -1;
  EXPECT_EXIT(startWith(conf), ::testing::ExitedWithCode(2), "BufSize -1 is negative");
}

TEST_F(MQTTBusDeathTest, UnusableTlsFiles) {
  // The fixture's certificates, made with the openssl command; no broker runs.
  test::BrokerOptions opts;
  opts.tls = true;
  opts.start = false;
  // With start false, only the certificate files are made; no mosquitto process runs.
  test::Broker files(opts);
  const test::TlsFiles& tls = files.tls();
  test::TempDir dir;
  // An empty file, a file holding only a private key, a text file, and a path that is named but
  // never written.
  std::string empty = dir.write("empty.pem", "");
  std::string keyOnly = dir.write("keyonly.pem", test::readFile(tls.keyFile));
  std::string text = dir.write("text.pem", "not a certificate\n");
  std::string missing = dir.file("missing.pem");

  // A threadsafe death test runs the test again in a new process, with new
  // temporary directories: the expected texts leave the paths open.
  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string expected;  // regular expression
  };
  const Case cases[] = {
      {"missing certificate", missing, tls.keyFile, tls.caFile,
       "failed to load certificate: open /.*/missing\\.pem: No such file or directory"},
      {"missing key", tls.certFile, missing, tls.caFile,
       "failed to load certificate: open /.*/missing\\.pem: No such file or directory"},
      {"key of another certificate", tls.certFile, dir.write("other.key", test::readFile(files.dir() + "/server.key")),
       tls.caFile, "failed to load certificate: private key does not match public key"},
      {"certificate file without certificate", keyOnly, tls.keyFile, tls.caFile,
       "failed to load certificate: no PEM certificate in /.*/keyonly\\.pem"},
      {"missing CA file", tls.certFile, tls.keyFile, missing,
       "Unable to read CAFile open /.*/missing\\.pem: No such file or directory"},
      {"CA file is a directory", tls.certFile, tls.keyFile, dir.path(), "Unable to read CAFile read /.*: Is a directory"},
      {"empty CA file", tls.certFile, tls.keyFile, empty, "failed to parse root certificate"},
      {"CA file holds only a key", tls.certFile, tls.keyFile, keyOnly, "failed to parse root certificate"},
      {"CA file holds text", tls.certFile, tls.keyFile, text, "failed to parse root certificate"},
  };
  // Each case runs in its own child process, and SCOPED_TRACE names the case that fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = std::make_shared<MQTTConf>();
    conf->Host = "127.0.0.1";
    conf->Port = 1;
    conf->TlsAuth = true;
    conf->CertFile = c.cert;
    conf->CertKey = c.key;
    conf->CAFile = c.ca;
    EXPECT_EXIT(startWith(conf), ::testing::ExitedWithCode(2), c.expected);
  }
}

// TlsAuth is left unset, so the nonexistent paths must not be opened: Start is expected to succeed
// rather than exit with status 2.
TEST(MQTTBusTlsTest, NoTlsFileIsReadWithoutTlsAuth) {
  auto conf = std::make_shared<MQTTConf>();
  conf->Host = "127.0.0.1";
  conf->Port = 1;
  conf->CertFile = "/nonexistent/cert.pem";
  conf->CertKey = "/nonexistent/key.pem";
  conf->CAFile = "/nonexistent/ca.pem";
  test::TestBus bus;
  bus.Init(conf, testLogger());
  bus.Start();
  EXPECT_EQ(bus.status(), ISTATUS_RUNING);
}

// The byte budget of the outbox and the backlog: a take succeeds exactly when
// the cost fits beside what is taken, whatever its size.
TEST(ByteBudgetTest, TakesOnlyWhatFits) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  struct Case {
    const char* name;
    size_t limit;
    size_t taken;  // before the take
    size_t cost;
    bool fits;
  };
  // In the wrap-around case, 10 + (kMax - 5) in size_t is kMax + 5, which wraps to 4, well under
  // 1000. Its expected false means the take must not be judged on the wrapped sum. A cost of 0
  // fits even when used equals the limit.
  const Case cases[] = {
      {"fits", 1000, 100, 200, true},
      {"fits exactly", 1000, 800, 200, true},
      {"one byte over", 1000, 801, 200, false},
      {"full", 1000, 1000, 1, false},
      {"larger than the limit", 1000, 0, 1001, false},
      {"would wrap around", 1000, 10, kMax - 5, false},
      {"empty cost when full", 1000, 1000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBudget budget(c.limit);
    // Every taken value in the table is at most the limit, so this set-up take must succeed.
    ASSERT_TRUE(budget.TryTake(c.taken));
    EXPECT_EQ(budget.TryTake(c.cost), c.fits);
    // A refused take must leave used exactly as before.
    EXPECT_EQ(budget.used.load(), c.taken + (c.fits ? c.cost : 0));
  }
}

// A message that never fits must not make a concurrent one that does look too
// big, and every take given back leaves the budget where it was.
TEST(ByteBudgetTest, ConcurrentTakesOfMessagesThatDoNotFitNeverCrowdOutOnesThatDo) {
  ByteBudget budget(1000);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> attempts{0};
  std::thread large([&] {
    while (!done.load()) {
      // 5000 exceeds the whole limit of 1000, so every attempt must fail, however often it is
      // repeated.
      EXPECT_FALSE(budget.TryTake(5000));
      ++attempts;
    }
  });
  // Waits until the large thread has made more than a thousand attempts, so that both threads
  // overlap. If it never gets there the loop is skipped, and the ASSERT after the join fails.
  const bool running = waitUntil([&] { return attempts.load() > 1000; });
  size_t refused = 0;
  for (int i = 0; running && i < 200000; ++i) {
    // 100 always fits alone, and the only other taker must always be refused. Any refusal here
    // therefore means the large thread's attempt showed up in the shared count.
    if (budget.TryTake(100)) {
      budget.Give(100);
    } else {
      ++refused;
    }
  }
  // Set before the join so that the large thread's loop can end.
  done = true;
  test::joinWithin(large, "the thread taking too large a cost");
  ASSERT_TRUE(running);
  EXPECT_EQ(refused, 0u);
  // Every successful take of 100 was given back, and the refused large takes added nothing, so
  // used must be back at 0.
  EXPECT_EQ(budget.used.load(), 0u);
}

}  // namespace
}  // namespace vemtar
