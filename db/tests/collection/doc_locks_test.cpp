/*
 * Tests DocLockManager's release of every lock a transaction holds. A doc_locks::State maps each
 * (collection, id) key to its owning transaction in `locks`, and lists each transaction's keys in
 * `held`. The manager is built from a State and exposes it through snapshot(). Release must drop
 * only the owner's entries, do nothing for an unknown or already released transaction, and leave
 * alone a key that another transaction owns. Concurrent releases from eight threads must empty
 * both maps.
 */
#include "collection/doc_locks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace halden {
namespace {

using doc_locks::LockKey;

// Transaction 10 owns users 1 and 2, and 20 owns orders 1; `held` agrees with `locks`.
doc_locks::State two_transactions() {
  doc_locks::State s;
  s.locks[{"users", 1}] = 10;
  s.locks[{"users", 2}] = 10;
  s.locks[{"orders", 1}] = 20;
  s.held[10] = {{"users", 1}, {"users", 2}};
  s.held[20] = {{"orders", 1}};
  return s;
}

TEST(DocLocks, DefaultStateIsEmpty) {
  doc_locks::State s;
  EXPECT_TRUE(s.locks.empty());
  EXPECT_TRUE(s.held.empty());
  DocLockManager m;
  EXPECT_TRUE(m.snapshot().locks.empty());
  EXPECT_TRUE(m.snapshot().held.empty());
}

TEST(DocLocks, ReleaseRemovesExactlyTheTransactionsLocks) {
  DocLockManager m(two_transactions());
  m.release_all(99);  // never locked anything
  EXPECT_EQ(m.snapshot().locks.size(), 3u);
  m.release_all(10);
  doc_locks::State s = m.snapshot();
  EXPECT_EQ(s.locks.size(), 1u);
  EXPECT_EQ(s.locks.at(LockKey{"orders", 1}), 20u);
  EXPECT_FALSE(s.held.contains(10));
  m.release_all(10);  // twice: nothing more happens
  EXPECT_EQ(m.snapshot().locks.size(), 1u);
  m.release_all(20);
  EXPECT_TRUE(m.snapshot().locks.empty());
  EXPECT_TRUE(m.snapshot().held.empty());
}

TEST(DocLocks, ReleaseNeverFreesAnotherTransactionsLock) {
  doc_locks::State s = two_transactions();
  // Release must check the owner in `locks` before erasing, not trust the `held` list.
  s.held[30] = {{"orders", 1}};  // a list that names a lock owned by 20
  DocLockManager m(std::move(s));
  m.release_all(30);
  EXPECT_EQ(m.snapshot().locks.at(LockKey{"orders", 1}), 20u);
}

TEST(DocLocks, ConcurrentReleasesOfDifferentTransactions) {
  doc_locks::State s;
  // Eight transactions of 100 keys each; ids tx * 1000 + id keep every transaction's keys
  // disjoint.
  for (std::uint64_t tx = 1; tx <= 8; ++tx) {
    for (std::uint64_t id = 0; id < 100; ++id) {
      s.locks[{"c", tx * 1000 + id}] = tx;
      s.held[tx].push_back({"c", tx * 1000 + id});
    }
  }
  DocLockManager m(std::move(s));
  std::vector<std::thread> threads;
  for (std::uint64_t tx = 1; tx <= 8; ++tx) threads.emplace_back([&m, tx] { m.release_all(tx); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(m.snapshot().locks.empty());
  EXPECT_TRUE(m.snapshot().held.empty());
}

}  // namespace
}  // namespace halden
