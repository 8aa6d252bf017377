// The query planner over single-field indexes (see query_plan.h).
#include "collection/query_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace halden::query {
namespace {

// Null both when the map is empty and when it lacks the path. The lookup is by exact string, so a
// condition on "a.b" finds only an index created under "a.b".
const PagedFieldIndex* index_of(const FieldIndexMap& indexes, const std::string& path) {
  if (indexes.empty()) return nullptr;
  auto it = indexes.find(path);
  return it == indexes.end() ? nullptr : &it->second;
}

// These four operators accept one interval of the key order. "$eq" and "$in" are answerable too,
// but they are not ranges.
bool is_range_op(const QueryOp& op) {
  return op.is<QueryOp::Gt>() || op.is<QueryOp::Gte>() || op.is<QueryOp::Lt>() ||
         op.is<QueryOp::Lte>();
}

// An operator outside this list makes a Field unusable for every index lookup, count, estimate and
// walk in this file.
bool is_answerable(const QueryOp& op) {
  return op.is<QueryOp::Eq>() || op.is<QueryOp::In>() || is_range_op(op);
}

// The bounds of one range operator (the other side unbounded).
std::pair<IndexBound, IndexBound> op_bounds(const QueryOp& op) {
  // Each operator bounds one side only. A default `{}` is the unbounded side, and a non-range
  // operator yields two of them.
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
  // "$gt" replaces the lower bound when its value is higher, or equal to an included bound. So
  // "$gte":5 then "$gt":5 gives excluded 5. An equal "$gte" never replaces the bound, so "$gt":5
  // then "$gte":5 also stays excluded 5.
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
    // This mirrors the lower side, with the smaller value winning. "$lte":7 after "$lt":7 keeps
    // excluded 7.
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
  // An unbounded side can never empty the range. Example: included 5 with excluded 5 is empty,
  // while included 5 on both sides holds exactly the value 5.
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
  // One absent result covers both an unindexed path and an unanswerable operator. The range branch
  // is reached only by the four range operators, because "$eq" and "$in" returned above.
  const PagedFieldIndex* idx = index_of(indexes, f.path);
  if (idx == nullptr || !is_answerable(f.op)) return std::nullopt;
  if (auto* o = f.op.get_if<QueryOp::Eq>()) return eq(*idx, o->value);
  if (auto* o = f.op.get_if<QueryOp::In>()) return in(*idx, o->values);
  auto [lower, upper] = op_bounds(f.op);
  return range(*idx, lower, upper);
}

// `field_set` and `field_count` share `field_lookup`, so the set and the count of a Field always
// come from the same kind of lookup.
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

// Only ids that are also in `other` stay in `acc`, erased in place. The cost is one `contains` per
// element of `acc`.
void intersect_into(OrderedIds& acc, const OrderedIds& other) {
  for (auto it = acc.begin(); it != acc.end();) {
    // `erase` returns the following iterator, so the loop never advances past an erased element.
    it = other.contains(*it) ? std::next(it) : acc.erase(it);
  }
}

// A number this far from zero can equal, under `cmp`, a value that the index
// key order puts on the other side of it; bounds built from such a value are
// not used to skip entries.
bool bound_is_reliable(const IndexValue& v) {
  // An int is compared as a double and a float directly. Magnitudes at or above 2^53, NaN and
  // infinities are unreliable; non-numeric values always count as reliable.
  constexpr double kTwoPow53 = 9007199254740992.0;
  if (v.is_int()) return std::abs(static_cast<double>(v.as_int())) < kTwoPow53;
  if (v.is_float()) return std::isfinite(v.as_float()) && std::abs(v.as_float()) < kTwoPow53;
  return true;
}

}  // namespace

