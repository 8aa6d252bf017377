/*
 * Tests query parsing, matching, path lookup and find-option parsing through table-driven cases.
 * The describe overloads render a parsed Query, its operators and its index values as compact
 * text, so each parse case compares a whole tree against one expected string instead of inspecting
 * nodes. Match cases parse both a query and a document with parse_json, then check matches_value
 * or eval_field_op. A further test runs one parsed query from eight threads against answers
 * computed first on one thread. Error cases check the error kind and the full message, which every
 * case expects to begin with "invalid query: ".
 */
#include "collection/query.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

using test::parse_json;

// ---- a compact text of parsed queries, to compare whole trees ----

std::string describe(const IndexValue& v) {
  // Each enumerator returns from inside the switch, so control reaches the fallback below only for
  // a kind value outside the listed enumerators.
  switch (v.kind()) {
    case IndexValue::Kind::Null: return "Null";
    case IndexValue::Kind::Bool: return v.as_bool() ? "Bool(true)" : "Bool(false)";
    case IndexValue::Kind::Int: return "Int(" + std::to_string(v.as_int()) + ")";
    // Floats print through the JSON float formatter, which keeps them apart from ints in the
    // expected trees: 1.0 shows as Float(1.0), never as Int(1).
    case IndexValue::Kind::Float: return "Float(" + json::f64_text(v.as_float()) + ")";
    case IndexValue::Kind::Date: return "Date(" + std::to_string(v.as_date()) + ")";
    case IndexValue::Kind::String: return "String(" + v.as_string() + ")";
  }
  return "?";
}

std::string describe(const std::vector<IndexValue>& vs) {
  std::string out = "[";
  // The first element gets no separator and every later one is preceded by ", ", so {1, 2} renders
  // as [Int(1), Int(2)] and an empty vector as [].
  for (std::size_t i = 0; i < vs.size(); ++i) out += (i ? ", " : "") + describe(vs[i]);
  return out + "]";
}

// Declared ahead because the two describe functions recurse into each other: an $elemMatch
// operator describes its inner Query, and a Field node describes its operator.
std::string describe(const Query& q);

std::string describe(const QueryOp& op) {
  // Output starts with the operator name followed by one space, so a comparison renders like "$gt
  // Int(1)".
  std::string out(op.name());
  out += ' ';
  std::visit(
      [&out](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        // Catches every alternative whose value member has kind(), which covers the comparisons
        // holding one IndexValue. $exists also has a member named value, but it is a bool with no
        // kind(), so it falls through to its own branch further down.
        if constexpr (requires { o.value.kind(); }) {
          out += describe(o.value);
        } else if constexpr (std::is_same_v<T, QueryOp::In> || std::is_same_v<T, QueryOp::Nin> ||
                             std::is_same_v<T, QueryOp::All>) {
          out += describe(o.values);
        } else if constexpr (std::is_same_v<T, QueryOp::Exists>) {
          out += o.value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, QueryOp::Regex>) {
          out += "/" + o.pattern + "/";
        } else if constexpr (std::is_same_v<T, QueryOp::ElemMatch>) {
          // The inner query sits behind the query member and is dereferenced, so an $elemMatch
          // prints its whole nested tree.
          out += describe(*o.query);
        } else if constexpr (std::is_same_v<T, QueryOp::Not>) {
          out += "[";
          // A $not holds a list of operators with no field path; each is printed as a bare
          // operator, for example [$gt Int(1), $lt Int(5)].
          for (std::size_t i = 0; i < o.ops.size(); ++i) out += (i ? ", " : "") + describe(o.ops[i]);
          out += "]";
        } else if constexpr (std::is_same_v<T, QueryOp::Size>) {
          out += std::to_string(o.count);
        } else if constexpr (std::is_same_v<T, QueryOp::Type>) {
          out += o.name;
        } else {
          // Only $mod is left at this point. The static_assert makes a newly added operator
          // alternative fail to compile here until it gets a branch of its own.
          static_assert(std::is_same_v<T, QueryOp::Mod>);
          out += std::to_string(o.divisor) + " " + std::to_string(o.remainder);
        }
      },
      op.variant());
  return out;
}

std::string describe(const ExprOperand& e) {
  // An operand is either a field path or a literal. Anything that is not a path is read as a
  // literal and printed as its index value.
  if (const auto* p = e.get_if<ExprOperand::FieldPath>()) return "Path(" + p->path + ")";
  return describe(e.get_if<ExprOperand::Literal>()->value);
}

// And, Or and Nor share this renderer; an empty member list prints as, for example, Or[].
std::string describe_list(const char* name, const std::vector<Query>& members) {
  std::string out = std::string(name) + "[";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + describe(members[i]);
  return out + "]";
}

std::string describe(const Query& q) {
  // Indexed by the comparison's integer value, so the order of this array decides which name each
  // enumerator prints as.
  static const char* const kCmp[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte"};
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Query::Field>) {
          return "Field(" + n.path + ", " + describe(n.op) + ")";
        } else if constexpr (std::is_same_v<T, Query::And>) {
          return describe_list("And", n.members);
        } else if constexpr (std::is_same_v<T, Query::Or>) {
          return describe_list("Or", n.members);
        } else if constexpr (std::is_same_v<T, Query::Nor>) {
          return describe_list("Nor", n.members);
        } else if constexpr (std::is_same_v<T, Query::Expr>) {
          return "Expr(" + describe(n.left) + " " + kCmp[static_cast<int>(n.comparison)] + " " +
                 describe(n.right) + ")";
        } else {
          // The one remaining alternative is the match-everything node that an empty query parses
          // to.
          return "All";
        }
      },
      q.variant());
}

