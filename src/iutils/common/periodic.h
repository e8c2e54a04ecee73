#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "iutils/log/ilog.h"

namespace vemtar {

// Runs one pass of periodic work on a thread of its own, every period on a
// steady clock. A pass that overruns drops the ticks it missed (they are not
// queued up); an exception out of a pass is logged and the next tick comes as
// usual. Stop (or the destructor) wakes the thread and joins it.
//
// Tests call the component's pass directly, or RunNowForTest to have the runner
// thread itself run one pass at once.
class PeriodicRunner {
 public:
  using Clock = std::chrono::steady_clock;
  enum class FirstPass { AfterPeriod, AtOnce };

  PeriodicRunner(std::string name, std::chrono::milliseconds period, std::function<void()> pass,
                 std::shared_ptr<ILog> logger, FirstPass first = FirstPass::AfterPeriod);
  ~PeriodicRunner();
  PeriodicRunner(const PeriodicRunner&) = delete;
  PeriodicRunner& operator=(const PeriodicRunner&) = delete;

  // Starts the thread once; a failure to create it ends the process.
  void Start();
  // Wakes the thread and joins it; the pass in progress finishes first.
  void Stop();

  // Runs one pass on the runner thread now and waits until it has run; false
  // when the runner is not running.
  bool RunNowForTest();
  // Passes run so far.
  uint64_t passes() const;

 private:
  void loop();
  void runPass();

  const std::string name_;
  const std::chrono::milliseconds period_;
  const std::function<void()> pass_;
  const std::shared_ptr<ILog> logger_;
  const FirstPass first_;

  mutable std::mutex m_;  // guards the fields below
  std::condition_variable cv_;
  bool started_ = false;
  bool stop_ = false;
  uint64_t nowRequests_ = 0;  // RunNowForTest calls so far
  uint64_t nowServed_ = 0;    // of them, run
  uint64_t passes_ = 0;
  std::thread thread_;
};

}  // namespace vemtar
