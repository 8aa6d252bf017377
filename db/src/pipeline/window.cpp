// Window functions (see window.h).
#include "pipeline/window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "base/field_path.h"
#include "base/scan_pool.h"
#include "pipeline/date_interval.h"
#include "pipeline/row_chunks.h"
#include "pipeline/sort.h"

namespace halden::pipeline {

namespace {

// Wraps a message as an InvalidPipeline error; the parse failures here and emit's array-growth
// failure all go through it.
Error invalid(std::string message) {
  return Error::InvalidPipeline(std::move(message));
}

// A raw string, so the quotes are part of the text; both bound parsers end their fallback message
// with it.
constexpr std::string_view kUnboundedOrCurrent = R"("unbounded"/"current")";

// ---- the frame grammar ----

Result<WindowFrame> parse_frame(const Json& window) {
  // When the object has "range", that frame is used and any "documents" member is never read. A
  // "unit" is consulted only when it is a string, so a non-string unit leaves unit_ms empty and
  // the axis stays plain numbers.
  if (!window.is_object()) return fail(invalid("window must be an object"));
  WindowFrame frame;
  if (const Json* range = window.get("range")) {
    if (!range->is_array() || range->size() != 2) {
      return fail(invalid("window 'range' must be a [lo, hi] pair"));
    }
    frame.kind = WindowFrame::Kind::Range;
    if (const Json* unit = window.get("unit"); unit != nullptr && unit->is_string()) {
      frame.unit_ms = fixed_unit_ms(unit->as_string());
      if (!frame.unit_ms) {
        return fail(invalid("window unit '" + std::string(unit->as_string()) +
                            "' not supported (fixed units only: "
                            "millisecond/second/minute/hour/day/week)"));
      }
    }
    // lo is not checked against hi here; range_column gives a row an empty frame when its lower
    // end passes its upper end.
    frame.range_lo = HALDEN_TRY(parse_range_bound(range->as_array()[0]));
    frame.range_hi = HALDEN_TRY(parse_range_bound(range->as_array()[1]));
    return frame;
  }
  // An empty window object fails here. An output with no "window" key never reaches parse_frame
  // and keeps WindowFrame's default.
  const Json* documents = window.get("documents");
  if (documents == nullptr || !documents->is_array()) {
    return fail(invalid("window must be { documents: [lo, hi] } or { range: [lo, hi], unit? }"));
  }
  if (documents->size() != 2) return fail(invalid("window 'documents' must be a [lo, hi] pair"));
  // As with ranges, lo above hi is accepted; documents_column then folds an empty state for every
  // row.
  frame.lo = HALDEN_TRY(parse_window_bound(documents->as_array()[0]));
  frame.hi = HALDEN_TRY(parse_window_bound(documents->as_array()[1]));
  return frame;
}

// These four are defined only by row order inside a sorted partition, so parse_output rejects them
// when sortBy is empty.
bool needs_sort(std::string_view op) {
  return op == "$rank" || op == "$denseRank" || op == "$documentNumber" || op == "$shift";
}

// "by" must be an integer that as_i64 can represent; a float such as 1.5, or an integer outside
// int64, fails like a missing "by". Without "default", shift_default keeps its default-constructed
// value.
Status parse_shift(const Json& spec, WindowOutput& out) {
  if (!spec.is_object()) return fail(invalid("$shift must be an object { output, by, default? }"));
  const Json* output = spec.get("output");
  if (output == nullptr) return fail(invalid("$shift requires 'output'"));
  out.shift_output = HALDEN_TRY(parse_expression(*output));
  const Json* by = spec.get("by");
  const std::optional<std::int64_t> offset =
      by != nullptr && by->is_number() && by->is_integer() ? by->as_i64() : std::nullopt;
  if (!offset) return fail(invalid("$shift requires integer 'by'"));
  out.shift_by = *offset;
  if (const Json* d = spec.get("default")) out.shift_default = *d;
  return {};
}

// The window is parsed before the operator, so a bad frame is reported ahead of an operator error.
// Every member other than "window" counts as the operator, and exactly one is allowed.
Result<WindowOutput> parse_output(const std::string& name, const Json& spec,
                                  const SortSpec& sort_by) {
  const std::string prefix = "$setWindowFields output '" + name + "'";
  if (!spec.is_object()) return fail(invalid(prefix + " must be an object"));
  WindowOutput out;
  out.path = name;
  if (const Json* window = spec.get("window")) out.frame = HALDEN_TRY(parse_frame(*window));
  const JsonMember* op = nullptr;
  for (const JsonMember& m : spec.as_object()) {
    if (m.key == "window") continue;
    if (op != nullptr) return fail(invalid(prefix + " must have exactly one operator"));
    op = &m;
  }
  if (op == nullptr) return fail(invalid(prefix + " has no operator"));
  // The stage's sortBy is parsed before its outputs, so this check sees the real sort spec.
  if (needs_sort(op->key) && sort_by.empty()) {
    return fail(invalid("$setWindowFields '" + op->key + "' requires 'sortBy'"));
  }
  if (op->key == "$rank") {
    out.op = WindowOutput::Op::Rank;
  } else if (op->key == "$denseRank") {
    out.op = WindowOutput::Op::DenseRank;
  } else if (op->key == "$documentNumber") {
    out.op = WindowOutput::Op::DocumentNumber;
  } else if (op->key == "$shift") {
    out.op = WindowOutput::Op::Shift;
    HALDEN_CHECK(parse_shift(op->value, out));
  } else {
    // Any other name is wrapped as a one-member object, the form parse_accumulator expects, and
    // that function decides whether the name is an accumulator.
    out.op = WindowOutput::Op::Accumulator;
    JsonObject single;
    single.push_back_unique(op->key, op->value);
    out.accumulator = HALDEN_TRY(parse_accumulator(Json(std::move(single))));
  }
  return out;
}

// ---- execution ----

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  // Overflow can only happen in the direction of b's sign, so the clamp follows b. For example, i
  // = 5 with an offset of INT64_MAX gives INT64_MAX, which the caller then clamps down to the last
  // row.
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// The position of one row on a range axis.
std::optional<double> range_position(const Json& doc, std::string_view path, bool with_unit) {
  // Without a unit the position is the numeric view of the field. With a unit it is the instant in
  // epoch milliseconds as a double, so a bound scaled by unit_ms lands on the same axis. A missing
  // field gives no position.
  const Json* v = resolve_field_ref(doc, path);
  if (v == nullptr) return std::nullopt;
  if (!with_unit) return numeric_view(*v);
  const std::optional<std::int64_t> ms = value_to_epoch_millis(*v);
  if (!ms) return std::nullopt;
  return static_cast<double>(*ms);
}

// The range positions of one partition, built at most once per unit mode.
struct PositionCache {
  // Each slot is filled by range_column the first time an output of that mode needs it. Later
  // outputs of the same partition reuse the slot, and outputs with and without a unit keep
  // separate slots.
  std::optional<std::vector<RangePosition>> plain, with_unit;
};

// Whether the rows' inputs to `output` are read once per row up front, as
// numbers (see RowFeeder).
bool reads_numeric_inputs(const WindowOutput& output) {
  // This must agree with the condition in RowFeeder's constructor, so that the numbers plan reads
  // up front line up with what the feeder would read itself. "$count" never evaluates its input.
  return output.op == WindowOutput::Op::Accumulator &&
         numeric_input_only(output.accumulator.kind) &&
         output.accumulator.kind != AccumulatorKind::Count;
}

// Feeds the rows of a partition to one accumulator's states. Frames overlap,
// so a row is fed to many states; when the accumulator reads only the numeric
// view of its input, that view is read once per row up front (or given,
// `numeric_inputs` in row order, read by the caller in a pass over the
// documents in input order) and the frames are folded from it without
// touching the documents again.
class RowFeeder {
 public:
  // Given inputs must hold one entry per row, in the order of rows. When they are empty and the
  // accumulator is numeric and not "$count", the constructor evaluates each row once.
  RowFeeder(const Accumulator& acc, std::span<const Json* const> rows,
            std::vector<std::optional<double>> numeric_inputs)
      : acc_(acc), rows_(rows), numeric_(numeric_input_only(acc.kind)),
        inputs_(std::move(numeric_inputs)) {
    if (!numeric_ || acc.kind == AccumulatorKind::Count || !inputs_.empty()) return;
    inputs_.reserve(rows.size());
    for (const Json* r : rows) inputs_.push_back(acc.input.eval_num(*r));
  }

