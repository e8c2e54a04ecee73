// The bounded queue between threads: waiting while full, closing, taking every
// waiting item at once, and storage that grows only on demand.

#include "iutils/common/bqueue.h"

#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"

using namespace vemtar;
using namespace std::chrono_literals;
using test::waitUntil;

namespace {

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
  EXPECT_FALSE(waitUntil([&] { return putDone.load(); }, 200ms));
  EXPECT_EQ(q.Take(), 1);  // makes room: the waiting put goes on
  EXPECT_TRUE(waitUntil([&] { return putDone.load(); }));
  producer.join();
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.Take(), 3);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesEveryWaiterAndLeavesTheRestToTake) {
  BoundedQueue<std::string> full(1);
  ASSERT_TRUE(full.Put("kept"));
  BoundedQueue<std::string> empty(4);
  std::atomic<int> putResult{-1};
  std::atomic<int> takersDone{0};
  std::thread putter([&] { putResult = full.Put("late") ? 1 : 0; });
  std::thread taker([&] {
    EXPECT_EQ(empty.Take(), std::nullopt);
    ++takersDone;
  });
  std::thread allTaker([&] {
    EXPECT_TRUE(empty.TakeAllWait().empty());
    ++takersDone;
  });
  EXPECT_FALSE(waitUntil([&] { return putResult.load() != -1 || takersDone.load() > 0; }, 200ms));
  full.Close();
  empty.Close();
  putter.join();
  taker.join();
  allTaker.join();
  EXPECT_EQ(putResult.load(), 0);
  EXPECT_EQ(takersDone.load(), 2);

  // Closed: puts fail, what was queued before can still be taken, then none.
  EXPECT_TRUE(full.closed());
  EXPECT_FALSE(full.TryPut("x"));
  EXPECT_FALSE(full.Put("x"));
  EXPECT_EQ(full.Take(), "kept");
  EXPECT_EQ(full.Take(), std::nullopt);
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
  EXPECT_FALSE(waitUntil([&] { return putsDone.load() > 0; }, 200ms));
  auto all = q.TakeAll();
  EXPECT_EQ(std::vector<int>(all.begin(), all.end()), (std::vector<int>{0, 1, 2}));
  // Every waiting put found room.
  EXPECT_TRUE(waitUntil([&] { return putsDone.load() == 2; }));
  for (auto& p : producers) p.join();
  EXPECT_EQ(q.size(), 2u);

  // TakeAllWait waits for the first item, then takes what is there.
  q.TakeAll();
  std::atomic<bool> taken{false};
  std::deque<int> got;
  std::thread consumer([&] {
    got = q.TakeAllWait();
    taken = true;
  });
  EXPECT_FALSE(waitUntil([&] { return taken.load(); }, 200ms));
  q.Put(7);
  EXPECT_TRUE(waitUntil([&] { return taken.load(); }));
  consumer.join();
  EXPECT_EQ(std::vector<int>(got.begin(), got.end()), (std::vector<int>{7}));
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

}  // namespace
