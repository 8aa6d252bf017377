// The record store's whole-store walks and the in-place reads (see
// btree_storage.h).
//
// Orders: `ordered_records`, `scan_all_while`/`scan_bytes_while` visit ids
// ascending; `scan_keys`, `values_as_slices` and the memory mode of
// `for_each_value` follow the map's internal order; the disk-first
// `for_each_value` follows the record file from front to back.
//
// What a walk sees of concurrent writes:
// - snapshot walks (`ordered_records`, `scan_all_while`, and the disk-first
//   `scan_parallel` and `scan_parallel_between`): the records present when
//   their shard (memory mode) or the location map (disk-first) was read,
//   with the bytes they had then;
// - `scan_keys`, `scan_part` and the memory mode of `scan_parallel`,
//   `scan_parallel_between` and `for_each_value`: the live map, shard by
//   shard.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/btree_storage.h"

namespace halden {
namespace {

struct IdLocation {
  std::uint64_t id;
  DocLocation loc;
};

template <class Map>
std::vector<IdLocation> collect_locations(const Map& locations) {
  std::vector<IdLocation> out;
  out.reserve(locations.size());
  locations.for_each(
      [&](std::uint64_t id, const DocLocation& loc) { out.push_back({id, loc}); });
  return out;
}

// Splits (id, value) pairs into ids and values, both in ascending id order.
// Ids are unique. Document ids are handed out from a counter, so they mostly
// fill a range little larger than their number: then each pair is placed by
// its id in one pass; otherwise they are sorted.
template <class T>
void order_by_id(std::vector<std::pair<std::uint64_t, T>>& pairs, std::vector<std::uint64_t>& ids,
                 std::vector<T>& values) {
  const std::size_t n = pairs.size();
  ids.clear();
  values.clear();
  ids.reserve(n);
  values.reserve(n);
  if (n == 0) return;
  const auto [lo_it, hi_it] = std::minmax_element(
      pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::uint64_t lo = lo_it->first;
  const std::uint64_t range = hi_it->first - lo;
  constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  if (n < kEmpty && range < 4 * static_cast<std::uint64_t>(n) + 1024) {
    std::vector<std::uint32_t> slot(static_cast<std::size_t>(range) + 1, kEmpty);
    for (std::size_t i = 0; i < n; ++i) slot[pairs[i].first - lo] = static_cast<std::uint32_t>(i);
    for (const std::uint32_t at : slot) {
      if (at == kEmpty) continue;
      ids.push_back(pairs[at].first);
      values.push_back(pairs[at].second);
    }
    return;
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, value] : pairs) {
    ids.push_back(id);
    values.push_back(value);
  }
}

// Visits the records at `locs` with their ids, in list order (`backwards`:
// from the last), through one map of the record file taken for the whole
// walk and buffers reused from record to record: reading record by record
// would take the map's lock and a reference per record, which parallel walks
// then contend for. A record whose bytes fail their check or do not decode
// is passed over; a file that cannot be read fails the walk (it never comes
// back short). The walk stops when the visitor answers false and hands on
// the visitor's error.
Status visit_payloads(const Storage& file, std::span<const std::uint64_t> ids,
                      std::span<const DocLocation> locs, BTreeStorage::WhileVisitor visit,
                      bool backwards = false) {
  const std::shared_ptr<const MemoryMap> map = file.map_for_walk();
  Bytes buf, plain;
  for (std::size_t k = 0; k < locs.size(); ++k) {
    const std::size_t i = backwards ? locs.size() - 1 - k : k;
    const std::optional<ByteView> bytes = HALDEN_TRY(file.record_view(map.get(), locs[i], buf, plain));
    if (!bytes) continue;  // a damaged record is passed over
    if (!HALDEN_TRY(visit(ids[i], *bytes))) return {};
  }
  return {};
}

}  // namespace

// ---- snapshots --------------------------------------------------------------

BTreeStorage::RecordSnapshot::RecordSnapshot(RecordSnapshot&& other) noexcept
    : store_(other.store_),
      ids_(std::exchange(other.ids_, {})),  // a moved vector keeps its buffer
      memory_ordered_(std::move(other.memory_ordered_)),
      values_(std::exchange(other.values_, {})),
      locations_(std::exchange(other.locations_, {})),
      ordered_(std::move(other.ordered_)),
      file_(std::move(other.file_)),
      epoch_(std::exchange(other.epoch_, std::nullopt)) {}

BTreeStorage::RecordSnapshot::~RecordSnapshot() {
  if (epoch_) store_->memory_.leave_reader(*epoch_);
}

BTreeStorage::RecordSnapshot BTreeStorage::ordered_records() const {
  RecordSnapshot snap(*this);
  if (disk_ == nullptr) {
    // Registered first, so that bytes viewed from here on stay held. The
    // last ordering is handed out again while no write has begun since it
    // was made: then every byte it views is still held and still the
    // store's (see `MemoryRecords::writes_begun`). A browser paging through
    // a large collection would otherwise order every id for each page.
    snap.epoch_ = memory_.enter_reader();
    {
      std::lock_guard kept_lock(memory_ordered_mu_);
      if (memory_ordered_ != nullptr && memory_ordered_->writes == memory_.writes_begun()) {
        snap.memory_ordered_ = memory_ordered_;
      }
    }
    if (snap.memory_ordered_ == nullptr) {
      // Kept only when no write was under way from before the map was read
      // until after: then it is the store after exactly `writes` writes.
      const std::uint64_t ended = memory_.writes_ended();
      const bool quiet_before = memory_.writes_begun() == ended;
      auto fresh = std::make_shared<OrderedValues>();
      fresh->writes = ended;
      std::vector<std::pair<std::uint64_t, ByteView>> pairs;
      pairs.reserve(memory_.size());
      memory_.for_each([&](std::uint64_t id, ByteView value) { pairs.emplace_back(id, value); });
      order_by_id(pairs, fresh->ids, fresh->values);
      if (quiet_before && memory_.writes_begun() == ended) {
        std::lock_guard kept_lock(memory_ordered_mu_);
        // A walk that read the map later may have kept its ordering meanwhile.
        if (memory_ordered_ == nullptr || memory_ordered_->writes <= fresh->writes) {
          memory_ordered_ = fresh;
        }
      }
      snap.memory_ordered_ = std::move(fresh);
    }
    snap.ids_ = snap.memory_ordered_->ids;
    snap.values_ = snap.memory_ordered_->values;
    return snap;
  }
  // Ordering every location on each walk costs a large share of a walk over
  // a compressed store, so the last ordering is kept and handed out again
  // while the map's change count and the record file are those it was made
  // from. A change finished before this call raised the count before it
  // returned, so a kept ordering never misses it; one still under way may or
  // may not be seen, as with an ordering made afresh.
  std::shared_ptr<OrderedLocations> fresh;
  std::vector<std::pair<std::uint64_t, DocLocation>> pairs;
  {
    std::shared_lock lock(disk_->mu);
    snap.file_ = disk_->file;
    const std::uint64_t changes = disk_->locations.changes();
    {
      std::lock_guard kept_lock(disk_->ordered_mu);
      const std::shared_ptr<const OrderedLocations>& kept = disk_->ordered;
      if (kept != nullptr && kept->changes == changes && kept->file.lock() == snap.file_) {
        snap.ordered_ = kept;
      }
    }
    if (snap.ordered_ == nullptr) {
      fresh = std::make_shared<OrderedLocations>();
      fresh->file = snap.file_;
      fresh->changes = changes;
      pairs.reserve(disk_->locations.size());
      disk_->locations.for_each(
          [&](std::uint64_t id, const DocLocation& loc) { pairs.emplace_back(id, loc); });
    }
  }
  if (fresh != nullptr) {
    order_by_id(pairs, fresh->ids, fresh->locations);
    fresh->readable = std::make_unique<std::atomic<std::uint64_t>[]>((fresh->ids.size() + 63) / 64);
    std::lock_guard kept_lock(disk_->ordered_mu);
    // A walk that read the map later may have kept its ordering meanwhile.
    if (disk_->ordered == nullptr || disk_->ordered->changes <= fresh->changes) {
      disk_->ordered = fresh;
    }
    snap.ordered_ = std::move(fresh);
  }
  snap.ids_ = snap.ordered_->ids;
  snap.locations_ = snap.ordered_->locations;
  return snap;
}

Status BTreeStorage::RecordSnapshot::visit_in(std::size_t begin, std::size_t end, bool backwards,
                                              WhileVisitor visit) const {
  end = std::min(end, ids_.size());
  if (begin >= end) return {};
  if (file_ == nullptr) {
    // The values lie about their shards' chunks in no id order: ask for a
    // few values ahead while this one is visited, so that the walk waits for
    // memory once per few records rather than once per record.
    constexpr std::size_t kAhead = 8;
    const std::size_t n = end - begin;
    auto at = [&](std::size_t k) { return backwards ? end - 1 - k : begin + k; };
    for (std::size_t k = 0; k < std::min(n, kAhead); ++k) __builtin_prefetch(values_[at(k)].data());
    for (std::size_t k = 0; k < n; ++k) {
      if (k + kAhead < n) __builtin_prefetch(values_[at(k + kAhead)].data());
      const std::size_t i = at(k);
      if (!HALDEN_TRY(visit(ids_[i], values_[i]))) return {};
    }
    return {};
  }
  return visit_payloads(*file_, std::span(ids_).subspan(begin, end - begin),
                        std::span(locations_).subspan(begin, end - begin), visit, backwards);
}

Result<bool> BTreeStorage::RecordSnapshot::handed_out(std::size_t i, const MemoryMap* map,
                                                      Bytes& buf, Bytes& plain) const {
  if (ordered_->known_readable(i)) return true;
  if (!HALDEN_TRY(file_->record_view(map, locations_[i], buf, plain))) return false;
  ordered_->mark_readable(i);
  return true;
}

// Both skips pass over whole words of records known to be readable at once.
Result<std::size_t> BTreeStorage::RecordSnapshot::skip(std::uint64_t n) const {
  if (file_ == nullptr) return static_cast<std::size_t>(std::min<std::uint64_t>(n, ids_.size()));
  const std::shared_ptr<const MemoryMap> map = file_->map_for_walk();
  Bytes buf, plain;
  std::size_t i = 0;
  while (i < ids_.size() && n > 0) {
    if (i % 64 == 0 && n >= 64 && i + 64 <= ids_.size() && ordered_->word_readable(i / 64)) {
      i += 64;
      n -= 64;
      continue;
    }
    if (HALDEN_TRY(handed_out(i, map.get(), buf, plain))) --n;
    ++i;
  }
  return i;
}

Result<std::size_t> BTreeStorage::RecordSnapshot::skip_back(std::uint64_t n) const {
  if (file_ == nullptr) {
    return ids_.size() - static_cast<std::size_t>(std::min<std::uint64_t>(n, ids_.size()));
  }
  const std::shared_ptr<const MemoryMap> map = file_->map_for_walk();
  Bytes buf, plain;
  std::size_t i = ids_.size();
  while (i > 0 && n > 0) {
    if (i % 64 == 0 && n >= 64 && ordered_->word_readable(i / 64 - 1)) {
      i -= 64;
      n -= 64;
      continue;
    }
    --i;
    if (HALDEN_TRY(handed_out(i, map.get(), buf, plain))) --n;
  }
  return i;
}

Status BTreeStorage::scan_all_while(WhileVisitor visit) const {
  const RecordSnapshot snap = ordered_records();
  return snap.visit(0, snap.size(), visit);
}

Status BTreeStorage::scan_bytes_while(WhileVisitor visit) const { return scan_all_while(visit); }

Status BTreeStorage::read_each_while(std::span<const std::uint64_t> ids, WhileVisitor visit) const {
  if (disk_ == nullptr) {
    struct Registration {
      const MemoryRecords& r;
      std::uint64_t epoch;
      ~Registration() { r.leave_reader(epoch); }
    } reg{memory_, memory_.enter_reader()};
    // In chunks, each chunk's ids grouped by shard, so that each shard is
    // locked once per chunk rather than once per id (the lock words are
    // shared by every reader thread); the values stay valid after the unlock
    // while this reader is registered.
    constexpr std::size_t kChunk = 65536;
    ShardGroups<kScanParts> groups;
    std::vector<std::optional<ByteView>> values;
    for (std::size_t from = 0; from < ids.size(); from += kChunk) {
      const std::span<const std::uint64_t> chunk = ids.subspan(from, std::min(kChunk, ids.size() - from));
      groups.group_by(chunk.size(),
                      [&](std::size_t i) { return MemoryRecords::shard_of(chunk[i]); });
      values.assign(chunk.size(), std::nullopt);
      for (std::size_t sh = 0; sh < kScanParts; ++sh) {
        if (groups.empty(sh)) continue;
        memory_.read_shard(sh, [&](const MemoryRecords::ShardView& shard) {
          for (std::uint32_t k = groups.starts[sh]; k < groups.starts[sh + 1]; ++k) {
            const std::uint32_t i = groups.order[k];
            values[i] = shard.find(chunk[i]);
          }
        });
      }
      // The values lie about their shards' chunks in no id order: each is
      // asked for a few records before it is visited (see `visit`).
      constexpr std::size_t kAhead = 8;
      const auto ask = [&](std::size_t i) {
        if (values[i]) __builtin_prefetch(values[i]->data());
      };
      for (std::size_t i = 0; i < std::min(chunk.size(), kAhead); ++i) ask(i);
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (i + kAhead < chunk.size()) ask(i + kAhead);
        if (!values[i]) continue;
        if (!HALDEN_TRY(visit(chunk[i], *values[i]))) return {};
      }
    }
    return {};
  }
  // The ids stored, in the order given (repeats kept), with their locations.
  std::shared_ptr<const Storage> file;
  std::vector<std::uint64_t> present;
  std::vector<DocLocation> locs;
  present.reserve(ids.size());
  locs.reserve(ids.size());
  {
    std::shared_lock lock(disk_->mu);
    file = disk_->file;
    for (const std::uint64_t id : ids) {
      if (const std::optional<DocLocation> loc = disk_->locations.get(id)) {
        present.push_back(id);
        locs.push_back(*loc);
      }
    }
  }
  return visit_payloads(*file, present, locs, visit);
}

