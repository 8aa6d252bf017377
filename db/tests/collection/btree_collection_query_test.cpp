/*
 * Tests the sort comparison of the B-tree collection and its evaluator, which matches a query
 * against a stored document's bytes and answers 0 for no match, 1 for a match or 2 for undecided.
 * The sort tests parse JSON texts, stable-sort them with compare_by_sort_spec and compare the
 * result as compact JSON text. The evaluator tests encode each document as earlier versions store
 * it. Whenever the evaluator decides, its answer is checked against decoding the bytes and calling
 * query::matches_value. Inputs come from a fixed table, hand-built payloads, a seeded random
 * generator of documents and filters, and eight threads sharing one parsed query.
 */
#include "collection/btree_collection_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/codec.h"
#include "btree_collection_support.h"
#include "support/earlier_numbers.h"
#include "test_support.h"

namespace halden {
namespace {

using test::encode;
using test::parse_json;
using test::parse_q;



// ---- sorting ----

// Sorts the documents (given as JSON texts) stably and returns them as one
// compact JSON array text.
std::string sorted(const SortSpec& spec, std::vector<const char*> docs) {
  std::vector<Json> values;
  for (const char* d : docs) values.push_back(parse_json(d));
  // std::stable_sort keeps documents that compare equal in their input order, which is what the
  // expected texts below rely on; the comparator is a strict less-than built from the three-way
  // result.
  std::stable_sort(values.begin(), values.end(), [&spec](const Json& a, const Json& b) {
    return btree_collection::compare_by_sort_spec(spec, a, b) < 0;
  });
  return json::write(Json(JsonArray(values.begin(), values.end())));
}

// The empty object and the explicit null compare equal, so both orders keep them as given ({} at
// index 1 before null at index 3). Descending moves the tied pair to the end without reversing it.
TEST(BTreeCollectionSortTest, MissingFieldsSortWithNullsInInputOrder) {
  const std::vector<const char*> docs = {R"({"a": 2})", R"({})", R"({"a": 1})", R"({"a": null})"};
  EXPECT_EQ(sorted({{"a", SortOrder::Asc}}, docs), R"([{},{"a":null},{"a":1},{"a":2}])");
  EXPECT_EQ(sorted({{"a", SortOrder::Desc}}, docs), R"([{"a":2},{"a":1},{},{"a":null}])");
}

TEST(BTreeCollectionSortTest, OrderOfKinds) {
  const std::vector<const char*> docs = {R"({"a": "abc"})", R"({"a": "2024-01-02"})", R"({"a": 2})",
                                         R"({"a": [0]})",   R"({"a": 1.5})",          R"({"a": true})",
                                         R"({"a": 1})"};
  // Booleans, numbers by value (Int and Float mixed), dates, then other text
  // (an array sorts as its text "[0]").
  EXPECT_EQ(sorted({{"a", SortOrder::Asc}}, docs),
            R"([{"a":true},{"a":1},{"a":1.5},{"a":2},{"a":"2024-01-02"},{"a":[0]},{"a":"abc"}])");
}

// Path "tags.0" finds nothing in an empty array, so that document ties with the one lacking "tags"
// and both sort first in input order. For "a.b" the scalar under "a" counts as missing and sorts
// last in descending order.
TEST(BTreeCollectionSortTest, PathsAreJsonPointersThatEnterArrays) {
  const std::vector<const char*> docs = {R"({"tags": ["b", "a"]})", R"({"tags": []})", R"({"tags": ["a"]})",
                                         R"({"x": 1})"};
  EXPECT_EQ(sorted({{"tags.0", SortOrder::Asc}}, docs),
            R"([{"tags":[]},{"x":1},{"tags":["a"]},{"tags":["b","a"]}])");
  EXPECT_EQ(sorted({{"a.b", SortOrder::Desc}}, {R"({"a": {"b": 1}})", R"({"a": {"b": 3}})", R"({"a": 5})"}),
            R"([{"a":{"b":3}},{"a":{"b":1}},{"a":5}])");
}

// Documents 0, 2 and 3 tie on "a" because 1 and 1.0 compare equal; "b" descending then puts the
// two b=2 documents first. Those two tie on every key and keep input order: index 2, then index 3.
TEST(BTreeCollectionSortTest, LaterKeysBreakTies) {
  const std::vector<const char*> docs = {R"({"a": 1, "b": 1})", R"({"a": 2, "b": 9})", R"({"a": 1.0, "b": 2})",
                                         R"({"a": 1, "b": 2, "c": 0})"};
  EXPECT_EQ(sorted({{"a", SortOrder::Asc}, {"b", SortOrder::Desc}}, docs),
            R"([{"a":1.0,"b":2},{"a":1,"b":2,"c":0},{"a":1,"b":1},{"a":2,"b":9}])");
  // An empty sort list leaves every document equal.
  EXPECT_EQ(sorted({}, docs), R"([{"a":1,"b":1},{"a":2,"b":9},{"a":1.0,"b":2},{"a":1,"b":2,"c":0}])");
}

// ---- evaluation on stored bytes ----

struct RawCase {
  // The filter text goes through parse_q and the document text is encoded as stored bytes;
  // expected is the evaluator's exact answer, not only match or no match.
  const char* query;
  const char* doc;
  int expected;  // 0, 1 or 2
};

TEST(BTreeCollectionRawMatchTest, Table) {
  const RawCase cases[] = {
      {R"({})", R"({})", 1},
      {R"({"a": {"$gt": 1}})", R"({})", 2},
      {R"({"a": {"$gt": 1}})", R"({"a": 2})", 1},
      {R"({"a": {"$lte": 1}})", R"({"a": 2})", 0},
      {R"({"a": {"$gt": 5}})", R"({"a": "text"})", 1},
      {R"({"$nor": [{"a": 1}]})", R"({"a": 2})", 2},
      {R"({"$expr": {"$eq": ["$a", 1]}})", R"({"a": 1})", 2},
      {R"({"a": null})", R"({})", 0},
      {R"({"a": null})", R"({"a": null})", 1},
      {R"({"a": {"$ne": null}})", R"({})", 0},
      {R"({"a": {"$ne": 5}})", R"({})", 1},
      {R"({"a": {"$ne": 5}})", R"({"a": 5.0})", 0},
      {R"({"a": {"$in": [1, 2]}})", R"({})", 0},
      {R"({"a": {"$in": [1, 2]}})", R"({"a": 2.0})", 1},
      {R"({"a": {"$in": [null]}})", R"({"a": null})", 1},
      {R"({"a": {"$nin": [1]}})", R"({"a": 2})", 2},
      {R"({"a": {"$exists": true}})", R"({"a": 1})", 2},
      {R"({"a": {"$regex": "x"}})", R"({"a": "x"})", 2},
      // "$or": a decided 0 and an undecided member give 2; a 1 decides at once.
      {R"({"$or": [{"a": 1}, {"b": {"$regex": "x"}}]})", R"({"a": 2, "b": "x"})", 2},
      {R"({"$or": [{"a": 1}, {"b": {"$regex": "x"}}]})", R"({"a": 1})", 1},
      {R"({"$or": [{"a": 1}, {"b": 1}]})", R"({"a": 2})", 0},
      {R"({"$or": []})", R"({})", 0},
      // "$and": the first undecided member gives 2 even when a later one gives 0.
      {R"({"$and": [{"b": {"$regex": "x"}}, {"a": 1}]})", R"({"a": 2})", 2},
      {R"({"$and": [{"a": 1}, {"b": {"$regex": "x"}}]})", R"({"a": 2})", 0},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2})", 1},
      // Paths through nested objects; arrays are never entered.
      {R"({"a.b": {"$gte": 3}})", R"({"a": {"b": 3}})", 1},
      {R"({"a.b": {"$gte": 3}})", R"({"a": [{"b": 3}]})", 2},
      {R"({"a.b": 3})", R"({"a": [{"b": 3}]})", 0},
      {R"({"a.b.c": "x"})", R"({"a": {"b": {"c": "x"}}})", 1},
      {R"({"a.": 1})", R"({"a": {"": 1}})", 1},
      // The empty path is the whole document, not a member named "".
      {R"({"": 5})", R"({"": 5})", 2},
      // Stored objects have sorted keys and compare as that text.
      {R"({"a": {"y": 1, "x": 2}})", R"({"a": {"y": 1, "x": 2}})", 0},
      {R"({"a": {"x": 2, "y": 1}})", R"({"a": {"y": 1, "x": 2}})", 1},
      {R"({"tags": ["x", "y"]})", R"({"tags": ["x", "y"]})", 1},
      {R"({"tags": "x"})", R"({"tags": ["x", "y"]})", 0},
      // Values converted from their bytes as decoding would.
      {R"({"a": 1})", R"({"a": 1.0})", 1},
      {R"({"a": 1.5})", R"({"a": 1.50})", 1},
      {R"({"a": 18446744073709551615})", R"({"a": 18446744073709551615})", 1},
      {R"({"a": 18446744073709551616})", R"({"a": 18446744073709551615})", 1},
      {R"({"a": -9223372036854775808})", R"({"a": -9223372036854775808})", 1},
      {R"({"a": null})", R"({"a": 1e400})", 1},
      {R"({"a": 0})", R"({"a": -0})", 1},
      {R"({"d": {"$gte": "2024-01-01"}})", R"({"d": "2024-03-05T10:00:00Z"})", 1},
      {R"({"s": "a string longer than the inline capacity"})",
       R"({"s": "a string longer than the inline capacity"})", 1},
      {R"({"b": true})", R"({"b": false})", 0},
      // Stored strings compared on their bytes: a date text as its date.
      {R"({"s": {"$lt": "b"}})", R"({"s": "a"})", 1},
      {R"({"s": {"$lt": "b"}})", R"({"s": "c"})", 0},
      {R"({"s": {"$gt": 5}})", R"({"s": "x"})", 1},
      {R"({"d": "2024-03-05"})", R"({"d": "2024-03-05T00:00:00Z"})", 1},
      {R"({"d": {"$ne": "2024-01-01"}})", R"({"d": "2024-01-01T00:00:00Z"})", 0},
      {R"({"d": {"$lte": "2024-01-01"}})", R"({"d": "zebra"})", 0},
      {R"({"d": {"$gt": "2024-01-01"}})", R"({"d": "zebra"})", 1},
      {R"({"s": {"$in": ["x", "y"]}})", R"({"s": "y"})", 1},
  };
  // Each case is checked twice: the raw answer against the table, then a decided answer against
  // the decoding path.
  for (const RawCase& c : cases) {
    const Query q = parse_q(c.query);
    // Numbers beyond a double's range stand as files of earlier versions
    // hold them.
    const Bytes bytes = test::encode_as_earlier_versions(parse_json(c.doc));
    const int raw = btree_collection::matches_query_partial_jsonb(q, bytes);
    EXPECT_EQ(raw, c.expected) << c.query << " on " << c.doc;
    // An undecided 2 carries no claim about the document, so only 0 and 1 are compared with
    // matches_value on the decoded value.
    if (raw != 2) {
      auto decoded = codec::decode_doc(bytes);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(raw == 1, query::matches_value(q, *decoded)) << c.query << " on " << c.doc;
    }
  }
}

