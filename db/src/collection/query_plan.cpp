// The query planner over single-field indexes (see query_plan.h).
#include "collection/query_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace halden::query {
namespace {

const PagedFieldIndex* index_of(const FieldIndexMap& indexes, std::string_view path) {
  if (indexes.empty()) return nullptr;
  auto it = indexes.find(std::string(path));
  return it == indexes.end() ? nullptr : &it->second;
}

bool is_range_op(const QueryOp& op) {
  return op.is<QueryOp::Gt>() || op.is<QueryOp::Gte>() || op.is<QueryOp::Lt>() ||
         op.is<QueryOp::Lte>();
}

bool is_answerable(const QueryOp& op) {
  return op.is<QueryOp::Eq>() || op.is<QueryOp::In>() || is_range_op(op);
}

// The bounds of one range operator (the other side unbounded).
std::pair<IndexBound, IndexBound> op_bounds(const QueryOp& op) {
  if (auto* o = op.get_if<QueryOp::Gt>()) return {IndexBound::excluded(o->value), {}};
  if (auto* o = op.get_if<QueryOp::Gte>()) return {IndexBound::included(o->value), {}};
  if (auto* o = op.get_if<QueryOp::Lt>()) return {{}, IndexBound::excluded(o->value)};
  if (auto* o = op.get_if<QueryOp::Lte>()) return {{}, IndexBound::included(o->value)};
  return {};
}

// Folds one range operator into the running bounds: the tightest bound wins
// and, between equal values, the excluded one, whichever came first.
void fold_range(const QueryOp& op, IndexBound& lower, IndexBound& upper) {
  using K = IndexBound::Kind;
  if (auto* gt = op.get_if<QueryOp::Gt>()) {
    if (lower.kind == K::Unbounded || gt->value.cmp(lower.value) > 0 ||
        (gt->value.cmp(lower.value) == 0 && lower.kind == K::Included)) {
      lower = IndexBound::excluded(gt->value);
    }
  } else if (auto* gte = op.get_if<QueryOp::Gte>()) {
    if (lower.kind == K::Unbounded || gte->value.cmp(lower.value) > 0) {
      lower = IndexBound::included(gte->value);
    }
  } else if (auto* lt = op.get_if<QueryOp::Lt>()) {
    if (upper.kind == K::Unbounded || lt->value.cmp(upper.value) < 0 ||
        (lt->value.cmp(upper.value) == 0 && upper.kind == K::Included)) {
      upper = IndexBound::excluded(lt->value);
    }
  } else if (auto* lte = op.get_if<QueryOp::Lte>()) {
    if (upper.kind == K::Unbounded || lte->value.cmp(upper.value) < 0) {
      upper = IndexBound::included(lte->value);
    }
  }
}

// Lower above upper, or equal with either bound excluded (both bounded).
bool fold_is_empty(const IndexBound& lower, const IndexBound& upper) {
  using K = IndexBound::Kind;
  if (lower.kind == K::Unbounded || upper.kind == K::Unbounded) return false;
  const auto c = lower.value.cmp(upper.value);
  if (c > 0) return true;
  return c == 0 && (lower.kind == K::Excluded || upper.kind == K::Excluded);
}

// The lookup of the table for a Field on an indexed path with an answerable
// operator: `eq(index, value)`, `in(index, values)` or `range(index, lower,
// upper)`; nothing otherwise.
template <class Eq, class In, class Range>
auto field_lookup(const Query::Field& f, const FieldIndexMap& indexes, Eq eq, In in, Range range)
    -> std::optional<decltype(eq(std::declval<const PagedFieldIndex&>(), IndexValue()))> {
  const PagedFieldIndex* idx = index_of(indexes, f.path);
  if (idx == nullptr || !is_answerable(f.op)) return std::nullopt;
  if (auto* o = f.op.get_if<QueryOp::Eq>()) return eq(*idx, o->value);
  if (auto* o = f.op.get_if<QueryOp::In>()) return in(*idx, o->values);
  auto [lower, upper] = op_bounds(f.op);
  return range(*idx, lower, upper);
}

std::optional<OrderedIds> field_set(const Query::Field& f, const FieldIndexMap& indexes) {
  return field_lookup(
      f, indexes, [](const PagedFieldIndex& i, const IndexValue& v) { return i.find_eq(v); },
      [](const PagedFieldIndex& i, const auto& vs) { return i.find_in(vs); },
      [](const PagedFieldIndex& i, const IndexBound& lo, const IndexBound& hi) { return i.find_range(lo, hi); });
}

std::optional<std::uint64_t> field_count(const Query::Field& f, const FieldIndexMap& indexes) {
  return field_lookup(
      f, indexes, [](const PagedFieldIndex& i, const IndexValue& v) { return i.count_eq(v); },
      [](const PagedFieldIndex& i, const auto& vs) { return i.count_in(vs); },
      [](const PagedFieldIndex& i, const IndexBound& lo, const IndexBound& hi) { return i.count_range(lo, hi); });
}

void intersect_into(OrderedIds& acc, const OrderedIds& other) {
  for (auto it = acc.begin(); it != acc.end();) {
    it = other.contains(*it) ? std::next(it) : acc.erase(it);
  }
}

// A number this far from zero can equal, under `cmp`, a value that the index
// key order puts on the other side of it; bounds built from such a value are
// not used to skip entries.
bool bound_is_reliable(const IndexValue& v) {
  constexpr double kTwoPow53 = 9007199254740992.0;
  if (v.is_int()) return std::abs(static_cast<double>(v.as_int())) < kTwoPow53;
  if (v.is_float()) return std::isfinite(v.as_float()) && std::abs(v.as_float()) < kTwoPow53;
  return true;
}

}  // namespace

