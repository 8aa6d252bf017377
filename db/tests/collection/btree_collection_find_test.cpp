// Find, find one, count and the document walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btree_collection_support.h"
#include "collection/btree_collection.h"
#include "collection/btree_collection_query.h"
#include "test_support.h"

namespace halden {
namespace {

using test::parse_json;
using Ids = std::vector<std::uint64_t>;

FindOptions opts(std::optional<SortSpec> sort = std::nullopt, std::optional<std::uint64_t> skip = std::nullopt,
                 std::optional<std::uint64_t> limit = std::nullopt) {
  return FindOptions{std::move(sort), skip, limit};
}
SortSpec asc(std::string f) { return {{std::move(f), SortOrder::Asc}}; }
SortSpec desc(std::string f) { return {{std::move(f), SortOrder::Desc}}; }

// Documents 1..20: a = id % 5, b = id, c = id % 3, g = id % 2, h = 20 - id.
std::shared_ptr<BTreeCollection> twenty_docs() {
  auto c = BTreeCollection::open_in_memory("c");
  for (int id = 1; id <= 20; ++id) {
    Json d = Json::object();
    d.set("a", Json(id % 5));
    d.set("b", Json(id));
    d.set("c", Json(id % 3));
    d.set("g", Json(id % 2));
    d.set("h", Json(20 - id));
    EXPECT_TRUE(c->insert(std::move(d)).has_value());
  }
  BTreeCollectionTestAccess::add_index(*c, "a", false);
  BTreeCollectionTestAccess::add_index(*c, "b", false);
  BTreeCollectionTestAccess::add_composite(*c, {"g", "h"});
  return c;
}

// The matches of `query` by brute force: every document tested, in id order,
// then sorted stably and skipped and limited.
Ids brute_force(const BTreeCollection& c, const Json& query, const FindOptions& o) {
  const Query q = *query::parse_query(query);
  SharedDocs all;
  for (std::uint64_t id = 1; id < c.peek_next_id(); ++id) {
    if (SharedDoc d = c.load_doc_arc(id); d && query::matches_value(q, *d)) all.push_back(d);
  }
  if (o.sort) {
    std::stable_sort(all.begin(), all.end(), [&](const SharedDoc& x, const SharedDoc& y) {
      return btree_collection::compare_by_sort_spec(*o.sort, *x, *y) < 0;
    });
  }
  const std::size_t skip = std::min<std::size_t>(all.size(), o.skip.value_or(0));
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(skip));
  if (o.limit && all.size() > *o.limit) all.resize(*o.limit);
  return test::ids_of(all);
}

TEST(BTreeCollectionFindTest, EachWayIsChosenWhereItApplies) {
  auto c = twenty_docs();
  struct Case {
    const char* query;
    FindOptions options;
    FindWay way;
    Ids want;
  } cases[] = {
      {"{}", opts({}, 2, 3), FindWay::MatchAllWalk, {3, 4, 5}},
      {"{}", opts(desc("_id"), 2, 3), FindWay::IdWalkDesc, {18, 17, 16}},
      {"{}", opts(asc("_id"), {}, 2), FindWay::IdWalkAsc, {1, 2}},
      {R"({"a": 1})", opts(asc("b")), FindWay::IndexWalkAsc, {1, 6, 11, 16}},
      {R"({"a": {"$gte": 3}})", opts(desc("b"), 1, 3), FindWay::IndexWalkDesc, {18, 14, 13}},
      {R"({"g": 0})", opts(asc("h"), {}, 3), FindWay::CompositeWalkAsc, {20, 18, 16}},
      {R"({"g": 1, "c": 1})", opts(desc("h")), FindWay::CompositeWalkDesc, {1, 7, 13, 19}},
      {R"({"a": 2})", opts({}, {}, 2), FindWay::LazyCandidates, {2, 7}},
      {R"({"$or": [{"a": 1}, {"a": 2}]})", opts({}, {}, 3), FindWay::LimitedCandidateSet, {1, 2, 6}},
      {R"({"a": 2, "c": 1})", opts(), FindWay::CandidateSet, {7}},
      {R"({"c": 1})", opts({}, {}, 2), FindWay::LimitedScan, {1, 4}},
      {R"({"c": 1, "g": 1})", opts(SortSpec{{"c", SortOrder::Asc}, {"b", SortOrder::Desc}}),
       FindWay::ParallelFilter, {19, 13, 7, 1}},
  };
  for (const auto& k : cases) {
    FindWay way{};
    auto got = c->find_with_options_arcs(parse_json(k.query), k.options, &way);
    ASSERT_TRUE(got.has_value()) << k.query;
    EXPECT_EQ(find_way_name(way), find_way_name(k.way)) << k.query;
    EXPECT_EQ(test::ids_of(*got), k.want) << k.query;
    if (k.options.sort || way == FindWay::MatchAllWalk) {
      EXPECT_EQ(test::ids_of(*got), brute_force(*c, parse_json(k.query), k.options)) << k.query;
    }
  }
}

// The id walk looks ids up one by one: ids no longer stored are passed over,
// skipped ones are not decoded, and the walk ends once every record was seen.
TEST(BTreeCollectionFindTest, IdWalkPassesOverMissingIds) {
  auto c = twenty_docs();
  for (std::uint64_t id : {20, 19, 5, 1}) {
    ASSERT_TRUE(c->storage().remove(id).has_value());
    c->doc_cache().remove(id);
  }
  const Json all = Json::object();
  FindWay way{};
  EXPECT_EQ(test::ids_of(*c->find_with_options_arcs(all, opts(desc("_id"), 1, 3), &way)),
            (Ids{17, 16, 15}));
  EXPECT_EQ(way, FindWay::IdWalkDesc);
  EXPECT_EQ(test::ids_of(*c->find_with_options_arcs(all, opts(asc("_id"), 2, 3), &way)),
            (Ids{4, 6, 7}));
  EXPECT_EQ(test::ids_of(*c->find_with_options_arcs(all, opts(desc("_id"), 14), &way)),
            (Ids{3, 2}));
  EXPECT_EQ(c->find_with_options_arcs(all, opts(asc("_id")), &way)->size(), 16u);
  EXPECT_EQ(test::ids_of(*c->find_with_options_arcs(all, opts(asc("_id")), &way)),
            brute_force(*c, all, opts(asc("_id"))));
}

// Pages without a filter, as a browser asks for them, after ids were removed
// and between changes: each page is the stretch of the id order it names.
TEST(BTreeCollectionFindTest, PagesWithoutAFilterFollowTheIdOrder) {
  auto c = twenty_docs();
  for (std::uint64_t id : {3, 4, 11}) {
    ASSERT_TRUE(c->storage().remove(id).has_value());
    c->doc_cache().remove(id);
  }
  const Json all = Json::object();
  for (int round = 0; round < 2; ++round) {
    for (const auto& [skip, limit] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 5}, {5, 5}, {14, 5}, {16, 5}, {17, 5}, {40, 5}, {2, 100}}) {
      FindWay way{};
      const auto got = c->find_with_options_arcs(all, opts(std::nullopt, skip, limit), &way);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(way, FindWay::MatchAllWalk);
      EXPECT_EQ(test::ids_of(*got), brute_force(*c, all, opts(std::nullopt, skip, limit)))
          << "round " << round << " skip " << skip << " limit " << limit;
      // Newest first, as the workbench's grid pages.
      const auto newest = c->find_with_options_arcs(all, opts(desc("_id"), skip, limit), &way);
      ASSERT_TRUE(newest.has_value());
      EXPECT_EQ(way, FindWay::IdWalkDesc);
      EXPECT_EQ(test::ids_of(*newest), brute_force(*c, all, opts(desc("_id"), skip, limit)))
          << "round " << round << " newest first, skip " << skip << " limit " << limit;
    }
    // A change between the rounds: the next pages see it.
    ASSERT_TRUE(c->insert(parse_json(R"({"a": 9})")).has_value());
    ASSERT_TRUE(c->storage().remove(1).has_value());
    c->doc_cache().remove(1);
  }
}

