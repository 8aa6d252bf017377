/*
 * Tests the $project and $addFields stages end to end: a spec is parsed into entries, $project
 * derives an inclusion or exclusion mode from those entries, and exec_project or exec_add_fields
 * rewrites the documents. The cases cover a JSON fixture of single-document expectations, keeping
 * the count and order of documents, how the mode follows the entries, parse error messages, the
 * limit on padding arrays through computed paths, and how remove_projected_path walks nested
 * values.
 */
#include "pipeline/projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline_support.h"

namespace halden::pipeline {
namespace {

using test::parse_json;
using test::text;

// Runs one stage of the fixture's kind over `docs`.
Result<std::vector<Json>> run_stage(std::string_view stage, const Json& spec,
                                    std::vector<Json> docs) {
  // Every stage name other than "$project" runs as $addFields. In the $project branch the mode is
  // derived from the parsed entries before execution, so a spec that fails to parse returns its
  // error through HALDEN_TRY before any document is touched.
  if (stage == "$project") {
    const ProjectionList entries = HALDEN_TRY(parse_project(spec));
    return exec_project(std::move(docs), projection_mode(entries), entries);
  }
  // Named expressions keep the spec's member order, as ParseErrors checks with "b" before "a", so
  // fields are added in the order written.
  return exec_add_fields(std::move(docs), HALDEN_TRY(parse_named_expressions(spec.as_object())));
}

TEST(ProjectionTest, FixtureCases) {
  const Json fixture = test::fixture("projections.json");
  // Each case is an array of stage name, spec, one input document and the expected output.
  const JsonArray& cases = *fixture.get_array("cases");
  // The size floor makes the test fail if the fixture loads with few or no cases, which would
  // otherwise let the loop pass without checking anything.
  ASSERT_GT(cases.size(), 30u);
  for (const Json& c : cases) {
    const std::string_view stage = c.at(0)->as_string();
    // The trace names the stage, spec and input, so a failure inside the loop identifies its case.
    SCOPED_TRACE(std::string(stage) + " " + text(*c.at(1)) + " on " + text(*c.at(2)));
    auto out = run_stage(stage, *c.at(1), {*c.at(2)});
    // ASSERT ends the test at the first case that errors and prints the error text.
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(out->size(), 1u);
    // Outputs are compared as compact JSON text, so the member order of the result matters as well
    // as its content.
    EXPECT_EQ(text(out->front()), text(*c.at(3)));
  }
}

// Documents with _id 0 to 4 pass through both stages, and output i must carry _id i, so any
// reordering, loss or duplication shows. For i = 3, $project gives {"_id":3,"v":13} and keeps _id
// without listing it, and $addFields gives {"_id":3,"v":6}.
TEST(ProjectionTest, StagesKeepTheNumberAndOrderOfDocuments) {
  std::vector<Json> docs;
  for (int i = 0; i < 5; ++i) docs.push_back(parse_json(R"({"_id": )" + std::to_string(i) + "}"));
  // run_stage takes the vector by value, so each stage receives its own copy and the second stage
  // still sees the original documents.
  auto projected = run_stage("$project", parse_json(R"({"v": {"$add": ["$_id", 10]}})"), docs);
  ASSERT_TRUE(projected.has_value());
  auto added = run_stage("$addFields", parse_json(R"({"v": {"$multiply": ["$_id", 2]}})"), docs);
  ASSERT_TRUE(added.has_value());
  ASSERT_EQ(projected->size(), 5u);
  ASSERT_EQ(added->size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(text((*projected)[static_cast<std::size_t>(i)]),
              R"({"_id":)" + std::to_string(i) + R"(,"v":)" + std::to_string(i + 10) + "}");
    EXPECT_EQ(text((*added)[static_cast<std::size_t>(i)]),
              R"({"_id":)" + std::to_string(i) + R"(,"v":)" + std::to_string(2 * i) + "}");
  }
}

// From the table: an empty spec, only _id set to 1 or 0, or _id 1 with 0 elsewhere gives
// Exclusion. A non-_id field set to 1 or true gives Inclusion even beside a 0. A field reference
// on _id gives Inclusion, and so does _id set to 2.
TEST(ProjectionTest, ModeFollowsTheEntries) {
  const std::pair<const char*, ProjectionMode> cases[] = {
      {"{}", ProjectionMode::Exclusion},
      {R"({"_id": 1})", ProjectionMode::Exclusion},
      {R"({"_id": 1, "a": 0})", ProjectionMode::Exclusion},
      {R"({"_id": 0})", ProjectionMode::Exclusion},
      {R"({"a": 1, "b": 0})", ProjectionMode::Inclusion},
      {R"({"a": 0, "b": true})", ProjectionMode::Inclusion},
      {R"({"_id": "$x"})", ProjectionMode::Inclusion},
      {R"({"a": 0, "_id": 2})", ProjectionMode::Inclusion},
  };
  for (const auto& [spec, mode] : cases) {
    // The parse result is dereferenced without a check, so every spec in the table must parse.
    EXPECT_EQ(projection_mode(*parse_project(parse_json(spec))), mode) << spec;
  }
}

TEST(ProjectionTest, ParseErrors) {
  // Parsing stops at the first bad expression. In the fourth spec the error reported is b's $add,
  // not c's $mod.
  const std::pair<const char*, const char*> project[] = {
      {"[]", "$project must be an object"},
      {"1", "$project must be an object"},
      {R"("a")", "$project must be an object"},
      {R"({"a": 1, "b": {"$add": 1}, "c": {"$mod": [1]}})", "$add requires an array"},
      {R"({"a": {"$cond": [1, 2]}})",
       "$cond requires array [if,then,else] or object {if,then,else}"},
  };
  for (const auto& [spec, message] : project) {
    auto r = parse_project(parse_json(spec));
    ASSERT_FALSE(r.has_value()) << spec;
    // Every message carries the "invalid pipeline: " prefix ahead of the specific text.
    EXPECT_EQ(r.error().to_string(), std::string("invalid pipeline: ") + message) << spec;
  }
  // The same rule holds for named expressions: y's $split is reported and z's $trim is not.
  auto named = parse_named_expressions(
      parse_json(R"({"x": 1, "y": {"$split": "a"}, "z": {"$trim": {}}})").as_object());
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().to_string(), "invalid pipeline: $split requires an array");
  // "b" may refer to "$a" although "a" is defined after it. Both entries parse and keep their
  // written order.
  auto ok = parse_named_expressions(parse_json(R"({"b": "$a", "a": 1})").as_object());
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].first, "b");
  EXPECT_TRUE((*ok)[0].second.is_field_ref());
  EXPECT_EQ((*ok)[1].first, "a");
}

