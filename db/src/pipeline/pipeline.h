// The aggregation pipeline: its model (`Pipeline`, `Stage`), the parser of the
// stage language and the executor that runs a parsed pipeline over documents.
//
// ---- Model ----
// A pipeline is a JSON array of one-key stage objects. `Pipeline::parse`
// validates the whole array before anything runs and compiles every option
// (expressions, accumulators, sort lists, intervals); running never re-reads a
// stage's JSON except the filter of "$match", which the query language
// compiles each time the stage runs. The `Stage` variants, in tag order:
//    0 Match "$match"            8 AddFields "$addFields"   16 Ohlcv "$ohlcv"
//    1 Group "$group" (and "$dateHistogram")  9 Lookup "$lookup"
//    2 Sort "$sort"             10 Out "$out"
//    3 Skip "$skip"             11 Facet "$facet"
//    4 Limit "$limit"           12 SetWindowFields "$setWindowFields"
//    5 Project "$project"       13 DateBucketFill (made by "$dateHistogram")
//    6 Count "$count"           14 Densify "$densify"
//    7 Unwind "$unwind"         15 Fill "$fill"
// Invariants the executors rely on: a Fill with a "locf" or "linear" output has
// a sortBy, with "linear" exactly one field; a Densify range has lo <= hi; no
// top-level stage of a facet's sub-pipeline is an Out or a Facet.
//
// ---- Parsing: messages in check order (each `Error::InvalidPipeline`) ----
// "pipeline must be an array"; per element "each pipeline stage must be an
// object", "each pipeline stage must have exactly one key", "unknown stage:
// <key>" (keywords are case-sensitive); then the keyword's rule, which lives in
// pipeline_parse.cpp beside its checks. Failures of the readers it calls
// (sort lists, expressions, projections, accumulators, windows) come back
// unchanged; the first failure ends the parse. The parser never fails for any
// input with anything but an error value.
//
// ---- Executing ----
// `execute_from_arcs` starts from the shared documents a collection find
// returns and runs the leading "$match", "$sort", "$skip", "$limit", "$count"
// and "$group" over the shared references (no document is copied); at the
// first stage that must change or replace documents it copies the survivors
// once into owned values and continues with `execute_from`, which runs every
// stage over an owned list. "$count" and "$group" end the shared phase with
// new documents, copying no stored document at all. The whole-collection flag
// (true while the shared list is known to be the whole source collection, in
// the collection's order) is cleared by "$match", by "$sort", by a "$skip"
// above 0 and by a "$limit" below the number of documents, and handed to the index-assisted group hook at a "$group".
//
// Stage semantics of the executor (the others are in their own modules):
//   "$match"  compiled by the query language when the stage runs (a filter
//             that does not compile fails the run, even over no documents);
//   "$skip"/"$limit"  in place; "$count" one document {name: n} (n unsigned,
//             0 for no input);
//   "$unwind" one copy per element of a non-empty array at the path (the
//             element written in its place); a missing path, null or an empty
//             array drops the document unless preserveNullAndEmptyArrays; any
//             other value passes unchanged;
//   "$out"    documents pass unchanged: writing them is the aggregation
//             entry's business, and only for an Out in the last position;
//   "$lookup", "$facet"  see pipeline_join.cpp.
// The time-series stages ("$dateHistogram"'s bucket fill, "$densify",
// "$fill", "$ohlcv") are in timeseries.h.
// The first failing stage ends the run; no partial result is returned.
//
// ---- The database ----
// The pipeline layer sits below the database handle, so a run reaches other
// collections only through the `CollectionResolver` its caller passes: the
// handle's registry lookup, which checks the name before any path is formed
// from it and opens or creates the collection. No file is ever created by the
// pipeline itself.
//
// ---- What the aggregation entry (the database handle) provides ----
// - the shared documents of the source collection's find, with the leading
//   "$match" as the find's filter and the run started after it, and
//   `SharedPhase::whole_collection` true exactly when no filter was applied;
// - `SharedPhase::index_group`, the index-assisted group: asked at a "$group"
//   reached in the shared phase; its documents replace the group, nothing
//   means the shared documents are grouped here as usual;
// - a `CollectionResolver` bound to the handle's registry (name check first);
// - the write of a last "$out" (the executor passes "$out" documents on).
// The streaming group over stored records reuses `GroupTable` and the key
// hash of group.h, so every group path yields the same groups in the same
// order.
//
// ---- Threads ----
// Parsing is pure. A run executes entirely on the caller's thread, takes no
// lock of its own and never changes a shared document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "base/json.h"
#include "collection/btree_collection.h"
#include "collection/query.h"
#include "pipeline/accumulator.h"
#include "pipeline/date_interval.h"
#include "pipeline/expression.h"
#include "pipeline/group.h"
#include "pipeline/projection.h"
#include "pipeline/sort.h"
#include "pipeline/window.h"