TEST(BTreeCollectionFindTest, EqualityShortcutNeedsOneEqualityPerPath) {
  auto c = twenty_docs();
  FindWay way{};
  for (const char* query : {R"({"$and": [{"a": 1}, {"a": 2}]})", R"({"a": 1, "$and": [{"a": 2}]})"}) {
    auto got = c->find_with_options_arcs(parse_json(query), opts(asc("b")), &way);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(way, FindWay::IndexWalkAsc);
    EXPECT_TRUE(got->empty()) << query;
  }
  auto got = c->find_with_options_arcs(parse_json(R"({"a": 2})"), opts(desc("b")), &way);
  EXPECT_EQ(test::ids_of(*got), (Ids{17, 12, 7, 2}));
}

TEST(BTreeCollectionFindTest, SortedWalkPutsDocumentsWithoutTheFieldFirstAscending) {
  auto c = twenty_docs();
  ASSERT_TRUE(c->insert(parse_json(R"({"a": 1})")).has_value());   // 21: no b
  ASSERT_TRUE(c->insert(parse_json(R"({"a": 1, "b": [3]})")).has_value());  // 22: b is an array
  ASSERT_TRUE(c->insert(parse_json(R"({"a": 1, "b": {"x": 1}})")).has_value());  // 23
  BTreeCollectionTestAccess::add_index(*c, "b", false);
  FindWay way{};
  auto got = c->find_with_options_arcs(parse_json(R"({"a": 1})"), opts(asc("b"), 1, 3), &way);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(way, FindWay::IndexWalkAsc);
  // Unindexed ids (21) first, then by value: 1, 6, ..., the array and the
  // object sorting as their texts after the numbers.
  EXPECT_EQ(test::ids_of(*got), (Ids{1, 6, 11}));
  got = c->find_with_options_arcs(parse_json(R"({"a": 1})"), opts(desc("b")), &way);
  EXPECT_EQ(way, FindWay::IndexWalkDesc);
  EXPECT_EQ(test::ids_of(*got), (Ids{23, 22, 16, 11, 6, 1, 21}));
  // A condition on the sort field leaves out documents without it.
  got = c->find_with_options_arcs(parse_json(R"({"b": {"$lte": 3}})"), opts(desc("b")), &way);
  EXPECT_EQ(test::ids_of(*got), (Ids{3, 2, 1}));
}

