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

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/scan_pool.h"
#include "base/striped_map.h"

namespace halden {

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return size_; }
  bool contains(const K& key) const { return find_bucket(key) != kNone; }

  // The value of `key` without making it the most recently used; nullptr when
  // absent. The pointer is valid until the next change of the cache.
  const V* peek(const K& key) const {
    const std::uint32_t b = find_bucket(key);
    return b == kNone ? nullptr : &nodes_[table_[b].node].value;
  }

  // The value of `key`, which becomes the most recently used; nullptr when
  // absent. The pointer is valid until the next change of the cache.
  V* get(const K& key) {
    const std::uint32_t b = find_bucket(key);
    if (b == kNone) return nullptr;
    const std::uint32_t n = table_[b].node;
    touch(n);
    return &nodes_[n].value;
  }

  // Inserts or replaces; the entry becomes the most recently used. A cache of
  // capacity 0 holds nothing. Returns the value the call dropped (the one
  // replaced, or the least recently used one evicted to make room), so that
  // the caller may release it when it likes, outside its lock say.
  std::optional<V> put(const K& key, V value) {
    std::optional<V> dropped;
    if (const std::uint32_t b = find_bucket(key); b != kNone) {
      const std::uint32_t n = table_[b].node;
      dropped.emplace(std::exchange(nodes_[n].value, std::move(value)));
      touch(n);
      return dropped;
    }
    if (capacity_ == 0) return dropped;
    if (size_ >= limit()) dropped = evict_one();
    std::uint32_t n;
    if (free_ != kNone) {
      n = free_;
      free_ = nodes_[n].next;
      nodes_[n].key = key;
      nodes_[n].value = std::move(value);
    } else {
      n = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{key, std::move(value), kNone, kNone});
    }
    link_front(n);
    ++size_;
    if (2 * size_ > table_.size()) grow();
    insert_bucket(key, n);
    return dropped;
  }

  // Drops the entry of `key` and returns its value; nothing when absent.
  std::optional<V> take(const K& key) {
    const std::uint32_t b = find_bucket(key);
    if (b == kNone) return std::nullopt;
    return drop(b);
  }

  // Drops the entry of `key`; true when there was one.
  bool remove(const K& key) { return take(key).has_value(); }

  // Sets the capacity and drops least recently used entries beyond it; returns
  // the dropped values, least recently used first.
  std::vector<V> resize(std::size_t capacity) {
    capacity_ = capacity;
    std::vector<V> dropped;
    while (size_ > limit()) dropped.push_back(evict_one());
    return dropped;
  }

 private:
  // Entries live in one array and are linked into the recency list by index,
  // so that a put reuses the slot of the entry it evicts (no allocation) and
  // a touch moves two indices. The key index is an open-addressing table of
  // (key, slot) pairs with linear probing, at most half full, so that a miss
  // reads one table line and never an entry.
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Node {
    K key;
    V value;
    std::uint32_t prev, next;  // towards the most / least recently used; `next` links free slots
  };
  struct Bucket {
    K key;
    std::uint32_t node = kNone;  // kNone: empty
  };

  // Slots are numbered in 32 bits: a cache never holds more entries than that.
  std::size_t limit() const noexcept { return std::min<std::size_t>(capacity_, kNone - 1); }

  std::size_t home(const K& key) const noexcept {
    // Keys that share low bits (a shard's ids all do) spread over the table.
    const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> shift_);
  }

  std::uint32_t find_bucket(const K& key) const {
    if (size_ == 0) return kNone;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
      const Bucket& b = table_[i];
      if (b.node == kNone) return kNone;
      if (b.key == key) return static_cast<std::uint32_t>(i);
    }
  }

  void insert_bucket(const K& key, std::uint32_t node) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = home(key);
    while (table_[i].node != kNone) i = (i + 1) & mask;
    table_[i].key = key;
    table_[i].node = node;
  }

  // Empties bucket `i` and shifts the entries after it back so that every
  // probe sequence stays unbroken.
  void erase_bucket(std::size_t i) {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t j = (i + 1) & mask; table_[j].node != kNone; j = (j + 1) & mask) {
      const std::size_t h = home(table_[j].key);
      // Bucket j may move to the hole i when its home is not in (i, j].
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      table_[i] = std::move(table_[j]);
      i = j;
    }
    table_[i].node = kNone;
  }

  void grow() {
    std::vector<Bucket> old = std::move(table_);
    const std::size_t size = old.empty() ? 8 : old.size() * 2;
    table_.assign(size, Bucket{});
    shift_ = 64 - std::countr_zero(size);
    for (Bucket& b : old) {
      if (b.node != kNone) insert_bucket(b.key, b.node);
    }
  }

  void unlink(std::uint32_t n) {
    Node& node = nodes_[n];
    (node.prev == kNone ? head_ : nodes_[node.prev].next) = node.next;
    (node.next == kNone ? tail_ : nodes_[node.next].prev) = node.prev;
  }

  void link_front(std::uint32_t n) {
    nodes_[n].prev = kNone;
    nodes_[n].next = head_;
    (head_ == kNone ? tail_ : nodes_[head_].prev) = n;
    head_ = n;
  }

  void touch(std::uint32_t n) {
    if (n == head_) return;
    unlink(n);
    link_front(n);
  }

  // Drops the entry of bucket `b`; its slot joins the free list.
  V drop(std::uint32_t b) {
    const std::uint32_t n = table_[b].node;
    erase_bucket(b);
    unlink(n);
    V value = std::move(nodes_[n].value);
    nodes_[n].value = V{};
    nodes_[n].next = free_;
    free_ = n;
    --size_;
    return value;
  }

  V evict_one() { return drop(find_bucket(nodes_[tail_].key)); }

  std::size_t capacity_;
  std::size_t size_ = 0;
  std::vector<Node> nodes_;
  std::vector<Bucket> table_;  // a power of two long, or empty
  int shift_ = 64;
  std::uint32_t head_ = kNone;  // most recently used
  std::uint32_t tail_ = kNone;  // least recently used
  std::uint32_t free_ = kNone;  // first free slot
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
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    std::shared_ptr<const T> found;
    if (s.lru) {
      if (auto* v = s.lru->get(id)) found = *v;
    }
    s.count(found != nullptr);
    return found;
  }

  // `get` for a walk over the whole collection: the recency order is left as
  // it is, so that a walk neither reorders the cache (which would cost a few
  // memory misses per document) nor makes every document it passes look
  // recently used. Counts a hit or a miss.
  std::shared_ptr<const T> peek(std::uint64_t id) const {
    const Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    std::shared_ptr<const T> found;
    if (s.lru) {
      if (auto* v = s.lru->peek(id)) found = *v;
    }
    s.count(found != nullptr);
    return found;
  }

  // Inserts or replaces the entry of `id`, which becomes the most recently
  // used; a full shard drops its least recently used entry first. A writer's
  // put: it counts as a write of the shard (see `put_if_unwritten`).
  void put(std::uint64_t id, std::shared_ptr<const T> value) {
    Dropped dropped;  // released after the lock
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    ++s.writes;
    dropped = put_locked(s, id, std::move(value));
  }

  // `put` of `n` entries in turn (the i-th: id `id_of(i)`, value
  // `value_of(i)`), for a writer applying many documents at once. From
  // `kParallelPuts` entries on the shards take theirs at once on the scan
  // pool, each shard in the order given, so the cache ends as the puts in
  // turn leave it. The documents they drop are destroyed later on the pool
  // (`scan_pool::release_later`): a writer that fills a full cache would
  // otherwise spend most of its put freeing the documents it evicts.
  static constexpr std::size_t kParallelPuts = 256;
  template <class IdOf, class ValueOf>
  void put_many(std::size_t n, IdOf&& id_of, ValueOf&& value_of) {
    if (n < kParallelPuts) {
      for (std::size_t i = 0; i < n; ++i) put(id_of(i), value_of(i));
      return;
    }
    ShardGroups<kShards> groups;
    groups.group_by(n, [&](std::size_t i) { return id_of(i) & (kShards - 1); });
    std::array<std::vector<std::shared_ptr<const T>>, kShards> dropped;
    scan_pool::run(kShards, [&](std::size_t sh) {
      if (groups.empty(sh)) return;
      Shard& s = shards_[sh];
      std::vector<std::shared_ptr<const T>>& out = dropped[sh];
      out.reserve(groups.starts[sh + 1] - groups.starts[sh]);
      std::lock_guard lock(s.mu);
      for (std::uint32_t k = groups.starts[sh]; k < groups.starts[sh + 1]; ++k) {
        const std::uint32_t i = groups.order[k];
        ++s.writes;
        if (Dropped d = put_locked(s, id_of(i), value_of(i)); d && *d) out.push_back(std::move(*d));
      }
    });
    std::size_t count = 0;
    for (const auto& d : dropped) count += d.size();
    if (count > 0) scan_pool::release_later(std::move(dropped), count);
  }

  // Drops the entry of `id`; counts as a write of the shard.
  void remove(std::uint64_t id) {
    Dropped dropped;  // released after the lock
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    ++s.writes;
    if (s.lru) dropped = s.lru->take(id);
  }

  // The write count of `id`'s shard. A reader takes it before it reads the
  // value from the backing store and hands it to `put_if_unwritten`.
  std::uint64_t write_stamp(std::uint64_t id) const {
    const Shard& s = shard(id);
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
    Dropped dropped;  // released after the lock
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    if (s.lru) {
      if (auto* v = s.lru->get(id)) return *v;
    }
    if (s.writes == stamp) dropped = put_locked(s, id, value);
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
      std::vector<std::shared_ptr<const T>> dropped;  // released after the lock
      std::lock_guard lock(s.mu);
      if (s.lru) dropped = s.lru->resize(static_cast<std::size_t>(per_shard_.load(std::memory_order_acquire)));
    }
  }

  // ---- observation (diagnostics and tests) ----
  std::uint64_t per_shard_capacity() const noexcept {
    return per_shard_.load(std::memory_order_acquire);
  }
  std::uint64_t hits() const noexcept {
    std::uint64_t n = 0;
    for (const Shard& s : shards_) n += s.hits.load(std::memory_order_relaxed);
    return n;
  }
  std::uint64_t misses() const noexcept {
    std::uint64_t n = 0;
    for (const Shard& s : shards_) n += s.misses.load(std::memory_order_relaxed);
    return n;
  }
  // Whether `id` is cached, without touching recency or counters.
  bool contains(std::uint64_t id) const {
    const Shard& s = shard(id);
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
    const Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    return s.lru.has_value();
  }

 private:
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::optional<LruCache<std::uint64_t, std::shared_ptr<const T>>> lru;
    std::uint64_t writes = 0;  // puts and removes by writers (guarded by mu)
    // Lookups, counted under `mu` on the shard's own line: one counter for
    // the whole cache would be a line that every reading thread writes.
    // Atomic so that `hits`/`misses` may read them without the locks; only
    // the lock holder writes them, so a plain load and store suffice.
    mutable std::atomic<std::uint64_t> hits{0};
    mutable std::atomic<std::uint64_t> misses{0};
    void count(bool hit) const noexcept {
      std::atomic<std::uint64_t>& n = hit ? hits : misses;
      n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  };
  Shard& shard(std::uint64_t id) noexcept { return shards_[id & (kShards - 1)]; }
  const Shard& shard(std::uint64_t id) const noexcept { return shards_[id & (kShards - 1)]; }

  // A value a change dropped from a shard. Callers declare it before taking
  // the shard lock, so that it is released (and, when it was the last
  // reference, destroyed) after the lock: a document's destruction never
  // holds back the shard's other readers.
  using Dropped = std::optional<std::shared_ptr<const T>>;

  [[nodiscard]] Dropped put_locked(Shard& s, std::uint64_t id, std::shared_ptr<const T> value) {
    // The capacity is read under the shard lock, so a concurrent `resize`
    // (which stores the capacity before visiting the shards) can never leave a
    // freshly created shard at the old capacity.
    if (!s.lru) s.lru.emplace(static_cast<std::size_t>(per_shard_.load(std::memory_order_acquire)));
    return s.lru->put(id, std::move(value));
  }

  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> per_shard_;
};

}  // namespace halden
