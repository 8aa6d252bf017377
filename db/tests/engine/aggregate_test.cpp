// The aggregation entry of the database handle: which input path runs, that
// every path gives the groups grouping the documents gives (the index paths
// decline where they could differ), "$out", and no deadlock between
// "$lookup"/"$out" into the source collection and concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "base/field_path.h"
#include "engine/engine.h"
#include "pipeline/pipeline.h"
#include "test_support.h"

namespace halden {
namespace {

using Path = Halden::AggregatePath;
using test::parse_json;

class Aggregate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Halden::open(dir_.path() / "db");
    ASSERT_TRUE(db.has_value());
    db_ = *db;
    // The same documents in an indexed and an unindexed collection.
    ASSERT_TRUE((*db_->get_or_create_collection("ix"))->create_index("sym").has_value());
    ASSERT_TRUE((*db_->get_or_create_collection("ix"))->create_index("f").has_value());
    const char* syms[] = {"b", "a", "c", "a", "b", "a"};
    for (int i = 0; i < 6; ++i) {
      JsonObject o;
      o.set("sym", Json(syms[i]));
      o.set("t", Json(static_cast<long long>(i * 7 % 6)));
      o.set("p", Json(static_cast<long long>(10 + i)));
      o.set("f", i % 2 ? Json(1.0) : Json(1LL));
      for (const char* c : {"ix", "plain"}) ASSERT_TRUE(db_->insert(c, Json(o)).has_value());
    }
  }
  std::string run(const char* c, const char* pipeline, Path* path = nullptr) {
    auto r = db_->aggregate(c, parse_json(pipeline), path);
    if (!r) return "error: " + r.error().to_string();
    return json::write(Json(*r));
  }
  // The answer with an index equals the answer without, through `want`.
  void same(const char* pipeline, Path want) {
    SCOPED_TRACE(pipeline);
    Path path{};
    const std::string with = run("ix", pipeline, &path);
    EXPECT_EQ(path, want);
    Path plain_path{};
    EXPECT_EQ(with, run("plain", pipeline, &plain_path));
    EXPECT_NE(with.rfind("error", 0), 0u) << with;
  }

  // The collection `name` (memory mode, or disk-first with its records
  // compressed) holding 4500 documents (several row chunks of a walk), the
  // i-th made by `make(i)`.
  std::shared_ptr<BTreeCollection> mixed(const std::function<Json(std::size_t)>& make,
                                         const std::string& name = "mixed",
                                         bool disk_first = false) {
    if (disk_first) {
      StorageOptions options;
      options.disk_first = true;
      options.compress = true;
      std::ofstream(dir_.path() / "db" / (name + ".bopts")) << options.to_json();
    }
    auto c = *db_->get_or_create_collection(name);
    EXPECT_EQ(c->storage().is_disk_first(), disk_first);
    c->set_log_sync_off(true);  // durability is not what these tests are about
    for (std::size_t i = 0; i < 4500; ++i) {
      EXPECT_TRUE(db_->insert(name, make(i)).has_value());
    }
    return c;
  }
  // What the executor gives for `pipeline` over the whole-collection find.
  std::string executor_over_find(BTreeCollection& c, const std::string& pipeline) {
    auto p = pipeline::Pipeline::parse(parse_json(pipeline));
    if (!p) return "error: " + p.error().to_string();
    auto found = c.find_with_options_arcs(Json::object(), FindOptions{});
    if (!found) return "error: " + found.error().to_string();
    auto resolve = [&](std::string_view n) { return db_->get_or_create_collection(n); };
    auto r = p->execute_from_arcs(0, std::move(*found), resolve);
    return r ? json::write(Json(std::move(*r))) : "error: " + r.error().to_string();
  }

  test::TempDir dir_;
  std::shared_ptr<Halden> db_;
};

