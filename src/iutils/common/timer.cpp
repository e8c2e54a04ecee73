/*
 * Runs the action on a worker thread started by the constructor: it sleeps until deadline_, fires
 * once, then waits until Reset sets armed_ again. Reset and the destructor change deadline_,
 * armed_ and stop_ under m_ and wake the thread through cv_.
 */
#include "iutils/common/timer.h"

namespace vemtar {

OneShotTimer::OneShotTimer(std::chrono::milliseconds delay, std::function<void()> action)
    : deadline_(Clock::now() + delay), action_(std::move(action)) {
  thread_ = std::thread([this] { run(); });
}

OneShotTimer::~OneShotTimer() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OneShotTimer::Reset(std::chrono::milliseconds delay) {
  {
    std::lock_guard lk(m_);
    deadline_ = Clock::now() + delay;
    armed_ = true;
  }
  cv_.notify_all();
}

void OneShotTimer::run() {
  std::unique_lock lk(m_);
  while (!stop_) {
    if (!armed_) {
      cv_.wait(lk, [&] { return stop_ || armed_; });
      continue;
    }
    if (cv_.wait_until(lk, deadline_, [&] { return stop_ || Clock::now() >= deadline_; })) {
      if (stop_) break;
      armed_ = false;
      // Unlocked while the action runs, so Reset can re-arm from inside it.
      lk.unlock();
      try {
        action_();
      } catch (...) {
      }
      lk.lock();
    }
  }
}

}  // namespace vemtar
