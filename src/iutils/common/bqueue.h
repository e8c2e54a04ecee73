#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vemtar {

// A bounded FIFO shared by producer and consumer threads. Storage is a ring
// that starts at a few slots, doubles on demand up to the capacity and is
// released whenever the queue runs empty, so an idle queue holds no storage
// however large its capacity, and a queue holding a few items holds little
// more than them (the BLE manager keeps one per device). Put waits while the
// queue is full; Close wakes every waiter, after which puts fail and takes
// drain what is left. Waiters are woken only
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

  // As Put, but waits for room only until deadline: false also when it passed.
  template <class Clock, class Duration>
  bool PutUntil(T item, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lk(m_);
    if (!closed_ && full()) {
      ++puttersWaiting_;
      notFull_.wait_until(lk, deadline, [&] { return closed_ || !full(); });
      --puttersWaiting_;
    }
    if (closed_ || full()) return false;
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

  // Discards every waiting item without waiting; returns how many there were.
  size_t DropAll() {
    std::unique_lock lk(m_);
    size_t n = count_;
    if (n == 0) return 0;
    releaseStorage();
    if (puttersWaiting_ > 0) notFull_.notify_all();
    return n;
  }

  // Waits until at least one item is there, then takes them all; empty only once
  // the queue is closed and drained.
  std::deque<T> TakeAllWait() {
    std::unique_lock lk(m_);
    waitNotEmpty(lk);
    return takeAllLocked(lk);
  }

  // As TakeAllWait, but waits at most timeout: empty also when it ran out.
  template <class Rep, class Period>
  std::deque<T> TakeAllWaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(m_);
    if (!closed_ && empty()) {
      ++takersWaiting_;
      notEmpty_.wait_for(lk, timeout, [&] { return closed_ || !empty(); });
      --takersWaiting_;
    }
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
    return count_;
  }
  size_t capacity() const { return capacity_; }

  ~BoundedQueue() { releaseStorage(); }

 private:
  static constexpr size_t kFirstSlots = 4;

  bool empty() const { return count_ == 0; }
  bool full() const { return capacity_ != 0 && count_ >= capacity_; }

  void waitNotEmpty(std::unique_lock<std::mutex>& lk) {
    while (!closed_ && empty()) {
      ++takersWaiting_;
      notEmpty_.wait(lk);
      --takersWaiting_;
    }
  }

  T* slot(size_t i) { return slots_ + (head_ + i) % slotCount_; }

  // Moves the items into a ring of twice the slots (at most the capacity).
  void grow() {
    size_t n = slotCount_ == 0 ? kFirstSlots : slotCount_ * 2;
    if (capacity_ != 0) n = std::min(n, capacity_);
    T* fresh = std::allocator<T>().allocate(n);
    for (size_t i = 0; i < count_; ++i) {
      T* from = slot(i);
      std::construct_at(fresh + i, std::move(*from));
      std::destroy_at(from);
    }
    if (slots_) std::allocator<T>().deallocate(slots_, slotCount_);
    slots_ = fresh;
    slotCount_ = static_cast<uint32_t>(n);
    head_ = 0;
  }

  void releaseStorage() {
    for (size_t i = 0; i < count_; ++i) std::destroy_at(slot(i));
    if (slots_) std::allocator<T>().deallocate(slots_, slotCount_);
    slots_ = nullptr;
    slotCount_ = head_ = count_ = 0;
  }

  void pushLocked(std::unique_lock<std::mutex>&, T&& item) {
    if (count_ == slotCount_) grow();
    std::construct_at(slot(count_), std::move(item));
    ++count_;
    if (takersWaiting_ > 0) notEmpty_.notify_one();
  }

  T popLocked(std::unique_lock<std::mutex>&) {
    T* front = slot(0);
    T item = std::move(*front);
    std::destroy_at(front);
    head_ = static_cast<uint32_t>((head_ + 1) % slotCount_);
    if (--count_ == 0) releaseStorage();
    if (puttersWaiting_ > 0) notFull_.notify_one();
    return item;
  }

  std::deque<T> takeAllLocked(std::unique_lock<std::mutex>&) {
    std::deque<T> out;
    if (count_ == 0) return out;
    for (size_t i = 0; i < count_; ++i) out.push_back(std::move(*slot(i)));
    releaseStorage();
    if (puttersWaiting_ > 0) notFull_.notify_all();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex m_;  // guards the ring, closed_ and the waiter counts
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  T* slots_ = nullptr;  // the ring; absent while empty
  // Narrow on purpose: the BLE manager keeps one queue per device.
  uint32_t slotCount_ = 0;
  uint32_t head_ = 0;  // slot of the oldest item
  uint32_t count_ = 0;
  uint32_t takersWaiting_ = 0;
  uint32_t puttersWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace vemtar
