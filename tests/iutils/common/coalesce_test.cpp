/*
 * Tests CoalescedJob through its public calls: requests made while a run is held fold into one
 * later run, and concurrent requesters are all covered by a run that starts after them. They also
 * check that requests made before Start or before Stop are still served, and that a throwing run
 * is logged without blocking later runs. Gate gives each test a job it can hold mid-run and
 * records the counter each run saw. The usual order is close, Request, waitInside, change the
 * value, Request again, then open.
 */
#include "iutils/common/coalesce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/logcapture.h"
#include "support/watchdog.h"

using namespace std::chrono_literals;

namespace vemtar {
namespace {

// A job that can be held inside a run, and that records the value of a
// counter at the start of every run.
class Gate {
 public:
  void job() {
    // Records the value and enters under the lock, then notifies so waitInside wakes before the
    // run blocks on open_.
    std::unique_lock lk(m_);
    seen_.push_back(value.load());
    ++inside_;
    cv_.notify_all();
    // Bounded: a test that ends early must not leave the job's Stop waiting on it.
    cv_.wait_for(lk, test::kStepLimit, [&] { return open_; });
    --inside_;
  }
  void close() {
    // No notify needed: only job waits on open_, and it waits for true.
    std::lock_guard lk(m_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lk(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool waitInside() {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 5s, [&] { return inside_ > 0; });
  }
  std::vector<int> seen() {
    std::lock_guard lk(m_);
    return seen_;
  }
  std::atomic<int> value{0};

 private:
  std::mutex m_;  // guards the fields below
  std::condition_variable cv_;
  bool open_ = true;
  int inside_ = 0;
  std::vector<int> seen_;
};

TEST(CoalescedJobTest, RequestsDuringARunFoldIntoOneNextRunThatSeesThemAll) {
  Gate gate;
  CoalescedJob job("test job", [&] { gate.job(); }, nullptr);
  job.Start();
  gate.close();
  gate.value = 1;
  job.Request();
  ASSERT_TRUE(gate.waitInside());
  // While the first run is held, a burst of changes, each with its request.
  for (int i = 2; i <= 50; ++i) {
    gate.value = i;
    job.Request();
  }
  gate.open();
  ASSERT_TRUE(job.Flush(5s));
  // The first run saw 1. The 49 requests made while it was held fold into one run that sees the
  // last value, 50, so there are two runs.
  EXPECT_EQ(gate.seen(), (std::vector<int>{1, 50}));
  EXPECT_EQ(job.runs(), 2u);
}

TEST(CoalescedJobTest, ConcurrentRequestersAreAllCoveredByARunStartedAfterThem) {
  std::atomic<int> latest{0};
  std::atomic<int> lastSeen{-1};
  CoalescedJob job("test job", [&] { lastSeen = latest.load(); }, nullptr);
  job.Start();
  std::vector<std::thread> threads;
  std::atomic<int> next{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The CAS loop only raises latest, so it ends at the highest value, 4 threads × 2000 =
        // 8000, whatever the interleaving.
        int v = ++next;
        int cur = latest.load();
        while (cur < v && !latest.compare_exchange_weak(cur, v)) {
        }
        job.Request();
      }
    });
  }
  for (auto& t : threads) test::joinWithin(t, "a requester thread");
  ASSERT_TRUE(job.Flush(5s));
  EXPECT_EQ(lastSeen.load(), 8000);
  // Fewer runs than the 8000 requests shows that requests were folded together.
  EXPECT_LT(job.runs(), 8000u);
}

TEST(CoalescedJobTest, RequestsBeforeStartAndBeforeStopAreServed) {
  std::atomic<int> runs{0};
  {
    CoalescedJob job("test job", [&] { ++runs; }, nullptr);
    job.Request();
    job.Request();
    EXPECT_FALSE(job.Flush(10ms));  // not started: nothing runs
    EXPECT_EQ(runs.load(), 0);
    job.Start();
    ASSERT_TRUE(job.Flush(5s));
    EXPECT_EQ(runs.load(), 1);
  }
  Gate gate;
  CoalescedJob job("test job", [&] { gate.job(); }, nullptr);
  job.Start();
  gate.close();
  job.Request();
  ASSERT_TRUE(gate.waitInside());
  gate.value = 7;
  job.Request();
  // Stop runs on its own thread because it waits for the held run. Once the gate opens, seen shows
  // that the request made before Stop still ran and saw 7.
  std::thread stopper([&] { job.Stop(); });
  gate.open();
  test::joinWithin(stopper, "the thread stopping the job", test::kStopLimit);
  EXPECT_EQ(gate.seen(), (std::vector<int>{0, 7}));
}

TEST(CoalescedJobTest, AThrowingRunIsLoggedAndTheNextOneRuns) {
  test::StdoutCapture capture;
  std::atomic<int> runs{0};
  CoalescedJob job("flaky job", [&] {
    if (++runs == 1) throw std::runtime_error("disk on fire");
  }, test::testLogger());
  job.Start();
  job.Request();
  ASSERT_TRUE(job.Flush(5s));
  job.Request();
  ASSERT_TRUE(job.Flush(5s));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(capture.waitFor("[ERROR] flaky job failed: disk on fire"));
}

}  // namespace
}  // namespace vemtar
