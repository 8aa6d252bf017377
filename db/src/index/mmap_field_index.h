// The disk-mode single-field index: a memory-mapped index file plus an
// in-memory overlay of changes made since the file was written.
//
// ---- The index file, format "fidx v2" (".mfidx"; integers little-endian) ----
//   0   4  magic "HLFI"
//   4   4  version, u32: 2
//   8   4  unique, u32: 1 or 0 (readers look at bit 0 of byte 8 only)
//   12  2  n, u16: byte length of the field path
//   14  n  field path, UTF-8
//   14+n 8 E, u64: entry count
//   22+n 8 total, u64: sum of all id counts (stored, not used by lookups)
//   30+n   E entries of 25 bytes, then the string table, then the id section
// Entry: kind u8 (the IndexValue tag), payload u64 (Null 0, Bool 0/1, Int and
// Date the i64, Float the bit pattern, String the offset of its text in the
// string table), u32 text length (Strings; else 0), u64 byte offset of the
// entry's ids in the id section, u32 id count. Entries ascend strictly in key
// order, one per distinct value, each with at least one id; ids ascend within
// their run.
//
// The file is never changed in place: `write_fidx_v2` builds it whole in
// memory and writes it with the durable writer of fs.h ("<path>.tmp", flush,
// rename, directory flush; a failed directory flush fails the write).
// A field path longer than 65535 bytes cannot be stored in the u16 length and
// is refused with an I/O error (kind other) before anything is written.
//
// `MmapFieldIndex::open` maps the file and checks, in this order, each failure
// an invalid-data I/O error: size <= 29 "fidx v2 file too small"; magic "bad
// magic in fidx v2"; version "unsupported fidx version <v>"; "fidx v2 truncated
// field name"; field path UTF-8; "fidx v2 entry count overflow"; "fidx v2
// truncated entry table"; "fidx v2 string range overflow"; "fidx v2 truncated
// string table". Id runs are checked where they are read: a run outside the
// file reads as empty, an entry that cannot be decoded is skipped by range
// walks and ends a point search as not found. Nothing outside the mapping is
// ever read.
//
// ---- Merged view ----
// The base ids of a value are the ids of the file entry equal to it, minus
// every id whose tombstone list holds an equal value; the merged ids add the
// overlay's ids of the value. Removing a pair that is in the overlay takes it
// out of the overlay; any other removal records a tombstone. Values are
// ordered and matched by `IndexValue::key_cmp` (see index.h).
//
// `persist` writes the merged view as a new file, maps and checks it, and only
// then swaps in the new mapping and clears the overlay and tombstones, all
// together. Any failure (write, open, map, check) leaves the index exactly as
// it was: old mapping, overlay and tombstones, answering as before. The old
// mapping stays valid after the rename because the mapping keeps the replaced
// file's pages alive.
//
// `find_damage` looks over a mapped file before its owner trusts it: what the
// writer always produces (each entry of a known kind, non-texts with no text
// length, Null 0 and Bool 0 or 1, texts and id runs laid one after the other
// from offset 0, every run holding at least one id, values strictly
// ascending), what the header says (the total is the sum of the runs, the
// file ends exactly after the id section; the field path and unique flag are
// the ones the owner expects), and what the owner knows of its records (ids
// strictly ascending within a run, each in [1, next id), none held twice,
// one per entry of a unique index, no more ids than records, and a spread of
// at most 256 ids checked against their records). It reads the whole file
// once, mapping all of it in one call at the start; the records of the
// spread are asked for together before the walk (`Expected::prefetch`) and
// checked after it, so that a cold record file pays for one wait on the
// device, overlapped with the walk, rather than one per record. The first
// disagreement in file order is described
// (a record that holds another value counts where its id stands), and the
// owner then rebuilds the index from its records.
//
// Names that become file names: `mmap_field_index::index_file_path` forms
// "<dir>/<collection>.<field>.mfidx" and refuses a field path that is empty or
// holds "/", "\\" or NUL, so no index file is created outside the directory.
//
// Concurrency: no locks of its own. The owning collection serialises updates
// and `persist` under its field-index lock (exclusive) and runs lookups under
// the shared side; the mapping itself may be read from any number of threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "index/index.h"
#include "base/json.h"
#include "base/mmap.h"
#include "storage/value.h"