namespace halden::pipeline {

class Pipeline;

namespace stage {

struct Match {
  Json filter;  // any JSON value, compiled when the stage runs
};
struct Group {
  GroupKey key;
  std::vector<NamedAccumulator> accumulators;
};
struct Sort {
  SortSpec sort;
};
struct Skip {
  std::uint64_t count = 0;
};
struct Limit {
  std::uint64_t count = 0;
};
struct Project {
  ProjectionList fields;
};
struct Count {
  std::string field;
};
struct Unwind {
  std::string path;  // without the leading "$"
  bool preserve_null_and_empty_arrays = false;
};
struct AddFields {
  NamedExpressions fields;
};
struct Lookup {
  std::string from, local_field, foreign_field, as;
  std::vector<std::pair<std::string, std::string>> field_pairs;  // (local, foreign)
};
struct Out {
  std::string collection;
};
struct Facet {
  std::vector<std::string> names;   // unique, in the order of the stage's object
  std::vector<Pipeline> pipelines;  // one per name
};
using SetWindowFields = pipeline::SetWindowFields;
struct DateBucketFill {
  std::string id_field = "_id";
  DateInterval interval = DateInterval::year();
  std::string count_field;
};
struct Densify {
  enum class Bounds : std::uint8_t { Full, Partition, Range };
  std::string field;
  std::vector<std::string> partition_by_fields;
  double step = 1;                // > 0
  std::optional<double> unit_ms;  // a fixed unit: the length of one in milliseconds
  Bounds bounds = Bounds::Full;
  double lo = 0, hi = 0;  // Range: lo <= hi (epoch milliseconds with a unit)
};
struct FillMethod {
  enum class Kind : std::uint8_t { Locf, Linear, Value };
  Kind kind = Kind::Value;
  Json value;  // Value
};
struct Fill {
  std::optional<Expression> partition_by;
  SortSpec sort_by;
  std::vector<std::pair<std::string, FillMethod>> output;  // never empty
};
struct Ohlcv {
  std::string time, price;
  std::optional<std::string> volume, symbol;
  DateInterval interval = DateInterval::year();
  bool fill = false;  // "previous"
};

}  // namespace stage

using Stage = std::variant<stage::Match, stage::Group, stage::Sort, stage::Skip, stage::Limit,
                           stage::Project, stage::Count, stage::Unwind, stage::AddFields,
                           stage::Lookup, stage::Out, stage::Facet, stage::SetWindowFields,
                           stage::DateBucketFill, stage::Densify, stage::Fill, stage::Ohlcv>;

// The collection a stage names ("$lookup"'s foreign collection), opened or
// created by the database handle after its name check.
using CollectionResolver =
    FunctionRef<Result<std::shared_ptr<BTreeCollection>>(std::string_view name)>;

// The shared phase's extras, filled in by the aggregation entry.
struct SharedPhase {
  // True when the shared list is the whole source collection.
  bool whole_collection = false;
  // The index-assisted group, tried at a "$group" reached in the shared
  // phase with the stage, the shared documents and the whole-collection flag
  // (the entry binds the collection's field indexes and document loader into
  // it). Its documents are the group's result; nothing (or no hook) means it
  // does not apply, and the shared documents are grouped as usual.
  std::function<std::optional<std::vector<Json>>(const stage::Group&, std::span<const SharedDoc>,
                                                 bool whole_collection)>
      index_group;
};

class Pipeline {
 public:
  Pipeline() = default;
  explicit Pipeline(std::vector<Stage> stages) : stages(std::move(stages)) {}

  // Validates and compiles a pipeline (see the header comment).
  static Result<Pipeline> parse(const Json& value);

