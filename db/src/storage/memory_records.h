// MemoryRecords: the memory-mode record store's map, document id (u64) ->
// the document's bytes, without one heap allocation per record.
//
// The ids are split into `kShards` shards by runs: the 64 ids of a run
// (`id >> kRunBits`) share a shard, and a mixed hash of the run picks it.
// Records written in id order (a load, a bulk insert) then lie in id order in
// their shard's chunks, so that a walk in id order reads memory front to
// back, 64 records at a time, instead of jumping to another shard at every
// record (a split by the id alone made such a walk half as fast). A snapshot
// is written and read back in table order, the order in which the parallel
// scans visit a shard (`ShardView::for_each`): a reopened store is laid out
// for those. Each shard is a `std::shared_mutex` over an
// open-addressing table (`FlatU64Map`) of id -> {pointer, length}, and the
// bytes the entries point at live in the shard's chunks: a write copies the
// value to the end of the shard's current chunk and points the entry at it.
//
// Chunks: a shard's first chunks come from the heap and double in size (1 KiB
// upwards), so that small stores stay small; from 64 KiB on a shard takes
// slabs of 64 KiB from the store's slab pool, which carves them out of 2 MiB
// regions mapped with transparent huge pages asked for (where the kernel
// offers them; otherwise plain pages), so that a large store faults its
// memory in once per 2 MiB rather than once per 4 KiB. A value larger than a
// quarter slab gets a heap chunk of its own.
//
// Garbage: a replaced or removed value stays in its chunk. When a shard's
// garbage (dead values and the unused ends of chunks it left behind) exceeds
// its live bytes, by at least a quarter slab, the shard copies its live
// values into fresh chunks, under its exclusive lock, and drops the old
// chunks, so that a shard holds at most about twice its live bytes. Slabs go
// back to the pool; a region whose slabs are all free is unmapped, except one
// kept for the next slabs.
//
// Readers: `get`, `contains` and `read_shard` read under the shard's shared
// lock. A reader that keeps viewing bytes after the lock is released (a
// snapshot walk) registers first (`enter_reader`/`leave_reader`); chunks a
// shard drops while readers are registered are kept until every reader that
// was registered when they were dropped has left. Bytes of a value are never
// written again while their chunk lives, so a registered reader's view stays
// valid and unchanged through later writes of the same id.
//
// Locks: a shard lock, then the slab pool's mutex (taken while a shard lock is
// held). The reclaimer's mutex is taken alone, never with a shard lock held.
//
// `size()` is an atomic counter changed under the shard locks; during
// concurrent writes it is a momentary value. Callbacks run under a shard
// lock and must not write to the same store.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/striped_map.h"

namespace halden {

class MemoryRecords {
 public:
  static constexpr std::size_t kShards = 64;
  // The slab size, and the largest value kept in shared chunks.
  static constexpr std::size_t kSlabBytes = std::size_t{64} << 10;
  static constexpr std::size_t kLargeValueBytes = kSlabBytes / 4;

  // The shard of `id`: the top bits of the mix of its run, as
  // `StripedMap<_, 64>` splits keys; the low bits of the id's own mix place it
  // in the shard's table.
  static constexpr unsigned kRunBits = 6;
  static std::size_t shard_of(std::uint64_t id) noexcept {
    return StripedMap<char, kShards>::shard_of(id >> kRunBits);
  }

  MemoryRecords();
  ~MemoryRecords();
  MemoryRecords(const MemoryRecords&) = delete;
  MemoryRecords& operator=(const MemoryRecords&) = delete;

  // What a write replaced or a removal removed.
  struct Old {
    bool found = false;
    std::uint64_t length = 0;
    std::optional<Bytes> bytes;  // a copy, when asked for
  };

  // Inserts or replaces the value of `id`.
  Old put(std::uint64_t id, ByteView value, bool want_old);
  // Puts every record in turn (a later record of an id replaces an earlier
  // one), locking each shard once; returns the change of the held bytes.
  // From `kParallelPuts` records on, the shards take theirs at once on the
  // scan pool.
  static constexpr std::size_t kParallelPuts = 256;
  std::int64_t put_many(std::span<const std::pair<std::uint64_t, Bytes>> records);
  Old remove(std::uint64_t id, bool want_old);
  std::optional<Bytes> get(std::uint64_t id) const;
  bool contains(std::uint64_t id) const;
  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }

