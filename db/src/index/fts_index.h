// The database-wide full-text index of blob objects (collection documents
// never enter it), ranked with BM25 and kept in one JSON file,
// "<database>/_fts/index.json", and the log of the changes made since that
// file was written, "<database>/_fts/index.log".
//
// An object is named by its document id: the bucket, one TAB, the key. For
// every term the index keeps the postings (document id, frequency, positions
// in the object's token list); for every object a record (bucket, key, token
// count, byte length of the indexed text, distinct terms). Terms come from
// `fts::tokenize`, for objects and queries alike.
//
// File "index.json": compact UTF-8 JSON, one object with members in order
//   "postings"         {term: [{"doc_id": s, "frequency": u32,
//                              "positions": [u32, ...]}, ...], ...}
//   "docs"             {doc id: {"bucket": s, "key": s, "total_terms": u32,
//                                "text_bytes": u64, "terms": [s, ...]}, ...}
//   "total_term_count" u64
// Members of "postings" and "docs" follow the hash maps' order. Reading:
// other member names are ignored; "postings" and "docs" are required, as are
// every member of a posting and "bucket", "key" and "total_terms" of a record;
// absent "total_term_count" and "text_bytes" read as 0 and absent "terms" as
// an empty list. A missing required member, a value of another type (null
// included), a negative, fractional or too wide number, text that is not JSON
// or anything but white space after the object makes the file corrupt: the
// line "[fts] <path> is corrupt (<reason>); starting with an empty FTS index"
// goes to standard error, the file is renamed to "index.json.corrupt"
// (replacing an older one; a failed rename is ignored) and the index starts
// empty; its owner then indexes every stored object again. A file whose "total_term_count" is 0 while it has records takes the
// sum of the records' token counts.
//
// Saving (`save`): the changes made since the last save, as records appended
// to "index.log" (fts_log.h) with one data flush. The log is created (header
// and the changes under a temporary name, flushed, renamed, the directory
// flushed) when it is missing or does not continue the "index.json" on disk.
// A save that leaves the log at 64 MiB or more and at a quarter of the size of
// "index.json" or more writes the index whole (below); a failure of that
// write is left for a later save. At open the log's records are applied over
// "index.json" in order, up to the first damaged one; a log that does not
// continue that file is ignored (and replaced by the next save).
//
// Writing whole (`persist`): the whole index to "index.json.tmp", flushed,
// renamed over "index.json", the directory flushed (the engine's one durable
// whole-file writer); then "index.log" is removed (a log left behind no longer
// matches the file and is ignored). On failure the file keeps its previous
// content and the in-memory index keeps its changes, which the next save or
// persist writes.
//
// Deferred mode: when not deferred, every change is saved before it returns;
// when deferred, changes only set the dirty flag and the owner saves later
// (see fts_workers.h).
//
// Search (BM25): N = the number of records, df = a term's posting count,
// idf = ln((N - df + 0.5) / (df + 0.5) + 1), avgdl = max(total / N, 1), and
// each posting of each query token (repeats count again) adds
//   idf * ((k1 + 1) * tf / (k1 * ((1 - b) + dl / avgdl * b) + tf))
// to its object's score. N, df and avgdl count every bucket; a bucket filter
// only restricts which objects score. Results come best first; equal scores
// in no defined order. k1 and b are read once per process from HALDEN_FTS_K1
// (finite and > 0, else 1.2) and HALDEN_FTS_B (0 <= b <= 1, else 0.75).
//
// Representation: each document id is interned once as a slot number that
// postings refer to, so scoring adds into a dense array instead of hashing
// ids. A slot lives while the id has a record or any posting. The positions
// of all postings of one object share one list in its slot (a posting holds
// an offset into it), which saves an allocation per posting.
//
// Concurrency: none of its own. The owner keeps the index behind a
// reader-writer lock (`SharedFtsIndex`): searches take it shared, every
// other operation exclusively.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "index/flat_text_map.h"
#include "index/fts.h"

