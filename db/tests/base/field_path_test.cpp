#include "base/field_path.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace halden::pipeline {
namespace {

using test::parse_json;

constexpr const char* kMissing = "<missing>";

struct ReadCase {
  const char* doc;
  const char* path;
  const char* found;  // compact JSON, or kMissing
};

TEST(FieldPathTest, ReadsFollowObjectsAndArrayIndexes) {
  const ReadCase cases[] = {
      {R"({"a":{"b":{"c":1}}})", "a.b.c", "1"},
      {R"({"a":{"b":{"c":1}}})", "a.b", R"({"c":1})"},
      {R"({"a":{"b":1}})", "a.x", kMissing},
      // The empty path is the member with the empty key of an object.
      {R"({"":4,"a":1})", "", "4"},
      {R"([1,2])", "", kMissing},
      {R"({"a":{"":{"b":5}}})", "a..b", "5"},
      {R"({"a":{"":6}})", "a.", "6"},
      // A stored null is present; nothing is found beyond it.
      {R"({"a":null})", "a", "null"},
      {R"({"a":null})", "a.b", kMissing},
      // Index segments: digits with one optional "+", leading zeros allowed.
      {R"({"a":[10,11,12]})", "a.1", "11"},
      {R"({"a":[10,11,12]})", "a.+1", "11"},
      {R"({"a":[10,11,12]})", "a.01", "11"},
      {R"({"a":[10,11,12]})", "a.-1", kMissing},
      {R"({"a":[10,11,12]})", "a. 1", kMissing},
      {R"({"a":[10,11,12]})", "a.1 ", kMissing},
      {R"({"a":[10,11,12]})", "a.+", kMissing},
      {R"({"a":[10,11,12]})", "a.++1", kMissing},
      {R"({"a":[10,11,12]})", "a.", kMissing},
      {R"({"a":[10,11,12]})", "a.3", kMissing},  // the length itself
      {R"({"a":[10,11,12]})", "a.18446744073709551616", kMissing},
      // Arrays are never searched element by element.
      {R"({"items":[{"price":1}]})", "items.price", kMissing},
      {R"({"items":[{"price":1}]})", "items.0.price", "1"},
      // Digits are keys inside objects.
      {R"({"a":{"0":"zero"}})", "a.0", R"("zero")"},
      {R"({"a":{"01":"x"}})", "a.1", kMissing},
      // Keys match byte for byte.
      {R"({"A":1})", "a", kMissing},
      {R"("text")", "a", kMissing},
      {R"(5)", "", kMissing},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " @ " + c.path);
    const Json doc = parse_json(c.doc);
    const std::string before = json::write(doc);
    const Json* found = resolve_field_ref(doc, c.path);
    // The mutable walk finds the same value in a copy sharing the document's
    // parts; writing there leaves the document as it was.
    Json shared = doc.share();
    Json* found_mut = resolve_field_mut(shared, c.path);
    if (std::string_view(c.found) == kMissing) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(found_mut, nullptr);
      EXPECT_EQ(json::write(resolve_field(doc, c.path)), "null");
    } else {
      ASSERT_NE(found, nullptr);
      ASSERT_NE(found_mut, nullptr);
      EXPECT_EQ(json::write(*found), c.found);
      EXPECT_EQ(json::write(*found_mut), c.found);
      EXPECT_EQ(json::write(resolve_field(doc, c.path)), c.found);
      *found_mut = Json("changed");
      EXPECT_EQ(json::write(doc), before);
    }
  }
}

TEST(FieldPathTest, ResolveFieldRefBorrowsFromTheDocument) {
  const Json doc = parse_json(R"({"a":[{"b":"a long text that is held outside the value"}]})");
  EXPECT_EQ(resolve_field_ref(doc, "a.0.b"), doc.get("a")->at(0)->get("b"));
}

struct WriteCase {
  const char* before;
  const char* path;
  const char* value;
  const char* after;  // compact JSON, key order significant
  SetFieldOutcome outcome;
};