  // Writes (`put`, `put_many`, `remove`) begun and ended so far. A write
  // counts itself begun before it changes any shard and ended after it has
  // handed over the chunks it dropped. So when a reader, registered first
  // (`enter_reader`), reads `writes_begun` and finds the value it saw when
  // every begun write had ended, nothing has changed since: bytes it viewed
  // then are still held and still the store's.
  std::uint64_t writes_begun() const noexcept {
    return writes_begun_.load(std::memory_order_seq_cst);
  }
  std::uint64_t writes_ended() const noexcept {
    return writes_ended_.load(std::memory_order_seq_cst);
  }

  // Makes room in shard `shard` for `records` more records of `bytes` bytes in
  // all, for a bulk load that knows them.
  void reserve(std::size_t shard, std::size_t records, std::uint64_t bytes);

  // The records of one shard, read in place under its shared lock.
  class ShardView;
  // Calls `f(const ShardView&)` with shard `shard` under its shared lock.
  template <class F>
  void read_shard(std::size_t shard, F&& f) const;
  // Calls `f(id, ByteView)` for every record, shard by shard in ascending
  // order, each shard under its shared lock.
  template <class F>
  void for_each(F&& f) const;

  // Registration of a reader that views bytes with no shard lock held.
  std::uint64_t enter_reader() const;
  void leave_reader(std::uint64_t epoch) const;

  // For tests and statistics: the bytes of every chunk the shards hold (not
  // those kept for readers), and of the pool's mapped regions.
  std::uint64_t chunk_bytes() const;
  std::uint64_t mapped_bytes() const;

 private:
  // Where a value lies in the shard's chunks.
  struct Ref {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
  };

  class SlabPool;

  // A block of memory that holds values: from the heap or a pool slab.
  class Chunk {
   public:
    Chunk() = default;
    Chunk(std::uint8_t* base, std::size_t capacity, SlabPool* pool) noexcept
        : base_(base), capacity_(capacity), pool_(pool) {}
    Chunk(Chunk&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          pool_(std::exchange(other.pool_, nullptr)) {}
    Chunk& operator=(Chunk&& other) noexcept;
    ~Chunk() { release(); }
    std::uint8_t* base() const noexcept { return base_; }
    std::size_t capacity() const noexcept { return capacity_; }

   private:
    void release() noexcept;
    std::uint8_t* base_ = nullptr;
    std::size_t capacity_ = 0;
    SlabPool* pool_ = nullptr;  // null: from the heap
  };

  // The chunks of a shard and the place the next value goes.
  struct Arena {
    std::vector<Chunk> chunks;
    std::size_t current = SIZE_MAX;  // the chunk values are appended to
    std::size_t used = 0;            // bytes used of the current chunk
    std::size_t next_chunk = 0;      // the size of the next heap chunk
    std::uint64_t garbage = 0;       // dead values and abandoned chunk ends
  };

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    FlatU64Map<Ref> table;
    Arena arena;
    std::uint64_t live = 0;  // the sum of the held values' lengths
  };

  // Keeps the chunks a shard drops until no reader that could view them is
  // left. A reader registers before it reads any shard and gets an epoch; a
  // shard hands the chunks it dropped over after releasing its exclusive
  // lock, and they are stamped with the newest epoch (or freed at once when
  // no reader is registered); they are freed once every reader with an epoch
  // at or below the stamp has left. A reader that registers after the
  // hand-over reads the shard after the lock that dropped them was released
  // (the reclaimer's mutex orders the two), so it never sees them.
  class Reclaimer {
   public:
    std::uint64_t enter();
    void leave(std::uint64_t epoch);
    void retire(std::vector<Chunk>&& chunks);