// A computed field that would pad an array past a million elements fails the
// stage with a clear message instead of allocating without bound.
TEST(ProjectionTest, RefusesToGrowAnArrayPastTheLimit) {
  // The array holds two elements, so any index past 1 forces padding.
  const Json doc = parse_json(R"({"_id": 1, "a": [1, 2]})");
  // Index 99999999999 is far above the limit. The stage must fail with InvalidPipeline instead of
  // padding.
  auto added = run_stage("$addFields", parse_json(R"({"a.99999999999": 1})"), {doc});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), ErrorKind::InvalidPipeline);
  EXPECT_EQ(added.error().to_string(),
            "invalid pipeline: $addFields cannot write 'a.99999999999': an array may not grow "
            "past 1000000 elements");
  // Writing index 1000000 would need 1000001 elements, one more than allowed, so $project refuses
  // it. This places the boundary exactly at the limit.
  auto projected = run_stage("$project", parse_json(R"({"a": 1, "a.1000000": "x"})"), {doc});
  ASSERT_FALSE(projected.has_value());
  EXPECT_EQ(projected.error().to_string(),
            "invalid pipeline: $project cannot write 'a.1000000': an array may not grow past "
            "1000000 elements");
  // Up to the limit the array is padded as before.
  auto padded = run_stage("$addFields", parse_json(R"({"a.999999": 1})"), {doc});
  // Index 999999 needs exactly 1000000 elements, which is allowed, so the two-element array is
  // padded up to that size.
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->front().get("a")->size(), 1000000u);
}

// remove_projected_path descends through objects only. Stepping into an array by index ("a.b.0.c")
// or by name ("a.b.c"), passing through a scalar ("g.h"), or starting from an absent field ("x.y")
// leaves the document unchanged.
TEST(ProjectionTest, RemoveProjectedPathEntersObjectsOnly) {
  Json doc = parse_json(R"({"a": {"b": [{"c": 1}], "d": {"e": 1, "f": 2}}, "g": 3})");
  remove_projected_path(doc, "a.b.0.c");
  remove_projected_path(doc, "a.b.c");
  remove_projected_path(doc, "g.h");
  remove_projected_path(doc, "x.y");
  EXPECT_EQ(text(doc), R"({"a":{"b":[{"c":1}],"d":{"e":1,"f":2}},"g":3})");
  // A path that reaches its last member through objects alone removes that member. A single
  // segment such as "g" removes a top-level field.
  remove_projected_path(doc, "a.d.e");
  remove_projected_path(doc, "g");
  EXPECT_EQ(text(doc), R"({"a":{"b":[{"c":1}],"d":{"f":2}}})");
  // A root that is not an object is left as it is.
  Json scalar(5);
  remove_projected_path(scalar, "a");
  EXPECT_EQ(text(scalar), "5");
}

}  // namespace
}  // namespace halden::pipeline