  // "$count" keeps inputs_ empty, so every row is fed std::nullopt and its input is never
  // evaluated.
  void feed(AccumulatorState& state, std::size_t row) const {
    if (!numeric_) {
      update_accumulator(state, acc_, *rows_[row]);
    } else {
      update_accumulator_num(state, inputs_.empty() ? std::nullopt : inputs_[row]);
    }
  }

  // The frame of the rows start to end inclusive, folded from a fresh state.
  Json fold(std::size_t start, std::size_t end) const {
    AccumulatorState state = init_accumulator_state(acc_);
    for (std::size_t r = start; r <= end && r < rows_.size(); ++r) feed(state, r);
    return finalize_accumulator(std::move(state));
  }

 private:
  const Accumulator& acc_;
  std::span<const Json* const> rows_;
  bool numeric_;
  std::vector<std::optional<double>> inputs_;  // numeric kinds but "$count"
};

// Unbounded on both sides computes one value for the whole partition. Unbounded to current keeps a
// running state, which is linear in rows. Any other frame folds each row's frame from scratch.
// recompute_each_row turns off both shortcuts; plan always passes false.
std::vector<Json> documents_column(std::span<const Json* const> rows, const WindowOutput& output,
                                   bool recompute_each_row,
                                   std::vector<std::optional<double>> numeric_inputs) {
  const WindowFrame& f = output.frame;
  const Accumulator& acc = output.accumulator;
  const std::size_t n = rows.size();
  const RowFeeder feeder(acc, rows, std::move(numeric_inputs));
  std::vector<Json> column;
  column.reserve(n);
  const bool lo_unbounded = f.lo.kind == WindowBound::Kind::Unbounded;
  if (!recompute_each_row && lo_unbounded && f.hi.kind == WindowBound::Kind::Unbounded) {
    AccumulatorState whole = init_accumulator_state(acc);
    for (std::size_t i = 0; i < n; ++i) feeder.feed(whole, i);
    // The one finalized value is copied into all n entries.
    column.assign(n, finalize_accumulator(std::move(whole)));
    return column;
  }
  if (!recompute_each_row && lo_unbounded && f.hi.kind == WindowBound::Kind::Current) {
    AccumulatorState running = init_accumulator_state(acc);
    for (std::size_t i = 0; i < n; ++i) {
      feeder.feed(running, i);
      // running is passed without std::move, so it stays in use and the next row keeps
      // accumulating into it.
      column.push_back(finalize_accumulator(running));
    }
    return column;
  }
  // With n = 0, last is -1 and the loop below never runs.
  const auto last = static_cast<std::int64_t>(n) - 1;
  auto end_of = [&](const WindowBound& b, std::int64_t i, std::int64_t unbounded) {
    switch (b.kind) {
      case WindowBound::Kind::Unbounded:
        return unbounded;
      case WindowBound::Kind::Current:
        return i;
      case WindowBound::Kind::Offset:
        return saturating_add(i, b.offset);
    }
    return i;
  };
  for (std::int64_t i = 0; i <= last; ++i) {
    // An unbounded lower end maps to row 0 and an unbounded upper end to last. Example with n = 5
    // and frame [-1, 1]: row 0 gets start max(-1, 0) = 0 and end 1; row 4 gets start 3 and end
    // min(5, 4) = 4. With frame [2, 3], row 3 gets start 5 and end 4, which is an empty frame.
    const std::int64_t start = std::max<std::int64_t>(end_of(f.lo, i, 0), 0);
    const std::int64_t end = std::min(end_of(f.hi, i, last), last);
    if (end < start) {
      column.push_back(finalize_accumulator(init_accumulator_state(acc)));
    } else {
      column.push_back(feeder.fold(static_cast<std::size_t>(start), static_cast<std::size_t>(end)));
    }
  }
  return column;
}

// parse_set_window_fields allows a range frame only with exactly one ascending sortBy field, so
// that field is the axis. A row's frame is every row whose position lies in [x + lo * scale, x +
// hi * scale]. Example with positions 1, 2, 4, 7, x = 4 and range [-2, 1]: the bounds are 2 and 5,
// which take the rows at 2 and 4.
std::vector<Json> range_column(std::span<const Json* const> rows, const SetWindowFields& stage,
                               const WindowOutput& output, PositionCache& cache,
                               std::vector<std::optional<double>> numeric_inputs) {
  const WindowFrame& f = output.frame;
  const bool with_unit = f.unit_ms.has_value();
  const std::string_view path = stage.sort_by.front().field;
  std::optional<std::vector<RangePosition>>& slot = with_unit ? cache.with_unit : cache.plain;
  if (!slot) slot = window_range_positions(rows, path, with_unit);
  const std::vector<RangePosition>& positions = *slot;
  const double scale = with_unit ? *f.unit_ms : 1.0;
  constexpr double kInf = std::numeric_limits<double>::infinity();

  const RowFeeder feeder(output.accumulator, rows, std::move(numeric_inputs));
  std::vector<Json> column;
  column.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::optional<double> x = range_position(*rows[i], path, with_unit);
    // A row without a position gets a default Json, and it is in no row's frame because
    // window_range_positions leaves it out.
    if (!x) {
      column.emplace_back();
      continue;
    }
    auto end_of = [&](const RangeBound& b, double unbounded) {
      switch (b.kind) {
        case RangeBound::Kind::Unbounded:
          return unbounded;
        case RangeBound::Kind::Current:
          return *x;
        case RangeBound::Kind::Value:
          // With a unit, a bound counts in units. For "hour" (3,600,000 ms per unit), a bound of
          // -2 means x - 7,200,000.
          return *x + b.value * scale;
      }
      return *x;
    };
    const double lower = end_of(f.range_lo, -kInf);
    const double upper = end_of(f.range_hi, kInf);
    AccumulatorState state = init_accumulator_state(output.accumulator);
    // The first partition point is the first position at or above lower; the second is the first
    // above upper. Rows are fed in position order, and among equal positions in row order because
    // of the stable sort.
    if (!(lower > upper)) {
      const auto first =
          std::partition_point(positions.begin(), positions.end(),
                               [&](const RangePosition& p) { return p.position < lower; });
      const auto stop = std::partition_point(
          first, positions.end(), [&](const RangePosition& p) { return p.position <= upper; });
      for (auto it = first; it != stop; ++it) {
        feeder.feed(state, it->row);
      }
    }
    column.push_back(finalize_accumulator(std::move(state)));
  }
  return column;
}

// rank[i], or the dense rank with `dense`. `keys` holds the sort keys of the
// rows one after the other, `width` values each.
std::vector<Json> rank_column(std::span<const IndexValue> keys, std::size_t width, bool dense) {
  // keys must be in the partition's sorted row order. A row is a peer of the one before when every
  // key compares equal. Example: sort keys 10, 10, 20 give ranks 1, 1, 3 and dense ranks 1, 1, 2.
  const std::size_t n = width == 0 ? 0 : keys.size() / width;
  std::vector<Json> column;
  column.reserve(n);
  std::uint64_t rank = 1, dense_rank = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      const std::span<const IndexValue> row = keys.subspan(i * width, width);
      const std::span<const IndexValue> prev = keys.subspan((i - 1) * width, width);
      const bool peer =
          std::equal(row.begin(), row.end(), prev.begin(),
                     [](const IndexValue& a, const IndexValue& b) { return a.cmp(b) == 0; });
      if (!peer) {
        rank = i + 1;
        ++dense_rank;
      }
    }
    column.emplace_back(static_cast<unsigned long long>(dense ? dense_rank : rank));
  }
  return column;
}

