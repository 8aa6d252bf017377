// The id -> location map of a disk-first record store, counting its changes
// so that a walk can tell whether an id ordering it made earlier still holds.
// Every change goes through here (the map itself is not reachable), and the
// count is raised after the change is in the map.
//
// Loaded on demand: an open that trusts a saved location map ("<name>.bloc",
// checked whole first) hands its shards over with `defer` instead of
// inserting a million entries before the first answer. A shard's entries move
// into the map the first time a change or a walk touches that shard (under
// the shard's exclusive lock, before the operation runs), so every operation
// sees the map as if it had been filled at open; a walk over every shard
// loads them all. A lookup of one id in a shard not loaded yet searches the
// shard's saved entries (ascending ids) in place, under the shard's shared
// lock, and loads nothing: the first reads after an open cost no loading.
// The saved bytes are released once the last shard is loaded (or the map is
// cleared).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/striped_map.h"
#include "storage/location_file.h"
#include "storage/storage.h"

namespace halden {

class LocationMap : private StripedMap<DocLocation, 64> {
  using Base = StripedMap<DocLocation, 64>;

 public:
  using Base::Map;
  using Base::shard_count;
  using Base::shard_of;

  LocationMap() {
    for (auto& loaded : loaded_) loaded.store(true, std::memory_order_relaxed);
  }

  // Shards of a saved map, validated, to be loaded on demand: per shard its
  // entries in the saved image's layout (each id in the shard `shard_of`
  // names, ids strictly ascending) and its largest id (0 when empty); `owner`
  // keeps the bytes alive.
  struct Deferred {
    std::shared_ptr<const void> owner;
    std::vector<ByteView> shards;
    std::vector<std::uint64_t> largest;
  };
  // Takes `saved` as the map's contents; the map must be empty.
  void defer(Deferred saved) {
    std::size_t entries = 0;
    for (std::size_t k = 0; k < shard_count(); ++k) {
      loaded_[k].store(false, std::memory_order_relaxed);
      entries += saved.shards[k].size() / location_file::kEntryBytes;
    }
    deferred_ = std::move(saved);
    unloaded_.store(shard_count(), std::memory_order_relaxed);
    size_.store(entries, std::memory_order_release);
  }

  std::optional<DocLocation> get(std::uint64_t id) const {
    const std::size_t k = shard_of(id);
    std::optional<DocLocation> found;
    // Under the shard's lock a deferred shard stays deferred (loading takes
    // it exclusively), and its saved bytes stay alive.
    Base::read_shard(k, [&](const Map& map) {
      if (!loaded_[k].load(std::memory_order_acquire)) {
        found = find_deferred(k, id);
      } else if (const DocLocation* loc = map.find(id)) {
        found = *loc;
      }
    });
    return found;
  }
  bool contains(std::uint64_t id) const { return get(id).has_value(); }
  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }

  std::optional<DocLocation> insert(std::uint64_t id, DocLocation loc) {
    load(shard_of(id));
    std::optional<DocLocation> old = Base::insert(id, loc);
    if (!old) size_.fetch_add(1, std::memory_order_acq_rel);
    changed();
    return old;
  }
  // Inserts or replaces every entry in turn, each shard locked once; appends
  // the replaced entries to `replaced`.
  void insert_many(std::span<const std::pair<std::uint64_t, DocLocation>> entries,
                   std::vector<std::pair<std::uint64_t, DocLocation>>& replaced) {
    for (const auto& [id, loc] : entries) load(shard_of(id));
    const std::size_t before = replaced.size();
    Base::insert_many(entries, replaced);
    size_.fetch_add(entries.size() - (replaced.size() - before), std::memory_order_acq_rel);
    changed();
  }
  bool insert_if_absent(std::uint64_t id, DocLocation loc) {
    load(shard_of(id));
    const bool inserted = Base::insert_if_absent(id, loc);
    if (inserted) {
      size_.fetch_add(1, std::memory_order_acq_rel);
      changed();
    }
    return inserted;
  }
  std::optional<DocLocation> remove(std::uint64_t id) {
    load(shard_of(id));
    std::optional<DocLocation> old = Base::remove(id);
    if (old) {
      size_.fetch_sub(1, std::memory_order_acq_rel);
      changed();
    }
    return old;
  }
  std::uint64_t changes() const noexcept { return changes_.load(std::memory_order_acquire); }

