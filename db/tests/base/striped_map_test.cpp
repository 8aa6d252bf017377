/*
 * Exercises the sharded map of values keyed by 64-bit ids and its per-shard flat table. The
 * point-operation test fixes the return values of insert, insert_if_absent, read and remove, and
 * the spread test pins how shard_of distributes sequential ids. The walk tests check that for_each
 * and for_each_shard visit every entry once, including while three writer threads insert and
 * remove their own key ranges. The last test drives FlatU64Map with random operations against a
 * std::map model, the free-slot key included.
 */
#include "base/striped_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace halden {
namespace {

TEST(StripedMap, PointOperations) {
  StripedMap<std::string> m;
  EXPECT_TRUE(m.empty());
  // insert hands back the value it replaced, so the first insert of a key gives nullopt and the
  // second gives "a".
  EXPECT_EQ(m.insert(7, "a"), std::nullopt);
  EXPECT_EQ(m.insert(7, "b"), std::optional<std::string>("a"));
  // insert_if_absent never overwrites: the second call on 8 returns false and "c" stays.
  EXPECT_TRUE(m.insert_if_absent(8, "c"));
  EXPECT_FALSE(m.insert_if_absent(8, "d"));
  EXPECT_EQ(m.get(8), std::optional<std::string>("c"));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.contains(7));
  std::string seen;
  // read runs the visitor only when the key is present and reports whether it was; the visitor for
  // 9 must never run.
  EXPECT_TRUE(m.read(7, [&](const std::string& v) { seen = v; }));
  EXPECT_EQ(seen, "b");
  EXPECT_FALSE(m.read(9, [&](const std::string&) { ADD_FAILURE(); }));
  EXPECT_EQ(m.remove(7), std::optional<std::string>("b"));
  EXPECT_EQ(m.remove(7), std::nullopt);
  EXPECT_FALSE(m.contains(7));
  EXPECT_EQ(m.size(), 1u);
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.get(8), std::nullopt);
}

TEST(StripedMap, SequentialIdsSpreadOverEveryShard) {
  using Map = StripedMap<int, 64>;
  std::vector<int> per_shard(Map::shard_count(), 0);
  // 6400 sequential ids over 64 shards average 100 per shard; the 50 to 150 bounds below allow
  // half that skew either way.
  for (std::uint64_t id = 1; id <= 64 * 100; ++id) ++per_shard[Map::shard_of(id)];
  // A good spread puts about 100 ids in each shard; none may be starved or
  // swamped.
  for (int n : per_shard) {
    EXPECT_GT(n, 50);
    EXPECT_LT(n, 150);
  }
  // With a single shard every id maps to shard 0.
  EXPECT_EQ((StripedMap<int, 1>::shard_of(12345)), 0u);
}

TEST(StripedMap, WalksSeeEveryEntryOnce) {
  StripedMap<std::uint64_t> m;
  for (std::uint64_t id = 1; id <= 1000; ++id) m.insert(id, id * 2);
  std::vector<std::uint64_t> keys;
  m.for_each([&](std::uint64_t k, const std::uint64_t& v) {
    EXPECT_EQ(v, k * 2);
    keys.push_back(k);
  });
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), 1000u);
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_EQ(keys[i], i + 1);
  std::size_t total = 0;
  // Each shard's map is handed over in turn, so the shard sizes must add up to the 1000 inserted.
  m.for_each_shard([&](const StripedMap<std::uint64_t>::Map& shard) { total += shard.size(); });
  EXPECT_EQ(total, 1000u);
}

