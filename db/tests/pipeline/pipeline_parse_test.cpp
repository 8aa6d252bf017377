// The pipeline parser: every message in check order (fixtures/parse_errors.json)
// and the stages it builds from valid input.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "pipeline/pipeline.h"
#include "pipeline_support.h"
#include "test_support.h"

namespace halden::pipeline {
namespace {

using test::fixture;
using test::parse_json;

// Each case is a pair: the pipeline JSON and the exact error text it must give. A pipeline with
// several faults must report the one the parser checks first, so the fixture's order decides which
// message wins.
TEST(PipelineParse, EveryMessageInCheckOrder) {
  const Json cases = fixture("parse_errors.json");
  // A missing or unreadable fixture gives null, so this stops the loop below from dereferencing a
  // null array pointer.
  ASSERT_TRUE(cases.get_array("cases") != nullptr);
  for (const Json& c : *cases.get_array("cases")) {
    const Json& pipeline = c.as_array()[0];
    const std::string expected(c.as_array()[1].as_string());
    auto r = Pipeline::parse(pipeline);
    // The assertion ends the test on the first case that parses, so error() below is only read
    // from a failed result.
    ASSERT_FALSE(r.has_value()) << json::write(pipeline);
    EXPECT_EQ(r.error().to_string(), expected) << json::write(pipeline);
  }
}

// Parses text that must be valid. On failure it records a non-fatal failure and returns a default
// Pipeline so the test can go on.
Pipeline parsed(const char* text) {
  auto r = Pipeline::parse(parse_json(text));
  // Google Test evaluates the streamed message only when the expectation fails, so error() is
  // never called on a successful result.
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
  return r ? std::move(*r) : Pipeline();
}

TEST(PipelineParse, AcceptedForms) {
  // An empty array is a valid pipeline with no stages.
  EXPECT_TRUE(parsed("[]").stages.empty());

  // "$match" keeps any value; "$limit" 0 and "$skip" 0 are valid.
  Pipeline p =
      parsed(R"([{"$match": 5}, {"$limit": 0}, {"$skip": 0}, {"$skip": 18446744073709551615}])");
  // "$match" keeps its value as written, so the number 5 writes back as "5". The largest 64-bit
  // unsigned value, 18446744073709551615, survives as a "$skip" count.
  ASSERT_EQ(p.stages.size(), 4u);
  EXPECT_EQ(json::write(std::get<stage::Match>(p.stages[0]).filter), "5");
  EXPECT_EQ(std::get<stage::Limit>(p.stages[1]).count, 0u);
  EXPECT_EQ(std::get<stage::Skip>(p.stages[3]).count, 18446744073709551615u);

  // "$unwind": the text form, and the object form whose preserve flag is not
  // a boolean (off).
  p = parsed(
      R"([{"$unwind": "$a.b"}, {"$unwind": {"path": "$t", "preserveNullAndEmptyArrays": "yes"}},
                {"$unwind": {"path": "$", "preserveNullAndEmptyArrays": true}}])");
  // The leading "$" is stripped, so "$a.b" becomes "a.b" and "$" becomes the empty path. The
  // preserve flag is set only by a JSON true; the text "yes" leaves it false.
  const auto& u0 = std::get<stage::Unwind>(p.stages[0]);
  const auto& u1 = std::get<stage::Unwind>(p.stages[1]);
  const auto& u2 = std::get<stage::Unwind>(p.stages[2]);
  EXPECT_EQ(u0.path, "a.b");
  EXPECT_FALSE(u0.preserve_null_and_empty_arrays);
  EXPECT_EQ(u1.path, "t");
  EXPECT_FALSE(u1.preserve_null_and_empty_arrays);
  EXPECT_EQ(u2.path, "");
  EXPECT_TRUE(u2.preserve_null_and_empty_arrays);