void BTreeStorage::scan_keys(KeyVisitor visit) const {
  if (disk_ == nullptr) {
    memory_.for_each([&](std::uint64_t id, ByteView) { visit(id); });
  } else {
    disk_->locations.for_each([&](std::uint64_t id, const DocLocation&) { visit(id); });
  }
}

std::uint64_t BTreeStorage::largest_key() const {
  if (disk_ != nullptr) return disk_->locations.largest_key();
  std::uint64_t largest = 0;
  scan_keys([&](std::uint64_t id) { largest = std::max(largest, id); });
  return largest;
}

Status BTreeStorage::scan_part(std::size_t part, ValueVisitor visit) const {
  if (disk_ == nullptr) {
    memory_.read_shard(part, [&](const MemoryRecords::ShardView& shard) { shard.for_each(visit); });
    return {};
  }
  std::shared_lock lock(disk_->mu);
  std::vector<std::uint64_t> ids;
  std::vector<DocLocation> locs;
  disk_->locations.for_each_in_shard(part, [&](std::uint64_t id, const DocLocation& loc) {
    ids.push_back(id);
    locs.push_back(loc);
  });
  return visit_payloads(*disk_->file, ids, locs,
                        [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
                          visit(id, bytes);
                          return true;
                        });
}

Status BTreeStorage::scan_parallel(Runner run, PieceVisitor visit) const {
  return scan_parallel_between(0, std::numeric_limits<std::uint64_t>::max(), run, visit);
}

