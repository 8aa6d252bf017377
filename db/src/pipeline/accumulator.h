// Accumulators: the ten operators that fold the values one expression takes
// over a set of documents into one JSON value. "$group" keeps one running
// state per group and accumulator (group.h), "$dateHistogram" builds its count
// and extra outputs from them, and "$setWindowFields" folds each window frame
// with them (window.h). Every caller follows the same rules.
//
// ---- Compiling (`parse_accumulator`), checks in this order ----
//   1. not an object: "accumulator must be an object";
//   2. not exactly one key: "accumulator must have exactly one operator";
//   3. the key, compared exactly: "$sum", "$avg", "$min", "$max", "$first",
//      "$last", "$push", "$addToSet" compile their value with
//      `parse_expression` (its failure returned unchanged); "$count" ignores
//      its value; "$percentile" goes to `parse_percentile_accumulator`; any
//      other key: "unknown accumulator: <key>".
// "$percentile" (`parse_percentile_accumulator`), in this order:
//   not an object: "$percentile must be an object: { input, p: [...] }";
//   no "input": "$percentile requires 'input'" (then "input" is compiled);
//   "p" missing or not an array: "$percentile requires 'p' as an array of numbers";
//   "p" empty: "$percentile 'p' array must not be empty";
//   an element without a numeric view: "$percentile 'p' values must be numbers";
//   an element outside [0, 1]: "$percentile 'p' values must be in [0, 1], got <v>"
//   (v as the shortest decimal text of the double, without exponent, integral
//   values without a fraction: 1.5, 2, -0.25). Other keys are ignored.
// Every message is carried by `Error::InvalidPipeline`.
//
// ---- Inputs ----
// "$min", "$max", "$first", "$last", "$push", "$addToSet" read their value with
// `Expression::eval_ref` (a missing field reads as null); "$sum", "$avg" and
// "$percentile" read the numeric view with `Expression::eval_num`: only JSON
// numbers count, everything else (numeric texts included) leaves the state as
// it was. "$count" reads nothing.
//
// ---- Updates and final values ----
//   "$sum"       total += x (double)          -> number rule; 0 when nothing seen
//   "$avg"       total += x, count += 1        -> null for count 0, else total/count
//   "$min"/"$max" null and missing never take part; the value whose IndexValue
//                orders strictly before (after) the held one replaces it, so of
//                equal keys the first seen stays -> the value, null when none
//   "$count"     count += 1 per document       -> unsigned integer
//   "$first"     the first document's value (null when missing) fixes it
//   "$last"      every document's value replaces it   -> null when none fed
//   "$push"      appended                      -> array in feed order
//   "$addToSet"  appended unless JSON-equal to a kept value (1 and 1.0 differ;
//                objects compare regardless of key order)
//   "$percentile" finite numeric inputs collected; at the end sorted and
//                interpolated (`percentile_values`); one null per p when none
// The number rule is `number_to_value` (expression.h). A state owns copies of
// what it keeps and never points into a document.
//
// ---- Threads ----
// Accumulators are immutable and may be shared; a state belongs to its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pipeline/expression.h"
#include "storage/value.h"

namespace halden::pipeline {

// The operators, in this order.
enum class AccumulatorKind : std::uint8_t {
  Sum,
  Avg,
  Min,
  Max,
  Count,
  First,
  Last,
  Push,
  AddToSet,
  Percentile,
};

struct Accumulator {
  AccumulatorKind kind = AccumulatorKind::Count;
  Expression input;       // the literal null for "$count"
  std::vector<double> p;  // "$percentile" only: at least one, each in [0, 1]
};

// One output of "$group" (or of a "$dateHistogram"): the field it writes and
// its accumulator.
struct NamedAccumulator {
  std::string name;
  Accumulator accumulator;
};

// The running state of one accumulator over one group or window frame. Only
// the members of its kind are used.
struct AccumulatorState {
  AccumulatorKind kind = AccumulatorKind::Count;
  double total = 0;            // "$sum", "$avg"
  std::uint64_t count = 0;     // "$avg", "$count"
  bool held = false;           // "$min", "$max", "$first", "$last": a value is held
  Json value;                  // ... that value
  IndexValue key;              // "$min", "$max": its IndexValue
  std::vector<Json> list;      // "$push", "$addToSet"
  std::vector<double> p;       // "$percentile": a copy of the accumulator's p
  std::vector<double> values;  // "$percentile": the finite inputs
};

Result<Accumulator> parse_accumulator(const Json& spec);
Result<Accumulator> parse_percentile_accumulator(const Json& spec);

AccumulatorState init_accumulator_state(const Accumulator& acc);
// Feeds one document. Never fails.
void update_accumulator(AccumulatorState& state, const Accumulator& acc, const Json& doc);
// True for the kinds whose update reads only the numeric view of the input
// ("$sum", "$avg", "$percentile") or nothing at all ("$count").
bool numeric_input_only(AccumulatorKind kind) noexcept;
// `update_accumulator` for such a kind with the input's numeric view already
// read (`x`: nothing when the input has none), so that a caller feeding one
// document to many states (overlapping window frames) reads it only once.
void update_accumulator_num(AccumulatorState& state, std::optional<double> x);
// The final value; consumes the state.
Json finalize_accumulator(AccumulatorState state);

// The percentiles of `sorted` (ascending, at least one value) for each p, by
// linear interpolation between the closest ranks, under the number rule.
Json percentile_values(std::span<const double> sorted, std::span<const double> p);

}  // namespace halden::pipeline