TEST_F(Aggregate, EveryPathGivesTheGroupsOfTheDocuments) {
  same(R"([{"$group": {"_id": "$sym", "n": {"$sum": 1}, "c": {"$count": {}}}}])", Path::IndexCount);
  same(R"([{"$match": {}}, {"$group": {"_id": "$sym", "n": {"$sum": 1}}}])", Path::Streaming);
  same(R"([{"$group": {"_id": "$sym", "f": {"$first": "$p"}}}])", Path::Streaming);
  same(R"([{"$skip": 0}, {"$group": {"_id": "$sym", "f": {"$first": "$p"}, "s": {"$push": "$t"}}}])",
       Path::GeneralIndexGroup);
  same(R"([{"$skip": 0}, {"$group": {"_id": "$sym", "n": {"$sum": 2}}}])", Path::GeneralIndexGroup);
  // A sort before the group: the group sees the sorted order, never the index.
  same(R"([{"$sort": {"t": -1}}, {"$group": {"_id": "$sym", "f": {"$first": "$p"}, "l": {"$last": "$t"}}}])",
       Path::General);
  // Declined: 1 and 1.0 share an index entry; a float sum.
  same(R"([{"$group": {"_id": "$f", "n": {"$sum": 1}}}])", Path::Streaming);
  same(R"([{"$group": {"_id": "$sym", "n": {"$sum": 0.1}}}])", Path::Streaming);
  same(R"([{"$skip": 0}, {"$group": {"_id": "$f", "n": {"$sum": 1}}}])", Path::General);
  // A leading date histogram streams; the time series run after it.
  same(R"([{"$dateHistogram": {"field": "t", "interval": "1d"}}])", Path::Streaming);

  // Documents without the field: the count declines (where their null group
  // stands is unknown unread); the loading path places it by its first id.
  for (const char* c : {"ix", "plain"}) {
    ASSERT_TRUE(db_->insert(c, parse_json(R"({"t": 9, "p": 99})")).has_value());
    ASSERT_TRUE(db_->insert(c, parse_json(R"({"sym": "d", "t": 9, "p": 98})")).has_value());
  }
  same(R"([{"$group": {"_id": "$sym", "n": {"$sum": 1}}}])", Path::Streaming);
  same(R"([{"$skip": 0}, {"$group": {"_id": "$sym", "f": {"$first": "$p"}, "n": {"$sum": 1}}}])",
       Path::GeneralIndexGroup);
  same(R"([{"$skip": 0}, {"$group": {"_id": "$sym", "n": {"$count": {}}}}])", Path::GeneralIndexGroup);
}

TEST_F(Aggregate, PlainPipelinesAndOut) {
  EXPECT_EQ(run("fresh", "[]"), "[]");
  const std::vector<std::string> names = db_->list_collections();
  EXPECT_NE(std::ranges::find(names, "fresh"), names.end());
  EXPECT_EQ(run("plain", R"([{"$match": {"sym": "c"}}, {"$project": {"_id": 0, "p": 1}}])"),
            R"([{"p":12}])");
  EXPECT_EQ(run("plain", "{}"), "error: invalid pipeline: pipeline must be an array");
  // "$out" appends copies with new ids; the results keep their own.
  const char* out = R"([{"$match": {"sym": "a"}}, {"$sort": {"p": 1}}, {"$project": {"p": 1}}, {"$out": "dst"}])";
  EXPECT_EQ(run("plain", out), R"([{"_id":2,"p":11},{"_id":4,"p":13},{"_id":6,"p":15}])");
  EXPECT_EQ(run("plain", out), R"([{"_id":2,"p":11},{"_id":4,"p":13},{"_id":6,"p":15}])");
  EXPECT_EQ(*db_->count("dst", Json::object()), 6u);
  // Not last: nothing written.
  EXPECT_EQ(run("plain", R"([{"$out": "nowhere"}, {"$count": "n"}])"), R"([{"n":6}])");
  EXPECT_EQ(*db_->count("nowhere", Json::object()), 0u);
  // Into the source: the pipeline never sees its own output.
  EXPECT_EQ(run("plain", R"([{"$count": "n"}, {"$out": "plain"}])"), R"([{"n":6}])");
  EXPECT_EQ(*db_->count("plain", Json::object()), 7u);
}

