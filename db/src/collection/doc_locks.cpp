#include "collection/doc_locks.h"

namespace halden {

void DocLockManager::release_all(std::uint64_t tx_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = state_.held.find(tx_id);
    if (it == state_.held.end()) return;
    std::vector<doc_locks::LockKey> keys = std::move(it->second);
    state_.held.erase(it);
    for (const auto& k : keys) {
      // Only the transaction's own locks: a table whose invariant was broken
      // must not release another transaction's lock.
      auto owner = state_.locks.find(k);
      if (owner != state_.locks.end() && owner->second == tx_id) state_.locks.erase(owner);
    }
  }
  released_.notify_all();
}

doc_locks::State DocLockManager::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

}  // namespace halden
