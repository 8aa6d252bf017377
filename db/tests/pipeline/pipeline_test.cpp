// The executor, the simple stages, grouping, accumulators, windows, joins and
// facets and the time-series stages, run end to end from the case tables in
// fixtures/ (stages.json, windows.json, joins.json, timeseries.json): every case runs twice, from owned documents
// (`execute_from`) and from shared ones (`execute_from_arcs`), and both runs
// must give the expected documents. Beside them, what a table cannot show: the
// shared phase's whole-collection flag, shared documents left untouched, and
// "$lookup" through a real database handle.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "pipeline/pipeline.h"
#include "pipeline_support.h"
#include "test_support.h"

namespace halden::pipeline {
namespace {

using test::fixture;
using test::parse_json;
using test::text;

// A database opened on first use, in its own temporary directory.
class LazyDatabase {
 public:
  std::shared_ptr<Halden> get() {
    if (!db_) {
      auto opened = Halden::open(dir_.path() / "db");
      EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
      if (opened) db_ = std::move(*opened);
    }
    return db_;
  }
  Result<std::shared_ptr<BTreeCollection>> resolve(std::string_view name) {
    return get()->get_or_create_collection(name);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  test::TempDir dir_;
  std::shared_ptr<Halden> db_;
};

std::vector<Json> docs_of(const Json& array) {
  return array.is_array() ? array.as_array() : std::vector<Json>{};
}

SharedDocs shared_of(const Json& array) {
  SharedDocs out;
  for (const Json& d : docs_of(array)) out.push_back(std::make_shared<const Json>(d));
  return out;
}

std::string outcome(const Result<std::vector<Json>>& r) {
  if (!r) return "error: " + r.error().to_string();
  return text(Json(*r));
}

void run_cases(const char* file) {
  const Json cases = fixture(file);
  ASSERT_TRUE(cases.get_array("cases") != nullptr) << file;
  for (const Json& c : *cases.get_array("cases")) {
    const std::string name(c.get_string("name").value_or("?"));
    SCOPED_TRACE(std::string(file) + ": " + name);
    auto parsed = Pipeline::parse(*c.get("pipeline"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();

    LazyDatabase db;
    if (const JsonObject* collections = c.get_object("collections")) {
      for (const JsonMember& m : *collections) {
        for (const Json& d : m.value.as_array())
          ASSERT_TRUE(db.get()->insert(m.key, d).has_value());
      }
    }
    auto resolve = [&](std::string_view n) { return db.resolve(n); };

    const Json* input = c.get("input");
    const std::string expected = c.get("error") != nullptr
                                     ? "error: " + std::string(*c.get_string("error"))
                                     : text(*c.get("expected"));
    EXPECT_EQ(outcome(parsed->execute_from(0, docs_of(*input), resolve)), expected) << "owned";
    EXPECT_EQ(outcome(parsed->execute_from_arcs(0, shared_of(*input), resolve)), expected)
        << "shared";
  }
}

TEST(PipelineRuns, Stages) {
  run_cases("stages.json");
}
TEST(PipelineRuns, Windows) {
  run_cases("windows.json");
}
TEST(PipelineRuns, JoinsAndFacets) {
  run_cases("joins.json");
}
TEST(PipelineRuns, TimeSeries) {
  run_cases("timeseries.json");
}

// ---- the shared phase ----

// Runs `pipeline` over three shared documents with the whole-collection flag
// set and reports the flag the index-assisted group hook saw (nothing when it
// was not called).
std::optional<bool> flag_at_group(const char* pipeline) {
  auto p = Pipeline::parse(parse_json(pipeline));
  EXPECT_TRUE(p.has_value());
  std::optional<bool> seen;
  SharedPhase shared;
  shared.whole_collection = true;
  shared.index_group = [&](const stage::Group&, std::span<const SharedDoc>, bool whole) {
    seen = whole;
    return std::optional<std::vector<Json>>();
  };
  LazyDatabase db;
  auto r = p->execute_from_arcs(
      0, shared_of(parse_json(R"([{"a":1},{"a":2},{"a":3}])")),
      [&](std::string_view n) { return db.resolve(n); }, shared);
  EXPECT_TRUE(r.has_value());
  return seen;
}

TEST(SharedPhase, WholeCollectionFlagReachesTheGroup) {
  const struct {
    const char* pipeline;
    std::optional<bool> flag;
  } cases[] = {
      {R"([{"$group": {"_id": "$a"}}])", true},
      // A sort orders the documents as no index can.
      {R"([{"$sort": {"a": -1}}, {"$group": {"_id": "$a"}}])", false},
      {R"([{"$skip": 0}, {"$limit": 3}, {"$group": {"_id": "$a"}}])", true},
      {R"([{"$match": {}}, {"$group": {"_id": "$a"}}])", false},
      {R"([{"$skip": 1}, {"$group": {"_id": "$a"}}])", false},
      {R"([{"$limit": 2}, {"$group": {"_id": "$a"}}])", false},
      {R"([{"$limit": 2}, {"$skip": 0}, {"$group": {"_id": "$a"}}])", false},
      {R"([{"$sort": {"a": 1}}, {"$limit": 3}, {"$group": {"_id": "$a"}}])", false},
      {R"([{"$sort": {"a": 1}}, {"$limit": 2}, {"$group": {"_id": "$a"}}])", false},
      // Past the shared phase the hook is never asked.
      {R"([{"$addFields": {"b": 1}}, {"$group": {"_id": "$a"}}])", std::nullopt},
      {R"([{"$count": "n"}, {"$group": {"_id": "$n"}}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flag_at_group(c.pipeline), c.flag) << c.pipeline;
}

TEST(SharedPhase, AnIndexAnswerReplacesTheGroupAndTheRestRuns) {
  auto p = Pipeline::parse(parse_json(R"([{"$group": {"_id": "$a"}}, {"$count": "n"}])"));
  ASSERT_TRUE(p.has_value());
  SharedPhase shared;
  shared.index_group = [](const stage::Group&, std::span<const SharedDoc>, bool) {
    return std::optional<std::vector<Json>>(std::vector<Json>(5, Json::object()));
  };
  LazyDatabase db;
  auto r = p->execute_from_arcs(
      0, shared_of(parse_json(R"([{"a":1}])")), [&](std::string_view n) { return db.resolve(n); },
      shared);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text(Json(*r)), R"([{"n":5}])");
}

TEST(SharedPhase, SharedDocumentsAreNeverChangedAndAreReleased) {
  // Every stage kind that changes documents runs after the shared phase.
  auto p = Pipeline::parse(parse_json(R"([
      {"$sort": {"a": -1}}, {"$addFields": {"a": 0}}, {"$unwind": "$t"},
      {"$project": {"t": 0}}, {"$setWindowFields": {"output": {"n": {"$count": {}}}}}])"));
  ASSERT_TRUE(p.has_value());
  const Json original = parse_json(R"([{"a":1,"t":[1,2]},{"a":2,"t":[3]}])");
  SharedDocs docs = shared_of(original);
  const SharedDocs held = docs;  // what a document cache would keep
  LazyDatabase db;
  auto r =
      p->execute_from_arcs(0, std::move(docs), [&](std::string_view n) { return db.resolve(n); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text(Json(*r)), R"([{"a":0,"n":3},{"a":0,"n":3},{"a":0,"n":3}])");
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(text(*held[i]), text(original.as_array()[i]));
    EXPECT_EQ(held[i].use_count(), 1) << "the run released its references";
  }
}

TEST(SharedPhase, ChangesInsideSharedDocumentsLeaveThemAsTheyWere) {
  // The documents leaving the shared phase share their values with the
  // cached ones; stages that change nested values, arrays and long strings
  // give the owned run's results and leave the cached documents unchanged.
  const Json original = parse_json(R"([
      {"a":1,"o":{"p":{"q":[1,2]},"s":"a long string that lives on the heap"},"t":[1,2]},
      {"a":2,"o":{"p":{"q":[3]},"s":"another long string that lives on the heap"},"t":[3]}])");
  const char* pipelines[] = {
      R"([{"$addFields": {"o.p.r": 1}}])",
      R"([{"$addFields": {"o.p.q": "$a", "o.s": "x"}}])",
      R"([{"$unwind": "$o.p.q"}])",
      R"([{"$unwind": "$t"}, {"$addFields": {"o.p.n": "$t"}}])",
      R"([{"$project": {"o.p": 0}}])",
      R"([{"$setWindowFields": {"output": {"o.p.n": {"$count": {}}, "t.0": {"$sum": "$a"}}}}])",
      R"([{"$sort": {"a": -1}}, {"$setWindowFields": {"output": {"o.w": {"$count": {}}}}},
          {"$unwind": "$t"}])",
      R"([{"$match": {"a": {"$gt": 0}}}, {"$addFields": {"o.p.q": []}}])",
      R"([{"$lookup": {"from": "none", "localField": "a", "foreignField": "a", "as": "o.p"}}])",
  };
  for (const char* text_of_pipeline : pipelines) {
    SCOPED_TRACE(text_of_pipeline);
    auto p = Pipeline::parse(parse_json(text_of_pipeline));
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    LazyDatabase db;
    auto resolve = [&](std::string_view n) { return db.resolve(n); };
    const std::string owned = outcome(p->execute_from(0, docs_of(original), resolve));
    SharedDocs docs = shared_of(original);
    const SharedDocs held = docs;
    auto r = p->execute_from_arcs(0, std::move(docs), resolve);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Results changed after the run change alone.
    for (Json& d : *r) d["o"]["p"] = Json("after");
    for (std::size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(text(*held[i]), text(original.as_array()[i]));
    }
    auto again = p->execute_from_arcs(0, held, resolve);
    EXPECT_EQ(outcome(again), owned);
  }
}

TEST(Executor, SortThenLimitKeepsTheFirstOfTheStableOrder) {
  // "$sort" + "$limit" keeps only a bounded selection; it must equal the
  // first documents of the full stable sort, ties in input order, in both
  // phases.
  std::mt19937_64 rng(4);
  LazyDatabase db;
  auto resolve = [&](std::string_view n) { return db.resolve(n); };
  for (int round = 0; round < 200; ++round) {
    JsonArray docs;
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      Json d = Json::object();
      d.set("i", Json(static_cast<unsigned long long>(i)));
      if (rng() % 5 != 0) d.set("k", Json(static_cast<long long>(rng() % 4)));
      if (rng() % 2 != 0) d.set("j", rng() % 3 == 0 ? Json(1.0) : Json("t"));
      docs.push_back(std::move(d));
    }
    const Json input(std::move(docs));
    const std::uint64_t limit = rng() % 45;
    const std::string sort = R"({"$sort": {"k": 1, "j": -1}})";
    auto full = Pipeline::parse(parse_json("[" + sort + "]"));
    auto limited =
        Pipeline::parse(parse_json("[" + sort + R"(, {"$limit": )" + std::to_string(limit) + "}]"));
    auto after_copy = Pipeline::parse(parse_json(
        R"([{"$addFields": {}}, )" + sort + R"(, {"$limit": )" + std::to_string(limit) + "}]"));
    ASSERT_TRUE(full && limited && after_copy);
    std::vector<Json> expected = *full->execute_from(0, docs_of(input), resolve);
    if (expected.size() > limit) expected.resize(limit);
    const std::string want = text(Json(std::move(expected)));
    EXPECT_EQ(outcome(limited->execute_from_arcs(0, shared_of(input), resolve)), want);
    EXPECT_EQ(outcome(limited->execute_from(0, docs_of(input), resolve)), want);
    EXPECT_EQ(outcome(after_copy->execute_from_arcs(0, shared_of(input), resolve)), want);
  }
}

TEST(Executor, SortKeysAreComputedOncePerDocument) {
  for (const std::optional<std::uint64_t> limit :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(5)}) {
    std::vector<Json> docs;
    for (int i = 0; i < 500; ++i) {
      Json d = Json::object();
      d.set("k", Json((i * 7919) % 13));
      docs.push_back(std::move(d));
    }
    std::size_t reads = 0;
    sort_and_limit(docs, *parse_sort(parse_json(R"({"k": -1})")), limit,
                   [&](const Json& d) -> const Json& {
                     ++reads;
                     return d;
                   });
    EXPECT_EQ(reads, 500u);
    EXPECT_EQ(docs.size(), limit ? 5u : 500u);
    EXPECT_EQ(text(docs[0]), R"({"k":12})");
  }
}

TEST(Executor, StartIndexSkipsEarlierStages) {
  auto p = Pipeline::parse(parse_json(R"([{"$limit": 0}, {"$count": "n"}])"));
  ASSERT_TRUE(p.has_value());
  LazyDatabase db;
  auto resolve = [&](std::string_view n) { return db.resolve(n); };
  EXPECT_EQ(outcome(p->execute_from(1, docs_of(parse_json("[{},{}]")), resolve)), R"([{"n":2}])");
  EXPECT_EQ(outcome(p->execute_from_arcs(2, shared_of(parse_json("[{},{}]")), resolve)), "[{},{}]");
}

// ---- inputs of several row chunks ----

// `n` documents {"i": position, "k": ..., "p": ...} whose "k" mixes missing
// fields, null, booleans, equal integers and floats (1 and 1.0), texts and
// dates, with many ties; "p" takes three values.
std::vector<Json> mixed_rows(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const Json kinds[] = {Json(), Json(false), Json(true), Json(1), Json(1.0), Json(-3),
                        Json(2.5), Json("b"), Json("a"), Json("2024-01-02T00:00:00Z")};
  std::vector<Json> docs;
  for (std::size_t i = 0; i < n; ++i) {
    Json d = Json::object();
    d.set("i", Json(static_cast<unsigned long long>(i)));
    if (const std::uint64_t r = rng() % 12; r < 10) d.set("k", kinds[r]);
    d.set("p", Json(static_cast<long long>(rng() % 3)));
    d.set("v", Json(static_cast<long long>(rng() % 100)));
    docs.push_back(std::move(d));
  }
  return docs;
}

SharedDocs shared_rows(const std::vector<Json>& docs) {
  SharedDocs out;
  for (const Json& d : docs) out.push_back(std::make_shared<const Json>(d));
  return out;
}

TEST(RowChunks, SortWithALimitEqualsTheFirstRowsOfTheStableOrder) {
  // Inputs of several chunks: each chunk keeps its own selection and the
  // selections are merged; the result must be the first rows of a plain
  // stable sort that recomputes the keys in every comparison.
  LazyDatabase db;
  auto resolve = [&](std::string_view n) { return db.resolve(n); };
  for (const std::uint64_t limit : {1u, 50u, 3000u, 9000u}) {
    const std::vector<Json> docs = mixed_rows(3 * kChunkRows + 17, limit);
    for (const char* sort : {R"({"k": 1})", R"({"k": -1, "p": 1})"}) {
      SCOPED_TRACE(std::string(sort) + " limit " + std::to_string(limit));
      const SortList list = *parse_sort(parse_json(sort));
      std::vector<Json> expected = docs;
      std::stable_sort(expected.begin(), expected.end(), [&](const Json& a, const Json& b) {
        return compare_by_sort_spec(shared_sort_keys(std::make_shared<const Json>(a), list),
                                    shared_sort_keys(std::make_shared<const Json>(b), list),
                                    list) < 0;
      });
      if (expected.size() > limit) expected.resize(limit);
      const std::string want = text(Json(std::move(expected)));
      auto p = Pipeline::parse(parse_json(std::string(R"([{"$sort": )") + sort +
                                          R"(}, {"$limit": )" + std::to_string(limit) + "}]"));
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(outcome(p->execute_from_arcs(0, shared_rows(docs), resolve)), want);
      EXPECT_EQ(outcome(p->execute_from(0, docs, resolve)), want);
    }
  }
}

TEST(RowChunks, WindowsOverManyRowsEqualTheirPartitionsRunAlone) {
  // A partition of fewer rows than one chunk runs on one thread; the whole
  // input (several chunks, partitions on the pool) must give the partitions'
  // results one after the other, in first-appearance order.
  auto p = Pipeline::parse(parse_json(R"([{"$setWindowFields": {
      "partitionBy": "$p", "sortBy": {"k": 1},
      "output": {"ma": {"$avg": "$v", "window": {"documents": [-2, 0]}},
                 "r": {"$rank": {}}, "s": {"$sum": "$v"}}}}])"));
  ASSERT_TRUE(p.has_value());
  LazyDatabase db;
  auto resolve = [&](std::string_view n) { return db.resolve(n); };
  const std::vector<Json> docs = mixed_rows(2 * kChunkRows + 100, 7);
  JsonArray expected;
  std::vector<long long> first_seen;
  for (const Json& d : docs) {
    const long long part = *d.get_i64("p");
    if (std::find(first_seen.begin(), first_seen.end(), part) == first_seen.end()) {
      first_seen.push_back(part);
    }
  }
  for (const long long part : first_seen) {
    std::vector<Json> rows;
    for (const Json& d : docs) {
      if (*d.get_i64("p") == part) rows.push_back(d);
    }
    ASSERT_LT(rows.size(), kChunkRows);
    auto alone = p->execute_from(0, std::move(rows), resolve);
    ASSERT_TRUE(alone.has_value());
    for (Json& d : *alone) expected.push_back(std::move(d));
  }
  const std::string want = text(Json(std::move(expected)));
  EXPECT_EQ(outcome(p->execute_from_arcs(0, shared_rows(docs), resolve)), want);
  EXPECT_EQ(outcome(p->execute_from(0, docs, resolve)), want);
}