TEST_F(Aggregate, SortWithALimitOverTheRecordsEqualsTheExecutorOverTheFind) {
  // A leading "$sort" + "$limit" reads the sort keys from the stored records
  // and materialises only the kept documents; it must give what the executor
  // gives over the whole-collection find: ties in id order, missing fields
  // and null together, the type order, 1 and 1.0 equal, containers by their
  // JSON text, paths into objects and arrays; cached documents or not.
  const Json values = parse_json(R"([null, false, true, 1, 1.0, -2, 2.5, "b", "a", "",
      "2024-01-05", "2024-01-05T00:00:00Z", [2, 1], [], {"b": 1, "a": 2}, {}, {"x": 3}])");
  auto c = mixed([&](std::size_t i) {
    Json d = Json::object();
    const std::size_t pick = (i * 7919) % (values.size() + 2);
    if (pick < values.size()) d.set("k", values.as_array()[pick]);
    if (i % 3 != 0) d.set("s", parse_json(i % 2 ? R"({"x": 1})" : R"({"x": [4, 3]})"));
    d.set("i", Json(static_cast<unsigned long long>(i)));
    return d;
  });
  // Only some documents stay cached.
  c->doc_cache().resize(300);
  for (const char* sort : {R"({"k": 1})", R"({"k": -1})", R"({"s.x": 1, "k": -1})",
                           R"({"s.x.0": -1})", R"({"missing": 1})"}) {
    for (const int limit : {0, 1, 7, 60, 5000}) {
      const std::string pipeline = std::string(R"([{"$sort": )") + sort + R"(}, {"$limit": )" +
                                   std::to_string(limit) + R"(}, {"$project": {"i": 1}}])";
      SCOPED_TRACE(pipeline);
      const std::string expected = executor_over_find(*c, pipeline);
      ASSERT_NE(expected.rfind("error", 0), 0u) << expected;
      Path path{};
      EXPECT_EQ(run("mixed", pipeline.c_str(), &path), expected);
      EXPECT_EQ(path, Path::General);
    }
  }
}

TEST_F(Aggregate, LeadingProjectOverTheRecordsEqualsTheExecutorOverTheFind) {
  // A leading inclusion "$project" decodes each record only as far as it
  // reads: it must give what the executor gives over the whole find,
  // for included paths, expressions reading top-level, nested, array and
  // empty-named fields, "_id" kept, dropped or computed, the stages after it,
  // a failing projection, and cached documents or not.
  const Json values = parse_json(R"([null, 1, 2.5, "b", "2024-01-05T10:00:00Z", [2, 1], {"x": 3}])");
  auto c = mixed([&](std::size_t i) {
    Json d = Json::object();
    const std::size_t pick = (i * 7919) % (values.size() + 1);
    if (pick < values.size()) d.set("k", values.as_array()[pick]);
    if (i % 3 != 0) d.set("s", parse_json(i % 2 ? R"({"x": 1, "y": "t"})" : R"({"x": [4, 3]})"));
    if (i % 5 == 0) d.set("", Json(static_cast<long long>(i % 7)));
    if (i % 4 == 0) d.set("arr", parse_json(R"([{"v": 1}, {"v": 2}])"));
    d.set("i", Json(static_cast<unsigned long long>(i)));
    d.set("unread", parse_json(R"({"deep": [1, {"z": "never projected"}]})"));
    return d;
  });
  c->doc_cache().resize(300);  // only some documents stay cached
  for (const char* pipeline : {
           R"([{"$project": {"k": 1}}])",
           R"([{"$project": {"_id": 0, "s.x": 1, "i": 1, "arr.v": 1, "arr.1": 1}}])",
           R"([{"$project": {"s.x.0": 1, "t": {"$add": ["$i", "$s.x"]}, "m": {"$multiply": ["$", 2]}}}])",
           R"([{"$project": {"u": {"$toUpper": "$k"}, "c": {"$concat": ["$s.y", "-"]},
                             "y": {"$year": "$k"}, "n": {"$size": "$arr"}}}])",
           R"([{"$project": {"e": "$", "f": "$.x", "g": {"$cond": [{"$ifNull": ["$missing", false]}, "$k", "$i"]}}}])",
           R"([{"$project": {"_id": {"$add": ["$i", 1]}, "i": 1}}])",
           R"([{"$project": {"k": 1, "i": 1}}, {"$sort": {"i": -1}}, {"$limit": 5}])",
           R"([{"$project": {"arr": 1, "arr.2000000": {"$add": [1]}}}])",
           R"([{"$project": {"unread": 0}}, {"$limit": 3}])",
       }) {
    SCOPED_TRACE(pipeline);
    Path path{};
    EXPECT_EQ(run("mixed", pipeline, &path), executor_over_find(*c, pipeline));
    EXPECT_EQ(path, Path::General);
  }
  EXPECT_EQ(run("mixed", R"([{"$project": {"arr": 1, "arr.2000000": {"$add": [1]}}}])"),
            "error: invalid pipeline: " +
                pipeline::array_growth_message("$project", "arr.2000000"));
}