// A Field's estimate is its exact index count. An And takes the minimum, since an intersection
// cannot exceed its smallest member; members without an estimate are ignored. Nor, Expr and All
// give absent.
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
    // An Or sums the estimates that exist. It stays absent only when no member has one; an empty
    // Or is also absent, not 0.
    std::optional<std::uint64_t> sum;
    for (const Query& m : o->members) {
      if (auto e = estimate_rows(m, indexes)) {
        const std::uint64_t s = sum.value_or(0);
        // `s + *e` wraps below `s` exactly when the true sum exceeds the type, and the sum then
        // saturates. Example: 3 plus the maximum gives the maximum.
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
  // An And with no members, or whose first member is not a Field, has no merged range.
  if (first == nullptr) return std::nullopt;
  IndexBound lower, upper;
  for (const Query& m : members) {
    const auto* f = m.get_if<Query::Field>();
    // Any member that is not a range on the first member's path rejects the whole merge. An And
    // mixing "$eq" with ranges on one path therefore falls back to the per-member intersection.
    if (f == nullptr || f->path != first->path || !is_range_op(f->op)) return std::nullopt;
    fold_range(f->op, lower, upper);
  }
  // The index is looked up only after folding. An empty folded range also gives absent, leaving
  // callers to their other paths.
  const PagedFieldIndex* idx = index_of(indexes, first->path);
  if (idx == nullptr) return std::nullopt;
  if (fold_is_empty(lower, upper)) return std::nullopt;
  return MergedRange{std::move(lower), idx, std::move(upper)};
}

std::optional<OrderedIds> execute_indexed(const Query& q, const FieldIndexMap& indexes) {
  if (auto* f = q.get_if<Query::Field>()) return field_set(*f, indexes);
  if (auto* a = q.get_if<Query::And>()) {
    // A merged range answers the whole And with one `find_range`, instead of one set per member
    // followed by intersections.
    if (auto r = try_merge_range_and(a->members, indexes)) {
      return r->index->find_range(r->lower, r->upper);
    }
    std::optional<OrderedIds> acc;
    for (const Query& m : a->members) {
      auto s = execute_indexed(m, indexes);
      // Members that give no set are skipped, so the result can hold ids that fail those members.
      // Callers match unless `is_fully_indexed`.
      if (!s) continue;
      if (!acc) {
        // The first set is moved in and later ones narrow it. `acc` stays absent when no member
        // gives a set.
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
      // A member without a set could match any document, so a union without it would miss matches;
      // one such member makes the whole Or absent.
      if (!s) return std::nullopt;
      if (out.empty()) {
        // An empty `out` is replaced by a move rather than merged into; this also covers an
        // earlier member whose set was empty.
        out = std::move(*s);
      } else {
        out.merge(*s);
      }
    }
    // An Or with no members gives the empty set.
    return out;
  }
  return std::nullopt;
}

// This mirrors `execute_indexed` without running lookups: an And needs a merged range or any
// member with a set, and an Or needs every member to have one. `execute_indexed_lazy` dereferences
// `execute_indexed` results on the strength of this answer, so the two must stay in step.
bool has_candidate_set(const Query& q, const FieldIndexMap& indexes) {
  if (auto* f = q.get_if<Query::Field>()) {
    return is_answerable(f->op) && index_of(indexes, f->path) != nullptr;
  }
  if (auto* a = q.get_if<Query::And>()) {
    return try_merge_range_and(a->members, indexes) ||
           std::any_of(a->members.begin(), a->members.end(),
                       [&](const Query& m) { return has_candidate_set(m, indexes); });
  }
  if (auto* o = q.get_if<Query::Or>()) {
    return std::all_of(o->members.begin(), o->members.end(),
                       [&](const Query& m) { return has_candidate_set(m, indexes); });
  }
  return false;
}

// The member of an And that drives its lazy walk: the one with a candidate
// set and the smallest estimate (the earliest on a tie); `all_answerable`
// receives whether every member has a set.
static std::optional<std::size_t> lazy_driver(std::span<const Query> members,
                                              const FieldIndexMap& indexes, bool& all_answerable) {
  // `driver_estimate` means something only once `driver` is set.
  std::optional<std::size_t> driver;
  std::uint64_t driver_estimate = 0;
  all_answerable = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!has_candidate_set(members[i], indexes)) {
      all_answerable = false;
      continue;
    }
    // A member with a set but no estimate counts as the maximum, so any estimated member is
    // preferred over it.
    const std::uint64_t e =
        estimate_rows(members[i], indexes).value_or(std::numeric_limits<std::uint64_t>::max());
    // The strict `<` keeps the earliest member on a tie.
    if (!driver || e < driver_estimate) {
      driver = i;
      driver_estimate = e;
    }
  }
  return driver;
}