std::optional<std::uint64_t> estimate_rows(const Query& q, const FieldIndexMap& indexes) {
  if (auto* f = q.get_if<Query::Field>()) return field_count(*f, indexes);
  if (auto* a = q.get_if<Query::And>()) {
    std::optional<std::uint64_t> best;
    for (const Query& m : a->members) {
      if (auto e = estimate_rows(m, indexes); e && (!best || *e < *best)) best = e;
    }
    return best;
  }
  if (auto* o = q.get_if<Query::Or>()) {
    std::optional<std::uint64_t> sum;
    for (const Query& m : o->members) {
      if (auto e = estimate_rows(m, indexes)) {
        const std::uint64_t s = sum.value_or(0);
        sum = s + *e < s ? std::numeric_limits<std::uint64_t>::max() : s + *e;
      }
    }
    return sum;
  }
  return std::nullopt;
}

std::optional<MergedRange> try_merge_range_and(std::span<const Query> members,
                                               const FieldIndexMap& indexes) {
  if (members.empty()) return std::nullopt;
  const auto* first = members.front().get_if<Query::Field>();
  if (first == nullptr) return std::nullopt;
  IndexBound lower, upper;
  for (const Query& m : members) {
    const auto* f = m.get_if<Query::Field>();
    if (f == nullptr || f->path != first->path || !is_range_op(f->op)) return std::nullopt;
    fold_range(f->op, lower, upper);
  }
  const PagedFieldIndex* idx = index_of(indexes, first->path);
  if (idx == nullptr) return std::nullopt;
  if (fold_is_empty(lower, upper)) return std::nullopt;
  return MergedRange{std::move(lower), idx, std::move(upper)};
}

std::optional<OrderedIds> execute_indexed(const Query& q, const FieldIndexMap& indexes) {
  if (auto* f = q.get_if<Query::Field>()) return field_set(*f, indexes);
  if (auto* a = q.get_if<Query::And>()) {
    if (auto r = try_merge_range_and(a->members, indexes)) {
      return r->index->find_range(r->lower, r->upper);
    }
    std::optional<OrderedIds> acc;
    for (const Query& m : a->members) {
      auto s = execute_indexed(m, indexes);
      if (!s) continue;
      if (!acc) {
        acc = std::move(s);
      } else {
        intersect_into(*acc, *s);
      }
    }
    return acc;
  }
  if (auto* o = q.get_if<Query::Or>()) {
    OrderedIds out;
    for (const Query& m : o->members) {
      auto s = execute_indexed(m, indexes);
      if (!s) return std::nullopt;
      if (out.empty()) {
        out = std::move(*s);
      } else {
        out.merge(*s);
      }
    }
    return out;
  }
  return std::nullopt;
}

