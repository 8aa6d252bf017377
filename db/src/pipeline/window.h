// Window functions: the "$setWindowFields" stage. Documents are divided into
// partitions, each partition is put in sort order, and every output field of a
// row is computed from its partition: an accumulator (accumulator.h) over a
// frame of neighbouring rows chosen by position or by a range of sort values,
// the row's rank or number, or an expression read a fixed number of rows away.
// The number of documents never changes.
//
// ---- Grammar (`parse_set_window_fields`), checks in this order ----
//   1. not an object: "$setWindowFields must be an object";
//   2. "partitionBy": absent or null: one partition; else `parse_expression`;
//   3. "sortBy": absent: empty; else `parse_sort` (its own messages);
//   4. "output" absent or not an object: "$setWindowFields requires an 'output'
//      object"; empty: "$setWindowFields 'output' must define at least one field";
//   5. each (name, spec) of "output" in order:
//      not an object: "$setWindowFields output '<name>' must be an object";
//      "window" present: the frame is read first (grammar below), whatever the
//      operator; every other key is an operator key: two give "... output
//      '<name>' must have exactly one operator", none "... output '<name>' has
//      no operator"; "$rank", "$denseRank", "$documentNumber", "$shift" with an
//      empty sortBy: "$setWindowFields '<op>' requires 'sortBy'"; "$shift":
//      not an object "$shift must be an object { output, by, default? }", no
//      "output" "$shift requires 'output'", "by" not an integer within i64
//      "$shift requires integer 'by'", "default" copied (null when absent);
//      any other key: `parse_accumulator` of {key: value} ("unknown
//      accumulator: <key>" for a key that is none);
//   6. a range frame anywhere needs exactly one ascending sortBy field, else
//      "a range window requires exactly one ascending sortBy field".
// Frame ("window"): not an object "window must be an object"; "range" first:
// not a two-element array "window 'range' must be a [lo, hi] pair", a text
// "unit" must be a fixed unit ("window unit '<u>' not supported (fixed units
// only: millisecond/second/minute/hour/day/week)"), then lo and hi
// (`parse_range_bound`); else "documents": not an array, or neither key:
// "window must be { documents: [lo, hi] } or { range: [lo, hi], unit? }", not
// two elements "window 'documents' must be a [lo, hi] pair", then lo and hi
// (`parse_window_bound`). Bounds: "unbounded", "current", an integer offset
// (documents) or any number (range); other texts give "window bound must be a
// number, \"unbounded\" or \"current\", got \"<text>\"" (range: "range bound
// ..."), anything else "window bound must be an integer offset or
// \"unbounded\"/\"current\"" (range: "range bound must be a number or
// \"unbounded\"/\"current\""). lo above hi is valid and gives an empty frame.
// Every message is carried by `Error::InvalidPipeline`.
//
// ---- Execution (`exec_set_window_fields`) ----
//   1. Partitions: the IndexValue of partitionBy's value (Null without one, for
//      a missing field and for null). Partition keys are compared as
//      IndexValues, so 1 and 1.0 form one partition, as do two texts naming the
//      same date. Partitions keep their first-appearance order, rows their
//      input order.
//   2. Each partition is sorted stably by sortBy (the document sort's keys and
//      comparator, each row's keys computed once and reused for the ranks).
//   3. rank / dense rank / document number: peers are rows with equal sort keys;
//      1, 1, 3 / 1, 1, 2 / 1, 2, 3, as unsigned integers.
//   4. $shift: the row `by` places away (eval of "output" there; a missing
//      field there is null), or a copy of the default beyond the partition.
//   5. Accumulators: documents frames [start, end] clipped to the partition
//      (offset additions saturate); range frames over the rows that have a
//      position (the numeric view of the sort field, or with a unit its epoch
//      milliseconds), found by bisection; a row without a position gets null.
//      Empty frames give the accumulator's empty value. The two common frames,
//      [unbounded, current] and [unbounded, unbounded], cost one pass over the
//      partition (a running state, or one state for all rows); every other
//      frame is folded from a fresh state per row.
//   6. All values of a partition are computed from the documents as they were
//      when the stage began, then written with `set_field`, output by output.
//   7. Result: partition after partition, each in sorted order.
// A write that would pad an array past the field-path growth limit
// (field_path.h) fails the stage with `Error::InvalidPipeline` instead of
// allocating without bound; nothing else can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "base/json.h"
#include "collection/query.h"
#include "pipeline/accumulator.h"
#include "pipeline/expression.h"
#include "storage/value.h"

