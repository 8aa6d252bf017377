// The update language: every operator's effect and messages, the arithmetic
// rules, paths through arrays, removal, and the array growth limit.
#include "collection/update.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "test_support.h"

namespace halden {
namespace {

using test::parse_json;

// One table row: `doc` and `update` are JSON texts, and `expected` is compared as text with run's
// output, so it must be compact and list keys in the order the document ends up holding them.
struct Case {
  const char* doc;
  const char* update;
  const char* expected;  // the document after, or the error's display text
};

// Applies the update to a copy of the document and gives the compact result,
// or the error's display text.
std::string run(const char* doc, const char* update) {
  // The document is changed in place; if an operator fails, changes made before it stay in `d` but
  // are discarded here.
  Json d = parse_json(doc);
  const Status st = update::apply_update(d, parse_json(update));
  // A Status tests true on success; every error in these tables prints with its "invalid query: "
  // category first.
  return st ? json::write(d) : st.error().to_string();
}

// EXPECT rather than ASSERT, so every row runs and a failing row prints its document and update.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.doc, c.update), c.expected) << c.doc << " with " << c.update;
  }
}

// A scalar met mid-path is replaced by an object ({"a":5} becomes {"a":{"b":1}}). A numeric
// segment on an array pads with null ([0] with a.2 gives [0,null,1]), and the same segment on a
// missing field makes the object key "0". A path into a scalar array element is dropped without
// error. $unset of an array element leaves null rather than shifting. Unsetting a key lets the
// last key take its place, and $rename appends its target last.
TEST(UpdateLanguage, SetUnsetRenameAndPaths) {
  expect_cases({
      {"{}", R"({"$set": {"a.b": 1}})", R"({"a":{"b":1}})"},
      {R"({"a": 5})", R"({"$set": {"a.b": 1}})", R"({"a":{"b":1}})"},
      {R"({"a": [0]})", R"({"$set": {"a.2": 1}})", R"({"a":[0,null,1]})"},
      {R"({"a": [{"x": 1}]})", R"({"$set": {"a.0.x": 2}})", R"({"a":[{"x":2}]})"},
      {R"({"a": [1]})", R"({"$set": {"a.0.b": 2}})", R"({"a":[1]})"},  // dropped
      {"{}", R"({"$set": {"a.0": 2}})", R"({"a":{"0":2}})"},
      {R"({"a": 1, "b": 2})", R"({"$set": {"a": 3}})", R"({"a":3,"b":2})"},
      {R"({"a": 1, "b": 2, "c": 3})", R"({"$unset": {"a": 1}})", R"({"c":3,"b":2})"},
      {R"({"arr": [1, 2, 3]})", R"({"$unset": {"arr.1": ""}})", R"({"arr":[1,null,3]})"},
      {R"({"arr": [1]})", R"({"$unset": {"arr.5": 1, "x.y": 1, "arr.z": 1}})", R"({"arr":[1]})"},
      {R"({"a": {"b": 1, "c": 2}})", R"({"$unset": {"a.b": 1}})", R"({"a":{"c":2}})"},
      {R"({"a": 1, "c": 2})", R"({"$rename": {"a": "b"}})", R"({"c":2,"b":1})"},
      {R"({"c": 2})", R"({"$rename": {"a": "b"}})", R"({"c":2})"},
      {R"({"a": {"x": 1}})", R"({"$rename": {"a.x": "b.y"}})", R"({"a":{},"b":{"y":1}})"},
      {R"({"c": 2})", R"({"$rename": {"a": 1}})",
       "invalid query: $rename target for 'a' must be a string"},
  });
}

