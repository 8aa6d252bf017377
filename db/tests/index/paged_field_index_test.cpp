/*
 * Tests PagedFieldIndex, which maps the value found at a field path in each document to the set of
 * document ids holding it, in both memory and disk modes. The small fixtures build indexes with
 * `insert_value`, `insert_raw` or `build_from_sorted`, and then check the lookups, counts and
 * walks against exact id lists. Other cases pin down how Int and Float keys merge, when emptied
 * entries are kept, the byte layout of the record and its read errors, and persisting and
 * reopening a disk index. A final randomized test drives a memory index and a disk index through
 * the same updates and requires their answers to match.
 */
#include "index/paged_field_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using IV = IndexValue;
using B = IndexBound;
using test::from_hex;
using test::parse_json;
using test::TempDir;

// 2^53 is the point past which a double can no longer hold every integer exactly, so Int and Float
// keys near it are the tricky cases for equality and ordering.
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

// Runs a walk and gathers every id it passes; the callback returns false on the id equal to
// stop_after, so that id is kept and the walk ends right after it (stop_after 2 over ids 1, 3, 2,
// 9, 5 gives {1, 3, 2}). Tests use ids of 1 and up, so the default 0 never stops a walk.
std::vector<std::uint64_t> collect(const std::function<void(const PagedFieldIndex::IdCallback&)>& walk,
                                   std::uint64_t stop_after = 0) {
  std::vector<std::uint64_t> out;
  walk([&](std::uint64_t id) {
    out.push_back(id);
    return id != stop_after;
  });
  return out;
}

// An index over "v" with values 1..n, document id = value * 10.
PagedFieldIndex ladder(std::size_t n) {
  std::vector<std::pair<IV, std::uint64_t>> pairs;
  // Pairs come out in ascending value order, e.g. n = 3 gives (1, 10), (2, 20), (3, 30).
  for (std::size_t i = 1; i <= n; ++i) pairs.emplace_back(IV::integer(static_cast<std::int64_t>(i)), i * 10);
  PagedFieldIndex idx = PagedFieldIndex::new_memory("v", false);
  idx.build_from_sorted(std::move(pairs));
  return idx;
}

// Only documents where "a" is an object holding "b" are indexed (ids 1 and 6); a path through an
// array, a scalar "a" or a missing field adds nothing, and an array value is keyed as its JSON
// text.
TEST(PagedFieldIndex, WhichDocumentsAreIndexed) {
  PagedFieldIndex idx = PagedFieldIndex::new_memory("a.b", false);
  idx.insert_value(1, parse_json(R"({"a":{"b":null}})"));
  idx.insert_value(2, parse_json(R"({"a":{"c":1}})"));
  idx.insert_value(3, parse_json(R"({"a":[{"b":1}]})"));
  idx.insert_value(4, parse_json(R"({"a":5})"));
  idx.insert_value(5, parse_json(R"({"x":1})"));
  idx.insert_value(6, parse_json(R"({"a":{"b":[1,2]}})"));
  EXPECT_EQ(idx.count_all(), 2u);
  EXPECT_EQ(idx.find_eq(IV::null()), (OrderedIds{1}));
  EXPECT_EQ(idx.find_eq(IV::string("[1,2]")), (OrderedIds{6}));
  // Removing a document that was never indexed leaves the count as it was.
  idx.remove_value(3, parse_json(R"({"a":[{"b":1}]})"));  // nothing to remove
  EXPECT_EQ(idx.count_all(), 2u);
}

// Int 5 and Float 5.0 are equal keys, so they share one entry, and that entry keeps the value it
// was created with (the Int).
TEST(PagedFieldIndex, IntAndEqualFloatShareTheEntryOfTheFirstValue) {
  PagedFieldIndex idx = PagedFieldIndex::new_memory("n", false);
  idx.insert_value(1, parse_json(R"({"n":5})"));
  idx.insert_value(2, parse_json(R"({"n":5.0})"));
  // Inserting the same id under the same value again does not add a second id.
  idx.insert_value(2, parse_json(R"({"n":5.0})"));  // again: unchanged
  ASSERT_EQ(idx.entries().size(), 1u);
  EXPECT_TRUE(idx.entries()[0].first.is_int());
  EXPECT_EQ(idx.count_eq(IV::floating(5.0)), 2u);
  EXPECT_EQ(idx.find_eq(IV::integer(5)), (OrderedIds{1, 2}));
  idx.remove_value(9, parse_json(R"({"n":5})"));  // absent id
  idx.remove_value(1, parse_json(R"({"n":6})"));  // absent value
  EXPECT_EQ(idx.count_all(), 2u);
  // Removing through the Float finds the Int-keyed entry; once both ids are gone, the small index
  // drops the entry entirely.
  idx.remove_value(1, parse_json(R"({"n":5.0})"));
  idx.remove_value(2, parse_json(R"({"n":5})"));
  EXPECT_TRUE(idx.entries().empty());
}

