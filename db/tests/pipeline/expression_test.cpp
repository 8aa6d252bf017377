/*
 * Checks the compiler of JSON expression specs, `parse_expression`, and the three ways a compiled
 * `Expression` evaluates a document. `eval` returns an owned value, `eval_ref` borrows from the
 * document or the tree where it can, and `eval_num` gives only a number. A shared fixture drives
 * the bulk of the cases, and each result is compared across all three modes. The parser's first
 * reported error, the shape of the compiled tree and the conversion rules for numbers, strings and
 * truthiness are then checked on their own. The tests end with date parts, date buckets and
 * several threads sharing one tree.
 */
#include "pipeline/expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_support.h"

namespace halden::pipeline {
namespace {

using test::parse_json;
using test::text;

// A spec that fails to compile is recorded as a test failure, and an empty `Expression` is
// returned so the calling test can still run.
Expression compile(std::string_view spec) {
  auto e = parse_expression(parse_json(spec));
  EXPECT_TRUE(e.has_value()) << spec << ": " << (e ? "" : e.error().to_string());
  return e ? std::move(*e) : Expression();
}

// Every case of the fixture through the three evaluations: `eval` gives the
// expected value, `eval_ref` the same value, `eval_num` its numeric view.
TEST(ExpressionTest, FixtureCases) {
  const Json fixture = test::fixture("expressions.json");
  const Json& default_doc = *fixture.get("doc");
  const JsonArray& cases = *fixture.get_array("cases");
  ASSERT_GT(cases.size(), 100u);
  for (const Json& c : cases) {
    const Json& spec = *c.at(0);
    const Json& expected = *c.at(1);
    // Each case is [spec, expected] or [spec, expected, doc], so a case without its own document
    // runs against the fixture's shared one.
    const Json& doc = c.size() > 2 ? *c.at(2) : default_doc;
    SCOPED_TRACE(text(spec));
    auto e = parse_expression(spec);
    ASSERT_TRUE(e.has_value()) << e.error().to_string();
    const Json value = e->eval(doc);
    // Results are compared as JSON text, so number formatting counts as well as the value.
    EXPECT_EQ(text(value), text(expected));
    // A borrowed result is copied out only to compare it. Its text must match `eval` exactly.
    EXPECT_EQ(text(e->eval_ref(doc).into_owned()), text(value));
    const auto num = e->eval_num(doc);
    const auto want = numeric_view(value);
    // `eval_num` must give a number exactly when the full value has a numeric view.
    ASSERT_EQ(num.has_value(), want.has_value());
    if (num) {
      EXPECT_EQ(*num, *want);
      // `==` treats 0.0 and −0.0 as equal; the sign bit check makes the two modes agree on
      // negative zero too.
      EXPECT_EQ(std::signbit(*num), std::signbit(*want));
    }
  }
}

TEST(ExpressionTest, ParserMessagesInCheckOrder) {
  // The argument shape is checked first (an array or not), then the argument count. For `$cond`,
  // missing members are reported before any member is compiled. Otherwise the first failure in
  // writing order is reported, even when it sits deep inside an earlier operand.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"$add": 1})", "$add requires an array"},
      {R"({"$multiply": {"a": 1}})", "$multiply requires an array"},
      {R"({"$concat": "x"})", "$concat requires an array"},
      {R"({"$subtract": 1})", "$subtract requires an array"},
      {R"({"$subtract": [1]})", "$subtract requires exactly 2 arguments"},
      {R"({"$divide": null})", "$divide requires an array"},
      {R"({"$divide": [1, 2, 3]})", "$divide requires exactly 2 arguments"},
      {R"({"$mod": "x"})", "$mod requires an array"},
      {R"({"$mod": []})", "$mod requires exactly 2 arguments"},
      {R"({"$ifNull": 5})", "$ifNull requires an array"},
      {R"({"$ifNull": [1]})", "$ifNull requires exactly 2 arguments"},
      {R"({"$split": {}})", "$split requires an array"},
      {R"({"$split": ["a"]})", "$split requires exactly 2 arguments"},
      {R"({"$substr": "abc"})", "$substr requires an array"},
      {R"({"$substr": ["abc", 1]})", "$substr requires exactly 3 arguments"},
      {R"({"$cond": [1, 2]})", "$cond requires array [if,then,else] or object {if,then,else}"},
      {R"({"$cond": true})", "$cond requires array [if,then,else] or object {if,then,else}"},
      {R"({"$cond": {"then": 1, "else": 2}})", "$cond requires 'if' field"},
      {R"({"$cond": {"if": 1, "else": 2}})", "$cond requires 'then' field"},
      {R"({"$cond": {"if": 1, "then": 2}})", "$cond requires 'else' field"},
      // All three members are looked up before any is compiled.
      {R"({"$cond": {"if": {"$add": 1}, "then": 2}})", "$cond requires 'else' field"},
      {R"({"$cond": {"if": {"$add": 1}, "then": {"$mod": 1}, "else": 2}})",
       "$add requires an array"},
      {R"({"$trim": {"chars": " "}})", "$trim requires 'input' field"},
      {R"({"$trim": {"input": {"$split": 1}}})", "$split requires an array"},
      // The first failure in writing order wins, however deep.
      {R"({"$add": [1, {"$concat": [{"$substr": [1]}]}, {"$mod": 1}]})",
       "$substr requires exactly 3 arguments"},
      {R"({"$toUpper": {"$size": {"$ifNull": 1}}})", "$ifNull requires an array"},
      {R"({"$cond": [{"$divide": [1]}, {"$subtract": 2}, 3]})",
       "$divide requires exactly 2 arguments"},
  };
  for (const auto& [spec, message] : cases) {
    auto e = parse_expression(parse_json(spec));
    ASSERT_FALSE(e.has_value()) << spec;
    // Every parser failure here has the invalid-pipeline kind, and its text adds the fixed prefix
    // to the message.
    EXPECT_EQ(e.error().kind(), ErrorKind::InvalidPipeline) << spec;
    EXPECT_EQ(e.error().to_string(), std::string("invalid pipeline: ") + message) << spec;
  }
}

TEST(ExpressionTest, CompiledTree) {
  // The members are written else, if, then, yet the operands come out as if, then, else.
  const Expression e = compile(R"({"$cond": {"else": "$b", "if": {"$trim": "$a"}, "then": 1}})");
  ASSERT_EQ(e.op(), Expression::Op::Cond);
  ASSERT_EQ(e.operands().size(), 3u);
  EXPECT_EQ(e.operands()[0].op(), Expression::Op::Trim);
  EXPECT_EQ(e.operands()[0].operands()[0].path(), "a");
  EXPECT_TRUE(e.operands()[1].is_literal());
  EXPECT_EQ(e.operands()[2].path(), "b");
  EXPECT_EQ(operator_keyword(Expression::Op::DayOfWeek), "$dayOfWeek");
  // A field reference is an operator of its own but has no keyword.
  EXPECT_EQ(operator_keyword(Expression::Op::FieldRef), "");
  // A copy is deep and evaluates alike.
  const Expression copy = e;
  const Json doc = parse_json(R"({"a": " x ", "b": 2})");
  // The trimmed " x " is the non-empty "x", which is truthy, so the copy picks the "then" literal
  // 1.
  EXPECT_EQ(text(copy.eval(doc)), "1");
}

TEST(ExpressionTest, EvalRefBorrowsConstantsAndFields) {
  const Json doc = parse_json(R"({"a": {"b": [1, 2]}})");
  const Expression field = compile(R"("$a.b")");
  // A field path borrows the node inside the document: the address comparison shows that nothing
  // was copied.
  const ValRef r = field.eval_ref(doc);
  EXPECT_FALSE(r.is_owned());
  EXPECT_EQ(&*r, doc.get("a")->get("b"));
  const Expression missing = compile(R"("$nope")");
  // A missing field borrows one shared null rather than building a new one.
  EXPECT_EQ(&*missing.eval_ref(doc), &ValRef::null_value());
  const Expression constant = compile(R"({"k": "$a"})");
  // An object without an operator key evaluates to the stored literal itself.
  EXPECT_EQ(&*constant.eval_ref(doc), &constant.literal_value());
  // "$ifNull" and "$cond" hand on what their chosen operand borrows.
  const Expression if_null = compile(R"({"$ifNull": ["$nope", "$a"]})");
  EXPECT_EQ(&*if_null.eval_ref(doc), doc.get("a"));
  // Computed results must be owned: "$a.b.0" reads 1, and adding 1 gives the new value 2.
  const Expression sum = compile(R"({"$add": ["$a.b.0", 1]})");
  const ValRef s = sum.eval_ref(doc);
  EXPECT_TRUE(s.is_owned());
  EXPECT_EQ(text(*s), "2");
}

TEST(ExpressionTest, NumberRule) {
  // Whole doubles within int64 become integers (6/3 → 2, −0.0 → 0). 2^63 is out of int64 range and
  // keeps its float form. NaN and both infinities become null.
  const std::pair<double, const char*> cases[] = {
      {6.0 / 3.0, "2"},
      {3.5, "3.5"},
      {-0.0, "0"},
      {1e15, "1000000000000000"},
      {-9223372036854775808.0, "-9223372036854775808"},
      // 2^63 does not fit a signed 64-bit integer: it stays the float it is.
      {9223372036854775808.0, "9223372036854775808.0"},
      {1e300, "1e+300"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& [x, expected] : cases) EXPECT_EQ(text(number_to_value(x)), expected) << x;
  const Json two63 = number_to_value(9223372036854775808.0);
  EXPECT_FALSE(two63.is_integer());
  EXPECT_EQ(two63.as_f64(), 9223372036854775808.0);
}

TEST(ExpressionTest, ViewsOfValues) {
  // Strings convert without quotes, numbers keep their written text (2.50, 1e400), and arrays and
  // objects print as compact JSON in member order. Truthiness treats null, false, any zero, 1e400
  // and the empty string as false. The string "0" and the empty array and object are true.
  const std::tuple<const char*, std::optional<std::string>, bool> cases[] = {
      {"null", std::nullopt, false},
      {"true", "true", true},
      {"false", "false", false},
      {"0", "0", false},
      {"-0.0", "-0.0", false},
      {"1e400", "1e400", false},  // no numeric view
      {"2.50", "2.50", true},
      {R"("")", "", false},
      {R"("0")", "0", true},
      {"[]", "[]", true},
      {"{}", "{}", true},
      {R"({"b": [1, "x"], "a": null})", R"({"b":[1,"x"],"a":null})", true},
  };
  for (const auto& [spec, string, truth] : cases) {
    const Json v = parse_json(spec);
    EXPECT_EQ(value_to_string(v), string) << spec;
    EXPECT_EQ(is_truthy(v), truth) << spec;
  }
  EXPECT_EQ(numeric_view(parse_json("1e400")), std::nullopt);
  EXPECT_EQ(numeric_view(parse_json(R"("5")")), std::nullopt);
  // 2^64 − 1 has no exact double, so its numeric view rounds up to 2^64.
  EXPECT_EQ(numeric_view(parse_json("18446744073709551615")), 18446744073709551616.0);
}

TEST(ExpressionTest, DateParts) {
  // Fields are read as written: +05:00 does not move 23:59:58. With a space instead of "T", only
  // the date is read and the time fields stay 0. The last field, 5, is the day of the week
  // (Thursday).
  EXPECT_EQ(parse_date_parts(Json("2024-02-29T23:59:58+05:00")),
            (DateParts{2024, 2, 29, 23, 59, 58, 5}));
  EXPECT_EQ(parse_date_parts(Json("2024-02-29 23:59:58")), (DateParts{2024, 2, 29, 0, 0, 0, 5}));
  // Only strings give date parts; an epoch number gives none.
  EXPECT_EQ(parse_date_parts(Json(1700000000000)), std::nullopt);
  // Zeller's congruence agrees with the calendar on every day from 1600-01-01
  // to 2402-03-01 (1970-01-01, day 0, was a Thursday: 5).
  for (std::int64_t days = -135140; days < 157861; ++days) {
    const std::int64_t ms = days * 86400000;
    // A one-day bucket of a whole-day instant labels that midnight, which feeds the date-part
    // parser a valid date string.
    const auto label = bucket_date_label(ms, DateInterval::fixed(86400));
    ASSERT_TRUE(label);
    const auto parts = parse_date_parts(Json(*label));
    ASSERT_TRUE(parts) << *label;
    // C++ `%` can be negative, so 7 is added before the final remainder; the + 4 aligns day 0 with
    // Thursday = 5, counting Sunday as 1. For days = −1: (−1 + 7 + 4) % 7 + 1 = 4, a Wednesday.
    const auto expected = static_cast<std::uint32_t>(((days % 7) + 7 + 4) % 7 + 1);
    ASSERT_EQ(parts->day_of_week, expected) << *label;
  }
}

TEST(ExpressionTest, DateBucketLabelsTheInstantOfItsOperand) {
  const Expression e = Expression::date_bucket(compile(R"("$t")"), DateInterval::month());
  EXPECT_EQ(e.op(), Expression::Op::DateBucket);
  EXPECT_EQ(e.interval(), DateInterval::month());
  // The +01:00 offset moves 00:30 on 1 March back to 23:30 UTC on 29 February, so that instant
  // buckets into February. Numbers are epoch milliseconds. An unreadable text, a value beyond the
  // calendar or a missing field gives null.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"t": "2024-03-17T13:45:10.250Z"})", R"("2024-03-01T00:00:00Z")"},
      {R"({"t": "2024-03-01T00:30:00+01:00"})", R"("2024-02-01T00:00:00Z")"},
      {R"({"t": 1710683110250})", R"("2024-03-01T00:00:00Z")"},
      {R"({"t": -1.5})", R"("1969-12-01T00:00:00Z")"},
      {R"({"t": "yesterday"})", "null"},
      {R"({"t": 1e300})", "null"},  // outside the calendar
      {R"({})", "null"},
  };
  for (const auto& [doc, expected] : cases) EXPECT_EQ(text(e.eval(parse_json(doc))), expected) << doc;
}

// One compiled expression evaluated by several threads at once.
TEST(ExpressionTest, ConcurrentEvaluation) {
  // The expected text fixes the string rules: "ß" upper-cases to "SS", and `$substr` of "Zürich"
  // from 0 with length 3 gives "Zür", counting characters rather than UTF-8 bytes. The number n +
  // 1 is concatenated as its integer text.
  const Expression e = compile(
      R"({"$concat": [{"$toUpper": "$name"}, "-", {"$substr": ["$city", 0, 3]}, "-",
                      {"$add": ["$n", 1]}]})");
  std::vector<Json> docs;
  for (int i = 0; i < 200; ++i) {
    Json d = Json::object();
    d.set("name", "straße" + std::to_string(i));
    d.set("city", "Zürich");
    d.set("n", i);
    docs.push_back(std::move(d));
  }
  std::vector<std::thread> threads;
  // Each thread counts mismatches in its own slot, so the threads share no counter; the slots are
  // read only after every join.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 200; ++i) {
          const Json v = e.eval(docs[static_cast<std::size_t>(i)]);
          if (text(v) != "\"STRASSE" + std::to_string(i) + "-Zür-" + std::to_string(i + 1) + "\"") {
            ++bad[static_cast<std::size_t>(t)];
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace halden::pipeline