// ---- parsing ----

struct ParseCase {
  const char* query;
  // Holds the expected describe text. The error and find-option tables reuse this struct, keeping
  // an error message or an options text here.
  const char* tree;
};

TEST(QueryParseTest, Trees) {
  // The cases show the parser's rules. Several keys become an And in key order, and a lone
  // $options is dropped. A plain object or array value becomes a String of its compact JSON, and
  // an out-of-range float such as 1e400 becomes Null. $in sorts its values with Null first, drops
  // duplicates keeping the first seen (1 and 1.0 count as equal), while $all keeps them. Only the
  // "i" option reaches the regex, as a (?i) prefix, whatever the key order. Operators inside
  // $elemMatch get an empty path.
  const ParseCase cases[] = {
      {R"({})", "All"},
      {R"({"a": {"$options": "i"}})", "All"},
      {R"({"a": {"$gt": 1, "$lt": 5}, "b": 2})",
       "And[Field(a, $gt Int(1)), Field(a, $lt Int(5)), Field(b, $eq Int(2))]"},
      {R"({"a": {"$gt": 1}})", "Field(a, $gt Int(1))"},
      {R"({"$text": 5})", "Field($text, $eq Int(5))"},
      {R"({"a": null, "b.c": true, "d": "2024-01-15", "e": "x", "f": 1.5})",
       "And[Field(a, $eq Null), Field(b.c, $eq Bool(true)), Field(d, $eq Date(1705276800000)), "
       "Field(e, $eq String(x)), Field(f, $eq Float(1.5))]"},
      {R"({"a": {"y": 1}})", R"(Field(a, $eq String({"y":1})))"},
      {R"({"a": {}})", "Field(a, $eq String({}))"},
      {R"({"a": [1, {"b": 2}]})", R"(Field(a, $eq String([1,{"b":2}])))"},
      {R"({"a": {"$eq": [1, 2], "$ne": 1e400}})", "And[Field(a, $eq String([1,2])), Field(a, $ne Null)]"},
      {R"({"$or": []})", "Or[]"},
      {R"({"$and": [{"a": 1}], "$nor": [{"b": 2}, {}]})",
       "And[And[Field(a, $eq Int(1))], Nor[Field(b, $eq Int(2)), All]]"},
      {R"({"$expr": {"$gt": ["$a", 5]}})", "Expr(Path(a) $gt Int(5))"},
      {R"({"$expr": {"$gt": ["a", "$"]}})", "Expr(String(a) $gt Path())"},
      {R"({"$expr": {"$lte": ["$a.b", [1]]}})", "Expr(Path(a.b) $lte String([1]))"},
      {R"({"a": {"$in": [3, 1, 1.0, 2]}})", "Field(a, $in [Int(1), Int(2), Int(3)])"},
      {R"({"a": {"$in": [1.0, "x", null, 1]}})", "Field(a, $in [Null, Float(1.0), String(x)])"},
      {R"({"a": {"$nin": []}})", "Field(a, $nin [])"},
      {R"({"a": {"$all": [2, 2]}})", "Field(a, $all [Int(2), Int(2)])"},
      {R"({"a": {"$exists": false, "$size": 3, "$type": "double", "$mod": [4, -1]}})",
       "And[Field(a, $exists false), Field(a, $size 3), Field(a, $type double), Field(a, $mod 4 -1)]"},
      {R"({"name": {"$regex": "^al", "$options": "mi"}})", "Field(name, $regex /(?i)^al/)"},
      {R"({"name": {"$options": "i", "$regex": "^al"}})", "Field(name, $regex /(?i)^al/)"},
      {R"({"name": {"$regex": "^al", "$options": 1}})", "Field(name, $regex /^al/)"},
      {R"({"name": {"$regex": "^al", "$options": "mx"}})", "Field(name, $regex /^al/)"},
      {R"({"a": {"$not": {"$regex": "x", "$options": "i"}}})", "Field(a, $not [$regex /(?i)x/])"},
      {R"({"a": {"$not": {"$gt": 1, "$options": "i", "$lt": 5}}})", "Field(a, $not [$gt Int(1), $lt Int(5)])"},
      {R"({"s": {"$elemMatch": {"$gte": 80, "$lt": 90}}})",
       "Field(s, $elemMatch And[Field(, $gte Int(80)), Field(, $lt Int(90))])"},
      {R"({"s": {"$elemMatch": {"qty": 1}}})", "Field(s, $elemMatch Field(qty, $eq Int(1)))"},
      {R"({"s": {"$elemMatch": 5}})", "Field(s, $elemMatch Field(, $eq Int(5)))"},
      {R"({"s": {"$elemMatch": {}}})", "Field(s, $elemMatch All)"},
      {R"({"s": {"$elemMatch": {"$options": "i"}}})", "Field(s, $elemMatch All)"},
      {R"({"s": {"$elemMatch": {"$or": [{"$gt": 5}, 1, {"q": 2}], "$and": []}}})",
       "Field(s, $elemMatch And[Or[Field(, $gt Int(5)), Field(, $eq Int(1)), Field(q, $eq Int(2))], And[]])"},
  };
  for (const ParseCase& c : cases) {
    auto q = query::parse_query(parse_json(c.query));
    // ASSERT stops the test at the first case that fails to parse, and the message carries the
    // parser's own error text.
    ASSERT_TRUE(q.has_value()) << c.query << ": " << q.error().to_string();
    EXPECT_EQ(describe(*q), c.tree) << c.query;
  }
}

