// The read side of one collection: `CollectionReader`, the part of
// `BTreeCollection` that finds, counts and streams documents over the store
// and the index set (see btree_collection.h for how the parts fit). Its
// functions are in btree_collection_find.cpp; the sort comparator and the
// query test on stored bytes it uses are in btree_collection_query.h, the
// planner in query_plan.h.
//
// ---- Reads: find, count, find one ----
// All three plan and run the same way: under the field and composite locks
// (shared) the planner returns a plan value (`query::plan_read`: the way,
// the index or composite with its bounds or prefix, the direction, whether a
// match is still needed, where the walk stops, then sort, skip and limit),
// and one executor runs it. A find-one is a find with limit 1 (its first
// document); a count wants only the number of matches. The ways (`FindWay`):
//   IdLookup            an "_id" equality naming an integer (first, for finds
//                       and counts): the one document stored under that id,
//                       loaded and matched, then sort, skip and limit
//   MatchAllWalk        match-all, no sort: ascending ids, skip passed over
//                       undecoded, stop at the limit
//   IdWalkAsc/Desc      the one sort key "_id" (the record store's key:
//                       insert sets it to the id): the records in id order,
//                       from the first up or from the last down. Match-all:
//                       skip passed over undecoded, stopping at the limit;
//                       records written after the walk began are not
//                       visited. With a filter: each record tested as the
//                       parallel filter tests it (stored bytes first; a
//                       record that does not decode is no match), stopping
//                       after skip + limit matches; after a first short
//                       stretch walked in order, the rest is read in
//                       stretches on the scan pool
//                       (`BTreeStorage::scan_parallel_between`, in memory
//                       mode over the live records of the stretch's ids) and
//                       each stretch's matches put in id order
//   CandidateIdWalkAsc/Desc  the one sort key "_id" and a candidate set no
//                       larger than such a walk would read: the planner's
//                       candidate ids in the sort's direction, each loaded
//                       and matched (unless fully indexed), stopping after
//                       skip + limit
//   IndexWalkAsc/Desc   one sort key on a field index: the index in order,
//                       stopping after skip + limit documents
//   CompositeWalkAsc/Desc  one sort key S without a field index, a composite
//                       index (>= 2 fields) ending in S whose other fields
//                       all have equalities in the query: the prefix walk
//   LazyCandidates      a limit without sort or skip: planner candidates
//                       streamed until the limit
//   LimitedCandidateSet the same when the planner cannot stream (an "$or")
//   CandidateSet        the planner's candidate ids, then sort, skip, limit
//   LimitedScan         a limit without sort or skip, no candidates:
//                       ascending id walk until the limit
//   ParallelFilter      everything else: every record on the parallel scan
//                       pool, the query tried on the stored bytes first
//   IndexCount          a count the index counts answer (`query::count_indexed`)
// The ordered index walk passes over the index entries that the query's
// top-level conditions on the sort field exclude (a range or equality on S),
// without loading their documents, and matches no document when those
// conditions are the whole query; that changes no result.
// `count_matching` answers from the indexes when it can (index counts, or
// the size of a fully indexed candidate set: no document loaded). Otherwise
// it decides each candidate, or each stored document on the parallel scan
// pool, on its stored bytes where they decide (a match still counts only
// when it decodes) and decodes the undecided ones. Counting fills no cache:
// a count of a large collection would only push the documents readers use
// out of it.
// The equality-only shortcut of the ordered walk (membership in the indexes
// of the query's equalities instead of matching) applies only when the query
// consists of one equality per listed path and nothing else
// (`query::is_exact_eq_only_on`).
//
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "base/json.h"
#include "collection/btree_collection_indexes.h"
#include "collection/find_options.h"
#include "collection/query.h"
#include "collection/query_plan.h"

namespace halden {

class CollectionReader : public CollectionIndexes {
 public:
  // Receives (document id, shared document); true continues, false stops, an
  // error ends the walk and becomes its result.
  using DocVisitor = FunctionRef<Result<bool>(std::uint64_t id, const SharedDoc& doc)>;

  // ---- finds and counts ----

  // The documents matching `query`, sorted, skipped and limited as `options`
  // say. `way`, when given, receives the way the find took.
  Result<SharedDocs> find_with_options_arcs(const Json& query, const FindOptions& options,
                                            FindWay* way = nullptr) const;
  // `find_with_options_arcs` without options, as owned documents.
  Result<std::vector<Json>> find(const Json& query) const;
  // The first matching document (index order for indexed queries, ascending
  // id otherwise).
  Result<std::optional<Json>> find_one(const Json& query) const;
  // The number of matching documents.
  Result<std::uint64_t> count_matching(const Json& query) const;

  // ---- document streaming ----

  // Every document in ascending id order, from the cache or freshly decoded
  // (not cached), until the visitor stops or fails. A record that does not
  // decode ends the walk with the codec's error.
  Status for_each_doc_arc_while(DocVisitor visit) const;
  // Every document in ascending id order, as the walk above gives them (the
  // same documents as a match-all find): cached ones shared from the cache,
  // the others decoded on the scan pool (not cached). A record that does not
  // decode fails the call with the codec's error (that of the lowest such id).
  Result<SharedDocs> all_documents() const;

 protected:
  using CollectionIndexes::CollectionIndexes;

 private:
  // `read` plans a find, find one or count under the index locks
  // (`query::plan_read`) and runs the plan into `m`; the walks below are its
  // sources.
  struct Matches;
  Status read(const Query& q, const FindOptions& options, query::ReadGoal goal, FindWay* way,
              Matches& m) const;
  Status walk_match_all(const query::ReadPlan& plan, Matches& m) const;
  Status walk_ids(const query::ReadPlan& plan, Matches& m) const;
  // The id walk of a query that is not match-all: each record tested as the
  // parallel filter tests it (`match_stored`), the matches collected in the
  // walk's direction until the plan's bound.
  Status walk_ids_matching(const Query& q, const query::ReadPlan& plan, Matches& m) const;
  // The document stored as `bytes` when it matches `q`, else nullptr: the
  // query tried on the stored bytes first; a document not rejected there is
  // taken from the cache (not filled) and matched, or decoded and matched
  // when the bytes left it undecided. A document that does not decode is no
  // match.
  SharedDoc match_stored(const Query& q, std::uint64_t id, ByteView bytes) const;
  void walk_field_index(const query::ReadPlan& plan, const Matches& m, query::IdVisitor take) const;
  // The parallel walks fail when the record file cannot be read.
  Result<SharedDocs> parallel_filter(const Query& q) const;
  // Whether the document stored as `bytes` counts as a match: decided on the
  // stored bytes where they decide (a match counts only when it decodes),
  // else on the cached or freshly decoded document (not cached).
  bool counts_as_match(const Query& q, std::uint64_t id, ByteView bytes) const;
  Result<std::uint64_t> parallel_count(const Query& q) const;
};

}  // namespace halden
