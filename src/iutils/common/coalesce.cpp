/*
 * Runs a job on one worker thread, merging requests through two counters under one mutex. Request
 * raises requested_; the worker snapshots it before a run and stores it in served_ afterwards;
 * Flush waits until served_ reaches the count it saw. After Stop the loop still serves outstanding
 * requests before it returns.
 */
#include "iutils/common/coalesce.h"

#include <exception>

#include "iutils/common/common.h"

namespace vemtar {

CoalescedJob::CoalescedJob(std::string name, std::function<void()> job, std::shared_ptr<ILog> logger)
    : name_(std::move(name)), job_(std::move(job)), logger_(std::move(logger)) {}

CoalescedJob::~CoalescedJob() { Stop(); }

void CoalescedJob::Start() {
  std::lock_guard lk(m_);
  if (started_ || stop_) return;
  started_ = true;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::exception& e) {
    FatalExit("cannot start the " + name_ + " thread: " + e.what());
  }
}

void CoalescedJob::Stop() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // The job itself may call Stop, and a thread cannot join itself, so that thread is left to leave
  // the loop on its own.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CoalescedJob::Request() {
  {
    std::lock_guard lk(m_);
    ++requested_;
  }
  cv_.notify_all();
}

bool CoalescedJob::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  uint64_t want = requested_;
  cv_.wait_for(lk, timeout, [&] { return served_ >= want || !started_ || ended_; });
  return served_ >= want;
}

uint64_t CoalescedJob::runs() const {
  std::lock_guard lk(m_);
  return runs_;
}

void CoalescedJob::loop() {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || requested_ > served_; });
    if (requested_ == served_) {  // stopping with nothing left to serve
      ended_ = true;
      cv_.notify_all();
      return;
    }
    // Taken before the run starts: everything asked for up to here is covered.
    uint64_t serving = requested_;
    lk.unlock();
    try {
      job_();
    } catch (const std::exception& e) {
      if (logger_) logger_->Error("%v failed: %v", name_, e.what());
    } catch (...) {
      if (logger_) logger_->Error("%v failed", name_);
    }
    lk.lock();
    // Requests made during the run stay above serving: with serving 2 and two more requests,
    // requested_ is 4, so the loop runs once more for both.
    served_ = serving;
    ++runs_;
    cv_.notify_all();
  }
}

}  // namespace vemtar