// Row i takes shift_output evaluated on row i + by. An overflowing or out-of-range target takes
// shift_default instead. Example with 3 rows and by = -1: row 0 gets the default, and row 1 gets
// the value from row 0.
std::vector<Json> shift_column(std::span<const Json* const> rows, const WindowOutput& output) {
  std::vector<Json> column;
  column.reserve(rows.size());
  const auto n = static_cast<std::int64_t>(rows.size());
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t t;
    if (__builtin_add_overflow(i, output.shift_by, &t) || t < 0 || t >= n) {
      column.push_back(output.shift_default);
    } else {
      column.push_back(output.shift_output.eval(*rows[static_cast<std::size_t>(t)]));
    }
  }
  return column;
}

// `numeric_inputs`: the rows' numeric inputs when `reads_numeric_inputs`,
// in row order, or empty to read them from the rows.
std::vector<Json> column_for(std::span<const Json* const> rows,
                             std::span<const IndexValue> sort_keys, const SetWindowFields& stage,
                             const WindowOutput& output, bool recompute_each_row,
                             PositionCache& cache,
                             std::vector<std::optional<double>> numeric_inputs = {}) {
  // sort_keys and width matter only to the rank ops, and numeric_inputs only to accumulators. A
  // document number is the 1-based place of the row in the sorted partition.
  const std::size_t width = stage.sort_by.size();
  switch (output.op) {
    case WindowOutput::Op::Rank:
      return rank_column(sort_keys, width, false);
    case WindowOutput::Op::DenseRank:
      return rank_column(sort_keys, width, true);
    case WindowOutput::Op::DocumentNumber: {
      std::vector<Json> column;
      column.reserve(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        column.emplace_back(static_cast<unsigned long long>(i + 1));
      }
      return column;
    }
    case WindowOutput::Op::Shift:
      return shift_column(rows, output);
    case WindowOutput::Op::Accumulator:
      if (output.frame.kind == WindowFrame::Kind::Range)
        return range_column(rows, stage, output, cache, std::move(numeric_inputs));
      return documents_column(rows, output, recompute_each_row, std::move(numeric_inputs));
  }
  return {};
}

}  // namespace