// This mirrors `execute_indexed_lazy`. For an And, the chosen driver must itself stream, so an Or
// driver gives false. An Or, Nor, Expr or All query gives false.
bool can_stream(const Query& q, const FieldIndexMap& indexes) {
  if (auto* f = q.get_if<Query::Field>()) {
    return is_answerable(f->op) && index_of(indexes, f->path) != nullptr;
  }
  if (auto* a = q.get_if<Query::And>()) {
    if (try_merge_range_and(a->members, indexes)) return true;
    // `all_answerable` is filled in by `lazy_driver` but not needed for this answer.
    bool all_answerable = true;
    const std::optional<std::size_t> driver = lazy_driver(a->members, indexes, all_answerable);
    return driver && can_stream(a->members[*driver], indexes);
  }
  return false;
}

std::uint8_t execute_indexed_lazy(const Query& q, const FieldIndexMap& indexes,
                                  IdVisitor visit) {
  // The walks report through `last`: the visitor's last answer, true when it
  // was never called.
  bool last = true;
  // `relay` records each answer in `last`, so after the walk returns, a stop can be told from a
  // completed walk. The return values of the index walks are not consulted.
  auto relay = [&](std::uint64_t id) { return last = visit(id); };
  const PagedFieldIndex::IdCallback cb = relay;

  if (auto* f = q.get_if<Query::Field>()) {
    // Each lambda returns true through the comma operator. `walked` is therefore engaged exactly
    // when a walk ran, and absent when the path is unindexed or the operator unanswerable.
    const auto walked = field_lookup(
        *f, indexes,
        [&](const PagedFieldIndex& i, const IndexValue& v) { return i.for_each_eq(v, cb), true; },
        [&](const PagedFieldIndex& i, const auto& vs) { return i.for_each_in(vs, cb), true; },
        [&](const PagedFieldIndex& i, const IndexBound& lo, const IndexBound& hi) {
          return i.for_each_in_range(lo, hi, cb), true;
        });
    if (!walked) return kLazyNotApplicable;
    // `last` is still true when the lookup was empty and the visitor never ran, or when it
    // accepted every id.
    return last ? kLazyCompleted : kLazyStopped;
  }
  if (auto* a = q.get_if<Query::And>()) {
    if (auto r = try_merge_range_and(a->members, indexes)) {
      // The range holds every member's condition, so its ids need no further filtering.
      r->index->for_each_in_range(r->lower, r->upper, cb);
      return last ? kLazyCompleted : kLazyStopped;
    }
    bool all_answerable = true;
    const std::optional<std::size_t> driver = lazy_driver(a->members, indexes, all_answerable);
    if (!driver) return kLazyNotApplicable;
    // When some member has no set, `held` stays empty and every driver id reaches `visit`. The
    // caller then receives ids that may fail the other members.
    std::vector<OrderedIds> held;
    if (all_answerable) {
      for (std::size_t i = 0; i < a->members.size(); ++i) {
        // The dereference relies on `lazy_driver` leaving `all_answerable` true only when
        // `has_candidate_set` held for every member.
        if (i != *driver) held.push_back(*execute_indexed(a->members[i], indexes));
      }
    }
    // A rejected id returns true so the driver's walk goes on. Only ids present in every held set
    // reach `visit`, and only those answers land in `last`.
    auto filtered = [&](std::uint64_t id) {
      for (const OrderedIds& s : held) {
        if (!s.contains(id)) return true;  // skip the id, keep walking
      }
      return last = visit(id);
    };
    // The driver is walked recursively, so it may be a Field or a nested And. An Or driver reports
    // not applicable, and that passes straight up.
    const std::uint8_t r = execute_indexed_lazy(a->members[*driver], indexes, filtered);
    if (r == kLazyNotApplicable) return kLazyNotApplicable;
    return last ? kLazyCompleted : kLazyStopped;
  }
  return kLazyNotApplicable;
}

// True means the candidate ids are exactly the matches. An empty And or Or is true through
// `all_of`; Nor and Expr are false.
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
  // Reached only for queries that are neither Field, And nor Or. Only All gives true.
  return q.is<Query::All>();
}

