// A concurrent hash map keyed by u64, split into shards: the record store's
// maps (id -> value, id -> location). Any module may use it.
//
// Each shard is a `std::shared_mutex` over its own `std::unordered_map`; a key
// lives in the shard chosen by a mixed hash of the key, so consecutive
// document ids spread over all shards. A point operation locks exactly one
// shard (shared for lookups, exclusive for writes) and makes one probe in it.
// Walks lock one shard at a time, shared, so writers to other shards go on
// while a walk runs, and a walk sees each shard consistently.
//
// What a walk sees of concurrent writes: every shard as it stood while that
// shard was locked; shards are read one after another, not at one instant.
//
// Callbacks run under a shard lock: `read`/`update` under the key's shard,
// `for_each` and `for_each_shard` under the shard being walked. A callback
// must not write to the same map (a write to the locked shard would wait for
// the callback itself) and must not block on anything that waits for a writer
// of that shard.
//
// `size()` is kept in an atomic counter changed under the shard locks, so it
// costs no lock; during concurrent writes it is a momentary value.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace halden {

// A bijective mix of a u64 key (the finaliser of SplitMix64), so that keys
// that differ only in high bits or form a sequence spread evenly over both
// its high and its low bits.
inline std::uint64_t mix_key(std::uint64_t key) noexcept {
  std::uint64_t z = key;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

template <class V, std::size_t kShardCount = 64>
class StripedMap {
  static_assert(std::has_single_bit(kShardCount), "shard count must be a power of two");

 public:
  using Map = std::unordered_map<std::uint64_t, V>;

  StripedMap() = default;
  StripedMap(const StripedMap&) = delete;
  StripedMap& operator=(const StripedMap&) = delete;

  static constexpr std::size_t shard_count() noexcept { return kShardCount; }

  // The shard that holds `key`: the top bits of its mix (`mix_key`).
  static std::size_t shard_of(std::uint64_t key) noexcept {
    if constexpr (kShardCount == 1) {
      return 0;
    } else {
      return static_cast<std::size_t>(mix_key(key) >> (64 - std::countr_zero(kShardCount)));
    }
  }

  // Inserts or replaces; returns the replaced value.
  std::optional<V> insert(std::uint64_t key, V value) {
    Shard& s = shards_[shard_of(key)];
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (inserted) {
      size_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    // try_emplace left `value` untouched when the key was present.
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  // Inserts only when the key is absent; returns whether it inserted.
  bool insert_if_absent(std::uint64_t key, V value) {
    Shard& s = shards_[shard_of(key)];
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (inserted) size_.fetch_add(1, std::memory_order_relaxed);
    return inserted;
  }

  // Removes the key; returns its value.
  std::optional<V> remove(std::uint64_t key) {
    Shard& s = shards_[shard_of(key)];
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    size_.fetch_sub(1, std::memory_order_relaxed);
    return old;
  }

  // A copy of the key's value.
  std::optional<V> get(std::uint64_t key) const {
    const Shard& s = shards_[shard_of(key)];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Calls `f(const V&)` with the key's value under the shard's shared lock;
  // returns false (without calling) when the key is absent.
  template <class F>
  bool read(std::uint64_t key, F&& f) const {
    const Shard& s = shards_[shard_of(key)];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  bool contains(std::uint64_t key) const {
    const Shard& s = shards_[shard_of(key)];
    std::shared_lock lock(s.mu);
    return s.map.find(key) != s.map.end();
  }

  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }
  bool empty() const noexcept { return size() == 0; }

  // Makes room for about `n` entries spread over the shards, so that filling
  // the map with them does not rehash each shard several times.
  void reserve(std::size_t n) {
    const std::size_t per_shard = n / kShardCount + n / kShardCount / 8 + 8;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.reserve(per_shard);
    }
  }

  // Removes every entry, one shard at a time.
  void clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      size_.fetch_sub(s.map.size(), std::memory_order_relaxed);
      Map().swap(s.map);
    }
  }

  // Calls `f(key, const V&)` for every entry, shard by shard, each shard under
  // its shared lock while its entries are visited.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  // Calls `f(const Map&)` with shard `shard` (below `shard_count()`) under
  // its shared lock.
  template <class F>
  void read_shard(std::size_t shard, F&& f) const {
    const Shard& s = shards_[shard];
    std::shared_lock lock(s.mu);
    f(s.map);
  }

  // Calls `f(key, const V&)` for every entry of shard `shard` (below
  // `shard_count()`), under that shard's shared lock. Visiting every shard in
  // ascending order visits the entries in the order of `for_each`.
  template <class F>
  void for_each_in_shard(std::size_t shard, F&& f) const {
    const Shard& s = shards_[shard];
    std::shared_lock lock(s.mu);
    for (const auto& [k, v] : s.map) f(k, v);
  }

  // Calls `f(Map&)` with shard `shard` under its exclusive lock, for a bulk
  // load: `f` must put each key only in the shard `shard_of` names. The size
  // counts what it added.
  template <class F>
  void fill_shard(std::size_t shard, F&& f) {
    Shard& s = shards_[shard];
    std::unique_lock lock(s.mu);
    const std::size_t before = s.map.size();
    f(s.map);
    if (s.map.size() >= before) {
      size_.fetch_add(s.map.size() - before, std::memory_order_relaxed);
    } else {
      size_.fetch_sub(before - s.map.size(), std::memory_order_relaxed);
    }
  }

  // Calls `f(const Map&)` for every shard under its shared lock.
  template <class F>
  void for_each_shard(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      f(s.map);
    }
  }

 private:
  // Each shard on its own cache lines, so that locks of neighbouring shards
  // taken by different threads do not share a line.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;
  };

  std::array<Shard, kShardCount> shards_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace halden