// ---- parsing ----

Result<WindowBound> parse_window_bound(const Json& bound) {
  // Only exact "current" or "unbounded" strings are accepted. A negative offset reaches rows
  // before the current one.
  if (bound.is_string()) {
    if (bound.as_string() == "current") return WindowBound{WindowBound::Kind::Current, 0};
    if (bound.as_string() == "unbounded") return WindowBound{WindowBound::Kind::Unbounded, 0};
    return fail(invalid(R"(window bound must be a number, "unbounded" or "current", got ")" +
                        std::string(bound.as_string()) + "\""));
  }
  if (bound.is_number() && bound.is_integer()) {
    if (const std::optional<std::int64_t> offset = bound.as_i64()) {
      return WindowBound{WindowBound::Kind::Offset, *offset};
    }
  }
  return fail(
      invalid("window bound must be an integer offset or " + std::string(kUnboundedOrCurrent)));
}

// Unlike document bounds, any value with a numeric view is taken, fractions included, since
// positions are doubles.
Result<RangeBound> parse_range_bound(const Json& bound) {
  if (bound.is_string()) {
    if (bound.as_string() == "current") return RangeBound{RangeBound::Kind::Current, 0};
    if (bound.as_string() == "unbounded") return RangeBound{RangeBound::Kind::Unbounded, 0};
    return fail(invalid(R"(range bound must be a number, "unbounded" or "current", got ")" +
                        std::string(bound.as_string()) + "\""));
  }
  if (const std::optional<double> v = numeric_view(bound)) {
    return RangeBound{RangeBound::Kind::Value, *v};
  }
  return fail(invalid("range bound must be a number or " + std::string(kUnboundedOrCurrent)));
}