TEST_F(Aggregate, IndexedMatchThenGroupByANestedFieldEqualsTheExecutorOverTheFind) {
  // A "$match" on an indexed field then a "$group" by a nested field with
  // counts and sums streams over the records the index names (in parts on
  // the pool when they are many, read raw, some cached): it must give what
  // the executor gives over the whole find, for documents without the group
  // field or the summed one, non-numeric and float totals (whose order of
  // addition shows), 1 and 1.0 as keys, and documents inserted, updated and
  // removed after the index was built; in memory mode and disk-first.
  const Json tiers = parse_json(R"(["gold", "silver", "bronze", 1, 1.0, null])");
  const Json totals = parse_json(R"([12.5, 3, 1e16, 0.1, "12", null, {"v": 1}, [2], true, -7])");
  const auto order = [&](std::size_t i) {
    Json d = Json::object();
    d.set("status", Json(i % 5 < 3 ? "paid" : (i % 5 == 3 ? "new" : "returned")));
    const std::size_t t = (i * 7919) % (tiers.size() + 2);
    if (t < tiers.size()) {
      Json customer = Json::object();
      customer.set("id", Json(static_cast<unsigned long long>(i % 97)));
      customer.set("tier", tiers.as_array()[t]);
      d.set("customer", std::move(customer));
    } else if (t == tiers.size()) {
      d.set("customer", Json("not an object"));
    }
    const std::size_t v = (i * 104729) % (totals.size() + 1);
    if (v < totals.size()) d.set("total", totals.as_array()[v]);
    d.set("i", Json(static_cast<unsigned long long>(i)));
    return d;
  };
  const char* const pipelines[] = {
      R"([{"$match": {"status": "paid"}},
          {"$group": {"_id": "$customer.tier", "n": {"$sum": 1}, "c": {"$count": {}},
                      "t": {"$sum": "$total"}, "a": {"$avg": "$total"}}}])",
      R"([{"$match": {"status": {"$in": ["new", "returned"]}}},
          {"$group": {"_id": "$customer.tier", "t": {"$sum": "$total"}, "f": {"$first": "$customer.id"},
                      "hi": {"$max": "$total"}}}])",
      R"([{"$match": {"status": "paid", "i": {"$gte": 100}}},
          {"$group": {"_id": {"tier": "$customer.tier", "s": "$status"}, "t": {"$sum": "$total"}}}])",
  };
  for (const bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory mode");
    const std::string name = disk_first ? "orders_disk" : "orders_memory";
    auto c = mixed(order, name, disk_first);
    ASSERT_TRUE(c->create_index("status").has_value());
    // Changed after the index was built: statuses, tiers and totals updated,
    // documents inserted and removed.
    for (std::uint64_t id = 1; id <= 4500; id += 7) {
      Json q = Json::object();
      q.set("_id", Json(static_cast<unsigned long long>(id)));
      const char* const sets[] = {R"({"$set": {"status": "paid", "customer.tier": "platinum"}})",
                                  R"({"$set": {"total": 1e15, "status": "new"}})",
                                  R"({"$unset": {"customer": ""}})"};
      const char* set = sets[id % 3];
      EXPECT_EQ(db_->update(name, q, parse_json(set)).value_or(0), 1u);
    }
    for (std::size_t i = 4500; i < 4800; ++i) ASSERT_TRUE(db_->insert(name, order(i)).has_value());
    EXPECT_GT(db_->remove(name, parse_json(R"({"status": "paid", "total": 3})")).value_or(0), 0u);
    c->doc_cache().resize(200);  // only some documents stay cached
    for (const char* pipeline : pipelines) {
      SCOPED_TRACE(pipeline);
      const std::string expected = executor_over_find(*c, pipeline);
      ASSERT_NE(expected.rfind("error", 0), 0u) << expected;
      Path path{};
      EXPECT_EQ(run(name.c_str(), pipeline, &path), expected);
      EXPECT_EQ(path, Path::Streaming);
    }
  }
}

TEST_F(Aggregate, LookupAndOutIntoTheSourceBesideWritersDoNotDeadlock) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200 && !stop.load(); ++i) {
        EXPECT_TRUE(db_->insert("ix", parse_json(R"({"sym": "w", "t": 1, "p": 1})")).has_value());
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    auto r = db_->aggregate("ix", parse_json(R"([{"$skip": 0},
        {"$group": {"_id": "$sym", "n": {"$sum": 1}}},
        {"$lookup": {"from": "ix", "localField": "_id", "foreignField": "sym", "as": "docs"}},
        {"$project": {"docs": 0}}, {"$out": "ix"}])"));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  stop = true;
  for (std::thread& t : writers) t.join();
}

}  // namespace
}  // namespace halden