// The cutover is at 10000 entries: below it an emptied entry is erased, at or above it the entry
// stays with an empty id set.
TEST(PagedFieldIndex, EmptiedEntriesStayOnceTheListIsLarge) {
  // 9999 entries: the emptied entry is removed.
  PagedFieldIndex small = ladder(9999);
  small.insert_raw(70, IV::integer(7));  // no change: already there
  small.remove_value(70, parse_json(R"({"v":7})"));
  EXPECT_EQ(small.entries().size(), 9998u);

  // 10000 entries: it stays, with an empty set, and reads as absent.
  PagedFieldIndex idx = ladder(10000);
  const IV seven = IV::integer(7);
  idx.remove_value(70, parse_json(R"({"v":7})"));
  ASSERT_EQ(idx.entries().size(), 10000u);
  // Index 6 is value 7, since the ladder starts at 1.
  EXPECT_TRUE(idx.entries()[6].second.empty());
  EXPECT_EQ(idx.count_eq(seven), 0u);
  EXPECT_TRUE(idx.find_eq(seven).empty());
  EXPECT_FALSE(idx.check_unique(seven, std::nullopt));
  EXPECT_FALSE(idx.contains_doc_id(seven, 70));
  EXPECT_EQ(idx.count_all(), 9999u);
  // The range 6..8 now holds only ids 60 and 80.
  EXPECT_EQ(idx.count_range(B::included(IV::integer(6)), B::included(IV::integer(8))), 2u);
  std::size_t passed_empty = 0;
  // Unlike the lookups, the raw entry walk still passes the emptied entry, with an empty set.
  idx.for_each_entry_asc([&](const IV&, const DocIdSet& ids) {
    passed_empty += ids.empty();
    return true;
  });
  EXPECT_EQ(passed_empty, 1u);
  Bytes rec;
  idx.write_to(rec);
  // The count written in the record is 9999, so the emptied entry is left out of the record.
  EXPECT_EQ(le::load<std::uint32_t>(rec.data() + 4 + 1 + 1), 9999u);  // N after "v" and unique

  // The Float goes into the existing emptied Int entry, so the entry count stays the same and the
  // key stays Int.
  idx.insert_raw(71, IV::floating(7.0));  // reuses the entry and its value
  EXPECT_EQ(idx.entries().size(), 10000u);
  EXPECT_TRUE(idx.entries()[6].first.is_int());
  EXPECT_EQ(idx.find_eq(seven), (OrderedIds{71}));
}

// The ids of the entries within the bounds, entry by entry in the walk's
// order (ids descending in a descending walk).
std::vector<std::uint64_t> bounded_entry_ids(const PagedFieldIndex& idx, const IndexBound& lower,
                                             const IndexBound& upper, bool descending) {
  std::vector<std::uint64_t> out;
  idx.for_each_entry_in(lower, upper, descending, [&](const IV&, const DocIdSet& ids) {
    auto push = [&](std::uint64_t id) {
      out.push_back(id);
      return true;
    };
    // Inside each entry the ids also run backwards in a descending walk, so the flattened output
    // is exactly the reverse of the ascending one.
    return descending ? ids.for_each_desc(push) : ids.for_each(push);
  });
  return out;
}