// A missing field counts as 0, so $mul on it gives 0, and operators run in the update's order:
// (2+3)*-4 = -20. Integer operands that overflow 64 bits fail, but a double operand does not:
// 5.5+0.5 is written as 6, INT64_MAX+0.0 stays exact, -4.0 times 2.305843009213694e18 gives
// exactly the smallest 64-bit integer, and 18446744073709551615+1 becomes a double. A null field
// counts as non-numeric, and an infinite result is refused.
TEST(UpdateLanguage, Arithmetic) {
  expect_cases({
      {"{}", R"({"$inc": {"n": 1}})", R"({"n":1})"},
      {"{}", R"({"$inc": {"n": 1.5}})", R"({"n":1.5})"},
      {"{}", R"({"$mul": {"n": 3}})", R"({"n":0})"},
      {R"({"n": 2})", R"({"$inc": {"n": 3}, "$mul": {"n": -4}})", R"({"n":-20})"},
      {R"({"a": 5.5})", R"({"$inc": {"a": 0.5}})", R"({"a":6})"},
      {R"({"a": 1})", R"({"$inc": {"a": 0.25}})", R"({"a":1.25})"},
      {R"({"a": 3})", R"({"$mul": {"a": 1e19}})", R"({"a":3e+19})"},
      {R"({"a": 9223372036854775807})", R"({"$inc": {"a": 0.0}})", R"({"a":9223372036854775807})"},
      {R"({"a": -4.0})", R"({"$mul": {"a": 2.3058430092136940e18}})",
       R"({"a":-9223372036854775808})"},
      {R"({"a": 18446744073709551615})", R"({"$inc": {"a": 1}})", R"({"a":18446744073709551616.0})"},
      {R"({"n": 9223372036854775807})", R"({"$inc": {"n": 1}})",
       "invalid query: $inc on 'n' overflows a 64-bit integer"},
      {R"({"n": -9223372036854775807})", R"({"$mul": {"n": 2}})",
       "invalid query: $mul on 'n' overflows a 64-bit integer"},
      {"{}", R"({"$inc": {"n": "1"}})", "invalid query: $inc value for 'n' must be numeric"},
      {R"({"n": 1})", R"({"$mul": {"n": null}})", "invalid query: $mul value for 'n' must be numeric"},
      {R"({"s": "x"})", R"({"$inc": {"s": 1}})",
       "invalid query: $inc cannot be applied to non-numeric field 's'"},
      {R"({"s": null})", R"({"$mul": {"s": 2}})",
       "invalid query: $mul cannot be applied to non-numeric field 's'"},
      {R"({"x": 10})", R"({"$mul": {"x": 1e308}})",
       "invalid query: $mul on 'x' produced a non-finite number"},
      {R"({"x": 1.7e308})", R"({"$inc": {"x": 1.7e308}})",
       "invalid query: $inc on 'x' produced a non-finite number"},
  });
}

