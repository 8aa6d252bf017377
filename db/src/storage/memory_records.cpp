// The memory-mode record map and its chunks (see memory_records.h).
#include "storage/memory_records.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/scan_pool.h"

namespace halden {
namespace {

// Where zero-length values point: a slot's pointer is never null while the
// slot is taken.
const std::uint8_t kNoBytes[1] = {0};

constexpr std::size_t kFirstChunkBytes = 1024;

}  // namespace

// ---- the slab pool ------------------------------------------------------------

// Hands out slabs of `kSlabBytes` carved from regions of 2 MiB, each mapped
// at a 2 MiB boundary so that the kernel can back it with one huge page. A
// slab is handed out from the region with the fewest free slabs, so that the
// other regions empty out and can be unmapped.
class MemoryRecords::SlabPool {
 public:
  static constexpr std::size_t kRegionBytes = std::size_t{2} << 20;
  static constexpr std::size_t kSlabsPerRegion = kRegionBytes / kSlabBytes;
  static_assert(kSlabsPerRegion <= 32, "a region's free slabs are a 32-bit mask");
  static constexpr std::uint32_t kAllFree =
      kSlabsPerRegion == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << kSlabsPerRegion) - 1;

  SlabPool() = default;
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;
  ~SlabPool() {
    for (const auto& [base, mask] : regions_) {
      ::munmap(reinterpret_cast<void*>(base), kRegionBytes);
    }
  }

  std::uint8_t* take() {
    std::lock_guard lock(mu_);
    if (partial_.empty()) map_region();
    const auto [free_count, base] = *partial_.begin();
    std::uint32_t& mask = regions_.at(base);
    if (mask == kAllFree) --empty_regions_;
    const int slab = std::countr_zero(mask);
    partial_.erase(partial_.begin());
    mask &= ~(std::uint32_t{1} << slab);
    if (mask != 0) partial_.emplace(free_count - 1, base);
    return reinterpret_cast<std::uint8_t*>(base) + static_cast<std::size_t>(slab) * kSlabBytes;
  }

  void give_back(std::uint8_t* slab) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(slab);
    const std::uintptr_t base = at & ~(std::uintptr_t{kRegionBytes} - 1);
    const auto index = static_cast<int>((at - base) / kSlabBytes);
    std::lock_guard lock(mu_);
    const auto it = regions_.find(base);
    if (it == regions_.end()) return;  // not a slab of this pool: never happens
    std::uint32_t& mask = it->second;
    const int free_before = std::popcount(mask);
    if (free_before > 0) partial_.erase({free_before, base});
    mask |= std::uint32_t{1} << index;
    if (mask != kAllFree) {
      partial_.emplace(free_before + 1, base);
      return;
    }
    // One wholly free region is kept for the next slabs; more are unmapped.
    if (empty_regions_ == 0) {
      ++empty_regions_;
      partial_.emplace(free_before + 1, base);
      return;
    }
    regions_.erase(it);
    ::munmap(reinterpret_cast<void*>(base), kRegionBytes);
  }

  std::uint64_t mapped_bytes() const {
    std::lock_guard lock(mu_);
    return static_cast<std::uint64_t>(regions_.size()) * kRegionBytes;
  }

 private:
  // Maps a region aligned to its size: a mapping of twice the size, its
  // unaligned ends cut off. Huge pages are asked for; a kernel without them
  // leaves plain pages.
  void map_region() {
    void* raw = ::mmap(nullptr, 2 * kRegionBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t base = (start + kRegionBytes - 1) & ~(std::uintptr_t{kRegionBytes} - 1);
    if (base > start) ::munmap(raw, base - start);
    const std::uintptr_t end = start + 2 * kRegionBytes;
    if (end > base + kRegionBytes) {
      ::munmap(reinterpret_cast<void*>(base + kRegionBytes), end - (base + kRegionBytes));
    }
#ifdef MADV_HUGEPAGE
    (void)::madvise(reinterpret_cast<void*>(base), kRegionBytes, MADV_HUGEPAGE);
#endif
    regions_.emplace(base, kAllFree);
    partial_.emplace(static_cast<int>(kSlabsPerRegion), base);
    ++empty_regions_;
  }

  mutable std::mutex mu_;
  std::map<std::uintptr_t, std::uint32_t> regions_;  // base -> mask of free slabs
  std::set<std::pair<int, std::uintptr_t>> partial_;  // (free slabs, base) of regions with any
  std::size_t empty_regions_ = 0;                     // regions whose slabs are all free
};

// ---- chunks ---------------------------------------------------------------------