// On the And path the bounds are folded straight into `c.lower` and `c.upper`. `c` must therefore
// start unbounded, as a fresh IndexCount does in `count_indexed`.
bool plan_index_count(const Query& q, const FieldIndexMap& indexes, IndexCount& c) {
  using L = IndexCount::Lookup;
  if (auto* f = q.get_if<Query::Field>()) {
    const PagedFieldIndex* idx = index_of(indexes, f->path);
    if (idx == nullptr || !is_answerable(f->op)) return false;
    c.index = idx;
    if (auto* o = f->op.get_if<QueryOp::Eq>()) {
      c.lookup = L::Eq;
      c.value = o->value;
    } else if (auto* in = f->op.get_if<QueryOp::In>()) {
      c.lookup = L::In;
      c.values = in->values;
    } else {
      c.lookup = L::Range;
      // `std::tie` assigns both bounds from the one pair `op_bounds` returns.
      std::tie(c.lower, c.upper) = op_bounds(f->op);
    }
    return true;
  }
  const auto* a = q.get_if<Query::And>();
  if (a == nullptr || a->members.empty()) return false;
  const auto* first = a->members.front().get_if<Query::Field>();
  if (first == nullptr) return false;
  // `eq` holds the first equality; later equal values add nothing.
  std::optional<IndexValue> eq;
  // A lookup found empty answers 0 (Zero; the rest of `c` left as it was).
  auto zero = [&] {
    c.lookup = L::Zero;
    return true;
  };
  for (const Query& m : a->members) {
    const auto* f = m.get_if<Query::Field>();
    // Every member must be a Field on the first member's path. A non-Field member or another path
    // gives false, and so does "$in" or any other operator below.
    if (f == nullptr || f->path != first->path) return false;
    if (auto* o = f->op.get_if<QueryOp::Eq>()) {
      if (!eq) {
        eq = o->value;
      } else if (eq->cmp(o->value) != 0) {
        // Two different equalities cannot both hold, so the count is 0. This returns before any
        // index lookup, so it is answered even without an index, and `c.index` stays null.
        return zero();
      }
    } else if (is_range_op(f->op)) {
      fold_range(f->op, c.lower, c.upper);
    } else {
      return false;
    }
  }
  c.index = index_of(indexes, first->path);
  if (c.index == nullptr) return false;
  using K = IndexBound::Kind;
  // The equality is checked against the folded bounds. Example: "$eq":5 with "$gt":5 gives Zero.
  // "$eq":5 with "$lte":5 gives `count_eq(5)`, because within the bounds the ranges exclude
  // nothing more.
  if (eq) {
    if (c.lower.kind != K::Unbounded) {
      const auto cmp = eq->cmp(c.lower.value);
      if (cmp < 0 || (cmp == 0 && c.lower.kind == K::Excluded)) return zero();
    }
    if (c.upper.kind != K::Unbounded) {
      const auto cmp = eq->cmp(c.upper.value);
      if (cmp > 0 || (cmp == 0 && c.upper.kind == K::Excluded)) return zero();
    }
    c.lookup = L::Eq;
    c.value = std::move(*eq);
    return true;
  }
  // Ranges alone: an empty folded range counts 0, otherwise `count_range` over the bounds.
  if (fold_is_empty(c.lower, c.upper)) return zero();
  c.lookup = L::Range;
  return true;
}

std::uint64_t run_index_count(const IndexCount& c) {
  switch (c.lookup) {
    // Zero never touches the index, which may be null for conflicting equalities.
    case IndexCount::Lookup::Zero: return 0;
    case IndexCount::Lookup::Eq: return c.index->count_eq(c.value);
    case IndexCount::Lookup::In: return c.index->count_in(c.values);
    case IndexCount::Lookup::Range: return c.index->count_range(c.lower, c.upper);
  }
  // Reached only by a Lookup value outside the four enumerators.
  return 0;
}

std::optional<std::uint64_t> count_indexed(const Query& q, const FieldIndexMap& indexes) {
  // A fresh IndexCount supplies the unbounded starting bounds that `plan_index_count` folds into.
  IndexCount c;
  if (!plan_index_count(q, indexes, c)) return std::nullopt;
  return run_index_count(c);
}

