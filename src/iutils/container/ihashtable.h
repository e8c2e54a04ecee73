#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace vemtar {

// Read-write lock whose shared holds, when asked for by a thread that is inside a
// walk of any IHashTable, wait only for an active writer, never for one that is
// merely waiting. Other readers queue behind waiting writers, so writers are not
// starved. std::shared_mutex cannot tell the two kinds of reader apart.
class IRWMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // Per-thread count of walks in progress (of any table).
  static int& walkDepth();

  // Threads now waiting for a hold; for tests that must know a thread is queued.
  int waitingWriters() const;
  int waitingReaders() const;

 private:
  mutable std::mutex m_;  // guards the counters below
  std::condition_variable cv_;
  int readers_ = 0;
  int readersWaiting_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

// String key to shared record, guarded by RWMutex. Records stay valid for every
// holder after they leave the table.
template <class T>
class IHashTable {
 public:
  using Ptr = std::shared_ptr<T>;
  using Map = std::unordered_map<std::string, Ptr>;
  using IHashTraverseFun = std::function<void(const Ptr&)>;

  void Init() {
    std::unique_lock lk(RWMutex);
    nodes_.clear();
  }

  // Stores value under key unless the key is present; returns value when stored.
  Ptr AddNode(const std::string& key, Ptr value) {
    std::unique_lock lk(RWMutex);
    auto [it, inserted] = nodes_.try_emplace(key, std::move(value));
    return inserted ? it->second : nullptr;
  }

  Ptr GetNode(const std::string& key) {
    std::shared_lock lk(RWMutex);
    auto it = nodes_.find(key);
    return it == nodes_.end() ? nullptr : it->second;
  }

  Map GetNodes() {
    std::shared_lock lk(RWMutex);
    return nodes_;
  }

  void DelNode(const std::string& key) {
    std::unique_lock lk(RWMutex);
    nodes_.erase(key);
  }

  // Calls fn for every value under one shared hold. fn must not add or delete in
  // this table; it may read any table (its reads never wait behind a waiting writer).
  void Traverse(const IHashTraverseFun& fn) {
    if (!fn) return;
    std::shared_lock lk(RWMutex);
    struct Depth {
      Depth() { ++IRWMutex::walkDepth(); }
      ~Depth() { --IRWMutex::walkDepth(); }
    } depth;
    for (const auto& [key, value] : nodes_) fn(value);
  }

  size_t size() {
    std::shared_lock lk(RWMutex);
    return nodes_.size();
  }

  IRWMutex RWMutex;  // guards nodes_; owners may take it directly around record fields

 private:
  Map nodes_;
};

}  // namespace vemtar