  // Runs the stages from `start` (at most stages.size()) over owned documents.
  Result<std::vector<Json>> execute_from(std::size_t start, std::vector<Json> docs,
                                         CollectionResolver db) const;
  // Runs the stages from `start` over shared documents (consumed).
  Result<std::vector<Json>> execute_from_arcs(std::size_t start, SharedDocs docs,
                                              CollectionResolver db,
                                              const SharedPhase& shared = {}) const;

  std::vector<Stage> stages;
};

// "$unwind"'s reader: (path without "$", preserveNullAndEmptyArrays).
Result<std::pair<std::string, bool>> parse_unwind(const Json& value);

// ---- "$sort" directly followed by "$limit" ----

// The first `n` documents of the stable order of their sort keys, offered one
// at a time with distinct input positions (in any order): a bounded max-heap
// by (key, input position) that keeps the keys of its n members only, so a
// document that does not make the cut costs one key and one comparison.
class FirstInOrder {
 public:
  // `rows`: how many documents will be offered at most (room is made for
  // min(n, rows) of them).
  FirstInOrder(const SortList& list, std::size_t n, std::size_t rows);
  // Offers the document at input position `pos` (distinct from every other
  // offered) with its key of list.size() values; a kept key is moved from
  // `key`.
  void offer(std::size_t pos, std::vector<IndexValue>& key);
  // Offers the kept documents to `to`, in ascending position, and empties
  // this selection. Selections of disjoint sets of rows drained into one
  // selection keep exactly what one selection over all rows keeps.
  void drain_into(FirstInOrder& to);
  // The kept positions in the stable order.
  std::vector<std::size_t> positions();

 private:
  struct Entry {
    std::size_t pos;   // input position
    std::size_t slot;  // its key: keys_[slot * width_, (slot + 1) * width_)
  };
  std::span<const IndexValue> key_of(const Entry& e) const {
    return std::span<const IndexValue>(keys_).subspan(e.slot * width_, width_);
  }
  bool before(std::span<const IndexValue> a, std::size_t pa, std::span<const IndexValue> b,
              std::size_t pb) const;

  const SortList* list_;
  std::size_t n_, width_;
  std::vector<IndexValue> keys_;
  std::vector<Entry> heap_;  // its front is the last of the kept documents
};

// Sorts `docs` stably by the keys of `view(doc)` (a `const Json&`), each
// computed once, and keeps the first `limit` of them (all without a limit).
// With a limit below the number of documents, each row chunk (row_chunks.h)
// keeps its own first `limit`, and the chunks' selections are merged in chunk
// order: only the kept documents' keys are held.
template <class Doc, class View>
void sort_and_limit(std::vector<Doc>& docs, const SortList& list,
                    std::optional<std::uint64_t> limit, View&& view) {
  if (!limit || *limit >= docs.size() || list.empty()) {
    sort_documents(docs, list, view);
    if (limit && *limit < docs.size()) docs.resize(static_cast<std::size_t>(*limit));
    return;
  }
  const auto n = static_cast<std::size_t>(*limit);
  std::vector<FirstInOrder> parts(chunk_count(docs.size()), FirstInOrder(list, 0, 0));
  for_each_chunk(docs.size(), [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    FirstInOrder& first = parts[chunk];
    first = FirstInOrder(list, n, end - begin);
    std::vector<IndexValue> key;
    key.reserve(list.size());
    for (std::size_t i = begin; i < end; ++i) {
      key.clear();
      append_sort_key(view(docs[i]), list, key);
      first.offer(i, key);
    }
  });
  FirstInOrder all(list, n, docs.size());
  for (FirstInOrder& part : parts) part.drain_into(all);
  std::vector<Doc> kept;
  kept.reserve(n);
  for (const std::size_t i : all.positions()) kept.push_back(std::move(docs[i]));
  docs = std::move(kept);
}

// ---- stage operations ----
Result<std::vector<Json>> exec_match(std::vector<Json> docs, const Json& filter);
std::vector<Json> exec_count(std::vector<Json> docs, std::string_view field);
std::vector<Json> exec_unwind(std::vector<Json> docs, std::string_view path, bool preserve);
Result<std::vector<Json>> exec_lookup(std::vector<Json> docs, const stage::Lookup& lookup,
                                      CollectionResolver db);
Result<std::vector<Json>> exec_facet(std::vector<Json> docs, const stage::Facet& facet,
                                     CollectionResolver db);

}  // namespace halden::pipeline
