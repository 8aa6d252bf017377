// Accumulators (see accumulator.h).
#include "pipeline/accumulator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace halden::pipeline {

namespace {

struct KindName {
  std::string_view keyword;
  AccumulatorKind kind;
};

// Each keyword is matched exactly against the operator key; the keywords are distinct, so the
// first match is the only one and the order of entries does not matter.
constexpr KindName kKinds[] = {
    {"$sum", AccumulatorKind::Sum},           {"$avg", AccumulatorKind::Avg},
    {"$min", AccumulatorKind::Min},           {"$max", AccumulatorKind::Max},
    {"$count", AccumulatorKind::Count},       {"$first", AccumulatorKind::First},
    {"$last", AccumulatorKind::Last},         {"$push", AccumulatorKind::Push},
    {"$addToSet", AccumulatorKind::AddToSet}, {"$percentile", AccumulatorKind::Percentile},
};

Error invalid(std::string message) {
  return Error::InvalidPipeline(std::move(message));
}

// The shortest decimal text of `v` that reads back as the same double, in
// plain notation (no exponent; an integral value without a fraction).
std::string plain_decimal(double v) {
  // Fixed notation has no exponent, so a large double needs up to 309 integer digits. The smallest
  // subnormal needs about 327 characters with its sign and leading zeros. 400 bytes covers both.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

Result<Accumulator> parse_percentile_accumulator(const Json& spec) {
  if (!spec.is_object()) return fail(invalid("$percentile must be an object: { input, p: [...] }"));
  const Json* input = spec.get("input");
  if (input == nullptr) return fail(invalid("$percentile requires 'input'"));
  Accumulator acc;
  acc.kind = AccumulatorKind::Percentile;
  acc.input = HALDEN_TRY(parse_expression(*input));
  const Json* p = spec.get("p");
  if (p == nullptr || !p->is_array()) {
    return fail(invalid("$percentile requires 'p' as an array of numbers"));
  }
  // Checked before the loop, so an empty array gets its own message instead of yielding an
  // accumulator with no outputs.
  if (p->as_array().empty()) return fail(invalid("$percentile 'p' array must not be empty"));
  for (const Json& element : p->as_array()) {
    const std::optional<double> v = numeric_view(element);
    if (!v) return fail(invalid("$percentile 'p' values must be numbers"));
    // An out-of-range value is printed through plain_decimal: p = 1.5 gives "got 1.5", and p = 2
    // gives "got 2".
    if (*v < 0 || *v > 1) {
      return fail(invalid("$percentile 'p' values must be in [0, 1], got " + plain_decimal(*v)));
    }
    // The values are kept in the given order and duplicates are kept too. The final array has one
    // entry per element, in the same order.
    acc.p.push_back(*v);
  }
  return acc;
}

Result<Accumulator> parse_accumulator(const Json& spec) {
  if (!spec.is_object()) return fail(invalid("accumulator must be an object"));
  // The size check rejects both {} and specs with two or more operator keys.
  if (spec.size() != 1) return fail(invalid("accumulator must have exactly one operator"));
  const JsonMember& member = spec.as_object().member(0);
  const auto* found = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [&](const KindName& k) { return k.keyword == member.key; });
  if (found == std::end(kKinds)) return fail(invalid("unknown accumulator: " + member.key));
  if (found->kind == AccumulatorKind::Percentile) {
    // Only the operator's value goes on, so its own shape checks apply to { input, p } and not to
    // the outer object.
    return parse_percentile_accumulator(member.value);
  }
  Accumulator acc;
  acc.kind = found->kind;
  // "$count" never compiles its value, so any value, even an invalid expression, is accepted.
  if (found->kind != AccumulatorKind::Count) acc.input = HALDEN_TRY(parse_expression(member.value));
  return acc;
}

AccumulatorState init_accumulator_state(const Accumulator& acc) {
  AccumulatorState state;
  state.kind = acc.kind;
  // The state takes its own copy of p, so finalize_accumulator needs only the state and not the
  // accumulator.
  if (acc.kind == AccumulatorKind::Percentile) state.p = acc.p;
  return state;
}

void update_accumulator(AccumulatorState& state, const Accumulator& acc, const Json& doc) {
  switch (acc.kind) {
    case AccumulatorKind::Sum:
    case AccumulatorKind::Avg:
    case AccumulatorKind::Percentile:
      // These three kinds share the numeric path. update_accumulator_num then dispatches on
      // state.kind, so state and accumulator must be of the same kind.
      update_accumulator_num(state, acc.input.eval_num(doc));
      return;
    case AccumulatorKind::Min:
    case AccumulatorKind::Max: {
      ValRef v = acc.input.eval_ref(doc);
      // A null or missing value returns before the state is touched. The first non-null value is
      // held unconditionally.
      if (v->is_null()) return;
      IndexValue key = IndexValue::from_json(*v);
      if (state.held) {
        const std::weak_ordering order = key.cmp(state.key);
        // The comparison is strict, so a later value with an equal key never replaces the held
        // one.
        const bool better = acc.kind == AccumulatorKind::Min ? order < 0 : order > 0;
        if (!better) return;
      }
      // The value is copied out of the document only when it becomes the held one.
      state.value = std::move(v).into_owned();
      state.key = std::move(key);
      state.held = true;
      return;
    }
    case AccumulatorKind::Count:
      ++state.count;
      return;
    case AccumulatorKind::First:
      // Once held, the first value stays, even when it was null.
      if (state.held) return;
      state.value = acc.input.eval_ref(doc).into_owned();
      state.held = true;
      return;
    case AccumulatorKind::Last:
      state.value = acc.input.eval_ref(doc).into_owned();
      state.held = true;
      return;
    case AccumulatorKind::Push:
      state.list.push_back(acc.input.eval_ref(doc).into_owned());
      return;
    case AccumulatorKind::AddToSet: {
      ValRef v = acc.input.eval_ref(doc);
      const Json& value = *v;
      // This is a linear scan over the kept values, so feeding n distinct values costs O(n²)
      // comparisons.
      if (std::none_of(state.list.begin(), state.list.end(),
                       [&](const Json& kept) { return kept == value; })) {
        state.list.push_back(std::move(v).into_owned());
      }
      return;
    }
  }
}

bool numeric_input_only(AccumulatorKind kind) noexcept {
  return kind == AccumulatorKind::Sum || kind == AccumulatorKind::Avg ||
         kind == AccumulatorKind::Percentile || kind == AccumulatorKind::Count;
}

void update_accumulator_num(AccumulatorState& state, std::optional<double> x) {
  switch (state.kind) {
    case AccumulatorKind::Sum:
      if (x) state.total += *x;
      return;
    case AccumulatorKind::Avg:
      if (x) {
        state.total += *x;
        ++state.count;
      }
      return;
    case AccumulatorKind::Percentile:
      // Infinities and NaN are dropped here, so the sort and the interpolation see only finite
      // values.
      if (x && std::isfinite(*x)) state.values.push_back(*x);
      return;
    case AccumulatorKind::Count:
      ++state.count;
      return;
    // The other kinds reach here only when called directly with a non-numeric state, and the state
    // is left unchanged.
    default:
      return;  // not a numeric kind
  }
}

Json percentile_values(std::span<const double> sorted, std::span<const double> p) {
  JsonArray out;
  out.reserve(p.size());
  const std::size_t n = sorted.size();
  for (const double q : p) {
    // With a single value, every p yields that value.
    if (n == 1) {
      out.push_back(number_to_value(sorted[0]));
      continue;
    }
    // Example with sorted {10, 20, 30, 40} and q = 0.5: r = 1.5, lo = 1, hi = 2, x = 20 + 0.5 × 10
    // = 25. With q = 1: r = 3 and lo = 3, and the min keeps hi at 3, so x = 40 and no index goes
    // past the end.
    const double r = std::clamp(q, 0.0, 1.0) * static_cast<double>(n - 1);
    const auto lo = static_cast<std::size_t>(std::floor(r));
    const std::size_t hi = std::min(lo + 1, n - 1);
    const double x = sorted[lo] + (r - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
    out.push_back(number_to_value(x));
  }
  return Json(std::move(out));
}

Json finalize_accumulator(AccumulatorState state) {
  switch (state.kind) {
    case AccumulatorKind::Sum:
      return number_to_value(state.total);
    case AccumulatorKind::Avg:
      // With no numeric input the result is null and not a division by zero.
      if (state.count == 0) return Json();
      return number_to_value(state.total / static_cast<double>(state.count));
    case AccumulatorKind::Min:
    case AccumulatorKind::Max:
    case AccumulatorKind::First:
    case AccumulatorKind::Last:
      return state.held ? std::move(state.value) : Json();
    case AccumulatorKind::Count:
      return Json(static_cast<unsigned long long>(state.count));
    case AccumulatorKind::Push:
    case AccumulatorKind::AddToSet:
      return Json(std::move(state.list));
    case AccumulatorKind::Percentile: {
      // No finite input yields an array of p.size() default (null) elements.
      if (state.values.empty()) return Json(JsonArray(state.p.size()));
      // Sorting happens only here, once, since the state is consumed. updates only append.
      std::sort(state.values.begin(), state.values.end());
      return percentile_values(state.values, state.p);
    }
  }
  // Reached only for a kind value outside the enumerators, and gives null.
  return Json();
}

}  // namespace halden::pipeline