TEST(BTreeCollectionFindTest, SkipAndLimitOnEveryWay) {
  auto c = twenty_docs();
  const std::vector<std::pair<const char*, FindOptions>> cases = {
      {"{}", opts({}, 50, {})},                  {"{}", opts({}, {}, 0)},
      {R"({"a": 1})", opts(asc("b"), 50, {})},   {R"({"a": 1})", opts(asc("b"), {}, 0)},
      {R"({"g": 0})", opts(desc("h"), {}, 0)},   {R"({"a": 2})", opts({}, {}, 0)},
      {R"({"$or": [{"a": 1}]})", opts({}, {}, 0)}, {R"({"c": 1})", opts({}, {}, 0)},
      {R"({"c": 1})", opts(asc("c"), 30, 5)},    {R"({"a": 2})", opts({}, 9, {})},
  };
  for (const auto& [query, o] : cases) {
    auto got = c->find_with_options_arcs(parse_json(query), o);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty()) << query;
  }
}

TEST(BTreeCollectionFindTest, EmptyCollection) {
  auto c = BTreeCollection::open_in_memory("c");
  BTreeCollectionTestAccess::add_index(*c, "a", false);
  for (const char* query : {"{}", R"({"a": 1})", R"({"c": 1})", R"({"$or": [{"a": 1}]})"}) {
    for (const FindOptions& o : {opts(), opts({}, {}, 3), opts(asc("a")), opts(asc("c"))}) {
      auto got = c->find_with_options_arcs(parse_json(query), o);
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->empty());
    }
    EXPECT_FALSE(c->find_one(parse_json(query)).value());
    EXPECT_EQ(c->count_matching(parse_json(query)).value(), 0u);
  }
}

