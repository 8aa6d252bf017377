// The query planner: answers a parsed `Query` (query.h) from a collection's
// single-field indexes, so that reads touch only the documents that can match,
// and chooses how a find, a find-one or a count runs (`plan_read`).
//
// Every function is a pure function of the query and the indexes it is
// handed: none reads a document or takes a lock. The caller holds the
// collection's field-index lock shared for the whole call, and for the lazy
// walk for the whole walk (every visitor call included); a visitor must not
// take that lock exclusively. `plan_read` also reads the composite indexes
// (under the composite-index lock, held shared), and the plan it returns
// points into both: the plan is run while both locks are still held.
//
// ---- The read plan ----
// `plan_read` gives the first way that applies (`FindWay`;
// btree_collection_reader.h describes what each does), for a count:
//   IndexCount    `plan_index_count` applies
//   CandidateSet  `has_candidate_set`; a document is matched unless the query
//                 is fully indexed
//   ParallelFilter  otherwise (every document counted on the scan pool)
// and for a find (a find-one is a find with limit 1):
//   MatchAllWalk  match-all, no sort
//   IdWalk        match-all, the one sort key "_id"; every document matched
//                 (`match`)
//   IndexWalk     one sort key S with a field index: walked within the
//                 query's top-level bounds on S (`top_level_bounds`); when
//                 there are none, the documents the index does not hold are
//                 visited as well (before its entries ascending, after them
//                 descending). The query's equalities on other indexed
//                 fields are tested by index membership before a document is
//                 loaded; no document is matched when the query is match-all,
//                 consists of exactly those equalities
//                 (`is_exact_eq_only_on`), or of the bounds alone.
//   CompositeWalk one sort key S without a field index and a composite index
//                 of at least two fields ending in S whose other fields all
//                 have top-level equalities (`extract_eq_conditions`), the
//                 first such in the list: its prefix walk, every document
//                 matched
//   CandidateIdWalk / IdWalk  the one sort key "_id" (a query that is not
//                 match-all): the candidate ids in the sort's direction when
//                 `has_candidate_set` and the set is expected to cost no more
//                 than the records a walk in id order would read before it
//                 collected skip + limit matches: `estimate_rows` E against
//                 `kCandidatesPerRecord` x min(stored, (skip + limit) x
//                 stored / E), the matches taken as spread evenly over the
//                 ids; otherwise the records in id order, every one matched.
//                 Matched unless fully indexed (candidates) or always (the
//                 walk).
//   LazyCandidates  a limit without sort or skip, and `can_stream`
//   LimitedCandidateSet / CandidateSet  `has_candidate_set` (limited: a
//                 limit without sort or skip); matched unless fully indexed
//   LimitedScan / ParallelFilter  otherwise, every document matched
// The index, composite and id-ordered walks stop once skip + limit documents
// were collected (the "_id" walks of a match-all query pass the skip over
// without decoding and stop at the limit, as the match-all walk does), the
// limited ways once `limit` were. What was collected is then sorted when the
// find has a sort list and no walk gave its order, and skipped and limited.
// The "_id" walks rely on every stored document carrying its record id as
// "_id" (insert sets it, no update changes it): id order is then the sort's
// order, and ids are unique, so no two documents tie.
//
// ---- What an index answers ----
// A `Query::Field` condition uses an index only when its path equals a key of
// the map byte for byte ("a.b" uses the index created on "a.b") and its
// operator is answerable:
//   "$eq"  find_eq / count_eq / for_each_eq
//   "$gt" "$gte" "$lt" "$lte"  find_range / count_range / for_each_in_range
//   "$in"  find_in / count_in / for_each_in (the sorted, duplicate-free list)
// No other operator is ever answered by an index. An index holds, for every
// document with a value at its path, exactly that value's
// `IndexValue::from_json`, and nothing for documents without one; so an
// answerable lookup yields precisely the documents the operator accepts (a
// missing field fails every answerable operator).
//
// ---- The operations ----
// estimate_rows: Field -> the count lookup (absent when not answerable);
//   And -> the smallest member estimate; Or -> the sum of the member estimates
//   that exist; absent when no member has one; Nor, Expr, All -> absent.
// try_merge_range_and: the members of an And, all Fields on one path (the
//   first member's, byte for byte) with "$gt"/"$gte"/"$lt"/"$lte", folded in
//   order into the tightest lower and upper bound (on a tie the excluded bound
//   wins whichever came first: {"$gte":5} with {"$gt":5} gives excluded 5). The
//   path must be indexed, and the range must not be empty (lower below upper,
//   or equal with both included); otherwise absent.
// execute_indexed: Field -> the set lookup; And -> find_range over the merged
//   range when there is one, else the intersection of the members that give a
//   set (absent when none does; the set may then be wider than the matches);
//   Or -> the union, absent as soon as one member gives nothing (an empty Or:
//   the empty set); Nor, Expr, All -> absent.
// execute_indexed_lazy: 0 (the visitor stopped the walk), 1 (the walk ran to
//   its end, or the visitor was never called), 2 (not applicable: the visitor
//   was not called). Field -> the walk of its lookup (ids in index order). And
//   -> the merged range walk when there is one; else the answerable member
//   (one that gives a set) with the smallest estimate drives (the earliest on
//   a tie), walked recursively; when every member is answerable, the other
//   members' sets filter the driver's ids. A driver whose walk reports 2 (an
//   Or) makes the And report 2. Or, Nor, Expr, All -> 2.
// is_fully_indexed: true when the candidates are exactly the matches: an
//   indexed Field with an answerable operator; an And or Or of fully indexed
//   members (empty: true); All. Nor and Expr: false.
// count_indexed: an indexed Field with an answerable operator -> its count; an
//   And of at least one Field, all on one path with "$eq"/"$gt"/"$gte"/"$lt"/
//   "$lte", folded in order (two different equalities give 0 at once, even
//   without an index; the ranges fold as in try_merge_range_and), then, with
//   the path indexed, count_eq of the equality within the bounds or
//   count_range of the bounds (an empty range counts 0); anything else absent.
// extract_eq_conditions: the top-level equalities: a Field "$eq", or the
//   direct Field "$eq" members of an And (a later one on the same path
//   replaces the earlier value); absent when there are none.
// is_eq_only_on: an And whose every member is eq-only on the fields (empty:
//   true), or a Field "$eq" on one of the listed paths.
// is_exact_eq_only_on: the stricter test behind the equality-only shortcut of
//   the sorted find: the query is a Field "$eq", or an And of Field "$eq"
//   members only, on listed paths, each listed path exactly once. A query that
//   names one path twice ({"$and":[{"a":1},{"a":2}]}) or holds a nested And is
//   not decided by `extract_eq_conditions`' map and must be matched.
// has_candidate_set: whether `execute_indexed` gives a set (it is not
//   computed).
// can_stream: whether `execute_indexed_lazy` is applicable (it does not walk;
//   for an And it reads the estimates that choose the driver).
// plan_index_count: fills in the lookup `count_indexed` makes (Zero: the
//   answer is 0 whatever the index holds), in place so that a count's plan
//   builds it without a copy; false when the indexes cannot answer (then
//   what it filled in means nothing). run_index_count makes the lookup.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "collection/query.h"
#include "index/index.h"
#include "index/paged_field_index.h"

