// The record store's whole-store walks (see btree_storage.h).
//
// Orders: `scan_all_while`/`scan_bytes_while` visit ids ascending;
// `scan_keys`, `values_as_slices` and the memory mode of `for_each_value`
// follow the map's internal order; the disk-first `for_each_value` follows
// the record file from front to back.
//
// What a walk sees of concurrent writes:
// - memory mode, ascending walks: the ids present when their shard was read;
//   each with its value at the moment of its visit; ids removed in between
//   are passed over; ids inserted after their shard was read are not visited;
// - disk-first walks: the locations as read from the location map, so a
//   document updated or deleted later is visited with its earlier content
//   (the record file keeps old payloads); one inserted later is not visited;
// - `scan_keys` and the memory mode of `for_each_value`: the live map, shard
//   by shard.
#include <algorithm>
#include <utility>
#include <vector>

#include "storage/btree_storage.h"

namespace halden {
namespace {

struct IdLocation {
  std::uint64_t id;
  DocLocation loc;
};

std::vector<IdLocation> collect_locations(const StripedMap<DocLocation>& locations) {
  std::vector<IdLocation> out;
  out.reserve(locations.size());
  locations.for_each(
      [&](std::uint64_t id, const DocLocation& loc) { out.push_back({id, loc}); });
  return out;
}

}  // namespace

Status BTreeStorage::scan_all_while(WhileVisitor visit) const { return scan_while(visit); }

Status BTreeStorage::scan_bytes_while(WhileVisitor visit) const { return scan_while(visit); }

Status BTreeStorage::scan_while(WhileVisitor visit) const {
  if (disk_ == nullptr) {
    std::vector<std::uint64_t> ids;
    ids.reserve(memory_.size());
    memory_.for_each_shard([&](const StripedMap<Bytes>::Map& shard) {
      for (const auto& entry : shard) ids.push_back(entry.first);
    });
    std::sort(ids.begin(), ids.end());
    // One buffer reused for every copy; the visitor runs with no lock held.
    Bytes copy;
    for (const std::uint64_t id : ids) {
      const bool present =
          memory_.read(id, [&](const Bytes& value) { copy.assign(value.begin(), value.end()); });
      if (!present) continue;  // removed since the ids were collected
      Result<bool> answer = visit(id, copy);
      if (!answer) return fail(std::move(answer).error());
      if (!*answer) return {};
    }
    return {};
  }

  std::shared_lock lock(disk_->mu);
  std::vector<IdLocation> locs = collect_locations(disk_->locations);
  std::sort(locs.begin(), locs.end(),
            [](const IdLocation& a, const IdLocation& b) { return a.id < b.id; });
  const Storage& file = *disk_->file;
  Bytes bytes;  // every record is decoded into this one buffer
  for (const IdLocation& l : locs) {
    if (!file.read_into(l.loc, bytes)) continue;  // an unreadable record is passed over
    Result<bool> answer = visit(l.id, bytes);
    if (!answer) return fail(std::move(answer).error());
    if (!*answer) return {};
  }
  return {};
}

void BTreeStorage::scan_keys(KeyVisitor visit) const {
  if (disk_ == nullptr) {
    memory_.for_each([&](std::uint64_t id, const Bytes&) { visit(id); });
  } else {
    disk_->locations.for_each([&](std::uint64_t id, const DocLocation&) { visit(id); });
  }
}

void BTreeStorage::scan_part(std::size_t part, ValueVisitor visit) const {
  if (disk_ == nullptr) {
    memory_.read_shard(part, [&](const StripedMap<Bytes, kScanParts>::Map& map) {
      // The values live in allocations of their own: ask for the bytes of a
      // few entries ahead while this one is visited, so that the walk waits
      // for memory once per few entries rather than once per entry.
      constexpr int kAhead = 4;
      auto ahead = map.begin();
      for (int k = 0; k < kAhead && ahead != map.end(); ++k, ++ahead) {
        __builtin_prefetch(ahead->second.data());
      }
      for (auto it = map.begin(); it != map.end(); ++it) {
        if (ahead != map.end()) {
          __builtin_prefetch(ahead->second.data());
          ++ahead;
        }
        visit(it->first, it->second);
      }
    });
    return;
  }
  std::shared_lock lock(disk_->mu);
  std::vector<IdLocation> locs;
  disk_->locations.for_each_in_shard(
      part, [&](std::uint64_t id, const DocLocation& loc) { locs.push_back({id, loc}); });
  const Storage& file = *disk_->file;
  for (const IdLocation& l : locs) {
    auto bytes = file.read_lockfree(l.loc);
    if (bytes) visit(l.id, *bytes);  // an unreadable record is passed over
  }
}

std::vector<Bytes> BTreeStorage::values_as_slices() const {
  std::vector<Bytes> out;
  if (disk_ == nullptr) {
    out.reserve(memory_.size());
    memory_.for_each([&](std::uint64_t, const Bytes& value) { out.push_back(value); });
    return out;
  }
  std::shared_lock lock(disk_->mu);
  std::vector<IdLocation> locs = collect_locations(disk_->locations);
  out.reserve(locs.size());
  const Storage& file = *disk_->file;
  for (const IdLocation& l : locs) {
    auto bytes = file.read_lockfree(l.loc);
    if (bytes) out.push_back(std::move(*bytes));  // unreadable records are left out
  }
  return out;
}

Status BTreeStorage::for_each_value(ValueVisitor visit) const {
  if (disk_ == nullptr) {
    memory_.for_each([&](std::uint64_t id, const Bytes& value) { visit(id, value); });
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
