#include "iutils/common/periodic.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/logcapture.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace vemtar {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicRunnerTest, RunsPassesOnItsThreadAndStopsAtOnce) {
  std::atomic<int> n{0};
  std::atomic<bool> otherThread{false};
  auto caller = std::this_thread::get_id();
  PeriodicRunner r("count", 10ms, [&] {
    otherThread = std::this_thread::get_id() != caller;
    ++n;
  }, test::testLogger());
  r.Start();
  EXPECT_TRUE(test::waitUntil([&] { return n.load() >= 3; }, 5s));
  EXPECT_TRUE(otherThread.load());
  auto before = std::chrono::steady_clock::now();
  {
    test::Watchdog w("stopping the runner", test::kStopLimit);
    r.Stop();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  int after = n.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(n.load(), after) << "no pass after Stop";
}

TEST(PeriodicRunnerTest, FirstPassAtOnceOrAfterOnePeriod) {
  std::atomic<int> soon{0}, late{0};
  PeriodicRunner atOnce("soon", 1h, [&] { ++soon; }, test::testLogger(), PeriodicRunner::FirstPass::AtOnce);
  PeriodicRunner afterPeriod("late", 1h, [&] { ++late; }, test::testLogger());
  atOnce.Start();
  afterPeriod.Start();
  EXPECT_TRUE(test::waitUntil([&] { return soon.load() == 1; }, 5s));
  EXPECT_EQ(late.load(), 0);
  // A pass on demand runs on the runner and is done when the call returns.
  EXPECT_TRUE(afterPeriod.RunNowForTest());
  EXPECT_EQ(late.load(), 1);
}

// A pass that throws is logged; the next tick comes as usual.
TEST(PeriodicRunnerTest, ExceptionInAPassIsLoggedAndTheRunnerGoesOn) {
  test::StdoutCapture out;
  std::atomic<int> n{0};
  PeriodicRunner r("flaky", 1h, [&] {
    if (++n == 1) throw std::runtime_error("boom");
  }, test::testLogger());
  r.Start();
  EXPECT_TRUE(r.RunNowForTest());
  EXPECT_TRUE(r.RunNowForTest());
  EXPECT_EQ(n.load(), 2);
  EXPECT_TRUE(out.waitFor("[test][ERROR] flaky pass failed: boom"));
}

// An overlong pass does not leave a backlog of ticks to run back to back. The
// passes note their own times, so the window is that of the slow pass and the
// 15 ms after it, however late this thread sees either.
TEST(PeriodicRunnerTest, MissedTicksAreDropped) {
  using Clock = std::chrono::steady_clock;
  std::mutex m;
  std::vector<Clock::time_point> starts;  // guarded by m
  Clock::time_point slowEnd{};            // guarded by m
  PeriodicRunner r("slow", 10ms, [&] {
    std::unique_lock lk(m);
    starts.push_back(Clock::now());
    if (starts.size() > 1) return;
    lk.unlock();
    std::this_thread::sleep_for(200ms);
    lk.lock();
    slowEnd = Clock::now();
  }, test::testLogger());
  r.Start();
  Clock::time_point windowEnd;
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard lk(m);
    windowEnd = slowEnd + 15ms;
    return slowEnd != Clock::time_point{};
  }, 5s));
  std::this_thread::sleep_until(windowEnd);
  {
    test::Watchdog w("stopping the runner", test::kStopLimit);
    r.Stop();
  }
  // 20 ticks fell into the slow pass; at most a couple of passes follow it.
  std::lock_guard lk(m);
  EXPECT_LE(std::count_if(starts.begin(), starts.end(), [&](Clock::time_point t) { return t < windowEnd; }), 4);
}

