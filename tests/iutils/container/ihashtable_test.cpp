/*
 * Tests IHashTable<Rec>, a table of shared records keyed by string. Adding never replaces an
 * existing key, lookups compare keys byte for byte, and GetNodes returns a separate key-to-record
 * collection whose values are the table's own records. A walk visits each value once. The threaded
 * tests use Runner and WalkHolder to keep a table shared-held from inside a Traverse callback,
 * wait on the RWMutex counters of waiting writers and readers, and then check which callers may
 * pass that waiting writer. Every table gets Init before any other call.
 */
#include "iutils/container/ihashtable.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "iutils/common/common.h"
#include "support/wait.h"
#include "support/watchdog.h"

using namespace vemtar;
using namespace std::chrono_literals;

namespace {

// Record stored in the tables under test; status is set through one pointer and read back through
// another to show that the snapshot, the table and a holder share one record.
struct Rec {
  std::string mac;
  std::atomic<int> status{0};
  explicit Rec(std::string m) : mac(std::move(m)) {}
};

// A second record type, so that a walk of another table type can run inside a walk of table_.
struct Other {
  int v = 0;
};

std::shared_ptr<Rec> rec(const std::string& mac) { return std::make_shared<Rec>(mac); }

// Runs f on a thread of its own. A deadlocked thread cannot be joined, so when
// f has not returned within the deadline the test run ends with a message.
class Runner {
 public:
  explicit Runner(std::function<void()> f) : t_([this, f = std::move(f)] {
    f();
    done_ = true;
  }) {}
  // Waits for the thread through finish, so a Runner never goes out of scope while its thread may
  // still be using captured locals.
  ~Runner() { finish("thread"); }
  bool done() const { return done_.load(); }
  // Not returning within 5 s is a deadlock: the watchdog ends the program with the stacks.
  void finish(const char* what) { test::joinWithin(t_, std::string(what) + " (a deadlock if it does not return)", 5s); }

 private:
  // Declared before t_ so that it is constructed before the thread that writes it starts.
  std::atomic<bool> done_{false};
  std::thread t_;
};

// Holds a shared hold of a table (from inside a walk) until released.
class WalkHolder {
 public:
  explicit WalkHolder(IHashTable<Rec>& t)
      : runner_([this, &t] {
          t.Traverse([this](const std::shared_ptr<Rec>&) {
            // exchange returns the previous value, so the first call sets it and waits for
            // release, and later calls return at once, letting the walk end soon after release.
            if (entered_.exchange(true)) return;  // hold on the first record only
            while (!release_.load()) std::this_thread::sleep_for(1ms);
          });
        }) {
    // Returns only once the walk is inside its callback, so the table is already shared-held when
    // the constructor finishes.
    EXPECT_TRUE(test::waitUntil([&] { return entered_.load(); }));
  }
  void release() {
    release_ = true;
    runner_.finish("walk");
  }