  // "$out" anywhere; "$count" of any text.
  p = parsed(R"([{"$out": "x"}, {"$count": ""}, {"$out": ""}])");
  EXPECT_EQ(std::get<stage::Out>(p.stages[0]).collection, "x");
  EXPECT_EQ(std::get<stage::Count>(p.stages[1]).field, "");
}

// In these cases, null gives no key. An object holding a "$"-prefixed key is one expression, even
// when other keys are plain. An object with no such key is compound, even when it is empty or has
// an empty key.
TEST(PipelineParse, GroupKeys) {
  const struct {
    const char* id;
    GroupKey::Kind kind;
  } cases[] = {
      {"null", GroupKey::Kind::None},
      {R"("$a.b")", GroupKey::Kind::One},
      {R"("a")", GroupKey::Kind::One},
      {"[1]", GroupKey::Kind::One},
      {"false", GroupKey::Kind::One},
      {R"({"$add": [1, 2]})", GroupKey::Kind::One},
      {R"({"x": 1, "$bogus": 2})", GroupKey::Kind::One},  // a literal object: one part
      {R"({"x": "$a", "y": {"$add": [1]}})", GroupKey::Kind::Compound},
      {R"({"": 1})", GroupKey::Kind::Compound},
      {"{}", GroupKey::Kind::Compound},
  };
  for (const auto& c : cases) {
    Pipeline p =
        parsed((std::string(R"([{"$group": {"n": {"$sum": 1}, "_id": )") + c.id + "}}]").c_str());
    ASSERT_EQ(p.stages.size(), 1u) << c.id;
    const auto& g = std::get<stage::Group>(p.stages[0]);
    EXPECT_EQ(g.key.kind(), c.kind) << c.id;
    ASSERT_EQ(g.accumulators.size(), 1u);
    EXPECT_EQ(g.accumulators[0].name, "n");
  }
  // "$" alone refers to the empty path.
  const Pipeline dollar = parsed(R"([{"$group": {"_id": "$"}}])");
  const auto& g = std::get<stage::Group>(dollar.stages[0]);
  EXPECT_TRUE(g.key.expression().is_field_ref());
  EXPECT_EQ(g.key.expression().path(), "");
  EXPECT_TRUE(g.accumulators.empty());
}

TEST(PipelineParse, LookupFieldPairs) {
  // In the first stage only ("x","y") survives: the entry 1 is not text, so its pair with "w" is
  // dropped, and "z" has no partner. With "foreignFields" absent, or with "localFields" not an
  // array, no pairs are made.
  Pipeline p =
      parsed(R"([{"$lookup": {"from": "c", "localField": "a", "foreignField": "b", "as": "m",
      "localFields": ["x", 1, "z"], "foreignFields": ["y", "w"]}},
      {"$lookup": {"from": "c", "localField": "a", "foreignField": "b", "as": "m", "localFields": ["x"]}},
      {"$lookup": {"from": "c", "localField": "a", "foreignField": "b", "as": "m",
       "localFields": "x", "foreignFields": ["y"]}}])");
  const auto& l0 = std::get<stage::Lookup>(p.stages[0]);
  EXPECT_EQ(l0.from, "c");
  EXPECT_EQ(l0.local_field, "a");
  EXPECT_EQ(l0.foreign_field, "b");
  EXPECT_EQ(l0.as, "m");
  ASSERT_EQ(l0.field_pairs.size(), 1u);
  EXPECT_EQ(l0.field_pairs[0], (std::pair<std::string, std::string>("x", "y")));
  EXPECT_TRUE(std::get<stage::Lookup>(p.stages[1]).field_pairs.empty());
  EXPECT_TRUE(std::get<stage::Lookup>(p.stages[2]).field_pairs.empty());
}

TEST(PipelineParse, DateHistogramExpands) {
  // "1h" becomes a fixed interval of 3600 seconds. The stage expands into a Group keyed by a
  // DateBucket expression, with one Count accumulator named "count" by default.
  Pipeline p = parsed(R"([{"$dateHistogram": {"field": "t", "interval": "1h"}}])");
  ASSERT_EQ(p.stages.size(), 1u);
  const auto& g = std::get<stage::Group>(p.stages[0]);
  EXPECT_EQ(g.key.kind(), GroupKey::Kind::One);
  EXPECT_EQ(g.key.expression().op(), Expression::Op::DateBucket);
  EXPECT_EQ(g.key.expression().interval(), DateInterval::fixed(3600));
  ASSERT_EQ(g.accumulators.size(), 1u);
  EXPECT_EQ(g.accumulators[0].name, "count");
  EXPECT_EQ(g.accumulators[0].accumulator.kind, AccumulatorKind::Count);

  // "min_doc_count": 0 inserts a DateBucketFill stage right after the group, so two input stages
  // become three. "count_field" renames the count to "n", which stays ahead of the user's
  // accumulators. The user's "_id" accumulator is dropped.
  p = parsed(R"([{"$dateHistogram": {"field": "t", "interval": "month", "min_doc_count": 0,
      "count_field": "n", "accumulators": {"s": {"$sum": "$v"}, "_id": {"$max": "$v"}}}}, {"$limit": 1}])");
  ASSERT_EQ(p.stages.size(), 3u);
  const auto& g2 = std::get<stage::Group>(p.stages[0]);
  ASSERT_EQ(g2.accumulators.size(), 2u);  // the "_id" output cannot replace the bucket
  EXPECT_EQ(g2.accumulators[0].name, "n");
  EXPECT_EQ(g2.accumulators[1].name, "s");
  const auto& fill = std::get<stage::DateBucketFill>(p.stages[1]);
  EXPECT_EQ(fill.id_field, "_id");
  EXPECT_EQ(fill.interval, DateInterval::month());
  EXPECT_EQ(fill.count_field, "n");
  EXPECT_TRUE(std::holds_alternative<stage::Limit>(p.stages[2]));

  // Only the unsigned integer 0 asks for the fill.
  for (const char* count : {"1", R"("0")", "0.0", "-1", "null"}) {
    const std::string text =
        std::string(R"([{"$dateHistogram": {"field": "t", "interval": "1d", "min_doc_count": )") +
        count + "}}]";
    EXPECT_EQ(parsed(text.c_str()).stages.size(), 1u) << count;
  }
}

