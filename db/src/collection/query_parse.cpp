// Parsing of filter documents and find options into their typed forms.
#include <re2/re2.h>

#include <algorithm>

#include "collection/query.h"

namespace halden {
namespace {

// Wraps a message as `Error::InvalidQuery`. Every refusal in this file goes through it, so a
// caller sees a single error kind whatever part of the filter failed.
std::unexpected<Error> invalid(std::string message) {
  return fail(Error::InvalidQuery(std::move(message)));
}

// One '$' key is enough to make the whole object an operator object. For {"a": 1, "$gt": 2}, the
// plain key "a" is then sent to parse_op and fails as an unknown operator.
bool has_dollar_key(const JsonObject& obj) {
  for (const JsonMember& m : obj) {
    if (m.key.starts_with('$')) return true;
  }
  return false;
}

// The integer value of a JSON number written without fraction or exponent that
// fits a signed 64-bit value.
std::optional<std::int64_t> exact_i64(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.as_i64();
}

// Serves every count the parser reads ("$size", "skip", "limit"). A non-number gives nothing.
std::optional<std::uint64_t> exact_u64(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.as_u64();
}

// Members combine into nothing (All), the single member, or an And.
Query combine(std::vector<Query> members) {
  // An empty filter {} becomes All, which matches every document. A single member is returned
  // unwrapped: {"a": 1} yields a bare Field, while {"a": 1, "b": 2} yields an And of two.
  if (members.empty()) return Query(Query::All{});
  if (members.size() == 1) return std::move(members.front());
  return Query(Query::And{std::move(members)});
}

std::vector<IndexValue> convert_all(const JsonArray& arr) {
  std::vector<IndexValue> out;
  out.reserve(arr.size());
  for (const Json& e : arr) out.push_back(IndexValue::from_json(e));
  return out;
}

// Stable sort by `cmp`, then drop every value equal to the last value kept.
std::vector<IndexValue> sorted_unique(const JsonArray& arr) {
  std::vector<IndexValue> values = convert_all(arr);
  value::sort_values(values);
  std::vector<IndexValue> out;
  out.reserve(values.size());
  for (IndexValue& v : values) {
    // Each value is compared with the last value kept, which relies on the stable sort keeping
    // equal values in input order. Example: [3, 1.0, 1, 2] sorts to [1.0, 1, 2, 3] and keeps [1.0,
    // 2, 3].
    if (!out.empty() && out.back().cmp(v) == 0) continue;
    out.push_back(std::move(v));
  }
  return out;
}

Result<QueryOp> parse_regex(const Json& operand, const Json& holder) {
  if (!operand.is_string()) return invalid("$regex must be a string");
  std::string pattern;
  // Only an 'i' anywhere in "$options" matters, so "mi" and "im" both add the "(?i)" prefix.
  if (auto opts = holder.get_string("$options"); opts && opts->find('i') != std::string_view::npos) {
    pattern = "(?i)";
  }
  pattern += operand.as_string();
  RE2::Options options;
  options.set_log_errors(false);  // the error is returned, never printed
  // The expression is compiled once and shared by every copy of the op. RE2 reports a bad pattern
  // through ok() rather than by throwing, so the check below is the only guard.
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) return invalid("invalid regex: " + re->error());
  return QueryOp(QueryOp::Regex{std::move(pattern), std::move(re)});
}

Result<QueryOp> parse_not(const Json& operand) {
  if (!operand.is_object()) return invalid("$not must be an object");
  std::vector<QueryOp> ops;
  for (const JsonMember& m : operand.as_object()) {
    // "$options" is skipped as in parse_query. {"$not": {"$regex": "a", "$options": "i"}}
    // therefore gives one Regex op, whose holder is the "$not" object.
    if (m.key == "$options") continue;
    ops.push_back(HALDEN_TRY(query::parse_op(m.key, m.value, operand)));
  }
  // Without this check, an object holding only "$options" would build a Not with no ops, which
  // evaluation reads as never holding. Such an operand is refused instead.
  if (ops.empty()) return invalid("$not must contain at least one operator");
  return QueryOp(QueryOp::Not{std::move(ops)});
}

Result<QueryOp> parse_mod(const Json& operand) {
  if (!operand.is_array()) return invalid("$mod must be an array [divisor, remainder]");
  const JsonArray& arr = operand.as_array();
  if (arr.size() != 2) return invalid("$mod must have exactly 2 elements [divisor, remainder]");
  std::optional<std::int64_t> divisor = exact_i64(arr[0]);
  if (!divisor) return invalid("$mod divisor must be an integer");
  // Refusing zero here keeps evaluation's `%` from ever dividing by zero. The divisor is checked
  // before the remainder is read, so [0, "x"] reports the divisor.
  if (*divisor == 0) return invalid("$mod divisor must not be zero");
  std::optional<std::int64_t> remainder = exact_i64(arr[1]);
  if (!remainder) return invalid("$mod remainder must be an integer");
  return QueryOp(QueryOp::Mod{*divisor, *remainder});
}

ExprOperand expr_operand(const Json& v) {
  if (v.is_string()) {
    std::string_view s = v.as_string();
    // A string starting with '$' names a field without its '$', so "$a.b" reads path "a.b". A lone
    // "$" gives the empty path, meaning the whole document. Any other value, including other
    // strings, is a literal.
    if (!s.empty() && s.front() == '$') return ExprOperand(ExprOperand::FieldPath{std::string(s.substr(1))});
  }
  return ExprOperand(ExprOperand::Literal{IndexValue::from_json(v)});
}

Result<Query> parse_expr(const Json& value) {
  if (!value.is_object()) return invalid("$expr must be an object");
  const JsonObject& obj = value.as_object();
  // A second comparison is refused rather than combined, so {"$gt": [...], "$lt": [...]} fails.
  if (obj.size() != 1) return invalid("$expr must contain exactly one comparison operator");
  const JsonMember& m = obj.member(0);
  ExprComparison cmp;
  if (m.key == "$eq") {
    cmp = ExprComparison::Eq;
  } else if (m.key == "$ne") {
    cmp = ExprComparison::Ne;
  } else if (m.key == "$gt") {
    cmp = ExprComparison::Gt;
  } else if (m.key == "$gte") {
    cmp = ExprComparison::Gte;
  } else if (m.key == "$lt") {
    cmp = ExprComparison::Lt;
  } else if (m.key == "$lte") {
    cmp = ExprComparison::Lte;
  } else {
    return invalid("$expr: unsupported operator: " + m.key);
  }
  if (!m.value.is_array()) return invalid("$expr operator value must be a 2-element array");
  const JsonArray& arr = m.value.as_array();
  if (arr.size() != 2) return invalid("$expr operator value must have exactly 2 elements");
  return Query(Query::Expr{expr_operand(arr[0]), cmp, expr_operand(arr[1])});
}

// This serves the top-level "$and", "$or" and "$nor", and the "$and" and "$or" inside element
// conditions. `parse_one` decides which kind of member is read. The first failing member aborts
// the list. An empty array gives And (holds), Or (never) or Nor (holds).
Result<std::vector<Query>> parse_list(const Json& value, const char* what,
                                      Result<Query> (*parse_one)(const Json&)) {
  if (!value.is_array()) return invalid(std::string(what) + " must be an array");
  std::vector<Query> members;
  members.reserve(value.as_array().size());
  for (const Json& e : value.as_array()) members.push_back(HALDEN_TRY(parse_one(e)));
  return members;
}

}  // namespace

