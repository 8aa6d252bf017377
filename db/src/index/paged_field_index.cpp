/*
 * Keeps one field's value-to-document-id index in one of two modes: in memory, as a vector of
 * (value, ids) entries kept in ascending `index::key_order`, or on disk, through an optional
 * `MmapFieldIndex`. Every update, lookup and walk hands off to the disk index whenever it is
 * present. Memory-mode lookups all go through one binary search, `search`, and `range_positions`
 * turns a pair of bounds into a half-open slice of the vector. Removals may leave emptied entries
 * in place; counts see them as 0 and `write_to` leaves them out. `read_from` and `write_to` give
 * the memory entries a byte form.
 */
#include "index/paged_field_index.h"

#include <algorithm>

namespace halden {

namespace {

// An entry's id count; an emptied entry counts 0.
inline std::uint64_t entry_count(const DocIdSet& ids) { return ids.size(); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

PagedFieldIndex PagedFieldIndex::new_memory(std::string field, bool unique) {
  return PagedFieldIndex(std::move(field), unique);
}

PagedFieldIndex PagedFieldIndex::new_disk(std::string field, bool unique,
                                          std::filesystem::path path) {
  // `idx` is built from `field` before the move below hands it to the disk index, so both receive
  // the path.
  PagedFieldIndex idx(field, unique);
  idx.disk_.emplace(std::move(path), std::move(field), unique);
  return idx;
}

Result<PagedFieldIndex> PagedFieldIndex::open_disk(const std::filesystem::path& path) {
  MmapFieldIndex m = HALDEN_TRY(MmapFieldIndex::open(path));
  // The field path and unique flag come from the file's header, not from the caller.
  PagedFieldIndex idx(m.field(), m.unique());
  idx.disk_.emplace(std::move(m));
  return idx;
}

Result<PagedFieldIndex> PagedFieldIndex::read_from(le::Cursor& cursor) {
  // Reads through a copy of the cursor and copies it back only at the end, so any failure leaves
  // the caller's cursor where it was.
  le::Cursor c = cursor;
  std::string field = HALDEN_TRY(c.text("field index path"));
  // Any nonzero byte reads as unique.
  const auto unique = HALDEN_TRY(c.read<std::uint8_t>());
  const auto count = HALDEN_TRY(c.read<std::uint32_t>());
  PagedFieldIndex idx(std::move(field), unique != 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    IndexValue v = HALDEN_TRY(IndexValue::read_from(c));
    DocIdSet ids = HALDEN_TRY(DocIdSet::read_from(c));
    // Each value must be strictly above the one before it. An equal or lower value is refused as
    // invalid data, which keeps the order that `search` relies on.
    if (!idx.entries_.empty() && index::key_order(idx.entries_.back().first, v) >= 0) {
      return fail(Error::InvalidData("field index entries out of order"));
    }
    idx.entries_.emplace_back(std::move(v), std::move(ids));
  }
  cursor = c;
  return idx;
}

// ---------------------------------------------------------------------------
// Memory-mode search
// ---------------------------------------------------------------------------

std::size_t PagedFieldIndex::search(const IndexValue& v, bool strict) const {
  // Lower-bound binary search: returns the first position whose value is not below v, or, when
  // strict, the first position above v. Keys [1, 3, 3, 5] with v = 3 give 1, or 3 when strict; v =
  // 9 gives 4, the end.
  std::size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = index::key_order(entries_[mid].first, v);
    if (c < 0 || (strict && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const DocIdSet* PagedFieldIndex::find_entry(const IndexValue& v) const {
  std::size_t pos = search(v, false);
  if (pos < entries_.size() && index::key_equal(entries_[pos].first, v)) {
    return &entries_[pos].second;
  }
  return nullptr;
}

std::pair<std::size_t, std::size_t> PagedFieldIndex::range_positions(
    const IndexBound& lower, const IndexBound& upper) const {
  // Empty bounds give an empty slice without searching.
  if (index::bounds_empty(lower, upper)) return {0, 0};
  std::size_t start = 0, end = entries_.size();
  if (lower.kind != IndexBound::Kind::Unbounded) {
    // An excluded lower bound searches strictly, so entries equal to it are skipped.
    start = search(lower.value, lower.kind == IndexBound::Kind::Excluded);
  }
  if (upper.kind != IndexBound::Kind::Unbounded) {
    // An included upper bound searches strictly, so entries equal to it fall inside the slice; an
    // excluded one stops at the first equal entry. Keys [1, 3, 5] with lower included 3 and upper
    // excluded 5 give [1, 2), the entry 3.
    end = std::min(end, search(upper.value, upper.kind == IndexBound::Kind::Included));
  }
  // Bounds that cross collapse to {0, 0}.
  if (start >= end) return {0, 0};
  return {start, end};
}

// ---------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------

void PagedFieldIndex::insert_value(std::uint64_t id, const Json& document) {
  if (disk_) return disk_->insert_value(id, document);
  const Json* v = index::resolve_value_field(document, field_);
  // A document without the field adds nothing to the index.
  if (v == nullptr) return;
  insert_raw(id, IndexValue::from_json(*v));
}

void PagedFieldIndex::insert_raw(std::uint64_t id, IndexValue value) {
  if (disk_) return disk_->insert_raw(id, std::move(value));
  std::size_t pos = search(value, false);
  // An equal value already present gains the id. Otherwise a new one-id entry goes in at the
  // search position, which keeps the vector sorted.
  if (pos < entries_.size() && index::key_equal(entries_[pos].first, value)) {
    entries_[pos].second.insert(id);
    return;
  }
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(value),
                   DocIdSet::of(id));
}

void PagedFieldIndex::remove_value(std::uint64_t id, const Json& document) {
  if (disk_) return disk_->remove_value(id, document);
  const Json* v = index::resolve_value_field(document, field_);
  if (v == nullptr) return;
  remove_raw(id, IndexValue::from_json(*v));
}

void PagedFieldIndex::remove_raw(std::uint64_t id, const IndexValue& v) {
  std::size_t pos = search(v, false);
  if (pos >= entries_.size() || !index::key_equal(entries_[pos].first, v)) return;
  const std::size_t before = entries_.size();
  // The entry is erased only when the id was really in it, the set is now empty, and the index
  // held fewer than kKeepEmptiedEntries entries. Larger indexes keep the emptied entry in place:
  // counts see 0, `write_to` skips it, and `drop_empty_entries` can clear it later.
  if (entries_[pos].second.remove(id) && entries_[pos].second.empty() &&
      before < kKeepEmptiedEntries) {
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

void PagedFieldIndex::drop_empty_entries() {
  std::erase_if(entries_, [](const IndexEntry& e) { return e.second.empty(); });
}

void PagedFieldIndex::build_from_sorted(std::vector<std::pair<IndexValue, std::uint64_t>> pairs) {
  // A disk index ignores the build and keeps its file and overlay.
  if (disk_) return;
  entries_.clear();
  // One pass checks the order. Only when some neighbouring pair descends is the whole list sorted,
  // and stably, so ids keep their given order among equal values.
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (index::key_order(pairs[i - 1].first, pairs[i].first) > 0) {
      std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return index::key_order(a.first, b.first) < 0;
      });
      break;
    }
  }
  entries_.reserve(pairs.size() / 2);
  // Runs of equal values fold into one entry: pairs (a, 1), (a, 4), (b, 2) give entries a {1, 4}
  // and b {2}.
  for (auto& [v, id] : pairs) {
    if (entries_.empty() || !index::key_equal(entries_.back().first, v)) {
      entries_.emplace_back(std::move(v), DocIdSet::of(id));
    } else {
      entries_.back().second.insert(id);
    }
  }
  entries_.shrink_to_fit();  // built once, then changed one entry at a time
}

void PagedFieldIndex::build_from_entries(IndexEntries entries) {
  if (disk_) return;
  // The entries are taken as given, with no order check.
  entries_ = std::move(entries);
  entries_.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

OrderedIds PagedFieldIndex::find_eq(const IndexValue& v) const {
  if (disk_) return disk_->find_eq(v);
  const DocIdSet* ids = find_entry(v);
  return ids ? ids->to_btreeset() : OrderedIds();
}

OrderedIds PagedFieldIndex::find_range(const IndexBound& lower, const IndexBound& upper) const {
  if (disk_) return disk_->find_range(lower, upper);
  OrderedIds out;
  auto [start, end] = range_positions(lower, upper);
  for (std::size_t i = start; i < end; ++i) entries_[i].second.add_to(out);
  return out;
}

OrderedIds PagedFieldIndex::find_in(const std::vector<IndexValue>& values) const {
  if (disk_) return disk_->find_in(values);
  OrderedIds out;
  for (const auto& v : values) {
    if (const DocIdSet* ids = find_entry(v)) ids->add_to(out);
  }
  return out;
}

OrderedIds PagedFieldIndex::all_ids() const {
  if (disk_) return disk_->all_ids();
  OrderedIds out;
  for (const auto& [v, ids] : entries_) ids.add_to(out);
  return out;
}

std::uint64_t PagedFieldIndex::count_eq(const IndexValue& v) const {
  if (disk_) return disk_->count_eq(v);
  const DocIdSet* ids = find_entry(v);
  return ids ? entry_count(*ids) : 0;
}

std::uint64_t PagedFieldIndex::count_range(const IndexBound& lower,
                                           const IndexBound& upper) const {
  if (disk_) return disk_->count_range(lower, upper);
  std::uint64_t n = 0;
  auto [start, end] = range_positions(lower, upper);
  for (std::size_t i = start; i < end; ++i) n += entry_count(entries_[i].second);
  return n;
}

std::uint64_t PagedFieldIndex::count_in(const std::vector<IndexValue>& values) const {
  std::uint64_t n = 0;
  // Goes through `count_eq`, which hands off to the disk index itself. A value listed twice is
  // counted twice.
  for (const auto& v : values) n += count_eq(v);
  return n;
}

std::uint64_t PagedFieldIndex::count_all() const {
  if (disk_) return disk_->count_all();
  std::uint64_t n = 0;
  for (const auto& [v, ids] : entries_) n += entry_count(ids);
  return n;
}

bool PagedFieldIndex::contains_doc_id(const IndexValue& v, std::uint64_t id) const {
  if (disk_) return disk_->contains_doc_id(v, id);
  const DocIdSet* ids = find_entry(v);
  return ids && ids->contains(id);
}

bool PagedFieldIndex::check_unique(const IndexValue& v,
                                   std::optional<std::uint64_t> exclude) const {
  if (disk_) return disk_->check_unique(v, exclude);
  const DocIdSet* ids = find_entry(v);
  if (ids == nullptr) return false;
  // Without an exclusion, any non-empty set counts as held; an emptied entry kept in place counts
  // as not held.
  if (!exclude) return !ids->empty();
  // The callback continues only while it sees the excluded id, so the walk stops at the first
  // other id and the result is true. Ids {4, 7} excluding 7 stop at 4 and give true, while {7}
  // runs to the end and gives false.
  return !ids->for_each([&](std::uint64_t id) { return id == *exclude; });
}

// ---------------------------------------------------------------------------
// Walks
// ---------------------------------------------------------------------------

void PagedFieldIndex::for_each_eq(const IndexValue& v, const IdCallback& f) const {
  if (disk_) return disk_->for_each_eq(v, f);
  if (const DocIdSet* ids = find_entry(v)) ids->for_each(f);
}

void PagedFieldIndex::for_each_in_range(const IndexBound& lower, const IndexBound& upper,
                                        const IdCallback& f) const {
  if (disk_) return disk_->for_each_in_range(lower, upper, f);
  auto [start, end] = range_positions(lower, upper);
  for (std::size_t i = start; i < end; ++i) {
    if (!entries_[i].second.for_each(f)) return;
  }
}

void PagedFieldIndex::for_each_in(const std::vector<IndexValue>& values,
                                  const IdCallback& f) const {
  if (disk_) return disk_->for_each_in(values, f);
  // A value listed twice in `values` walks its ids twice. A false from f ends the whole walk, not
  // just that value.
  for (const auto& v : values) {
    const DocIdSet* ids = find_entry(v);
    if (ids && !ids->for_each(f)) return;
  }
}

void PagedFieldIndex::for_each_entry_asc(const EntryCallback& f) const {
  if (disk_) {
    // On disk, the merged view of the whole range is built as one list before the first callback.
    MmapFieldIndexIter it = disk_->iter_range(IndexBound::unbounded(), IndexBound::unbounded());
    while (const IndexEntry* e = it.next()) {
      if (!f(e->first, e->second)) return;
    }
    return;
  }
  // Memory walks also pass emptied entries still kept in the vector, each with an empty set.
  for (const auto& [v, ids] : entries_) {
    if (!f(v, ids)) return;
  }
}

void PagedFieldIndex::for_each_entry_desc(const EntryCallback& f) const {
  if (disk_) {
    // The descending disk iterator reads base entries one at a time rather than building the whole
    // list.
    MmapFieldIndexIterDesc it = disk_->iter_desc();
    while (auto e = it.next()) {
      if (!f(e->first, e->second)) return;
    }
    return;
  }
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!f(it->first, it->second)) return;
  }
}

void PagedFieldIndex::for_each_entry_in(const IndexBound& lower, const IndexBound& upper,
                                        bool descending, const EntryCallback& f) const {
  if (disk_) {
    // Disk mode builds the merged list for the bounds first, then walks it from either end.
    const IndexEntries entries = disk_->merged_range(lower, upper);
    if (descending) {
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!f(it->first, it->second)) return;
      }
    } else {
      for (const auto& [v, ids] : entries) {
        if (!f(v, ids)) return;
      }
    }
    return;
  }
  auto [start, end] = range_positions(lower, upper);
  if (descending) {
    // Counting i down from end and reading i - 1 walks [start, end) backwards without the index
    // going below zero when start is 0.
    for (std::size_t i = end; i > start; --i) {
      if (!f(entries_[i - 1].first, entries_[i - 1].second)) return;
    }
  } else {
    for (std::size_t i = start; i < end; ++i) {
      if (!f(entries_[i].first, entries_[i].second)) return;
    }
  }
}

// ---------------------------------------------------------------------------
// Record form
// ---------------------------------------------------------------------------

void PagedFieldIndex::write_to(Bytes& out) const {
  // The field path is written as a u32 byte length followed by its bytes, then the unique flag as
  // one byte.
  le::append<std::uint32_t>(out, static_cast<std::uint32_t>(field_.size()));
  out.insert(out.end(), field_.begin(), field_.end());
  out.push_back(unique_ ? 1 : 0);
  std::uint32_t n = 0;
  // The count goes before the entries, so a first pass counts the non-empty ones and the second
  // pass writes those same ones, leaving emptied entries out. Only the memory entries are written;
  // a disk index's file and overlay are not part of this form.
  for (const auto& [v, ids] : entries_) n += ids.empty() ? 0 : 1;
  le::append<std::uint32_t>(out, n);
  for (const auto& [v, ids] : entries_) {
    if (ids.empty()) continue;
    v.write_to(out);
    ids.write_to(out);
  }
}

}  // namespace halden