TEST(QueryParseTest, ErrorTexts) {
  // Operator names are case-sensitive, and $or in a field's operator position counts as unknown.
  // $size and $mod want integer JSON values, so 1.0 is rejected, as is anything outside the signed
  // 64-bit range for a divisor. $mod reports a zero divisor before looking at the remainder.
  // Inside $elemMatch, $and and $or are accepted but $nor and $expr are not. Regex compile
  // failures are reported while parsing, with the failing fragment named.
  const ParseCase cases[] = {
      {"5", "query must be a JSON object"},
      {"[]", "query must be a JSON object"},
      {"null", "query must be a JSON object"},
      {R"({"a": {"$gt": 1, "x": 2}})", "unknown operator: x"},
      {R"({"a": {"$or": []}})", "unknown operator: $or"},
      {R"({"a": {"$GT": 1}})", "unknown operator: $GT"},
      {R"({"$and": 5})", "$and must be an array"},
      {R"({"$or": {}})", "$or must be an array"},
      {R"({"$nor": "x"})", "$nor must be an array"},
      {R"({"$and": [5]})", "query must be a JSON object"},
      {R"({"$or": [{"a": 1}, {"b": {"$bad": 1}}]})", "unknown operator: $bad"},
      {R"({"$expr": 5})", "$expr must be an object"},
      {R"({"$expr": {}})", "$expr must contain exactly one comparison operator"},
      {R"({"$expr": {"$gt": [1, 2], "$lt": [1, 2]}})", "$expr must contain exactly one comparison operator"},
      {R"({"$expr": {"$in": [1, 2]}})", "$expr: unsupported operator: $in"},
      {R"({"$expr": {"$gt": 5}})", "$expr operator value must be a 2-element array"},
      {R"({"$expr": {"$gt": [1]}})", "$expr operator value must have exactly 2 elements"},
      {R"({"$expr": {"$gt": [1, 2, 3]}})", "$expr operator value must have exactly 2 elements"},
      {R"({"a": {"$in": 5}})", "$in must be an array"},
      {R"({"a": {"$nin": {}}})", "$nin must be an array"},
      {R"({"a": {"$all": "x"}})", "$all must be an array"},
      {R"({"a": {"$exists": 1}})", "$exists must be a boolean"},
      {R"({"a": {"$regex": 5}})", "$regex must be a string"},
      {R"({"a": {"$regex": "("}})", "invalid regex: missing ): ("},
      {R"q({"a": {"$regex": "(?=x)"}})q", "invalid regex: invalid perl operator: (?="},
      {R"q({"a": {"$regex": "(\\w)\\1"}})q", "invalid regex: invalid escape sequence: \\1"},
      {R"({"a": {"$regex": "a{1001}"}})", "invalid regex: invalid repetition size: {1001}"},
      {R"q({"a": {"$regex": "(\\pL{100}){10}"}})q", "invalid regex: pattern too large - compile failed"},
      {R"({"a": {"$size": -1}})", "$size must be a non-negative integer"},
      {R"({"a": {"$size": 1.5}})", "$size must be a non-negative integer"},
      {R"({"a": {"$size": 1.0}})", "$size must be a non-negative integer"},
      {R"({"a": {"$size": "3"}})", "$size must be a non-negative integer"},
      {R"({"a": {"$size": 18446744073709551616}})", "$size must be a non-negative integer"},
      {R"({"a": {"$type": 1}})", "$type must be a string"},
      {R"({"a": {"$not": 5}})", "$not must be an object"},
      {R"({"a": {"$not": {}}})", "$not must contain at least one operator"},
      {R"({"a": {"$not": {"$options": "i"}}})", "$not must contain at least one operator"},
      {R"({"a": {"$not": {"$gt": 1, "b": 2}}})", "unknown operator: b"},
      {R"({"a": {"$not": {"$not": {}}}})", "$not must contain at least one operator"},
      {R"({"a": {"$mod": 5}})", "$mod must be an array [divisor, remainder]"},
      {R"({"a": {"$mod": [2]}})", "$mod must have exactly 2 elements [divisor, remainder]"},
      {R"({"a": {"$mod": [2, 1, 0]}})", "$mod must have exactly 2 elements [divisor, remainder]"},
      {R"({"a": {"$mod": [2.5, 1]}})", "$mod divisor must be an integer"},
      {R"({"a": {"$mod": [9223372036854775808, 1]}})", "$mod divisor must be an integer"},
      {R"({"a": {"$mod": ["2", 1]}})", "$mod divisor must be an integer"},
      {R"({"a": {"$mod": [0, 1.5]}})", "$mod divisor must not be zero"},
      {R"({"a": {"$mod": [2, 1.5]}})", "$mod remainder must be an integer"},
      {R"({"s": {"$elemMatch": {"$nor": []}}})", "unknown operator: $nor"},
      {R"({"s": {"$elemMatch": {"$expr": {}}}})", "unknown operator: $expr"},
      {R"({"s": {"$elemMatch": {"$gt": 1, "qty": 2}}})", "unknown operator: qty"},
      {R"({"s": {"$elemMatch": {"$and": 5}}})", "$and must be an array"},
      {R"({"s": {"$elemMatch": {"$or": 5}}})", "$or must be an array"},
      {R"({"s": {"$elemMatch": {"$or": [{"$in": 1}]}}})", "$in must be an array"},
      {R"({"s": {"$elemMatch": {"q": {"$size": -2}}}})", "$size must be a non-negative integer"},
      // The first failing key ends the parse.
      {R"({"a": 1, "b": {"$bad": 1}, "c": {"$in": 5}})", "unknown operator: $bad"},
  };
  for (const ParseCase& c : cases) {
    auto q = query::parse_query(parse_json(c.query));
    // gtest evaluates the streamed message only when the assertion fails, so q is dereferenced
    // only in the case where it does hold a value.
    ASSERT_FALSE(q.has_value()) << c.query << " parsed as " << describe(*q);
    EXPECT_EQ(q.error().kind(), ErrorKind::InvalidQuery) << c.query;
    // Every message is expected to be the parser's text behind the shared "invalid query: "
    // prefix.
    EXPECT_EQ(q.error().to_string(), std::string("invalid query: ") + c.tree) << c.query;
  }
}

TEST(QueryParseTest, OperatorAndElementEntryPoints) {
  // The third argument is the object that holds the operator, so $regex can pick up a sibling
  // $options key from it.
  auto op = query::parse_op("$regex", parse_json(R"("^a")"), parse_json(R"({"$options": "i"})"));
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(describe(*op), "$regex /(?i)^a/");
  // An empty holder object gives no sibling keys; the name alone decides the failure here.
  auto bad = query::parse_op("$where", Json(1), Json::object());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid query: unknown operator: $where");

  // A non-object element condition is turned into an $eq on the empty path, which means the array
  // element itself.
  auto elem = query::parse_elem_match_inner(parse_json(R"("x")"));
  ASSERT_TRUE(elem.has_value());
  EXPECT_EQ(describe(*elem), "Field(, $eq String(x))");
}

TEST(QueryParseTest, CopiesShareImmutableParts) {
  auto q = query::parse_query(parse_json(R"({"a": {"$elemMatch": {"$regex": "^x"}}})"));
  ASSERT_TRUE(q.has_value());
  // Copies the parsed tree before the source is replaced, to show the copy still describes and
  // evaluates correctly, compiled regex included, once the original is gone.
  const Query copy = *q;
  q = Query();
  EXPECT_EQ(describe(copy), "Field(a, $elemMatch Field(, $regex /^x/))");
  // "xy" is the element that matches the anchored pattern "^x"; "y" does not.
  EXPECT_TRUE(query::matches_value(copy, parse_json(R"({"a": ["y", "xy"]})")));
}

// ---- evaluation ----

struct MatchCase {
  const char* query;
  const char* doc;
  bool expected;
};

TEST(QueryMatchTest, Table) {
  // Semantics traced by these cases: a missing field fails every operator except $ne on a non-null
  // value, $nin without null, $exists false and $not. Values compare as index values across kinds,
  // so a string is above 5 and true is below it. Paths follow object keys only, never array
  // indexes. Arrays and objects compare by their compact text, so key order matters. $mod
  // truncates floats, keeps the dividend's sign in the remainder, for example -5 mod 3 gives -2,
  // and does not match out-of-range floats.
  const MatchCase cases[] = {
      {R"({})", R"({})", true},
      {R"({})", R"({"a": 1})", true},
      {R"({"a": {"$options": "i"}})", R"({})", true},
      // $expr: a missing operand fails every comparison, "$ne" included.
      {R"({"$expr": {"$gt": ["$a", "$b"]}})", R"({"a": 1})", false},
      {R"({"$expr": {"$ne": ["$a", "$b"]}})", R"({"a": 1})", false},
      {R"({"$expr": {"$gt": ["$a", "$b"]}})", R"({"a": 2, "b": 1})", true},
      {R"({"$expr": {"$eq": ["$a", 1]}})", R"({"a": 1.0})", true},
      {R"({"$expr": {"$ne": ["$a.b", "$c"]}})", R"({"a": {"b": 1}, "c": null})", true},
      {R"({"$expr": {"$gte": [5, 5]}})", R"({})", true},
      {R"({"$expr": {"$lt": [5, 5]}})", R"({})", false},
      {R"({"$expr": {"$lte": ["$", "$"]}})", R"({})", true},
      {R"({"$expr": {"$gt": ["$a", 5]}})", R"({"a": [1]})", true},  // String above numbers
      // Missing versus null.
      {R"({"a": null})", R"({})", false},
      {R"({"a": null})", R"({"a": null})", true},
      {R"({"a": {"$ne": null}})", R"({})", false},
      {R"({"a": {"$ne": 5}})", R"({})", true},
      {R"({"a": {"$ne": 5}})", R"({"a": 5.0})", false},
      {R"({"a": {"$ne": 5}})", R"({"a": "5"})", true},
      {R"({"a": {"$nin": [null]}})", R"({})", false},
      {R"({"a": {"$nin": [null]}})", R"({"a": 1})", true},
      {R"({"a": {"$nin": [1, 2]}})", R"({})", true},
      {R"({"a": {"$nin": [1, 2]}})", R"({"a": 2.0})", false},
      {R"({"a": {"$in": [null]}})", R"({})", false},
      {R"({"a": {"$in": [null]}})", R"({"a": null})", true},
      {R"({"a": {"$in": [3, "x", 1]}})", R"({"a": 1.0})", true},
      {R"({"a": {"$in": [3, "x", 1]}})", R"({"a": "x"})", true},
      {R"({"a": {"$in": [3, "x", 1]}})", R"({"a": 2})", false},
      {R"({"a": {"$in": []}})", R"({"a": 2})", false},
      {R"({"a": {"$exists": true}})", R"({"a": null})", true},
      {R"({"a": {"$exists": true}})", R"({})", false},
      {R"({"a": {"$exists": false}})", R"({})", true},
      {R"({"a": {"$exists": false}})", R"({"a": false})", false},
      // Values compare as IndexValues.
      {R"({"a": 1})", R"({"a": 1.0})", true},
      {R"({"a": -0})", R"({"a": -0.0})", false},  // Int 0 is above Float -0.0
      {R"({"a": {"$gt": 5}})", R"({"a": "text"})", true},
      {R"({"a": {"$lt": 5}})", R"({"a": true})", true},
      {R"({"a": {"$lte": 5}})", R"({"a": 5.0})", true},
      {R"({"a": {"$gte": 5.5}})", R"({"a": 5})", false},
      {R"({"d": {"$gte": "2024-01-01"}})", R"({"d": "2024-03-05T10:00:00Z"})", true},
      {R"({"d": {"$lt": "2024-01-01"}})", R"({"d": 99999999999999})", true},
      {R"({"d": "2024-01-15T10:30:00+02:00"})", R"({"d": "2024-01-15T08:30:00Z"})", true},
      // Paths go through objects only.
      {R"({"a.b": 1})", R"({"a": {"b": 1}})", true},
      {R"({"a.b": 1})", R"({"a": [{"b": 1}]})", false},
      {R"({"a.0": 1})", R"({"a": [1]})", false},
      {R"({"a.b": {"$exists": false}})", R"({"a": 5})", true},
      {R"({"a.b.c": 1})", R"({"a": {"b": {"c": 1}}})", true},
      {R"({"a.": 1})", R"({"a": {"": 1}})", true},
      {R"({"": {"$type": "object"}})", R"({"": 1})", true},  // the empty path is the document
      // Arrays and objects compare as their compact text.
      {R"({"tags": "x"})", R"({"tags": ["x", "y"]})", false},
      {R"({"tags": ["x", "y"]})", R"({"tags": ["x", "y"]})", true},
      {R"({"a": {"y": 1, "x": 2}})", R"({"a": {"x": 2, "y": 1}})", false},
      {R"({"a": {"x": 2, "y": 1}})", R"({"a": {"x": 2, "y": 1}})", true},
      {R"({"a": {}})", R"({"a": {}})", true},
      // $all
      {R"({"a": {"$all": []}})", R"({"a": []})", false},
      {R"({"a": {"$all": []}})", R"({"a": [1]})", false},
      {R"({"a": {"$all": [1]}})", R"({"a": 1})", false},
      {R"({"a": {"$all": [1]}})", R"({"a": [3, 1]})", true},
      {R"({"a": {"$all": [1, 3, 1]}})", R"({"a": [3.0, 1]})", true},
      {R"({"a": {"$all": [1, 2]}})", R"({"a": [1]})", false},
      {R"({"a": {"$all": [[1]]}})", R"({"a": [[1]]})", true},
      // $regex: unanchored search on strings only.
      {R"({"name": {"$regex": "^al", "$options": "i"}})", R"({"name": "Alice"})", true},
      {R"({"name": {"$regex": "^al", "$options": "i"}})", R"({"name": 5})", false},
      {R"({"name": {"$regex": "^al", "$options": "i"}})", R"({"name": "Sally"})", false},
      {R"({"name": {"$regex": "^al"}})", R"({"name": "Alice"})", false},
      {R"({"name": {"$regex": "li"}})", R"({"name": "Alice"})", true},
      {R"({"name": {"$regex": "^é.$"}})", R"({"name": "éa"})", true},
      {R"({"name": {"$regex": "a"}})", R"({"name": ["a"]})", false},
      {R"({"name": {"$regex": "a"}})", R"({})", false},
      // $not
      {R"({"a": {"$not": {"$gt": 5}}})", R"({})", true},
      {R"({"a": {"$not": {"$gt": 5}}})", R"({"a": 3})", true},
      {R"({"a": {"$not": {"$gt": 5}}})", R"({"a": 7})", false},
      {R"({"a": {"$not": {"$gt": 1, "$lt": 5}}})", R"({"a": 3})", false},
      {R"({"a": {"$not": {"$gt": 1, "$lt": 5}}})", R"({"a": 7})", true},
      {R"({"a": {"$not": {"$exists": false}}})", R"({})", false},
      {R"({"a": {"$not": {"$regex": "^x", "$options": "i"}}})", R"({"a": "Xy"})", false},
      // $elemMatch
      {R"({"scores": {"$elemMatch": {"$gte": 80, "$lt": 90}}})", R"({"scores": [75, 85]})", true},
      {R"({"scores": {"$elemMatch": {"$gte": 80, "$lt": 90}}})", R"({"scores": [75, 95]})", false},
      {R"({"scores": {"$elemMatch": {"$gte": 80, "$lt": 90}}})", R"({"scores": 85})", false},
      {R"({"items": {"$elemMatch": {"qty": {"$gt": 2}}}})", R"({"items": [{"qty": 1}, {"qty": 3}]})", true},
      {R"({"items": {"$elemMatch": {"qty": {"$gt": 2}}}})", R"({"items": [{"qty": 1}, 5]})", false},
      {R"({"a": {"$elemMatch": {}}})", R"({"a": [0]})", true},
      {R"({"a": {"$elemMatch": {}}})", R"({"a": []})", false},
      {R"({"a": {"$elemMatch": {}}})", R"({"a": {}})", false},
      {R"({"a": {"$elemMatch": 5}})", R"({"a": [4, 5.0]})", true},
      {R"({"a": {"$elemMatch": {"$or": [1, {"$gt": 8}]}}})", R"({"a": [4, 9]})", true},
      {R"({"a": {"$elemMatch": {"$elemMatch": {"$eq": 2}}}})", R"({"a": [[1], [2]]})", true},
      // $size
      {R"({"a": {"$size": 0}})", R"({"a": []})", true},
      {R"({"a": {"$size": 0}})", R"({"a": {}})", false},
      {R"({"a": {"$size": 0}})", R"({})", false},
      {R"({"a": {"$size": 2}})", R"({"a": [1, [2, 3]]})", true},
      // $type
      {R"({"a": {"$type": "double"}})", R"({"a": 1.5})", true},
      {R"({"a": {"$type": "double"}})", R"({"a": 2})", false},
      {R"({"a": {"$type": "double"}})", R"({"a": 2.0})", true},
      {R"({"a": {"$type": "double"}})", R"({"a": 1e400})", false},
      {R"({"a": {"$type": "number"}})", R"({"a": 1.5})", true},
      {R"({"a": {"$type": "number"}})", R"({"a": 2})", true},
      {R"({"a": {"$type": "number"}})", R"({"a": "2"})", false},
      {R"({"a": {"$type": "int"}})", R"({"a": 18446744073709551615})", true},
      {R"({"a": {"$type": "long"}})", R"({"a": -9223372036854775808})", true},
      {R"({"a": {"$type": "integer"}})", R"({"a": 18446744073709551616})", false},
      {R"({"a": {"$type": "double"}})", R"({"a": 18446744073709551616})", false},
      {R"({"a": {"$type": "date"}})", R"({"a": "2024-01-01"})", false},
      {R"({"a": {"$type": "string"}})", R"({"a": "2024-01-01"})", true},
      {R"({"a": {"$type": "bool"}})", R"({"a": false})", true},
      {R"({"a": {"$type": "boolean"}})", R"({"a": true})", true},
      {R"({"a": {"$type": "null"}})", R"({"a": null})", true},
      {R"({"a": {"$type": "null"}})", R"({})", false},
      {R"({"a": {"$type": "array"}})", R"({"a": []})", true},
      {R"({"a": {"$type": "object"}})", R"({"a": []})", false},
      {R"({"a": {"$type": "object"}})", R"({"a": {}})", true},
      {R"({"a": {"$type": "Double"}})", R"({"a": 1.5})", false},
      // $mod
      {R"({"a": {"$mod": [4, 1]}})", R"({"a": 5})", true},
      {R"({"a": {"$mod": [4, 1]}})", R"({"a": 5.9})", true},
      {R"({"a": {"$mod": [4, 1]}})", R"({"a": 9})", true},
      {R"({"a": {"$mod": [4, 1]}})", R"({"a": 6})", false},
      {R"({"a": {"$mod": [4, 1]}})", R"({"a": "5"})", false},
      {R"({"a": {"$mod": [4, 1]}})", R"({})", false},
      {R"({"a": {"$mod": [3, 1]}})", R"({"a": -5})", false},
      {R"({"a": {"$mod": [3, -2]}})", R"({"a": -5})", true},
      {R"({"a": {"$mod": [-3, 2]}})", R"({"a": 5})", true},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": -9223372036854775808})", true},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": 9223372036854775808})", true},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": 1e19})", false},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": 1e400})", false},
      {R"({"a": {"$mod": [2, 0]}})", R"({"a": 9007199254740993})", true},  // float conversion
      {R"({"a": {"$mod": [10, 7]}})", R"({"a": 9223372036854775808})", true},  // saturates to 2^63-1
      // Logical combinations.
      {R"({"$and": []})", R"({})", true},
      {R"({"$or": []})", R"({})", false},
      {R"({"$nor": []})", R"({})", true},
      {R"({"$or": [{"a": 1}, {"b": 1}]})", R"({"b": 1})", true},
      {R"({"$nor": [{"a": 1}, {"b": 1}]})", R"({"b": 1})", false},
      {R"({"$nor": [{"a": 1}, {"b": 1}]})", R"({"b": 2})", true},
      {R"({"a": 1, "$or": [{"b": 1}, {"c": 1}]})", R"({"a": 1, "c": 1})", true},
      {R"({"a": 1, "$or": [{"b": 1}, {"c": 1}]})", R"({"a": 2, "c": 1})", false},
      // Large integers: 2^53+1 equals the float 2^53, which equals 2^53; the
      // "$in" list keeps 2^53+1 and 2^53 (2^53.0 dropped as equal to 2^53+1).
      {R"({"a": {"$in": [9007199254740993, 9007199254740992.0, 9007199254740992]}})",
       R"({"a": 9007199254740992})", true},
      {R"({"a": {"$in": [9007199254740993, 9007199254740992.0, 9007199254740992]}})",
       R"({"a": 9007199254740994})", false},
      {R"({"a": {"$nin": [9007199254740993, 9007199254740992.0, 9007199254740992]}})",
       R"({"a": 9007199254740992})", false},
  };
  for (const MatchCase& c : cases) {
    // Both the query and the document come from JSON text, so numbers such as 5 and 5.0 arrive as
    // distinct Int and Float values before any comparison.
    auto q = query::parse_query(parse_json(c.query));
    ASSERT_TRUE(q.has_value()) << c.query << ": " << q.error().to_string();
    EXPECT_EQ(query::matches_value(*q, parse_json(c.doc)), c.expected) << c.query << " on " << c.doc;
  }
}

