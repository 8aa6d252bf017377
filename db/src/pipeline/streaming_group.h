// The streaming group: a "$group" computed while a collection is scanned, one
// record at a time, holding only the groups (never the document list), and
// `aggregate_streaming`, which drives it over a collection.
//
// ---- StreamingGroup ----
// Built on `GroupTable` (group.h), so the key, its hash, key equality, group
// order and the result documents are those of the in-memory group stage: the
// same documents in the same order give the same groups in the same order.
// `feed` takes a decoded document; `feed_raw` takes a record's stored bytes
// and has exactly the effect of `feed` of the document they decode to:
//   1. JSON-text bytes (empty, or first byte '{' / '[') are parsed and fed;
//      text that does not parse is skipped (counted nowhere).
//   2. When the key is anything but a literal, a field reference or the date
//      histogram's bucket of a field reference (computed from that field
//      alone), or an accumulator's input is anything but a literal or a
//      field reference, or an accumulator is "$percentile", the record is
//      decoded and fed; one that does not decode is fed as the JSON null
//      document.
//   3. Otherwise the key and inputs are read from the bytes (raw_field.h): a
//      field reference that reaches nothing hashes as null and is null; a
//      value that cannot be hashed abandons the raw reading (decode, feed).
//      Accumulators: "$sum"/"$avg" take the number at the path; "$min"/"$max"
//      skip nothing, null and undecodable values; "$first", "$last", "$push",
//      "$addToSet" take the value or null; literal inputs and "$count" are
//      updated as for any document.
// The counters `raw_records` / `decoded_records` say which reading each record
// got (tests and benchmarks read them). Used by one thread; no locks.
//
// Folding in parts: consecutive runs of the records may be fed to separate
// groups (on separate threads) and merged in feed order (`merge`), with the
// result of feeding every record to one group: groups keep their first-seen
// order (a later part's new groups come after the earlier parts'), counts
// add up, "$min"/"$max" keep the earlier value on ties, "$first" the earlier,
// "$last" the later value, "$push" lists are joined and "$addToSet" lists
// joined without repeats. "$sum"/"$avg" totals are not added up, since
// floating-point addition depends on its order: a part logs each record's
// group and numeric inputs (`log_sums`) and the merge adds them to the
// totals in feed order. "$percentile" is never folded in parts (`mergeable`).

//
// A key whose value is an object hashes with the object's members in their
// order: a cached document keeps its insertion order while stored bytes give
// the members sorted, so such keys may form two groups (one per order).
//
// ---- aggregate_streaming ----
// Feeds a collection into a StreamingGroup and returns the finalized groups:
//   - no filter, or the empty filter object: every record, cached documents
//     through `feed`, the others' stored bytes through `feed_raw`; when the
//     group reads every record raw, the cache is not asked at all (the bytes
//     give the same result without a cache lock per record);
//   - a filter the field indexes narrow: the candidates in ascending id order,
//     under the field-index lock held shared; fully indexed: fed as above
//     (the cache likewise skipped) without a test; otherwise cached documents are matched, stored bytes are
//     matched raw (match: `feed_raw`, mismatch: skipped, undecided: decoded,
//     matched, fed); ids no longer stored are skipped;
//   - any other filter: each cached or freshly decoded document is matched
//     and fed (a record that does not decode is passed over).
// Every path feeds the records in ascending id order (the record store's
// ordered walk, not its internal map order), the order of the collection's
// whole-collection find: so the streaming group, the index-assisted group and
// the executor over the found documents give the same groups in the same
// order with the same "$first", "$last" and "$push" values.
// A filter that does not parse fails before anything is read; a record-store
// error of a walk fails the call (the group is discarded). No document is put
// into the document cache.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "collection/btree_collection.h"
#include "pipeline/accumulator.h"
#include "pipeline/group.h"
#include "pipeline/raw_field.h"

