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

// Runs a job on a thread of its own whenever it is asked to. Requests that come
// while a run is pending or in progress fold into one next run, so a burst of
// requests costs at most two runs, and every request is followed by a run that
// starts after it (a job that reads its state when it starts never misses a
// change made before the request). Exceptions out of the job are logged.
//
// Request is cheap and never waits for the job: callers may hold locks and be
// inside table walks.
class CoalescedJob {
 public:
  CoalescedJob(std::string name, std::function<void()> job, std::shared_ptr<ILog> logger);
  // Stop.
  ~CoalescedJob();
  CoalescedJob(const CoalescedJob&) = delete;
  CoalescedJob& operator=(const CoalescedJob&) = delete;

  // Starts the thread once; requests made before are served then. A failure to
  // create the thread ends the process.
  void Start();
  // Serves what was requested so far, then ends and joins the thread.
  void Stop();

  void Request();
  // Waits until a run that started after every request made so far has ended;
  // false when the time runs out or the job is not running.
  bool Flush(std::chrono::milliseconds timeout);
  // Runs so far.
  uint64_t runs() const;

 private:
  void loop();

  const std::string name_;
  const std::function<void()> job_;
  const std::shared_ptr<ILog> logger_;

  mutable std::mutex m_;  // guards the fields below
  std::condition_variable cv_;
  bool started_ = false;
  bool stop_ = false;
  bool ended_ = false;  // the thread has left its loop
  uint64_t requested_ = 0;  // requests so far
  uint64_t served_ = 0;     // requests covered by a finished run
  uint64_t runs_ = 0;
  std::thread thread_;
};

}  // namespace vemtar
