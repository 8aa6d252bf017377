// The query language: parsed filters, their evaluation on JSON documents, and
// the options of a find.
//
// A query is a JSON filter document. `query::parse_query` turns it into a
// `Query` tree once; the tree is then evaluated against documents with
// `query::matches_value` (and against stored bytes by
// `btree_collection::matches_query_partial_jsonb`, btree_collection_query.h).
// Callers: every collection read that filters (find, find one, count, update,
// delete, transactional prepares, streaming aggregation), the aggregation
// pipeline's match stage and join, and the update language's "$pull".
//
// ---- Values ----
// Operands are held as `IndexValue`s (value.h) made with
// `IndexValue::from_json`, and compared with `IndexValue::cmp`: the order
// Null < Bool < numbers < Date < String, where an Int and a Float compare by
// numeric value (1 equals 1.0) and text that reads as a date is a Date. There
// is no per-type bracketing: {"a": {"$gt": 5}} matches {"a": "text"}. Arrays
// and objects compare as the String of their compact JSON text, so
// {"tags": "x"} does not match {"tags": ["x", "y"]}.
//
// ---- Paths ----
// A field path is split at every "." and followed through objects only; an
// array, a scalar or an absent key on the way makes the field missing. Arrays
// are never entered by position while matching. The empty path designates the
// value under test itself (the document, or the array element of "$elemMatch"
// and "$pull"). A JSON null found at the path is present; only an absent key
// makes a field missing.
//
// ---- Regular expressions ----
// "$regex" patterns use RE2 syntax (https://github.com/google/re2/wiki/Syntax):
// Perl-like classes, quantifiers, groups, alternation and inline flags such as
// "(?i)", but no backreferences and no lookaround; matching runs in time linear
// in the subject, so user patterns are safe. Texts are UTF-8; "." matches one
// code point and does not match a newline; "^" and "$" match only at the start
// and end of the text. A match anywhere in the string satisfies the condition
// (unanchored search). The "$options" entry beside "$regex" honours only the
// letter "i" (the pattern becomes "(?i)" followed by the operand); other
// letters are ignored. Patterns are compiled once, at parse time; RE2 objects
// are safe for concurrent searches. A pattern RE2 refuses (syntax, or a program
// beyond RE2's default memory budget) fails the parse with "invalid regex: "
// followed by RE2's description.
//
// ---- Errors ----
// Only parsing fails; every failure is `Error::InvalidQuery` whose display text
// is "invalid query: " followed by the message. The first failing key ends the
// parse and nothing partial is returned. Evaluation never fails.
//
// ---- Ownership and threads ----
// `Query` and `QueryOp` are immutable values. They are copyable: the boxed
// sub-query of "$elemMatch" and the compiled expression of "$regex" are shared
// immutably between copies. One parsed query may be evaluated by any number of
// threads at once; evaluation takes no locks and allocates only to convert
// document values into `IndexValue`s. Parsing and evaluation recurse along the
// filter's nesting, which the JSON reader bounds (json::kMaxDepth).
//
// ---- "$in" lists ----
// The lists of "$in" and "$nin" are stably sorted by `IndexValue::cmp` and
// freed of duplicates (a value equal to the last value kept is dropped, so
// Int 1 and Float 1.0 leave the first) at parse time; matching bisects them.
// `cmp` is not transitive for integers beyond 2^53 meeting floats, so for an
// integer of that magnitude a failed bisection is confirmed by a linear scan:
// "V is in the list" always means "some listed value compares equal to V".
//
// ---- Find options ----
// `FindOptions`, `SortOrder` and `query::parse_find_options` are declared in
// find_options.h (included here), so that the database handle's callers see
// them without the query language; the reader is defined in query_parse.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "collection/find_options.h"
#include "storage/value.h"

namespace re2 {
class RE2;
}

namespace halden {

class Query;

namespace query_detail {
template <class T, class V>
inline constexpr bool kIsAlternative = false;
template <class T, class... Ts>
inline constexpr bool kIsAlternative<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);
}  // namespace query_detail

// One field operator with its operand.
class QueryOp {
 public:
  struct Eq { IndexValue value; };
  struct Ne { IndexValue value; };
  struct Gt { IndexValue value; };
  struct Gte { IndexValue value; };
  struct Lt { IndexValue value; };
  struct Lte { IndexValue value; };
  // Sorted ascending by `IndexValue::cmp`, without duplicates.
  struct In { std::vector<IndexValue> values; };
  struct Nin { std::vector<IndexValue> values; };
  struct Exists { bool value; };
  struct Regex {
    std::string pattern;                   // as compiled ("(?i)" prefix included)
    std::shared_ptr<const re2::RE2> re;    // never null in a parsed query
  };
  struct ElemMatch { std::shared_ptr<const Query> query; };  // never null
  struct Not { std::vector<QueryOp> ops; };                  // never empty
  struct All { std::vector<IndexValue> values; };            // given order, duplicates kept
  struct Size { std::uint64_t count; };
  struct Type { std::string name; };
  struct Mod { std::int64_t divisor; std::int64_t remainder; };  // divisor != 0