namespace halden {

struct Posting {
  std::string doc_id;
  std::uint32_t frequency = 0;
  std::vector<std::uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};

struct DocInfo {
  std::string bucket;
  std::string key;
  std::uint32_t total_terms = 0;
  std::uint64_t text_bytes = 0;
  std::vector<std::string> terms;
  friend bool operator==(const DocInfo&, const DocInfo&) = default;
};

struct SearchResult {
  std::string bucket;
  std::string key;
  double score = 0;
};

class FtsIndex {
  // Hash and equality that look strings up by view, without a copy. (Not
  // noexcept, so that the maps keep each key's hash and compare keys only
  // on equal hashes.)
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

 public:
  // Loads "<database>/_fts/index.json" ("_fts" missing: empty, and created by
  // the first write). A file that cannot be read fails the open, naming it
  // ("cannot read the full-text index file <path>: <cause>"; likewise "the
  // full-text index folder" for "_fts" and "the full-text index log"); a
  // corrupt one is set aside (above). The files are opened through the door
  // of base/fs.h: a name that holds no regular file fails the same way, and
  // so do a link in place of "_fts" (a folder the engine makes) and a link
  // in place of "index.log" (appended to in place).
  static Result<FtsIndex> open(const std::filesystem::path& database_dir);
  // `open` without writing anything: a corrupt file is reported and left in
  // place until `set_aside_if_corrupt`, so that an owner whose own open can
  // still fail sets it aside only once that open goes on.
  static Result<FtsIndex> read(const std::filesystem::path& database_dir);
  // Renames the corrupt file `read` found to "index.json.corrupt" (a failure
  // is ignored); nothing when there was none or it was set aside already.
  // Whether it found one: the index then starts empty, and its owner indexes
  // every stored object again.
  bool set_aside_if_corrupt();

  // Replaces whatever the index holds for the object with the terms of the
  // text; a text without terms removes the object.
  Status index_document(std::string_view bucket, std::string_view key, std::string_view text);
  // Removes the object (dirty is set even when it was not indexed).
  Status remove_document(std::string_view bucket, std::string_view key);
  // Removes every object of the bucket whose key `select` accepts (all when
  // `select` is empty), as `remove_document` would, with one write when not
  // deferred. Dirty is set.
  Status remove_bucket(std::string_view bucket,
                       const std::function<bool(std::string_view key)>& select = {});
  // Removes every object that `keep` refuses, as `remove_document` would,
  // with one write when not deferred; returns how many were removed. When
  // it keeps every object, nothing changes and nothing is written. A failed
  // write is returned with the removals kept in memory and dirty set.
  Result<std::size_t> remove_unless(
      const std::function<bool(std::string_view bucket, std::string_view key)>& keep);

  // The best `limit` objects for the query, best first. Never fails.
  std::vector<SearchResult> search(std::string_view query, std::optional<std::string_view> bucket,
                                   std::size_t limit) const;

  // Makes every change durable in the log (see above). Leaves the dirty flag
  // alone.
  Status save();
  // Writes the whole index to "index.json" and drops the log. Leaves the
  // dirty flag alone.
  Status persist();
  // Whether "index.log" holds changes that "index.json" lacks.
  bool log_has_records() const noexcept;

  bool deferred() const noexcept { return deferred_; }
  void set_deferred(bool v) noexcept { deferred_ = v; }
  bool dirty() const noexcept { return dirty_; }
  void set_dirty(bool v) noexcept { dirty_ = v; }

  const std::filesystem::path& path() const noexcept { return path_; }
  std::size_t doc_count() const noexcept { return doc_count_; }
  std::size_t term_count() const noexcept { return postings_.size(); }
  std::uint64_t total_term_count() const noexcept { return total_term_count_; }
  // The record of a document id, or nothing.
  const DocInfo* doc(std::string_view doc_id) const;
  // A term's postings, in list order (empty when the term is absent).
  std::vector<Posting> postings_of(std::string_view term) const;
  // The compact JSON text of the file.
  std::string serialize() const;
  // The same text handed to `put` in consecutive pieces (about 1 MiB each);
  // the first error `put` returns ends the writing and is returned.
  Status write_json(const std::function<Status(std::string_view)>& put) const;