 private:
  // Declared before runner_ for the same reason as done_ in Runner: the thread reads them as soon
  // as it starts.
  std::atomic<bool> entered_{false}, release_{false};
  Runner runner_;
};

class HashTableTest : public ::testing::Test {
 protected:
  void SetUp() override { table_.Init(); }
  IHashTable<Rec> table_;
};

// A second AddNode on a present key returns null and keeps the first record, so the count stays 1.
TEST_F(HashTableTest, AddNeverOverwrites) {
  auto first = rec("first");
  EXPECT_EQ(table_.AddNode("AA:BB:CC:DD:EE:FF", first), first);
  EXPECT_EQ(table_.AddNode("AA:BB:CC:DD:EE:FF", rec("second")), nullptr);
  EXPECT_EQ(table_.GetNode("AA:BB:CC:DD:EE:FF"), first);
  EXPECT_EQ(table_.size(), 1u);
}

// Lookup and delete of an absent key change nothing, and keys that differ only in case or
// separator make three separate entries.
TEST_F(HashTableTest, MissingKeysAndExactComparison) {
  EXPECT_EQ(table_.GetNode("AA:BB:CC:DD:EE:FF"), nullptr);
  table_.DelNode("AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(table_.size(), 0u);

  auto upper = table_.AddNode("AA:BB:CC:DD:EE:FF", rec("upper"));
  auto lower = table_.AddNode("aa:bb:cc:dd:ee:ff", rec("lower"));
  auto dashes = table_.AddNode("AA-BB-CC-DD-EE-FF", rec("dashes"));
  ASSERT_TRUE(upper && lower && dashes);
  EXPECT_EQ(table_.size(), 3u);
  EXPECT_EQ(table_.GetNode("aa:bb:cc:dd:ee:ff")->mac, "lower");

  table_.DelNode("missing");
  EXPECT_EQ(table_.size(), 3u);
  table_.DelNode("aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(table_.GetNode("aa:bb:cc:dd:ee:ff"), nullptr);
  EXPECT_EQ(table_.GetNode("AA:BB:CC:DD:EE:FF"), upper);
}

// Later adds and deletes do not show in the snapshot, but its values are the table's records, so a
// change made through the snapshot is seen through the table.
TEST_F(HashTableTest, CopyKeepsItsEntriesButSharesTheRecords) {
  table_.AddNode("a", rec("a"));
  table_.AddNode("b", rec("b"));
  auto copy = table_.GetNodes();

  table_.AddNode("c", rec("c"));
  table_.DelNode("a");
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_TRUE(copy.count("a") && copy.count("b"));
  EXPECT_FALSE(copy.count("c"));

  copy.at("b")->status = ISTATUS_DEV_ONLINE;
  EXPECT_EQ(table_.GetNode("b")->status.load(), ISTATUS_DEV_ONLINE);
}

TEST_F(HashTableTest, RemovedRecordStaysUsableForItsHolder) {
  table_.AddNode("a", rec("a"));
  auto held = table_.GetNode("a");
  table_.DelNode("a");
  EXPECT_EQ(table_.GetNode("a"), nullptr);
  held->status = ISTATUS_DEV_ONLINE;  // no longer reaches the table
  EXPECT_EQ(held->mac, "a");
  // A count of 1 shows that DelNode dropped the table's reference, leaving held as the only owner.
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(HashTableTest, WalkCallsOncePerValue) {
  int calls = 0;
  // A null callback must be accepted, here on an empty table.
  table_.Traverse(nullptr);
  table_.Traverse([&](const std::shared_ptr<Rec>&) { ++calls; });
  EXPECT_EQ(calls, 0);

  for (int i = 0; i < 50; ++i) table_.AddNode("k" + std::to_string(i), rec("v" + std::to_string(i)));
  std::multiset<std::string> seen;
  table_.Traverse([&](const std::shared_ptr<Rec>& r) { seen.insert(r->mac); });
  ASSERT_EQ(seen.size(), 50u);
  // Each of the 50 values must appear exactly once, so a value visited twice fails even when the
  // total is right.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen.count("v" + std::to_string(i)), 1u);
}

TEST_F(HashTableTest, ConcurrentAddsOfOneKeyStoreExactlyOne) {
  for (int round = 0; round < 50; ++round) {
    IHashTable<Rec> t;
    t.Init();
    std::atomic<int> ready{0}, stored{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        ++ready;
        // Each thread spins until all four have started, so the adds overlap as closely as
        // possible; 50 rounds on a fresh table repeat the race.
        while (ready.load() < 4) {
        }
        if (t.AddNode("key", rec(std::to_string(i)))) ++stored;
      });
    }
    for (auto& th : ts) test::joinWithin(th, "an adding thread");
    EXPECT_EQ(stored.load(), 1);
  }
}

// A read from inside a walk passes a writer that is only waiting for that walk;
// the writer gets its turn when the walk ends.
TEST_F(HashTableTest, NestedReadsInsideWalkDoNotWaitForWaitingWriter) {
  table_.AddNode("a", rec("a"));
  table_.AddNode("b", rec("b"));
  std::unique_ptr<Runner> writer;
  // writerDoneDuringWalk starts true so that the final check fails if the nested part never ran.
  bool nestedDone = false, writerDoneDuringWalk = true;

  Runner walker([&] {
    bool first = true;
    table_.Traverse([&](const std::shared_ptr<Rec>&) {
      if (!first) return;
      first = false;
      // The writer blocks because this walk holds the table; the wait below makes sure it is
      // queued before the nested reads start.
      writer = std::make_unique<Runner>([&] { table_.AddNode("new", rec("new")); });
      ASSERT_TRUE(test::waitUntil([&] { return table_.RWMutex.waitingWriters() == 1; }));
      EXPECT_NE(table_.GetNode("a"), nullptr);
      EXPECT_EQ(table_.GetNodes().size(), 2u);
      int inner = 0;
      table_.Traverse([&](const std::shared_ptr<Rec>&) { ++inner; });  // a nested walk
      EXPECT_EQ(inner, 2);
      nestedDone = true;
      // Read while the walk still holds the table, so the writer must not have finished yet.
      writerDoneDuringWalk = writer->done();
    });
  });
  walker.finish("walk with nested reads");
  EXPECT_TRUE(nestedDone);
  EXPECT_FALSE(writerDoneDuringWalk);
  ASSERT_TRUE(writer);
  writer->finish("writer after the walk");
  EXPECT_NE(table_.GetNode("new"), nullptr);
}

// The same holds for a read of another table whose writer waits on a third thread's hold.
TEST_F(HashTableTest, ReadOfAnotherTableInsideWalkDoesNotWaitForItsWaitingWriter) {
  IHashTable<Rec> other;
  other.Init();
  other.AddNode("x", rec("x"));
  table_.AddNode("a", rec("a"));

  WalkHolder holder(other);  // keeps "other" shared-held
  Runner writer([&] { other.AddNode("y", rec("y")); });
  // The writer of other is now queued behind the holder's walk.
  ASSERT_TRUE(test::waitUntil([&] { return other.RWMutex.waitingWriters() == 1; }));

  bool got = false;
  Runner walker([&] {
    // This walk holds table_ while reading other, whose writer is waiting, and the read must still
    // get through.
    table_.Traverse([&](const std::shared_ptr<Rec>&) { got = other.GetNode("x") != nullptr; });
  });
  walker.finish("walk reading another table");
  EXPECT_TRUE(got);
  EXPECT_FALSE(writer.done());

  holder.release();
  writer.finish("writer of the other table");
  EXPECT_NE(other.GetNode("y"), nullptr);
}

// Outside a walk a reader queues behind a waiting writer and sees its change.
TEST_F(HashTableTest, ReaderOutsideWalkQueuesBehindWaitingWriter) {
  table_.AddNode("a", rec("a"));
  WalkHolder holder(table_);
  Runner writer([&] { table_.AddNode("new", rec("new")); });
  ASSERT_TRUE(test::waitUntil([&] { return table_.RWMutex.waitingWriters() == 1; }));

  std::shared_ptr<Rec> seen;
  Runner reader([&] { seen = table_.GetNode("new"); });
  // A count of 1 shows the reader queued behind the writer instead of joining the held walk.
  ASSERT_TRUE(test::waitUntil([&] { return table_.RWMutex.waitingReaders() == 1; }));
  EXPECT_FALSE(reader.done());

  holder.release();
  writer.finish("writer");
  reader.finish("reader");
  // Non-null shows the reader ran after the writer and saw its key.
  EXPECT_NE(seen, nullptr);
}

// Two writers add and delete keys in table_ and add to other, while two readers walk table_, look
// up inside the walk and walk other inside it; every join must finish within its deadline. Since
// other's entries are never deleted, all 100 keys must be in it at the end.
TEST_F(HashTableTest, ManyReadersWritersAndWalksTogether) {
  IHashTable<Other> other;
  other.Init();
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // i % 50 cycles the 2000 iterations over keys w-0 to w-49, 40 times each; every third
        // iteration deletes from table_ only.
        std::string k = std::to_string(w) + "-" + std::to_string(i % 50);
        table_.AddNode(k, rec(k));
        other.AddNode(k, std::make_shared<Other>());
        if (i % 3 == 0) table_.DelNode(k);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    ts.emplace_back([&] {
      while (!stop) {
        table_.Traverse([&](const std::shared_ptr<Rec>& v) {
          table_.GetNode(v->mac);
          other.Traverse([](const std::shared_ptr<Other>&) {});
        });
        table_.GetNodes();
      }
    });
  }
  // The writers were pushed first, so ts[0] and ts[1] are them; the readers loop until stop is set
  // after both writers end.
  test::joinWithin(ts[0], "a writing thread");
  test::joinWithin(ts[1], "a writing thread");
  stop = true;
  for (size_t i = 2; i < ts.size(); ++i) test::joinWithin(ts[i], "a reading thread");
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < 50; ++i) {
      std::string k = std::to_string(w) + "-" + std::to_string(i);
      EXPECT_NE(other.GetNode(k), nullptr) << k;
    }
  }
}

}  // namespace
