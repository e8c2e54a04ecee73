#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include <mqtt/async_client.h>

#include "iutils/msgbus/bytebudget.h"

namespace vemtar {

// Publications the client library holds at a time. It walks its whole queue of
// requests for each one it sends, so a long queue slows every client of the
// process (measured: 64 at a time send four times as many per second as 10 000).
constexpr uint32_t kPublishWindow = 64;

// The publications the client library holds, each under an id (handed to the
// library as the publication's context, so as wide as a pointer, and wrapping
// in that width) in a ring of kPublishWindow places: id n takes place
// n % kPublishWindow, so the place the next id needs is held by the oldest
// publication while the window is full, and the send thread waits for it.
// The library reports each one's end on a thread of its own, without a lock;
// the end gives the publication's cost back to the outbox's budget. A place
// is freed only by its publication's end, or once the client that held it is
// gone (dropBefore); a late report then finds its place free or taken by
// another id and is ignored.
class PublishWindow : public mqtt::iaction_listener {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uintptr_t;

  PublishWindow(ByteBudget& budget, const std::atomic<uint64_t>& link) : budget_(budget), link_(link) {}

  void on_success(const mqtt::token& t) override { end(idOf(t), Outcome::Sent); }
  void on_failure(const mqtt::token& t) override { end(idOf(t), failedWith(t.get_return_code())); }

  // Send thread only. Takes a place for a publication of connection epoch e
  // that costs cost, waiting up to wait while the window is full; 0 when
  // there is still no room.
  Id acquire(std::chrono::milliseconds wait, uint64_t e, size_t cost) {
    Place& place = places_[nextId_ % kPublishWindow];
    if (const Id oldest = place.id.load(); oldest != 0) {
      // Woken once half the window is free, not for each place.
      std::unique_lock lk(m_);
      wakeAt_ = nonZero(oldest + kPublishWindow / 2);
      cv_.wait_for(lk, wait, [&] { return place.id.load() == 0; });
      wakeAt_ = 0;
      if (place.id.load() != 0) return 0;
    }
    const Id id = nextId_;
    nextId_ = nonZero(nextId_ + 1);
    place.since = Clock::now();
    place.epoch.store(e, std::memory_order_relaxed);
    place.cost.store(cost, std::memory_order_relaxed);
    place.id.store(id);  // publishes epoch and cost to whoever frees the place
    return id;
  }
  // Send thread: the library never took the publication. Its place and cost
  // are given back; true when it still held its place, so that the caller
  // counts it (otherwise dropBefore or the library's report has).
  bool cancel(Id id) {
    size_t cost = 0;
    uint64_t e = 0;
    if (!free(id, cost, e)) return false;
    budget_.Give(cost);
    return true;
  }
  // Send thread only: whether a publication of epoch e has been held longer
  // than limit.
  bool stalled(uint64_t e, Clock::time_point now, std::chrono::milliseconds limit) const {
    for (const Place& p : places_) {
      if (p.id.load() != 0 && p.epoch.load(std::memory_order_relaxed) == e && now - p.since >= limit) return true;
    }
    return false;
  }
  // Once the clients before epoch e are no longer installed (a thread may
  // still hold one for a call it is making): frees the places of those
  // epochs whose end the library has not reported, as lost with the
  // connection. A report that comes later finds its place free, or taken by
  // a later id, and is ignored.
  void dropBefore(uint64_t e) {
    for (Place& p : places_) {
      const Id id = p.id.load();
      if (id == 0 || p.epoch.load(std::memory_order_relaxed) >= e) continue;
      size_t cost = 0;
      uint64_t held = 0;
      if (!free(id, cost, held)) continue;
      budget_.Give(cost);
      lost_.fetch_add(1, std::memory_order_relaxed);
    }
    std::lock_guard lk(m_);
    cv_.notify_one();
  }
  // Publications the library reported as failed while their connection was
  // up, and those lost with their connection.
  uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
  // Publications the library reported as sent.
  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

  static void* context(Id id) { return reinterpret_cast<void*>(id); }

 private:
  struct Place {
    std::atomic<Id> id{0};            // 0: free
    std::atomic<uint64_t> epoch{0};   // written before id, read after it
    std::atomic<size_t> cost{0};      // likewise
    Clock::time_point since;          // send thread only
  };
  static Id idOf(const mqtt::token& t) { return reinterpret_cast<Id>(t.get_user_context()); }
  enum class Outcome { Sent, Failed, LostWithConnection };
  // The library fails a publication it had taken with a socket error (the
  // write that found the connection gone, reported before the loss itself),
  // or as incomplete when its connection is closed or its client destroyed
  // under it.
  static Outcome failedWith(int rc) {
    return rc == -1 /* socket error */ || rc == MQTTASYNC_OPERATION_INCOMPLETE ? Outcome::LostWithConnection
                                                                              : Outcome::Failed;
  }
  static Id nonZero(Id id) { return id == 0 ? 1 : id; }
  // Serial-number order, so that ids compare right across a wrap.
  static bool reached(Id id, Id mark) { return static_cast<std::make_signed_t<Id>>(id - mark) >= 0; }

  // Frees the place of id when it still holds it: its cost and epoch.
  bool free(Id id, size_t& cost, uint64_t& e) {
    if (id == 0) return false;
    Place& p = places_[id % kPublishWindow];
    if (p.id.load() != id) return false;
    cost = p.cost.load(std::memory_order_relaxed);
    e = p.epoch.load(std::memory_order_relaxed);
    Id held = id;
    return p.id.compare_exchange_strong(held, 0);
  }
  // Counts the end of id when it still held its place.
  void end(Id id, Outcome outcome) {
    size_t cost = 0;
    uint64_t e = 0;
    if (!free(id, cost, e)) return;
    budget_.Give(cost);
    if (outcome == Outcome::Sent) {
      sent_.fetch_add(1, std::memory_order_relaxed);
    } else if (outcome == Outcome::LostWithConnection || e < (link_.load() >> 1)) {
      lost_.fetch_add(1, std::memory_order_relaxed);
    } else {
      failed_.fetch_add(1, std::memory_order_relaxed);
    }
    if (const Id w = wakeAt_.load(); w != 0 && reached(id, w)) {
      std::lock_guard lk(m_);
      cv_.notify_one();
    }
  }

  ByteBudget& budget_;
  const std::atomic<uint64_t>& link_;  // the bus's connection epoch and state
  // The send thread stores wakeAt_ and then tests its place; an end frees
  // its place and then tests wakeAt_ (all sequentially consistent), so one of
  // the two sees the other, and the notification is made under m_, which the
  // sender holds until it sleeps: no wake-up is lost.
  Place places_[kPublishWindow];
  Id nextId_ = 1;  // send thread only
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<Id> wakeAt_{0};  // 0: nobody waits; else an end of this id or a later one wakes the sender
  std::atomic<uint64_t> failed_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> sent_{0};
};

}  // namespace vemtar
