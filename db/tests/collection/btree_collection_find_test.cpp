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
    if (SharedDoc d = c.load_doc_arc(id).value(); d && query::matches_value(q, *d)) all.push_back(d);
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
      {R"({"c": 1})", opts(desc("_id"), 1, 3), FindWay::IdWalkDesc, {16, 13, 10}},
      {R"({"c": 1})", opts(asc("_id"), {}, 2), FindWay::IdWalkAsc, {1, 4}},
      {R"({"a": 2})", opts(desc("_id"), {}, 2), FindWay::CandidateIdWalkDesc, {17, 12}},
      {R"({"a": 2, "c": 1})", opts(asc("_id")), FindWay::CandidateIdWalkAsc, {7}},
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

// Documents 1..3000: n = id - 1, g = id % 2, a = id % 7 and k = id / 100,
// with field indexes on "a" and "k"; then every 13th id removed, the
// documents of k 15 given "g": 5, and id 2000 replaced by a record whose
// bytes answer conditions on "n" but do not decode.
std::shared_ptr<BTreeCollection> page_fixture(const std::filesystem::path& dir, bool disk_first) {
  test::write_indexes(dir, "c", {test::field_index("a"), test::field_index("k")});
  auto c = test::open_collection(dir, "c", nullptr, test::mode(disk_first));
  if (!c) return nullptr;
  c->set_log_sync_off(true);
  for (int id = 1; id <= 3000; ++id) {
    Json d = Json::object();
    d.set("n", Json(id - 1));
    d.set("g", Json(id % 2));
    d.set("a", Json(id % 7));
    d.set("k", Json(id / 100));
    EXPECT_TRUE(c->insert(std::move(d)).has_value());
  }
  EXPECT_TRUE(c->remove(parse_json(R"({"_id": {"$mod": [13, 0]}})")).has_value());
  EXPECT_TRUE(c->update(parse_json(R"({"k": 15})"), parse_json(R"({"$set": {"g": 5}})")).has_value());
  Bytes broken = test::encode(parse_json(R"({"_id": 2000, "_version": 1, "n": 1999, "g": 0, "z": 2})"));
  broken[broken.size() - 2] = 0x99;  // the number tag of "z"
  EXPECT_TRUE(c->storage().insert(2000, broken).has_value());
  c->doc_cache().remove(2000);
  return c;
}

// Pages sorted on "_id" alone, as the workbench's grid asks for them, walk
// the ids (or the index's candidates) in the sort's direction and stop after
// skip + limit matches; they answer exactly as the general path does, which
// sorts every match and then skips and limits. Its answer is that of the same
// find with "_id" named twice in the sort list: the same order, which no walk
// in id order takes.
TEST(BTreeCollectionFindTest, PagesSortedByIdAgreeWithTheGeneralPath) {
  const char* const filters[] = {
      R"({"n": {"$gte": 0}})",                     // every document
      R"({"g": 1})",                               // about half
      R"({"n": {"$lt": 40}})",                     // the oldest few
      R"({"n": {"$gte": 1990, "$lte": 2010}})",    // around the record that does not decode
      R"({"n": {"$exists": true}, "g": 0})",       // undecided on the stored bytes
      R"({"g": 5})",                               // updated documents
      R"({"n": -1})",                              // none
      R"({"k": 7})",                               // indexed, a few
      R"({"k": {"$gte": 0}})",                     // indexed, every document
      R"({"k": {"$lt": 3}, "g": 1})",              // indexed, then matched
      R"({"$or": [{"k": 2}, {"a": 3, "k": 29}]})",  // a union of candidates
      R"({"a": 3})",                               // indexed, one in seven
  };
  const std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> pages[] = {
      {std::nullopt, std::nullopt}, {0, 50}, {1000, 50}, {std::nullopt, 7},
      {3, std::nullopt}, {100000, 50}, {0, 0}, {2700, 50}};
  for (const bool disk_first : {false, true}) {
    test::TempDir dir;
    auto c = page_fixture(dir.path(), disk_first);
    ASSERT_TRUE(c);
    if (disk_first) c->doc_cache().resize(16);  // mostly decoded from the records
    std::set<FindWay> ways;
    for (const char* filter : filters) {
      const Json q = parse_json(filter);
      FindWay general_way{};
      const SortSpec twice = {{"_id", SortOrder::Asc}, {"_id", SortOrder::Asc}};
      SharedDocs all = c->find_with_options_arcs(q, opts(twice), &general_way).value();
      ASSERT_TRUE(general_way == FindWay::ParallelFilter || general_way == FindWay::CandidateSet)
          << find_way_name(general_way);
      for (const SortOrder order : {SortOrder::Asc, SortOrder::Desc}) {
        // Ids are unique: the descending order is the ascending one reversed.
        if (order == SortOrder::Desc) std::reverse(all.begin(), all.end());
        const SortSpec by_id = {{"_id", order}};
        for (const auto& [skip, limit] : pages) {
          const std::string what = std::string(filter) + (order == SortOrder::Asc ? " asc" : " desc") +
                                   " skip " + std::to_string(skip.value_or(0)) + " limit " +
                                   (limit ? std::to_string(*limit) : "none") +
                                   (disk_first ? ", disk-first" : ", memory mode");
          FindWay way{};
          const SharedDocs got = c->find_with_options_arcs(q, opts(by_id, skip, limit), &way).value();
          ways.insert(way);
          const std::size_t from = std::min<std::size_t>(all.size(), skip.value_or(0));
          const std::size_t n = std::min<std::size_t>(all.size() - from, limit.value_or(all.size()));
          ASSERT_EQ(test::ids_of(got), test::ids_of(SharedDocs(all.begin() + from, all.begin() + from + n)))
              << what << " (" << find_way_name(way) << ")";
          for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(*got[i], *all[from + i]) << what;
        }
      }
    }
    for (FindWay w : {FindWay::IdWalkAsc, FindWay::IdWalkDesc, FindWay::CandidateIdWalkAsc,
                      FindWay::CandidateIdWalkDesc}) {
      EXPECT_TRUE(ways.contains(w)) << find_way_name(w);
    }
    for (FindWay w : ways) {
      EXPECT_TRUE(w == FindWay::IdWalkAsc || w == FindWay::IdWalkDesc || w == FindWay::CandidateIdWalkAsc ||
                  w == FindWay::CandidateIdWalkDesc)
          << find_way_name(w);
    }
  }
}

