/*
 * Implements IRWMutex with one std::mutex and one condition variable: counters and writer_ record
 * who holds or waits, and each release wakes every waiter to recheck. A waiting writer holds back
 * new readers unless the reader is already inside a table walk.
 */
#include "iutils/container/ihashtable.h"

namespace vemtar {

int& IRWMutex::walkDepth() {
  // thread_local, so each thread counts only its own walks.
  thread_local int depth = 0;
  return depth;
}

void IRWMutex::lock() {
  std::unique_lock lk(m_);
  ++writersWaiting_;
  cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
  --writersWaiting_;
  writer_ = true;
}

void IRWMutex::unlock() {
  {
    std::lock_guard lk(m_);
    writer_ = false;
  }
  cv_.notify_all();
}

void IRWMutex::lock_shared() {
  std::unique_lock lk(m_);
  ++readersWaiting_;
  if (walkDepth() > 0) {
    // Inside a walk: a waiting writer waits for this walk, so waiting for it would deadlock.
    cv_.wait(lk, [&] { return !writer_; });
  } else {
    cv_.wait(lk, [&] { return !writer_ && writersWaiting_ == 0; });
  }
  --readersWaiting_;
  ++readers_;
}

void IRWMutex::unlock_shared() {
  bool wake;
  {
    std::lock_guard lk(m_);
    wake = --readers_ == 0;
  }
  if (wake) cv_.notify_all();
}

int IRWMutex::waitingWriters() const {
  std::lock_guard lk(m_);
  return writersWaiting_;
}

int IRWMutex::waitingReaders() const {
  std::lock_guard lk(m_);
  return readersWaiting_;
}

}  // namespace vemtar