namespace halden {

// One (value, ids) entry of a single-field index.
using IndexEntry = std::pair<IndexValue, DocIdSet>;
using IndexEntries = std::vector<IndexEntry>;

namespace mmap_field_index {

inline constexpr std::uint64_t kFixedHeaderBytes = 30;
inline constexpr std::uint64_t kEntryBytes = 25;
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kMaxFieldPathBytes = 65535;
// How a refusal of the file begins ("cannot read the field index file <path>: ...").
inline constexpr const char* kReadingFile = "cannot read the field index file";

// The whole file image for these entries (ascending, each set non-empty).
Result<Bytes> encode_fidx_v2(std::string_view field, bool unique, const IndexEntries& entries);
// Writes the file durably (fs::write_file_durable).
Status write_fidx_v2(const std::filesystem::path& path, std::string_view field, bool unique,
                     const IndexEntries& entries);
// The same from (value, id) pairs: `walk(pair)` calls `pair(value, id)` for
// every pair, ascending by value, ids ascending among equal values, no pair
// twice (it is called twice, and must give the same pairs both times); each
// value becomes one entry, keyed by its first pair's value. Pairs out of that
// order are refused (invalid data) and nothing is written.
using PairWalk =
    FunctionRef<void(FunctionRef<void(const IndexValue& value, std::uint64_t id)> pair)>;
Result<Bytes> encode_fidx_v2_sorted(std::string_view field, bool unique, PairWalk walk);
Status write_fidx_v2_sorted(const std::filesystem::path& path, std::string_view field,
                            bool unique, PairWalk walk);

// Refuses a field path that cannot become part of a file name in the
// collection's directory (empty, or holding "/", "\\" or NUL):
// `Error::InvalidQuery` "invalid index field path '<field>': ...".
Status check_field_path(std::string_view field);
// "<dir>/<collection>.<field>.mfidx", after `check_field_path`.
Result<std::filesystem::path> index_file_path(const std::filesystem::path& dir,
                                              std::string_view collection,
                                              std::string_view field);
// The other (collection, field) pairs whose index file has the same name:
// "<collection>.<field>" cut at each of its other dots ("a" with "b.x" gives
// ("a.b", "x")), neither part empty.
std::vector<std::pair<std::string, std::string>> same_file_name_pairs(std::string_view collection,
                                                                      std::string_view field);

}  // namespace mmap_field_index

// Layout of a mapped index file.
struct FidxHeader {
  std::uint64_t entry_table = 0;
  std::uint64_t string_table = 0;
  std::uint64_t id_section = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t total_ids = 0;
};

class MmapFieldIndex;

// Walks a list made by `MmapFieldIndex::merged_range` ascending: each entry
// once, in the list's order. It owns the list, so it needs nothing of the
// index once made.
class MmapFieldIndexIter {
 public:
  explicit MmapFieldIndexIter(IndexEntries entries)
      : entries_(std::move(entries)), next_(entries_.cbegin()) {}
  // A moved list keeps its elements where they are, so the position stays
  // valid; a copy would point into the other's list.
  MmapFieldIndexIter(MmapFieldIndexIter&&) noexcept = default;
  MmapFieldIndexIter& operator=(MmapFieldIndexIter&&) noexcept = default;
  MmapFieldIndexIter(const MmapFieldIndexIter&) = delete;
  MmapFieldIndexIter& operator=(const MmapFieldIndexIter&) = delete;

  // The next entry, or nullptr after the last; valid while the iterator lives.
  const IndexEntry* next() noexcept { return next_ != entries_.cend() ? &*next_++ : nullptr; }

 private:
  IndexEntries entries_;
  IndexEntries::const_iterator next_;
};

// Walks the whole merged view in descending value order. Holds a copy of the
// overlay taken at construction and reads the base one entry at a time; the
// index must outlive the iterator and keep its mapping meanwhile (the caller's
// shared lock guarantees both).
class MmapFieldIndexIterDesc {
 public:
  explicit MmapFieldIndexIterDesc(const MmapFieldIndex& index);
  std::optional<IndexEntry> next();

 private:
  const MmapFieldIndex* index_;
  IndexEntries overlay_;
  std::uint64_t base_pos_;
  std::size_t overlay_pos_;
  std::optional<IndexValue> base_peek_;  // decoded value of entry base_pos_ - 1
};

class MmapFieldIndex {
 public:
  using IdCallback = std::function<bool(std::uint64_t)>;
  using Tombstones = std::unordered_map<std::uint64_t, std::vector<IndexValue>>;
  using Overlay = IndexValueOrderedMap<DocIdSet>;

  // An index with no file yet: everything lives in the overlay until the
  // first `persist`.
  MmapFieldIndex(std::filesystem::path path, std::string field, bool unique)
      : path_(std::move(path)), field_(std::move(field)), unique_(unique) {}

  // Maps and checks an existing index file (see the header note for the
  // checks and their texts). It is opened through the file layer's door
  // (base/fs.h): a missing file, or a name that holds no regular file, fails
  // naming it ("cannot read the field index file <path>: ...").
  static Result<MmapFieldIndex> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& field() const noexcept { return field_; }
  bool unique() const noexcept { return unique_; }
  bool has_base() const noexcept { return mapping_ != nullptr && header_.has_value(); }
  const std::optional<FidxHeader>& header() const noexcept { return header_; }
  const Overlay& overlay() const noexcept { return overlay_; }
  const Tombstones& tombstones() const noexcept { return tombstones_; }

  // ---- updates ----
  void insert_value(std::uint64_t id, const Json& document);
  void insert_raw(std::uint64_t id, IndexValue value);
  void remove_value(std::uint64_t id, const Json& document);