TEST(BTreeCollectionRawMatchTest, PayloadsThatAreNotPlainBinaryObjects) {
  // A stored top-level scalar has no fields.
  EXPECT_EQ(btree_collection::matches_query_partial_jsonb(parse_q(R"({"a": 1})"), encode(Json(5))), 0);
  // A scalar document has no field "a", so "$ne": 1 holds and the evaluator answers 1, while the
  // equality above it answers 0.
  EXPECT_EQ(btree_collection::matches_query_partial_jsonb(parse_q(R"({"a": {"$ne": 1}})"), encode(Json(5))), 1);
  // JSON text payloads are accepted on reading.
  const std::string text = R"({"a": {"b": 2}, "c": 1})";
  // The view borrows the string's storage, so `text` must stay alive for as long as `text_bytes`
  // is used.
  const ByteView text_bytes = as_bytes(text);
  EXPECT_EQ(btree_collection::matches_query_partial_jsonb(parse_q(R"({"a.b": 2})"), text_bytes), 1);
  EXPECT_EQ(btree_collection::matches_query_partial_jsonb(parse_q(R"({"c": {"$lt": 0}})"), text_bytes), 0);
  EXPECT_EQ(btree_collection::matches_query_partial_jsonb(parse_q(R"({"x": 1})"), text_bytes), 0);
  // A scalar document whose entry is an object (accepted on reading, never
  // written) is read like the object it holds, as the decoder does.
  Bytes wrapped = {0x20, 0x00, 0x00, 0x00};
  const Bytes inner = encode(parse_json(R"({"a": 7})"));
  be::append<std::uint32_t>(wrapped, 0x50000000u | static_cast<std::uint32_t>(inner.size()));
  wrapped.insert(wrapped.end(), inner.begin(), inner.end());
  // The decoder must accept this form and match on it first, so the raw answer below is compared
  // against a known decoded result.
  auto decoded = codec::decode_doc(wrapped);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(query::matches_value(parse_q(R"({"a": 7})"), *decoded));
  EXPECT_EQ(btree_collection::matches_query_partial_jsonb(parse_q(R"({"a": 7})"), wrapped), 1);
}