// A null partitionBy counts as absent, so all rows form one partition. sortBy is parsed before
// outputs because parse_output checks the sort ops against it.
Result<SetWindowFields> parse_set_window_fields(const Json& spec) {
  if (!spec.is_object()) return fail(invalid("$setWindowFields must be an object"));
  SetWindowFields stage;
  if (const Json* p = spec.get("partitionBy"); p != nullptr && !p->is_null()) {
    stage.partition_by = HALDEN_TRY(parse_expression(*p));
  }
  if (const Json* s = spec.get("sortBy")) stage.sort_by = HALDEN_TRY(parse_sort(*s));
  const Json* output = spec.get("output");
  if (output == nullptr || !output->is_object()) {
    return fail(invalid("$setWindowFields requires an 'output' object"));
  }
  if (output->size() == 0) {
    return fail(invalid("$setWindowFields 'output' must define at least one field"));
  }
  bool any_range = false;
  for (const JsonMember& m : output->as_object()) {
    WindowOutput out = HALDEN_TRY(parse_output(m.key, m.value, stage.sort_by));
    any_range |=
        out.op == WindowOutput::Op::Accumulator && out.frame.kind == WindowFrame::Kind::Range;
    stage.outputs.push_back(std::move(out));
  }
  // This is checked after every output is parsed, because any one range output constrains the
  // whole stage: range_column takes sort_by.front() as its axis and binary-searches ascending
  // positions.
  if (any_range && (stage.sort_by.size() != 1 || stage.sort_by[0].order != SortOrder::Asc)) {
    return fail(invalid("a range window requires exactly one ascending sortBy field"));
  }
  return stage;
}

