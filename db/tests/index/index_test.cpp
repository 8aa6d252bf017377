/*
 * Exercises the in-memory index pieces. DocIdSet is a set of document ids that moves between
 * empty, one-id and many-id states, with a double-ended iterator and a byte decoder.
 * resolve_value_field follows a dotted path through nested JSON objects. CompositeIndex keys each
 * document by the values of several fields and walks the ids of every key sharing a prefix, in
 * either direction. The helpers forward/backward and walk_asc/walk_desc drain an iterator or a
 * prefix walk into a vector, so results compare as plain lists. The last test checks both walks
 * against a brute-force reference over random documents whose numbers crowd around 2^53.
 */
#include "index/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

using IV = IndexValue;
using test::from_hex;
using test::parse_json;

// 2^53: above it not every integer is representable as a double, so Int and Float keys near here
// can round to the same number or interleave; random_value clusters values around it.
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

// Calls only next() until it returns nullopt, so the result is the set in ascending order, as the
// iterator tests expect.
std::vector<std::uint64_t> forward(const DocIdSet& s) {
  std::vector<std::uint64_t> out;
  DocIdSetIter it = s.iter();
  while (auto id = it.next()) out.push_back(*id);
  return out;
}

// Calls only next_back(), giving the ids in descending order.
std::vector<std::uint64_t> backward(const DocIdSet& s) {
  std::vector<std::uint64_t> out;
  DocIdSetIter it = s.iter();
  while (auto id = it.next_back()) out.push_back(*id);
  return out;
}

// ---------------------------------------------------------------------------
// DocIdSet
// ---------------------------------------------------------------------------

TEST(DocIdSet, TransitionsBetweenTheThreeStates) {
  using S = DocIdSet::State;
  // One set is threaded through every step, so each row's expected state follows from all the rows
  // before it.
  DocIdSet s;
  struct Step {
    bool insert;
    std::uint64_t id;
    bool answer;
    S state;
    std::vector<std::uint64_t> ids;
  } steps[] = {
      {true, 5, true, S::One, {5}},        {true, 5, false, S::One, {5}},
      {true, 7, true, S::Many, {5, 7}},    {false, 5, true, S::One, {7}},
      {false, 7, true, S::Empty, {}},      {false, 9, false, S::Empty, {}},
      {true, 3, true, S::One, {3}},        {false, 4, false, S::One, {3}},
      {true, 1, true, S::Many, {1, 3}},    {true, 2, true, S::Many, {1, 2, 3}},
      {false, 9, false, S::Many, {1, 2, 3}},
  };
  // The bool from insert or remove reports whether the set changed: inserting 5 twice gives true
  // then false, and removing the absent 9 gives false. Removing from a two-id many set drops it
  // back to One, e.g. {5, 7} minus 5 is One {7}.
  for (const auto& st : steps) {
    bool got = st.insert ? s.insert(st.id) : s.remove(st.id);
    EXPECT_EQ(got, st.answer) << (st.insert ? "insert " : "remove ") << st.id;
    EXPECT_EQ(s.state(), st.state) << st.id;
    EXPECT_EQ(forward(s), st.ids);
    EXPECT_EQ(s.size(), st.ids.size());
    EXPECT_EQ(s.to_btreeset(), OrderedIds(st.ids.begin(), st.ids.end()));
  }
}

