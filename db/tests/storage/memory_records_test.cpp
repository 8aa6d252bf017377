#include "storage/memory_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace halden {
namespace {

// A value that tells its own id and version in its first 12 bytes and whose
// other bytes follow from them, so that a view into the wrong bytes, or
// into bytes written over, is caught (`intact`).
Bytes value_of(std::uint64_t id, std::uint32_t version, std::size_t length) {
  Bytes v(length);
  std::uint8_t head[12];
  std::memcpy(head, &id, 8);
  std::memcpy(head + 8, &version, 4);
  std::copy(head, head + std::min<std::size_t>(length, 12), v.begin());
  std::uint64_t x = mix_key(id ^ (std::uint64_t{version} << 40));
  for (std::size_t i = 12; i < length; ++i) {
    if (i % 8 == 4) x = mix_key(x);
    v[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
  }
  return v;
}

bool intact(std::uint64_t id, ByteView v) {
  if (v.size() < 12) return true;
  std::uint64_t seen_id;
  std::uint32_t version;
  std::memcpy(&seen_id, v.data(), 8);
  std::memcpy(&version, v.data() + 8, 4);
  if (seen_id != id) return false;
  const Bytes want = value_of(id, version, v.size());
  return std::equal(v.begin(), v.end(), want.begin());
}

// Value lengths: empty, tiny, typical documents, and values above the
// largest kept in shared chunks and above a slab.
constexpr std::size_t kLengths[] = {0, 1, 12, 90, 480, 700, 3000, 17000, 70000};

std::size_t pick_length(std::mt19937_64& rng) {
  // Mostly typical documents; the large ones now and then.
  const std::size_t k = rng() % 64;
  if (k < 2) return kLengths[7 + k];
  return kLengths[k % 7];
}

// The bound on what a store's chunks hold: each shard at most its live bytes
// again as garbage (or a quarter slab), plus the unused end of a slab.
std::uint64_t chunk_bound(std::uint64_t live) {
  return 2 * live + MemoryRecords::kShards * (MemoryRecords::kLargeValueBytes +
                                               MemoryRecords::kSlabBytes);
}

void expect_equal(const MemoryRecords& m, const std::map<std::uint64_t, Bytes>& model) {
  ASSERT_EQ(m.size(), model.size());
  std::map<std::uint64_t, Bytes> seen;
  m.for_each([&](std::uint64_t id, ByteView v) {
    EXPECT_TRUE(seen.emplace(id, Bytes(v.begin(), v.end())).second) << id;
  });
  EXPECT_TRUE(seen == model);
  for (const auto& [id, v] : model) {
    EXPECT_TRUE(m.contains(id));
    EXPECT_EQ(m.get(id), v) << id;
    m.read_shard(MemoryRecords::shard_of(id), [&](const MemoryRecords::ShardView& shard) {
      const std::optional<ByteView> in_place = shard.find(id);
      ASSERT_TRUE(in_place.has_value());
      EXPECT_TRUE(std::equal(in_place->begin(), in_place->end(), v.begin(), v.end()));
    });
  }
}

TEST(MemoryRecords, MatchesAModelThroughReplacementsAndRemovals) {
  MemoryRecords m;
  std::map<std::uint64_t, Bytes> model;
  std::mt19937_64 rng(42);
  std::uint32_t version = 0;
  std::uint64_t live = 0;
  const auto put_model = [&](std::uint64_t id, Bytes v) {
    auto [it, inserted] = model.try_emplace(id);
    if (!inserted) live -= it->second.size();
    live += v.size();
    it->second = std::move(v);
  };
  for (int op = 1; op <= 40000; ++op) {
    // Ids from a small range (many replacements), now and then far apart.
    const std::uint64_t id = rng() % 8 == 0 ? rng() : rng() % 3000;
    const int kind = static_cast<int>(rng() % 10);
    if (kind < 5) {
      Bytes v = value_of(id, ++version, pick_length(rng));
      const bool want_old = kind == 0;
      const auto before = model.find(id);
      const MemoryRecords::Old old = m.put(id, v, want_old);
      ASSERT_EQ(old.found, before != model.end());
      if (old.found) {
        ASSERT_EQ(old.length, before->second.size());
        if (want_old) {
          EXPECT_EQ(old.bytes, before->second);
        }
      }
      if (!want_old) {
        EXPECT_FALSE(old.bytes.has_value());
      }
      put_model(id, std::move(v));
    } else if (kind < 7) {
      // A batch, an id now and then twice: the later record wins. Now and
      // then one long enough for the shards to take it at once.
      std::vector<std::pair<std::uint64_t, Bytes>> batch;
      const std::size_t n =
          rng() % 50 == 0 ? MemoryRecords::kParallelPuts + rng() % 400 : 1 + rng() % 40;
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t bid = k > 0 && rng() % 5 == 0 ? batch[rng() % k].first : rng() % 3000;
        batch.emplace_back(bid, value_of(bid, ++version, pick_length(rng)));
      }
      const std::uint64_t live_before = live;
      for (const auto& [bid, v] : batch) put_model(bid, v);
      ASSERT_EQ(m.put_many(batch),
                static_cast<std::int64_t>(live) - static_cast<std::int64_t>(live_before));
    } else {
      const auto before = model.find(id);
      const bool want_old = kind == 9;
      const MemoryRecords::Old old = m.remove(id, want_old);
      ASSERT_EQ(old.found, before != model.end());
      if (old.found) {
        ASSERT_EQ(old.length, before->second.size());
        if (want_old) {
          EXPECT_EQ(old.bytes, before->second);
        }
        live -= before->second.size();
        model.erase(before);
      }
    }
    if (op % 10000 == 0) {
      expect_equal(m, model);
      EXPECT_LE(m.chunk_bytes(), chunk_bound(live));
    }
  }
}

TEST(MemoryRecords, GarbageIsReclaimed) {
  MemoryRecords m;
  constexpr std::uint64_t kIds = 20000;
  constexpr std::size_t kLength = 300;
  std::uint64_t written = 0;
  for (std::uint32_t round = 0; round < 10; ++round) {
    for (std::uint64_t id = 0; id < kIds; ++id) {
      (void)m.put(id, value_of(id, round, kLength), false);
      written += kLength;
    }
    EXPECT_LE(m.chunk_bytes(), chunk_bound(kIds * kLength)) << round;
  }
  // Ten times the live bytes were written; the chunks hold far less.
  EXPECT_GT(written, 3 * chunk_bound(kIds * kLength));
  std::map<std::uint64_t, Bytes> model;
  for (std::uint64_t id = 0; id < kIds; ++id) model.emplace(id, value_of(id, 9, kLength));
  expect_equal(m, model);

  const std::uint64_t mapped_full = m.mapped_bytes();
  EXPECT_GT(mapped_full, 0u);
  for (std::uint64_t id = 0; id < kIds; ++id) ASSERT_TRUE(m.remove(id, false).found);
  EXPECT_EQ(m.size(), 0u);
  expect_equal(m, {});
  EXPECT_LE(m.chunk_bytes(), chunk_bound(0));
  EXPECT_LT(m.mapped_bytes(), mapped_full);
  // The store fills again after being emptied.
  for (std::uint64_t id = 0; id < kIds; id += 7) model.erase(id);
  for (auto& [id, v] : model) (void)m.put(id, v, false);
  expect_equal(m, model);
}

// Readers view values with no lock held while writers replace and remove
// them and shards reclaim their chunks; every view stays as it was until the
// reader leaves. Run under the thread sanitizer, this also checks that the
// writes and the reads of chunk bytes do not race.
TEST(MemoryRecords, RegisteredReadersKeepTheirViewsThroughReclaims) {
  MemoryRecords m;
  constexpr std::uint64_t kIds = 2000;
  for (std::uint64_t id = 0; id < kIds; ++id) (void)m.put(id, value_of(id, 0, 200), false);
  constexpr int kWriters = 3, kReaders = 2, kWrites = 30000, kReads = 30;
  std::atomic<std::uint64_t> written{0};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(w) + 1);
      for (int i = 0; i < kWrites; ++i) {
        // The writers share the ids, so they also replace each other's values.
        const std::uint64_t id = rng() % kIds;
        if (i % 5 == 4) {
          (void)m.remove(id, false);
        } else if (i % 50 == 0) {
          std::vector<std::pair<std::uint64_t, Bytes>> batch;
          for (std::uint64_t k = 0; k < 20; ++k) {
            batch.emplace_back((id + k) % kIds, value_of((id + k) % kIds, i + 1, 150));
          }
          (void)m.put_many(batch);
        } else {
          const std::size_t length = 100 + rng() % 400;
          const MemoryRecords::Old old = m.put(id, value_of(id, i + 1, length), i % 3 == 0);
          if (old.bytes) {
            EXPECT_TRUE(intact(id, *old.bytes)) << id;
          }
          written += length;
        }
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int round = 0; round < kReads || writers_left > 0; ++round) {
        const std::uint64_t epoch = m.enter_reader();
        std::vector<std::pair<std::uint64_t, ByteView>> views;
        m.for_each([&](std::uint64_t id, ByteView v) { views.emplace_back(id, v); });
        std::vector<Bytes> copies;
        copies.reserve(views.size());
        for (const auto& [id, v] : views) copies.emplace_back(v.begin(), v.end());
        std::this_thread::yield();
        for (std::size_t i = 0; i < views.size(); ++i) {
          const auto& [id, v] = views[i];
          ASSERT_TRUE(intact(id, v)) << id;
          ASSERT_TRUE(std::equal(v.begin(), v.end(), copies[i].begin(), copies[i].end())) << id;
        }
        m.leave_reader(epoch);
        for (std::uint64_t id = round; id < kIds; id += 97) {
          if (const std::optional<Bytes> v = m.get(id)) {
            EXPECT_TRUE(intact(id, *v)) << id;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::uint64_t n = 0, live = 0;
  m.for_each([&](std::uint64_t id, ByteView v) {
    ++n;
    live += v.size();
    EXPECT_TRUE(intact(id, v)) << id;
  });
  EXPECT_EQ(n, m.size());
  // The writers wrote many times what the chunks may hold: shards reclaimed.
  EXPECT_GT(written.load(), 2 * chunk_bound(live));
  EXPECT_LE(m.chunk_bytes(), chunk_bound(live));
}

}  // namespace
}  // namespace halden