// ---- execution ----

std::vector<IndexValue> window_sort_keys(const SortSpec& sort, const Json& doc) {
  std::vector<IndexValue> keys;
  keys.reserve(sort.size());
  append_sort_key(doc, sort, keys);
  return keys;
}

// Rows without a position are left out. The stable sort keeps row order among equal positions, and
// the ascending order is what range_column's partition_point searches need.
std::vector<RangePosition> window_range_positions(std::span<const Json* const> rows,
                                                  std::string_view path, bool with_unit) {
  std::vector<RangePosition> out;
  out.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (const std::optional<double> p = range_position(*rows[r], path, with_unit)) {
      out.push_back({*p, r});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const RangePosition& a, const RangePosition& b) {
    return a.position < b.position;
  });
  return out;
}

std::vector<Json> window_detail::output_column(std::span<const Json* const> rows,
                                               std::span<const IndexValue> sort_keys,
                                               const SetWindowFields& stage,
                                               const WindowOutput& output,
                                               bool recompute_each_row) {
  // Each call gets a fresh cache, so positions are not shared between calls. The numeric inputs
  // are read from the rows.
  PositionCache cache;
  return column_for(rows, sort_keys, stage, output, recompute_each_row, cache);
}

window_detail::Plan window_detail::plan(std::span<const Json* const> inputs,
                                       const SetWindowFields& stage) {
  const std::size_t n = inputs.size();
  const std::size_t width = stage.sort_by.size();
  // What the stage reads from each document, in one pass over the inputs in
  // row chunks (each document read once, in input order): its partition key,
  // its sort key (computed once; the sort and the ranks share it) and the
  // numeric inputs of the accumulators that read only those.
  std::vector<IndexValue> partition_keys(stage.partition_by ? n : 0);
  std::vector<IndexValue> all_keys(n * width);
  std::vector<std::vector<std::optional<double>>> numeric(stage.outputs.size());
  for (std::size_t o = 0; o < stage.outputs.size(); ++o) {
    // A numeric vector left empty tells column_for to read that output's input from the rows.
    if (reads_numeric_inputs(stage.outputs[o])) numeric[o].resize(n);
  }
  for_each_chunk(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Json& doc = *inputs[i];
      if (stage.partition_by) {
        partition_keys[i] = IndexValue::from_json(*stage.partition_by->eval_ref(doc));
      }
      if (width > 0) write_sort_key(doc, stage.sort_by, &all_keys[i * width]);
      for (std::size_t o = 0; o < numeric.size(); ++o) {
        if (!numeric[o].empty()) numeric[o][i] = stage.outputs[o].accumulator.input.eval_num(doc);
      }
    }
  });

  // Partitions in first-appearance order, rows in input order.
  std::vector<std::vector<std::size_t>> partitions;
  if (stage.partition_by) {
    IndexValueOrderedMap<std::size_t> by_key;
    for (std::size_t i = 0; i < n; ++i) {
      // Keys are moved into the map, so partition_keys is spent after this loop. Each partition's
      // index is the order in which its key first appears, and rows whose keys the map treats as
      // equal share a partition.
      const auto [it, fresh] = by_key.try_emplace(std::move(partition_keys[i]), partitions.size());
      if (fresh) partitions.emplace_back();
      partitions[it->second].push_back(i);
    }
  } else if (n > 0) {
    partitions.emplace_back(n);
    std::iota(partitions[0].begin(), partitions[0].end(), std::size_t{0});
  }

  Plan plan;
  plan.order.resize(n);
  plan.columns.assign(stage.outputs.size(), std::vector<Json>(n));
  std::vector<std::size_t> offsets(partitions.size());
  // Prefix sums of the partition sizes give each partition its own slice of order and of every
  // column. Example: sizes 3, 2, 4 give offsets 0, 3, 5.
  for (std::size_t p = 1; p < partitions.size(); ++p) {
    offsets[p] = offsets[p - 1] + partitions[p - 1].size();
  }
  // Partitions are independent: each writes its own range of the plan.
  auto one_partition = [&](std::size_t p) {
    std::vector<std::size_t>& members = partitions[p];
    std::vector<IndexValue> keys;
    // Every row belongs to one partition, so its keys are moved out of all_keys exactly once.
    // sorted_order permutes members and keys together. With no sortBy, members keep input order
    // and keys stay empty.
    if (width > 0 && !members.empty()) {
      std::vector<IndexValue> unsorted;
      unsorted.reserve(members.size() * width);
      for (const std::size_t m : members) {
        for (std::size_t k = 0; k < width; ++k) unsorted.push_back(std::move(all_keys[m * width + k]));
      }
      const std::vector<std::size_t> order = sorted_order(unsorted, stage.sort_by);
      std::vector<std::size_t> sorted;
      sorted.reserve(order.size());
      keys.reserve(unsorted.size());
      for (const std::size_t o : order) {
        sorted.push_back(members[o]);
        for (std::size_t k = 0; k < width; ++k) keys.push_back(std::move(unsorted[o * width + k]));
      }
      members = std::move(sorted);
    }
    std::vector<const Json*> rows;
    rows.reserve(members.size());
    for (const std::size_t m : members) rows.push_back(inputs[m]);

    // Every value of the partition is computed from the documents as they
    // were when the stage began.
    PositionCache cache;
    // The cache is shared by this partition's outputs only.
    const auto at = static_cast<std::ptrdiff_t>(offsets[p]);
    std::copy(members.begin(), members.end(), plan.order.begin() + at);
    for (std::size_t o = 0; o < stage.outputs.size(); ++o) {
      std::vector<std::optional<double>> numeric_inputs;
      if (!numeric[o].empty()) {
        numeric_inputs.reserve(members.size());
        for (const std::size_t m : members) numeric_inputs.push_back(numeric[o][m]);
      }
      std::vector<Json> column =
          column_for(rows, keys, stage, stage.outputs[o], false, cache, std::move(numeric_inputs));
      std::move(column.begin(), column.end(), plan.columns[o].begin() + at);
    }
  };
  // Small inputs run their partitions one after another. Otherwise partitions run on the scan
  // pool, since their slices of the plan do not overlap.
  if (chunk_count(n) < 2) {
    for (std::size_t p = 0; p < partitions.size(); ++p) one_partition(p);
  } else {
    scan_pool::run(partitions.size(), one_partition);
  }
  return plan;
}