TEST(DocIdSet, IteratorWalksFromBothEndsWithoutRepeating) {
  DocIdSet many;
  for (std::uint64_t id : {9, 1, 5, 3, 7}) many.insert(id);
  EXPECT_EQ(forward(many), (std::vector<std::uint64_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(backward(many), (std::vector<std::uint64_t>{9, 7, 5, 3, 1}));

  // Taking from both ends alternately gives 1, 9, 3, 7, then 5 from the back; once the ends meet
  // both sides return nullopt, so no id is yielded twice.
  DocIdSetIter it = many.iter();
  EXPECT_EQ(it.next(), 1u);
  EXPECT_EQ(it.next_back(), 9u);
  EXPECT_EQ(it.next(), 3u);
  EXPECT_EQ(it.next_back(), 7u);
  EXPECT_EQ(it.next_back(), 5u);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.next_back(), std::nullopt);

  // With one id, taking it from the back also exhausts the front.
  DocIdSet one = DocIdSet::of(4);
  DocIdSetIter it1 = one.iter();
  EXPECT_EQ(it1.next_back(), 4u);
  EXPECT_EQ(it1.next(), std::nullopt);

  DocIdSet empty;
  EXPECT_EQ(empty.iter().next(), std::nullopt);
  EXPECT_EQ(empty.iter().next_back(), std::nullopt);
}

TEST(DocIdSet, ByteFormStatesAndRepeatedIds) {
  struct Case {
    const char* hex;
    DocIdSet::State state;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {"00000000", DocIdSet::State::Empty, {}},
      {"01000000 2a00000000000000", DocIdSet::State::One, {42}},
      {"02000000 0300000000000000 0100000000000000", DocIdSet::State::Many, {1, 3}},
      // A repeated id collapses to a many-state set holding one id.
      {"02000000 0500000000000000 0500000000000000", DocIdSet::State::Many, {5}},
  };
  // Each case is read from the start of its bytes and must be consumed completely, so a decoder
  // that stops short or reads on is caught by cur.empty().
  for (const auto& c : cases) {
    Bytes b = from_hex(c.hex);
    le::Cursor cur(b);
    auto s = DocIdSet::read_from(cur);
    ASSERT_TRUE(s.has_value()) << c.hex;
    EXPECT_TRUE(cur.empty());
    EXPECT_EQ(s->state(), c.state) << c.hex;
    EXPECT_EQ(forward(*s), c.ids) << c.hex;
  }
  // The many state holding one id still behaves: removing its id empties it.
  Bytes b = from_hex("02000000 0500000000000000 0500000000000000");
  le::Cursor cur(b);
  DocIdSet s = *DocIdSet::read_from(cur);
  EXPECT_TRUE(s.remove(5));
  EXPECT_TRUE(s.empty());
}

TEST(DocIdSet, HugeCountFailsWithoutAllocating) {
  // The count field claims more ids than the eight bytes that follow can hold.
  Bytes b = from_hex("ffffffff 0100000000000000");
  le::Cursor cur(b);
  auto s = DocIdSet::read_from(cur);
  ASSERT_FALSE(s.has_value());
  // The read fails with UnexpectedEof and the cursor keeps every byte, so a failed read consumes
  // nothing.
  EXPECT_EQ(s.error(), Error::UnexpectedEof());
  EXPECT_EQ(cur.size(), b.size());
}

// ---------------------------------------------------------------------------
// resolve_value_field
// ---------------------------------------------------------------------------

TEST(ResolveValueField, FollowsObjectsOnly) {
  // Objects nest three deep, a.n is an explicit null, a.arr is an array of objects, and the top
  // level has an empty key holding an object with an empty key.
  Json doc = parse_json(R"({"a":{"b":{"c":3},"n":null,"arr":[{"x":1}]},"s":"t","":{"":7}})");
  struct Case {
    const char* path;
    const char* expected;  // compact JSON, or nullptr for nothing
  } cases[] = {
      {"a.b.c", "3"},        {"a.b", R"({"c":3})"}, {"a.n", "null"},  {"s", R"("t")"},
      {"a.arr", R"([{"x":1}])"}, {"a.arr.0", nullptr}, {"a.arr.0.x", nullptr},
      {"a.missing", nullptr}, {"s.x", nullptr},      {"a.b.c.d", nullptr},
      {".", "7"},  // an empty segment names the empty key
      {"nothing", nullptr},
  };
  // Per the cases, a path is split on '.' and each segment steps into an object member only. A
  // segment applied to an array (a.arr.0) or to a scalar (s.x, a.b.c.d) yields nullptr, while a
  // member whose value is null is found and returned.
  for (const auto& c : cases) {
    const Json* v = index::resolve_value_field(doc, c.path);
    if (c.expected == nullptr) {
      EXPECT_EQ(v, nullptr) << c.path;
    } else {
      ASSERT_NE(v, nullptr) << c.path;
      EXPECT_EQ(json::write(*v), c.expected) << c.path;
    }
  }
  // Even a top-level array is not indexed by a numeric segment.
  EXPECT_EQ(index::resolve_value_field(parse_json("[1]"), "0"), nullptr);
}

// ---------------------------------------------------------------------------
// CompositeIndex
// ---------------------------------------------------------------------------

std::vector<std::uint64_t> walk_asc(const CompositeIndex& idx, const std::vector<IV>& prefix) {
  // Collects every id the ascending prefix walk hands out; returning true from the callback asks
  // the walk to continue.
  std::vector<std::uint64_t> out;
  idx.for_each_prefix_asc(prefix, [&](std::uint64_t id) {
    out.push_back(id);
    return true;
  });
  return out;
}

// Same as walk_asc, over the descending walk.
std::vector<std::uint64_t> walk_desc(const CompositeIndex& idx, const std::vector<IV>& prefix) {
  std::vector<std::uint64_t> out;
  idx.for_each_prefix_desc(prefix, [&](std::uint64_t id) {
    out.push_back(id);
    return true;
  });
  return out;
}

TEST(CompositeIndex, MissingAndNullFieldsShareTheAllNullKey) {
  CompositeIndex idx({"a", "b"});
  idx.insert_value(1, parse_json(R"({"x":1})"));
  idx.insert_value(2, parse_json(R"({"a":null,"b":null})"));
  idx.insert_value(3, parse_json(R"({"a":{"b":1}})"));  // a is an object: its JSON text
  // Documents 1 and 2 fall into one entry, whose key is null in both fields; document 3's a is an
  // object, so its key differs and makes the second entry. The null key sorts first, so begin() is
  // the shared entry.
  ASSERT_EQ(idx.entries().size(), 2u);
  const auto& [key, ids] = *idx.entries().begin();
  EXPECT_TRUE(key[0].is_null());
  EXPECT_TRUE(key[1].is_null());
  EXPECT_EQ(ids.to_btreeset(), (OrderedIds{1, 2}));
}

TEST(CompositeIndex, IntAndEqualFloatShareOneEntry) {
  CompositeIndex idx({"a", "b"});
  idx.insert_value(1, parse_json(R"({"a":3,"b":"x"})"));
  idx.insert_value(2, parse_json(R"({"a":3.0,"b":"x"})"));
  // 3 and 3.0 compare equal as key parts, so both ids land in a single entry.
  ASSERT_EQ(idx.entries().size(), 1u);
  EXPECT_EQ(idx.entries().begin()->second.to_btreeset(), (OrderedIds{1, 2}));
  // Removal by either form takes the id out; the emptied entry goes.
  idx.remove_value(2, parse_json(R"({"a":3,"b":"x"})"));
  idx.remove_value(1, parse_json(R"({"a":3.0,"b":"x"})"));
  EXPECT_TRUE(idx.entries().empty());
  // Removing from a missing key, or an absent id, changes nothing.
  idx.insert_value(4, parse_json(R"({"a":1,"b":1})"));
  // Id 5 was never inserted under (1, 1).
  idx.remove_value(5, parse_json(R"({"a":1,"b":1})"));
  // No entry has key (2, 1), so id 4 stays where it is and the entry count remains one.
  idx.remove_value(4, parse_json(R"({"a":2,"b":1})"));
  EXPECT_EQ(idx.entries().size(), 1u);
}

// Two ids under each of (1, 10) and (1, 20), and one under (2, 5); a prefix walk over a = 1
// therefore spans two keys.
CompositeIndex spec_example() {
  CompositeIndex idx({"a", "b"});
  idx.insert_value(11, parse_json(R"({"a":1,"b":10})"));
  idx.insert_value(12, parse_json(R"({"a":1,"b":10})"));
  idx.insert_value(21, parse_json(R"({"a":1,"b":20})"));
  idx.insert_value(22, parse_json(R"({"a":1,"b":20})"));
  idx.insert_value(5, parse_json(R"({"a":2,"b":5})"));
  return idx;
}

TEST(CompositeIndex, PrefixWalksInBothDirections) {
  CompositeIndex idx = spec_example();
  // Ascending order is by key, then by id within a key: (1, 10) gives 11, 12 and (1, 20) gives 21,
  // 22. The descending walk reverses the whole sequence, ids included.
  EXPECT_EQ(walk_asc(idx, {IV::integer(1)}), (std::vector<std::uint64_t>{11, 12, 21, 22}));
  EXPECT_EQ(walk_desc(idx, {IV::integer(1)}), (std::vector<std::uint64_t>{22, 21, 12, 11}));
  // A Float prefix matches Int keys of equal value.
  EXPECT_EQ(walk_asc(idx, {IV::floating(1.0)}), (std::vector<std::uint64_t>{11, 12, 21, 22}));
  EXPECT_EQ(walk_desc(idx, {IV::floating(1.0)}), (std::vector<std::uint64_t>{22, 21, 12, 11}));
  EXPECT_EQ(walk_asc(idx, {IV::integer(1), IV::integer(20)}), (std::vector<std::uint64_t>{21, 22}));
  EXPECT_EQ(walk_desc(idx, {IV::integer(1), IV::integer(20)}), (std::vector<std::uint64_t>{22, 21}));
  EXPECT_TRUE(walk_asc(idx, {IV::integer(3)}).empty());
  EXPECT_TRUE(walk_desc(idx, {IV::integer(3)}).empty());
  // An empty prefix yields no ids from the descending walk.
  EXPECT_TRUE(walk_desc(idx, {}).empty());
  // A prefix as long as the key, and a longer one.
  EXPECT_TRUE(walk_asc(idx, {IV::integer(1), IV::integer(10), IV::null()}).empty());
  EXPECT_TRUE(walk_desc(idx, {IV::integer(1), IV::integer(10), IV::null()}).empty());
}

TEST(CompositeIndex, DescendingWalkSkipsValuesBetweenPrefixAndSuccessor) {
  CompositeIndex idx({"a", "b"});
  idx.insert_value(1, parse_json(R"({"a":1,"b":"x"})"));
  idx.insert_value(2, parse_json(R"({"a":1.5,"b":"y"})"));
  idx.insert_value(3, parse_json(R"({"a":2,"b":"z"})"));
  // The a values 1, 1.5 and 2 sort in that order, so a descending walk that started just below the
  // next Int after 1 would meet the 1.5 entry first; only id 1 may come out.
  EXPECT_EQ(walk_desc(idx, {IV::integer(1)}), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(walk_asc(idx, {IV::integer(1)}), (std::vector<std::uint64_t>{1}));

  // After true comes the smallest Int; Floats below it lie in between.
  CompositeIndex b({"a", "b"});
  b.insert_value(1, parse_json(R"({"a":true,"b":1})"));
  b.insert_value(2, parse_json(R"({"a":-1e300,"b":1})"));
  b.insert_value(3, parse_json(R"({"a":-9223372036854775808,"b":1})"));
  b.insert_value(4, parse_json(R"({"a":false,"b":1})"));
  // The walk for true must return 1 alone even though the Float -1e300 lies between true and the
  // smallest Int; the walk for false must not pick up the true entry.
  EXPECT_EQ(walk_desc(b, {IV::boolean(true)}), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(walk_desc(b, {IV::boolean(false)}), (std::vector<std::uint64_t>{4}));
}

TEST(CompositeIndex, DescendingWalkWithoutSuccessor) {
  CompositeIndex idx({"a", "b"});
  idx.insert_value(1, parse_json(R"({"a":2.5,"b":1})"));
  idx.insert_value(2, parse_json(R"({"a":2.5,"b":2})"));
  idx.insert_value(3, parse_json(R"({"a":2.5,"b":2})"));
  idx.insert_value(4, parse_json(R"({"a":3,"b":0})"));
  idx.insert_value(5, parse_json(R"({"a":2,"b":9})"));
  idx.insert_value(6, parse_json(R"({"a":9223372036854775807,"b":1})"));
  idx.insert_value(7, parse_json(R"({"a":9223372036854775807,"b":2})"));
  idx.insert_value(8, parse_json(R"({"a":1e300,"b":2})"));
  // Keys (2.5, 2) hold 3 and 2 and (2.5, 1) holds 1; (3, 0) above and (2, 9) below must stay out.
  EXPECT_EQ(walk_desc(idx, {IV::floating(2.5)}), (std::vector<std::uint64_t>{3, 2, 1}));
  // The largest Int has no Int after it; entries above it, such as id 8's 1e300, must still be
  // excluded.
  EXPECT_EQ(walk_desc(idx, {IV::integer(std::numeric_limits<std::int64_t>::max())}),
            (std::vector<std::uint64_t>{7, 6}));
  EXPECT_EQ(walk_asc(idx, {IV::integer(std::numeric_limits<std::int64_t>::max())}),
            (std::vector<std::uint64_t>{6, 7}));
}

// A callback that returns false on its first call ends the walk after exactly one id, in both
// directions.
TEST(CompositeIndex, CallbackFalseStopsAtOnce) {
  CompositeIndex idx = spec_example();
  for (bool desc : {false, true}) {
    int calls = 0;
    auto f = [&](std::uint64_t) {
      ++calls;
      return false;
    };
    if (desc) {
      idx.for_each_prefix_desc({IV::integer(1)}, f);
    } else {
      idx.for_each_prefix_asc({IV::integer(1)}, f);
    }
    EXPECT_EQ(calls, 1) << desc;
  }
  std::vector<std::uint64_t> seen;
  // The id for which the callback returns false is still recorded: 22, then 21, and the walk stops
  // before 12.
  idx.for_each_prefix_desc({IV::integer(1)}, [&](std::uint64_t id) {
    seen.push_back(id);
    return id != 21;
  });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{22, 21}));
}

// The record of fields (a, b) with (1, "x") -> {5} and (2, null) -> {7, 9}.
constexpr const char* kCompositeRecordHex =
    "02000000"                      // two fields
    "01000000 61"                   // "a"
    "01000000 62"                   // "b"
    "02000000"                      // two entries
    "02 0100000000000000 05 01000000 78"  // Int 1, String "x"
    "01000000 0500000000000000"     // {5}
    "02 0200000000000000 00"        // Int 2, Null
    "02000000 0700000000000000 0900000000000000";  // {7, 9}

TEST(CompositeIndex, RecordIsByteExactAndRoundTrips) {
  CompositeIndex idx({"a", "b"});
  idx.insert_value(9, parse_json(R"({"a":2})"));
  // Ids are inserted out of key order and doc 9 lacks b; the written record still lists keys
  // sorted, with 9 joined to 7 under (2, null).
  idx.insert_value(5, parse_json(R"({"a":1,"b":"x"})"));
  idx.insert_value(7, parse_json(R"({"a":2,"b":null})"));
  Bytes out;
  idx.write_to(out);
  EXPECT_EQ(out, from_hex(kCompositeRecordHex));

  out.push_back(0xEE);  // the cursor stops at the end of the record
  le::Cursor cur(out);
  auto back = CompositeIndex::read_from(cur);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Exactly the appended byte is left, so read_from consumed the record and nothing more.
  EXPECT_EQ(cur.size(), 1u);
  EXPECT_EQ(back->fields(), idx.fields());
  ASSERT_EQ(back->entries().size(), idx.entries().size());
  auto a = idx.entries().begin();
  for (auto b = back->entries().begin(); b != back->entries().end(); ++a, ++b) {
    // compare treats equal keys as equal; identical also checks that the first part kept its kind
    // through the bytes.
    EXPECT_EQ(a->first.compare(b->first), 0);
    EXPECT_TRUE(a->first[0].identical(b->first[0]));
    EXPECT_EQ(a->second, b->second);
  }
}

TEST(CompositeIndex, ReadFailsOnEveryTruncationAndLeavesTheCursor) {
  Bytes full = from_hex(kCompositeRecordHex);
  // Each proper prefix of the record, from zero bytes up to one byte short, must fail as
  // UnexpectedEof and leave all n bytes in the cursor, so a partial read never advances it.
  for (std::size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    le::Cursor cur(cut);
    auto r = CompositeIndex::read_from(cur);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().io_kind(), IoKind::UnexpectedEof) << n;
    EXPECT_EQ(cur.size(), n);
  }
}