// The cases cover equal bounds with one end excluded, inverted bounds, Float bounds over Int keys
// (2.5..4.0 gives 3 and 4), and mixed types: nothing sorts below Null here, and every Int sorts
// below the empty string.
TEST(PagedFieldIndex, RangeBounds) {
  PagedFieldIndex idx = ladder(10);
  auto I = [](std::int64_t n) { return IV::integer(n); };
  struct Case {
    B lower, upper;
    OrderedIds ids;
  } cases[] = {
      {B::included(I(10)), B::excluded(I(10)), {}},
      {B::excluded(I(10)), B::included(I(10)), {}},
      {B::included(I(10)), B::included(I(10)), {100}},
      {B::included(I(6)), B::included(I(4)), {}},
      {B::excluded(I(3)), B::included(I(5)), {40, 50}},
      {B::included(I(3)), B::excluded(I(5)), {30, 40}},
      {B::unbounded(), B::excluded(I(3)), {10, 20}},
      {B::excluded(I(8)), B::unbounded(), {90, 100}},
      {B::included(IV::floating(2.5)), B::included(IV::floating(4.0)), {30, 40}},
      {B::included(I(11)), B::unbounded(), {}},
      {B::unbounded(), B::excluded(IV::null()), {}},
      {B::unbounded(), B::included(IV::string("")), {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
  };
  // Each case must agree across the id set, the count, the id walk and the entry walks in both
  // directions.
  for (const auto& c : cases) {
    EXPECT_EQ(idx.find_range(c.lower, c.upper), c.ids);
    EXPECT_EQ(idx.count_range(c.lower, c.upper), c.ids.size());
    std::vector<std::uint64_t> walked;
    idx.for_each_in_range(c.lower, c.upper, [&](std::uint64_t id) {
      walked.push_back(id);
      return true;
    });
    EXPECT_EQ(walked, std::vector<std::uint64_t>(c.ids.begin(), c.ids.end()));
    EXPECT_EQ(bounded_entry_ids(idx, c.lower, c.upper, false), walked);
    std::reverse(walked.begin(), walked.end());
    EXPECT_EQ(bounded_entry_ids(idx, c.lower, c.upper, true), walked);
  }
}

// check_unique is true when some id other than the excluded one already holds the value; with
// nullopt, any holder counts.
TEST(PagedFieldIndex, CheckUniqueWithAndWithoutExclusion) {
  PagedFieldIndex idx = PagedFieldIndex::new_memory("u", true);
  idx.insert_raw(7, IV::string("x"));
  EXPECT_FALSE(idx.check_unique(IV::string("x"), 7));
  EXPECT_TRUE(idx.check_unique(IV::string("x"), std::nullopt));
  // A value no document holds never reports a clash.
  EXPECT_FALSE(idx.check_unique(IV::string("y"), std::nullopt));
  idx.insert_raw(8, IV::string("x"));
  // With ids 7 and 8 both holding "x", excluding either one still leaves the other.
  EXPECT_TRUE(idx.check_unique(IV::string("x"), 7));
  EXPECT_TRUE(idx.check_unique(IV::string("x"), 8));
}

// The inserts are out of id order on purpose; each entry's ids still come back ascending.
TEST(PagedFieldIndex, WalksStopAndCountsNeverDeduplicate) {
  PagedFieldIndex idx = PagedFieldIndex::new_memory("v", false);
  for (auto [v, id] : std::vector<std::pair<int, std::uint64_t>>{{1, 3}, {1, 1}, {2, 2}, {3, 9}, {3, 5}}) {
    idx.insert_raw(id, IV::integer(v));
  }
  EXPECT_EQ(collect([&](auto& f) { idx.for_each_in_range(B::unbounded(), B::unbounded(), f); }, 2),
            (std::vector<std::uint64_t>{1, 3, 2}));
  // for_each_in follows the order of the given list (3, then absent 8, then 1), with the ids of
  // each value ascending.
  EXPECT_EQ(collect([&](auto& f) { idx.for_each_in({IV::integer(3), IV::integer(8), IV::integer(1)}, f); }),
            (std::vector<std::uint64_t>{5, 9, 1, 3}));
  // Returning false on id 9 ends the whole walk, not only the current value.
  EXPECT_EQ(collect([&](auto& f) { idx.for_each_in({IV::integer(3), IV::integer(1)}, f); }, 9),
            (std::vector<std::uint64_t>{5, 9}));
  EXPECT_EQ(collect([&](auto& f) { idx.for_each_eq(IV::integer(3), f); }), (std::vector<std::uint64_t>{5, 9}));
  // count_in counts a repeated value once per mention: 1 twice gives 2 + 2, and absent 7 gives 0.
  EXPECT_EQ(idx.count_in({IV::integer(1), IV::integer(1), IV::integer(7)}), 4u);
  // find_in returns a set, so repeated values and ids collapse.
  EXPECT_EQ(idx.find_in({IV::integer(1), IV::integer(1), IV::integer(3)}), (OrderedIds{1, 3, 5, 9}));
  EXPECT_EQ(idx.all_ids(), (OrderedIds{1, 2, 3, 5, 9}));
  std::vector<std::int64_t> desc;
  idx.for_each_entry_desc([&](const IV& v, const DocIdSet&) {
    desc.push_back(v.as_int());
    // Returning false on value 2 stops the descending walk before it reaches 1.
    return v.as_int() != 2;
  });
  EXPECT_EQ(desc, (std::vector<std::int64_t>{3, 2}));
}

// The build discards earlier contents (42 is gone), and adjacent equal values (Int 1 and Float
// 1.0) form a single entry.
TEST(PagedFieldIndex, BuildFromSortedGroupsAdjacentValuesAndRepairsKeyOrder) {
  PagedFieldIndex idx = PagedFieldIndex::new_memory("v", false);
  idx.insert_raw(99, IV::integer(42));  // replaced by the build
  idx.build_from_sorted({{IV::null(), 4}, {IV::integer(1), 2}, {IV::floating(1.0), 1}, {IV::string("a"), 3}});
  ASSERT_EQ(idx.entries().size(), 3u);
  EXPECT_EQ(idx.find_eq(IV::integer(1)), (OrderedIds{1, 2}));
  EXPECT_EQ(idx.count_eq(IV::integer(42)), 0u);

  // Sorted by cmp, these are in order (each neighbour pair compares equal or
  // ascending), but not in key order: the build sorts them first.
  idx.build_from_sorted({{IV::integer(kTwo53 + 1), 1}, {IV::floating(static_cast<double>(kTwo53)), 2},
                         {IV::integer(kTwo53), 3}, {IV::integer(kTwo53 + 2), 4}});
  // Float 2^53 joins the Int 2^53 entry (ids 2 and 3), while 2^53 + 1 and 2^53 + 2 get entries of
  // their own.
  ASSERT_EQ(idx.entries().size(), 3u);
  EXPECT_EQ(idx.find_eq(IV::integer(kTwo53)), (OrderedIds{2, 3}));
  EXPECT_EQ(idx.find_eq(IV::integer(kTwo53 + 1)), (OrderedIds{1}));
  EXPECT_EQ(idx.find_eq(IV::integer(kTwo53 + 2)), (OrderedIds{4}));
  // Strictly increasing key_order shows that entries are sorted and that no key appears twice.
  for (std::size_t i = 1; i < idx.entries().size(); ++i) {
    EXPECT_LT(index::key_order(idx.entries()[i - 1].first, idx.entries()[i].first), 0);
  }
}

// Field "a", unique: Null -> {3}, Int 5 -> {1, 2}.
constexpr const char* kRecordHex =
    "01000000 61  01  02000000"
    "00 01000000 0300000000000000"
    "02 0500000000000000 02000000 0100000000000000 0200000000000000";

TEST(PagedFieldIndex, RecordIsByteExactAndRoundTrips) {
  PagedFieldIndex idx = PagedFieldIndex::new_memory("a", true);
  idx.insert_raw(2, IV::integer(5));
  idx.insert_raw(3, IV::null());
  idx.insert_raw(1, IV::integer(5));
  Bytes rec;
  idx.write_to(rec);
  EXPECT_EQ(rec, from_hex(kRecordHex));
  // A trailing byte shows that read_from takes exactly one record and leaves what follows in the
  // cursor.
  rec.push_back(0);
  le::Cursor cur(rec);
  auto back = PagedFieldIndex::read_from(cur);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(cur.size(), 1u);
  EXPECT_FALSE(back->is_disk());
  EXPECT_EQ(back->field(), "a");
  EXPECT_TRUE(back->unique());
  ASSERT_EQ(back->entries().size(), 2u);
  EXPECT_EQ(back->find_eq(IV::integer(5)), (OrderedIds{1, 2}));
  EXPECT_EQ(back->find_eq(IV::null()), (OrderedIds{3}));

  Bytes full = from_hex(kRecordHex);
  // Every truncation of the record, including the empty one, must fail with UnexpectedEof rather
  // than a partial index.
  for (std::size_t n = 0; n < full.size(); ++n) {
    le::Cursor c(ByteView(full.data(), n));
    auto r = PagedFieldIndex::read_from(c);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().io_kind(), IoKind::UnexpectedEof) << n;
  }
}

TEST(PagedFieldIndex, ReadRefusesEntriesOutOfOrderAndBadPaths) {
  Bytes swapped = from_hex(
      "01000000 61 00 02000000"
      "02 0500000000000000 01000000 0100000000000000"
      "00 01000000 0300000000000000");
  le::Cursor cur(swapped);
  auto r = PagedFieldIndex::read_from(cur);
  ASSERT_FALSE(r.has_value());
  // Entries whose values do not ascend are rejected with this message.
  EXPECT_EQ(r.error().text(), "field index entries out of order");

  Bytes bad = from_hex("01000000 80 00 00000000");
  le::Cursor cur2(bad);
  auto r2 = PagedFieldIndex::read_from(cur2);
  ASSERT_FALSE(r2.has_value());
  // A path that is not valid UTF-8 is rejected, and the message gives the offset.
  EXPECT_EQ(r2.error().text(), "invalid UTF-8 in field index path at byte offset 0");

  // Any non-zero unique byte means unique; an empty set is kept as emptied.
  Bytes odd = from_hex("01000000 61 07 01000000 01 01 00000000");
  le::Cursor cur3(odd);
  auto r3 = PagedFieldIndex::read_from(cur3);
  ASSERT_TRUE(r3.has_value());
  EXPECT_TRUE(r3->unique());
  EXPECT_EQ(r3->entries().size(), 1u);
  // The entry with an empty id set is kept, but nothing is counted.
  EXPECT_EQ(r3->count_all(), 0u);
}

TEST(PagedFieldIndex, DiskModeWritesAnEmptyRecordAndReadsBackInMemoryMode) {
  TempDir dir;
  PagedFieldIndex disk = PagedFieldIndex::new_disk("d.e", true, dir / "c.d.e.mfidx");
  ASSERT_TRUE(disk.is_disk());
  disk.insert_value(4, parse_json(R"({"d":{"e":1}})"));
  EXPECT_EQ(disk.find_eq(IV::integer(1)), (OrderedIds{4}));
  // In disk mode the build has no effect, so only document 4 remains.
  disk.build_from_sorted({{IV::integer(9), 9}});  // memory mode only
  EXPECT_EQ(disk.count_all(), 1u);
  Bytes rec;
  disk.write_to(rec);
  // A disk index writes its path and unique flag with zero entries, so reading the record back
  // gives an empty memory index.
  EXPECT_EQ(rec, from_hex("03000000 642e65 01 00000000"));
  le::Cursor cur(rec);
  auto back = PagedFieldIndex::read_from(cur);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->is_disk());
  EXPECT_EQ(back->field(), "d.e");
  EXPECT_TRUE(back->unique());
  EXPECT_EQ(back->count_all(), 0u);

  // persist must succeed before open_disk can see the inserted data.
  ASSERT_TRUE(disk.disk()->persist().has_value());
  auto opened = PagedFieldIndex::open_disk(dir / "c.d.e.mfidx");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->field(), "d.e");
  EXPECT_TRUE(opened->unique());
  EXPECT_EQ(opened->find_eq(IV::integer(1)), (OrderedIds{4}));

  auto missing = PagedFieldIndex::open_disk(dir / "nothing.mfidx");
  ASSERT_FALSE(missing.has_value());
  // A missing file reports the path along with the operating system's error text.
  EXPECT_EQ(missing.error().to_string(), "io error: cannot read the field index file " +
                                             (dir / "nothing.mfidx").string() +
                                             ": No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------
// Randomized: memory mode and disk mode answer alike, near 2^53 included
// ---------------------------------------------------------------------------

IV random_value(std::mt19937_64& rng) {
  // Values cluster near 2^53 as both Int and Float (doubles there round, so several Ints meet one
  // Float), plus small Ints, halves from 0 to 7.5 (so many Floats equal Ints) and one-letter
  // strings.
  switch (rng() % 5) {
    case 0: return IV::integer(kTwo53 + static_cast<std::int64_t>(rng() % 9) - 4);
    case 1: return IV::floating(static_cast<double>(kTwo53 + static_cast<std::int64_t>(rng() % 9) - 4));
    case 2: return IV::integer(static_cast<std::int64_t>(rng() % 8));
    case 3: return IV::floating(static_cast<double>(rng() % 16) / 2.0);
    default: return IV::string(std::string(1, static_cast<char>('a' + rng() % 4)));
  }
}

IndexBound random_bound(std::mt19937_64& rng) {
  switch (rng() % 3) {
    case 0: return B::unbounded();
    case 1: return B::included(random_value(rng));
    default: return B::excluded(random_value(rng));
  }
}

// Emptied entries are skipped so that only live entries are compared. The tag and JSON label is
// built, but the callers compare only the id sets.
std::vector<std::pair<std::string, OrderedIds>> entries_of(const PagedFieldIndex& idx, bool desc) {
  std::vector<std::pair<std::string, OrderedIds>> out;
  auto f = [&](const IV& v, const DocIdSet& ids) {
    if (!ids.empty()) out.emplace_back(std::to_string(v.tag()) + json::write(v.to_json()), ids.to_btreeset());
    return true;
  };
  if (desc) {
    idx.for_each_entry_desc(f);
  } else {
    idx.for_each_entry_asc(f);
  }
  return out;
}

TEST(PagedFieldIndex, MemoryAndDiskModesAgreeUnderRandomUpdates) {
  std::mt19937_64 rng(77);
  TempDir dir;
  const stdfs::path p = dir / "c.v.mfidx";
  PagedFieldIndex mem = PagedFieldIndex::new_memory("v", false);
  PagedFieldIndex disk = PagedFieldIndex::new_disk("v", false, p);
  std::map<std::uint64_t, Json> docs;
  for (int step = 0; step < 2000; ++step) {
    // With only 60 ids, most steps replace or delete an existing document.
    std::uint64_t id = 1 + rng() % 60;
    auto old = docs.find(id);
    if (old != docs.end()) {
      mem.remove_value(id, old->second);
      disk.remove_value(id, old->second);
      docs.erase(old);
    }
    // One step in five leaves the document deleted instead of rewriting it.
    if (rng() % 5 != 0) {
      JsonObject o;
      o.set("v", random_value(rng).to_json());
      Json doc(std::move(o));
      mem.insert_value(id, doc);
      disk.insert_value(id, doc);
      docs.emplace(id, std::move(doc));
    }
    if (step % 200 == 199) {
      ASSERT_TRUE(disk.disk()->persist().has_value());
    }
    // Steps 399, 799 and so on also persist in the check above, so the reopened index starts from
    // the state that was just saved.
    if (step % 400 == 399) disk = std::move(*PagedFieldIndex::open_disk(p));
    if (step % 20 != 0) continue;

    // Both modes keep the first value of an entry, which may differ between
    // them once Int and Float have met; compare under key order.
    auto a = entries_of(mem, false), b = entries_of(disk, false);
    ASSERT_EQ(a.size(), b.size()) << step;
    // Only the id sets are compared, because the first value kept for an entry can differ between
    // the two modes.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].second, b[i].second) << step;
    auto ad = entries_of(mem, true), bd = entries_of(disk, true);
    ASSERT_EQ(ad.size(), a.size()) << step;
    for (std::size_t i = 0; i < ad.size(); ++i) {
      // The descending walk must be the ascending one reversed, in both modes.
      ASSERT_EQ(ad[i].second, a[a.size() - 1 - i].second) << step;
      ASSERT_EQ(bd[i].second, ad[i].second) << step;
    }
    for (int q = 0; q < 10; ++q) {
      IV v = random_value(rng);
      ASSERT_EQ(mem.find_eq(v), disk.find_eq(v)) << step;
      ASSERT_EQ(mem.count_eq(v), disk.count_eq(v)) << step;
      std::uint64_t some = 1 + rng() % 60;
      ASSERT_EQ(mem.contains_doc_id(v, some), disk.contains_doc_id(v, some)) << step;
      ASSERT_EQ(mem.check_unique(v, some), disk.check_unique(v, some)) << step;
      IndexBound lo = random_bound(rng), hi = random_bound(rng);
      ASSERT_EQ(mem.find_range(lo, hi), disk.find_range(lo, hi)) << step;
      ASSERT_EQ(mem.count_range(lo, hi), disk.count_range(lo, hi)) << step;
      for (bool descending : {false, true}) {
        ASSERT_EQ(bounded_entry_ids(mem, lo, hi, descending), bounded_entry_ids(disk, lo, hi, descending))
            << step;
      }
      std::vector<IV> list{random_value(rng), random_value(rng)};
      ASSERT_EQ(mem.find_in(list), disk.find_in(list)) << step;
      ASSERT_EQ(mem.count_in(list), disk.count_in(list)) << step;
    }
    // Each stored document has exactly one value under "v", so count_all must equal the number of
    // live documents.
    ASSERT_EQ(mem.count_all(), docs.size()) << step;
    ASSERT_EQ(disk.count_all(), docs.size()) << step;
    ASSERT_EQ(mem.all_ids(), disk.all_ids()) << step;
  }
}

}  // namespace
}  // namespace halden
