#include "iutils/msgbus/tokenhold.h"

#include <algorithm>
#include <utility>

namespace vemtar {

namespace {
// Message ids are 16 bits: a lookup for this one finds nothing, and serves to
// take the client's lock.
constexpr int kNoMessageId = 1 << 16;
}  // namespace

void TokenHold::keep(mqtt::token_ptr tok, const mqtt::async_client& client) {
  if (!tok) return;
  std::vector<mqtt::token_ptr> done;
  {
    std::lock_guard lk(m_);
    held_.push_back(std::move(tok));
    if (held_.size() < lookAt_) return;
    // Only this hold refers to these now: the library has dropped its own
    // references (or is dropping them, under the client's lock).
    const auto mine = std::partition(held_.begin(), held_.end(), [](const auto& t) { return t.use_count() > 1; });
    done.assign(std::make_move_iterator(mine), std::make_move_iterator(held_.end()));
    held_.erase(mine, held_.end());
    // A long look only after as many new tokens as remain.
    lookAt_ = std::max(kFirstLook, 2 * held_.size());
  }
  if (done.empty()) return;
  // The library drops its references under this lock, after it has woken
  // the waiters: once the lock is taken here, they are done with.
  (void)client.get_pending_delivery_token(kNoMessageId);
  done.clear();
}

size_t TokenHold::size() const {
  std::lock_guard lk(m_);
  return held_.size();
}

}  // namespace vemtar
