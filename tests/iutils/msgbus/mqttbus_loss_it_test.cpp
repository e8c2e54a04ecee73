// Losses of the link while the broker stays up, made by a proxy between the bus
// and a real mosquitto: nothing made before a loss goes out after it, a loss
// costs the broker one new connection and no more, and the client library does
// not keep memory for each loss.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "iutils/msgbus/bus_test_util.h"
#include "iutils/msgbus/mqttbus.h"
#include "support/broker.h"
#include "support/logcapture.h"
#include "support/proxy.h"
#include "support/wait.h"

// The client library's count of the memory it has allocated and not freed;
// exported by the library, absent from its headers.
extern "C" {
struct heap_info {
  size_t current_size;
  size_t max_size;
};
heap_info* Heap_get_info(void);
}

namespace vemtar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Broker;
using test::confFor;
using test::occurrences;
using test::ProxyOptions;
using test::TcpProxy;
using test::testLogger;
using test::waitUntil;

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A client of the library with its own reconnect on would retry a lost
// connection within about a second (the bus's MaxReconnInl of 1 s, see
// confFor; measured: 0.1 to 0.95 s after the loss), and cannot once it is
// destroyed. After a loss the test waits until the bus is connected again,
// then as long again as that took, at least one retry interval, and in all at
// least kLibraryRetryShows.
constexpr auto kLibraryRetryShows = 2s;
constexpr auto kLibraryRetryInterval = 1s;

// Another bus of the process, straight to the broker, that publishes every
// 20 ms and receives what it publishes: the client library serves every client
// of a process on the same threads, and in the service those threads always
// have traffic to handle.
class BusyNeighbour {
 public:
  static constexpr const char* kTopic = "loss/neighbour";

