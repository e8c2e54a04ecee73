/*
 * Runs a pass function on a thread of its own and lets other threads ask for a pass at once, all
 * under one mutex. Start sets the first due time and launches loop, which waits on the condition
 * variable for the due time, a request or stop, then runs the pass with the lock released. Callers
 * asking for a pass take a ticket in nowRequests_ and wait until nowServed_ reaches it.
 * ManualClock replaces the steady clock in tests; Advance wakes every attached runner, and Settle
 * polls them until none is busy.
 */
#include "iutils/common/periodic.h"

#include <algorithm>
#include <exception>

#include "iutils/common/common.h"

namespace vemtar {

PeriodicRunner::PeriodicRunner(std::string name, std::chrono::milliseconds period, std::function<void()> pass,
                               std::shared_ptr<ILog> logger, FirstPass first, Schedule schedule)
    : name_(std::move(name)),
      period_(period),
      pass_(std::move(pass)),
      logger_(std::move(logger)),
      first_(first),
      schedule_(schedule) {}

PeriodicRunner::~PeriodicRunner() { Stop(); }

void PeriodicRunner::SetClockForTest(ManualClock* clock) {
  std::lock_guard lk(m_);
  // Ignored once started, since only Start attaches the runner to a clock.
  if (!started_) clock_ = clock;
}

PeriodicRunner::Clock::time_point PeriodicRunner::now() const { return clock_ ? clock_->now() : Clock::now(); }

void PeriodicRunner::Start() {
  std::unique_lock lk(m_);
  if (started_) return;
  started_ = true;
  // With AfterPeriod and a period of 5000 ms, the first pass falls due 5 s after Start.
  next_ = now() + (first_ == FirstPass::AtOnce ? Clock::duration::zero() : Clock::duration(period_));
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::exception& e) {
    FatalExit("cannot start the " + name_ + " thread: " + e.what());
  }
  lk.unlock();
  // Attached after unlocking: Advance takes the clock's mutex and then the runner's, so taking
  // them in the other order here could deadlock.
  if (clock_) clock_->attach(this);
}

void PeriodicRunner::Stop() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (clock_) clock_->detach(this);
}

bool PeriodicRunner::requestLocked(std::unique_lock<std::mutex>& lk) {
  // Requests taken before a pass begins are all served by that one pass.
  uint64_t ticket = ++nowRequests_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return nowServed_ >= ticket || stop_; });
  // False when Stop ended the wait before a pass served this ticket.
  return nowServed_ >= ticket;
}

bool PeriodicRunner::RunIfDueWithin(std::chrono::milliseconds soon) {
  std::unique_lock lk(m_);
  // From a pass of this runner it would wait for itself.
  if (!started_ || stop_ || threadId_ == std::this_thread::get_id()) return false;
  if (inPass_) {
    // Waits for the running pass to end rather than asking for another.
    uint64_t target = passes_ + 1;
    cv_.wait(lk, [&] { return passes_ >= target || stop_; });
    return passes_ >= target;
  }
  // A pass falling due within soon is run now on request; one further off is left to the schedule.
  if (next_ > now() + soon) return false;
  return requestLocked(lk);
}

bool PeriodicRunner::RunNowForTest() {
  std::unique_lock lk(m_);
  if (!started_ || stop_) return false;
  return requestLocked(lk);
}

uint64_t PeriodicRunner::passes() const {
  std::lock_guard lk(m_);
  return passes_;
}

bool PeriodicRunner::busy() const {
  std::lock_guard lk(m_);
  return started_ && !stop_ && (inPass_ || nowRequests_ > nowServed_ || now() >= next_);
}

void PeriodicRunner::wake() {
  std::lock_guard lk(m_);
  cv_.notify_all();
}

void PeriodicRunner::runPass() {
  try {
    pass_();
  } catch (const std::exception& e) {
    if (logger_) logger_->Error("%v pass failed: %v", name_, e.what());
  } catch (...) {
    if (logger_) logger_->Error("%v pass failed", name_);
  }
}

void PeriodicRunner::loop() {
  std::unique_lock lk(m_);
  threadId_ = std::this_thread::get_id();
  for (;;) {
    auto woken = [&] { return stop_ || nowRequests_ > nowServed_; };
    // A manual clock wakes its runners whenever it moves.
    if (clock_) cv_.wait(lk, [&] { return woken() || now() >= next_; });
    else cv_.wait_until(lk, next_, woken);
    if (stop_) return;
    bool onRequest = nowRequests_ > nowServed_;
    // Requests that arrive while this pass runs are left unserved and bring about another pass.
    uint64_t serving = nowRequests_;
    if (!onRequest && now() < next_) continue;  // spurious wake-up
    inPass_ = true;
    lk.unlock();
    runPass();
    lk.lock();
    inPass_ = false;
    ++passes_;
    if (onRequest) nowServed_ = serving;
    cv_.notify_all();
    auto t = now();
    if (schedule_ == Schedule::AfterPass) {
      next_ = t + period_;
    } else if (!onRequest) {  // a pass on request leaves the grid as it was
      next_ += period_;
      // Ticks missed during an overlong pass are dropped, not run back to back.
      if (next_ < t) next_ += ((t - next_) / period_ + 1) * period_;
    }
  }
}

// ------------------------------------------------------------ ManualClock

PeriodicRunner::Clock::time_point ManualClock::now() const {
  return PeriodicRunner::Clock::time_point(PeriodicRunner::Clock::duration(ticks_.load()));
}

void ManualClock::Advance(std::chrono::milliseconds d) {
  // Moved before the runners are woken, so that each sees the new time when it checks.
  ticks_.fetch_add(std::chrono::duration_cast<PeriodicRunner::Clock::duration>(d).count());
  std::lock_guard lk(m_);
  for (auto* r : runners_) r->wake();
}

bool ManualClock::Settle(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(m_);
      // Takes each runner's mutex under the clock's, the same order as Advance.
      if (std::none_of(runners_.begin(), runners_.end(), [](const PeriodicRunner* r) { return r->busy(); }))
        return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ManualClock::attach(PeriodicRunner* r) {
  std::lock_guard lk(m_);
  runners_.push_back(r);
}

void ManualClock::detach(PeriodicRunner* r) {
  std::lock_guard lk(m_);
  runners_.erase(std::remove(runners_.begin(), runners_.end(), r), runners_.end());
}

}  // namespace vemtar