TEST(BTreeCollectionFindTest, UndecodableRecords) {
  auto c = twenty_docs();
  ASSERT_TRUE(c->storage().insert(3, Bytes{0x40, 0x00, 0x00, 0x09}).has_value());  // damaged
  c->doc_cache().remove(3);
  // Passed over by the index and candidate paths and the parallel filter.
  for (const auto& [query, o] : std::vector<std::pair<const char*, FindOptions>>{
           {R"({"a": 3})", opts()}, {R"({"a": 3})", opts({}, {}, 5)}, {"{}", opts(asc("b"))},
           {R"({"c": 0})", opts()}, {R"({"g": 1})", opts(asc("h"))}}) {
    auto got = c->find_with_options_arcs(parse_json(query), o);
    ASSERT_TRUE(got.has_value()) << query;
    const Ids ids = test::ids_of(*got);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 3u), 0) << query;
  }
  // The sequential walks fail with the codec's error once they reach it.
  for (const auto& [query, o] : std::vector<std::pair<const char*, FindOptions>>{
           {"{}", opts()}, {R"({"c": 0})", opts({}, {}, 100)}}) {
    auto got = c->find_with_options_arcs(parse_json(query), o);
    ASSERT_FALSE(got.has_value()) << query;
    EXPECT_TRUE(got.error().is(ErrorKind::Codec)) << query;
  }
  // A record whose bytes answer the condition but do not decode elsewhere:
  // neither found nor counted.
  Bytes partly = test::encode(parse_json(R"({"c": 7, "z": 2})"));
  partly[partly.size() - 2] = 0x99;  // the number tag of "z"
  ASSERT_TRUE(c->storage().insert(30, partly).has_value());
  EXPECT_EQ(btree_collection::matches_query_partial_jsonb(*query::parse_query(parse_json(R"({"c": 7})")), partly),
            btree_collection::kMatch);
  EXPECT_TRUE(c->find(parse_json(R"({"c": 7})")).value().empty());
  EXPECT_EQ(c->count_matching(parse_json(R"({"c": 7})")).value(), 0u);
  ASSERT_TRUE(c->storage().remove(30).has_value());
  // Counting fills no cache.
  c->doc_cache().resize(1000);
  const std::size_t cached = c->doc_cache().size();
  EXPECT_EQ(c->count_matching(parse_json(R"({"c": {"$gte": 0}})")).value(), 19u);
  EXPECT_EQ(c->doc_cache().size(), cached);

  auto one = c->find_one(parse_json(R"({"c": 5})"));
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().is(ErrorKind::Codec));
  // Found before the walk reaches it.
  EXPECT_EQ(c->find_one(parse_json(R"({"c": 1})")).value()->get("b")->as_i64(), 1);
}

