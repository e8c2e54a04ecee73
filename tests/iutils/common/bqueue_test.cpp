#include "iutils/common/bqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace vemtar {
namespace {

// Items keep their order however the ring wraps and grows, and the bound holds.
TEST(BoundedQueueTest, KeepsOrderAcrossWrapAndGrowthUpToTheCapacity) {
  struct Case {
    size_t capacity;
    int rounds;  // put/take interleavings
  };
  for (Case c : {Case{1, 5}, Case{3, 7}, Case{5, 9}, Case{64, 40}, Case{0, 100}}) {
    SCOPED_TRACE(c.capacity);
    BoundedQueue<std::string> q(c.capacity);
    int next = 0, expect = 0;
    for (int r = 0; r < c.rounds; ++r) {
      // Fill up to the bound (or a while, when unbounded), then take part of it.
      while (c.capacity == 0 ? q.size() < static_cast<size_t>(r + 1) : q.size() < c.capacity)
        ASSERT_TRUE(q.TryPut(std::to_string(next++)));
      if (c.capacity != 0) {
        EXPECT_FALSE(q.TryPut("over"));
      }
      size_t take = q.size() / 2 + 1;
      for (size_t i = 0; i < take; ++i) EXPECT_EQ(q.TryTake(), std::to_string(expect++));
    }
    auto rest = q.TakeAll();
    for (const auto& s : rest) EXPECT_EQ(s, std::to_string(expect++));
    EXPECT_EQ(expect, next);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.TryTake());
  }
}

TEST(BoundedQueueTest, DropAllDiscardsEverythingAndLetsAWaitingPutIn) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  ASSERT_TRUE(q.Put(std::make_unique<int>(1)));
  ASSERT_TRUE(q.Put(std::make_unique<int>(2)));
  std::atomic<bool> put{false};
  std::thread t([&] {
    q.Put(std::make_unique<int>(3));
    put = true;
  });
  EXPECT_FALSE(test::waitUntil([&] { return put.load(); }, std::chrono::milliseconds(50)));
  EXPECT_EQ(q.DropAll(), 2u);
  ASSERT_TRUE(test::waitUntil([&] { return put.load(); }));
  t.join();
  auto left = q.TryTake();
  ASSERT_TRUE(left);
  EXPECT_EQ(**left, 3);
  EXPECT_EQ(q.DropAll(), 0u);
}

TEST(BoundedQueueTest, CloseWakesWaitersAndLeavesTheRestToTake) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Put(1));
  std::atomic<int> putResult{-1};
  std::thread putter([&] { putResult = q.Put(2) ? 1 : 0; });
  EXPECT_FALSE(test::waitUntil([&] { return putResult.load() != -1; }, std::chrono::milliseconds(50)));
  q.Close();
  putter.join();
  EXPECT_EQ(putResult.load(), 0);
  EXPECT_EQ(q.Take(), 1);
  EXPECT_FALSE(q.Take());
  EXPECT_TRUE(q.TakeAllWait().empty());
}

}  // namespace
}  // namespace vemtar
