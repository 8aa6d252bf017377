// The single-field secondary index of a collection.
//
// For one dotted field path the index maps every distinct `IndexValue` found
// at that path to the ids of the documents holding it. Two modes:
//   - memory mode: a sorted contiguous list of (value, ids) entries, searched
//     by binary search;
//   - disk mode: a `MmapFieldIndex` (mapped index file plus overlay), to which
//     every update, lookup and walk is handed.
// The mode of an index never changes.
//
// Values are ordered and matched by `IndexValue::key_cmp` (see index.h): Int 1
// and Float 1.0 share one entry, which keeps the value inserted first; only an
// Int and a Float that merely round to each other near 2^53 stay apart, which
// keeps the list strictly ordered whatever mix of values it holds.
//
// Reading a document's value: split the path at ".", follow objects only (an
// array or scalar on the way, or a missing key, means the document is not
// indexed); JSON null is indexed as Null.
//
// Memory mode keeps an entry emptied by a removal in place (with an empty set)
// once the list holds 10000 entries or more, to avoid shifting a large list;
// every read treats such an entry as absent, `for_each_entry_asc` and
// `for_each_entry_desc` pass it with its empty set, and `write_to` leaves it
// out. A later insert of its value reuses it.
//
// The index never refuses a value; the collection enforces uniqueness with
// `check_unique` before it writes. There is no write buffer:
// `flush_write_buffer` exists for the collection's save path and does nothing.
//
// `build_from_sorted` takes pairs sorted by value and is linear in their
// number. A list sorted with `cmp` can be out of key order near 2^53; such a
// list is detected in the same linear pass and stably re-sorted first.
//
// Record form (`write_to`, little-endian): u32 L, L bytes of field path, u8
// unique, u32 N (entries with ids), N times (value in the `IndexValue` binary
// form, u32 C, C u64 ids ascending). A disk-mode index writes N = 0.
// `read_from` gives a memory-mode index; it fails on missing bytes
// (unexpected end of data), a path that is not UTF-8, and entries that are not
// strictly ascending (invalid data), so that a damaged record is never used.
//
// Concurrency: none of its own; the collection's field-index lock (shared for
// lookups and walks, exclusive for updates and persisting) guards it, and
// callbacks run under that lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "index/index.h"
#include "base/json.h"
#include "index/mmap_field_index.h"
#include "storage/value.h"

namespace halden {

class PagedFieldIndex {
 public:
  using IdCallback = std::function<bool(std::uint64_t)>;
  using EntryCallback = std::function<bool(const IndexValue&, const DocIdSet&)>;
  // From this many entries on, an emptied entry stays in the list.
  static constexpr std::size_t kKeepEmptiedEntries = 10000;

  static PagedFieldIndex new_memory(std::string field, bool unique);
  static PagedFieldIndex new_disk(std::string field, bool unique, std::filesystem::path path);
  static Result<PagedFieldIndex> open_disk(const std::filesystem::path& path);
  static Result<PagedFieldIndex> read_from(le::Cursor& cursor);

  bool is_disk() const noexcept { return disk_.has_value(); }
  const std::string& field() const noexcept { return field_; }
  bool unique() const noexcept { return unique_; }
  MmapFieldIndex* disk() noexcept { return disk_ ? &*disk_ : nullptr; }
  const MmapFieldIndex* disk() const noexcept { return disk_ ? &*disk_ : nullptr; }
  // Memory-mode entries (empty in disk mode).
  const IndexEntries& entries() const noexcept { return entries_; }

  // ---- updates ----
  void insert_value(std::uint64_t id, const Json& document);
  void insert_raw(std::uint64_t id, IndexValue value);
  void remove_value(std::uint64_t id, const Json& document);
  // Replaces the whole content of a memory-mode index (no effect in disk mode).
  void build_from_sorted(std::vector<std::pair<IndexValue, std::uint64_t>> pairs);
  // The same from finished entries: strictly ascending in key order, each
  // with at least one id (the parallel build groups its pairs itself).
  void build_from_entries(IndexEntries entries);
  void flush_write_buffer() {}
  // Memory mode: drops the entries emptied by removals that stayed in place
  // (a large delete calls it); no effect in disk mode.
  void drop_empty_entries();

  // ---- lookups ----
  OrderedIds find_eq(const IndexValue& v) const;
  OrderedIds find_range(const IndexBound& lower, const IndexBound& upper) const;
  OrderedIds find_in(const std::vector<IndexValue>& values) const;
  OrderedIds all_ids() const;
  std::uint64_t count_eq(const IndexValue& v) const;
  std::uint64_t count_range(const IndexBound& lower, const IndexBound& upper) const;
  std::uint64_t count_in(const std::vector<IndexValue>& values) const;
  std::uint64_t count_all() const;
  bool contains_doc_id(const IndexValue& v, std::uint64_t id) const;
  bool check_unique(const IndexValue& v, std::optional<std::uint64_t> exclude) const;

  // ---- walks (stop at the first false) ----
  void for_each_eq(const IndexValue& v, const IdCallback& f) const;
  void for_each_in_range(const IndexBound& lower, const IndexBound& upper,
                         const IdCallback& f) const;
  void for_each_in(const std::vector<IndexValue>& values, const IdCallback& f) const;
  void for_each_entry_asc(const EntryCallback& f) const;
  void for_each_entry_desc(const EntryCallback& f) const;
  // The entries whose values lie within the bounds, ascending (or descending
  // with `descending`), until the callback returns false. Emptied entries are
  // passed with their empty set, as by the two walks above.
  void for_each_entry_in(const IndexBound& lower, const IndexBound& upper, bool descending,
                         const EntryCallback& f) const;

  void write_to(Bytes& out) const;

  // Memory mode: positions [start, end) of the entries within the bounds.
  std::pair<std::size_t, std::size_t> range_positions(const IndexBound& lower,
                                                      const IndexBound& upper) const;

 private:
  PagedFieldIndex(std::string field, bool unique) : field_(std::move(field)), unique_(unique) {}

  // First position whose value is not below v (strict: above v).
  std::size_t search(const IndexValue& v, bool strict) const;
  // The entry equal to v, or nullptr.
  const DocIdSet* find_entry(const IndexValue& v) const;
  void remove_raw(std::uint64_t id, const IndexValue& v);

  std::optional<MmapFieldIndex> disk_;
  std::string field_;
  IndexEntries entries_;
  bool unique_ = false;
};

}  // namespace halden