TEST(FieldPathTest, WritesCreateObjectsPadArraysAndKeepPositions) {
  constexpr auto W = SetFieldOutcome::Written;
  constexpr auto D = SetFieldOutcome::Dropped;
  const WriteCase cases[] = {
      {R"({})", "a.b.c", "1", R"({"a":{"b":{"c":1}}})", W},
      {R"({"a":5})", "a.b", "1", R"({"a":{"b":1}})", W},
      {R"({"a":null,"z":0})", "a.b", "1", R"({"a":{"b":1},"z":0})", W},
      {R"({"a":[1]})", "a.3", "9", R"({"a":[1,null,null,9]})", W},
      {R"({"a":[1]})", "a.1", "9", R"({"a":[1,9]})", W},  // at the length: appends one
      {R"({"a":[]})", "a.1.b", "2", R"({"a":[null,{"b":2}]})", W},
      {R"({"a":[{"x":1}]})", "a.+0.y", "2", R"({"a":[{"x":1,"y":2}]})", W},
      {R"({"a":[1]})", "a.0.b", "2", R"({"a":[1]})", D},
      {R"({"a":[null]})", "a.0.b", "2", R"({"a":[null]})", D},  // null elements are scalars too
      {R"({"a":[1]})", "a.x", "2", R"({"a":[1]})", D},
      {R"({"a":[1]})", "a.-1", "2", R"({"a":[1]})", D},
      {R"({"a":[1]})", "a.18446744073709551616", "2", R"({"a":[1]})", D},
      {R"({})", "a.0", "2", R"({"a":{"0":2}})", W},  // no array is ever created
      {R"({"a":1,"b":2})", "a", "3", R"({"a":3,"b":2})", W},
      {R"({"a":1})", "b", "[1]", R"({"a":1,"b":[1]})", W},
      {R"({"a":1})", "", "2", R"({"a":1,"":2})", W},
      {R"({"a":{}})", "a..b", "2", R"({"a":{"":{"b":2}}})", W},
      {R"([1,2])", "", "3", R"([1,2])", D},
      {R"([1,2])", "0", "3", R"([3,2])", W},
      {R"("text")", "a", "1", R"("text")", D},
      {R"(7)", "a.b", "1", R"(7)", D},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " @ " + c.path);
    Json doc = parse_json(c.before);
    EXPECT_EQ(set_field(doc, c.path, parse_json(c.value)), c.outcome);
    EXPECT_EQ(json::write(doc), c.after);
  }
}

TEST(FieldPathTest, WritesThroughAStoredNullReplaceItAndReadBack) {
  Json doc = parse_json(R"({"a":null})");
  EXPECT_EQ(resolve_field_ref(doc, "a.b"), nullptr);
  ASSERT_EQ(set_field(doc, "a.b", Json(1)), SetFieldOutcome::Written);
  EXPECT_EQ(json::write(resolve_field(doc, "a.b")), "1");
}

// A write that would pad an array past a million elements is refused and
// changes nothing; every write within the limit still pads as before.
TEST(FieldPathTest, RefusesToGrowAnArrayPastTheLimit) {
  struct Case {
    const char* before;
    const char* path;
    SetFieldOutcome outcome;
  } cases[] = {
      {R"({"a":[]})", "a.99999999999", SetFieldOutcome::ArrayTooLong},
      {R"({"a":[]})", "a.1000000", SetFieldOutcome::ArrayTooLong},
      {R"({"a":[]})", "a.1000000.b", SetFieldOutcome::ArrayTooLong},
      {R"({"a":[{"b":[]}]})", "a.0.b.18446744073709551615", SetFieldOutcome::ArrayTooLong},
      {R"({"a":[]})", "a.999999", SetFieldOutcome::Written},
      {R"({"a":[]})", "a.999999.b", SetFieldOutcome::Written},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json doc = parse_json(c.before);
    EXPECT_EQ(set_field(doc, c.path, Json(1)), c.outcome);
    if (c.outcome == SetFieldOutcome::ArrayTooLong) {
      EXPECT_EQ(json::write(doc), c.before);
    } else {
      EXPECT_EQ(doc.get("a")->size(), kMaxArrayLength);
    }
  }
  // An array that is already longer takes writes inside its length.
  Json big = Json::object();
  big.set("a", Json(JsonArray(kMaxArrayLength + 5)));
  EXPECT_EQ(set_field(big, "a.1000003", Json(1)), SetFieldOutcome::Written);
  EXPECT_EQ(set_field(big, "a.1000005", Json(1)), SetFieldOutcome::ArrayTooLong);
  EXPECT_EQ(big.get("a")->size(), kMaxArrayLength + 5);

  EXPECT_EQ(array_growth_message("$addFields", "a.99999999999"),
            "$addFields cannot write 'a.99999999999': an array may not grow past 1000000 "
            "elements");
}

}  // namespace
}  // namespace halden::pipeline