  explicit BusyNeighbour(const Broker& broker) {
    bus_.Init(confFor(broker), testLogger());
    bus_.Start();
    bus_.Subscribe(MQTTBusElemt{kTopic, QosAtMostOnce,
                                [n = received_](const std::string&, const std::string&) { n->fetch_add(1); }});
    thread_ = std::thread([this] {
      for (uint64_t i = 0; !stop_.load(); ++i) {
        bus_.Publish(kTopic, QosAtMostOnce, std::to_string(i));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~BusyNeighbour() {
    stop_ = true;
    test::joinWithin(thread_, "the neighbour's publisher thread");
  }
  uint64_t received() const { return received_->load(); }

 private:
  test::TestBus bus_;
  std::shared_ptr<std::atomic<uint64_t>> received_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct TrialResult {
  struct Connection {
    Clock::duration after{};  // from the loss to its accept
    uint64_t bytes = 0;       // the bus sent on it
    size_t stale = 0;         // publications made before the loss among them
  };
  std::vector<Connection> later;  // the connections accepted after the loss
  uint64_t firstBytes = 0;        // the bus sent on its first connection
  Clock::duration publishing{};   // from the first publication to the loss
  Clock::duration reconnect{};    // from the loss until the bus was connected again
  Clock::duration total{};

  size_t stale() const {
    size_t n = 0;
    for (const auto& c : later) n += c.stale;
    return n;
  }
  std::string connections() const {
    std::string out;
    for (const auto& c : later) {
      out += (out.empty() ? "" : "; ") + std::to_string(ms(c.after)) + " ms after the loss, " +
             std::to_string(c.bytes) + " bytes, " + std::to_string(c.stale) + " publication(s) from before it";
    }
    return out;
  }
};

// One trial: a new bus (so the loss is one of its first connection) publishes through a proxy without pause, as the service does
// before, during and after a loss, with large publications among the small
// ones before it, so that the link is in the middle of a write and the library
// holds more when the proxy resets it, at a moment drawn by the caller. Every
// publication carries the mark of the phase it was made in; the phase
// changes, under the lock every publication is made under, before the reset,
// so a publication with the first mark was made before the loss.
void runTrial(const Broker& broker, std::shared_ptr<MQTTConf> conf, int trial, Clock::duration publishFor,
              TrialResult& r) {
  const auto t0 = Clock::now();
  TcpProxy proxy(broker.host(), broker.port());
  conf->Port = proxy.port();
  test::TestBus bus;
  bus.Init(conf, testLogger());
  bus.Start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 30s)) << "trial " << trial << ": never connected";
  ASSERT_EQ(proxy.accepted(), 1u);

  const auto mark = [&](int phase) { return "<" + std::to_string(trial) + "@" + std::to_string(phase) + ">"; };
  const std::string before = mark(0);
  const std::string after = mark(1);
  // Marked throughout, so that any piece of it that goes out again is seen.
  constexpr size_t kLarge = 4u << 20;
  std::string large;
  while (large.size() < kLarge) large += before;
  // Enough queued that the link never runs dry before the loss.
  constexpr size_t kKeepQueued = 3 * kLarge;

  std::mutex phaseM;  // held while a publication is marked and published
  std::atomic<int> phase{0};
  std::jthread publisher([&](std::stop_token stop) {
    for (uint64_t i = 0; !stop.stop_requested(); ++i) {
      // Copied outside the lock: the reset waits for one Publish call at most.
      std::string next;
      if (phase.load() == 0 && bus.outboxForTest().first < kKeepQueued) next = large;
      {
        std::lock_guard lk(phaseM);
        const bool lost = phase.load() != 0;
        bus.Publish("loss/small", QosAtMostOnce, (lost ? after : before) + std::to_string(i));
        if (!lost && !next.empty()) bus.Publish("loss/large", QosAtMostOnce, std::move(next));
      }
      std::this_thread::sleep_for(200us);
    }
  });
  const auto publishing = Clock::now();
  std::this_thread::sleep_for(publishFor);
  {
    std::lock_guard lk(phaseM);
    phase = 1;
  }
  proxy.reset();
  const auto lossAt = Clock::now();
  r.publishing = lossAt - publishing;
  r.firstBytes = proxy.forwardedBytes(0);

  // The loss is seen and mended; then long enough for a lost client that
  // still exists to retry.
  ASSERT_TRUE(waitUntil([&] { return !bus.IsConnected(); }, 30s)) << "trial " << trial << ": loss not seen";
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 60s)) << "trial " << trial << ": never reconnected";
  const auto reconnectedAt = Clock::now();
  r.reconnect = reconnectedAt - lossAt;
  std::this_thread::sleep_until(std::max<Clock::time_point>(
      lossAt + kLibraryRetryShows, reconnectedAt + std::max<Clock::duration>(kLibraryRetryInterval, r.reconnect)));

  // What is made now goes out on the new connection, so the proxy's record of
  // the later connections holds what the bus sent after the loss.
  ASSERT_TRUE(waitUntil(
      [&] {
        const size_t n = proxy.accepted();
        return n > 1 && proxy.forwardedContains(n - 1, after);
      },
      30s, 50ms))
      << "trial " << trial << ": nothing went out after the loss";
  publisher.request_stop();
  {
    test::Watchdog w("the trial's publisher thread", test::kStepLimit);
    publisher.join();
  }
  proxy.sync();
  const size_t conns = proxy.accepted();
  for (size_t c = 1; c < conns; ++c) {
    TrialResult::Connection later;
    later.after = proxy.acceptedAt(c) - lossAt;
    later.bytes = proxy.forwardedBytes(c);
    const std::string sent = proxy.forwarded(c);
    // A QoS 0 publication's payload follows its topic at once.
    if (sent.find(before) != std::string::npos) {
      later.stale =
          std::max<size_t>(1, occurrences(sent, "loss/small" + before) + occurrences(sent, "loss/large" + before));
    }
    r.later.push_back(later);
  }
  bus.Stop();
  r.total = Clock::now() - t0;
}

// When the link of a bus's first connection is lost while the broker stays
// up, the bus, not the library, must make the one new connection, and nothing
// the lost client still held may reach the broker, on that connection or on
// any other. A client of the library that retried on its own would race with
// the bus's destroy of it, so the loss is repeated on many new buses, each
// lost at its own moment.
TEST(MQTTBusLossIT, LossOfTheFirstConnectionWithTheBrokerUpSendsNothingOldAndConnectsOnce) {
  Broker broker;
  BusyNeighbour neighbour(broker);
  ASSERT_TRUE(waitUntil([&] { return neighbour.received() > 0; }, 30s)) << "the neighbour bus does not work";

  // With the library's own retries on, a retry before the bus destroyed the
  // client was measured in about one loss in ten: fifty losses would all miss
  // it with a chance of 0.9^50, about 0.5 %.
  constexpr int kTrials = 50;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> publishMs(100, 400);
  std::printf("loss trials: seed %u\n", seed);

  std::vector<std::string> stale, extra;
  const auto t0 = Clock::now();
  for (int trial = 0; trial < kTrials; ++trial) {
    TrialResult r;
    ASSERT_NO_FATAL_FAILURE(runTrial(broker, confFor(broker), trial, std::chrono::milliseconds(publishMs(rng)), r));
    std::printf("loss trial %d: lost after %lld ms of publishing (%llu bytes sent), connected again after %lld ms, "
                "%zu new connection(s) (%s); %lld ms in all\n",
                trial, ms(r.publishing), static_cast<unsigned long long>(r.firstBytes), ms(r.reconnect),
                r.later.size(), r.connections().c_str(), ms(r.total));
    std::fflush(stdout);
    const std::string line = "trial " + std::to_string(trial) + ": " + r.connections();
    if (r.stale() > 0) stale.push_back(line);
    if (r.later.size() != 1) extra.push_back(line);
  }
  std::printf("loss trials: %zu of %d sent publications made before the loss after it, %zu of %d made other than "
              "one new connection; %lld ms per trial\n",
              stale.size(), kTrials, extra.size(), kTrials, ms((Clock::now() - t0) / kTrials));
  const auto list = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "\n  " + s;
    return out;
  };
  EXPECT_TRUE(stale.empty()) << stale.size() << " of " << kTrials
                             << " losses were followed by publications made before them (seed " << seed
                             << "):" << list(stale);
  EXPECT_TRUE(extra.empty()) << extra.size() << " of " << kTrials
                             << " losses were followed by other than one new connection (seed " << seed
                             << "):" << list(extra);
}