  using Variant = std::variant<Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Exists, Regex, ElemMatch, Not,
                               All, Size, Type, Mod>;

  template <class T>
    requires query_detail::kIsAlternative<T, Variant>
  QueryOp(T v) : v_(std::move(v)) {}

  const Variant& variant() const noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(v_); }
  // The operator's name as written in a query ("$eq", "$in", ...).
  std::string_view name() const noexcept;

 private:
  Variant v_;
};

// An operand of "$expr": a dotted field path or a literal value.
class ExprOperand {
 public:
  struct FieldPath { std::string path; };
  struct Literal { IndexValue value; };
  using Variant = std::variant<FieldPath, Literal>;

  template <class T>
    requires query_detail::kIsAlternative<T, Variant>
  ExprOperand(T v) : v_(std::move(v)) {}

  const Variant& variant() const noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }

 private:
  Variant v_;
};

// The comparison of "$expr", in the order "$eq", "$ne", "$gt", "$gte", "$lt",
// "$lte".
enum class ExprComparison : std::uint8_t { Eq, Ne, Gt, Gte, Lt, Lte };

// A parsed filter.
class Query {
 public:
  // The operator holds for the value at the dotted path (or for its absence).
  struct Field { std::string path; QueryOp op; };
  // Every member holds (empty: holds).
  struct And { std::vector<Query> members; };
  // Some member holds (empty: never holds).
  struct Or { std::vector<Query> members; };
  // No member holds (empty: holds).
  struct Nor { std::vector<Query> members; };
  // Both operands have a value and the comparison holds between them.
  struct Expr { ExprOperand left; ExprComparison comparison; ExprOperand right; };
  // Always holds.
  struct All {};

  using Variant = std::variant<Field, And, Or, Nor, Expr, All>;

  Query() : v_(All{}) {}
  template <class T>
    requires query_detail::kIsAlternative<T, Variant>
  Query(T v) : v_(std::move(v)) {}

  const Variant& variant() const noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(v_); }

 private:
  Variant v_;
};

namespace query {

// ---- parsing ----

// Parses a filter document. Errors: `Error::InvalidQuery` (see the messages in
// query_parse.cpp).
Result<Query> parse_query(const Json& filter);
// Parses one operator `name` with its operand; `holder` is the JSON object that
// holds the operator and is consulted only for "$options".
Result<QueryOp> parse_op(std::string_view name, const Json& operand, const Json& holder);
// Parses the operand of "$elemMatch" or a "$pull" condition into the query an
// array element must satisfy (built on the empty path).
Result<Query> parse_elem_match_inner(const Json& operand);

// ---- evaluation ----

// Whether `doc` satisfies `q`. Never fails; never changes its arguments.
bool matches_value(const Query& q, const Json& doc);
// One operator on the value found at a path; nullptr means the field is
// missing.
bool eval_field_op(const QueryOp& op, const Json* value);
// The value operators ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in",
// "$nin") on a value already converted with `IndexValue::from_json` (nullptr:
// the field is missing), exactly as `eval_field_op` decides them; nothing for
// every other operator.
std::optional<bool> eval_value_op(const QueryOp& op, const IndexValue* value) noexcept;
// The comparison operators ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte") on a
// present value, given as `order(operand)`: how the value compares with the
// operand (`IndexValue::cmp`). Nothing for every other operator.
template <class Order>
std::optional<bool> eval_order_op(const QueryOp& op, Order&& order) {
  return std::visit(
      [&order](const auto& o) -> std::optional<bool> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, QueryOp::Eq>) {
          return order(o.value) == 0;
        } else if constexpr (std::is_same_v<T, QueryOp::Ne>) {
          return order(o.value) != 0;
        } else if constexpr (std::is_same_v<T, QueryOp::Gt>) {
          return order(o.value) > 0;
        } else if constexpr (std::is_same_v<T, QueryOp::Gte>) {
          return order(o.value) >= 0;
        } else if constexpr (std::is_same_v<T, QueryOp::Lt>) {
          return order(o.value) < 0;
        } else if constexpr (std::is_same_v<T, QueryOp::Lte>) {
          return order(o.value) <= 0;
        } else {
          return std::nullopt;
        }
      },
      op.variant());
}
// The value at a dotted path followed through objects only, or nullptr when
// missing. The empty path gives `root` itself.
const Json* follow_path(const Json& root, std::string_view path) noexcept;
// Whether a sorted, duplicate-free "$in"/"$nin" list holds a value that
// compares equal to `v` (bisection; see "$in" lists above).
bool list_contains(std::span<const IndexValue> sorted, const IndexValue& v) noexcept;

}  // namespace query
}  // namespace halden