TEST(CompositeIndex, ReadRefusesBadPathsAndKeepsTheLastSetOfARepeatedKey) {
  // The one field path's bytes are not UTF-8; the error names the byte offset within the path.
  Bytes bad_utf8 = from_hex("01000000 02000000 c328 00000000");
  le::Cursor cur(bad_utf8);
  auto r = CompositeIndex::read_from(cur);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(r.error().text(), "invalid UTF-8 in composite index field path at byte offset 0");

  // One field and two entries whose keys compare equal; the reader keeps the second entry's ids
  // {2, 3} and drops {1} rather than merging them.
  Bytes twice = from_hex(
      "01000000 01000000 61 02000000"
      "02 0100000000000000 01000000 0100000000000000"
      "03 000000000000f03f 02000000 0200000000000000 0300000000000000");
  le::Cursor cur2(twice);
  auto idx = CompositeIndex::read_from(cur2);
  ASSERT_TRUE(idx.has_value());
  ASSERT_EQ(idx->entries().size(), 1u);
  EXPECT_EQ(idx->entries().begin()->second.to_btreeset(), (OrderedIds{2, 3}));

  // An unknown value tag passes its error through.
  Bytes tag = from_hex("01000000 01000000 61 01000000 09");
  le::Cursor cur3(tag);
  auto t = CompositeIndex::read_from(cur3);
  ASSERT_FALSE(t.has_value());
  // The value decoder's message reaches the caller unchanged.
  EXPECT_EQ(t.error().text(), "unknown IndexValue tag: 9");
}

