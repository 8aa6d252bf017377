// A concurrent hash map keyed by u64, split into shards: the record store's
// maps (id -> value, id -> location). Any module may use it.
//
// Each shard is a `std::shared_mutex` over its own `FlatU64Map`; a key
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

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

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

// Positions [0, n) grouped by shard, for batches that lock each shard once:
// the positions of shard k are order[starts[k] .. starts[k + 1]), in
// ascending order. `group` takes the key at each position and the shards of
// `StripedMap<_, kShards>`; `group_by` takes each position's shard (below
// kShards) as its caller shards.
template <std::size_t kShards>
struct ShardGroups {
  std::array<std::uint32_t, kShards + 1> starts{};
  std::vector<std::uint32_t> order;

  template <class KeyAt>
  void group(std::size_t n, KeyAt&& key_at) {
    static_assert(std::has_single_bit(kShards) && kShards > 1);
    constexpr int kShift = 64 - std::countr_zero(kShards);
    group_by(n, [&](std::size_t i) { return mix_key(key_at(i)) >> kShift; });
  }
  template <class ShardAt>
  void group_by(std::size_t n, ShardAt&& shard_at) {
    starts.fill(0);
    for (std::size_t i = 0; i < n; ++i) ++starts[shard_at(i) + 1];
    for (std::size_t k = 0; k < kShards; ++k) starts[k + 1] += starts[k];
    order.resize(n);
    std::array<std::uint32_t, kShards> next;
    std::copy(starts.begin(), starts.end() - 1, next.begin());
    for (std::size_t i = 0; i < n; ++i) order[next[shard_at(i)]++] = static_cast<std::uint32_t>(i);
  }
  bool empty(std::size_t k) const noexcept { return starts[k] == starts[k + 1]; }
};

// A hash map keyed by u64 with open addressing: one array of {key, value}
// slots, linear probing from the slot the low bits of `mix_key` name, and
// deletion by shifting the rest of the run back (no tombstones). At most
// three quarters of the slots are taken. A free slot holds the key
// `kFreeKey`; an entry of that key itself is kept beside the array. `V` must
// be default-constructible and movable. Not thread-safe; pointers to values
// stay valid until the next insertion or erasure.
template <class V>
class FlatU64Map {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Room for `n` entries without growing.
  void reserve(std::size_t n) {
    const std::size_t want = slots_for(n);
    if (want > slots_.size()) rehash(want);
  }
  // Shrinks the array when at most an eighth of it is taken.
  void shrink_if_sparse() {
    const std::size_t want = slots_for(size_);
    if (slots_.size() > kMinSlots && want * 2 < slots_.size()) rehash(want);
  }

  const V* find(std::uint64_t key) const noexcept {
    if (key == kFreeKey) return last_ ? &*last_ : nullptr;
    const std::size_t at = probe(key);
    return at == kAbsent ? nullptr : &slots_[at].value;
  }
  V* find(std::uint64_t key) noexcept {
    return const_cast<V*>(static_cast<const FlatU64Map&>(*this).find(key));
  }

  // Inserts `value` when `key` is absent; returns the key's value and
  // whether it was inserted (`value` is left untouched when it was not).
  std::pair<V*, bool> try_emplace(std::uint64_t key, V&& value) {
    if (key == kFreeKey) {
      if (last_) return {&*last_, false};
      last_.emplace(std::move(value));
      ++size_;
      return {&*last_, true};
    }
    if (slots_.empty()) rehash(kMinSlots);
    std::size_t mask = slots_.size() - 1;
    std::size_t i = mix_key(key) & mask;
    for (; slots_[i].key != kFreeKey; i = (i + 1) & mask) {
      if (slots_[i].key == key) return {&slots_[i].value, false};
    }
    if ((taken_ + 1) * 4 > slots_.size() * 3) {
      rehash(slots_.size() * 2);
      mask = slots_.size() - 1;
      for (i = mix_key(key) & mask; slots_[i].key != kFreeKey;) i = (i + 1) & mask;
    }
    slots_[i].key = key;
    slots_[i].value = std::move(value);
    ++taken_;
    ++size_;
    return {&slots_[i].value, true};
  }
  std::pair<V*, bool> try_emplace(std::uint64_t key, const V& value) {
    V copy(value);
    return try_emplace(key, std::move(copy));
  }

