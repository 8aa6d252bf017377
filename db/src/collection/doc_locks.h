// The table of per-document transaction locks of one database.
//
// For each locked document (collection name, document id) the table names the
// transaction that holds it, and for each transaction the documents it holds.
// The engine facade owns one manager per open database, built from an empty
// `doc_locks::State`, and releases a transaction's locks when the transaction
// ends (after its commit is applied, or at rollback). Nothing in the engine
// takes a document lock today, so the table stays empty and every release
// finds nothing; the table and its release are kept so that the commit and
// rollback paths already release what a transaction holds.
//
// Invariant: a key occurs in the held list of exactly the transaction that
// `locks` names as its owner.
//
// Concurrency: one mutex guards the whole state; a release holds it only for
// the removal and, when it removed something, wakes every waiter on the
// condition variable after unlocking. A C++ mutex cannot be poisoned, so a
// release always proceeds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace halden {

namespace doc_locks {

// A locked document: its collection and its id.
struct LockKey {
  std::string collection;
  std::uint64_t id = 0;
  friend bool operator==(const LockKey&, const LockKey&) = default;
};

struct LockKeyHash {
  std::size_t operator()(const LockKey& k) const noexcept {
    return std::hash<std::string>{}(k.collection) ^ (std::hash<std::uint64_t>{}(k.id) * 0x9E3779B97F4A7C15ull);
  }
};

// The lock table. A default-constructed state is empty.
struct State {
  // Document -> owning transaction.
  std::unordered_map<LockKey, std::uint64_t, LockKeyHash> locks;
  // Transaction -> the documents it holds, in the order it took them.
  std::unordered_map<std::uint64_t, std::vector<LockKey>> held;
};

}  // namespace doc_locks

class DocLockManager {
 public:
  explicit DocLockManager(doc_locks::State state = {}) : state_(std::move(state)) {}
  DocLockManager(const DocLockManager&) = delete;
  DocLockManager& operator=(const DocLockManager&) = delete;

  // Releases every lock the transaction holds; a transaction holding none is
  // fine (nothing changes, nobody is woken).
  void release_all(std::uint64_t tx_id);

  // A copy of the current table (for inspection).
  doc_locks::State snapshot() const;

 private:
  mutable std::mutex mu_;
  doc_locks::State state_;
  std::condition_variable released_;
};

}  // namespace halden