std::optional<EqConditions> extract_eq_conditions(const Query& q) {
  EqConditions out;
  auto take = [&](const Query& m) {
    if (auto* f = m.get_if<Query::Field>()) {
      // Only top-level Field "$eq" conditions are taken; nested Ands, Ors and other operators are
      // ignored. `insert_or_assign` lets a later value win: {"$and":[{"a":1},{"a":2}]} gives a =
      // 2.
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

// Nested Ands are checked recursively, and an empty And is true. Or, Nor, Expr, All and non-"$eq"
// Fields are false. Repeated paths pass.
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
  // The test does not recurse, so a nested And member is not a Field and fails below.
  if (auto* a = q.get_if<Query::And>()) {
    for (const Query& m : a->members) members.push_back(&m);
  } else {
    members.push_back(&q);
  }
  // `seen` runs parallel to `fields`. `std::find` stops at the first occurrence, so a path listed
  // twice in `fields` leaves a slot never seen, and the result is false.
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
  // An empty `fields` list gives false, even for an empty And.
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
      // An equality folds as "$gte" and "$lte" of its value, giving included bounds on both sides.
      // Conflicting equalities fold into an empty range: 3 then 5 gives lower included 5 and upper
      // included 3.
      if (!bound_is_reliable(o->value)) return false;
      fold_range(QueryOp(QueryOp::Gte{o->value}), b.lower, b.upper);
      fold_range(QueryOp(QueryOp::Lte{o->value}), b.lower, b.upper);
    } else if (is_range_op(f->op)) {
      auto [lower, upper] = op_bounds(f->op);
      // A range operator bounds exactly one side, and that side's value is the one tested.
      const IndexValue& v = lower.kind != IndexBound::Kind::Unbounded ? lower.value : upper.value;
      // An unreliable value is left unfolded. `take` returns false, so `whole_query` becomes false
      // and the query is still matched.
      if (!bound_is_reliable(v)) return false;
      fold_range(f->op, b.lower, b.upper);
    } else {
      return false;
    }
    any = true;
    return true;
  };
  if (auto* a = q.get_if<Query::And>()) {
    // `take(m)` comes before `&& all`, so every member is folded even after one has failed.
    for (const Query& m : a->members) all = take(m) && all;
  } else {
    all = take(q);
  }
  // No condition on the path at all gives no bounds, not unbounded ones.
  if (!any) return std::nullopt;
  // Within bounds of values this close to zero, the index's key order and the
  // query's comparison agree, so the bounds decide the whole query.
  b.whole_query = all;
  return b;
}

std::optional<std::uint64_t> id_equality(const Query& q) {
  const std::optional<EqConditions> eq = extract_eq_conditions(q);
  if (!eq) return std::nullopt;
  // Only top-level equalities count, and the last "_id" value in an And wins, as
  // `extract_eq_conditions` keeps it.
  const auto it = eq->find("_id");
  if (it == eq->end()) return std::nullopt;
  const IndexValue& v = it->second;
  // Negative ints, fractional or negative floats, floats above 2^53 and non-numeric values give
  // absent.
  if (v.is_int() && v.as_int() >= 0) return static_cast<std::uint64_t>(v.as_int());
  // 1.0 and 1 select alike; integral floats up to 2^53 name an id exactly.
  if (v.is_float() && v.as_float() >= 0 && v.as_float() <= 9007199254740992.0 &&
      v.as_float() == std::floor(v.as_float())) {
    // The value is integral and at most 2^53, so the cast is exact.
    return static_cast<std::uint64_t>(v.as_float());
  }
  return std::nullopt;
}

