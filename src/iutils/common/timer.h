#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vemtar {

// A one-shot timer that runs its action on a thread of its own and can be re-armed,
// whether it is still pending or has already fired. The thread lives as long as the
// timer object (it is joined on destruction).
class OneShotTimer {
 public:
  using Clock = std::chrono::steady_clock;

  OneShotTimer(std::chrono::milliseconds delay, std::function<void()> action);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Arms the timer to fire once, delay from now.
  void Reset(std::chrono::milliseconds delay);

 private:
  void run();

  std::mutex m_;  // guards deadline_, armed_, stop_
  std::condition_variable cv_;
  Clock::time_point deadline_;
  bool armed_ = true;
  bool stop_ = false;
  std::function<void()> action_;
  std::thread thread_;
};

}  // namespace vemtar