Status BTreeStorage::scan_parallel_between(std::uint64_t lo, std::uint64_t hi, Runner run,
                                           PieceVisitor visit) const {
  if (disk_ == nullptr) {
    run(kScanParts, [&](std::size_t p) {
      memory_.read_shard(p, [&](const MemoryRecords::ShardView& shard) {
        shard.for_each_between(lo, hi, [&](std::uint64_t id, ByteView bytes) { visit(p, id, bytes); });
      });
    });
    return {};
  }
  // The kept id ordering (see `ordered_records`) spares walking the map's
  // shards. Records appended in id order lie in the file in that order, and
  // then the ordering is also file order; otherwise the positions are sorted
  // by offset. Piece k holds the k-th of `kScanParts` equal runs of records
  // in file order, a stretch of the file read front to back.
  const RecordSnapshot snap = ordered_records();
  const auto first = std::lower_bound(snap.ids_.begin(), snap.ids_.end(), lo);
  const auto last = std::upper_bound(first, snap.ids_.end(), hi);
  const std::size_t from = static_cast<std::size_t>(first - snap.ids_.begin());
  const std::span<const std::uint64_t> ids = snap.ids_.subspan(from, static_cast<std::size_t>(last - first));
  const std::span<const DocLocation> locs = snap.locations_.subspan(from, ids.size());
  const std::size_t n = locs.size();
  auto before = [](const DocLocation& a, const DocLocation& b) { return a.offset < b.offset; };
  std::vector<std::size_t> by_offset;  // positions in file order, when the id order is not
  if (!std::is_sorted(locs.begin(), locs.end(), before)) {
    by_offset.resize(n);
    for (std::size_t i = 0; i < n; ++i) by_offset[i] = i;
    std::sort(by_offset.begin(), by_offset.end(),
              [&](std::size_t a, std::size_t b) { return locs[a].offset < locs[b].offset; });
  }
  // The visitor never fails: a piece fails only when the file cannot be
  // read, and the first failing piece's error is the walk's.
  std::vector<std::optional<Error>> failures(kScanParts);
  run(kScanParts, [&](std::size_t k) {
    const std::size_t begin = n * k / kScanParts, end = n * (k + 1) / kScanParts;
    auto to_piece = [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
      visit(k, id, bytes);
      return true;
    };
    Status walked;
    if (by_offset.empty()) {
      walked = snap.visit(from + begin, from + end, to_piece);
    } else {
      std::vector<std::uint64_t> piece_ids(end - begin);
      std::vector<DocLocation> piece(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        piece_ids[i - begin] = ids[by_offset[i]];
        piece[i - begin] = locs[by_offset[i]];
      }
      walked = visit_payloads(*snap.file_, piece_ids, piece, to_piece);
    }
    if (!walked) failures[k] = std::move(walked).error();
  });
  for (std::optional<Error>& failed : failures) {
    if (failed) return fail(std::move(*failed));
  }
  return {};
}