// Walks run while writers insert and remove: entries that nobody touches are
// always seen exactly once with their value, and every visited value belongs
// to its key. Meant to run under the sanitizers.
TEST(StripedMap, WalksOverlapWriters) {
  StripedMap<std::uint64_t> m;
  constexpr std::uint64_t kStable = 2000;
  // Each value is its key XORed with a fixed constant, so any visited pair can be checked on its
  // own, whichever thread wrote it.
  for (std::uint64_t id = 0; id < kStable; ++id) m.insert(id, id ^ 0x5555);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      // Writer w owns ids base to base + 499 with base 100000, 200000 or 300000, so the writers
      // never share keys and never touch the stable ids below 2000.
      std::uint64_t base = 100000 * (w + 1);
      for (std::uint64_t i = 0; !stop.load(); ++i) {
        const std::uint64_t id = base + (i % 500);
        // Every third step removes and the other two insert, so each writer's range keeps changing
        // while the walks run.
        if (i % 3 == 2) {
          m.remove(id);
        } else {
          m.insert(id, id ^ 0x5555);
        }
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    std::set<std::uint64_t> stable_seen;
    m.for_each([&](std::uint64_t k, const std::uint64_t& v) {
      ASSERT_EQ(v, k ^ 0x5555);
      if (k < kStable) {
        // A stable key seen twice in one walk would fail this insert into the set.
        EXPECT_TRUE(stable_seen.insert(k).second);
      }
    });
    // Every stable key must be seen in each of the 50 walks, despite the concurrent writes.
    EXPECT_EQ(stable_seen.size(), kStable);
  }
  stop = true;
  for (auto& t : writers) t.join();
  std::size_t counted = 0;
  m.for_each([&](std::uint64_t, const std::uint64_t&) { ++counted; });
  // Once the writers are joined nothing changes, so a walk's count must equal size().
  EXPECT_EQ(counted, m.size());
}

// The shard table against a std::map through random inserts, replacements
// and erasures over a few hundred keys (long probe runs that wrap around the
// array, erasures inside them), the key that marks free slots included.
TEST(FlatU64Map, MatchesAModel) {
  FlatU64Map<std::string> m;
  std::map<std::uint64_t, std::string> model;
  std::mt19937_64 rng(3);
  const std::uint64_t kFree = ~std::uint64_t{0};
  const auto key = [&] {
    const std::uint64_t k = rng() % 400;
    // Key 0 is turned into the all-ones free-slot key, so that key is inserted and erased like any
    // other, about once in 400 draws.
    return k == 0 ? kFree : k;
  };
  for (int op = 0; op < 50000; ++op) {
    const std::uint64_t k = key();
    if (rng() % 3 == 0) {
      const std::optional<std::string> old = m.erase(k);
      const auto it = model.find(k);
      ASSERT_EQ(old.has_value(), it != model.end()) << k;
      if (it != model.end()) {
        EXPECT_EQ(*old, it->second);
        model.erase(it);
      }
    } else {
      const std::string v = std::to_string(op);
      // On an existing key try_emplace leaves the old value and reports no insertion, as the
      // model's try_emplace does.
      const auto [at, inserted] = m.try_emplace(k, std::string(v));
      const auto [it, model_inserted] = model.try_emplace(k, v);
      ASSERT_EQ(inserted, model_inserted) << k;
      EXPECT_EQ(*at, it->second);
      if (rng() % 2 == 0) {
        *at = v + "r";
        it->second = v + "r";
      }
    }
    // Runs at op 0 and every 5000 ops, so shrinking happens both on an empty table and among live
    // probe runs.
    if (op % 5000 == 0) m.shrink_if_sparse();
    ASSERT_EQ(m.size(), model.size());
  }
  std::map<std::uint64_t, std::string> seen;
  // for_each must yield each key once, the free-slot key included, and exactly the model's
  // contents.
  m.for_each([&](std::uint64_t k, const std::string& v) { EXPECT_TRUE(seen.emplace(k, v).second); });
  EXPECT_EQ(seen, model);
  // Starts at 1 because key 0 is never inserted; the free-slot key was already checked through
  // for_each.
  for (std::uint64_t k = 1; k < 400; ++k) {
    const std::string* v = m.find(k);
    const auto it = model.find(k);
    ASSERT_EQ(v != nullptr, it != model.end()) << k;
    if (v != nullptr) {
      EXPECT_EQ(*v, it->second);
    }
  }
  // Growing the table must keep every entry findable with its value.
  m.reserve(10000);
  EXPECT_EQ(m.size(), model.size());
  for (const auto& [k, v] : model) EXPECT_EQ(*m.find(k), v);
}

}  // namespace
}  // namespace halden