TEST(RowChunks, WindowsOverManyRowsReportTheFirstFailingRowOfTheOutput) {
  // The outputs are sorted by "i" descending: input 6000 comes out before
  // input 100. Input 100 can only fail on "a", input 6000 only on "b": the
  // failure is the one of the earlier output row, whichever input is read
  // first.
  auto p = Pipeline::parse(parse_json(R"([{"$setWindowFields": {"sortBy": {"i": -1},
      "output": {"a.99999999999": {"$count": {}}, "b.99999999999": {"$count": {}}}}}])"));
  ASSERT_TRUE(p.has_value());
  LazyDatabase db;
  auto resolve = [&](std::string_view n) { return db.resolve(n); };
  std::vector<Json> docs;
  for (std::size_t i = 0; i < 3 * kChunkRows; ++i) {
    Json d = Json::object();
    d.set("i", Json(static_cast<unsigned long long>(i)));
    docs.push_back(std::move(d));
  }
  docs[100].set("a", Json::array());
  docs[6000].set("b", Json::array());
  const std::string want =
      "error: invalid pipeline: $setWindowFields cannot write 'b.99999999999': an array may not "
      "grow past 1000000 elements";
  EXPECT_EQ(outcome(p->execute_from_arcs(0, shared_rows(docs), resolve)), want);
  EXPECT_EQ(outcome(p->execute_from(0, docs, resolve)), want);
}