// ---- randomized agreement with decoding and matching ----

class Generator {
 public:
  // A fixed seed makes every round reproducible, so a failure message naming the seed and round
  // identifies the exact input.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Up to five top-level members with values nested two levels deep. Keys include "" and "a.b", so
  // stored documents contain empty and dotted member names that paths may or may not reach.
  Json document() {
    Json doc = Json::object();
    const int n = pick(0, 5);
    for (int i = 0; i < n; ++i) doc.set(key(), value(2));
    return doc;
  }

  // A filter as JSON text, parsed by the query parser like any other.
  std::string filter(int depth) {
    const int n = pick(0, 3);
    std::string out = "{";
    for (int i = 0; i < n; ++i) {
      if (i) out += ", ";
      // At depth 0 only kinds 0 to 7 are drawn, all of them plain field conditions. Higher depths
      // add kind 8 (a logical list) and kind 9 ($expr), so filter(2) nests logical operators at
      // most two levels deep.
      const int kind = depth > 0 ? pick(0, 9) : pick(0, 7);
      if (kind == 8) {
        static const char* const kLogical[] = {"$and", "$or", "$nor"};
        out += std::string("\"") + kLogical[pick(0, 2)] + "\": [";
        const int m = pick(0, 3);
        // Zero members are possible, which yields an empty "$and", "$or" or "$nor" list; the empty
        // "$or" case in the table shows the expected answer of 0.
        for (int j = 0; j < m; ++j) out += (j ? ", " : "") + filter(depth - 1);
        out += "]";
      } else if (kind == 9) {
        static const char* const kCmp[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte"};
        // The path is prefixed with "$" inside the string, so the empty path produces the operand
        // "$".
        out += std::string(R"("$expr": {")") + kCmp[pick(0, 5)] + R"(": ["$)" + path() + "\", " + scalar() + "]}";
      } else {
        out += "\"" + path() + "\": " + condition();
      }
    }
    return out + "}";
  }

 private:
  // uniform_int_distribution draws from the closed range, so pick(0, 5) yields any of six values.
  // The distribution is built fresh on each call, and only the engine carries state.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string key() {
    static const char* const kKeys[] = {"a", "b", "c", "", "a.b", "x"};
    return kKeys[pick(0, 5)];
  }

