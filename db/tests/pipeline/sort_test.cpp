/*
 * Tests parsing of $sort specifications and the sorting built on them. parse_sort turns an object
 * into an ordered SortList. exec_sort and sort_documents order documents by keys taken from each
 * entry's field path, and sort_shared reorders shared pointers without touching the documents. The
 * checks cover which direction values are accepted, the order between kinds of value, stability
 * for equal keys, ties broken by later entries, how often keys are read per document, and
 * agreement with a stable sort built from append_sort_key and compare_by_sort_spec.
 */
#include "pipeline/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pipeline_support.h"

namespace halden::pipeline {
namespace {

using test::parse_json;

// A spec that fails to parse is recorded as a test failure and yields an empty list, so the caller
// keeps running.
SortList sort_list(std::string_view spec) {
  auto list = parse_sort(parse_json(spec));
  EXPECT_TRUE(list.has_value()) << spec;
  return list ? std::move(*list) : SortList{};
}

// Expects the text of a JSON array and returns its elements as documents.
std::vector<Json> docs_of(std::string_view array_text) {
  return parse_json(array_text).as_array();
}

// The "_id" of each document, in order, as compact JSON.
std::string ids(const std::vector<Json>& docs) {
  std::string out;
  // Ids are joined with single spaces and printed as JSON, so string ids keep their quotes. Every
  // document must have an _id, since the lookup is dereferenced.
  for (const Json& d : docs) out += (out.empty() ? "" : " ") + test::text(*d.get("_id"));
  return out;
}

TEST(SortTest, ParsesSpecificationsInMemberOrder) {
  // Entries come out in the spec's member order, not sorted by name, and a dotted path is kept as
  // one field.
  const SortList list = sort_list(R"({"b": -1, "a": 1, "c.d": -1})");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].field, "b");
  EXPECT_EQ(list[0].order, SortOrder::Desc);
  EXPECT_EQ(list[1].field, "a");
  EXPECT_EQ(list[1].order, SortOrder::Asc);
  EXPECT_EQ(list[2].field, "c.d");
  // An empty spec parses to an empty list rather than an error.
  EXPECT_TRUE(sort_list("{}").empty());

  // Only the integers 1 and -1 are accepted. Floats equal to them (1.0, -1.0, 1e0), other numbers,
  // strings, booleans and null are refused, and one bad entry refuses the whole spec.
  const std::pair<const char*, const char*> refused[] = {
      {"[]", "$sort must be an object"},
      {R"("a")", "$sort must be an object"},
      {"null", "$sort must be an object"},
      {"1", "$sort must be an object"},
      {R"({"a": 2})", "sort direction must be 1 or -1"},
      {R"({"a": 1.0})", "sort direction must be 1 or -1"},
      {R"({"a": -1.0})", "sort direction must be 1 or -1"},
      {R"({"a": 1e0})", "sort direction must be 1 or -1"},
      {R"({"a": 0})", "sort direction must be 1 or -1"},
      {R"({"a": "1"})", "sort direction must be 1 or -1"},
      {R"({"a": true})", "sort direction must be 1 or -1"},
      {R"({"a": null})", "sort direction must be 1 or -1"},
      {R"({"a": 1, "b": "desc"})", "sort direction must be 1 or -1"},
  };
  for (const auto& [spec, message] : refused) {
    auto r = parse_sort(parse_json(spec));
    ASSERT_FALSE(r.has_value()) << spec;
    EXPECT_EQ(r.error().to_string(), std::string("invalid pipeline: ") + message) << spec;
  }
}