TEST(BTreeCollectionFindTest, FindOneAndCount) {
  auto c = twenty_docs();
  auto first_b = [&](const char* query) -> std::int64_t {
    auto r = c->find_one(parse_json(query));
    EXPECT_TRUE(r.has_value()) << query;
    return r && *r ? *(*r)->get("b")->as_i64() : -1;
  };
  EXPECT_EQ(first_b(R"({"a": 4})"), 4);                               // streamed candidates
  EXPECT_EQ(first_b(R"({"$or": [{"a": 4}, {"a": 3}], "c": 0})"), 3);  // candidate set, ascending
  EXPECT_EQ(first_b(R"({"c": 2, "g": 0})"), 2);                       // scan
  EXPECT_EQ(first_b("{}"), 1);
  EXPECT_EQ(first_b(R"({"c": 7})"), -1);

  struct Case {
    const char* query;
    std::uint64_t want;
  } counts[] = {
      {"{}", 20},  {R"({"a": 1})", 4}, {R"({"a": {"$in": [1, 2]}, "b": {"$lt": 10}})", 4},
      {R"({"a": 1, "c": 1})", 2},      {R"({"c": 1})", 7},  {R"({"$and": [{"a": 1}, {"a": 2}]})", 0},
  };
  for (const auto& k : counts) {
    EXPECT_EQ(c->count_matching(parse_json(k.query)).value(), k.want) << k.query;
    EXPECT_EQ(brute_force(*c, parse_json(k.query), {}).size(), k.want) << k.query;
  }
  // A fully indexed count needs no document.
  c->doc_cache().resize(0);
  const std::uint64_t misses = c->doc_cache().misses();
  EXPECT_EQ(c->count_matching(parse_json(R"({"$or": [{"a": 1}, {"b": 2}]})")).value(), 5u);
  EXPECT_EQ(c->doc_cache().misses(), misses);

  for (const char* bad : {R"({"a": {"$bogus": 1}})", "[1]"}) {
    EXPECT_TRUE(c->count_matching(parse_json(bad)).error().is(ErrorKind::InvalidQuery));
    EXPECT_TRUE(c->find(parse_json(bad)).error().is(ErrorKind::InvalidQuery));
    EXPECT_TRUE(c->find_one(parse_json(bad)).error().is(ErrorKind::InvalidQuery));
  }
}

TEST(BTreeCollectionFindTest, DocumentWalk) {
  auto c = twenty_docs();
  c->doc_cache().remove(4);
  Ids seen;
  ASSERT_TRUE(c->for_each_doc_arc_while([&](std::uint64_t id, const SharedDoc& d) -> Result<bool> {
                 EXPECT_EQ(d->get("b")->as_u64(), id);
                 seen.push_back(id);
                 return id < 5;
               }).has_value());
  EXPECT_EQ(seen, (Ids{1, 2, 3, 4, 5}));
  EXPECT_FALSE(c->doc_cache().contains(4));  // decoded by the walk, not cached
  auto failed = c->for_each_doc_arc_while(
      [&](std::uint64_t, const SharedDoc&) -> Result<bool> { return fail(Error::NoActiveTransaction()); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(ErrorKind::NoActiveTransaction));
}

// The whole collection as shared documents: the documents of the document
// walk, in its order (ranges of the scan pool included), cached ones shared,
// nothing added to the cache; a record that does not decode fails the call
// with the codec's error.
TEST(BTreeCollectionFindTest, AllDocumentsAreTheDocumentWalk) {
  auto c = BTreeCollection::open_in_memory("c");
  for (int i = 0; i < 9000; ++i) {
    Json d = Json::object();
    d.set("n", Json(i));
    ASSERT_TRUE(c->insert(std::move(d)).has_value());
  }
  for (std::uint64_t id = 5; id < 9000; id += 7) ASSERT_TRUE(c->storage().remove(id).has_value());
  c->doc_cache().resize(100);
  const std::size_t cached = c->doc_cache().size();
  SharedDocs walked;
  ASSERT_TRUE(c->for_each_doc_arc_while([&](std::uint64_t, const SharedDoc& d) -> Result<bool> {
                 walked.push_back(d);
                 return true;
               }).has_value());
  const SharedDocs all = c->all_documents().value();
  ASSERT_EQ(all.size(), walked.size());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(*all[i], *walked[i]) << i;
  EXPECT_EQ(c->doc_cache().size(), cached);

  Bytes broken = test::encode(parse_json(R"({"z": 2})"));
  broken[broken.size() - 2] = 0x99;
  ASSERT_TRUE(c->storage().insert(8000, broken).has_value());
  auto failed = c->all_documents();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(ErrorKind::Codec));
}