std::uint8_t execute_indexed_lazy(const Query& q, const FieldIndexMap& indexes,
                                  IdVisitor visit) {
  // The walks report through `last`: the visitor's last answer, true when it
  // was never called.
  bool last = true;
  auto relay = [&](std::uint64_t id) { return last = visit(id); };
  const PagedFieldIndex::IdCallback cb = relay;

  if (auto* f = q.get_if<Query::Field>()) {
    const auto walked = field_lookup(
        *f, indexes,
        [&](const PagedFieldIndex& i, const IndexValue& v) { return i.for_each_eq(v, cb), true; },
        [&](const PagedFieldIndex& i, const auto& vs) { return i.for_each_in(vs, cb), true; },
        [&](const PagedFieldIndex& i, const IndexBound& lo, const IndexBound& hi) {
          return i.for_each_in_range(lo, hi, cb), true;
        });
    if (!walked) return kLazyNotApplicable;
    return last ? kLazyCompleted : kLazyStopped;
  }
  if (auto* a = q.get_if<Query::And>()) {
    if (auto r = try_merge_range_and(a->members, indexes)) {
      r->index->for_each_in_range(r->lower, r->upper, cb);
      return last ? kLazyCompleted : kLazyStopped;
    }
    if (a->members.empty()) return kLazyNotApplicable;
    std::optional<std::size_t> driver;
    std::uint64_t driver_estimate = 0;
    bool all_answerable = true;
    for (std::size_t i = 0; i < a->members.size(); ++i) {
      if (!execute_indexed(a->members[i], indexes)) {
        all_answerable = false;
        continue;
      }
      const std::uint64_t e =
          estimate_rows(a->members[i], indexes).value_or(std::numeric_limits<std::uint64_t>::max());
      if (!driver || e < driver_estimate) {
        driver = i;
        driver_estimate = e;
      }
    }
    if (!driver) return kLazyNotApplicable;
    std::vector<OrderedIds> held;
    if (all_answerable) {
      for (std::size_t i = 0; i < a->members.size(); ++i) {
        if (i != *driver) held.push_back(*execute_indexed(a->members[i], indexes));
      }
    }
    auto filtered = [&](std::uint64_t id) {
      for (const OrderedIds& s : held) {
        if (!s.contains(id)) return true;  // skip the id, keep walking
      }
      return last = visit(id);
    };
    const std::uint8_t r = execute_indexed_lazy(a->members[*driver], indexes, filtered);
    if (r == kLazyNotApplicable) return kLazyNotApplicable;
    return last ? kLazyCompleted : kLazyStopped;
  }
  return kLazyNotApplicable;
}

bool is_fully_indexed(const Query& q, const FieldIndexMap& indexes) {
  if (auto* f = q.get_if<Query::Field>()) {
    return is_answerable(f->op) && index_of(indexes, f->path) != nullptr;
  }
  if (auto* a = q.get_if<Query::And>()) {
    return std::all_of(a->members.begin(), a->members.end(),
                       [&](const Query& m) { return is_fully_indexed(m, indexes); });
  }
  if (auto* o = q.get_if<Query::Or>()) {
    return std::all_of(o->members.begin(), o->members.end(),
                       [&](const Query& m) { return is_fully_indexed(m, indexes); });
  }
  return q.is<Query::All>();
}

