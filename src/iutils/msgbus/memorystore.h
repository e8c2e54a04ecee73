#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <mqtt/exception.h>
#include <mqtt/iclient_persistence.h>

namespace vemtar {

// A client's store of the publications it has queued, in memory. With a store
// the library keeps only a key in its queue and reads the publication back
// when it writes it; its destroy frees those keys. Without one, its destroy
// forgets the topic and payload of every publication still queued without
// freeing them, which on a lost or stuck connection is a leak per loss.
// Each client has a store of its own, which goes with it: nothing one client
// queued is ever restored into the next.
class MemoryStore final : public mqtt::iclient_persistence {
 public:
  MemoryStore();
  ~MemoryStore() override;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  void open(const std::string&, const std::string&) override {}
  void close() override {}
  void clear() override;
  bool contains_key(const std::string& key) override;
  mqtt::string_collection keys() const override;
  void put(const std::string& key, const std::vector<mqtt::string_view>& bufs) override;
  std::string get(const std::string& key) const override;
  void remove(const std::string& key) override;

  // Items held now.
  size_t size() const;
  // Stores that exist in the process now.
  static size_t alive() { return alive_.load(); }

 private:
  // The library calls in under its own lock; this one keeps the store sound
  // whatever thread the library uses.
  mutable std::mutex m_;
  std::unordered_map<std::string, std::string> items_;
  static std::atomic<size_t> alive_;
};

}  // namespace vemtar