Result<std::vector<Json>> window_detail::emit(Plan& plan, const SetWindowFields& stage,
                                              std::span<const Json* const> inputs,
                                              FunctionRef<Json(std::size_t input)> make) {
  const std::size_t n = plan.order.size();
  const std::size_t width = stage.outputs.size();
  // Outputs named by one top-level key are placed by the key's position in
  // the output, which has the same members in the same order as its input.
  // A small output is scanned for the names once it is made: its members
  // were just copied or are about to be written. A wide one is looked up in
  // the input's key index (before `make`, which may take the input): a cached
  // input keeps that index from run to run, where a lookup in every fresh
  // output would build one per document. Each such name is written once per
  // row, so a name the input lacks is appended.
  constexpr std::size_t kScannedMembers = 32;
  const bool top_level = std::ranges::none_of(
      stage.outputs, [](const WindowOutput& o) { return o.path.find('.') != std::string::npos; });
  // The inputs are visited in input order, each made into its output row:
  // visiting them in output order (sorted partitions) would read the
  // documents in a random order, a cache miss for each.
  std::vector<std::size_t> row_of(n);
  // row_of inverts plan.order: order [2, 0, 1] gives row_of[2] = 0, row_of[0] = 1 and row_of[1] =
  // 2.
  for (std::size_t r = 0; r < n; ++r) row_of[plan.order[r]] = r;
  // Per chunk, its failure of the lowest output row: (row, output).
  constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
  // Pairs compare by row first, so the min_element below picks the lowest failing output row over
  // all chunks, whatever the threading. Entries still at kNoRow sort last.
  std::vector<std::pair<std::size_t, std::size_t>> failures(chunk_count(n), {kNoRow, 0});
  std::vector<Json> out(n);
  for_each_chunk(n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    std::vector<std::ptrdiff_t> at(width);
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t r = row_of[i];
      const Json& input = *inputs[i];
      const bool by_position = top_level && input.is_object();
      // Both tests read the input before make(i), which may move from it.
      const bool scanned = by_position && input.size() <= kScannedMembers;
      if (by_position && !scanned) {
        for (std::size_t o = 0; o < width; ++o) {
          at[o] = input.as_object().position(stage.outputs[o].path);
        }
      }
      // The index was already built above from the input, because make(i) may move from it.
      out[r] = make(i);
      if (scanned) {
        std::ranges::fill(at, -1);
        // A name the made object lacks stays at -1 and is appended below.
        const JsonObject& made = std::as_const(out[r]).as_object();
        for (std::size_t m = 0; m < made.size(); ++m) {
          for (std::size_t o = 0; o < width; ++o) {
            if (made.member(m).key == stage.outputs[o].path) at[o] = static_cast<std::ptrdiff_t>(m);
          }
        }
      }
      for (std::size_t o = 0; o < width; ++o) {
        const std::string& path = stage.outputs[o].path;
        Json& value = plan.columns[o][r];
        if (by_position) {
          JsonObject& obj = out[r].as_object();
          if (at[o] < 0) {
            // Column values are moved out of the plan, so a plan can be emitted only once.
            obj.push_back_unique(path, std::move(value));
          } else {
            obj.member(static_cast<std::size_t>(at[o])).value = std::move(value);
          }
        } else if (set_field(out[r], path, std::move(value)) == SetFieldOutcome::ArrayTooLong) {
          // Rows within a chunk are visited in input order, not output order, so only a lower
          // output row replaces the recorded failure.
          if (r < failures[chunk].first) failures[chunk] = {r, o};
          break;
        }
      }
    }
  });
  const auto first = std::ranges::min_element(failures);
  // With no rows, failures may be empty, and the output is returned.
  if (first != failures.end() && first->first != kNoRow) {
    return fail(invalid(array_growth_message("$setWindowFields", stage.outputs[first->second].path)));
  }
  return out;
}

Result<std::vector<Json>> exec_set_window_fields(std::vector<Json> docs,
                                                 const SetWindowFields& stage) {
  std::vector<const Json*> inputs;
  inputs.reserve(docs.size());
  // The pointers stay valid while plan and emit read through them, because docs is not resized.
  for (const Json& d : docs) inputs.push_back(&d);
  window_detail::Plan plan = window_detail::plan(inputs, stage);
  // Each input is taken exactly once, into its output row.
  return window_detail::emit(plan, stage, inputs,
                             [&](std::size_t i) { return std::move(docs[i]); });
}

}  // namespace halden::pipeline