  // A bulk load of one shard (see StripedMap::fill_shard).
  template <class F>
  void fill_shard(std::size_t shard, F&& f) {
    load(shard);
    Base::fill_shard(shard, [&](Map& map) {
      const std::size_t before = map.size();
      f(map);
      if (map.size() >= before) {
        size_.fetch_add(map.size() - before, std::memory_order_acq_rel);
      } else {
        size_.fetch_sub(before - map.size(), std::memory_order_acq_rel);
      }
    });
    changed();
  }
  // Not while other threads use the map.
  void clear() {
    Base::clear();
    for (auto& loaded : loaded_) loaded.store(true, std::memory_order_release);
    unloaded_.store(0, std::memory_order_relaxed);
    deferred_ = Deferred{};
    size_.store(0, std::memory_order_release);
  }

  // Walks: each loads what it visits first.
  template <class F>
  void for_each(F&& f) const {
    load_all();
    Base::for_each(std::forward<F>(f));
  }
  template <class F>
  void for_each_in_shard(std::size_t shard, F&& f) const {
    load(shard);
    Base::for_each_in_shard(shard, std::forward<F>(f));
  }
  template <class F>
  void read_shard(std::size_t shard, F&& f) const {
    load(shard);
    Base::read_shard(shard, std::forward<F>(f));
  }

  // The largest id held (0 when none), without loading a deferred shard.
  std::uint64_t largest_key() const {
    std::uint64_t largest = 0;
    for (std::size_t k = 0; k < shard_count(); ++k) {
      // Under the shard's lock a deferred shard stays deferred (loading
      // takes it exclusively), and its saved bytes stay alive.
      Base::read_shard(k, [&](const Map& map) {
        if (!loaded_[k].load(std::memory_order_acquire)) {
          largest = std::max(largest, deferred_.largest[k]);
          return;
        }
        map.for_each([&](std::uint64_t id, const DocLocation&) { largest = std::max(largest, id); });
      });
    }
    return largest;
  }

 private:
  void changed() noexcept { changes_.fetch_add(1, std::memory_order_release); }

  // Moves a deferred shard's entries into the map, once. Not a change: the
  // map holds what it held.
  void load(std::size_t shard) const {
    if (loaded_[shard].load(std::memory_order_acquire)) return;
    auto& self = const_cast<LocationMap&>(*this);
    self.Base::fill_shard(shard, [&](Map& map) {
      if (loaded_[shard].load(std::memory_order_relaxed)) return;
      const ByteView bytes = deferred_.shards[shard];
      const std::size_t n = bytes.size() / location_file::kEntryBytes;
      map.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const location_file::Entry e = location_file::entry_at(bytes, i);
        map.try_emplace(e.id, e.loc);
      }
      loaded_[shard].store(true, std::memory_order_release);
      // The last shard loaded: no loader reads the saved bytes any more
      // (each ends its reading before it counts itself).
      if (self.unloaded_.fetch_sub(1, std::memory_order_acq_rel) == 1) self.deferred_ = Deferred{};
    });
  }
  // The saved entry of `id` in deferred shard `shard` (ascending ids).
  std::optional<DocLocation> find_deferred(std::size_t shard, std::uint64_t id) const {
    const ByteView bytes = deferred_.shards[shard];
    std::size_t lo = 0, hi = bytes.size() / location_file::kEntryBytes;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const location_file::Entry e = location_file::entry_at(bytes, mid);
      if (e.id == id) return e.loc;
      if (e.id < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return std::nullopt;
  }
  void load_all() const {
    if (unloaded_.load(std::memory_order_acquire) == 0) return;
    for (std::size_t k = 0; k < shard_count(); ++k) load(k);
  }

  std::atomic<std::uint64_t> changes_{0};
  // Entries held, loaded or not.
  std::atomic<std::size_t> size_{0};
  // Whether each shard's deferred entries are in the map (all are, unless a
  // saved map was deferred); set under the shard's exclusive lock.
  mutable std::array<std::atomic<bool>, 64> loaded_;
  std::atomic<std::size_t> unloaded_{0};
  Deferred deferred_;
};

}  // namespace halden