// Random documents and queries: whichever way a find takes, it answers as
// the brute-force filter does.
TEST(BTreeCollectionFindTest, EveryWayAgreesWithABruteForceFilter) {
  std::mt19937_64 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  std::vector<Json> docs;
  std::vector<int> perm(300);
  for (int i = 0; i < 300; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  for (int i = 0; i < 300; ++i) {
    Json d = Json::object();
    if (pick(10) != 0) d.set("a", Json(pick(8)));  // sometimes missing
    d.set("b", Json(perm[i]));                     // unique
    d.set("c", pick(4) == 0 ? Json("t") : Json(pick(5)));
    d.set("g", Json(pick(3)));
    d.set("h", Json(static_cast<double>(perm[299 - i]) + 0.5));  // unique
    docs.push_back(std::move(d));
  }
  // Three collections over the same documents with different indexes.
  std::vector<std::shared_ptr<BTreeCollection>> colls;
  for (int k = 0; k < 3; ++k) {
    auto c = BTreeCollection::open_in_memory("c");
    for (const Json& d : docs) ASSERT_TRUE(c->insert(d).has_value());
    if (k >= 1) {
      BTreeCollectionTestAccess::add_index(*c, "a", false);
      BTreeCollectionTestAccess::add_index(*c, "b", false);
    }
    if (k == 2) {
      BTreeCollectionTestAccess::add_index(*c, "c", false);
      BTreeCollectionTestAccess::add_composite(*c, {"g", "h"});
      BTreeCollectionTestAccess::add_composite(*c, {"a", "g", "b"});
    }
    if (k == 1) c->doc_cache().resize(16);  // mostly uncached reads
    colls.push_back(c);
  }
  auto condition = [&]() -> std::string {
    const char* fields[] = {"a", "b", "c", "g", "_id"};
    const std::string f = fields[pick(5)];
    // Ids run from 1 to 300: some drawn here name no document.
    const int v = f == "b" ? pick(300) : f == "_id" ? pick(310) : pick(6);
    switch (pick(7)) {
      case 0:
        // An "_id" equality is looked up by id, an integral float alike.
        if (f == "_id" && pick(3) == 0) return "{\"_id\":" + std::to_string(v) + ".0}";
        return "{\"" + f + "\":" + std::to_string(v) + "}";
      case 1: return "{\"" + f + "\":{\"$gt\":" + std::to_string(v) + "}}";
      case 2: return "{\"" + f + "\":{\"$lte\":" + std::to_string(v) + "}}";
      case 3: return "{\"" + f + "\":{\"$in\":[" + std::to_string(v) + "," + std::to_string(v + 2) + "]}}";
      case 4: return "{\"" + f + "\":{\"$ne\":" + std::to_string(v) + "}}";
      case 5: return "{\"" + f + "\":{\"$gte\":" + std::to_string(v) + ",\"$lt\":" + std::to_string(v + 3) + "}}";
      default: return "{\"" + f + "\":{\"$exists\":" + (pick(2) ? "true" : "false") + "}}";
    }
  };
  std::set<FindWay> ways;
  auto check = [&](const std::string& query, const FindOptions& o) {
    const Json q = parse_json(query);
    const Ids want_all = brute_force(*colls[0], q, {});
    for (const auto& c : colls) {
      FindWay way{};
      auto got = c->find_with_options_arcs(q, o, &way);
      ASSERT_TRUE(got.has_value()) << query;
      ways.insert(way);
      const Ids ids = test::ids_of(*got);
      if (o.sort || way == FindWay::MatchAllWalk) {
        EXPECT_EQ(ids, brute_force(*c, q, o)) << query << " " << find_way_name(way);
      } else {
        // Without a sort the order is the way's own: the result must be that
        // many distinct matches.
        const std::size_t skip = std::min<std::size_t>(want_all.size(), o.skip.value_or(0));
        const std::size_t n = std::min<std::size_t>(want_all.size() - skip, o.limit.value_or(1000));
        EXPECT_EQ(ids.size(), n) << query << " " << find_way_name(way);
        std::set<std::uint64_t> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), ids.size());
        for (std::uint64_t id : ids) {
          EXPECT_TRUE(std::find(want_all.begin(), want_all.end(), id) != want_all.end())
              << query << " " << find_way_name(way) << " gave " << id;
        }
      }
      EXPECT_EQ(c->count_matching(q).value(), want_all.size()) << query;
      auto one = c->find_one(q);
      ASSERT_TRUE(one.has_value());
      EXPECT_EQ(one->has_value(), !want_all.empty()) << query;
      if (*one) {
        // A match; without an index, the first in id order.
        const std::uint64_t id = *(*one)->get("_id")->as_u64();
        EXPECT_TRUE(std::find(want_all.begin(), want_all.end(), id) != want_all.end()) << query;
        if (c == colls[0]) {
          EXPECT_EQ(id, want_all.front()) << query;
        }
      }
    }
  };
  for (int round = 0; round < 400; ++round) {
    std::string query;
    switch (pick(4)) {
      case 0: query = "{}"; break;
      case 1: query = condition(); break;
      case 2: query = "{\"$and\":[" + condition() + "," + condition() + "]}"; break;
      default: query = "{\"$or\":[" + condition() + "," + condition() + "]}"; break;
    }
    FindOptions o;
    const int s = pick(4);
    const char* sort_fields[] = {"b", "h"};
    if (s > 0) {
      o.sort = SortSpec{{sort_fields[pick(2)], pick(2) ? SortOrder::Asc : SortOrder::Desc}};
    }
    if (s == 1) o.sort->push_back({"a", SortOrder::Asc});
    if (pick(3) == 0) o.skip = pick(20);
    if (pick(2) == 0) o.limit = pick(30);
    if (query == "{}" && !o.sort && pick(2)) query = R"({"g": {"$gte": 0}})";
    check(query, o);
  }
  // Ways the random draws may miss: a descending composite walk, an "_id"
  // lookup by an integral float beside another condition.
  check(R"({"g": 1})", FindOptions{SortSpec{{"h", SortOrder::Desc}}, std::nullopt, 5});
  check(R"({"_id": 7.0, "a": {"$exists": true}})", FindOptions{});
  std::string taken;
  for (FindWay w : ways) taken += std::string(find_way_name(w)) + "; ";
  EXPECT_EQ(ways.size(), 11u) << taken;
}