Result<std::vector<Bytes>> BTreeStorage::values_as_slices() const {
  std::vector<Bytes> out;
  if (disk_ == nullptr) {
    out.reserve(memory_.size());
    memory_.for_each([&](std::uint64_t, ByteView value) { out.emplace_back(value.begin(), value.end()); });
    return out;
  }
  std::shared_lock lock(disk_->mu);
  std::vector<IdLocation> locs = collect_locations(disk_->locations);
  out.reserve(locs.size());
  const Storage& file = *disk_->file;
  const std::shared_ptr<const MemoryMap> map = file.map_for_walk();
  Bytes buf, plain;
  for (const IdLocation& l : locs) {
    const std::optional<ByteView> view = HALDEN_TRY(file.record_view(map.get(), l.loc, buf, plain));
    if (view) out.emplace_back(view->begin(), view->end());  // damaged records are left out
  }
  return out;
}

Status BTreeStorage::for_each_value(ValueVisitor visit) const {
  if (disk_ == nullptr) {
    memory_.for_each(visit);
    return {};
  }
  std::shared_lock lock(disk_->mu);
  std::vector<IdLocation> locs = collect_locations(disk_->locations);
  std::sort(locs.begin(), locs.end(),
            [](const IdLocation& a, const IdLocation& b) { return a.loc.offset < b.loc.offset; });
  std::vector<DocLocation> pairs;
  pairs.reserve(locs.size());
  for (const IdLocation& l : locs) pairs.push_back(l.loc);
  return disk_->file->for_each_payload(pairs, [&](std::size_t i, ByteView payload) -> Result<bool> {
    visit(locs[i].id, payload);
    return true;
  });
}

}  // namespace halden
