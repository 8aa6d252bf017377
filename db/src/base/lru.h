// A small least-recently-used cache, and the 16-shard document-id cache built
// on it: the template of both document caches of a collection (doc_cache.h,
// doc_bytes_cache.h). Any module may use them.
//
// `LruCache<K, V>`: a map with a capacity; a found or inserted entry becomes
// the most recently used, and inserting into a full cache first drops the least
// recently used entry. Not thread-safe: the owner locks around it.
//
// `ShardedIdCache<T>`: a thread-safe cache from a u64 document id to a shared
// immutable `T` (`std::shared_ptr<const T>`), split into 16 shards by the id's
// four low bits (id & 15) so that consecutive ids, which come from a counter,
// spread evenly. Each shard is a mutex over an `LruCache` that is created on
// the first insertion into that shard (a small collection costs little). The
// per-shard capacity is `capacity / 16` for a requested capacity of at least
// 32 and 1 below that, so the whole cache holds at most 16 x that (a request
// of 31 gives 16 entries, one of 1000 gives 992). No operation holds two shard
// mutexes at once; the per-shard capacity and the hit/miss counters are atomics
// outside them. Values are handed out as shared references, so a reader never
// holds a shard lock while it uses one, and a value dropped from the cache
// lives on for readers that already have it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace halden {

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return map_.size(); }
  bool contains(const K& key) const { return map_.contains(key); }

  // The value of `key`, which becomes the most recently used; nullptr when
  // absent. The pointer is valid until the next change of the cache.
  V* get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Inserts or replaces; the entry becomes the most recently used. A cache of
  // capacity 0 holds nothing.
  void put(const K& key, V value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (capacity_ == 0) return;
    if (map_.size() >= capacity_) evict_one();
    order_.emplace_front(key, std::move(value));
    map_.emplace(key, order_.begin());
  }

  // Drops the entry of `key`; true when there was one.
  bool remove(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    order_.erase(it->second);
    map_.erase(it);
    return true;
  }

  // Sets the capacity and drops least recently used entries beyond it.
  void resize(std::size_t capacity) {
    capacity_ = capacity;
    while (map_.size() > capacity_) evict_one();
  }

 private:
  void evict_one() {
    map_.erase(order_.back().first);
    order_.pop_back();
  }

  using Entry = std::pair<K, V>;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> map_;
};

template <class T>
class ShardedIdCache {
 public:
  static constexpr std::size_t kShards = 16;

  // The per-shard capacity for a requested total capacity.
  static constexpr std::uint64_t per_shard_for(std::uint64_t capacity) noexcept {
    return capacity >= 32 ? capacity / kShards : 1;
  }

  explicit ShardedIdCache(std::uint64_t capacity) : per_shard_(per_shard_for(capacity)) {}
  ShardedIdCache(const ShardedIdCache&) = delete;
  ShardedIdCache& operator=(const ShardedIdCache&) = delete;

  // The shared value of `id` or nullptr; a found entry becomes its shard's most
  // recently used. Counts a hit or a miss.
  std::shared_ptr<const T> get(std::uint64_t id) {
    std::shared_ptr<const T> found;
    {
      Shard& s = shard(id);
      std::lock_guard lock(s.mu);
      if (s.lru) {
        if (auto* v = s.lru->get(id)) found = *v;
      }
    }
    (found ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
    return found;
  }

  // Inserts or replaces the entry of `id`, which becomes the most recently
  // used; a full shard drops its least recently used entry first. A writer's
  // put: it counts as a write of the shard (see `put_if_unwritten`).
  void put(std::uint64_t id, std::shared_ptr<const T> value) {
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    ++s.writes;
    put_locked(s, id, std::move(value));
  }

  // Drops the entry of `id`; counts as a write of the shard.
  void remove(std::uint64_t id) {
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    ++s.writes;
    if (s.lru) s.lru->remove(id);
  }

  // The write count of `id`'s shard. A reader takes it before it reads the
  // value from the backing store and hands it to `put_if_unwritten`.
  std::uint64_t write_stamp(std::uint64_t id) const {
    const Shard& s = shards_[id & (kShards - 1)];
    std::lock_guard lock(s.mu);
    return s.writes;
  }

  // A reader's put: when `id` is cached already, the cached value is kept and
  // returned; otherwise `value` is put only when no `put` or `remove` touched
  // the shard since `stamp` was taken, and `value` is returned. So a value
  // read from the backing store can never replace or resurrect what a writer
  // put or removed meanwhile (writers change the store first, the cache
  // after). Does not count as a write.
  std::shared_ptr<const T> put_if_unwritten(std::uint64_t id, std::shared_ptr<const T> value,
                                            std::uint64_t stamp) {
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    if (s.lru) {
      if (auto* v = s.lru->get(id)) return *v;
    }
    if (s.writes == stamp) put_locked(s, id, value);
    return value;
  }

  // Sets the per-shard capacity by the rule above and shrinks every existing
  // shard to it, least recently used entries first; later shards use it too.
  // Each shard takes the capacity stored at the time it is visited (read under
  // its lock), so when two resizes race, every shard ends at the capacity that
  // was stored last, the one `per_shard_capacity` reports.
  void resize(std::uint64_t capacity) {
    per_shard_.store(per_shard_for(capacity), std::memory_order_release);
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      if (s.lru) s.lru->resize(static_cast<std::size_t>(per_shard_.load(std::memory_order_acquire)));
    }
  }

  // ---- observation (diagnostics and tests) ----
  std::uint64_t per_shard_capacity() const noexcept {
    return per_shard_.load(std::memory_order_acquire);
  }
  std::uint64_t hits() const noexcept { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const noexcept { return misses_.load(std::memory_order_relaxed); }
  // Whether `id` is cached, without touching recency or counters.
  bool contains(std::uint64_t id) const {
    const Shard& s = shards_[id & (kShards - 1)];
    std::lock_guard lock(s.mu);
    return s.lru && s.lru->contains(id);
  }
  // Entries over all shards (each shard counted under its own lock).
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      if (s.lru) n += s.lru->size();
    }
    return n;
  }
  // Whether the shard of `id` has created its cache yet.
  bool shard_allocated(std::uint64_t id) const {
    const Shard& s = shards_[id & (kShards - 1)];
    std::lock_guard lock(s.mu);
    return s.lru.has_value();
  }

 private:
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::optional<LruCache<std::uint64_t, std::shared_ptr<const T>>> lru;
    std::uint64_t writes = 0;  // puts and removes by writers (guarded by mu)
  };
  Shard& shard(std::uint64_t id) noexcept { return shards_[id & (kShards - 1)]; }

  void put_locked(Shard& s, std::uint64_t id, std::shared_ptr<const T> value) {
    // The capacity is read under the shard lock, so a concurrent `resize`
    // (which stores the capacity before visiting the shards) can never leave a
    // freshly created shard at the old capacity.
    if (!s.lru) s.lru.emplace(static_cast<std::size_t>(per_shard_.load(std::memory_order_acquire)));
    s.lru->put(id, std::move(value));
  }

  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> per_shard_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace halden