   private:
    std::mutex mu_;
    std::uint64_t epoch_ = 0;                                         // guarded by mu_
    std::multiset<std::uint64_t> open_;                               // guarded by mu_
    std::deque<std::pair<std::uint64_t, std::vector<Chunk>>> retired_;  // guarded by mu_
  };

  // Room for `n` bytes in the arena's chunks.
  std::uint8_t* allocate(Arena& a, std::size_t n);
  // Put and remove with the shard's exclusive lock held; chunks the shard
  // drops are added to `dropped`.
  Old put_locked(Shard& s, std::uint64_t id, ByteView value, bool want_old,
                 std::vector<Chunk>& dropped);
  // Copies the live values into fresh chunks when garbage exceeds them.
  void reclaim_if_due(Shard& s, std::vector<Chunk>& dropped);
  // Hands dropped chunks to the reclaimer (no shard lock held).
  void drop(std::vector<Chunk>&& dropped) const;

  // Destroyed last: the shards' and the reclaimer's chunks return slabs to it.
  std::unique_ptr<SlabPool> pool_;
  mutable Reclaimer reclaimer_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::uint64_t> writes_begun_{0};
  std::atomic<std::uint64_t> writes_ended_{0};
  // Counts a write begun for its lifetime, and ended when it goes.
  class WriteCount {
   public:
    explicit WriteCount(MemoryRecords& m) noexcept : m_(m) {
      m_.writes_begun_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~WriteCount() { m_.writes_ended_.fetch_add(1, std::memory_order_seq_cst); }
    WriteCount(const WriteCount&) = delete;
    WriteCount& operator=(const WriteCount&) = delete;

   private:
    MemoryRecords& m_;
  };
};

class MemoryRecords::ShardView {
 public:
  // The value of `id`, when this shard holds it.
  std::optional<ByteView> find(std::uint64_t id) const noexcept {
    const Ref* ref = shard_->table.find(id);
    if (ref == nullptr) return std::nullopt;
    return ByteView(ref->data, ref->length);
  }
  std::size_t size() const noexcept { return shard_->table.size(); }
  // Calls `f(id, ByteView)` for every record of the shard, in table order.
  // The values lie about the chunks in no order, so each value is asked for
  // a few records before it is visited, and the walk waits for memory once
  // per few records rather than once per record.
  template <class F>
  void for_each(F&& f) const {
    for_each_where([](std::uint64_t) { return true; }, f);
  }
  // `for_each` over the records whose ids lie in [lo, hi]; the others are
  // passed over without reading their values.
  template <class F>
  void for_each_between(std::uint64_t lo, std::uint64_t hi, F&& f) const {
    for_each_where([lo, hi](std::uint64_t id) { return id >= lo && id <= hi; }, f);
  }

 private:
  template <class Keep, class F>
  void for_each_where(Keep&& keep, F&& f) const {
    constexpr std::size_t kAhead = 8;
    std::array<std::pair<std::uint64_t, Ref>, kAhead> ring;
    std::size_t seen = 0;
    shard_->table.for_each([&](std::uint64_t id, const Ref& ref) {
      if (!keep(id)) return;
      __builtin_prefetch(ref.data);
      auto& slot = ring[seen++ % kAhead];
      if (seen > kAhead) f(slot.first, ByteView(slot.second.data, slot.second.length));
      slot = {id, ref};
    });
    for (std::size_t k = seen > kAhead ? seen - kAhead : 0; k < seen; ++k) {
      const auto& [id, ref] = ring[k % kAhead];
      f(id, ByteView(ref.data, ref.length));
    }
  }

  friend class MemoryRecords;
  explicit ShardView(const Shard& s) : shard_(&s) {}
  const Shard* shard_;
};

template <class F>
void MemoryRecords::read_shard(std::size_t shard, F&& f) const {
  const Shard& s = shards_[shard];
  std::shared_lock lock(s.mu);
  f(ShardView(s));
}

template <class F>
void MemoryRecords::for_each(F&& f) const {
  for (std::size_t sh = 0; sh < kShards; ++sh) {
    read_shard(sh, [&](const ShardView& view) { view.for_each(f); });
  }
}

}  // namespace halden
