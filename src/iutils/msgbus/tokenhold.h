#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <mqtt/async_client.h>

namespace vemtar {

// The tokens a user has had from one client. The client library
// wakes a token's waiters on a thread of its own and only then drops its own
// references to the token, with reference counts that are atomics of an
// uninstrumented library: a thread of ours that released the last reference
// right after would destroy the condition the library may still be
// signalling, as far as any tool can tell. So no token is let go while the
// library may hold it: each waits here until the library has dropped its
// references, seen under the client's own lock (the library drops them under
// it), or until the client is gone; a hold is destroyed after its client.
class TokenHold {
 public:
  TokenHold() = default;
  TokenHold(const TokenHold&) = delete;
  TokenHold& operator=(const TokenHold&) = delete;

  // Takes a reference to tok, before the caller waits on it: the caller's
  // own copy is then never the last. Any thread.
  void keep(mqtt::token_ptr tok, const mqtt::async_client& client);
  // Tokens held now.
  size_t size() const;

 private:
  // Tokens held before the hold looks for those the library has let go.
  static constexpr size_t kFirstLook = 128;

  mutable std::mutex m_;  // guards held_, lookAt_
  std::vector<mqtt::token_ptr> held_;
  size_t lookAt_ = kFirstLook;
};

}  // namespace vemtar
