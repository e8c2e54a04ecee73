#include "iutils/common/bqueue.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "support/watchdog.h"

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
  test::joinWithin(t, "the putting thread");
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
  test::joinWithin(putter, "the putting thread");
  EXPECT_EQ(putResult.load(), 0);
  EXPECT_EQ(q.Take(), 1);
  EXPECT_FALSE(q.Take());
  EXPECT_TRUE(q.TakeAllWait().empty());
}

TEST(BoundedQueueTest, PutWaitsWhileFullAndOrderIsKept) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Put(1));
  ASSERT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(99));  // full: refused at once
  std::atomic<bool> putDone{false};
  std::thread producer([&] {
    q.Put(3);
    putDone = true;
  });
  EXPECT_FALSE(test::waitUntil([&] { return putDone.load(); }, std::chrono::milliseconds(200)));
  EXPECT_EQ(q.Take(), 1);  // makes room: the waiting put goes on
  EXPECT_TRUE(test::waitUntil([&] { return putDone.load(); }));
  test::joinWithin(producer, "the putting thread");
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.Take(), 3);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(BoundedQueueTest, TakeAllTakesEveryWaitingItemAndFreesRoomAtOnce) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.TakeAll().empty());  // nothing waiting: returns at once
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Put(i));
  std::atomic<int> putsDone{0};
  std::vector<std::thread> producers;
  for (int i = 3; i < 5; ++i) producers.emplace_back([&q, &putsDone, i] {
    q.Put(i);
    ++putsDone;
  });
  EXPECT_FALSE(test::waitUntil([&] { return putsDone.load() > 0; }, std::chrono::milliseconds(200)));
  auto all = q.TakeAll();
  EXPECT_EQ(std::vector<int>(all.begin(), all.end()), (std::vector<int>{0, 1, 2}));
  // Every waiting put found room.
  EXPECT_TRUE(test::waitUntil([&] { return putsDone.load() == 2; }));
  for (auto& p : producers) test::joinWithin(p, "a putting thread");
  EXPECT_EQ(q.size(), 2u);

  // TakeAllWait waits for the first item, then takes what is there.
  q.TakeAll();
  std::atomic<bool> taken{false};
  std::deque<int> got;
  std::thread consumer([&] {
    got = q.TakeAllWait();
    taken = true;
  });
  EXPECT_FALSE(test::waitUntil([&] { return taken.load(); }, std::chrono::milliseconds(200)));
  q.Put(7);
  EXPECT_TRUE(test::waitUntil([&] { return taken.load(); }));
  test::joinWithin(consumer, "the taking thread");
  EXPECT_EQ(std::vector<int>(got.begin(), got.end()), (std::vector<int>{7}));

  // TakeAllWaitFor: empty when the time ran out, at once when an item comes.
  EXPECT_TRUE(q.TakeAllWaitFor(std::chrono::milliseconds(20)).empty());
  std::thread late([&] { q.Put(8); });
  got = q.TakeAllWaitFor(std::chrono::seconds(60));
  test::joinWithin(late, "the late putting thread");
  EXPECT_EQ(std::vector<int>(got.begin(), got.end()), (std::vector<int>{8}));
  q.Close();
  EXPECT_TRUE(q.TakeAllWaitFor(std::chrono::seconds(60)).empty());
}

// The BLE manager keeps one queue per device with a capacity of 1024 or more:
// an idle queue must not hold storage for its capacity, and a drained one must
// give its storage back.
TEST(BoundedQueueTest, StorageGrowsOnlyOnDemandAndIsReleasedWhenDrained) {
  using Sample = std::array<char, 1024>;
  auto heapInUse = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  {
    // Sanitizers replace the allocator, and its figures with it.
    size_t start = heapInUse();
    auto probe = std::make_unique<std::array<char, 1 << 20>>();
    if (heapInUse() < start + probe->size()) GTEST_SKIP() << "the heap figures are not the allocator's";
  }

  const size_t before = heapInUse();
  std::vector<std::unique_ptr<BoundedQueue<Sample>>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<BoundedQueue<Sample>>(1 << 20));
  // 1000 idle queues of a million 1 KiB items each: far below one item each.
  EXPECT_LT(heapInUse() - before, 1000u * sizeof(Sample));

  BoundedQueue<Sample> q(0);  // no bound: takes whatever comes
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(q.TryPut(Sample{}));
  EXPECT_EQ(q.size(), 10000u);
  const size_t filled = heapInUse();
  EXPECT_EQ(q.TakeAll().size(), 10000u);
  EXPECT_EQ(q.size(), 0u);
  // The batch taken out is gone again: the queue kept nothing of it.
  EXPECT_LT(heapInUse() + 9000u * sizeof(Sample), filled);
}

// Close also wakes takers that wait on an empty queue.
TEST(BoundedQueueTest, CloseWakesWaitingTakers) {
  BoundedQueue<std::string> q(4);
  std::atomic<int> takersDone{0};
  std::thread taker([&] {
    EXPECT_EQ(q.Take(), std::nullopt);
    ++takersDone;
  });
  std::thread allTaker([&] {
    EXPECT_TRUE(q.TakeAllWait().empty());
    ++takersDone;
  });
  EXPECT_FALSE(test::waitUntil([&] { return takersDone.load() > 0; }, std::chrono::milliseconds(200)));
  q.Close();
  test::joinWithin(taker, "the taking thread");
  test::joinWithin(allTaker, "the thread taking all");
  EXPECT_EQ(takersDone.load(), 2);
  EXPECT_FALSE(q.TryPut("late"));
}

}  // namespace
}  // namespace vemtar
