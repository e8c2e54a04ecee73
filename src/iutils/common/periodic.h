#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iutils/log/ilog.h"

namespace vemtar {

class ManualClock;

// Runs one pass of periodic work on a thread of its own, on a steady clock.
// Two schedules:
//  - Grid: passes start a period apart; a pass that overruns drops the ticks it
//    missed (they are not queued up).
//  - AfterPass: run a pass, then sleep a period; the next pass starts a period
//    after the previous one ended.
// An exception out of a pass is logged and the next pass comes as usual. Stop
// (or the destructor) wakes the thread and joins it.
//
// Tests call the component's pass directly, or RunNowForTest to have the runner
// thread itself run one pass at once, or give the runner a ManualClock.
class PeriodicRunner {
 public:
  using Clock = std::chrono::steady_clock;
  enum class FirstPass { AfterPeriod, AtOnce };
  enum class Schedule { Grid, AfterPass };

  PeriodicRunner(std::string name, std::chrono::milliseconds period, std::function<void()> pass,
                 std::shared_ptr<ILog> logger, FirstPass first = FirstPass::AfterPeriod,
                 Schedule schedule = Schedule::Grid);
  ~PeriodicRunner();
  PeriodicRunner(const PeriodicRunner&) = delete;
  PeriodicRunner& operator=(const PeriodicRunner&) = delete;

  // Before Start: the runner goes by clock instead of the steady clock. The
  // clock must outlive the runner.
  void SetClockForTest(ManualClock* clock);

  // Starts the thread once; a failure to create it ends the process.
  void Start();
  // Wakes the thread and joins it; the pass in progress finishes first.
  void Stop();

  // For work that must come after this runner's pass when both fall due
  // together: when a pass is running, or due within soon, the pass runs now on
  // the runner thread (once) and the call returns after it. False when no pass
  // ran for this call (none due so soon, or the runner is not running). With
  // the AfterPass schedule the next pass then comes a period after this one.
  bool RunIfDueWithin(std::chrono::milliseconds soon);
  // Runs one pass on the runner thread now and waits until it has run; false
  // when the runner is not running.
  bool RunNowForTest();
  // Passes run so far.
  uint64_t passes() const;

 private:
  friend class ManualClock;

  Clock::time_point now() const;
  void loop();
  void runPass();
  // Asks for one pass now and waits for it. Needs m_ (held by lk).
  bool requestLocked(std::unique_lock<std::mutex>& lk);
  // A pass is running, asked for, or due (for ManualClock::Settle).
  bool busy() const;
  void wake();

  const std::string name_;
  const std::chrono::milliseconds period_;
  const std::function<void()> pass_;
  const std::shared_ptr<ILog> logger_;
  const FirstPass first_;
  const Schedule schedule_;
  ManualClock* clock_ = nullptr;  // none: the steady clock

  mutable std::mutex m_;  // guards the fields below
  std::condition_variable cv_;
  bool started_ = false;
  bool stop_ = false;
  bool inPass_ = false;
  Clock::time_point next_{};  // start of the next scheduled pass
  uint64_t nowRequests_ = 0;  // passes asked for now so far
  uint64_t nowServed_ = 0;    // of them, run
  uint64_t passes_ = 0;
  std::thread::id threadId_;  // of the runner thread, once it runs
  std::thread thread_;
};

// A clock for tests that moves only when told to, so that runners go through
// minutes of passes in milliseconds and in a known order.
class ManualClock {
 public:
  PeriodicRunner::Clock::time_point now() const;
  // Moves the time on by d and wakes the runners that go by this clock.
  void Advance(std::chrono::milliseconds d);
  // Waits until none of those runners has a pass running, asked for or due;
  // false when that takes longer than limit.
  bool Settle(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  friend class PeriodicRunner;
  void attach(PeriodicRunner* r);
  void detach(PeriodicRunner* r);

  std::atomic<PeriodicRunner::Clock::rep> ticks_{0};  // since the clock's epoch
  mutable std::mutex m_;                              // guards runners_
  std::vector<PeriodicRunner*> runners_;
};

}  // namespace vemtar