TEST(QueryMatchTest, FieldOperatorOnMissingField) {
  struct Case {
    const char* op;
    bool expected;
  };
  const Case cases[] = {
      {R"({"$eq": null})", false},     {R"({"$ne": null})", false},  {R"({"$ne": 1})", true},
      {R"({"$gt": null})", false},     {R"({"$lte": 9})", false},    {R"({"$in": [null]})", false},
      {R"({"$nin": [null, 1]})", false}, {R"({"$nin": [1]})", true},  {R"({"$exists": false})", true},
      {R"({"$regex": ""})", false},    {R"({"$elemMatch": {}})", false}, {R"({"$not": {"$size": 0}})", true},
      {R"({"$all": [null]})", false},  {R"({"$size": 0})", false},   {R"({"$type": "null"})", false},
      {R"({"$mod": [1, 0]})", false},
  };
  for (const Case& c : cases) {
    const Json holder = parse_json(c.op);
    // The operator is the holder's first member, and the holder itself is passed as the sibling
    // context, as a real field condition would supply it.
    const JsonMember& m = holder.as_object().member(0);
    auto op = query::parse_op(m.key, m.value, holder);
    ASSERT_TRUE(op.has_value()) << c.op;
    // A null value pointer stands for a missing field. In these cases only $ne 1, $nin [1],
    // $exists false and $not of $size 0 match.
    EXPECT_EQ(query::eval_field_op(*op, nullptr), c.expected) << c.op;
  }
}