namespace halden {

// The collection's single-field and unique indexes by their dotted field path.
using FieldIndexMap = std::unordered_map<std::string, PagedFieldIndex>;

// The way a read takes (see above, and btree_collection_reader.h).
enum class FindWay : std::uint8_t {
  MatchAllWalk,
  IdWalkAsc,
  IdWalkDesc,
  IndexWalkAsc,
  IndexWalkDesc,
  CompositeWalkAsc,
  CompositeWalkDesc,
  CandidateIdWalkAsc,   // the planner's candidate ids in id order
  CandidateIdWalkDesc,
  LazyCandidates,
  LimitedCandidateSet,
  CandidateSet,
  LimitedScan,
  ParallelFilter,
  IndexCount,  // a count only
  IdLookup,    // the one document stored under the id an "_id" equality names
};
std::string_view find_way_name(FindWay way) noexcept;

namespace query {

// A range merged from the members of an And (`try_merge_range_and`).
struct MergedRange {
  IndexBound lower;
  const PagedFieldIndex* index = nullptr;
  IndexBound upper;
};

// Answers of `execute_indexed_lazy`.
inline constexpr std::uint8_t kLazyStopped = 0;
inline constexpr std::uint8_t kLazyCompleted = 1;
inline constexpr std::uint8_t kLazyNotApplicable = 2;

// Receives one candidate id; true continues the walk, false stops it.
using IdVisitor = FunctionRef<bool(std::uint64_t id)>;

using EqConditions = std::unordered_map<std::string, IndexValue>;

std::optional<std::uint64_t> estimate_rows(const Query& q, const FieldIndexMap& indexes);
std::optional<MergedRange> try_merge_range_and(std::span<const Query> members,
                                               const FieldIndexMap& indexes);
std::optional<OrderedIds> execute_indexed(const Query& q, const FieldIndexMap& indexes);
std::uint8_t execute_indexed_lazy(const Query& q, const FieldIndexMap& indexes,
                                  IdVisitor visit);
bool is_fully_indexed(const Query& q, const FieldIndexMap& indexes);
std::optional<std::uint64_t> count_indexed(const Query& q, const FieldIndexMap& indexes);
std::optional<EqConditions> extract_eq_conditions(const Query& q);

// The id an equality on "_id" names (a Field "$eq" alone or among the direct
// members of an And), when it names a non-negative integer: the only document
// the query can select is the one stored under that id, since "_id" is always
// the record id and no update changes it.
std::optional<std::uint64_t> id_equality(const Query& q);
bool is_eq_only_on(const Query& q, std::span<const std::string> fields);
bool is_exact_eq_only_on(const Query& q, std::span<const std::string> fields);

// The bounds that the query's top-level conditions put on `path`: a Field on
// the path with "$eq", "$gt", "$gte", "$lt" or "$lte", or such Fields among
// the direct members of an And, folded into one lower and one upper bound
// (an equality counts as both). Nothing when the query has no such condition.
// Every matching document has a value at the path within the bounds; the
// ordered index walk of the find uses them to skip entries that cannot match.
struct PathBounds {
  IndexBound lower;
  IndexBound upper;
  // True when the query consists of nothing but these conditions: a document
  // whose value at the path lies within the bounds then matches.
  bool whole_query = false;
};
std::optional<PathBounds> top_level_bounds(const Query& q, std::string_view path);

bool has_candidate_set(const Query& q, const FieldIndexMap& indexes);
bool can_stream(const Query& q, const FieldIndexMap& indexes);

// A count the indexes give without reading a document.
struct IndexCount {
  enum class Lookup : std::uint8_t { Zero, Eq, In, Range };
  Lookup lookup = Lookup::Zero;
  const PagedFieldIndex* index = nullptr;
  IndexValue value;                // Eq
  std::vector<IndexValue> values;  // In
  IndexBound lower;                // Range
  IndexBound upper;
};
bool plan_index_count(const Query& q, const FieldIndexMap& indexes, IndexCount& c);
std::uint64_t run_index_count(const IndexCount& c);

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The candidate ids that cost as much as one record a walk reads and tests
// (see CandidateIdWalk above).
inline constexpr double kCandidatesPerRecord = 4;

// What a read wants of its matches: the documents, or their number.
enum class ReadGoal : std::uint8_t { Documents, Count };

// How a read runs (see above): chosen by `plan_read`, run by the collection.
// Its pointers lead into the indexes it was planned over and into the find's
// options.
struct ReadPlan {
  FindWay way = FindWay::ParallelFilter;
  bool descending = false;
  // IndexWalk: the field index, walked within the bounds; `unindexed`: the
  // documents it does not hold are visited too.
  const PagedFieldIndex* index = nullptr;
  IndexBound lower;
  IndexBound upper;
  bool unindexed = false;
  // Equalities tested by membership in these field indexes before a document
  // is loaded.
  std::vector<std::pair<const PagedFieldIndex*, IndexValue>> memberships;
  // CompositeWalk: the composite index and the values of its leading fields.
  const CompositeIndex* composite = nullptr;
  std::vector<IndexValue> prefix;
  // IndexCount: the lookup (meaningless for the other ways).
  IndexCount count;
  // IdLookup: the id whose document is loaded and matched.
  std::uint64_t id = 0;
  // Whether each document the walk gives is still tested against the query.
  bool match = true;
  // The match-all walks pass `walk_skip` documents over undecoded; every
  // walk stops once `stop_after` documents were collected.
  std::uint64_t walk_skip = 0;
  std::uint64_t stop_after = kNoLimit;
  // Then what was collected is sorted by `sort` (when given), the first
  // `skip` dropped and at most `limit` kept.
  const SortSpec* sort = nullptr;
  std::uint64_t skip = 0;
  std::uint64_t limit = kNoLimit;
};

// `stored`: the number of documents the collection holds, which weighs a
// candidate set against a walk in id order.
ReadPlan plan_read(const Query& q, const FindOptions& options, ReadGoal goal,
                   const FieldIndexMap& fields, std::span<const CompositeIndex> composites,
                   std::uint64_t stored);

}  // namespace query
}  // namespace halden