TEST(RowChunks, ProjectionOverManyRowsReportsTheFirstFailingDocument) {
  // Row 3000 can only fail on "b", row 4500 only on "a", the earlier entry:
  // a run in row order stops at row 3000, whatever chunk finishes first.
  auto p = Pipeline::parse(parse_json(R"([{"$project": {
      "a": 1, "a.99999999999": "$i", "b": 1, "b.99999999999": "$i"}}])"));
  ASSERT_TRUE(p.has_value());
  LazyDatabase db;
  auto resolve = [&](std::string_view n) { return db.resolve(n); };
  std::vector<Json> docs = mixed_rows(3 * kChunkRows, 9);
  docs[3000].set("b", Json::array());
  docs[4500].set("a", Json::array());
  const std::string want =
      "error: invalid pipeline: $project cannot write 'b.99999999999': an array may not grow "
      "past 1000000 elements";
  EXPECT_EQ(outcome(p->execute_from_arcs(0, shared_rows(docs), resolve)), want);
  // Without the failing rows every document is projected in its place.
  docs[3000].as_object().remove("b");
  docs[4500].as_object().remove("a");
  auto ok = p->execute_from_arcs(0, shared_rows(docs), resolve);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); i += 997) {
    auto alone = p->execute_from(0, {docs[i]}, resolve);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(text((*ok)[i]), text(alone->at(0))) << i;
  }
}