  // ---- lookups ----
  OrderedIds find_eq(const IndexValue& v) const;
  std::uint64_t count_eq(const IndexValue& v) const;
  OrderedIds find_range(const IndexBound& lower, const IndexBound& upper) const;
  std::uint64_t count_range(const IndexBound& lower, const IndexBound& upper) const;
  OrderedIds find_in(const std::vector<IndexValue>& values) const;
  OrderedIds all_ids() const;
  std::uint64_t count_all() const;
  bool contains_doc_id(const IndexValue& v, std::uint64_t id) const;
  // True when a document other than `exclude` holds the value.
  bool check_unique(const IndexValue& v, std::optional<std::uint64_t> exclude) const;

  // ---- id walks (stop when the callback returns false) ----
  void for_each_eq(const IndexValue& v, const IdCallback& f) const;
  void for_each_in_range(const IndexBound& lower, const IndexBound& upper,
                         const IdCallback& f) const;
  void for_each_in(const std::vector<IndexValue>& values, const IdCallback& f) const;

  // The merged view within the bounds, ascending, each set non-empty.
  IndexEntries merged_range(const IndexBound& lower, const IndexBound& upper) const;
  // The ascending walk over `merged_range` of the bounds.
  MmapFieldIndexIter iter_range(const IndexBound& lower, const IndexBound& upper) const {
    return MmapFieldIndexIter(merged_range(lower, upper));
  }
  MmapFieldIndexIterDesc iter_desc() const { return MmapFieldIndexIterDesc(*this); }

  // Folds the merged view into a new file and maps it (see the header note).
  Status persist();

  static constexpr auto kNoPrefetch = [](std::span<const std::uint64_t>) {};
  // What the owner expects of its file, for `find_damage`.
  struct Expected {
    std::string_view field;
    bool unique = false;
    std::uint64_t next_id = 1;  // every id lies below it
    std::uint64_t records = 0;  // no more ids than this
    // Whether the record `id` holds `value` at the field.
    FunctionRef<bool(std::uint64_t id, const IndexValue& value)> holds;
    // Asked once, before the first `holds`, with the ids `holds` will be
    // asked about when the file is as written (a damaged file may hold
    // others): a hint to start reading their records.
    FunctionRef<void(std::span<const std::uint64_t> ids)> prefetch = kNoPrefetch;
  };
  // The first way the mapped file disagrees with itself or with `expected`
  // (see the header note), or nothing. An index without a file has nothing
  // to disagree.
  std::optional<std::string> find_damage(const Expected& expected) const;

  // ---- the mapped file ----
  std::optional<IndexValue> mmap_entry_value(std::uint64_t i) const;
  DocIdSet mmap_entry_docids(std::uint64_t i) const;
  // The number of the entry equal to the value, if any.
  std::optional<std::uint64_t> mmap_find_entry(const IndexValue& v) const;
  // Base entry positions [start, end) within the bounds.
  std::pair<std::uint64_t, std::uint64_t> mmap_range_positions(const IndexBound& lower,
                                                               const IndexBound& upper) const;
  // The base ids of a value, tombstones applied.
  DocIdSet mmap_get(const IndexValue& v) const;
  // The base entries [start, end), tombstones applied, empty ones dropped.
  IndexEntries mmap_range_entries(std::uint64_t start, std::uint64_t end) const;

 private:
  friend class MmapFieldIndexIterDesc;
  MmapFieldIndex() = default;

  struct Run {
    std::uint64_t offset = 0;  // byte offset of the first id in the mapping
    std::uint32_t count = 0;   // 0 when the run lies outside the file
  };
  struct Parsed;
  void remove_raw(std::uint64_t id, const IndexValue& value);
  static Result<Parsed> parse(std::shared_ptr<const MemoryMap> map);

  ByteView map_bytes() const noexcept { return mapping_ ? mapping_->bytes() : ByteView(); }
  Run entry_run(std::uint64_t i) const;
  // Whether mmap_entry_value(i) would give a value (without building it).
  bool entry_decodable(std::uint64_t i) const;
  std::uint64_t run_id(const Run& r, std::uint32_t k) const;
  bool run_contains(const Run& r, std::uint64_t id) const;
  bool tombstoned(std::uint64_t id, const IndexValue& v) const;
  // Ids of the run that no tombstone removes for `v`.
  DocIdSet run_ids(const Run& r, const IndexValue& v) const;
  std::uint64_t run_count(const Run& r, const IndexValue& v) const;
  // Calls f on the run's ids that no tombstone removes; false when stopped.
  bool run_for_each(const Run& r, const IndexValue& v, const IdCallback& f) const;
  // First entry not below v (strict: above v); an undecodable probe ends the
  // search where it stands.
  std::uint64_t base_search(const IndexValue& v, bool strict) const;
  const DocIdSet* overlay_find(const IndexValue& v) const;

  std::shared_ptr<const MemoryMap> mapping_;
  std::optional<FidxHeader> header_;
  std::filesystem::path path_;
  std::string field_;
  Tombstones tombstones_;
  Overlay overlay_;
  bool unique_ = false;
};

}  // namespace halden
