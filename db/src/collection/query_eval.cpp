// Evaluation of parsed queries on JSON documents.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "collection/query.h"

namespace halden {
namespace {

constexpr double kTwoPow53 = 9007199254740992.0;
constexpr double kTwoPow63 = 9223372036854775808.0;

// An integer of this magnitude can equal a float that also equals a
// neighbouring integer, so `cmp` is not transitive around it: a sorted list may
// hold 2^53+1 before 2^53 (the float 2^53 between them, equal to both, having
// been dropped as a duplicate). Bisection for such an integer can miss an equal
// entry. Every other value compares with the list through one monotone key
// (the nearest double of each entry), so bisection is exact for it.
bool needs_linear_confirmation(const IndexValue& v) noexcept {
  if (!v.is_int()) return false;
  const std::int64_t i = v.as_int();
  return i >= static_cast<std::int64_t>(kTwoPow53) || i <= -static_cast<std::int64_t>(kTwoPow53);
}

bool holds(ExprComparison c, std::weak_ordering o) noexcept {
  switch (c) {
    case ExprComparison::Eq: return o == 0;
    case ExprComparison::Ne: return o != 0;
    case ExprComparison::Gt: return o > 0;
    case ExprComparison::Gte: return o >= 0;
    case ExprComparison::Lt: return o < 0;
    case ExprComparison::Lte: return o <= 0;
  }
  return false;
}

bool type_matches(std::string_view name, const Json& v) {
  const bool is_int = v.is_number() && v.is_integer() && (v.as_i64() || v.as_u64());
  const bool is_double = v.is_number() && !v.is_integer() && std::isfinite(v.as_f64());
  if (name == "int" || name == "long" || name == "integer") return is_int;
  if (name == "double") return is_double;
  if (name == "number") return is_int || is_double;
  if (name == "bool" || name == "boolean") return v.is_bool();
  if (name == "null") return v.is_null();
  if (name == "string") return v.is_string();
  if (name == "array") return v.is_array();
  if (name == "object") return v.is_object();
  return false;
}

bool mod_matches(const QueryOp::Mod& m, const Json& v) {
  if (!v.is_number()) return false;
  const double f = v.as_f64();
  if (!std::isfinite(f)) return false;
  const double t = std::trunc(f);
  if (std::fabs(t) > kTwoPow63) return false;
  // Saturating conversion: 2^63 itself becomes the largest i64.
  const std::int64_t n = t >= kTwoPow63 ? std::numeric_limits<std::int64_t>::max()
                                        : static_cast<std::int64_t>(t);
  // The remainder takes the dividend's sign; divisor -1 always leaves 0 (and
  // avoids the overflow of INT64_MIN % -1).
  const std::int64_t r = m.divisor == -1 ? 0 : n % m.divisor;
  return r == m.remainder;
}

bool all_matches(const std::vector<IndexValue>& wanted, const Json& v) {
  if (!v.is_array() || wanted.empty()) return false;
  std::vector<IndexValue> elems;
  elems.reserve(v.as_array().size());
  for (const Json& e : v.as_array()) elems.push_back(IndexValue::from_json(e));
  for (const IndexValue& w : wanted) {
    bool found = false;
    for (const IndexValue& e : elems) {
      if (e.cmp(w) == 0) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The value of an "$expr" operand, or nullptr when its path is missing. A
// literal is used in place; a field value is converted into `storage`.
const IndexValue* expr_value(const ExprOperand& operand, const Json& doc,
                             std::optional<IndexValue>& storage) {
  if (const auto* lit = operand.get_if<ExprOperand::Literal>()) return &lit->value;
  const Json* v = query::follow_path(doc, operand.get_if<ExprOperand::FieldPath>()->path);
  if (v == nullptr) return nullptr;
  return &storage.emplace(IndexValue::from_json(*v));
}

}  // namespace

std::string_view QueryOp::name() const noexcept {
  static constexpr std::string_view kNames[] = {
      "$eq", "$ne",      "$gt",       "$gte", "$lt",  "$lte", "$in",   "$nin",
      "$exists", "$regex", "$elemMatch", "$not", "$all", "$size", "$type", "$mod"};
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[v_.index()];
}

namespace query {

const Json* follow_path(const Json& root, std::string_view path) noexcept {
  if (path.empty()) return &root;
  const Json* cur = &root;
  for (;;) {
    const std::size_t dot = path.find('.');
    // `get` gives nullptr for a non-object as well as for an absent key.
    cur = cur->get(path.substr(0, dot));
    if (cur == nullptr || dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

bool list_contains(std::span<const IndexValue> sorted, const IndexValue& v) noexcept {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), v, IndexValueLess{});
  if (it != sorted.end() && it->cmp(v) == 0) return true;
  if (!needs_linear_confirmation(v)) return false;
  for (const IndexValue& e : sorted) {
    if (e.cmp(v) == 0) return true;
  }
  return false;
}

std::optional<bool> eval_value_op(const QueryOp& op, const IndexValue* value) noexcept {
  if (value != nullptr) {
    const auto order = [value](const IndexValue& operand) { return value->cmp(operand); };
    if (const std::optional<bool> r = eval_order_op(op, order)) return r;
  }
  return std::visit(
      [value](const auto& o) -> std::optional<bool> {
        using T = std::decay_t<decltype(o)>;
        // The comparisons of a present value were decided above; a missing
        // field equals nothing and differs from everything but null.
        if constexpr (std::is_same_v<T, QueryOp::Eq> || std::is_same_v<T, QueryOp::Gt> ||
                      std::is_same_v<T, QueryOp::Gte> || std::is_same_v<T, QueryOp::Lt> ||
                      std::is_same_v<T, QueryOp::Lte>) {
          return false;
        } else if constexpr (std::is_same_v<T, QueryOp::Ne>) {
          return !o.value.is_null();
        } else if constexpr (std::is_same_v<T, QueryOp::In>) {
          return value != nullptr && list_contains(o.values, *value);
        } else if constexpr (std::is_same_v<T, QueryOp::Nin>) {
          // A missing field is outside the list unless null is listed.
          if (value == nullptr) return !list_contains(o.values, IndexValue::null());
          return !list_contains(o.values, *value);
        } else {
          return std::nullopt;
        }
      },
      op.variant());
}

bool eval_field_op(const QueryOp& op, const Json* value) {
  return std::visit(
      [&op, value](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, QueryOp::Eq> || std::is_same_v<T, QueryOp::Ne> ||
                      std::is_same_v<T, QueryOp::Gt> || std::is_same_v<T, QueryOp::Gte> ||
                      std::is_same_v<T, QueryOp::Lt> || std::is_same_v<T, QueryOp::Lte> ||
                      std::is_same_v<T, QueryOp::In> || std::is_same_v<T, QueryOp::Nin>) {
          // The field's value is converted once for the comparison.
          if (value == nullptr) return *eval_value_op(op, nullptr);
          const IndexValue v = IndexValue::from_json(*value);
          return *eval_value_op(op, &v);
        } else if constexpr (std::is_same_v<T, QueryOp::Exists>) {
          return (value != nullptr) == o.value;
        } else if constexpr (std::is_same_v<T, QueryOp::Regex>) {
          if (value == nullptr || !value->is_string()) return false;
          const std::string_view s = value->as_string();
          return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *o.re);
        } else if constexpr (std::is_same_v<T, QueryOp::ElemMatch>) {
          if (value == nullptr || !value->is_array()) return false;
          for (const Json& e : value->as_array()) {
            if (matches_value(*o.query, e)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, QueryOp::Not>) {
          for (const QueryOp& inner : o.ops) {
            if (!eval_field_op(inner, value)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, QueryOp::All>) {
          return value != nullptr && all_matches(o.values, *value);
        } else if constexpr (std::is_same_v<T, QueryOp::Size>) {
          return value != nullptr && value->is_array() && value->as_array().size() == o.count;
        } else if constexpr (std::is_same_v<T, QueryOp::Type>) {
          return value != nullptr && type_matches(o.name, *value);
        } else {
          static_assert(std::is_same_v<T, QueryOp::Mod>);
          return value != nullptr && mod_matches(o, *value);
        }
      },
      op.variant());
}

bool matches_value(const Query& q, const Json& doc) {
  return std::visit(
      [&doc](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Query::Field>) {
          return eval_field_op(node.op, follow_path(doc, node.path));
        } else if constexpr (std::is_same_v<T, Query::And>) {
          for (const Query& m : node.members) {
            if (!matches_value(m, doc)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, Query::Or>) {
          for (const Query& m : node.members) {
            if (matches_value(m, doc)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, Query::Nor>) {
          for (const Query& m : node.members) {
            if (matches_value(m, doc)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, Query::Expr>) {
          std::optional<IndexValue> left_storage, right_storage;
          const IndexValue* left = expr_value(node.left, doc, left_storage);
          if (left == nullptr) return false;
          const IndexValue* right = expr_value(node.right, doc, right_storage);
          if (right == nullptr) return false;
          return holds(node.comparison, left->cmp(*right));
        } else {
          static_assert(std::is_same_v<T, Query::All>);
          return true;
        }
      },
      q.variant());
}

}  // namespace query
}  // namespace halden