namespace halden::pipeline {

class StreamingGroup {
 public:
  StreamingGroup(GroupKey key, std::vector<NamedAccumulator> accumulators);
  StreamingGroup(const StreamingGroup&) = delete;
  StreamingGroup& operator=(const StreamingGroup&) = delete;

  void feed(const Json& doc);
  void feed_raw(ByteView bytes);
  // The group documents in first-seen order; the group is left empty.
  std::vector<Json> finalize();

  // Records read from their bytes without a decode / decoded (or parsed)
  // first, by `feed_raw`; documents handed to `feed` directly count in neither.
  std::uint64_t raw_records() const noexcept { return raw_records_; }
  std::uint64_t decoded_records() const noexcept { return decoded_records_; }

  // True when `feed_raw` reads every binary record without decoding it (the
  // key and the inputs are literals or field references): feeding a record's
  // bytes then costs no more than feeding its cached document.
  bool reads_raw() const noexcept { return raw_readable_; }
  // True when the records may be folded in parts (see above).
  bool mergeable() const noexcept;
  // Makes this group, a later part, log what `merge` replays; call before
  // the first feed.
  void log_sums();
  // Adds `part`, fed the records that follow this group's, to this group.
  void merge(StreamingGroup&& part);

 private:
  // Logs the group the latest record reached and its "$sum"/"$avg" inputs
  // read from `doc` (a decoded record) or given (`xs`, read from bytes).
  void log_record(const Json* doc, std::span<const std::optional<double>> xs);

  // Reads the key and inputs from binary bytes; false when the record must
  // be decoded instead (nothing was changed then).
  bool feed_binary(ByteView bytes);
  void feed_decoded(ByteView bytes);

  static constexpr std::size_t kNoSlot = ~std::size_t{0};

  GroupKey key_;
  std::vector<NamedAccumulator> accumulators_;
  GroupTable table_;
  bool raw_readable_ = true;  // key and inputs are literals or field references
  // The raw reading: the paths read from every record, where each key part
  // and accumulator input finds its value among them (kNoSlot: none read),
  // the numbers of literal inputs, and the values of the current record.
  RawPaths paths_;
  std::vector<std::size_t> key_slots_;             // per key part
  std::vector<std::size_t> input_slots_;           // per accumulator
  std::vector<std::optional<double>> literal_xs_;  // per accumulator
  std::vector<std::optional<RawField>> values_;
  std::vector<std::size_t> sum_accumulators_;  // positions of "$sum" and "$avg"
  bool logging_ = false;
  std::vector<std::uint32_t> log_groups_;        // per logged record
  std::vector<std::optional<double>> log_xs_;   // per logged record and sum accumulator
  std::vector<std::optional<double>> xs_;       // the current record's, read from bytes
  std::uint64_t raw_records_ = 0;
  std::uint64_t decoded_records_ = 0;
};

// What `aggregate_streaming` did, for tests and benchmarks.
struct StreamingStats {
  std::uint64_t raw_records = 0;      // fed as stored bytes, not decoded
  std::uint64_t decoded_records = 0;  // decoded by the group (or parsed)
  bool used_candidates = false;       // the field indexes narrowed the filter
};

// Feeds the documents of `ids` that are still stored, in the order given:
// cached ones through `feed`, the others' stored bytes (read in place)
// through `feed_raw` (every record's bytes when the group reads them all
// raw). Ids no longer stored are passed over. Returns the status of the
// record store's read (`BTreeStorage::read_each_while`).
Status feed_documents(const BTreeCollection& collection, std::span<const std::uint64_t> ids,
                      StreamingGroup& group);

// Runs a group over `collection` (see above). `filter` is the leading
// "$match"'s filter, or nullptr.
Result<std::vector<Json>> aggregate_streaming(const BTreeCollection& collection, const Json* filter,
                                              const GroupKey& key,
                                              std::span<const NamedAccumulator> accumulators,
                                              StreamingStats* stats = nullptr);

}  // namespace halden::pipeline