TEST(QueryMatchTest, FollowPath) {
  const Json doc = parse_json(R"({"a": {"b": {"c": 1}, "": 2}, "l": [{"b": 1}]})");
  // The empty path returns the document itself, not a copy, so the pointer compares equal to &doc.
  EXPECT_EQ(query::follow_path(doc, ""), &doc);
  ASSERT_NE(query::follow_path(doc, "a.b.c"), nullptr);
  EXPECT_EQ(*query::follow_path(doc, "a.b.c"), Json(1));
  // A trailing dot names the empty key inside "a", which holds 2.
  EXPECT_EQ(*query::follow_path(doc, "a."), Json(2));
  EXPECT_EQ(query::follow_path(doc, "a.b.c.d"), nullptr);
  // A numeric segment does not index into an array, and a named one does not reach through it, so
  // both paths under "l" give nullptr.
  EXPECT_EQ(query::follow_path(doc, "l.0"), nullptr);
  EXPECT_EQ(query::follow_path(doc, "l.b"), nullptr);
  EXPECT_EQ(query::follow_path(doc, "x"), nullptr);
}

// One parsed query evaluated by several threads at once gives the answers of a
// single thread.
TEST(QueryMatchTest, ConcurrentEvaluationOfOneQuery) {
  // Exercises several kinds of evaluation state at once: a case-insensitive regex, an $in list, an
  // $elemMatch over a regex, and a $not over $mod.
  auto q = query::parse_query(parse_json(
      R"({"$or": [{"name": {"$regex": "^a.*[0-9]$", "$options": "i"}},
                  {"n": {"$in": [3, 5, 7, 11, 13]}},
                  {"tags": {"$elemMatch": {"$regex": "x"}}}],
          "n": {"$not": {"$mod": [4, 0]}}})"));
  ASSERT_TRUE(q.has_value());
  std::vector<Json> docs;
  // Across the 400 documents, names like "Al3" appear when i % 3 == 0, n cycles through 0 to 16,
  // and the tag is "xy" when i % 5 == 0, so every branch of the $or is hit.
  for (int i = 0; i < 400; ++i) {
    Json d = Json::object();
    d.set("name", Json(std::string(i % 3 == 0 ? "Al" : "bo") + std::to_string(i % 10)));
    d.set("n", Json(i % 17));
    d.set("tags", Json(JsonArray{Json(i % 5 == 0 ? "xy" : "y")}));
    docs.push_back(std::move(d));
  }
  std::vector<char> expected;
  // Reference answers come from one thread before any worker starts, and they are stored as char
  // values that convert back to bool when compared.
  for (const Json& d : docs) expected.push_back(query::matches_value(*q, d));
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads ever write the same counter.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Everything is captured by reference except t, which is copied so each thread keeps its own
    // slot index.
    threads.emplace_back([&, t] {
      // Twenty rounds over all documents give the threads many chances to evaluate the same query
      // at the same time.
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < docs.size(); ++i) {
          if (query::matches_value(*q, docs[i]) != static_cast<bool>(expected[i])) ++mismatches[t];
        }
      }
    });
  }
  // Joining all threads before reading the counters makes every increment visible to the checks
  // below.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0);
  // Requiring at least one match and one non-match keeps the comparison meaningful: a query that
  // always or never matched would pass trivially.
  EXPECT_GT(std::count(expected.begin(), expected.end(), 1), 0);
  EXPECT_GT(std::count(expected.begin(), expected.end(), 0), 0);
}

