#include "storage/doc_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

std::shared_ptr<const Json> doc(std::int64_t n) {
  Json j = Json::object();
  j.set("n", Json(static_cast<long long>(n)));
  return std::make_shared<const Json>(std::move(j));
}

TEST(DocCache, PerShardCapacityRule) {
  struct Case {
    std::uint64_t capacity, per_shard;
  };
  const Case cases[] = {{0, 1},      {1, 1},       {15, 1},       {16, 1},    {31, 1},
                        {32, 2},     {47, 2},      {48, 3},       {1000, 62}, {32768, 2048},
                        {UINT64_MAX, UINT64_MAX / 16}};
  for (const auto& c : cases) {
    DocCache cache(c.capacity);
    EXPECT_EQ(cache.per_shard_capacity(), c.per_shard) << c.capacity;
  }
}

TEST(DocCache, WholeCacheHoldsSixteenTimesPerShard) {
  for (const std::uint64_t capacity : {31u, 1000u}) {
    DocCache cache(capacity);
    for (std::uint64_t id = 0; id < 5000; ++id) cache.put(id, doc(1));
    EXPECT_EQ(cache.size(), capacity == 31 ? 16u : 992u) << capacity;
  }
}

TEST(DocCache, SameShardEvictsOtherShardsDoNot) {
  DocCache cache(1);
  cache.put(1, doc(1));
  cache.put(17, doc(17));  // same shard as 1 (17 & 15 == 1)
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(17));

  DocCache other(1);
  other.put(1, doc(1));
  other.put(2, doc(2));
  EXPECT_TRUE(other.contains(1));
  EXPECT_TRUE(other.contains(2));
}

TEST(DocCache, GetCountsAndRefreshes) {
  DocCache cache(32);  // two per shard
  EXPECT_EQ(cache.get(5), nullptr);  // shard never written
  EXPECT_FALSE(cache.shard_allocated(5));
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 0u);

  cache.put(1, doc(1));
  EXPECT_TRUE(cache.shard_allocated(1));
  EXPECT_FALSE(cache.shard_allocated(2));
  cache.put(17, doc(17));
  auto got = cache.get(1);  // 1 becomes the most recently used of its shard
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->get_i64("n"), 1);
  cache.put(33, doc(33));  // drops 17, the least recently used
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(17));
  EXPECT_TRUE(cache.contains(33));
  EXPECT_EQ(cache.get(17), nullptr);
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 2u);
}

TEST(DocCache, ReplaceAndRemoveKeepReadersReferences) {
  DocCache cache(32);
  cache.put(3, doc(1));
  auto held = cache.get(3);
  cache.put(3, doc(2));
  EXPECT_EQ(held->get_i64("n"), 1);  // the reader keeps the replaced document
  EXPECT_EQ(cache.get(3)->get_i64("n"), 2);
  auto held2 = cache.get(3);
  cache.remove(3);
  cache.remove(3);
  cache.remove(4);  // never written
  EXPECT_EQ(cache.get(3), nullptr);
  EXPECT_EQ(held2->get_i64("n"), 2);
  EXPECT_EQ(held2.use_count(), 1);
}

TEST(DocCache, ResizeShrinksEveryShardToItsMostRecent) {
  DocCache cache(32768);
  for (std::uint64_t id = 0; id < 160; ++id) cache.put(id, doc(1));  // 10 per shard
  // Touch the two oldest ids of shard 0 so they become its most recently used.
  ASSERT_NE(cache.get(16), nullptr);
  ASSERT_NE(cache.get(0), nullptr);
  cache.resize(32);
  EXPECT_EQ(cache.per_shard_capacity(), 2u);
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_TRUE(cache.contains(0));
  EXPECT_TRUE(cache.contains(16));
  EXPECT_FALSE(cache.contains(144));
  // Shards 1..15 keep their two most recently inserted ids.
  for (std::uint64_t s = 1; s < 16; ++s) {
    EXPECT_TRUE(cache.contains(128 + s)) << s;
    EXPECT_TRUE(cache.contains(144 + s)) << s;
    EXPECT_FALSE(cache.contains(112 + s)) << s;
  }
  // Shards created after the resize use the new capacity; growing again lets
  // existing shards hold more.
  DocCache fresh(32768);
  fresh.resize(0);
  for (std::uint64_t id = 0; id < 64; ++id) fresh.put(id, doc(1));
  EXPECT_EQ(fresh.size(), 16u);
  fresh.resize(64);
  for (std::uint64_t id = 0; id < 64; ++id) fresh.put(id, doc(1));
  EXPECT_EQ(fresh.size(), 64u);
}