TEST(PipelineParse, TimeSeriesStages) {
  Pipeline p = parsed(R"([
    {"$ohlcv": {"time": "t", "price": "p", "interval": "5m", "volume": "v", "symbol": 5, "fill": "previous"}},
    {"$ohlcv": {"time": "t", "price": "p", "interval": "1y", "fill": 7}},
    {"$densify": {"field": "t", "partitionByFields": ["g"], "range": {"step": 2.5, "bounds": [1, 1]}}},
    {"$densify": {"field": "t", "range": {"step": 1, "unit": "hour", "bounds": [86400000, "2024-01-02"]}}},
    {"$densify": {"field": "t", "range": {"step": 1, "unit": 5, "bounds": "partition"}}},
    {"$fill": {"partitionBy": null, "sortBy": {"t": 1}, "output": {"a": {"method": "linear"}, "b": {"value": null}, "c": {"method": "locf"}}}}])");
  ASSERT_EQ(p.stages.size(), 6u);
  // "5m" becomes 300 seconds. A symbol that is not text (5) is dropped. "previous" turns fill on,
  // and the number 7 leaves it off.
  const auto& o = std::get<stage::Ohlcv>(p.stages[0]);
  EXPECT_EQ(o.interval, DateInterval::fixed(300));
  EXPECT_EQ(o.volume, std::optional<std::string>("v"));
  EXPECT_EQ(o.symbol, std::nullopt);
  EXPECT_TRUE(o.fill);
  EXPECT_FALSE(std::get<stage::Ohlcv>(p.stages[1]).fill);

  // Equal bounds [1, 1] are kept as given. Unit "hour" gives 3600000 ms. A text bound is turned
  // into epoch milliseconds, while a numeric bound is kept as the number. A numeric unit leaves
  // unit_ms empty. "partition" selects partition bounds.
  const auto& d = std::get<stage::Densify>(p.stages[2]);
  EXPECT_EQ(d.partition_by_fields, std::vector<std::string>{"g"});
  EXPECT_EQ(d.step, 2.5);
  EXPECT_EQ(d.bounds, stage::Densify::Bounds::Range);
  EXPECT_EQ(d.lo, 1);
  EXPECT_EQ(d.hi, 1);
  const auto& dated = std::get<stage::Densify>(p.stages[3]);
  EXPECT_EQ(dated.unit_ms, 3600000.0);
  EXPECT_EQ(dated.lo, 86400000.0);
  EXPECT_EQ(dated.hi, 1704153600000.0);
  EXPECT_EQ(std::get<stage::Densify>(p.stages[4]).unit_ms, std::nullopt);
  EXPECT_EQ(std::get<stage::Densify>(p.stages[4]).bounds, stage::Densify::Bounds::Partition);

  // A null "partitionBy" means no partition. The outputs keep their written order a, b, c, and
  // "value": null is kept as an explicit null fill value.
  const auto& f = std::get<stage::Fill>(p.stages[5]);
  EXPECT_FALSE(f.partition_by.has_value());
  ASSERT_EQ(f.output.size(), 3u);
  EXPECT_EQ(f.output[0].second.kind, stage::FillMethod::Kind::Linear);
  EXPECT_EQ(f.output[1].second.kind, stage::FillMethod::Kind::Value);
  EXPECT_TRUE(f.output[1].second.value.is_null());
  EXPECT_EQ(f.output[2].second.kind, stage::FillMethod::Kind::Locf);
}

TEST(PipelineParse, FacetsNestTheirPipelines) {
  Pipeline p =
      parsed(R"([{"$facet": {"b": [{"$limit": 1}, {"$lookup": {"from": "c", "localField": "a",
      "foreignField": "a", "as": "m"}}], "a": []}}])");
  const auto& f = std::get<stage::Facet>(p.stages[0]);
  // Facet names keep their written order ("b" before "a"), not sorted order, and pipelines[i]
  // belongs to names[i]. An empty array gives an empty sub-pipeline.
  EXPECT_EQ(f.names, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(f.pipelines.size(), 2u);
  EXPECT_EQ(f.pipelines[0].stages.size(), 2u);
  EXPECT_TRUE(f.pipelines[1].stages.empty());
}

}  // namespace
}  // namespace halden::pipeline