 private:
  // A posting's positions live in its slot's position list, at `offset`.
  struct StoredPosting {
    std::uint32_t slot;
    std::uint32_t frequency;
    std::uint32_t offset;
    std::uint32_t count;
  };
  struct Slot {
    std::string doc_id;
    std::optional<DocInfo> info;
    std::uint32_t postings = 0;  // postings that refer to this slot
    // The positions of every posting of the slot, one run per posting;
    // emptied when the slot has no posting left.
    std::vector<std::uint32_t> positions;
  };

  // Removes the postings of a document id (its record stays).
  void remove_postings(std::string_view doc_id);
  // Replaces the entry of a document id: `terms` ascending, with their
  // frequencies and their positions grouped in term order.
  void apply_entry(const std::string& id, std::string_view bucket, std::string_view key,
                   std::uint64_t text_bytes, std::uint32_t total_terms,
                   std::vector<std::string> terms, const std::vector<std::uint32_t>& frequency,
                   const std::vector<std::uint32_t>& positions);
  void apply_removal(const std::string& id);
  // Applies the log's records over the loaded "index.json"; false when the
  // log does not continue that file. `good_end`: the end of the last intact
  // record.
  bool replay(std::string_view log, std::size_t& good_end);
  std::filesystem::path log_path() const;
  // The slot of a document id, created when missing.
  std::uint32_t slot_for(std::string_view doc_id);
  std::optional<std::uint32_t> find_slot(std::string_view doc_id) const;
  // Frees the slot when nothing refers to it any more.
  void release_if_unused(std::uint32_t slot);
  // Removes every posting of the slot from one term's list (dropping the
  // term when its list empties).
  void drop_postings(std::uint32_t term, std::uint32_t slot);
  // Removes the record of the slot, if any, and its share of the total.
  void drop_record(std::uint32_t slot);
  // After a change: dirty, and the file written unless deferred.
  Status changed();
  Status load(std::string_view text);

  std::filesystem::path path_;
  FlatTextMap<std::vector<StoredPosting>> postings_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  TextMap<std::uint32_t> slot_of_;
  std::size_t doc_count_ = 0;
  std::uint64_t total_term_count_ = 0;
  bool deferred_ = false;
  bool dirty_ = false;

  // What indexing an object works with, kept from one object to the next.
  struct SortToken {
    std::uint64_t prefix;  // the first 8 bytes, big-endian
    std::string_view text;
    std::uint32_t position;
  };
  struct Scratch {
    fts::TermList tokens;
    std::vector<SortToken> sorted;
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> frequency;
    std::vector<std::uint64_t> hashes;  // of the terms being added
    std::vector<std::uint32_t> lists;   // their entries in `postings_`
  };
  Scratch scratch_;

  // The log. `pending_`: encoded records not yet appended. `log_end_`: the
  // end of the log's last intact record (0: no usable log on disk, the next
  // save creates one). `base_`: the "index.json" on disk, as the log names it.
  std::string pending_;
  fs::File log_;
  std::uint64_t log_end_ = 0;
  bool log_tail_ = false;  // bytes past `log_end_` to cut before appending
  std::uint64_t json_size_ = 0;
  std::uint32_t json_crc_ = 0;
  bool corrupt_found_ = false;  // `read` found "index.json" corrupt, still in place
};

// The index behind the reader-writer lock that its owner, the workers and the
// flusher share.
struct SharedFtsIndex {
  explicit SharedFtsIndex(FtsIndex ix) : index(std::move(ix)) {}

  // `FtsIndex::search` under the read lock.
  std::vector<SearchResult> search(std::string_view query, std::optional<std::string_view> bucket,
                                   std::size_t limit) const {
    std::shared_lock lock(mutex);
    return index.search(query, bucket, limit);
  }

  mutable std::shared_mutex mutex;
  FtsIndex index;
};

namespace fts {

// The ranking settings, read once per process from HALDEN_FTS_K1 and
// HALDEN_FTS_B.
double bm25_k1();
double bm25_b();
// The value a setting text gives (nothing: the default).
double parse_bm25_k1(std::optional<std::string_view> value);
double parse_bm25_b(std::optional<std::string_view> value);

}  // namespace fts
}  // namespace halden