MemoryRecords::Chunk& MemoryRecords::Chunk::operator=(Chunk&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

void MemoryRecords::Chunk::release() noexcept {
  if (base_ == nullptr) return;
  if (pool_ != nullptr) {
    pool_->give_back(base_);
  } else {
    std::free(base_);
  }
  base_ = nullptr;
}

// ---- the reclaimer ----------------------------------------------------------------

std::uint64_t MemoryRecords::Reclaimer::enter() {
  std::lock_guard lock(mu_);
  const std::uint64_t epoch = ++epoch_;
  open_.insert(epoch);
  return epoch;
}

void MemoryRecords::Reclaimer::leave(std::uint64_t epoch) {
  std::vector<std::vector<Chunk>> freed;  // destroyed after the mutex is released
  std::lock_guard lock(mu_);
  open_.erase(open_.find(epoch));
  const std::uint64_t oldest =
      open_.empty() ? std::numeric_limits<std::uint64_t>::max() : *open_.begin();
  while (!retired_.empty() && retired_.front().first < oldest) {
    freed.push_back(std::move(retired_.front().second));
    retired_.pop_front();
  }
}

void MemoryRecords::Reclaimer::retire(std::vector<Chunk>&& chunks) {
  std::vector<Chunk> freed;  // destroyed after the mutex is released
  std::lock_guard lock(mu_);
  if (open_.empty()) {
    freed = std::move(chunks);
    return;
  }
  retired_.emplace_back(epoch_, std::move(chunks));
}

// ---- the table --------------------------------------------------------------------

MemoryRecords::MemoryRecords() : pool_(std::make_unique<SlabPool>()) {}

MemoryRecords::~MemoryRecords() = default;

std::uint8_t* MemoryRecords::allocate(Arena& a, std::size_t n) {
  if (n == 0) return const_cast<std::uint8_t*>(kNoBytes);
  if (a.current != SIZE_MAX && a.chunks[a.current].capacity() - a.used >= n) {
    std::uint8_t* p = a.chunks[a.current].base() + a.used;
    a.used += n;
    return p;
  }
  const auto heap_chunk = [](std::size_t bytes) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(bytes));
    if (p == nullptr) throw std::bad_alloc();
    return Chunk(p, bytes, nullptr);
  };
  a.chunks.reserve(a.chunks.size() + 1);  // nothing below throws once a chunk is made
  if (n > kLargeValueBytes) {
    // A chunk of its own; the current chunk stays current.
    a.chunks.push_back(heap_chunk(n));
    return a.chunks.back().base();
  }
  Chunk next;
  std::size_t next_size = a.next_chunk;
  if (a.next_chunk >= kSlabBytes) {
    next = Chunk(pool_->take(), kSlabBytes, pool_.get());
  } else {
    std::size_t bytes = std::max(a.next_chunk, kFirstChunkBytes);
    while (bytes < n) bytes *= 2;
    next = heap_chunk(bytes);
    next_size = bytes * 2;
  }
  if (a.current != SIZE_MAX) a.garbage += a.chunks[a.current].capacity() - a.used;
  a.chunks.push_back(std::move(next));
  a.current = a.chunks.size() - 1;
  a.used = n;
  a.next_chunk = next_size;
  return a.chunks.back().base();
}

MemoryRecords::Old MemoryRecords::put_locked(Shard& s, std::uint64_t id, ByteView value,
                                             bool want_old, std::vector<Chunk>& dropped) {
  Old old;
  Ref* ref = s.table.find(id);
  if (ref != nullptr) {
    const Ref was = *ref;
    if (want_old) old.bytes.emplace(was.data, was.data + was.length);
    old.found = true;
    old.length = was.length;
  }
  std::uint8_t* p = allocate(s.arena, value.size());
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  if (ref != nullptr) {
    *ref = Ref{p, value.size()};
    s.arena.garbage += old.length;
    s.live -= old.length;
  } else {
    s.table.try_emplace(id, Ref{p, value.size()});
    size_.fetch_add(1, std::memory_order_relaxed);
  }
  s.live += value.size();
  reclaim_if_due(s, dropped);
  return old;
}

void MemoryRecords::reclaim_if_due(Shard& s, std::vector<Chunk>& dropped) {
  if (s.arena.garbage <= s.live || s.arena.garbage < kLargeValueBytes) return;
  // The live values are copied into a fresh arena before any entry changes,
  // so that running out of memory midway leaves the shard as it was.
  Arena fresh;
  // Start at a chunk size that holds the live values in few chunks.
  fresh.next_chunk = std::min(kSlabBytes, std::bit_ceil(std::max<std::uint64_t>(s.live, 1)));
  // In id order, so that the fresh chunks hold the shard's runs of ids front
  // to back, as writes in id order first laid them out (see `shard_of`).
  std::vector<std::pair<std::uint64_t, Ref*>> entries;
  entries.reserve(s.table.size());
  s.table.for_each_mut([&](std::uint64_t id, Ref& ref) { entries.emplace_back(id, &ref); });
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint8_t*> moved;
  moved.reserve(entries.size());
  for (const auto& [id, ref] : entries) {
    std::uint8_t* p = ref->length == 0 ? nullptr : allocate(fresh, ref->length);
    if (p != nullptr) std::memcpy(p, ref->data, ref->length);
    moved.push_back(p);
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (moved[k] != nullptr) entries[k].second->data = moved[k];
  }
  for (Chunk& c : s.arena.chunks) dropped.push_back(std::move(c));
  s.arena = std::move(fresh);
  // A table emptied out by removals is made smaller again; only a saving, so
  // without the memory for it the table stays as it is.
  try {
    s.table.shrink_if_sparse();
  } catch (const std::bad_alloc&) {
  }
}