namespace halden::pipeline {

struct WindowBound {
  enum class Kind : std::uint8_t { Unbounded, Current, Offset };
  Kind kind = Kind::Unbounded;
  std::int64_t offset = 0;
};

struct RangeBound {
  enum class Kind : std::uint8_t { Unbounded, Current, Value };
  Kind kind = Kind::Unbounded;
  double value = 0;
};

struct WindowFrame {
  enum class Kind : std::uint8_t { Documents, Range };
  Kind kind = Kind::Documents;
  WindowBound lo, hi;             // documents
  RangeBound range_lo, range_hi;  // range
  std::optional<double> unit_ms;  // range: the length of its unit
};

struct WindowOutput {
  enum class Op : std::uint8_t { Accumulator, Rank, DenseRank, DocumentNumber, Shift };
  std::string path;
  Op op = Op::Accumulator;
  Accumulator accumulator;  // Accumulator
  WindowFrame frame;        // Accumulator
  Expression shift_output;  // Shift
  std::int64_t shift_by = 0;
  Json shift_default;
};

struct SetWindowFields {
  std::optional<Expression> partition_by;
  SortSpec sort_by;
  std::vector<WindowOutput> outputs;  // at least one
};

Result<SetWindowFields> parse_set_window_fields(const Json& spec);
Result<WindowBound> parse_window_bound(const Json& bound);
Result<RangeBound> parse_range_bound(const Json& bound);

// Runs the stage over `docs` (taken over).
Result<std::vector<Json>> exec_set_window_fields(std::vector<Json> docs,
                                                 const SetWindowFields& stage);

// The IndexValues of the sort fields of one document (Null for a missing
// field).
std::vector<IndexValue> window_sort_keys(const SortSpec& sort, const Json& doc);

// A row's place on the range axis: (position, row number), sorted by position
// (rows of equal position in row order); rows without a position are left out.
struct RangePosition {
  double position;
  std::size_t row;
};
// `rows` is a sorted partition; `path` the first sort field.
std::vector<RangePosition> window_range_positions(std::span<const Json* const> rows,
                                                  std::string_view path, bool with_unit);

namespace window_detail {
// The values of one output for every row of a sorted partition (`sort_keys`:
// the rows' sort keys one after the other). With `recompute_each_row` the two
// common frames are folded per row like every other frame instead of in one
// pass: the tests compare both ways.
std::vector<Json> output_column(std::span<const Json* const> rows,
                                std::span<const IndexValue> sort_keys, const SetWindowFields& stage,
                                const WindowOutput& output, bool recompute_each_row);
// The stage's values, computed from documents it only reads: the input
// positions in output order (partition after partition, each in sorted
// order), and per output its values aligned with them. Partition and sort
// keys are computed in row chunks (row_chunks.h), the partitions' columns one
// partition per task. The executor's owned and shared phases both run the
// stage through `plan` and `emit`.
struct Plan {
  std::vector<std::size_t> order;
  std::vector<std::vector<Json>> columns;  // [output][row]
};
Plan plan(std::span<const Json* const> inputs, const SetWindowFields& stage);
// The output documents: row r is `make(order[r])` with the plan's values of
// row r written into it (moved out of the plan); the inputs are visited in
// input order, in chunks of inputs. On failure, the failure of the first
// failing row (in output order). `make(i)` gives input i (`inputs[i]`, read
// before the call) or a copy of it, its members in the same order.
Result<std::vector<Json>> emit(Plan& plan, const SetWindowFields& stage,
                               std::span<const Json* const> inputs,
                               FunctionRef<Json(std::size_t input)> make);
}  // namespace window_detail

}  // namespace halden::pipeline