TEST(BTreeCollectionFindTest, FindsRunBesideInserts) {
  auto c = BTreeCollection::open_in_memory("c");
  BTreeCollectionTestAccess::add_index(*c, "k", false);
  constexpr int kWriters = 4, kPerWriter = 300;
  std::barrier start(kWriters + 2);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerWriter; ++i) {
        Json d = Json::object();
        d.set("k", Json(i % 7));
        d.set("w", Json(w));
        EXPECT_TRUE(c->insert(std::move(d)).has_value());
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) {
        const Json q = parse_json(r == 0 ? R"({"k": 3})" : R"({"w": 1})");
        auto docs = c->find_with_options_arcs(q, opts(r == 0 ? std::optional<SortSpec>(asc("k")) : std::nullopt));
        ASSERT_TRUE(docs.has_value());
        for (const SharedDoc& d : *docs) EXPECT_TRUE(query::matches_value(*query::parse_query(q), *d));
        EXPECT_TRUE(c->count_matching(q).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->count_matching(parse_json(R"({"w": {"$gte": 0}})")).value(), kWriters * kPerWriter);
  EXPECT_EQ(c->count_matching(parse_json(R"({"k": 3})")).value(),
            brute_force(*c, parse_json(R"({"k": 3})"), {}).size());
}

}  // namespace
}  // namespace halden