// ---- "$lookup" through the database handle ----

TEST(Lookup, OverNoDocumentsTheForeignCollectionIsNeitherResolvedNorCreated) {
  auto p = Pipeline::parse(parse_json(
      R"([{"$lookup": {"from": "other", "localField": "a", "foreignField": "a", "as": "m"}}])"));
  ASSERT_TRUE(p.has_value());
  LazyDatabase db;
  auto resolve = [&](std::string_view n) { return db.resolve(n); };
  EXPECT_EQ(outcome(p->execute_from(0, {}, resolve)), "[]");
  EXPECT_EQ(db.get()->list_collections(), std::vector<std::string>{});
  EXPECT_EQ(outcome(p->execute_from(0, docs_of(parse_json(R"([{"a":1}])")), resolve)),
            R"([{"a":1,"m":[]}])");
  EXPECT_EQ(db.get()->list_collections(), std::vector<std::string>{"other"});
}

TEST(Lookup, TheForeignNameGoesThroughTheHandlesNameCheck) {
  // A name that would form a path outside the data directory is refused
  // before any file is made.
  LazyDatabase db;
  auto resolve = [&](std::string_view n) { return db.resolve(n); };
  for (const char* from : {"../escape", "/tmp/escape", "a/b", "..", ".hidden"}) {
    Json stage = parse_json(
        R"([{"$lookup": {"from": "", "localField": "a", "foreignField": "a", "as": "m"}}])");
    stage.as_array()[0].as_object().find("$lookup")->set("from", from);
    auto p = Pipeline::parse(stage);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(outcome(p->execute_from(0, docs_of(parse_json(R"([{"a":1}])")), resolve)),
              "error: invalid query: invalid collection name: " + std::string(from));
  }
  // "$out" in the middle of a pipeline passes the documents on and touches
  // no collection (the aggregation entry writes only a last "$out", through
  // the same registry).
  auto out = Pipeline::parse(parse_json(R"([{"$out": "../escape"}, {"$count": "n"}])"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(outcome(out->execute_from(0, docs_of(parse_json("[{},{}]")), resolve)), R"([{"n":2}])");
  EXPECT_FALSE(std::filesystem::exists(db.dir() / "escape.wal"));
  EXPECT_FALSE(std::filesystem::exists(db.dir() / "escape.btree"));
  EXPECT_EQ(db.get()->list_collections(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halden::pipeline