std::optional<std::uint64_t> count_indexed(const Query& q, const FieldIndexMap& indexes) {
  if (auto* f = q.get_if<Query::Field>()) return field_count(*f, indexes);
  const auto* a = q.get_if<Query::And>();
  if (a == nullptr || a->members.empty()) return std::nullopt;
  const auto* first = a->members.front().get_if<Query::Field>();
  if (first == nullptr) return std::nullopt;
  std::optional<IndexValue> eq;
  IndexBound lower, upper;
  for (const Query& m : a->members) {
    const auto* f = m.get_if<Query::Field>();
    if (f == nullptr || f->path != first->path) return std::nullopt;
    if (auto* o = f->op.get_if<QueryOp::Eq>()) {
      if (!eq) {
        eq = o->value;
      } else if (eq->cmp(o->value) != 0) {
        return 0;
      }
    } else if (is_range_op(f->op)) {
      fold_range(f->op, lower, upper);
    } else {
      return std::nullopt;
    }
  }
  const PagedFieldIndex* idx = index_of(indexes, first->path);
  if (idx == nullptr) return std::nullopt;
  using K = IndexBound::Kind;
  if (eq) {
    if (lower.kind != K::Unbounded) {
      const auto c = eq->cmp(lower.value);
      if (c < 0 || (c == 0 && lower.kind == K::Excluded)) return 0;
    }
    if (upper.kind != K::Unbounded) {
      const auto c = eq->cmp(upper.value);
      if (c > 0 || (c == 0 && upper.kind == K::Excluded)) return 0;
    }
    return idx->count_eq(*eq);
  }
  if (fold_is_empty(lower, upper)) return 0;
  return idx->count_range(lower, upper);
}

std::optional<EqConditions> extract_eq_conditions(const Query& q) {
  EqConditions out;
  auto take = [&](const Query& m) {
    if (auto* f = m.get_if<Query::Field>()) {
      if (auto* o = f->op.get_if<QueryOp::Eq>()) out.insert_or_assign(f->path, o->value);
    }
  };
  if (auto* a = q.get_if<Query::And>()) {
    for (const Query& m : a->members) take(m);
  } else {
    take(q);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_eq_only_on(const Query& q, std::span<const std::string> fields) {
  if (auto* a = q.get_if<Query::And>()) {
    return std::all_of(a->members.begin(), a->members.end(),
                       [&](const Query& m) { return is_eq_only_on(m, fields); });
  }
  if (auto* f = q.get_if<Query::Field>()) {
    return f->op.is<QueryOp::Eq>() &&
           std::find(fields.begin(), fields.end(), f->path) != fields.end();
  }
  return false;
}

bool is_exact_eq_only_on(const Query& q, std::span<const std::string> fields) {
  std::vector<const Query*> members;
  if (auto* a = q.get_if<Query::And>()) {
    for (const Query& m : a->members) members.push_back(&m);
  } else {
    members.push_back(&q);
  }
  std::vector<bool> seen(fields.size(), false);
  for (const Query* m : members) {
    const auto* f = m->get_if<Query::Field>();
    if (f == nullptr || !f->op.is<QueryOp::Eq>()) return false;
    auto it = std::find(fields.begin(), fields.end(), f->path);
    if (it == fields.end()) return false;
    const auto i = static_cast<std::size_t>(it - fields.begin());
    if (seen[i]) return false;  // one path named twice
    seen[i] = true;
  }
  return !fields.empty() && std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

std::optional<PathBounds> top_level_bounds(const Query& q, std::string_view path) {
  PathBounds b;
  bool any = false;
  bool all = true;
  // Folds one condition; false when it is not one of the bounding kinds.
  auto take = [&](const Query& m) {
    const auto* f = m.get_if<Query::Field>();
    if (f == nullptr || f->path != path) return false;
    if (auto* o = f->op.get_if<QueryOp::Eq>()) {
      if (!bound_is_reliable(o->value)) return false;
      fold_range(QueryOp(QueryOp::Gte{o->value}), b.lower, b.upper);
      fold_range(QueryOp(QueryOp::Lte{o->value}), b.lower, b.upper);
    } else if (is_range_op(f->op)) {
      auto [lower, upper] = op_bounds(f->op);
      const IndexValue& v = lower.kind != IndexBound::Kind::Unbounded ? lower.value : upper.value;
      if (!bound_is_reliable(v)) return false;
      fold_range(f->op, b.lower, b.upper);
    } else {
      return false;
    }
    any = true;
    return true;
  };
  if (auto* a = q.get_if<Query::And>()) {
    for (const Query& m : a->members) all = take(m) && all;
  } else {
    all = take(q);
  }
  if (!any) return std::nullopt;
  // Within bounds of values this close to zero, the index's key order and the
  // query's comparison agree, so the bounds decide the whole query.
  b.whole_query = all;
  return b;
}

}  // namespace halden::query