TEST(DocCache, ConcurrentUseKeepsTheBound) {
  DocCache cache(64);  // four per shard
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      for (std::uint64_t i = 0; i < 20000; ++i) {
        const std::uint64_t id = (i * 7 + static_cast<std::uint64_t>(t)) % 200;
        switch (i % 4) {
          case 0: cache.put(id, doc(static_cast<std::int64_t>(id))); break;
          case 1: {
            auto d = cache.get(id);
            if (d) {
              ASSERT_EQ(d->get_i64("n"), static_cast<std::int64_t>(id));
            }
            break;
          }
          case 2: cache.remove(id); break;
          default:
            if (i % 1000 == 3) cache.resize(i % 2000 == 3 ? 32 : 64);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 64u);
  EXPECT_EQ(cache.hits() + cache.misses(), 8u * 5000u);
}

// Two resizes racing: whichever stores its capacity last, every shard ends at
// that capacity, so the whole cache holds exactly 16 x the per-shard capacity
// it reports once every shard has been filled past it.
TEST(DocCache, RacingResizesLeaveEveryShardAtTheLastCapacity) {
  for (int round = 0; round < 300; ++round) {
    DocCache cache(32768);
    for (std::uint64_t id = 0; id < 16 * 8; ++id) cache.put(id, doc(1));  // 8 per shard
    std::atomic<int> ready{0};
    auto resizer = [&](std::uint64_t capacity) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      cache.resize(capacity);
    };
    std::thread small(resizer, 32);      // 2 per shard
    std::thread large(resizer, 16 * 12);  // 12 per shard
    small.join();
    large.join();
    const std::uint64_t per = cache.per_shard_capacity();
    ASSERT_TRUE(per == 2 || per == 12) << per;
    for (std::uint64_t id = 1000; id < 1000 + 16 * 16; ++id) cache.put(id, doc(1));
    ASSERT_EQ(cache.size(), 16 * per) << "round " << round << ", per shard " << per;
  }
}

// ---- the environment variable ----

TEST(DocCacheEnv, ParseCapacity) {
  struct Case {
    const char* text;  // nullptr: the variable is absent
    std::uint64_t expect;
  };
  const Case cases[] = {
      {nullptr, 32768},
      {"", 32768},
      {"15", 32768},
      {"-1", 32768},
      {"20KB", 32768},
      {"+64", 64},
      {"64", 64},
      {"16", 16},
      {"0", 32768},
      {"++64", 32768},
      {"+", 32768},
      {" 64", 32768},
      {"64 ", 32768},
      {"0x40", 32768},
      {"0040", 40},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 32768},
      {"99999999999999999999999", 32768},
  };
  for (const auto& c : cases) {
    const auto text = c.text ? std::optional<std::string_view>(c.text) : std::nullopt;
    EXPECT_EQ(doc_cache::parse_capacity(text, doc_cache::kDefaultCapacity), c.expect)
        << (c.text ? c.text : "(absent)");
  }
}

// Each case runs in a freshly started child process, because the variable is
// read only once per process.
class DocCacheEnvChild : public test::FreshChildTest {};

TEST_F(DocCacheEnvChild, ReadOncePerProcess) {
  test::expect_setting_read_once(doc_cache::kEnvVar, doc_cache::default_capacity,
                                 {{nullptr, "capacity=32768;"},
                                  {"15", "capacity=32768;"},
                                  {"-1", "capacity=32768;"},
                                  {"20KB", "capacity=32768;"},
                                  {"+64", "capacity=64;"},
                                  {"100000", "capacity=100000;"}});
}

}  // namespace
}  // namespace halden
