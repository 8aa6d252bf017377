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
  // Nine draws give eight kinds plus a repeat of the integer kind: integers -3..3, quarter steps
  // 0..9.75, booleans, one-letter texts, date-like texts, one object with its keys in either
  // order, and small integers 0..2 that make ties and repeats likely.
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

// Each entry is a complete accumulator object ending in '}', which window_spec relies on; the last
// one feeds an expression rather than a plain field path.
const char* const kAccumulators[] = {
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

// {"output": {"o": <acc with "window": {"documents": <frame>}>}}
std::string window_spec(const std::string& acc, const std::string& frame) {
  // The window clause goes just before the accumulator's closing brace: {"$sum": "$x"} with frame
  // ["unbounded", "current"] becomes {"output": {"o": {"$sum": "$x", "window": {"documents":
  // ["unbounded", "current"]}}}}.
  return R"({"output": {"o": )" +
         std::string(acc).insert(acc.size() - 1, R"(, "window": {"documents": )" + frame + "}") +
         "}}";
}

std::vector<Json> random_rows(std::mt19937_64& rng, std::size_t n) {
  std::vector<Json> docs;
  for (std::size_t i = 0; i < n; ++i) {
    Json d = Json::object();
    // About one row in six has no "x" at all, so every accumulator also meets a missing input.
    if (rng() % 6 != 0) d.set("x", random_value(rng));
    docs.push_back(std::move(d));
  }
  return docs;
}

TEST(WindowColumns, OnePassColumnsEqualPerRowRecomputation) {
  const auto& accumulators = kAccumulators;
  const char* frames[] = {R"(["unbounded", "current"])", R"(["unbounded", "unbounded"])"};
  std::mt19937_64 rng(15);
  for (int round = 0; round < 300; ++round) {
    // n runs from 0 to 11, so empty partitions are checked too.
    const std::size_t n = rng() % 12;
    const std::vector<Json> docs = random_rows(rng, n);
    std::vector<const Json*> rows;
    // rows points into docs, which must stay alive and unchanged while the columns are computed.
    for (const Json& d : docs) rows.push_back(&d);
    for (const char* acc : accumulators) {
      for (const char* frame : frames) {
        const std::string spec = window_spec(acc, frame);
        auto stage = parse_set_window_fields(parse_json(spec));
        ASSERT_TRUE(stage.has_value()) << spec << ": " << stage.error().to_string();
        const WindowOutput& out = stage->outputs[0];
        // The two calls differ only in the last flag; the columns they return must serialize to
        // the same text.
        const std::vector<Json> fast = window_detail::output_column(rows, {}, *stage, out, false);
        const std::vector<Json> slow = window_detail::output_column(rows, {}, *stage, out, true);
        ASSERT_EQ(fast.size(), n);
        EXPECT_EQ(json::write(Json(fast)), json::write(Json(slow))) << spec;
      }
    }
  }
}

TEST(WindowColumns, EveryFrameEqualsAFoldOfItsDocuments) {
  // Overlapping frames are folded from each row's input read once; the result
  // must equal feeding the frame's documents one by one.
  std::mt19937_64 rng(16);
  // Draws 0..6 give the offset k - 3 (-3..3) and store it in `at`; 7 and 8 leave `at` untouched
  // and give "current" and "unbounded", whose offsets the test then ignores.
  auto bound = [&](std::int64_t& at) -> std::string {
    const std::uint64_t k = rng() % 9;
    if (k == 7) return R"("current")";
    if (k == 8) return R"("unbounded")";
    at = static_cast<std::int64_t>(k) - 3;
    return std::to_string(at);
  };
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = rng() % 10;
    const std::vector<Json> docs = random_rows(rng, n);
    std::vector<const Json*> rows;
    for (const Json& d : docs) rows.push_back(&d);
    std::int64_t lo_at = 0, hi_at = 0;
    // One frame per round is shared by every accumulator, and lo may lie above hi, which leaves
    // some frames empty.
    const std::string lo = bound(lo_at), hi = bound(hi_at);
    for (const char* acc : kAccumulators) {
      const std::string spec = window_spec(acc, "[" + lo + ", " + hi + "]");
      auto stage = parse_set_window_fields(parse_json(spec));
      ASSERT_TRUE(stage.has_value()) << spec;
      const WindowOutput& out = stage->outputs[0];
      const std::vector<Json> column = window_detail::output_column(rows, {}, *stage, out, false);
      ASSERT_EQ(column.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto row = static_cast<std::int64_t>(i);
        // With "unbounded" the frame starts at row 0; otherwise it starts at the current row or at
        // row plus the offset, which may fall outside the partition.
        const std::int64_t first = lo == R"("unbounded")" ? 0
                                   : lo == R"("current")" ? row
                                                          : row + lo_at;
        const std::int64_t last = hi == R"("unbounded")" ? static_cast<std::int64_t>(n) - 1
                                  : hi == R"("current")" ? row
                                                         : row + hi_at;
        // Each row folds from a fresh state, the row-by-row reference the one-pass column must
        // match.
        AccumulatorState state = init_accumulator_state(out.accumulator);
        // The loop clamps the bounds to 0..n-1: with n = 5, row 1 and frame [-3, -2] give first -2
        // and last -1, so nothing is folded and the expected value is the finalized empty state.
        for (std::int64_t r = std::max<std::int64_t>(first, 0);
             r <= std::min<std::int64_t>(last, static_cast<std::int64_t>(n) - 1); ++r) {
          update_accumulator(state, out.accumulator, docs[static_cast<std::size_t>(r)]);
        }
        EXPECT_EQ(json::write(column[i]), json::write(finalize_accumulator(std::move(state))))
            << spec << " row " << i;
      }
    }
  }
}

// Rows 1 ("x"), 3 (no t) and 5 (a date text) have no position without a unit, so they are left out
// of the plain list.
TEST(WindowColumns, RangePositionsSkipRowsWithoutOneAndKeepRowOrderOnTies) {
  const Json rows_json = parse_json(
      R"([{"t": 3}, {"t": "x"}, {"t": 1.5}, {}, {"t": 3}, {"t": "2024-01-01T00:00:01Z"}, {"t": 2.9}])");
  std::vector<const Json*> rows;
  for (const Json& r : rows_json.as_array()) rows.push_back(&r);
  std::string plain, dated;
  // Each entry is written as row@position, so both order and value are compared as text.
  for (const RangePosition& p : window_range_positions(rows, "t", false)) {
    plain += std::to_string(p.row) + "@" + json::write(Json(p.position)) + " ";
  }
  for (const RangePosition& p : window_range_positions(rows, "t", true)) {
    dated += std::to_string(p.row) + "@" + json::write(Json(p.position)) + " ";
  }
  // Positions ascend; rows 0 and 4 tie at 3.0 and stay in row order.
  EXPECT_EQ(plain, "2@1.5 6@2.9 0@3.0 4@3.0 ");
  // With a unit: integers are milliseconds, other numbers their integer part,
  // date texts their instant.
  EXPECT_EQ(dated, "2@1.0 6@2.0 0@3.0 4@3.0 5@1704067201000.0 ");
}

}  // namespace
}  // namespace halden::pipeline