namespace {

// Whether the candidate set of `q` is expected to cost no more than a walk in
// id order that stops after `bound` matches, among `stored` documents: the
// set's estimated size against the records the walk reads when the matches
// are spread evenly over the ids, a candidate id (an index entry and a set
// insertion) counted as a quarter of a record read and tested.
bool candidates_before_walk(const Query& q, const FieldIndexMap& fields, std::uint64_t bound,
                            std::uint64_t stored) {
  // A query without an estimate is taken as a candidate for every stored document. No candidates,
  // or a bound covering every stored document, favours the candidates outright.
  const std::uint64_t estimate = estimate_rows(q, fields).value_or(stored);
  if (estimate == 0 || bound >= stored) return true;
  // bound x stored / estimate, in floating point: the product may not fit.
  const double walked = std::min(static_cast<double>(stored),
                                 static_cast<double>(bound) * static_cast<double>(stored) /
                                     static_cast<double>(estimate));
  // Example: bound 10, stored 1000 and estimate 100 give walked = min(1000, 100) = 100, and 100 <=
  // 400 chooses the candidates. An estimate of 1000 gives walked = 10, and 1000 > 40 chooses the
  // walk.
  return static_cast<double>(estimate) <= kCandidatesPerRecord * walked;
}

}  // namespace