// Missing and null first, then booleans, numbers (1 and 1.0 equal, input order
// kept), date texts, other texts, and arrays and objects by their JSON text.
TEST(SortTest, OrdersByKindThenValueAndKeepsEqualKeysInInputOrder) {
  const char* docs = R"([
    {"_id": "obj", "v": {"x": 1}},
    {"_id": "text", "v": "abc"},
    {"_id": "one-float", "v": 1.0},
    {"_id": "date", "v": "2024-01-01"},
    {"_id": "true", "v": true},
    {"_id": "null", "v": null},
    {"_id": "arr", "v": [1]},
    {"_id": "two", "v": 2},
    {"_id": "missing"},
    {"_id": "one", "v": 1},
    {"_id": "false", "v": false},
    {"_id": "neg", "v": -5.5},
    {"_id": "later-date", "v": "2024-01-01T00:00:01Z"}
  ])";
  // null comes before missing only because it comes first in the input: the two keys compare
  // equal, as do 1.0 and 1, which is why "one-float" precedes "one". The date texts order by time,
  // so "2024-01-01" precedes "2024-01-01T00:00:01Z".
  EXPECT_EQ(ids(exec_sort(docs_of(docs), sort_list(R"({"v": 1})"))),
            R"("null" "missing" "false" "true" "neg" "one-float" "one" "two" "date" )"
            R"("later-date" "arr" "text" "obj")");
  // Descending reverses the kinds and the values but not the order among equal keys, so null still
  // precedes missing and "one-float" still precedes "one".
  EXPECT_EQ(ids(exec_sort(docs_of(docs), sort_list(R"({"v": -1})"))),
            R"("obj" "text" "arr" "later-date" "date" "two" "one-float" "one" "neg" )"
            R"("true" "false" "null" "missing")");
  // An empty list changes nothing.
  EXPECT_EQ(ids(exec_sort(docs_of(docs), SortList{})), ids(docs_of(docs)));
}

TEST(SortTest, LaterEntriesBreakTiesOnly) {
  // Document 6 has no "a" and sorts first when "a" is the first entry.
  const char* docs = R"([
    {"_id": 1, "a": 2, "b": 1},
    {"_id": 2, "a": 1, "b": 1},
    {"_id": 3, "a": 2, "b": 3},
    {"_id": 4, "a": 1, "b": 2},
    {"_id": 5, "a": 2, "b": 3},
    {"_id": 6, "b": 9}
  ])";
  // With a ascending and b descending, document 6 (a missing) comes first. Among a = 1, id 4 (b 2)
  // precedes id 2 (b 1). Among a = 2, ids 3 and 5 tie on b 3 and keep input order, then id 1 with
  // b 1 follows.
  EXPECT_EQ(ids(exec_sort(docs_of(docs), sort_list(R"({"a": 1, "b": -1})"))), "6 4 2 3 5 1");
  // With b as the first entry the b values run 9, 3, 3, 2, 1, 1. The b = 1 tie is settled by a
  // ascending, so id 2 (a 1) precedes id 1 (a 2).
  EXPECT_EQ(ids(exec_sort(docs_of(docs), sort_list(R"({"b": -1, "a": 1})"))), "6 3 5 4 2 1");
  // Paths follow the field path rules: array elements by index only.
  const char* nested = R"([
    {"_id": 1, "items": [{"p": 5}]},
    {"_id": 2, "items": [{"p": 3}]},
    {"_id": 3, "items": {"0": {"p": 4}}}
  ])";
  // A numeric segment reads array index 0 in documents 1 and 2 (keys 5 and 3) and the member named
  // "0" of document 3's object (key 4). Ordering 3, 4, 5 gives ids 2, 3, 1.
  EXPECT_EQ(ids(exec_sort(docs_of(nested), sort_list(R"({"items.0.p": 1})"))), "2 3 1");
  // "items.p" does not enter array elements, and document 3's object has no "p", so all three keys
  // are missing and input order stands.
  EXPECT_EQ(ids(exec_sort(docs_of(nested), sort_list(R"({"items.p": 1})"))), "1 2 3");
}

// k = (i * 7919) % 13 stays within 0 to 12, so many documents share a k and the _id descending
// entry decides within each group.
TEST(SortTest, KeysAreComputedOncePerDocument) {
  std::vector<Json> docs;
  for (int i = 0; i < 1000; ++i) {
    Json d = Json::object();
    d.set("_id", i);
    d.set("k", (i * 7919) % 13);
    docs.push_back(std::move(d));
  }
  std::size_t reads = 0;
  // The accessor counts its calls. 1000 reads for 1000 documents shows that keys are taken once
  // per document up front, not once per comparison.
  sort_documents(docs, sort_list(R"({"k": 1, "_id": -1})"), [&reads](const Json& d) -> const Json& {
    ++reads;
    return d;
  });
  EXPECT_EQ(reads, 1000u);
  // Each adjacent pair must ascend by k and, when k is equal, descend by _id.
  for (std::size_t i = 1; i < docs.size(); ++i) {
    const auto a = *docs[i - 1].get_i64("k"), b = *docs[i].get_i64("k");
    ASSERT_TRUE(a < b || (a == b && *docs[i - 1].get_i64("_id") > *docs[i].get_i64("_id")));
  }
}