// ---- find options ----

std::string describe(const FindOptions& o) {
  // Renders an absent sort, skip or limit as "none", so a value that was ignored while parsing can
  // be told apart from a value of zero.
  std::string out = "sort=";
  if (!o.sort) {
    out += "none";
  } else {
    out += "[";
    for (std::size_t i = 0; i < o.sort->size(); ++i) {
      // Each sort key prints with its direction, in the order the keys appear in the options
      // object.
      out += (i ? ", " : "") + (*o.sort)[i].field + ((*o.sort)[i].order == SortOrder::Asc ? " asc" : " desc");
    }
    out += "]";
  }
  out += " skip=" + (o.skip ? std::to_string(*o.skip) : std::string("none"));
  out += " limit=" + (o.limit ? std::to_string(*o.limit) : std::string("none"));
  return out;
}

TEST(FindOptionsTest, Parse) {
  // Badly typed options are ignored rather than rejected. A negative, fractional, float-typed,
  // string, null or too-large skip or limit stays unset, as does a sort given as an array or
  // string or as an empty object. Unrelated keys are skipped, and a non-object input yields all
  // unset. The largest unsigned 64-bit limit is kept.
  const ParseCase cases[] = {
      {R"({"sort": {"age": -1, "name": 1}, "skip": 10, "limit": 5})",
       "sort=[age desc, name asc] skip=10 limit=5"},
      {R"({"sort": {}})", "sort=none skip=none limit=none"},
      {R"({"sort": [["age", 1]]})", "sort=none skip=none limit=none"},
      {R"({"sort": "age"})", "sort=none skip=none limit=none"},
      {R"({"limit": -1})", "sort=none skip=none limit=none"},
      {R"({"limit": 0})", "sort=none skip=none limit=0"},
      {R"({"limit": 18446744073709551615, "skip": 0})", "sort=none skip=0 limit=18446744073709551615"},
      {R"({"limit": 18446744073709551616})", "sort=none skip=none limit=none"},
      {R"({"skip": 1.5, "limit": 2.0})", "sort=none skip=none limit=none"},
      {R"({"skip": "3", "limit": null})", "sort=none skip=none limit=none"},
      {R"({"cmd": "find", "sort": {"a.b": 1}, "query": {"x": 1}})", "sort=[a.b asc] skip=none limit=none"},
      {R"(5)", "sort=none skip=none limit=none"},
      {R"([{"limit": 1}])", "sort=none skip=none limit=none"},
  };
  for (const ParseCase& c : cases) {
    auto o = query::parse_find_options(parse_json(c.query));
    ASSERT_TRUE(o.has_value()) << c.query << ": " << o.error().to_string();
    EXPECT_EQ(describe(*o), c.tree) << c.query;
  }
}

TEST(FindOptionsTest, BadSortDirection) {
  // A sort direction is the one option that fails the parse: anything other than the integers 1
  // and -1 is rejected, including 1.0, -1.0 and a bad direction on a later key.
  for (const char* text : {R"({"sort": {"age": 0}})", R"({"sort": {"age": 2}})",
                           R"({"sort": {"age": 1.0}})", R"({"sort": {"age": -1.0}})",
                           R"({"sort": {"age": "asc"}})", R"({"sort": {"age": true}})",
                           R"({"sort": {"age": null}})", R"({"sort": {"a": 1, "b": -2}})"}) {
    auto o = query::parse_find_options(parse_json(text));
    ASSERT_FALSE(o.has_value()) << text;
    EXPECT_EQ(o.error().kind(), ErrorKind::InvalidQuery);
    // Every bad direction gives the same message, without naming the field.
    EXPECT_EQ(o.error().to_string(), "invalid query: sort direction must be 1 (asc) or -1 (desc)");
  }
}

}  // namespace
}  // namespace halden
