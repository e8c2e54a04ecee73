#pragma once

#include <atomic>
#include <cstddef>

namespace vemtar {

// The memory the messages of one queue may take: the thread that queues a
// message takes its cost, the one that is done with it gives the cost back.
struct ByteBudget {
  explicit ByteBudget(size_t bytes) : limit(bytes) {}
  // Takes cost only when it fits beside what is taken already, so that a large
  // message that does not fit never makes a small one that does look too big.
  bool TryTake(size_t cost) {
    size_t cur = used.load(std::memory_order_relaxed);
    do {
      const size_t lim = limit.load(std::memory_order_relaxed);
      if (cost > lim || cur > lim - cost) return false;
    } while (!used.compare_exchange_weak(cur, cur + cost, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t cost) { used.fetch_sub(cost, std::memory_order_relaxed); }
  std::atomic<size_t> limit;
  std::atomic<size_t> used{0};
};

}  // namespace vemtar