// $min leaves an equal value untouched, so 3.0 is not turned into 3. $max compares across types:
// the string "x" ranks above the number 5. A missing path is created.
TEST(UpdateLanguage, MinMaxAndCurrentDate) {
  expect_cases({
      {R"({"a": 5})", R"({"$min": {"a": 3}})", R"({"a":3})"},
      {R"({"a": 3.0})", R"({"$min": {"a": 3}})", R"({"a":3.0})"},
      {R"({"a": 5})", R"({"$max": {"a": "x"}})", R"({"a":"x"})"},
      {R"({"a": 5})", R"({"$max": {"a": 4}})", R"({"a":5})"},
      {"{}", R"({"$max": {"a.b": 4}})", R"({"a":{"b":4}})"},
  });
  Json d = parse_json("{}");
  // Both accepted value forms write a string, and the test requires the two fields to be equal, so
  // both must come from one instant.
  ASSERT_TRUE(update::apply_update(d, parse_json(R"({"$currentDate": {"a": true, "b": {"$type": "date"}}})")));
  ASSERT_TRUE(d.get("a")->is_string());
  EXPECT_EQ(*d.get("a"), *d.get("b"));
  EXPECT_TRUE(d.get("a")->as_string().ends_with("+00:00")) << json::write(d);

  using namespace std::chrono;
  // A sys_days value is midnight UTC of that day.
  const sys_days day = year{2024} / 5 / 1;
  // Fraction digits come in groups of three, only as many as the value needs: none for whole
  // seconds, 3 for 500 ms, 6 for 1 µs, 9 for 7 ns.
  EXPECT_EQ(update::current_date_text(day + hours(10)), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(update::current_date_text(day + milliseconds(500)), "2024-05-01T00:00:00.500+00:00");
  EXPECT_EQ(update::current_date_text(day + microseconds(1)), "2024-05-01T00:00:00.000001+00:00");
  EXPECT_EQ(update::current_date_text(day + seconds(59) + nanoseconds(7)),
            "2024-05-01T00:00:59.000000007+00:00");
}

// $push starts an array on a missing or null field and appends an object without modifier keys as
// one element; $slice is refused, with a different message when $each is absent. $addToSet keeps
// duplicates already present and adds each new value once ([2,2] with [1,1,2] gives [2,2,1]); it
// tells 1 from 1.0 but ignores object key order. $pull with a plain value keeps 1.0 when pulling
// 1, while {"$eq": 1} removes both. $pop accepts only the integers 1 and -1.
TEST(UpdateLanguage, ArrayOperators) {
  expect_cases({
      {"{}", R"({"$push": {"t": {"$each": [1, 2]}}})", R"({"t":[1,2]})"},
      {R"({"t": null})", R"({"$push": {"t": {"$each": [1, 2]}}})", R"({"t":[1,2]})"},
      {R"({"t": [0]})", R"({"$push": {"t": 1}})", R"({"t":[0,1]})"},
      {R"({"t": 5})", R"({"$push": {"t": 1}})", "invalid query: $push requires field 't' to be an array"},
      {"{}", R"({"$push": {"t": {"$each": [1], "$slice": 2}}})",
       "invalid query: $push modifier '$slice' for 't' is not supported"},
      {"{}", R"({"$push": {"t": {"$slice": 2}}})",
       "invalid query: $push modifier '$slice' for 't' requires $each"},
      {"{}", R"({"$push": {"t": {"$each": 1}}})", "invalid query: $push $each for 't' must be an array"},
      {"{}", R"({"$push": {"t": {"x": 1}}})", R"({"t":[{"x":1}]})"},
      {R"({"t": [2, 2]})", R"({"$addToSet": {"t": {"$each": [1, 1, 2]}}})", R"({"t":[2,2,1]})"},
      {R"({"t": [1]})", R"({"$addToSet": {"t": {"$each": [1.0, 1]}}})", R"({"t":[1,1.0]})"},
      {R"({"t": [{"a": 1, "b": 2}]})", R"({"$addToSet": {"t": {"b": 2, "a": 1}}})",
       R"({"t":[{"a":1,"b":2}]})"},
      {R"({"t": 1})", R"({"$addToSet": {"t": 1}})",
       "invalid query: $addToSet requires field 't' to be an array"},
      {"{}", R"({"$addToSet": {"t": {"$each": [1], "$sort": 1}}})",
       "invalid query: $addToSet modifier '$sort' for 't' is not supported"},
      {R"({"scores": [5, 6, 7]})", R"({"$pull": {"scores": {"$gte": 6}}})", R"({"scores":[5]})"},
      {R"({"items": [{"qty": 0}, {"qty": 1}]})", R"({"$pull": {"items": {"qty": 0}}})",
       R"({"items":[{"qty":1}]})"},
      {R"({"a": [1, 1.0, 2]})", R"({"$pull": {"a": 1}})", R"({"a":[1.0,2]})"},
      {R"({"a": [1, 1.0, 2]})", R"({"$pull": {"a": {"$eq": 1}}})", R"({"a":[2]})"},
      {"{}", R"({"$pull": {"a": 1}})", "{}"},
      {R"({"a": "x"})", R"({"$pull": {"a": 1}})", "invalid query: $pull requires field 'a' to be an array"},
      {R"({"a": [1]})", R"({"$pull": {"a": {"$bogus": 1}}})", "invalid query: unknown operator: $bogus"},
      {R"({"t": [1, 2, 3]})", R"({"$pop": {"t": -1}})", R"({"t":[2,3]})"},
      {R"({"t": [1, 2, 3]})", R"({"$pop": {"t": 1}})", R"({"t":[1,2]})"},
      {R"({"t": []})", R"({"$pop": {"t": 1}})", R"({"t":[]})"},
      {"{}", R"({"$pop": {"t": 1}})", "{}"},
      {R"({"t": 3})", R"({"$pop": {"t": 1}})", "invalid query: $pop requires field 't' to be an array"},
      {R"({"t": [1]})", R"({"$pop": {"t": 2}})", "invalid query: $pop value for 't' must be 1 or -1"},
      {R"({"t": [1]})", R"({"$pop": {"t": 1.0}})", "invalid query: $pop value for 't' must be 1 or -1"},
  });
}

// An empty update changes nothing. A value that is not an object is reported before the operator
// name is checked, so $bogus:1 and $bogus:{} fail differently.
TEST(UpdateLanguage, DocumentLevelErrors) {
  expect_cases({
      {"{}", "[]", "invalid query: update must be an object"},
      {R"({"a": 1})", "{}", R"({"a":1})"},
      {"{}", R"({"$bogus": 1})", "invalid query: $bogus value must be an object"},
      {"{}", R"({"$set": 1})", "invalid query: $set value must be an object"},
  });
  // The first failure ends the update after earlier operators ran.
  Json d = parse_json("{}");
  // Operators run in the update's key order, so $set has already been applied when $bogus fails.
  const Status st = update::apply_update(d, parse_json(R"({"$set": {"a": 1}, "$bogus": {}})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "invalid query: unknown update operator: $bogus");
  EXPECT_EQ(json::write(d), R"({"a":1})");
}

// A write that would pad an array past the limit is refused with the
// operator's name, and the document keeps its array as it was.
TEST(UpdateLanguage, ArrayGrowthIsBounded) {
  // With a limit of 1000000, index 1000000 is the first one refused, since it would make 1000001
  // elements. The rule also holds for a nested array, the largest 64-bit index, a $rename target
  // and a path continuing past the index; the error quotes the operator and the whole path.
  expect_cases({
      {R"({"a": []})", R"({"$set": {"a.99999999999": 1}})",
       "invalid query: $set cannot write 'a.99999999999': an array may not grow past 1000000 "
       "elements"},
      {R"({"a": [[]]})", R"({"$inc": {"a.0.1000000": 1}})",
       "invalid query: $inc cannot write 'a.0.1000000': an array may not grow past 1000000 "
       "elements"},
      {R"({"a": [], "b": 1})", R"({"$rename": {"b": "a.18446744073709551615"}})",
       "invalid query: $rename cannot write 'a.18446744073709551615': an array may not grow "
       "past 1000000 elements"},
      {R"({"a": []})", R"({"$push": {"a.5000000": 1}})",
       "invalid query: $push cannot write 'a.5000000': an array may not grow past 1000000 "
       "elements"},
      {R"({"a": []})", R"({"$currentDate": {"a.1000000.x": 1}})",
       "invalid query: $currentDate cannot write 'a.1000000.x': an array may not grow past "
       "1000000 elements"},
  });
  // Padding below the limit still works: index 3 of an empty array writes three nulls, then the
  // value.
  EXPECT_EQ(run(R"({"a": []})", R"({"$set": {"a.3": 1}})"), R"({"a":[null,null,null,1]})");
}

// An integer never equals a double, even 1 and 1.0, while doubles compare by value: 1.50, -0.0 and
// 1e2 equal 1.5, 0.0 and 100.0. Objects ignore key order, arrays do not, and values of different
// kinds never match.
TEST(UpdateLanguage, JsonEquality) {
  struct Eq {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Eq& e : std::vector<Eq>{{"1", "1", true},
                                     {"1", "1.0", false},
                                     {"1.5", "1.50", true},
                                     {"-0.0", "0.0", true},
                                     {"1e2", "100.0", true},
                                     {"1e2", "100", false},
                                     {R"({"a":1,"b":[2]})", R"({"b":[2],"a":1})", true},
                                     {"[1,2]", "[2,1]", false},
                                     {"null", "false", false},
                                     {"\"1\"", "1", false}}) {
    EXPECT_EQ(update::json_equal(parse_json(e.a), parse_json(e.b)), e.equal) << e.a << " " << e.b;
  }
}

}  // namespace
}  // namespace halden