// The values 3, 1, 2 sort to 1, 2, 3. The checks below compare raw pointers, so the same objects
// must come back in a new order rather than as copies.
TEST(SortTest, SharedDocumentsAreSortedWithoutCopies) {
  std::vector<std::shared_ptr<const Json>> docs;
  for (const int v : {3, 1, 2}) {
    Json d = Json::object();
    d.set("v", v);
    docs.push_back(std::make_shared<const Json>(std::move(d)));
  }
  const Json* first = docs[0].get();
  const Json* second = docs[1].get();
  const Json* third = docs[2].get();
  sort_shared(docs, sort_list(R"({"v": 1})"));
  EXPECT_EQ(docs[0].get(), second);
  EXPECT_EQ(docs[1].get(), third);
  EXPECT_EQ(docs[2].get(), first);
  // One key per entry. The absent field "w" gives a null key, and the first document, now v = 1,
  // gives IndexValue::integer(1).
  const auto key = shared_sort_keys(docs[0], sort_list(R"({"v": 1, "w": -1})"));
  ASSERT_EQ(key.size(), 2u);
  EXPECT_EQ(key[0], IndexValue::integer(1));
  EXPECT_TRUE(key[1].is_null());
}

// Random documents against a stable sort that compares whole documents, and
// integers and floats around 2^53 (where equality of IndexValues is not
// transitive) sorting without harm.
TEST(SortTest, AgreesWithAComparisonOfWholeDocuments) {
  std::mt19937_64 rng(104);
  const char* values[] = {"null", "true", "false", "0", "1", "1.0", "-2.5", "\"a\"", "\"b\"",
                          "\"2024-05-01\"", "[1]", "{\"z\": 0}"};
  std::vector<Json> docs;
  // Each of "a" and "b" is absent when rng() % 8 is 0, so missing keys mix with the twelve listed
  // values.
  for (int i = 0; i < 5000; ++i) {
    Json d = Json::object();
    d.set("_id", i);
    if (rng() % 8 != 0) d.set("a", parse_json(values[rng() % std::size(values)]));
    if (rng() % 8 != 0) d.set("b", parse_json(values[rng() % std::size(values)]));
    docs.push_back(std::move(d));
  }
  const SortList list = sort_list(R"({"a": -1, "b": 1})");
  std::vector<Json> expected = docs;
  // The reference rebuilds both keys for every comparison, independent of exec_sort's precomputed
  // keys. stable_sort fixes the order among equal keys, which exec_sort must reproduce.
  std::stable_sort(expected.begin(), expected.end(), [&](const Json& x, const Json& y) {
    std::vector<IndexValue> kx, ky;
    append_sort_key(x, list, kx);
    append_sort_key(y, list, ky);
    return compare_by_sort_spec(kx, ky, list) < 0;
  });
  EXPECT_EQ(ids(exec_sort(docs, list)), ids(expected));

  // Even ids hold integers from 2^53 to 2^53 + 4 and odd ids hold the same values as doubles.
  // Doubles at this size represent only even integers, so mixed integer and float comparisons here
  // cannot all agree with each other.
  std::vector<Json> near;
  for (int i = 0; i < 3000; ++i) {
    Json d = Json::object();
    d.set("_id", i);
    const std::int64_t base = 9007199254740992;  // 2^53
    if (i % 2 == 0) {
      d.set("v", base + static_cast<std::int64_t>(rng() % 5));
    } else {
      d.set("v", static_cast<double>(base + static_cast<std::int64_t>(rng() % 5)));
    }
    near.push_back(std::move(d));
  }
  // Only the result's size and membership are checked here, not its order.
  const std::vector<Json> sorted = exec_sort(near, sort_list(R"({"v": 1})"));
  ASSERT_EQ(sorted.size(), near.size());
  std::vector<std::int64_t> seen;
  for (const Json& d : sorted) seen.push_back(*d.get_i64("_id"));
  // Sorting the ids and matching them to 0 through 2999 shows every document appears exactly once.
  std::sort(seen.begin(), seen.end());
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<std::int64_t>(i));
}

}  // namespace
}  // namespace halden::pipeline
