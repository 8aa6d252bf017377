#include "base/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halden {
namespace {

TEST(Lru, FullCacheDropsLeastRecentlyUsed) {
  LruCache<int, std::string> c(2);
  c.put(1, "a");
  c.put(2, "b");
  ASSERT_NE(c.get(1), nullptr);  // 1 becomes the most recently used
  c.put(3, "c");                 // drops 2
  EXPECT_TRUE(c.contains(1));
  EXPECT_FALSE(c.contains(2));
  EXPECT_TRUE(c.contains(3));
  EXPECT_EQ(c.size(), 2u);
}

TEST(Lru, ReplaceKeepsSizeAndRefreshes) {
  LruCache<int, std::string> c(2);
  c.put(1, "a");
  c.put(2, "b");
  c.put(1, "A");  // replaces, 1 becomes the most recently used
  EXPECT_EQ(c.size(), 2u);
  c.put(3, "c");  // drops 2
  ASSERT_NE(c.get(1), nullptr);
  EXPECT_EQ(*c.get(1), "A");
  EXPECT_FALSE(c.contains(2));
}

TEST(Lru, ResizeShrinksFromTheLeastRecentlyUsed) {
  LruCache<int, int> c(5);
  for (int i = 0; i < 5; ++i) c.put(i, i);
  c.get(0);
  c.resize(2);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_TRUE(c.contains(0));
  EXPECT_TRUE(c.contains(4));
  c.put(9, 9);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_FALSE(c.contains(4));
}

TEST(Lru, RemoveAndZeroCapacity) {
  LruCache<int, int> c(0);
  c.put(1, 1);
  EXPECT_EQ(c.size(), 0u);
  c.resize(1);
  c.put(1, 1);
  EXPECT_TRUE(c.remove(1));
  EXPECT_FALSE(c.remove(1));
  EXPECT_EQ(c.get(1), nullptr);
}

TEST(Lru, PutAndTakeHandBackWhatTheyDrop) {
  LruCache<int, std::string> c(2);
  EXPECT_FALSE(c.put(1, "a"));
  EXPECT_EQ(c.put(1, "A"), "a");  // replaced
  c.put(2, "b");
  EXPECT_EQ(c.put(3, "c"), "A");  // evicted
  EXPECT_EQ(c.take(2), "b");
  EXPECT_FALSE(c.take(2));
  c.put(4, "d");
  EXPECT_EQ(c.resize(0), (std::vector<std::string>{"c", "d"}));  // least recently used first
}

// Random puts, gets, removes and resizes against a plain list kept in recency
// order; the keys share their low bits (as one shard's ids do) and collide in
// the key table, so removals shift entries back across wrapped probe runs.
TEST(Lru, AgreesWithAPlainRecencyList) {
  std::mt19937 rng(7);
  LruCache<std::uint64_t, int> c(24);
  std::list<std::pair<std::uint64_t, int>> model;  // most recently used first
  std::size_t capacity = 24;
  auto find = [&](std::uint64_t k) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
  };
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t key = (rng() % 64) * 16 + 3;
    const unsigned op = rng() % 10;
    if (op < 4) {
      const int v = step;
      c.put(key, v);
      if (auto it = find(key); it != model.end()) {
        model.erase(it);
      } else if (capacity > 0 && model.size() >= capacity) {
        model.pop_back();
      }
      if (capacity > 0) model.emplace_front(key, v);
    } else if (op < 8) {
      int* got = c.get(key);
      auto it = find(key);
      ASSERT_EQ(got != nullptr, it != model.end()) << step;
      if (got != nullptr) {
        EXPECT_EQ(*got, it->second);
        model.splice(model.begin(), model, it);
      }
    } else if (op < 9) {
      auto it = find(key);
      EXPECT_EQ(c.remove(key), it != model.end()) << step;
      if (it != model.end()) model.erase(it);
    } else if (step % 50 == 0) {
      capacity = rng() % 40;
      c.resize(capacity);
      while (model.size() > capacity) model.pop_back();
    }
    ASSERT_EQ(c.size(), model.size()) << step;
  }
  for (std::uint64_t k = 3; k < 64 * 16; k += 16) EXPECT_EQ(c.contains(k), find(k) != model.end());
}