// Filtered pages sorted on "_id" while writers insert, update and remove:
// each page holds distinct matches in the sort's order, and once the writers
// are done the pages are the general path's again.
TEST(BTreeCollectionFindTest, FilteredPagesRunBesideWriters) {
  for (const bool disk_first : {false, true}) {
    test::TempDir dir;
    test::write_indexes(dir.path(), "c", {test::field_index("k")});
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
    ASSERT_TRUE(c);
    c->set_log_sync_off(true);
    for (int i = 0; i < 3000; ++i) {
      Json d = Json::object();
      d.set("g", Json(i % 2));
      d.set("k", Json(i % 50));
      ASSERT_TRUE(c->insert(std::move(d)).has_value());
    }
    constexpr int kWriters = 2, kReaders = 2;
    std::barrier start(kWriters + kReaders);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int i = 0; i < 200; ++i) {
          Json d = Json::object();
          d.set("g", Json(i % 2));
          d.set("k", Json(i % 50));
          EXPECT_TRUE(c->insert(std::move(d)).has_value());
          const std::string id = std::to_string(1 + (i * 7 + w * 1500) % 3000);
          if (i % 3 == 0) {
            EXPECT_TRUE(c->remove(parse_json("{\"_id\": " + id + "}")).has_value());
          } else {
            EXPECT_TRUE(c->update(parse_json("{\"_id\": " + id + "}"),
                                  parse_json(R"({"$set": {"g": 1}})")).has_value());
          }
        }
      });
    }
    const char* const filters[] = {R"({"g": 1})", R"({"k": 3})"};
    auto check_page = [&](const char* filter, SortOrder order, std::uint64_t skip, bool settled) {
      const Json q = parse_json(filter);
      const Query parsed = *query::parse_query(q);
      const SortSpec by_id = {{"_id", order}};
      const SharedDocs got = c->find_with_options_arcs(q, opts(by_id, skip, 40)).value();
      ASSERT_LE(got.size(), 40u);
      const Ids ids = test::ids_of(got);
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(query::matches_value(parsed, *got[i])) << filter;
        if (i > 0) {
          EXPECT_TRUE(order == SortOrder::Asc ? ids[i - 1] < ids[i] : ids[i - 1] > ids[i]) << filter;
        }
      }
      if (settled) {
        const SortSpec twice = {{"_id", order}, {"_id", order}};
        EXPECT_EQ(ids, test::ids_of(c->find_with_options_arcs(q, opts(twice, skip, 40)).value())) << filter;
      }
    };
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        start.arrive_and_wait();
        for (int i = 0; i < 40; ++i) {
          check_page(filters[(i + r) % 2], i % 3 == 0 ? SortOrder::Asc : SortOrder::Desc,
                     static_cast<std::uint64_t>(i % 4) * 300, false);
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const char* filter : filters) {
      for (std::uint64_t skip : {0, 300, 1200}) {
        check_page(filter, SortOrder::Asc, skip, true);
        check_page(filter, SortOrder::Desc, skip, true);
      }
    }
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
    const char* sort_fields[] = {"b", "h", "_id"};
    if (s > 0) {
      o.sort = SortSpec{{sort_fields[pick(3)], pick(2) ? SortOrder::Asc : SortOrder::Desc}};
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
  EXPECT_EQ(ways.size(), 15u) << taken;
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
