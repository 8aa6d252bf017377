/*
 * Tests the query planner against memory-mode field indexes over nine documents. It covers the
 * candidate id sets indexes give, the merging of range conditions on one path into bounds, and
 * lazy walks with the choice of which member drives them. It checks that the planner's
 * applicability tests agree with the lookups. It also checks the read plan chosen for a sort,
 * skip, limit and goal, along with row estimates, full-indexing checks, counts answered from an
 * index alone, and the extraction of equality conditions.
 */
#include "collection/query_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "btree_collection_support.h"
#include "test_support.h"

namespace halden {
namespace {

using test::parse_json;
using test::parse_q;


// Memory-mode indexes on `fields` over documents 1..n (given as JSON texts).
FieldIndexMap indexes_over(const std::vector<std::string>& fields,
                           const std::vector<const char*>& docs) {
  // Builds one index per field and inserts each document under id position + 1, so the first text
  // gets id 1.
  FieldIndexMap map;
  for (const std::string& f : fields) {
    PagedFieldIndex idx = PagedFieldIndex::new_memory(f, false);
    for (std::size_t i = 0; i < docs.size(); ++i) idx.insert_value(i + 1, parse_json(docs[i]));
    map.emplace(f, std::move(idx));
  }
  return map;
}

// Maps "no set" to {999} so that present and absent results compare as one vector type.
std::vector<std::uint64_t> ids(const std::optional<OrderedIds>& s) {
  if (!s) return {999};  // absent
  return {s->begin(), s->end()};
}

constexpr std::uint64_t kAbsent = 999;

// a = id and r = 10 - id on documents 1..9; b = 2 on even ids; c only on
// document 3.
const std::vector<const char*> kDocs = {
    R"({"a":1,"r":9})",        R"({"a":2,"b":2,"r":8})", R"({"a":3,"c":1,"r":7})",
    R"({"a":4,"b":2,"r":6})",  R"({"a":5,"r":5})",       R"({"a":6,"b":2,"r":4})",
    R"({"a":7,"r":3})",        R"({"a":8,"b":2,"r":2})", R"({"a":9,"r":1})"};

TEST(QueryPlanTest, CandidateSets) {
  // Only a and b are indexed, so conditions on c, $exists, $nor and the empty query give no set. A
  // $ne member is skipped, leaving b's set wider than the matches. Unmerged ranges are
  // intersected: a > 9 is empty, so the result is empty.
  const FieldIndexMap idx = indexes_over({"a", "b"}, kDocs);
  struct Case {
    const char* query;
    std::vector<std::uint64_t> want;  // {kAbsent}: no set
  } cases[] = {
      {R"({"a": 3})", {3}},
      {R"({"a": {"$gt": 3, "$lte": 7}})", {4, 5, 6, 7}},
      {R"({"a": {"$gte": 5, "$gt": 5}})", {6, 7, 8, 9}},
      {R"({"a": {"$gt": 9, "$lt": 2}})", {}},  // not merged; the intersection is empty
      {R"({"a": {"$in": [2, 9, 40]}})", {2, 9}},
      {R"({"a": {"$ne": 1}, "b": 2})", {2, 4, 6, 8}},  // wider than the matches
      {R"({"$or": [{"a": 1}, {"c": 1}]})", {kAbsent}},
      {R"({"$or": []})", {}},
      {R"({"$or": [{"a": 1}, {"a": 2}], "b": 2})", {2}},
      {R"({"c": 1})", {kAbsent}},
      {R"({"a": {"$exists": true}})", {kAbsent}},
      {R"({"$nor": [{"a": 1}]})", {kAbsent}},
      {R"({})", {kAbsent}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(query::execute_indexed(parse_q(c.query), idx)), c.want) << c.query;
  }
  // No index at all: nothing is answerable.
  EXPECT_FALSE(query::execute_indexed(parse_q(R"({"a": 3})"), FieldIndexMap{}));
}

TEST(QueryPlanTest, MergedRanges) {
  const FieldIndexMap idx = indexes_over({"a"}, kDocs);
  // Parses the text and, when the top level is an And, tries to merge its members into one range
  // on an indexed path.
  auto merged = [&](const char* text) {
    const Query q = parse_q(text);
    const auto* a = q.get_if<Query::And>();
    return a ? query::try_merge_range_and(a->members, idx) : std::nullopt;
  };
  // $gt 3 and $lte 7 give an excluded lower bound of 3 and an included upper bound of 7.
  auto r = merged(R"({"a": {"$gt": 3, "$lte": 7}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lower.kind, IndexBound::Kind::Excluded);
  EXPECT_EQ(r->lower.value, IndexValue::integer(3));
  EXPECT_EQ(r->upper.kind, IndexBound::Kind::Included);
  EXPECT_EQ(r->upper.value, IndexValue::integer(7));
  // The excluded bound wins a tie whichever comes first.
  for (const char* text : {R"({"a": {"$gte": 5, "$gt": 5}})", R"({"a": {"$gt": 5, "$gte": 5}})"}) {
    r = merged(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->lower.kind, IndexBound::Kind::Excluded) << text;
    EXPECT_EQ(r->upper.kind, IndexBound::Kind::Unbounded) << text;
  }
  // Ranges that are empty yield no merge, while a single point ($gte 5, $lte 5) still merges.
  EXPECT_FALSE(merged(R"({"a": {"$gt": 9, "$lt": 2}})"));   // empty range
  EXPECT_FALSE(merged(R"({"a": {"$gte": 5, "$lt": 5}})"));  // empty range
  EXPECT_TRUE(merged(R"({"a": {"$gte": 5, "$lte": 5}})"));
  EXPECT_FALSE(merged(R"({"a": {"$gt": 1}, "b": {"$lt": 3}})"));  // two paths
  EXPECT_FALSE(merged(R"({"z": {"$gt": 1, "$lt": 3}})"));         // no index
}

TEST(QueryPlanTest, LazyWalks) {
  const FieldIndexMap idx = indexes_over({"a", "b", "r"}, kDocs);
  // Collects the ids the walk hands over; the callback returns false once stop_after ids are seen,
  // which ends the walk. The result is 1 when the walk ran to its end, 0 when the callback stopped
  // it, and 2 when the query cannot be walked this way.
  auto walk = [&](const char* text, std::size_t stop_after = 100) {
    std::vector<std::uint64_t> seen;
    const std::uint8_t r = query::execute_indexed_lazy(parse_q(text), idx, [&](std::uint64_t id) {
      seen.push_back(id);
      return seen.size() < stop_after;
    });
    return std::make_pair(r, seen);
  };
  using V = std::vector<std::uint64_t>;
  // $in ids come in index order, 2 before 9, not in the order listed.
  EXPECT_EQ(walk(R"({"a": {"$in": [9, 2]}})"), std::make_pair(std::uint8_t{1}, V{2, 9}));
  // Stopping after two ids returns 0 with 4 and 5, the first of a > 3 and a ≤ 7.
  EXPECT_EQ(walk(R"({"a": {"$gt": 3, "$lte": 7}})", 2), std::make_pair(std::uint8_t{0}, V{4, 5}));
  // b (4 ids) drives over a (7 ids); the set of a filters.
  EXPECT_EQ(walk(R"({"a": {"$gt": 2}, "b": 2})"), std::make_pair(std::uint8_t{1}, V{4, 6, 8}));
  // c is not indexed: a drives alone and nothing filters its ids.
  EXPECT_EQ(walk(R"({"a": {"$lt": 3}, "c": 1})"), std::make_pair(std::uint8_t{1}, V{1, 2}));
  // The Or is the driver (estimate 2 below b's 4): not applicable.
  EXPECT_EQ(walk(R"({"$or": [{"a": 1}, {"a": 2}], "b": 2})"), std::make_pair(std::uint8_t{2}, V{}));
  // Equal estimates (4 and 4): the first member drives, in its index order.
  EXPECT_EQ(walk(R"({"r": {"$in": [2, 4, 6, 8]}, "b": 2})"), std::make_pair(std::uint8_t{1}, V{8, 6, 4, 2}));
  // Listed first, b drives in id order. In the line above, r drove in its own index order, which
  // reverses the ids because r = 10 - id.
  EXPECT_EQ(walk(R"({"b": 2, "r": {"$in": [2, 4, 6, 8]}})"), std::make_pair(std::uint8_t{1}, V{2, 4, 6, 8}));
  EXPECT_EQ(walk(R"({"c": 1})"), std::make_pair(std::uint8_t{2}, V{}));
  // An indexed equality with no match is still walkable; it finishes with no ids.
  EXPECT_EQ(walk(R"({"a": 100})"), std::make_pair(std::uint8_t{1}, V{}));
  EXPECT_EQ(walk(R"({})"), std::make_pair(std::uint8_t{2}, V{}));
}

// The planner's tests of applicability answer as the lookups themselves do.
TEST(QueryPlanTest, ApplicabilityAgreesWithTheLookups) {
  // For every query, has_candidate_set must be true exactly when execute_indexed gives a set.
  // can_stream must be true exactly when the lazy walk is not kLazyNotApplicable.
  const FieldIndexMap idx = indexes_over({"a", "b", "r"}, kDocs);
  for (const char* text :
       {R"({"a": 3})", R"({"a": {"$gt": 3, "$lte": 7}})", R"({"a": {"$gt": 9, "$lt": 2}})",
        R"({"a": {"$ne": 1}, "b": 2})", R"({"a": {"$ne": 1}, "c": 2})", R"({"$or": [{"a": 1}, {"c": 1}]})",
        R"({"$or": []})", R"({"$and": []})", R"({"$or": [{"a": 1}, {"a": 2}], "b": 2})",
        R"({"$or": [{"a": 1}, {"a": 2}], "r": {"$lt": 2}})", R"({"a": {"$gt": 2}, "$and": [{"b": 2}, {"r": 4}]})",
        R"({"c": 1})", R"({"a": {"$exists": true}})", R"({"$nor": [{"a": 1}]})", "{}"}) {
    const Query q = parse_q(text);
    EXPECT_EQ(query::has_candidate_set(q, idx), query::execute_indexed(q, idx).has_value()) << text;
    const std::uint8_t walked = query::execute_indexed_lazy(q, idx, [](std::uint64_t) { return true; });
    EXPECT_EQ(query::can_stream(q, idx), walked != query::kLazyNotApplicable) << text;
  }
}

// The plan of each way: its index or composite, bounds, match, and where it
// stops, skips and limits.
TEST(QueryPlanTest, ReadPlans) {
  const FieldIndexMap idx = indexes_over({"a", "b"}, kDocs);
  // One composite index over (b, r), for plans sorted on r with b fixed.
  const std::vector<CompositeIndex> composites = {CompositeIndex({"b", "r"})};
  using G = query::ReadGoal;
  // Builds FindOptions from a sort, skip and limit.
  auto o = [](std::optional<SortSpec> sort, std::optional<std::uint64_t> skip, std::optional<std::uint64_t> limit) {
    return FindOptions{std::move(sort), skip, limit};
  };
  const SortSpec by_a = {{"a", SortOrder::Desc}};
  const SortSpec by_r = {{"r", SortOrder::Asc}};
  const SortSpec by_id = {{"_id", SortOrder::Asc}};
  const SortSpec newest = {{"_id", SortOrder::Desc}};
  constexpr std::uint64_t kNo = query::kNoLimit;
  // match tells whether the documents read must still be tested against the query. walk_skip is
  // how many records the walk itself skips, stop_after where it stops, and skip and limit are
  // applied afterwards. For a > 2 sorted on a with skip 2 and limit 3, the index walk stops after
  // 5 = 2 + 3, then skips 2 and keeps 3.
  struct Case {
    const char* query;
    FindOptions options;
    G goal;
    FindWay way;
    bool match;
    std::uint64_t walk_skip, stop_after, skip, limit;
  } cases[] = {
      {"{}", o({}, 2, 3), G::Documents, FindWay::MatchAllWalk, false, 2, 3, 0, 3},
      {"{}", o(by_id, 2, {}), G::Documents, FindWay::IdWalkAsc, false, 2, kNo, 0, kNo},
      {R"({"a": {"$gt": 2}})", o(by_a, 2, 3), G::Documents, FindWay::IndexWalkDesc, false, 0, 5, 2, 3},
      {R"({"a": {"$gt": 2}, "c": 1})", o(by_a, {}, {}), G::Documents, FindWay::IndexWalkDesc, true, 0, kNo, 0, kNo},
      {R"({"b": 2, "a": 1})", o(by_r, {}, 4), G::Documents, FindWay::CompositeWalkAsc, true, 0, 4, 0, 4},
      // Sorted on "_id" alone: candidates when the set costs no more than the
      // records a walk would read (a = 3: one of nine; b = 2: four of nine;
      // a >= 1: all nine, where a walk for one match reads one record), the
      // walk otherwise.
      {R"({"a": 3})", o(newest, 1, 3), G::Documents, FindWay::CandidateIdWalkDesc, false, 0, 4, 1, 3},
      {R"({"b": 2})", o(newest, {}, 1), G::Documents, FindWay::CandidateIdWalkDesc, false, 0, 1, 0, 1},
      {R"({"a": {"$gte": 1}})", o(newest, {}, 1), G::Documents, FindWay::IdWalkDesc, true, 0, 1, 0, 1},
      {R"({"c": 1})", o(by_id, {}, {}), G::Documents, FindWay::IdWalkAsc, true, 0, kNo, 0, kNo},
      {R"({"b": 2, "c": 1})", o(by_id, 2, {}), G::Documents, FindWay::CandidateIdWalkAsc, true, 0, kNo, 2, kNo},
      {R"({"a": 1})", o({}, {}, 4), G::Documents, FindWay::LazyCandidates, false, 0, 4, 0, 4},
      {R"({"$or": [{"a": 1}, {"c": 1}]})", o({}, {}, 4), G::Documents, FindWay::LimitedScan, true, 0, 4, 0, 4},
      {R"({"a": 1, "c": 1})", o(by_r, 1, 4), G::Documents, FindWay::CandidateSet, true, 0, kNo, 1, 4},
      {R"({"a": 1})", FindOptions{}, G::Count, FindWay::IndexCount, true, 0, kNo, 0, kNo},
      {R"({"$or": [{"a": 1}, {"b": 2}]})", FindOptions{}, G::Count, FindWay::CandidateSet, false, 0, kNo, 0, kNo},
      {R"({"a": 1, "c": 1})", FindOptions{}, G::Count, FindWay::CandidateSet, true, 0, kNo, 0, kNo},
      {"{}", FindOptions{}, G::Count, FindWay::ParallelFilter, true, 0, kNo, 0, kNo},
  };
  for (const auto& c : cases) {
    // The document count (nine) is passed so the plan can weigh a candidate set against the
    // records a walk would read.
    const query::ReadPlan p = query::plan_read(parse_q(c.query), c.options, c.goal, idx, composites, kDocs.size());
    EXPECT_EQ(find_way_name(p.way), find_way_name(c.way)) << c.query;
    EXPECT_EQ(p.match, c.match) << c.query;
    EXPECT_EQ(std::make_tuple(p.walk_skip, p.stop_after, p.skip, p.limit),
              std::make_tuple(c.walk_skip, c.stop_after, c.skip, c.limit))
        << c.query;
  }
  // The index walk within the bounds on its field: the documents without it
  // are left out; the composite walk with the values of its leading fields.
  query::ReadPlan p = query::plan_read(parse_q(R"({"a": {"$gt": 2}})"), o(by_a, {}, {}), G::Documents, idx, composites, kDocs.size());
  // The plan points at the map's own index for a, excludes 2 as its lower bound and walks downward
  // for the descending sort.
  EXPECT_EQ(p.index, &idx.at("a"));
  EXPECT_EQ(p.lower.kind, IndexBound::Kind::Excluded);
  EXPECT_TRUE(p.descending);
  EXPECT_FALSE(p.unindexed);
  // With no condition on the sort field a, the plan sets unindexed, and b's equality becomes a
  // membership test on b's index.
  p = query::plan_read(parse_q(R"({"b": 2})"), o(by_a, {}, {}), G::Documents, idx, composites, kDocs.size());
  EXPECT_TRUE(p.unindexed);
  ASSERT_EQ(p.memberships.size(), 1u);
  EXPECT_EQ(p.memberships[0].first, &idx.at("b"));
  EXPECT_FALSE(p.match);  // the equality alone: index membership decides
  // Sorting on r with b fixed at 2 picks the (b, r) composite, with b's value as its prefix; a = 1
  // is left to the match.
  p = query::plan_read(parse_q(R"({"b": 2, "a": 1})"), o(by_r, {}, {}), G::Documents, idx, composites, kDocs.size());
  EXPECT_EQ(p.composite, &composites[0]);
  EXPECT_EQ(p.prefix, std::vector<IndexValue>{IndexValue::integer(2)});
}

TEST(QueryPlanTest, EstimatesAndFullIndexing) {
  const FieldIndexMap idx = indexes_over({"a", "b"}, kDocs);
  // Estimates come from index sizes: b = 2 gives 4, and the And gives 4 against a > 2's 7. The Or
  // gives 5 = 4 + 1, with c, which is not indexed, adding nothing.
  EXPECT_EQ(query::estimate_rows(parse_q(R"({"b": 2})"), idx), 4u);
  EXPECT_EQ(query::estimate_rows(parse_q(R"({"a": {"$gt": 2}, "b": 2})"), idx), 4u);
  EXPECT_EQ(query::estimate_rows(parse_q(R"({"$or": [{"b": 2}, {"a": 1}, {"c": 1}]})"), idx), 5u);
  // A lone condition on a field that is not indexed has no estimate.
  EXPECT_EQ(query::estimate_rows(parse_q(R"({"c": 1})"), idx), std::nullopt);

  // Fully indexed means every condition can be answered from an index. $ne, a field that is not
  // indexed, $expr or $nor make it false; an empty query or empty member does not.
  struct Case {
    const char* query;
    bool fully;
  } cases[] = {
      {R"({})", true},
      {R"({"a": 1, "b": {"$in": [1, 2]}})", true},
      {R"({"$or": [{"a": 1}, {"b": {"$lt": 2}}]})", true},
      {R"({"a": {"$ne": 1}, "b": 2})", false},
      {R"({"a": 1, "c": 1})", false},
      {R"({"$and": [{"a": 1}, {"$expr": {"$eq": ["$a", "$b"]}}]})", false},
      {R"({"$and": [{}, {"a": 1}]})", true},
      {R"({"$nor": [{"a": 1}]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query::is_fully_indexed(parse_q(c.query), idx), c.fully) << c.query;
  }
}

TEST(QueryPlanTest, IndexOnlyCounts) {
  // Index-only counts: a ≥ 3 gives 7, documents 3 to 9. Two equalities on one path inside one $and
  // count 0 even without an index. A range clash needs the index, and a lone $or gets no count.
  const FieldIndexMap with_a = indexes_over({"a"}, kDocs);
  const FieldIndexMap none;
  struct Case {
    const char* query;
    std::optional<std::uint64_t> with_index, without;
  } cases[] = {
      {R"({"a": {"$gte": 3}})", 7, std::nullopt},
      {R"({"a": 1, "$and": [{"a": 2}]})", std::nullopt, std::nullopt},
      {R"({"$and": [{"a": 1}, {"a": 2}]})", 0, 0},
      {R"({"$and": [{"a": 5}, {"a": {"$gt": 5}}]})", 0, std::nullopt},
      {R"({"$and": [{"a": {"$gte": 5}}, {"a": {"$lte": 5}}]})", 1, std::nullopt},
      {R"({"$and": [{"a": {"$gt": 5}}, {"a": {"$lt": 5}}]})", 0, std::nullopt},
      {R"({"$and": [{"a": 1}, {"b": 1}]})", std::nullopt, std::nullopt},
      {R"({"$or": [{"a": 1}]})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query::count_indexed(parse_q(c.query), with_a), c.with_index) << c.query;
    EXPECT_EQ(query::count_indexed(parse_q(c.query), none), c.without) << c.query;
  }
}

TEST(QueryPlanTest, EqualityConditions) {
  // Takes plain equalities and ignores ranges; it gives nothing when there are none.
  auto eqs = query::extract_eq_conditions(parse_q(R"({"a": 1, "b": {"$gt": 2}})"));
  ASSERT_TRUE(eqs);
  EXPECT_EQ(eqs->size(), 1u);
  EXPECT_EQ(eqs->at("a"), IndexValue::integer(1));
  EXPECT_FALSE(query::extract_eq_conditions(parse_q(R"({"b": {"$gt": 2}})")));
  // Equalities inside a nested $and are collected too; a later equality on the same path replaces
  // an earlier one.
  eqs = query::extract_eq_conditions(parse_q(R"({"a": 1, "$and": [{"b": 2}]})"));
  ASSERT_TRUE(eqs);
  EXPECT_EQ(eqs->size(), 1u);
  eqs = query::extract_eq_conditions(parse_q(R"({"$and": [{"a": 1}, {"a": 2}]})"));
  ASSERT_TRUE(eqs);
  EXPECT_EQ(eqs->at("a"), IndexValue::integer(2));  // the later one replaces

  const std::vector<std::string> ab = {"a", "b"};
  const std::vector<std::string> a = {"a"};
  // True when every condition is an equality on a listed path, repeats included; an empty list
  // never qualifies.
  EXPECT_TRUE(query::is_eq_only_on(parse_q(R"({"a": 1, "b": 2})"), ab));
  EXPECT_TRUE(query::is_eq_only_on(parse_q(R"({"$and": [{"a": 1}, {"a": 2}]})"), a));
  EXPECT_FALSE(query::is_eq_only_on(parse_q(R"({"a": 1, "c": 2})"), ab));
  EXPECT_FALSE(query::is_eq_only_on(parse_q(R"({"a": 1})"), {}));
  // The strict test: one equality per listed path, no nesting.
  EXPECT_TRUE(query::is_exact_eq_only_on(parse_q(R"({"a": 1, "b": 2})"), ab));
  // A repeated path or a nested $and fails the strict test even when every path is listed.
  EXPECT_FALSE(query::is_exact_eq_only_on(parse_q(R"({"$and": [{"a": 1}, {"a": 2}]})"), a));
  EXPECT_FALSE(query::is_exact_eq_only_on(parse_q(R"({"a": 1, "$and": [{"b": 2}]})"), ab));
  EXPECT_FALSE(query::is_exact_eq_only_on(parse_q(R"({"a": 1})"), ab));  // b not named
}

}  // namespace
}  // namespace halden
