#include "iutils/common/periodic.h"

#include <exception>

#include "iutils/common/common.h"

namespace vemtar {

PeriodicRunner::PeriodicRunner(std::string name, std::chrono::milliseconds period, std::function<void()> pass,
                               std::shared_ptr<ILog> logger, FirstPass first)
    : name_(std::move(name)), period_(period), pass_(std::move(pass)), logger_(std::move(logger)), first_(first) {}

PeriodicRunner::~PeriodicRunner() { Stop(); }

void PeriodicRunner::Start() {
  std::lock_guard lk(m_);
  if (started_) return;
  started_ = true;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::exception& e) {
    FatalExit("cannot start the " + name_ + " thread: " + e.what());
  }
}

void PeriodicRunner::Stop() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool PeriodicRunner::RunNowForTest() {
  std::unique_lock lk(m_);
  if (!started_ || stop_) return false;
  uint64_t ticket = ++nowRequests_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return nowServed_ >= ticket || stop_; });
  return nowServed_ >= ticket;
}

uint64_t PeriodicRunner::passes() const {
  std::lock_guard lk(m_);
  return passes_;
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
  auto next = Clock::now() + (first_ == FirstPass::AtOnce ? Clock::duration::zero() : Clock::duration(period_));
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait_until(lk, next, [&] { return stop_ || nowRequests_ > nowServed_; });
    if (stop_) return;
    bool onRequest = nowRequests_ > nowServed_;
    uint64_t serving = nowRequests_;
    if (!onRequest && Clock::now() < next) continue;  // spurious wake-up
    lk.unlock();
    runPass();
    lk.lock();
    ++passes_;
    if (onRequest) {
      nowServed_ = serving;
      cv_.notify_all();
      continue;  // the schedule stays as it was
    }
    next += period_;
    auto now = Clock::now();
    // Ticks missed during an overlong pass are dropped, not run back to back.
    if (next < now) next += ((now - next) / period_ + 1) * period_;
  }
}

}  // namespace vemtar