TEST(ShardedIdCache, ReaderPutsNeverReplaceOrResurrectWriterChanges) {
  ShardedIdCache<int> c(64);
  auto value = [](int v) { return std::make_shared<const int>(v); };
  // No write since the stamp: the reader's value is cached.
  std::uint64_t stamp = c.write_stamp(1);
  EXPECT_EQ(*c.put_if_unwritten(1, value(10), stamp), 10);
  EXPECT_TRUE(c.contains(1));
  // A cached value wins over a reader's.
  EXPECT_EQ(*c.put_if_unwritten(1, value(11), c.write_stamp(1)), 10);
  // A writer's put or remove in the same shard since the stamp: not cached.
  for (bool remove : {false, true}) {
    c.remove(1);
    stamp = c.write_stamp(1);
    if (remove) {
      c.remove(17);  // another id of shard 1
    } else {
      c.put(1, value(20));
      c.remove(1);  // and evicted again
    }
    EXPECT_EQ(*c.put_if_unwritten(1, value(12), stamp), 12);
    EXPECT_FALSE(c.contains(1));
  }
  // Writes to other shards do not matter.
  stamp = c.write_stamp(1);
  c.put(2, value(2));
  c.put_if_unwritten(1, value(13), stamp);
  EXPECT_TRUE(c.contains(1));
}

// A walk's lookup finds what a get finds and counts the same, but leaves the
// recency order alone: the entry it read is still the first to go.
TEST(ShardedIdCache, PeekLeavesTheRecencyOrder) {
  ShardedIdCache<int> c(32);  // two entries per shard
  c.put(1, std::make_shared<const int>(1));
  c.put(17, std::make_shared<const int>(17));  // same shard as 1
  ASSERT_NE(c.peek(1), nullptr);
  EXPECT_EQ(*c.peek(1), 1);
  EXPECT_EQ(c.peek(33), nullptr);
  EXPECT_EQ(c.hits(), 2u);
  EXPECT_EQ(c.misses(), 1u);
  c.put(33, std::make_shared<const int>(33));  // drops 1, which the peeks left least recent
  EXPECT_FALSE(c.contains(1));
  EXPECT_TRUE(c.contains(17));
  ASSERT_NE(c.get(17), nullptr);               // a get refreshes 17
  c.put(49, std::make_shared<const int>(49));  // drops 33
  EXPECT_TRUE(c.contains(17));
  EXPECT_FALSE(c.contains(33));
}

// Many puts at once leave the cache as the same puts in turn: the same
// entries, the same values, and the same recency (the next evictions agree).
TEST(ShardedIdCache, PutManyEndsAsThePutsInTurn) {
  for (const std::size_t n : {std::size_t{10}, ShardedIdCache<int>::kParallelPuts, std::size_t{3000}}) {
    SCOPED_TRACE(n);
    ShardedIdCache<int> one(16 * 40), many(16 * 40);
    std::mt19937_64 rng(n);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::pair<std::uint64_t, int>> entries;
      for (std::size_t i = 0; i < n; ++i) {
        entries.emplace_back(rng() % 2000, static_cast<int>(rng() % 1000));  // ids repeat
      }
      for (const auto& [id, v] : entries) one.put(id, std::make_shared<const int>(v));
      many.put_many(
          entries.size(), [&](std::size_t i) { return entries[i].first; },
          [&](std::size_t i) { return std::make_shared<const int>(entries[i].second); });
      ASSERT_EQ(one.size(), many.size());
      for (std::uint64_t id = 0; id < 2000; ++id) {
        ASSERT_EQ(one.contains(id), many.contains(id)) << id;
        if (one.contains(id)) {
          ASSERT_EQ(*one.get(id), *many.get(id)) << id;
        }
      }
    }
  }
}

// The documents a long put drops are released (on the pool, after the call),
// and those it keeps stay alive.
TEST(ShardedIdCache, PutManyReleasesWhatItDrops) {
  ShardedIdCache<int> cache(16 * 40);
  std::vector<std::weak_ptr<const int>> given;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::shared_ptr<const int>> values;
    for (int i = 0; i < 1000; ++i) values.push_back(std::make_shared<const int>(round * 1000 + i));
    for (const auto& v : values) given.emplace_back(v);
    cache.put_many(
        values.size(), [&](std::size_t i) { return static_cast<std::uint64_t>(round * 1000 + i); },
        [&](std::size_t i) { return std::move(values[i]); });
  }
  const auto alive = [&] {
    return std::count_if(given.begin(), given.end(), [](const auto& w) { return !w.expired(); });
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (alive() > static_cast<long>(cache.size()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(alive(), static_cast<long>(cache.size()));
  for (std::uint64_t id = 3000; id < 4000; ++id) {
    if (cache.contains(id)) {
      EXPECT_EQ(*cache.get(id), static_cast<int>(id));
    }
  }
}

}  // namespace
}  // namespace halden