  // Removes `key`; returns its value.
  std::optional<V> erase(std::uint64_t key) {
    if (key == kFreeKey) {
      std::optional<V> old = std::exchange(last_, std::nullopt);
      if (old) --size_;
      return old;
    }
    std::size_t hole = probe(key);
    if (hole == kAbsent) return std::nullopt;
    std::optional<V> old(std::move(slots_[hole].value));
    // A slot further along the run moves into the hole unless its home lies
    // cyclically in (hole, slot]: every key stays reachable from its home.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t j = (hole + 1) & mask; slots_[j].key != kFreeKey; j = (j + 1) & mask) {
      const std::size_t home = mix_key(slots_[j].key) & mask;
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole].key = slots_[j].key;
      slots_[hole].value = std::move(slots_[j].value);
      hole = j;
    }
    slots_[hole].key = kFreeKey;
    slots_[hole].value = V();
    --taken_;
    --size_;
    return old;
  }

  // Calls `f(key, value)` for every entry, in no particular order (the same
  // order each time while the map does not change).
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.key != kFreeKey) f(slot.key, slot.value);
    }
    if (last_) f(kFreeKey, *last_);
  }
  template <class F>
  void for_each_mut(F&& f) {
    for (Slot& slot : slots_) {
      if (slot.key != kFreeKey) f(slot.key, slot.value);
    }
    if (last_) f(kFreeKey, *last_);
  }

 private:
  static constexpr std::uint64_t kFreeKey = ~std::uint64_t{0};
  static constexpr std::size_t kMinSlots = 16;
  static constexpr std::size_t kAbsent = ~std::size_t{0};
  struct Slot {
    std::uint64_t key = kFreeKey;
    V value{};
  };

  static std::size_t slots_for(std::size_t n) {
    return std::max(kMinSlots, std::bit_ceil(n + n / 3 + 1));
  }
  std::size_t probe(std::uint64_t key) const noexcept {
    if (slots_.empty()) return kAbsent;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix_key(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i].key == key) return i;
      if (slots_[i].key == kFreeKey) return kAbsent;
    }
  }
  void rehash(std::size_t count) {
    std::vector<Slot> slots(count);
    const std::size_t mask = count - 1;
    for (Slot& slot : slots_) {
      if (slot.key == kFreeKey) continue;
      std::size_t i = mix_key(slot.key) & mask;
      while (slots[i].key != kFreeKey) i = (i + 1) & mask;
      slots[i].key = slot.key;
      slots[i].value = std::move(slot.value);
    }
    slots_ = std::move(slots);
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t taken_ = 0;    // slots taken
  std::size_t size_ = 0;     // entries, `last_` included
  std::optional<V> last_;    // the entry of key `kFreeKey`
};

template <class V, std::size_t kShardCount = 64>
class StripedMap {
  static_assert(std::has_single_bit(kShardCount), "shard count must be a power of two");

 public:
  using Map = FlatU64Map<V>;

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
    auto [at, inserted] = s.map.try_emplace(key, std::move(value));
    if (inserted) {
      size_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    // try_emplace left `value` untouched when the key was present.
    std::optional<V> old(std::move(*at));
    *at = std::move(value);
    return old;
  }

  // Inserts or replaces every entry in turn (a later entry of a key replaces
  // an earlier one), locking each shard once; appends each replaced entry's
  // key and value to `replaced`.
  void insert_many(std::span<const std::pair<std::uint64_t, V>> entries,
                   std::vector<std::pair<std::uint64_t, V>>& replaced) {
    ShardGroups<kShardCount> groups;
    groups.group(entries.size(), [&](std::size_t i) { return entries[i].first; });
    for (std::size_t k = 0; k < kShardCount; ++k) {
      if (groups.empty(k)) continue;
      Shard& s = shards_[k];
      std::unique_lock lock(s.mu);
      s.map.reserve(s.map.size() + (groups.starts[k + 1] - groups.starts[k]));
      for (std::uint32_t j = groups.starts[k]; j < groups.starts[k + 1]; ++j) {
        const auto& [key, value] = entries[groups.order[j]];
        auto [at, inserted] = s.map.try_emplace(key, value);
        if (inserted) {
          size_.fetch_add(1, std::memory_order_relaxed);
        } else {
          replaced.emplace_back(key, std::move(*at));
          *at = value;
        }
      }
    }
  }

  // Inserts only when the key is absent; returns whether it inserted.
  bool insert_if_absent(std::uint64_t key, V value) {
    Shard& s = shards_[shard_of(key)];
    std::unique_lock lock(s.mu);
    const bool inserted = s.map.try_emplace(key, std::move(value)).second;
    if (inserted) size_.fetch_add(1, std::memory_order_relaxed);
    return inserted;
  }

  // Removes the key; returns its value.
  std::optional<V> remove(std::uint64_t key) {
    Shard& s = shards_[shard_of(key)];
    std::unique_lock lock(s.mu);
    std::optional<V> old = s.map.erase(key);
    if (old) size_.fetch_sub(1, std::memory_order_relaxed);
    return old;
  }

  // A copy of the key's value.
  std::optional<V> get(std::uint64_t key) const {
    const Shard& s = shards_[shard_of(key)];
    std::shared_lock lock(s.mu);
    const V* value = s.map.find(key);
    if (value == nullptr) return std::nullopt;
    return *value;
  }

  // Calls `f(const V&)` with the key's value under the shard's shared lock;
  // returns false (without calling) when the key is absent.
  template <class F>
  bool read(std::uint64_t key, F&& f) const {
    const Shard& s = shards_[shard_of(key)];
    std::shared_lock lock(s.mu);
    const V* value = s.map.find(key);
    if (value == nullptr) return false;
    f(*value);
    return true;
  }

  bool contains(std::uint64_t key) const {
    const Shard& s = shards_[shard_of(key)];
    std::shared_lock lock(s.mu);
    return s.map.find(key) != nullptr;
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
      s.map = Map();
    }
  }

  // Calls `f(key, const V&)` for every entry, shard by shard, each shard under
  // its shared lock while its entries are visited.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      s.map.for_each(f);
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
    s.map.for_each(f);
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