ReadPlan plan_read(const Query& q, const FindOptions& options, ReadGoal goal,
                   const FieldIndexMap& fields, std::span<const CompositeIndex> composites,
                   std::uint64_t stored) {
  ReadPlan p;
  // An "_id" equality selects at most one document, whatever else the query
  // or the options say: it is loaded by id and matched, then sorted, skipped
  // and limited as any collected set.
  if (const std::optional<std::uint64_t> id = id_equality(q)) {
    p.way = FindWay::IdLookup;
    p.id = *id;
    // A count by id leaves skip, limit and sort at their defaults.
    if (goal == ReadGoal::Documents) {
      p.skip = options.skip.value_or(0);
      p.limit = options.limit.value_or(kNoLimit);
      if (options.sort) p.sort = &*options.sort;
    }
    return p;
  }
  // When neither lookup applies, the defaults stand: ParallelFilter with `match` true.
  if (goal == ReadGoal::Count) {
    if (plan_index_count(q, fields, p.count)) {
      p.way = FindWay::IndexCount;
    } else if (has_candidate_set(q, fields)) {
      p.way = FindWay::CandidateSet;
      p.match = !is_fully_indexed(q, fields);
    }
    return p;
  }

  p.skip = options.skip.value_or(0);
  p.limit = options.limit.value_or(kNoLimit);
  const bool match_all = q.is<Query::All>();
  const SortKey* only_key =
      options.sort && options.sort->size() == 1 ? &options.sort->front() : nullptr;
  p.descending = only_key != nullptr && only_key->order == SortOrder::Desc;
  // Match-all with no sort, or with the single sort key "_id".
  if (match_all && (!options.sort || (only_key != nullptr && only_key->field == "_id"))) {
    if (!options.sort) {
      p.way = FindWay::MatchAllWalk;
    } else {
      p.way = p.descending ? FindWay::IdWalkDesc : FindWay::IdWalkAsc;
    }
    p.match = false;
    // The skip moves into `walk_skip` and `p.skip` becomes 0, so it is not applied twice. Skipped
    // documents are never collected, so the walk stops at `limit`.
    p.walk_skip = std::exchange(p.skip, 0);
    p.stop_after = p.limit;
    return p;
  }

  // The ordered walks collect skip + limit documents (saturating).
  const std::uint64_t bound = p.skip > kNoLimit - p.limit ? kNoLimit : p.skip + p.limit;
  if (only_key != nullptr) {
    if (auto it = fields.find(only_key->field); it != fields.end()) {
      p.way = p.descending ? FindWay::IndexWalkDesc : FindWay::IndexWalkAsc;
      p.index = &it->second;
      p.stop_after = bound;
      std::vector<std::string> eq_fields;
      if (auto conds = extract_eq_conditions(q)) {
        for (auto& [path, value] : *conds) {
          // The sort field's own conditions are carried by the bounds. Equalities on unindexed
          // paths are left to matching.
          if (path == only_key->field) continue;
          auto e = fields.find(path);
          if (e == fields.end()) continue;
          p.memberships.emplace_back(&e->second, value);
          eq_fields.push_back(path);
        }
      }
      // `eq_fields` omits the sort field, so an equality on it makes `is_exact_eq_only_on` false.
      const bool eq_only = !p.memberships.empty() && is_exact_eq_only_on(q, eq_fields);
      // Documents without a value at the sort field cannot meet conditions
      // on it; when those conditions are the whole query, the walk within
      // them yields exactly the matches.
      const std::optional<PathBounds> bounds = top_level_bounds(q, only_key->field);
      // A document is matched unless the query is match-all, consists only of the tested
      // equalities, or consists only of the bounds.
      p.match = !match_all && !eq_only && !(bounds && bounds->whole_query);
      if (bounds) {
        p.lower = bounds->lower;
        p.upper = bounds->upper;
      }
      // Without bounds, documents lacking the sort field can still match, so they are visited as
      // well.
      p.unindexed = !bounds;
      return p;
    }
    if (auto conds = extract_eq_conditions(q)) {
      for (const CompositeIndex& c : composites) {
        const auto& names = c.fields();
        if (names.size() < 2 || names.back() != only_key->field) continue;
        std::vector<IndexValue> prefix;
        // Leading values are gathered in order and stop at the first field without an equality.
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
          auto v = conds->find(names[i]);
          if (v == conds->end()) break;
          prefix.push_back(v->second);
        }
        // Every leading field needs a value, and the first qualifying composite wins. `p.match`
        // keeps its default of true.
        if (prefix.size() + 1 != names.size()) continue;
        p.way = p.descending ? FindWay::CompositeWalkDesc : FindWay::CompositeWalkAsc;
        p.composite = &c;
        p.prefix = std::move(prefix);
        p.stop_after = bound;
        return p;
      }
    }
  }

  // A sort on "_id" alone: id order is the sort's order, so the walk stops
  // after skip + limit matches and nothing is sorted.
  if (only_key != nullptr && only_key->field == "_id") {
    p.stop_after = bound;
    // Reached only by a query that is not match-all, since match-all returned above. `stop_after`
    // is set before choosing, so it holds for both walks.
    if (has_candidate_set(q, fields) && candidates_before_walk(q, fields, bound, stored)) {
      p.way = p.descending ? FindWay::CandidateIdWalkDesc : FindWay::CandidateIdWalkAsc;
      p.match = !is_fully_indexed(q, fields);
    } else {
      p.way = p.descending ? FindWay::IdWalkDesc : FindWay::IdWalkAsc;
    }
    return p;
  }

  // Any sort, or any skip (even 0), rules out the limited ways.
  const bool limited = !options.sort && !options.skip && options.limit.has_value();
  if (limited) p.stop_after = p.limit;
  if (options.sort) p.sort = &*options.sort;
  // `match` depends only on full indexing for the candidate ways. The fallback scans set it to
  // true below.
  p.match = !is_fully_indexed(q, fields);
  if (limited && can_stream(q, fields)) {
    p.way = FindWay::LazyCandidates;
  } else if (has_candidate_set(q, fields)) {
    p.way = limited ? FindWay::LimitedCandidateSet : FindWay::CandidateSet;
  } else {
    p.way = limited ? FindWay::LimitedScan : FindWay::ParallelFilter;
    p.match = true;
  }
  return p;
}

}  // namespace halden::query

namespace halden {

std::string_view find_way_name(FindWay way) noexcept {
  switch (way) {
    case FindWay::MatchAllWalk: return "match-all walk";
    case FindWay::IdWalkAsc: return "id walk ascending";
    case FindWay::IdWalkDesc: return "id walk descending";
    case FindWay::IndexWalkAsc: return "index walk ascending";
    case FindWay::IndexWalkDesc: return "index walk descending";
    case FindWay::CompositeWalkAsc: return "composite walk ascending";
    case FindWay::CompositeWalkDesc: return "composite walk descending";
    case FindWay::CandidateIdWalkAsc: return "candidate ids ascending";
    case FindWay::CandidateIdWalkDesc: return "candidate ids descending";
    case FindWay::LazyCandidates: return "streamed candidates";
    case FindWay::LimitedCandidateSet: return "limited candidate set";
    case FindWay::CandidateSet: return "candidate set";
    case FindWay::LimitedScan: return "limited scan";
    case FindWay::ParallelFilter: return "parallel filter";
    case FindWay::IndexCount: return "index count";
    case FindWay::IdLookup: return "id lookup";
  }
  // Reached only by a FindWay value outside the listed enumerators.
  return "?";
}

}  // namespace halden