  std::string path() {
    static const char* const kPaths[] = {"a", "b", "c", "x", "a.b", "a.c", "b.a", "a.b.c", "a.", ""};
    return kPaths[pick(0, 9)];
  }

  // Scalars chosen to meet each other: equal numbers of both kinds, the
  // non-transitive neighbourhood of 2^53, dates, short and long text.
  std::string scalar() {
    static const char* const kScalars[] = {
        "null", "true", "false", "0", "-0", "1", "1.0", "1.5", "-1", "2", "255", "256", "-129",
        "9007199254740992", "9007199254740993", "9007199254740992.0", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "1e400", "-0.0", "2.5e-3",
        R"("")", R"("a")", R"("ab")", R"("x")", R"("2024-01-01")", R"("2024-03-05T10:00:00Z")",
        R"("a text longer than twenty-two bytes")", R"("[1,2]")", R"("{\"b\":1}")"};
    // The upper bound is derived with std::size, so scalars can be added to the table without
    // touching this line.
    return kScalars[pick(0, static_cast<int>(std::size(kScalars)) - 1)];
  }

  // Cases 3 to 5 all return a scalar, so half of all operands are scalars and the rest are a
  // two-element array, an object or an empty array.
  std::string operand() {
    switch (pick(0, 5)) {
      case 0: return "[1, 2]";
      case 1: return R"({"b": 1})";
      case 2: return "[]";
      default: return scalar();
    }
  }

  std::string list() {
    std::string out = "[";
    const int n = pick(0, 4);
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + operand();
    return out + "]";
  }

  std::string condition() {
    static const char* const kCmp[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte"};
    // Thirteen kinds, 0 to 12. Kind 12 (the default) combines a range bound with "$in" in one
    // condition object.
    switch (pick(0, 12)) {
      case 0: return operand();  // plain equality
      case 1: case 2: case 3: {
        std::string out = "{";
        const int n = pick(1, 2);
        // One or two comparison operators go into one object, and the same operator may be drawn
        // twice.
        for (int i = 0; i < n; ++i) out += std::string(i ? ", " : "") + "\"" + kCmp[pick(0, 5)] + "\": " + operand();
        return out + "}";
      }
      case 4: case 5: return R"({"$in": )" + list() + "}";
      case 6: return R"({"$nin": )" + list() + "}";
      case 7: return pick(0, 1) ? R"({"$exists": true})" : R"({"$exists": false})";
      case 8: return R"({"$regex": "^a|x", "$options": "i"})";
      case 9: return R"({"$not": {"$gt": 1}})";
      case 10: return R"({"$elemMatch": {"$gte": 1}})";
      case 11: return R"({"$size": 2})";
      default: return R"({"$gt": 1, "$in": )" + list() + "}";
    }
  }

  // At depth 0 only cases 0 to 5 are possible, which all fall to the default scalar. Objects (case
  // 6) and arrays (case 7) appear only while depth stays above zero, which bounds the nesting.
  Json value(int depth) {
    switch (pick(0, depth > 0 ? 7 : 5)) {
      case 6: {
        Json obj = Json::object();
        const int n = pick(0, 3);
        for (int i = 0; i < n; ++i) obj.set(key(), value(depth - 1));
        return obj;
      }
      case 7: {
        Json arr = Json::array();
        const int n = pick(0, 3);
        for (int i = 0; i < n; ++i) arr.push_back(value(depth - 1));
        return arr;
      }
      default: return parse_json(scalar());
    }
  }

  std::mt19937_64 rng_;
};

// Whenever the stored-bytes evaluator decides, its answer is the answer of
// decoding the document and matching it.
TEST(BTreeCollectionRawMatchTest, AgreesWithDecodeAndMatch) {
  constexpr std::uint64_t kSeed = 20261212;
  Generator gen(kSeed);
  int decided = 0;
  int matched = 0;
  constexpr int kRounds = 100000;
  for (int i = 0; i < kRounds; ++i) {
    const Json doc = gen.document();
    const std::string filter = gen.filter(2);
    auto q = query::parse_query(parse_json(filter));
    // Every generated filter must parse; a parse failure stops the test and prints the filter and
    // the parser's error.
    ASSERT_TRUE(q.has_value()) << filter << ": " << q.error().to_string();
    const Bytes bytes = test::encode_as_earlier_versions(doc);
    auto decoded = codec::decode_doc(bytes);
    ASSERT_TRUE(decoded.has_value());
    const int raw = btree_collection::matches_query_partial_jsonb(*q, bytes);
    // Any answer above 2 is outside the evaluator's three results and fails at once.
    ASSERT_LE(raw, 2);
    if (raw == 2) continue;
    ++decided;
    const bool expected = query::matches_value(*q, *decoded);
    // matched counts decided rounds whose decoded answer is true; the bounds below use it to
    // require both answers.
    matched += expected;
    ASSERT_EQ(raw == 1, expected) << "seed " << kSeed << " round " << i << "\nfilter " << filter
                                  << "\ndocument " << json::write(*decoded);
  }
  // The comparison is only meaningful when most answers are decided, both ways.
  EXPECT_GT(decided, kRounds / 4);
  EXPECT_GT(matched, decided / 10);
  EXPECT_LT(matched, decided - decided / 10);
}

// The stored-bytes evaluator shares one parsed query between threads.
TEST(BTreeCollectionRawMatchTest, ConcurrentEvaluation) {
  // A document matches when "d" is present and not null and either "a" is in the list or "b.c" is
  // at least 10.
  const Query q = parse_q(R"({"$or": [{"a": {"$in": [1, 3, "x"]}}, {"b.c": {"$gte": 10}}], "d": {"$ne": null}})");
  std::vector<Bytes> docs;
  for (int i = 0; i < 300; ++i) {
    Json d = Json::object();
    // For example, i = 3 gives a = 3 and d = 3, so the query matches, while i = 0 gives a = "x"
    // with no "d", so it fails on "$ne": null.
    d.set("a", i % 4 == 0 ? Json("x") : Json(i % 5));
    Json b = Json::object();
    b.set("c", Json(i % 13));
    d.set("b", std::move(b));
    // Every seventh document, starting at i = 0, lacks "d" and fails whatever "a" and "b.c" hold.
    if (i % 7 != 0) d.set("d", Json(i));
    docs.push_back(encode(d));
  }
  std::vector<std::uint8_t> expected;
  // The reference answers come from a single-threaded pass before any thread starts; the threads
  // must reproduce them exactly.
  for (const Bytes& b : docs) expected.push_back(btree_collection::matches_query_partial_jsonb(q, b));
  // Each thread increments only its own slot, indexed by t, so the counters need no locking.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Everything is captured by reference except t, which is copied so each thread keeps its own
    // index after the loop moves on.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < docs.size(); ++i) {
          if (btree_collection::matches_query_partial_jsonb(q, docs[i]) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  // All threads are joined before their counters are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0);
  // Both a 0 and a 1 must appear among the reference answers, so the concurrent run exercises both
  // outcomes of the query.
  EXPECT_NE(std::count(expected.begin(), expected.end(), 0), 0);
  EXPECT_NE(std::count(expected.begin(), expected.end(), 1), 0);
}

}  // namespace
}  // namespace halden