// What the client library holds in memory now. Read while no client of this
// process is being made or destroyed; the count covers every client.
size_t libraryHeap() { return Heap_get_info()->current_size; }

// The library's count once it has stopped moving: a connection just made may
// still be finishing its bookkeeping.
size_t settledLibraryHeap() {
  size_t last = libraryHeap();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    const size_t now = libraryHeap();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// A loss that finds the library's queue full costs the library nothing: the
// publications it held are freed with the client that held them, and the one
// whose write the loss cut short, which the library keeps among its pending
// writes, is freed at its next completed write, which needs the library to go
// on running. The proxy stalls the link until the library holds a full window
// of publications, one of them half written, then resets it; after each
// reconnect publications flow again. The bus is alone in the process, so its
// client is the library's only one unless the bus keeps the library alive.
TEST(MQTTBusLossIT, LibraryMemoryStaysFlatOverLossesThatFindItsQueueFull) {
  Broker broker;
  ProxyOptions popts;
  popts.clientRcvBuf = 64 * 1024;  // a stall fills the bus's socket soon
  TcpProxy proxy(broker.host(), broker.port(), popts);

  const size_t heapAtStart = libraryHeap();
  auto conf = confFor(broker);
  conf->Port = proxy.port();
  test::TestBus bus;
  bus.Init(conf, testLogger());
  // Publications the send thread has taken up for the library: with the
  // window full, all but the one waiting for room are held by the library.
  auto taken = std::make_shared<std::atomic<uint64_t>>(0);
  // The most the client's store held at a handover: the library stores each
  // publication it takes until it has written it, so never more than it may
  // hold.
  auto stored = std::make_shared<std::atomic<size_t>>(0);
  // Likewise the tokens the bus keeps until the library has let go of them.
  auto tokens = std::make_shared<std::atomic<size_t>>(0);
  bus.setSendHookForTest([taken, stored, tokens, &bus](const MQTTSendMsg&) {
    taken->fetch_add(1);
    const auto raise = [](std::atomic<size_t>& most, size_t now) {
      for (size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
    };
    raise(*stored, bus.storeForTest().first);
    raise(*tokens, bus.tokensForTest());
  });
  bus.Start();
  ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 30s));
  // The count is what it claims to be: a connected client takes memory.
  ASSERT_GT(libraryHeap(), heapAtStart);
  const size_t storesAtStart = bus.storeForTest().second;
  ASSERT_GE(Heap_get_info()->max_size, libraryHeap());

  constexpr int kLosses = 11;       // ten between the first measurement and the last
  constexpr uint64_t kWindow = 64;  // publications the bus lets the library hold
  constexpr size_t kPayload = 4000;
  const std::string payload(kPayload, 'q');
  std::vector<size_t> heapAfter;
  std::vector<long long> lossMs, reconnectMs;
  // Stalls the link and publishes until the socket buffers are full and the
  // library holds a whole window, one publication of it half written, with
  // the next one waiting for room; nothing may be lost meanwhile.
  const auto fillStalled = [&] {
    // Quiet: every earlier publication has ended, sent or lost.
    ASSERT_TRUE(waitUntil([&] { return bus.outboxForTest().first == 0; }, 30s));
    const uint64_t taken0 = taken->load(), sent0 = bus.sentForTest(), lost0 = bus.outboxForTest().second;
    const auto held = [&] {
      const uint64_t lost = bus.outboxForTest().second - lost0;
      return taken->load() - taken0 - (bus.sentForTest() - sent0) - lost;
    };
    proxy.stall();
    uint64_t published = 0;
    while (held() < kWindow + 1) {
      ASSERT_LT(published, 200000u) << "the library never held a full window";
      for (int i = 0; i < 64; ++i) bus.Publish("loss/full", QosAtMostOnce, payload);
      published += 64;
      waitUntil([&] { return held() >= kWindow + 1 || bus.outboxForTest().first < kWindow * kPayload; }, 10s, 1ms);
    }
    ASSERT_EQ(bus.outboxForTest().second, lost0) << "publications were lost while the link was only stalled";
  };
  for (int loss = 0; loss < kLosses; ++loss) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    const auto t0 = Clock::now();
    ASSERT_NO_FATAL_FAILURE(fillStalled());
    ASSERT_TRUE(bus.IsConnected());
    proxy.reset();
    const auto lossAt = Clock::now();
    proxy.resume();
    ASSERT_TRUE(waitUntil([&] { return !bus.IsConnected(); }, 30s)) << "loss not seen";
    ASSERT_TRUE(waitUntil([&] { return bus.IsConnected(); }, 60s)) << "never reconnected";
    reconnectMs.push_back(ms(Clock::now() - lossAt));
    // Publications flow again on the new connection, a write of them taken
    // only in part and then completed, as a busy link has them.
    const uint64_t lostBefore = bus.outboxForTest().second;
    ASSERT_NO_FATAL_FAILURE(fillStalled());
    proxy.resume();
    ASSERT_TRUE(waitUntil([&] { return bus.outboxForTest().first == 0; }, 30s)) << bus.outboxForTest().first;
    ASSERT_EQ(bus.outboxForTest().second, lostBefore) << "publications after the reconnect were lost";
    // The store lets go of what the library wrote, and went with the lost
    // client.
    EXPECT_TRUE(waitUntil([&] { return bus.storeForTest().first == 0; }, 10s))
        << bus.storeForTest().first << " items stored once every publication ended";
    EXPECT_EQ(bus.storeForTest().second, storesAtStart) << "stores alive";
    heapAfter.push_back(settledLibraryHeap());
    lossMs.push_back(ms(Clock::now() - t0));
  }
  std::string series;
  for (size_t i = 0; i < heapAfter.size(); ++i) {
    series += "\n  after loss " + std::to_string(i) + ": " + std::to_string(heapAfter[i]) + " bytes";
    if (i > 0) series += " (" + std::to_string(static_cast<long long>(heapAfter[i]) -
                                               static_cast<long long>(heapAfter[i - 1])) + ")";
    series += ", connected again " + std::to_string(reconnectMs[i]) + " ms after the loss, loss took " +
              std::to_string(lossMs[i]) + " ms";
  }
  std::printf("library memory:%s\nmost items stored at once: %zu, most tokens kept: %zu\n", series.c_str(),
              stored->load(), tokens->load());
  EXPECT_LE(stored->load(), kWindow) << "the store held more than the library may";
  // The hold looks for tokens to let go once it has twice as many as it kept
  // at its last look, or 128: the window, the last connect and a request or
  // two stay, so never more than twice 128.
  EXPECT_LE(tokens->load(), 256u) << "the bus keeps tokens the library let go of";
  // A publication the library keeps takes its payload and some 150 bytes
  // (measured: 4 144 with a 4 000-byte payload). It is freed at a later
  // write that the socket took only in part and then completed; on a loaded
  // machine a round of publications may have had no such write, so a few
  // more rounds are made before the count must be back at the lowest seen
  // after a loss, to within the bookkeeping of a connection (less than one
  // publication). A library that was ended by a loss never frees them.
  constexpr size_t kOnePublication = kPayload + 144;
  const size_t base = *std::min_element(heapAfter.begin(), heapAfter.end());
  size_t last = heapAfter.back();
  for (int round = 0; round < 5 && last >= base + kOnePublication; ++round) {
    ASSERT_NO_FATAL_FAILURE(fillStalled());
    proxy.resume();
    ASSERT_TRUE(waitUntil([&] { return bus.outboxForTest().first == 0; }, 30s)) << bus.outboxForTest().first;
    last = settledLibraryHeap();
    std::printf("library memory after another round of publications: %zu bytes\n", last);
  }
  EXPECT_LT(last, base + kOnePublication) << "the library's memory grew by " << (last - base) << " bytes over "
                                          << kLosses << " losses:" << series;
}

}  // namespace
}  // namespace vemtar