void MemoryRecords::drop(std::vector<Chunk>&& dropped) const {
  if (!dropped.empty()) reclaimer_.retire(std::move(dropped));
}

// ---- point operations -----------------------------------------------------------

MemoryRecords::Old MemoryRecords::put(std::uint64_t id, ByteView value, bool want_old) {
  const WriteCount counted(*this);
  Shard& s = shards_[shard_of(id)];
  std::vector<Chunk> dropped;
  Old old;
  {
    std::unique_lock lock(s.mu);
    old = put_locked(s, id, value, want_old, dropped);
  }
  drop(std::move(dropped));
  return old;
}

std::int64_t MemoryRecords::put_many(std::span<const std::pair<std::uint64_t, Bytes>> records) {
  const WriteCount counted(*this);
  // The records grouped by shard, each group in the order given. The shards
  // of a large batch take their groups at once on the scan pool.
  ShardGroups<kShards> groups;
  groups.group_by(records.size(), [&](std::size_t i) { return shard_of(records[i].first); });
  std::array<std::int64_t, kShards> deltas{};
  const auto put_group = [&](std::size_t sh) {
    if (groups.empty(sh)) return;
    const std::uint32_t begin = groups.starts[sh], end = groups.starts[sh + 1];
    Shard& s = shards_[sh];
    std::vector<Chunk> dropped;
    std::unique_lock lock(s.mu);
    try {
      s.table.reserve(s.table.size() + (end - begin));
      for (std::uint32_t k = begin; k < end; ++k) {
        const auto& [id, bytes] = records[groups.order[k]];
        const Old old = put_locked(s, id, bytes, false, dropped);
        deltas[sh] += static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(old.length);
      }
    } catch (...) {
      // Chunks an earlier record's reclaim dropped may still be viewed.
      lock.unlock();
      drop(std::move(dropped));
      throw;
    }
    lock.unlock();
    drop(std::move(dropped));
  };
  if (records.size() >= kParallelPuts) {
    scan_pool::run(kShards, put_group);
  } else {
    for (std::size_t sh = 0; sh < kShards; ++sh) put_group(sh);
  }
  std::int64_t delta = 0;
  for (const std::int64_t d : deltas) delta += d;
  return delta;
}

MemoryRecords::Old MemoryRecords::remove(std::uint64_t id, bool want_old) {
  const WriteCount counted(*this);
  Shard& s = shards_[shard_of(id)];
  std::vector<Chunk> dropped;
  Old old;
  {
    std::unique_lock lock(s.mu);
    const std::optional<Ref> was = s.table.erase(id);
    if (!was) return old;
    if (want_old) old.bytes.emplace(was->data, was->data + was->length);
    old.found = true;
    old.length = was->length;
    size_.fetch_sub(1, std::memory_order_relaxed);
    s.live -= was->length;
    s.arena.garbage += was->length;
    reclaim_if_due(s, dropped);
  }
  drop(std::move(dropped));
  return old;
}

std::optional<Bytes> MemoryRecords::get(std::uint64_t id) const {
  const Shard& s = shards_[shard_of(id)];
  std::shared_lock lock(s.mu);
  const Ref* ref = s.table.find(id);
  if (ref == nullptr) return std::nullopt;
  return Bytes(ref->data, ref->data + ref->length);
}

bool MemoryRecords::contains(std::uint64_t id) const {
  const Shard& s = shards_[shard_of(id)];
  std::shared_lock lock(s.mu);
  return s.table.find(id) != nullptr;
}

void MemoryRecords::reserve(std::size_t shard, std::size_t records, std::uint64_t bytes) {
  Shard& s = shards_[shard];
  std::unique_lock lock(s.mu);
  // A shard no record comes to gets no table yet: a collection of a few
  // documents leaves most of its shards empty.
  if (records > 0) s.table.reserve(s.table.size() + records);
  // Enough bytes coming go straight to slabs rather than through the small
  // heap chunks.
  if (bytes >= kSlabBytes / 2) {
    s.arena.next_chunk = kSlabBytes;
  } else if (bytes > 0) {
    s.arena.next_chunk =
        std::max(s.arena.next_chunk, std::bit_ceil(static_cast<std::size_t>(bytes)));
  }
}

std::uint64_t MemoryRecords::enter_reader() const { return reclaimer_.enter(); }

void MemoryRecords::leave_reader(std::uint64_t epoch) const { reclaimer_.leave(epoch); }

std::uint64_t MemoryRecords::chunk_bytes() const {
  std::uint64_t total = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const Chunk& c : s.arena.chunks) total += c.capacity();
  }
  return total;
}

std::uint64_t MemoryRecords::mapped_bytes() const { return pool_->mapped_bytes(); }

}  // namespace halden
