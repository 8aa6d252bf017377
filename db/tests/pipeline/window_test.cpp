// Window functions: the columns computed in one pass for the frames
// [unbounded, current] and [unbounded, unbounded] equal the values folded
// row by row from a fresh state, for every accumulator over random
// partitions. The stage's behaviour over documents is in fixtures/windows.json.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pipeline/window.h"
#include "test_support.h"

namespace halden::pipeline {
namespace {

using test::parse_json;

// A random value of every kind the accumulators treat differently.
Json random_value(std::mt19937_64& rng) {
  switch (rng() % 9) {
    case 0:
      return Json();
    case 1:
      return Json(static_cast<long long>(rng() % 7) - 3);
    case 2:
      return Json(static_cast<double>(rng() % 40) / 4.0);
    case 3:
      return Json(rng() % 2 == 0);
    case 4:
      return Json(std::string(1, static_cast<char>('a' + rng() % 3)));
    case 5:
      return Json("2024-01-0" + std::to_string(1 + rng() % 3));
    case 6:
      return parse_json(rng() % 2 ? R"({"a":1,"b":2})" : R"({"b":2,"a":1})");
    case 7:
      return parse_json("[1, 2]");
    default:
      return Json(static_cast<long long>(rng() % 3));
  }
}

TEST(WindowColumns, OnePassColumnsEqualPerRowRecomputation) {
  const char* accumulators[] = {
      R"({"$sum": "$x"})",
      R"({"$avg": "$x"})",
      R"({"$min": "$x"})",
      R"({"$max": "$x"})",
      R"({"$count": {}})",
      R"({"$first": "$x"})",
      R"({"$last": "$x"})",
      R"({"$push": "$x"})",
      R"({"$addToSet": "$x"})",
      R"({"$percentile": {"input": "$x", "p": [0, 0.5, 0.9]}})",
      R"({"$sum": {"$multiply": ["$x", 2]}})",
  };
  const char* frames[] = {R"(["unbounded", "current"])", R"(["unbounded", "unbounded"])"};
  std::mt19937_64 rng(15);
  for (int round = 0; round < 300; ++round) {
    std::vector<Json> docs;
    const std::size_t n = rng() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      Json d = Json::object();
      if (rng() % 6 != 0) d.set("x", random_value(rng));
      docs.push_back(std::move(d));
    }
    std::vector<const Json*> rows;
    for (const Json& d : docs) rows.push_back(&d);
    for (const char* acc : accumulators) {
      for (const char* frame : frames) {
        const std::string spec =
            std::string(R"({"output": {"o": )") +
            std::string(acc).insert(std::string(acc).size() - 1,
                                    std::string(R"(, "window": {"documents": )") + frame + "}") +
            "}}";
        auto stage = parse_set_window_fields(parse_json(spec));
        ASSERT_TRUE(stage.has_value()) << spec << ": " << stage.error().to_string();
        const WindowOutput& out = stage->outputs[0];
        const std::vector<Json> fast = window_detail::output_column(rows, {}, *stage, out, false);
        const std::vector<Json> slow = window_detail::output_column(rows, {}, *stage, out, true);
        ASSERT_EQ(fast.size(), n);
        EXPECT_EQ(json::write(Json(fast)), json::write(Json(slow))) << spec;
      }
    }
  }
}

TEST(WindowColumns, RangePositionsSkipRowsWithoutOneAndKeepRowOrderOnTies) {
  const Json rows_json = parse_json(
      R"([{"t": 3}, {"t": "x"}, {"t": 1.5}, {}, {"t": 3}, {"t": "2024-01-01T00:00:01Z"}, {"t": 2.9}])");
  std::vector<const Json*> rows;
  for (const Json& r : rows_json.as_array()) rows.push_back(&r);
  std::string plain, dated;
  for (const RangePosition& p : window_range_positions(rows, "t", false)) {
    plain += std::to_string(p.row) + "@" + json::write(Json(p.position)) + " ";
  }
  for (const RangePosition& p : window_range_positions(rows, "t", true)) {
    dated += std::to_string(p.row) + "@" + json::write(Json(p.position)) + " ";
  }
  EXPECT_EQ(plain, "2@1.5 6@2.9 0@3.0 4@3.0 ");
  // With a unit: integers are milliseconds, other numbers their integer part,
  // date texts their instant.
  EXPECT_EQ(dated, "2@1.0 6@2.0 0@3.0 4@3.0 5@1704067201000.0 ");
}

}  // namespace
}  // namespace halden::pipeline
