#include "iutils/common/periodic.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/logcapture.h"
#include "support/wait.h"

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
  r.Stop();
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

// An overlong pass does not leave a backlog of ticks to run back to back.
TEST(PeriodicRunnerTest, MissedTicksAreDropped) {
  std::atomic<int> n{0};
  PeriodicRunner r("slow", 10ms, [&] {
    if (++n == 1) std::this_thread::sleep_for(200ms);
  }, test::testLogger());
  r.Start();
  ASSERT_TRUE(test::waitUntil([&] { return n.load() >= 1; }, 5s));
  std::this_thread::sleep_for(215ms);
  r.Stop();
  // 20 ticks fell into the slow pass; at most a couple of passes follow it.
  EXPECT_LE(n.load(), 4);
}

}  // namespace
}  // namespace vemtar