namespace query {

Result<Query> parse_query(const Json& filter) {
  if (!filter.is_object()) return invalid("query must be a JSON object");
  std::vector<Query> members;
  for (const JsonMember& m : filter.as_object()) {
    const std::string& key = m.key;
    // Any other '$' key, such as "$foo", falls to the field branches below and is treated as a
    // field path.
    if (key == "$and") {
      members.emplace_back(Query::And{HALDEN_TRY(parse_list(m.value, "$and", &parse_query))});
    } else if (key == "$or") {
      members.emplace_back(Query::Or{HALDEN_TRY(parse_list(m.value, "$or", &parse_query))});
    } else if (key == "$nor") {
      members.emplace_back(Query::Nor{HALDEN_TRY(parse_list(m.value, "$nor", &parse_query))});
    } else if (key == "$expr") {
      members.push_back(HALDEN_TRY(parse_expr(m.value)));
    } else if (!m.value.is_object() || !has_dollar_key(m.value.as_object())) {
      // A plain value, or an object without operators, is an equality with the
      // value (an object compares as the String of its compact JSON text).
      members.emplace_back(Query::Field{key, QueryOp::Eq{IndexValue::from_json(m.value)}});
    } else {
      // Each operator becomes its own Field member, so {"a": {"$gt": 1, "$lt": 5}} becomes an And
      // of two Field nodes on "a".
      for (const JsonMember& op : m.value.as_object()) {
        if (op.key == "$options") continue;
        members.emplace_back(Query::Field{key, HALDEN_TRY(parse_op(op.key, op.value, m.value))});
      }
    }
  }
  return combine(std::move(members));
}

Result<QueryOp> parse_op(std::string_view name, const Json& operand, const Json& holder) {
  if (name == "$eq") return QueryOp(QueryOp::Eq{IndexValue::from_json(operand)});
  if (name == "$ne") return QueryOp(QueryOp::Ne{IndexValue::from_json(operand)});
  if (name == "$gt") return QueryOp(QueryOp::Gt{IndexValue::from_json(operand)});
  if (name == "$gte") return QueryOp(QueryOp::Gte{IndexValue::from_json(operand)});
  if (name == "$lt") return QueryOp(QueryOp::Lt{IndexValue::from_json(operand)});
  if (name == "$lte") return QueryOp(QueryOp::Lte{IndexValue::from_json(operand)});
  // "$in" and "$nin" lists are sorted and deduplicated so that list_contains can bisect them.
  // "$all" below keeps the given order and duplicates, because it is checked by a linear scan.
  if (name == "$in") {
    if (!operand.is_array()) return invalid("$in must be an array");
    return QueryOp(QueryOp::In{sorted_unique(operand.as_array())});
  }
  if (name == "$nin") {
    if (!operand.is_array()) return invalid("$nin must be an array");
    return QueryOp(QueryOp::Nin{sorted_unique(operand.as_array())});
  }
  if (name == "$all") {
    if (!operand.is_array()) return invalid("$all must be an array");
    return QueryOp(QueryOp::All{convert_all(operand.as_array())});
  }
  if (name == "$exists") {
    if (!operand.is_bool()) return invalid("$exists must be a boolean");
    return QueryOp(QueryOp::Exists{operand.as_bool()});
  }
  if (name == "$regex") return parse_regex(operand, holder);
  if (name == "$size") {
    std::optional<std::uint64_t> n = exact_u64(operand);
    if (!n) return invalid("$size must be a non-negative integer");
    return QueryOp(QueryOp::Size{*n});
  }
  if (name == "$type") {
    // The name is not checked against known type names. An unknown name is accepted here and
    // simply never matches at evaluation.
    if (!operand.is_string()) return invalid("$type must be a string");
    return QueryOp(QueryOp::Type{std::string(operand.as_string())});
  }
  if (name == "$not") return parse_not(operand);
  if (name == "$mod") return parse_mod(operand);
  if (name == "$elemMatch") {
    // Boxing the inner query keeps QueryOp cheap to copy, since copies share it. After a
    // successful parse the pointer is never null.
    Query inner = HALDEN_TRY(parse_elem_match_inner(operand));
    return QueryOp(QueryOp::ElemMatch{std::make_shared<const Query>(std::move(inner))});
  }
  return invalid("unknown operator: " + std::string(name));
}

Result<Query> parse_elem_match_inner(const Json& operand) {
  // A non-object operand is an equality on the element itself, through the empty path.
  // {"$elemMatch": 5} matches arrays holding an element equal to 5.
  if (!operand.is_object()) {
    return Query(Query::Field{std::string(), QueryOp::Eq{IndexValue::from_json(operand)}});
  }
  const JsonObject& obj = operand.as_object();
  // An empty object matches any element, so {"$elemMatch": {}} holds for every non-empty array.
  if (obj.empty()) return Query(Query::All{});
  // Without '$' keys the operand is a full filter with each element read as a document: {"x": 1}
  // tests the element's "x".
  if (!has_dollar_key(obj)) return parse_query(operand);
  std::vector<Query> members;
  // Here each member is an operator on the element itself, except "$and" and "$or", which recurse
  // as element conditions. "$nor", "$expr" and plain keys reach parse_op and fail as unknown
  // operators.
  for (const JsonMember& m : obj) {
    if (m.key == "$and") {
      members.emplace_back(Query::And{HALDEN_TRY(parse_list(m.value, "$and", &parse_elem_match_inner))});
    } else if (m.key == "$or") {
      members.emplace_back(Query::Or{HALDEN_TRY(parse_list(m.value, "$or", &parse_elem_match_inner))});
    } else if (m.key == "$options") {
      continue;
    } else {
      members.emplace_back(Query::Field{std::string(), HALDEN_TRY(parse_op(m.key, m.value, operand))});
    }
  }
  return combine(std::move(members));
}

Result<FindOptions> parse_find_options(const Json& command) {
  FindOptions options;
  // A non-object command is not an error: every option stays absent.
  if (!command.is_object()) return options;
  if (const Json* sort = command.get("sort"); sort != nullptr && sort->is_object()) {
    SortSpec spec;
    for (const JsonMember& m : sort->as_object()) {
      std::optional<std::int64_t> dir = exact_i64(m.value);
      if (dir == 1) {
        spec.push_back(SortKey{m.key, SortOrder::Asc});
      } else if (dir == -1) {
        spec.push_back(SortKey{m.key, SortOrder::Desc});
      } else {
        // A direction such as 0, 2 or a string fails the whole reader, even when the other keys
        // are valid.
        return invalid("sort direction must be 1 (asc) or -1 (desc)");
      }
    }
    if (!spec.empty()) options.sort = std::move(spec);
  }
  // A value that exact_u64 refuses leaves the option absent without an error. A limit of 0 stays
  // present.
  if (const Json* skip = command.get("skip")) options.skip = exact_u64(*skip);
  if (const Json* limit = command.get("limit")) options.limit = exact_u64(*limit);
  return options;
}

}  // namespace query
}  // namespace halden