// Random values clustered where Int and Float keys meet near 2^53, plus a few
// of every other kind.
IV random_value(std::mt19937_64& rng) {
  // Eight buckets: Ints and Floats within 3 of 2^53, small Ints, halves from 0 to 3.5, booleans,
  // null, one-letter strings, and the largest Int or one below it. Above 2^53 an odd integer cast
  // to double rounds to an even neighbour, so Float keys there can equal an adjacent Int key.
  switch (rng() % 8) {
    case 0: return IV::integer(kTwo53 + static_cast<std::int64_t>(rng() % 7) - 3);
    case 1: return IV::floating(static_cast<double>(kTwo53 + static_cast<std::int64_t>(rng() % 7) - 3));
    case 2: return IV::integer(static_cast<std::int64_t>(rng() % 5));
    case 3: return IV::floating(static_cast<double>(rng() % 10) / 2.0);
    case 4: return IV::boolean(rng() % 2 == 0);
    case 5: return IV::null();
    case 6: return IV::string(std::string(1, static_cast<char>('a' + rng() % 3)));
    default: return IV::integer(std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(rng() % 2));
  }
}

TEST(CompositeIndex, RandomWalksAgreeWithAReferenceNearTwoToThe53) {
  // A fixed seed keeps every run's documents and prefixes the same, so a failing round can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  CompositeIndex idx({"a", "b"});
  struct Doc {
    Json doc;
    std::uint64_t id;
  };
  std::vector<Doc> docs;  // live documents
  for (std::uint64_t id = 1; id <= 600; ++id) {
    JsonObject o;
    o.set("a", random_value(rng).to_json());
    if (rng() % 8 != 0) o.set("b", random_value(rng).to_json());  // sometimes missing
    docs.push_back({Json(std::move(o)), id});
    idx.insert_value(id, docs.back().doc);
    // One step in four removes a random live document, possibly the one just inserted, passing the
    // same document so the index recomputes the same key.
    if (rng() % 4 == 0) {
      std::size_t k = rng() % docs.size();
      idx.remove_value(docs[k].id, docs[k].doc);
      docs.erase(docs.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  // Reference: ids of documents whose key begins with the prefix, ordered by
  // key then id.
  auto reference = [&](const std::vector<IV>& prefix) {
    // Brute force: key_of builds each live document's key and starts_with filters it; sorting by
    // key, then id, gives the order the ascending walk must produce.
    std::vector<std::pair<CompositeKey, std::uint64_t>> hits;
    for (const auto& d : docs) {
      CompositeKey key = idx.key_of(d.doc);
      if (key.starts_with(prefix)) hits.emplace_back(key, d.id);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) {
      int c = x.first.compare(y.first);
      return c < 0 || (c == 0 && x.second < y.second);
    });
    std::vector<std::uint64_t> ids;
    for (const auto& h : hits) ids.push_back(h.second);
    return ids;
  };
  // Prefixes of one or two random values; the descending walk must be the exact reverse of the
  // reference.
  for (int round = 0; round < 300; ++round) {
    std::vector<IV> prefix{random_value(rng)};
    if (rng() % 2) prefix.push_back(random_value(rng));
    std::vector<std::uint64_t> want = reference(prefix);
    EXPECT_EQ(walk_asc(idx, prefix), want) << round;
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(walk_desc(idx, prefix), want) << round;
  }
}

}  // namespace
}  // namespace halden
