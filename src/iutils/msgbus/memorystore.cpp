/*
 * Keeps persisted entries in memory as a map from key to one string, with each call holding the
 * object's mutex while it touches the map. put joins the buffers into one value, get copies a
 * value or throws mqtt::persistence_exception for an unknown key, and a static counter tracks how
 * many stores exist.
 */
#include "iutils/msgbus/memorystore.h"

namespace vemtar {

std::atomic<size_t> MemoryStore::alive_{0};

MemoryStore::MemoryStore() { alive_.fetch_add(1); }

MemoryStore::~MemoryStore() { alive_.fetch_sub(1); }

void MemoryStore::clear() {
  std::lock_guard lk(m_);
  items_.clear();
}

bool MemoryStore::contains_key(const std::string& key) {
  std::lock_guard lk(m_);
  return items_.count(key) != 0;
}

mqtt::string_collection MemoryStore::keys() const {
  std::lock_guard lk(m_);
  mqtt::string_collection out;
  for (const auto& item : items_) out.push_back(item.first);
  return out;
}

// The value is built before the lock is taken, so copying large buffers does not hold up other
// callers; a key already present has its old value replaced.
void MemoryStore::put(const std::string& key, const std::vector<mqtt::string_view>& bufs) {
  size_t n = 0;
  for (const auto& b : bufs) n += b.size();
  std::string value;
  value.reserve(n);
  for (const auto& b : bufs) value.append(b.data(), b.size());
  std::lock_guard lk(m_);
  items_[key] = std::move(value);
}

std::string MemoryStore::get(const std::string& key) const {
  std::lock_guard lk(m_);
  const auto it = items_.find(key);
  if (it == items_.end()) throw mqtt::persistence_exception();
  return it->second;
}

void MemoryStore::remove(const std::string& key) {
  // Declared before the locked block so the extracted entry is destroyed on return, after the lock
  // is released; an absent key yields an empty node and nothing is freed.
  decltype(items_)::node_type gone;
  {
    std::lock_guard lk(m_);
    gone = items_.extract(key);
  }
  // Freed outside the lock: the library calls in under a lock of its own.
}

size_t MemoryStore::size() const {
  std::lock_guard lk(m_);
  return items_.size();
}

}  // namespace vemtar
