#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vemtar {

// A bounded FIFO shared by producer and consumer threads. Storage grows on
// demand up to the capacity and is released whenever the queue runs empty, so
// an idle queue costs a pointer however large its capacity (the BLE manager
// keeps one per device). Put waits while the queue is full; Close wakes every waiter,
// after which puts fail and takes drain what is left. Waiters are woken only
// when one is actually asleep, so a busy hand-over costs no system call.
//
// Callers must not hold their own locks while Put or Take may wait.
template <class T>
class BoundedQueue {
 public:
  // capacity 0 means no bound.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false when the queue is (or becomes) closed.
  bool Put(T item) {
    std::unique_lock lk(m_);
    while (!closed_ && full()) {
      ++puttersWaiting_;
      notFull_.wait(lk);
      --puttersWaiting_;
    }
    if (closed_) return false;
    pushLocked(lk, std::move(item));
    return true;
  }

  // False at once when full or closed.
  bool TryPut(T item) {
    std::unique_lock lk(m_);
    if (closed_ || full()) return false;
    pushLocked(lk, std::move(item));
    return true;
  }

  // Waits for an item; none once the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock lk(m_);
    waitNotEmpty(lk);
    if (empty()) return std::nullopt;
    return popLocked(lk);
  }

  // The oldest item without waiting, or none.
  std::optional<T> TryTake() {
    std::unique_lock lk(m_);
    if (empty()) return std::nullopt;
    return popLocked(lk);
  }

  // Every waiting item at once, without waiting (empty when there is none).
  std::deque<T> TakeAll() {
    std::unique_lock lk(m_);
    return takeAllLocked(lk);
  }

  // Waits until at least one item is there, then takes them all; empty only once
  // the queue is closed and drained.
  std::deque<T> TakeAllWait() {
    std::unique_lock lk(m_);
    waitNotEmpty(lk);
    return takeAllLocked(lk);
  }

  void Close() {
    std::lock_guard lk(m_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(m_);
    return items_ ? items_->size() : 0;
  }
  size_t capacity() const { return capacity_; }

 private:
  bool empty() const { return !items_ || items_->empty(); }
  bool full() const { return capacity_ != 0 && items_ && items_->size() >= capacity_; }

  void waitNotEmpty(std::unique_lock<std::mutex>& lk) {
    while (!closed_ && empty()) {
      ++takersWaiting_;
      notEmpty_.wait(lk);
      --takersWaiting_;
    }
  }

  void pushLocked(std::unique_lock<std::mutex>&, T&& item) {
    if (!items_) items_ = std::make_unique<std::deque<T>>();
    items_->push_back(std::move(item));
    if (takersWaiting_ > 0) notEmpty_.notify_one();
  }

  T popLocked(std::unique_lock<std::mutex>&) {
    T item = std::move(items_->front());
    items_->pop_front();
    if (items_->empty()) items_.reset();
    if (puttersWaiting_ > 0) notFull_.notify_one();
    return item;
  }

  std::deque<T> takeAllLocked(std::unique_lock<std::mutex>&) {
    std::deque<T> out;
    if (!items_) return out;
    out.swap(*items_);
    items_.reset();
    if (puttersWaiting_ > 0) notFull_.notify_all();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex m_;  // guards items_, closed_ and the waiter counts
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::unique_ptr<std::deque<T>> items_;  // absent while empty
  size_t takersWaiting_ = 0;
  size_t puttersWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace vemtar
