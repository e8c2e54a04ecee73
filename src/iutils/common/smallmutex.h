#pragma once

#include <atomic>
#include <cstdint>

namespace vemtar {

// A mutex of four bytes, for records that exist by the hundred thousand and are
// held only while a few of their fields are read or written. Waiters sleep on
// the word itself. Use it with std::lock_guard like any other mutex.
class SmallMutex {
 public:
  void lock() {
    uint32_t c = kFree;
    if (state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire)) return;
    if (c != kContended) c = state_.exchange(kContended, std::memory_order_acquire);
    while (c != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      c = state_.exchange(kContended, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    uint32_t c = kFree;
    return state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;  // kContended: someone may be waiting
  std::atomic<uint32_t> state_{kFree};
};

}  // namespace vemtar