// Pass starts on a manual clock, each pass taking one second of it: on the grid
// passes start a period apart, after a pass the next starts a period after it
// ended.
TEST(PeriodicRunnerTest, SchedulesOnTheGridOrAfterEachPass) {
  struct Case {
    PeriodicRunner::Schedule schedule;
    std::vector<double> starts;
  };
  for (const auto& c : {Case{PeriodicRunner::Schedule::Grid, {0, 6, 12, 18}},
                        Case{PeriodicRunner::Schedule::AfterPass, {0, 7, 14, 21}}}) {
    SCOPED_TRACE(c.schedule == PeriodicRunner::Schedule::Grid ? "grid" : "after pass");
    ManualClock clock;
    std::mutex m;
    std::vector<double> starts;
    PeriodicRunner r("timed", 6s, [&] {
      {
        std::lock_guard lk(m);
        starts.push_back(std::chrono::duration<double>(clock.now().time_since_epoch()).count());
      }
      clock.Advance(1s);
    }, test::testLogger(), PeriodicRunner::FirstPass::AtOnce, c.schedule);
    r.SetClockForTest(&clock);
    r.Start();
    for (int i = 0; i < 100 && r.passes() < c.starts.size(); ++i) {
      ASSERT_TRUE(clock.Settle());
      clock.Advance(500ms);
    }
    ASSERT_TRUE(clock.Settle());
    std::lock_guard lk(m);
    EXPECT_EQ(starts, c.starts);
  }
}

// Work that must follow a pass due about now has the pass run first, once.
TEST(PeriodicRunnerTest, APassDueSoonRunsFirstOnRequestAndOnlyOnce) {
  ManualClock clock;
  std::atomic<int> n{0};
  PeriodicRunner r("first", 5s, [&] { ++n; }, test::testLogger(), PeriodicRunner::FirstPass::AfterPeriod,
                   PeriodicRunner::Schedule::AfterPass);
  EXPECT_FALSE(r.RunIfDueWithin(1h)) << "not running yet";
  r.SetClockForTest(&clock);
  r.Start();
  EXPECT_FALSE(r.RunIfDueWithin(1s)) << "due in 5 s";
  clock.Advance(4500ms);
  ASSERT_TRUE(clock.Settle());
  EXPECT_EQ(n.load(), 0);
  EXPECT_TRUE(r.RunIfDueWithin(1s));
  EXPECT_EQ(n.load(), 1);
  // The next pass comes a period after this one, not at the old time.
  clock.Advance(4s);
  ASSERT_TRUE(clock.Settle());
  EXPECT_FALSE(r.RunIfDueWithin(0ms));
  clock.Advance(1s);
  ASSERT_TRUE(clock.Settle());
  EXPECT_EQ(n.load(), 2);
  // Due now, asked for while the runner wakes up for it: one pass serves both.
  clock.Advance(5s);
  r.RunIfDueWithin(0ms);
  ASSERT_TRUE(clock.Settle());
  EXPECT_EQ(n.load(), 3);
}

// A pass already running is waited for; no second one follows it.
TEST(PeriodicRunnerTest, APassRunningWhenAskedIsWaitedForNotRepeated) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<int> n{0};
  PeriodicRunner r("long", 1h, [&] {
    if (++n == 1) {
      entered.set_value();
      // Bounded: a test that ends early must not leave the runner's Stop waiting on it.
      releaseFuture.wait_for(test::kStepLimit);
    }
  }, test::testLogger(), PeriodicRunner::FirstPass::AtOnce, PeriodicRunner::Schedule::AfterPass);
  r.Start();
  ASSERT_EQ(entered.get_future().wait_for(test::kStepLimit), std::future_status::ready);
  auto asked = std::async(std::launch::async, [&] { return r.RunIfDueWithin(0ms); });
  EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  test::Watchdog w("the pass asked for while one ran", test::kStepLimit);
  EXPECT_TRUE(asked.get());
  EXPECT_EQ(r.passes(), 1u);
  EXPECT_EQ(n.load(), 1);
}

}  // namespace
}  // namespace vemtar
