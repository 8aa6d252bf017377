/*
 * Tests the memory-mapped single-field index and its file format. The first part writes files with
 * write_fidx_v2 or the sorted-pair encoder, compares bytes and header offsets, and checks how
 * field paths become file names. It then feeds open hand-built or damaged files: open rejects bad
 * headers, queries skip damaged entries, and find_damage names them. The second part checks the
 * merged view, where the mapped file, an overlay of inserted pairs and tombstones of removed ids
 * answer together until persist rewrites the file. Failed persists must leave every answer
 * unchanged, and a randomized test compares the view with a sorted reference.
 */
#include "index/mmap_field_index.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <span>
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
using test::TempDir;
using test::write_all;

// 2^53, where Int and Float values start to round into each other; random_value clusters values
// around it.
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

// Builds a set by inserting each id, so the order of the list does not matter and duplicates
// collapse.
DocIdSet ids_of(std::initializer_list<std::uint64_t> ids) {
  DocIdSet s;
  for (auto id : ids) s.insert(id);
  return s;
}

// The file of texts the damage tests below start from: "a" {1}, "bc" {2, 3},
// "d" {4} (entries at 31, the text "abcd" at 106, the ids at 110).
Status write_texts_a_bc_d(const stdfs::path& p) {
  // Non-unique index on field "s". The total size checked later, 142, is the id section's start
  // 110 plus four 8-byte ids.
  return mmap_field_index::write_fidx_v2(p, "s", false,
                                         {{IV::string("a"), ids_of({1})},
                                          {IV::string("bc"), ids_of({2, 3})},
                                          {IV::string("d"), ids_of({4})}});
}

// A document whose field "f" holds v; file_with builds indexes on "f", so insert_value and
// remove_value with this document reach the index.
Json doc_with(const IV& v) {
  JsonObject o;
  o.set("f", v.to_json());
  return Json(std::move(o));
}

// Opens the file and reports the error text as a test failure.
MmapFieldIndex open_ok(const stdfs::path& p) {
  auto r = MmapFieldIndex::open(p);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(*r);
}

// ---------------------------------------------------------------------------
// The file format
// ---------------------------------------------------------------------------

// Field "f", unique, Int -5 -> {3}, String "ab" -> {1, 2}.
constexpr const char* kSmallFileHex =
    "48 4c 46 49  02000000  01000000  0100 66"  // magic, version, unique, n, "f"
    "0200000000000000  0300000000000000"         // E = 2, total = 3
    "02 fbffffffffffffff 00000000 0000000000000000 01000000"  // Int -5, ids at 0, 1 id
    "05 0000000000000000 02000000 0800000000000000 02000000"  // "ab" at 0, ids at 8, 2 ids
    "6162"                                                     // string table
    "0300000000000000 0100000000000000 0200000000000000";     // id section

TEST(FidxFile, WriterIsByteExact) {
  TempDir dir;
  const stdfs::path p = dir / "c.f.mfidx";
  IndexEntries entries;
  entries.emplace_back(IV::integer(-5), ids_of({3}));
  entries.emplace_back(IV::string("ab"), ids_of({2, 1}));
  // Entries are given with Int before String and ids {2, 1} unordered; the writer must still
  // produce the bytes above, with ids ascending.
  ASSERT_TRUE(mmap_field_index::write_fidx_v2(p, "f", true, entries).has_value());
  auto bytes = fs::read_file(p);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, from_hex(kSmallFileHex));
  // The writer goes through a .tmp file alongside the target and leaves none behind on success.
  EXPECT_FALSE(stdfs::exists(dir / "c.f.mfidx.tmp"));

  MmapFieldIndex idx = open_ok(p);
  EXPECT_EQ(idx.field(), "f");
  EXPECT_TRUE(idx.unique());
  ASSERT_TRUE(idx.header().has_value());
  // Offsets follow from the layout: the header is 4 + 4 + 4 + 2 + 1 ("f") + 8 + 8 = 31 bytes and
  // each entry 25, so strings start at 31 + 2 × 25 = 81 and ids at 81 + 2 ("ab") = 83.
  EXPECT_EQ(idx.header()->entry_table, 31u);
  EXPECT_EQ(idx.header()->string_table, 81u);
  EXPECT_EQ(idx.header()->id_section, 83u);
  EXPECT_EQ(idx.header()->entry_count, 2u);
  EXPECT_EQ(idx.header()->total_ids, 3u);
}

// The writer from sorted (value, id) pairs gives the same bytes; pairs out
// of order (a value below its predecessor, or an id not above the previous
// id of the same value) are refused and nothing is written.
TEST(FidxFile, WriterFromSortedPairs) {
  using Pairs = std::vector<std::pair<IV, std::uint64_t>>;
  // Turns a vector of pairs into the walk the sorted encoder calls; the walk holds the vector by
  // reference, so the vector must outlive each use.
  auto walk_of = [](const Pairs& pairs) {
    return [&pairs](FunctionRef<void(const IV&, std::uint64_t)> pair) {
      for (const auto& [v, id] : pairs) pair(v, id);
    };
  };
  const Pairs sorted{{IV::integer(-5), 3}, {IV::string("ab"), 1}, {IV::string("ab"), 2}};
  auto image = mmap_field_index::encode_fidx_v2_sorted("f", true, walk_of(sorted));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, from_hex(kSmallFileHex));

  TempDir dir;
  // Three disorders: a value below its predecessor, ids 2 then 1 under one value, and Int 1
  // followed by Float 1.0 with the same id 3. The last counts as a repeated id under one value,
  // because the two values compare equal.
  for (const Pairs& wrong : {Pairs{{IV::string("ab"), 1}, {IV::integer(-5), 3}},
                             Pairs{{IV::integer(-5), 3}, {IV::string("ab"), 2}, {IV::string("ab"), 1}},
                             Pairs{{IV::integer(1), 3}, {IV::floating(1.0), 3}}}) {
    const stdfs::path p = dir / "c.f.mfidx";
    auto r = mmap_field_index::write_fidx_v2_sorted(p, "f", false, walk_of(wrong));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "fidx v2 pairs out of order");
    // A refused write creates not even the final file.
    EXPECT_FALSE(stdfs::exists(p));
  }
}

TEST(FidxFile, SixKindsRoundTripInOrder) {
  TempDir dir;
  const stdfs::path p = dir / "c.x.mfidx";
  std::vector<IV> values{IV::null(), IV::boolean(true), IV::integer(-5), IV::floating(2.5),
                         IV::date(1700000000000), IV::string("z")};
  IndexEntries entries;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each value gets the two ids i + 1 and 100 + i, so every entry's set is distinct and
    // checkable.
    entries.emplace_back(values[i], ids_of({i + 1, 100 + i}));
  }
  ASSERT_TRUE(mmap_field_index::write_fidx_v2(p, "x", false, entries).has_value());
  MmapFieldIndex idx = open_ok(p);
  EXPECT_FALSE(idx.unique());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto v = idx.mmap_entry_value(i);
    ASSERT_TRUE(v.has_value()) << i;
    // identical checks kind as well as value, so each of the six kinds must read back as itself;
    // mmap_find_entry returns the entry's position.
    EXPECT_TRUE(v->identical(values[i])) << i;
    EXPECT_EQ(idx.mmap_entry_docids(i), ids_of({i + 1, 100 + i})) << i;
    EXPECT_EQ(idx.mmap_find_entry(values[i]), i) << i;
  }
  // Position 6 is one past the last entry: it gives no value and an empty id set.
  EXPECT_FALSE(idx.mmap_entry_value(6).has_value());
  EXPECT_TRUE(idx.mmap_entry_docids(6).empty());
  EXPECT_FALSE(idx.mmap_find_entry(IV::integer(7)).has_value());
}

TEST(FidxFile, WriterRefusesAFieldPathBeyondTheLengthField) {
  TempDir dir;
  const stdfs::path p = dir / "c.long.mfidx";
  // The header stores the path length in 16 bits, so 65536 bytes are refused, while 65535, the
  // largest length it can hold, is written and read back.
  auto r = mmap_field_index::write_fidx_v2(p, std::string(65536, 'a'), false, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "fidx v2 field path longer than 65535 bytes");
  EXPECT_FALSE(stdfs::exists(p));
  EXPECT_TRUE(mmap_field_index::write_fidx_v2(p, std::string(65535, 'a'), false, {}).has_value());
  EXPECT_EQ(open_ok(p).field().size(), 65535u);
}

TEST(FidxFile, FieldPathsThatCannotBecomeFileNamesAreRefused) {
  struct Case {
    std::string field;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"age", nullptr},
      {"a.b", nullptr},
      {"..", nullptr},  // stays inside the name "c....mfidx"
      {"", "invalid query: invalid index field path '': it is empty"},
      {"../x", "invalid query: invalid index field path '../x': it contains '/'"},
      {"a\\b", "invalid query: invalid index field path 'a\\b': it contains '\\'"},
      {std::string("a\0b", 3), ""},  // NUL: checked by kind only
  };
  for (const auto& c : cases) {
    // index_file_path joins the directory with "<collection>.<field>.mfidx". A path that is empty
    // or holds '/', '\\' or NUL is refused as InvalidQuery, while dots, even "..", stay inside one
    // file name.
    auto r = mmap_field_index::index_file_path("/data", "c", c.field);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.field;
      EXPECT_EQ(*r, stdfs::path("/data") / ("c." + c.field + ".mfidx"));
    } else {
      ASSERT_FALSE(r.has_value()) << c.field;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
      // An empty expected text means only the error kind is checked.
      if (*c.error) {
        EXPECT_EQ(r.error().to_string(), c.error);
      }
    }
  }
}

// The other (collection, field) pairs whose index file has the same name.
TEST(MmapFieldIndexFile, PairsOfTheSameFileName) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* collection;
    const char* field;
    Pairs want;
  } cases[] = {
      {"a", "b.x", {{"a.b", "x"}}},
      {"a.b", "x", {{"a", "b.x"}}},
      {"a", "x", {}},
      {"a.b.c", "d.e", {{"a", "b.c.d.e"}, {"a.b", "c.d.e"}, {"a.b.c.d", "e"}}},
      {"a", "x.", {}},  // never an empty field
  };
  // same_file_name_pairs lists every other split at a dot of the joined name
  // "<collection>.<field>". For "a.b.c" and "d.e" the name a.b.c.d.e splits at four dots, and the
  // three splits other than the given one come back. Splits that leave an empty field, as for "a"
  // and "x.", are left out.
  for (const Case& c : cases) {
    EXPECT_EQ(mmap_field_index::same_file_name_pairs(c.collection, c.field), c.want)
        << c.collection << " " << c.field;
  }
}

// A header for hand-built files.
Bytes header(std::uint32_t version, std::string_view field, std::uint64_t count,
             std::uint64_t total, std::uint16_t n_override = 0) {
  // Writes magic, version, a zero 32-bit word (labelled unique in kSmallFileHex, so unset here),
  // the path length, the path, the entry count and the total id count: 31 bytes for a one-byte
  // path. A non-zero n_override stores a length other than the path's real one.
  Bytes b{'H', 'L', 'F', 'I'};
  le::append<std::uint32_t>(b, version);
  le::append<std::uint32_t>(b, 0);
  le::append<std::uint16_t>(b, n_override ? n_override : static_cast<std::uint16_t>(field.size()));
  b.insert(b.end(), field.begin(), field.end());
  le::append<std::uint64_t>(b, count);
  le::append<std::uint64_t>(b, total);
  return b;
}

void append_entry(Bytes& b, std::uint8_t kind, std::uint64_t payload, std::uint32_t len,
                  std::uint64_t id_off, std::uint32_t count) {
  // 25 bytes per entry: kind, 8-byte payload, 4-byte length, 8-byte id offset and 4-byte id count,
  // matching the entry rows of kSmallFileHex.
  b.push_back(kind);
  le::append<std::uint64_t>(b, payload);
  le::append<std::uint32_t>(b, len);
  le::append<std::uint64_t>(b, id_off);
  le::append<std::uint32_t>(b, count);
}

TEST(FidxFile, OpenRefusesEveryDamage) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    Bytes file;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "fidx v2 file too small"});
  {
    Bytes b = header(2, "f", 0, 0);
    // Two bytes short of the 31-byte header.
    b.resize(29);
    cases.push_back({"29 bytes", b, "fidx v2 file too small"});
  }
  {
    Bytes b = header(2, "f", 0, 0);
    b[0] = 'X';
    cases.push_back({"magic", b, "bad magic in fidx v2"});
  }
  cases.push_back({"version 3", header(3, "f", 0, 0), "unsupported fidx version 3"});
  cases.push_back({"version 1", header(1, "f", 0, 0), "unsupported fidx version 1"});
  {
    // The length field claims 200 path bytes; only the 16 given and the 16 count bytes follow.
    Bytes b = header(2, "abcdefghijklmnop", 0, 0, 200);  // claims 200 path bytes
    cases.push_back({"field name", b, "fidx v2 truncated field name"});
  }
  cases.push_back({"field utf-8", header(2, "a\xff", 0, 0),
                   "invalid UTF-8 in fidx v2 field name at byte offset 1"});
  // Above kMax / 25 entries, the table size count × 25 no longer fits in 64 bits.
  cases.push_back({"entry count overflow", header(2, "f", kMax / 25 + 1, 0),
                   "fidx v2 entry count overflow"});
  // kMax / 25 × 25 fits, but adding the table's start of 31 overflows; that end is reported as a
  // truncated table.
  cases.push_back({"entry table end overflow", header(2, "f", kMax / 25, 0),
                   "fidx v2 truncated entry table"});
  {
    // The header promises two entries, but only one 25-byte entry and 8 further bytes follow.
    Bytes b = header(2, "f", 2, 1);
    append_entry(b, 2, 1, 0, 0, 1);  // only one of the two entries
    le::append<std::uint64_t>(b, 7);
    cases.push_back({"entry table", b, "fidx v2 truncated entry table"});
  }
  {
    Bytes b = header(2, "f", 1, 0);
    // A string at offset kMax with length 1: offset plus length overflows.
    append_entry(b, 5, kMax, 1, 0, 0);
    cases.push_back({"string overflow", b, "fidx v2 string range overflow"});
  }
  {
    Bytes b = header(2, "f", 2, 0);
    append_entry(b, 5, 0, 1, 0, 0);
    append_entry(b, 5, 1, 4, 0, 0);  // ends at 5, the file holds 1 string byte
    b.push_back('a');
    cases.push_back({"string table", b, "fidx v2 truncated string table"});
  }
  TempDir dir;
  // Every damage is caught by open itself, as an Io error of kind InvalidData with the exact text.
  for (const auto& c : cases) {
    const stdfs::path p = dir / "bad.mfidx";
    write_all(p, c.file);
    auto r = MmapFieldIndex::open(p);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.what;
    EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
  // A missing file names its path and the OS error.
  auto missing = MmapFieldIndex::open(dir / "none.mfidx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "io error: cannot read the field index file " +
                                             (dir / "none.mfidx").string() +
                                             ": No such file or directory (os error 2)");
}

TEST(FidxFile, DamagedEntriesNeverReadOutsideTheFile) {
  // Int 1 -> {1}; an entry of unknown kind 9; Int 3 whose ids lie past the
  // end; a String with bad UTF-8; Int 5 -> {5}.
  Bytes b = header(2, "f", 5, 3);
  // Header count 5 and total 3 match the table, so open accepts the file and each entry's damage
  // shows only when that entry is read. The id section holds 1, 2 and 5 at offsets 0, 8 and 16.
  append_entry(b, 2, 1, 0, 0, 1);
  append_entry(b, 9, 2, 0, 8, 1);
  append_entry(b, 2, 3, 0, 1000, 1);
  append_entry(b, 5, 0, 1, 16, 1);
  append_entry(b, 2, 5, 0, 16, 1);
  b.push_back(0xff);  // string table
  le::append<std::uint64_t>(b, 1);
  le::append<std::uint64_t>(b, 2);
  le::append<std::uint64_t>(b, 5);
  TempDir dir;
  const stdfs::path p = dir / "d.mfidx";
  write_all(p, b);
  MmapFieldIndex idx = open_ok(p);

  // Neither the unknown kind 9 nor the non-UTF-8 string decodes to a value.
  EXPECT_FALSE(idx.mmap_entry_value(1).has_value());
  EXPECT_FALSE(idx.mmap_entry_value(3).has_value());
  // Entry 2's ids would start at offset 1000, past the id section; it reads as no ids, so no
  // membership holds for it.
  EXPECT_TRUE(idx.mmap_entry_docids(2).empty());
  EXPECT_FALSE(idx.contains_doc_id(IV::integer(3), 3));
  // The undecodable middle entry ends point searches that probe it (Int 1 is
  // searched through entries 2 and 1); Int 5 is found through entries 2 and 4.
  EXPECT_FALSE(idx.mmap_find_entry(IV::integer(1)).has_value());
  EXPECT_EQ(idx.count_eq(IV::integer(1)), 0u);
  EXPECT_EQ(idx.mmap_find_entry(IV::integer(5)), 4u);
  EXPECT_EQ(idx.find_eq(IV::integer(5)), (OrderedIds{5}));
  // Range walks skip what cannot be decoded and what reads as empty.
  IndexEntries all = idx.merged_range(B::unbounded(), B::unbounded());
  // Only entries 0 and 4 survive: the values 1 and 5, with ids {1} and {5}.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first.as_int(), 1);
  EXPECT_EQ(all[1].first.as_int(), 5);
  EXPECT_EQ(idx.count_all(), 2u);
  EXPECT_EQ(idx.all_ids(), (OrderedIds{1, 5}));
  std::vector<std::int64_t> desc;
  MmapFieldIndexIterDesc it = idx.iter_desc();
  while (auto e = it.next()) desc.push_back(e->first.as_int());
  // The descending iterator skips the same entries.
  EXPECT_EQ(desc, (std::vector<std::int64_t>{5, 1}));
}

// A file of texts ("a" {1}, "bc" {2, 3}, "d" {4}; entries at 31, the text
// "abcd" at 106, the ids at 110): the look finds nothing in the file as
// written, and names each damage, or each thing the owner knows otherwise.
TEST(FidxFile, FindDamageNamesWhatDisagrees) {
  // The owner's view of each record; holds answers whether a record holds the value the file lists
  // for its id, comparing with key_equal.
  const std::map<std::uint64_t, std::string> records = {{1, "a"}, {2, "bc"}, {3, "bc"}, {4, "d"}};
  auto holds = [&](std::uint64_t id, const IndexValue& v) {
    auto it = records.find(id);
    return it != records.end() && index::key_equal(IV::string(it->second), v);
  };
  struct Case {
    const char* what;
    std::int64_t flip;  // -1: none
    bool unique;
    std::uint64_t next_id;
    std::uint64_t records;
    const char* reason;  // nullptr: nothing found
  } cases[] = {
      {"as written", -1, false, 5, 4, nullptr},
      {"unique expected", -1, true, 5, 4, "its unique flag is not set"},
      {"an id past the next id", -1, false, 4, 4,
       "entry 2 holds the id 4 out of order or out of range"},
      {"fewer records", -1, false, 5, 3, "it lists 4 ids for 3 records"},
      {"text offset", 31 + 25 + 1, false, 5, 4, "entry 1 has its text out of place"},
      {"text length (\"bc\" becomes \"bcd\")", 31 + 25 + 9, false, 5, 4,
       "entry 1 lists the id 2, whose record holds another value"},
      {"a letter ('b' becomes 'c')", 107, false, 5, 4,
       "entry 1 lists the id 2, whose record holds another value"},
  };
  // Flip offsets use the layout: 31 + 25 is entry 1, +1 is its text offset and +9 its text length;
  // 107 is the 'b' of "abcd", which starts at 106.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const stdfs::path p = dir / "c.s.mfidx";
    ASSERT_TRUE(write_texts_a_bc_d(p));
    // 142 = 110 + 4 × 8: the file as written, before any damage.
    ASSERT_EQ(stdfs::file_size(p), 142u);
    if (c.flip >= 0) test::damage_file(p, {test::FileDamage::Flip, c.flip});
    MmapFieldIndex idx = open_ok(p);
    // Arguments in order: field name, whether the index is expected to be unique, the next unused
    // id, the number of records and the holds check. An id not below next_id is out of range, so
    // next_id 4 flags id 4.
    const auto found = idx.find_damage({"s", c.unique, c.next_id, c.records, holds});
    if (c.reason == nullptr) {
      // The message is streamed only on failure, which is when found holds text.
      EXPECT_EQ(found, std::nullopt) << *found;
    } else {
      EXPECT_EQ(found, std::optional<std::string>(c.reason));
    }
  }
}

// Values must ascend strictly: texts are compared as they lie in the file,
// other kinds (and a text after another kind) as values; a text that is not
// UTF-8 cannot be read.
TEST(FidxFile, FindDamageNamesEntriesOutOfOrderOrUnreadable) {
  struct Case {
    const char* what;
    IndexEntries entries;
    std::uint64_t at;  // where `bytes` overwrite the file
    std::vector<std::uint8_t> bytes;
    const char* reason;  // nullptr: nothing found
  };
  const IndexEntries texts = {{IV::string("a"), ids_of({1})},
                              {IV::string("bc"), ids_of({2, 3})},
                              {IV::string("d"), ids_of({4})}};
  const IndexEntries letters = {{IV::string("a"), ids_of({1})},
                                {IV::string("b"), ids_of({2, 3})},
                                {IV::string("c"), ids_of({4})}};
  const IndexEntries mixed = {{IV::integer(1), ids_of({1})},
                              {IV::integer(7), ids_of({2})},
                              {IV::string("x"), ids_of({3, 4})}};
  // Texts: entries at 31 (25 bytes each), the texts at 106 ("abcd", "abc").
  // Mixed: the payload of entry 1 at 31 + 25 + 1.
  const Case cases[] = {
      {"texts as written", texts, 0, {}, nullptr},
      {"a text below the one before", texts, 109, {'a'}, "entry 2 is out of order"},
      {"a text that the one before begins", texts, 109, {'b'}, "entry 2 is out of order"},
      {"a text equal to the one before", letters, 108, {'b'}, "entry 2 is out of order"},
      {"a text that is not UTF-8", texts, 109, {0xff}, "entry 2 cannot be read"},
      {"kinds as written", mixed, 0, {}, nullptr},
      {"an integer below the one before", mixed, 31 + 25 + 1, {0}, "entry 1 is out of order"},
      {"an integer equal to the one before", mixed, 31 + 25 + 1, {1}, "entry 1 is out of order"},
  };
  // "abcd" puts 'a' at 106 through 'd', entry 2's text, at 109, so overwriting 109 turns "d" into
  // "a", "b" or 0xff; "b" sorts below "bc", which begins with it. "abc" puts entry 2's 'c' at 108.
  // In mixed, the first payload byte of Int 7 becomes 0 or 1, since its higher bytes are zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const stdfs::path p = dir / "c.s.mfidx";
    ASSERT_TRUE(mmap_field_index::write_fidx_v2(p, "s", false, c.entries));
    if (!c.bytes.empty()) test::overwrite_at(p, c.at, Bytes(c.bytes.begin(), c.bytes.end()));
    MmapFieldIndex idx = open_ok(p);
    // Every record agrees, so only the order and readability of entries can be named.
    auto holds = [](std::uint64_t, const IndexValue&) { return true; };
    const auto found = idx.find_damage({"s", false, 5, 4, holds});
    EXPECT_EQ(found, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
  }
}

// The records of the spread are asked for once, before they are checked,
// and a record that holds another value is named where its id stands in the
// file: after what its entry gets wrong, before what a later entry or a later
// id of its run gets wrong.
TEST(FidxFile, FindDamageChecksRecordsInFileOrderAfterAskingForThem) {
  struct Case {
    const char* what;
    std::uint64_t other;     // the id whose record holds another value (0: none)
    std::int64_t flip;       // -1: none
    std::uint64_t next_id;
    const char* reason;
  } cases[] = {
      {"as written", 0, -1, 5, nullptr},
      {"record of the first entry, text of the second out of place", 1, 31 + 25 + 1, 5,
       "entry 0 lists the id 1, whose record holds another value"},
      {"record of the last entry, text of the second out of place", 4, 31 + 25 + 1, 5,
       "entry 1 has its text out of place"},
      {"record of a run's first id, its second id out of range", 2, -1, 3,
       "entry 1 lists the id 2, whose record holds another value"},
      {"record of a run's second id, the run's first id out of range", 3, -1, 2,
       "entry 1 holds the id 2 out of order or out of range"},
      {"record of the last entry, the header's total wrong", 4, 31 - 8, 5,
       "entry 2 lists the id 4, whose record holds another value"},
  };
  // Each case pairs a record mismatch with another damage to show which is named first: file order
  // decides, and the header's total (flipped at 31 − 8, the start of its 8-byte field) is checked
  // only after all entries. With next_id 3, id 2's record is reached before id 3 goes out of
  // range; with next_id 2, id 2 itself is out of range and is named before its record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const stdfs::path p = dir / "c.s.mfidx";
    ASSERT_TRUE(write_texts_a_bc_d(p));
    if (c.flip >= 0) test::damage_file(p, {test::FileDamage::Flip, c.flip});
    MmapFieldIndex idx = open_ok(p);
    std::vector<std::uint64_t> asked, checked;
    std::size_t asks = 0;
    // prefetch must be called once, with all ids, before holds is called for any of them.
    auto prefetch = [&](std::span<const std::uint64_t> ids) {
      ++asks;
      EXPECT_TRUE(checked.empty()) << "asked for after a record was checked";
      asked.assign(ids.begin(), ids.end());
    };
    auto holds = [&](std::uint64_t id, const IndexValue&) {
      checked.push_back(id);
      return id != c.other;
    };
    const auto found = idx.find_damage({"s", false, c.next_id, 4, holds, prefetch});
    EXPECT_EQ(found, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
    EXPECT_EQ(asks, 1u);
    // Four ids: each is in the spread, and all were asked for.
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    // Every id checked was among those asked for.
    for (std::uint64_t id : checked) EXPECT_NE(std::find(asked.begin(), asked.end(), id), asked.end());
  }
}

// ---------------------------------------------------------------------------
// The merged view
// ---------------------------------------------------------------------------

MmapFieldIndex file_with(const TempDir& dir, const IndexEntries& entries, bool unique = false) {
  // Every call writes to the same name, so a second call in one directory overwrites the first.
  const stdfs::path p = dir / "c.f.mfidx";
  EXPECT_TRUE(mmap_field_index::write_fidx_v2(p, "f", unique, entries).has_value());
  return open_ok(p);
}

TEST(MmapFieldIndex, OverlayAndTombstonesMergeWithTheFile) {
  TempDir dir;
  const IV v = IV::string("v");
  MmapFieldIndex idx = file_with(dir, {{v, ids_of({4, 5})}});
  // Id 9 goes to the overlay, and removing 4, which only the file holds, adds a tombstone; queries
  // join the file minus tombstones with the overlay.
  idx.insert_value(9, doc_with(v));
  idx.remove_value(4, doc_with(v));
  EXPECT_EQ(idx.find_eq(v), (OrderedIds{5, 9}));
  EXPECT_EQ(idx.count_eq(v), 2u);
  EXPECT_FALSE(idx.contains_doc_id(v, 4));
  EXPECT_TRUE(idx.contains_doc_id(v, 5));
  EXPECT_TRUE(idx.contains_doc_id(v, 9));
  // mmap_get answers from the file with tombstones applied but without the overlay.
  EXPECT_EQ(idx.mmap_get(v), ids_of({5}));

  // Removing a pair right after inserting it leaves no trace.
  idx.insert_value(12, doc_with(IV::integer(1)));
  // Removing the just-inserted pair, here by the equal Float 1.0, takes it out of the overlay and
  // adds no tombstone.
  idx.remove_value(12, doc_with(IV::floating(1.0)));
  EXPECT_FALSE(idx.overlay().contains(IV::integer(1)));
  EXPECT_FALSE(idx.tombstones().contains(12));

  // A document without the field changes nothing.
  idx.insert_value(13, Json::object());
  idx.remove_value(5, Json::object());
  EXPECT_EQ(idx.find_eq(v), (OrderedIds{5, 9}));
}

TEST(MmapFieldIndex, ValueChangedAwayAndBackCountsOnce) {
  TempDir dir;
  const IV v = IV::integer(7), w = IV::integer(8);
  MmapFieldIndex idx = file_with(dir, {{v, ids_of({3})}});
  // The file pair (7, 3) is tombstoned, the overlay pair (8, 3) is added and removed, and (7, 3)
  // is inserted back; id 3 must count once under 7, not once for the file and once for the
  // overlay.
  idx.remove_value(3, doc_with(v));
  idx.insert_value(3, doc_with(w));
  idx.remove_value(3, doc_with(w));
  idx.insert_value(3, doc_with(v));
  EXPECT_EQ(idx.find_eq(v), (OrderedIds{3}));
  EXPECT_EQ(idx.count_eq(v), 1u);
  EXPECT_EQ(idx.count_eq(w), 0u);
  auto merged = idx.merged_range(B::unbounded(), B::unbounded());
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].second, ids_of({3}));
}

TEST(MmapFieldIndex, MergedRangeJoinsEqualValuesAndDescendingWalkReversesIt) {
  TempDir dir;
  MmapFieldIndex idx = file_with(
      dir, {{IV::integer(1), ids_of({1})}, {IV::integer(3), ids_of({3, 4})},
            {IV::integer(5), ids_of({5})}, {IV::string("s"), ids_of({6})}});
  // Float 3.0 in the overlay joins the file's Int 3; Int 2 and "t" exist in the overlay alone.
  idx.insert_raw(30, IV::floating(3.0));
  idx.insert_raw(20, IV::integer(2));
  idx.insert_raw(70, IV::string("t"));
  idx.remove_value(5, doc_with(IV::integer(5)));  // the entry of 5 empties
  idx.remove_value(4, doc_with(IV::integer(3)));
  auto merged = idx.merged_range(B::unbounded(), B::unbounded());
  std::vector<std::pair<std::string, OrderedIds>> got;
  for (const auto& [v, ids] : merged) got.emplace_back(json::write(v.to_json()), ids.to_btreeset());
  std::vector<std::pair<std::string, OrderedIds>> want{
      {"1", {1}}, {"2", {20}}, {"3", {3, 30}}, {"\"s\"", {6}}, {"\"t\"", {70}}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(merged[2].first.is_int());  // the file's value is kept

  std::vector<std::pair<std::string, OrderedIds>> desc;
  MmapFieldIndexIterDesc it = idx.iter_desc();
  while (auto e = it.next()) desc.emplace_back(json::write(e->first.to_json()), e->second.to_btreeset());
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(desc, want);

  // Bounds on both sides.
  auto part = idx.merged_range(B::excluded(IV::integer(1)), B::included(IV::integer(3)));
  // (1, 3] holds 2 {20} and 3 {3, 30}: two entries and three ids.
  ASSERT_EQ(part.size(), 2u);
  EXPECT_EQ(idx.count_range(B::excluded(IV::integer(1)), B::included(IV::integer(3))), 3u);
  EXPECT_EQ(idx.find_range(B::excluded(IV::integer(1)), B::included(IV::integer(3))),
            (OrderedIds{3, 20, 30}));
  // Empty ranges, [3, 3) and [4, 2] with the lower bound above the upper, yield nothing rather
  // than an error.
  EXPECT_TRUE(idx.merged_range(B::included(IV::integer(3)), B::excluded(IV::integer(3))).empty());
  EXPECT_TRUE(idx.merged_range(B::included(IV::integer(4)), B::included(IV::integer(2))).empty());
  EXPECT_EQ(idx.count_range(B::included(IV::integer(4)), B::included(IV::integer(2))), 0u);
  EXPECT_EQ(idx.count_all(), 6u);
  // The union of the ids of each listed value; 9 matches nothing.
  EXPECT_EQ(idx.find_in({IV::integer(1), IV::string("t"), IV::integer(9)}), (OrderedIds{1, 70}));
}

// The ascending walk yields exactly the merged list, in its order: the
// file's entries with tombstoned ids gone and emptied entries dropped, the
// overlay's, and a value held by both once with both sets; the descending
// walk yields the same backwards. The walk owns its list: changes made to the
// index after it starts are not seen.
TEST(MmapFieldIndex, AscendingWalkYieldsTheMergedListInOrder) {
  TempDir dir;
  MmapFieldIndex idx = file_with(
      dir, {{IV::integer(1), ids_of({1, 2})}, {IV::integer(3), ids_of({3, 4})},
            {IV::integer(5), ids_of({5})}, {IV::string("s"), ids_of({6})}});
  idx.remove_value(2, doc_with(IV::integer(1)));  // a tombstoned id
  idx.remove_value(5, doc_with(IV::integer(5)));  // an emptied entry
  idx.insert_raw(30, IV::floating(3.0));          // in both: joined once
  idx.insert_raw(20, IV::integer(2));             // in the overlay alone
  idx.insert_raw(0, IV::null());                  // below every file value
  idx.insert_raw(70, IV::string("t"));            // above every file value
  using Walked = std::vector<std::pair<std::string, OrderedIds>>;
  const Walked want{{"null", {0}}, {"1", {1}},     {"2", {20}},
                    {"3", {3, 4, 30}}, {"\"s\"", {6}}, {"\"t\"", {70}}};

  // The walk starts before "u" is inserted, so it must not yield "u"; the later descending walk
  // does.
  MmapFieldIndexIter first = idx.iter_range(B::unbounded(), B::unbounded());
  idx.insert_raw(80, IV::string("u"));
  Walked asc;
  const IndexEntry* e = first.next();
  ASSERT_NE(e, nullptr);
  asc.emplace_back(json::write(e->first.to_json()), e->second.to_btreeset());
  // Moved on the way, the walk goes on where it was.
  MmapFieldIndexIter it = std::move(first);
  while ((e = it.next()) != nullptr) {
    asc.emplace_back(json::write(e->first.to_json()), e->second.to_btreeset());
  }
  EXPECT_EQ(asc, want);
  EXPECT_EQ(it.next(), nullptr);  // stays at the end

  Walked desc;
  MmapFieldIndexIterDesc back = idx.iter_desc();
  while (auto e = back.next()) desc.emplace_back(json::write(e->first.to_json()), e->second.to_btreeset());
  Walked want_desc = want;
  want_desc.emplace_back("\"u\"", OrderedIds{80});
  std::reverse(want_desc.begin(), want_desc.end());
  EXPECT_EQ(desc, want_desc);

  // Within bounds: the entries of merged_range for those bounds, and the id
  // walk over them in the same order, each entry's ids ascending.
  const struct {
    B lower, upper;
  } bounds[] = {{B::excluded(IV::integer(1)), B::included(IV::integer(3))},
                {B::included(IV::integer(5)), B::unbounded()},
                {B::included(IV::integer(4)), B::included(IV::integer(2))}};
  // The third pair has its lower bound above its upper and must give an empty walk.
  for (const auto& b : bounds) {
    const IndexEntries merged = idx.merged_range(b.lower, b.upper);
    MmapFieldIndexIter part = idx.iter_range(b.lower, b.upper);
    std::vector<std::uint64_t> want_ids;
    for (const IndexEntry& m : merged) {
      const IndexEntry* e = part.next();
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(index::key_equal(e->first, m.first));
      EXPECT_EQ(e->second, m.second);
      for (std::uint64_t id : m.second.to_btreeset()) want_ids.push_back(id);
    }
    EXPECT_EQ(part.next(), nullptr);
    std::vector<std::uint64_t> ids;
    // for_each_in_range must produce the ids entry by entry in merged_range's order, each entry's
    // ids ascending.
    idx.for_each_in_range(b.lower, b.upper, [&](std::uint64_t id) {
      ids.push_back(id);
      return true;
    });
    EXPECT_EQ(ids, want_ids);
  }
}

// check_unique(v, id) reports whether a document other than id holds v; with nullopt, whether any
// document does.
TEST(MmapFieldIndex, CheckUniqueLooksAtOverlayThenFile) {
  TempDir dir;
  const IV v = IV::string("v");
  MmapFieldIndex idx = file_with(dir, {{v, ids_of({4})}}, true);
  EXPECT_FALSE(idx.check_unique(v, 4));
  EXPECT_TRUE(idx.check_unique(v, std::nullopt));
  EXPECT_TRUE(idx.check_unique(v, 5));
  EXPECT_FALSE(idx.check_unique(IV::string("w"), std::nullopt));
  idx.insert_raw(6, v);
  // Overlay id 6 now also holds v, so each of 4 and 6 sees the other.
  EXPECT_TRUE(idx.check_unique(v, 4));
  EXPECT_TRUE(idx.check_unique(v, 6));
  idx.remove_value(4, doc_with(v));
  // With 4 tombstoned, 6 is the only holder left.
  EXPECT_FALSE(idx.check_unique(v, 6));
}

TEST(MmapFieldIndex, IdWalksStopWhenTold) {
  TempDir dir;
  MmapFieldIndex idx = file_with(dir, {{IV::integer(1), ids_of({1, 2})}, {IV::integer(2), ids_of({3})}});
  idx.insert_raw(9, IV::integer(1));
  std::vector<std::uint64_t> seen;
  // Clears seen and returns a callback that records each id and stops after last; id 0 never
  // occurs, so upto(0) runs to the end.
  auto upto = [&](std::uint64_t last) {
    seen.clear();
    return [&, last](std::uint64_t id) {
      seen.push_back(id);
      return id != last;
    };
  };
  idx.for_each_eq(IV::integer(1), upto(0));
  // The file's ids come first, then the overlay's 9.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 9}));
  idx.for_each_eq(IV::integer(1), upto(2));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  idx.for_each_in_range(B::unbounded(), B::unbounded(), upto(9));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 9}));
  // for_each_in visits values in the order given, 2 before 1, and stops after id 1.
  idx.for_each_in({IV::integer(2), IV::integer(1)}, upto(1));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 1}));
}

TEST(MmapFieldIndex, NewIndexLivesInTheOverlayUntilItsFirstPersist) {
  TempDir dir;
  const stdfs::path p = dir / "c.f.mfidx";
  // No file exists yet; the index starts from an empty overlay, and has_base stays false until
  // persist succeeds.
  MmapFieldIndex idx(p, "f", false);
  EXPECT_FALSE(idx.has_base());
  idx.insert_raw(1, IV::integer(10));
  idx.insert_raw(2, IV::integer(20));
  idx.remove_value(7, doc_with(IV::integer(10)));  // a tombstone for nothing
  EXPECT_EQ(idx.find_eq(IV::integer(10)), (OrderedIds{1}));
  EXPECT_EQ(idx.count_all(), 2u);
  EXPECT_FALSE(stdfs::exists(p));

  // persist writes the merged view to the path, after which overlay and tombstones are empty and
  // the answers are unchanged.
  ASSERT_TRUE(idx.persist().has_value());
  EXPECT_TRUE(stdfs::exists(p));
  EXPECT_TRUE(idx.has_base());
  EXPECT_TRUE(idx.overlay().empty());
  EXPECT_TRUE(idx.tombstones().empty());
  EXPECT_EQ(idx.find_eq(IV::integer(10)), (OrderedIds{1}));
  MmapFieldIndex again = open_ok(p);
  EXPECT_EQ(again.all_ids(), (OrderedIds{1, 2}));
  EXPECT_EQ(again.field(), "f");

  // With an empty path, persist still reports success and the index keeps its answers.
  MmapFieldIndex nowhere("", "f", false);
  nowhere.insert_raw(1, IV::null());
  EXPECT_TRUE(nowhere.persist().has_value());
  EXPECT_EQ(nowhere.count_all(), 1u);
}

// Answers that must survive a failed persist unchanged.
struct Answers {
  // A snapshot of queries covering the file, overlay and tombstones, compared whole through the
  // defaulted ==.
  OrderedIds all;
  std::uint64_t count_v = 0;
  bool contains_4 = false;
  std::size_t overlay = 0, tombstones = 0;
  bool operator==(const Answers&) const = default;
};

Answers answers(const MmapFieldIndex& idx) {
  return {idx.all_ids(), idx.count_eq(IV::string("v")), idx.contains_doc_id(IV::string("v"), 4),
          idx.overlay().size(), idx.tombstones().size()};
}

TEST(MmapFieldIndex, FailedWriteLeavesTheIndexAsItWas) {
  TempDir dir;
  MmapFieldIndex idx = file_with(dir, {{IV::string("v"), ids_of({4, 5})}});
  idx.insert_raw(9, IV::string("v"));
  idx.remove_value(4, doc_with(IV::string("v")));
  const Answers before = answers(idx);
  // A directory where the temporary file must go makes the write fail.
  stdfs::create_directories(dir / "c.f.mfidx.tmp" / "x");
  // The failure must be reported with the OS error in its message, and the answers must stay as
  // before, overlay and tombstones included.
  auto r = idx.persist();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("Directory not empty"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(answers(idx), before);
  EXPECT_EQ(before.all, (OrderedIds{5, 9}));
  // With the obstacle gone, the same index persists and its merged answers are unchanged.
  stdfs::remove_all(dir / "c.f.mfidx.tmp");
  ASSERT_TRUE(idx.persist().has_value());
  EXPECT_EQ(idx.all_ids(), before.all);
}

// Makes every shared memory mapping of this process fail with ENODEV from now
// on (private and anonymous mappings, which the allocator uses, still work).
bool refuse_shared_mappings() {
  // Classic BPF for seccomp: on an architecture other than x86-64 every call is allowed; on x86-64
  // any call other than mmap is allowed; an mmap whose flags argument (args[3]) has MAP_SHARED set
  // fails with ENODEV, and any other mmap is allowed.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[3])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_SHARED, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENODEV & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a seccomp filter;
  // false from either call means filters are unavailable.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The new file is written and renamed, but cannot be mapped: the index must
// go on answering from its old mapping together with its overlay and
// tombstones, never from the old mapping alone.
TEST(MmapFieldIndex, FailedMappingAfterTheRenameLeavesTheIndexAsItWas) {
  TempDir dir;
  const stdfs::path p = dir / "c.f.mfidx";
  MmapFieldIndex idx = file_with(dir, {{IV::string("v"), ids_of({4, 5})}});
  idx.insert_raw(9, IV::string("v"));
  idx.insert_raw(10, IV::string("w"));
  idx.remove_value(4, doc_with(IV::string("v")));
  const Answers before = answers(idx);

  // The filter cannot be removed once installed, so the persist runs in a child process; distinct
  // exit codes name each failed check, and 77 means the filter could not be installed.
  const int code = test::exit_code_in_child([&]() -> int {
    if (!refuse_shared_mappings()) ::_exit(77);
    auto r = idx.persist();
    if (r.has_value()) ::_exit(1);
    // The failed mapping names the file.
    if (r.error().to_string() != "io error: cannot read the field index file " + p.string() +
                                     ": No such device (os error 19)") {
      ::_exit(2);
    }
    if (!(answers(idx) == before)) ::_exit(3);
    if (idx.all_ids() != OrderedIds{5, 9, 10}) ::_exit(4);
    // The retry after the failure works once mapping is possible again is
    // checked by the parent on the file the child left.
    ::_exit(0);
  });
  if (code == 77) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(code, 0);
  // The child's rename happened: the file on disk holds the merged view.
  EXPECT_EQ(open_ok(p).all_ids(), (OrderedIds{5, 9, 10}));
}

// ---------------------------------------------------------------------------
// Randomized: the merged view against a plain sorted reference
// ---------------------------------------------------------------------------

IV random_value(std::mt19937_64& rng) {
  // Six buckets: Ints and Floats within 3 of 2^53, Ints 0 to 5, halves 0 to 5.5, strings of one or
  // two equal letters, and null or a boolean.
  switch (rng() % 6) {
    case 0: return IV::integer(kTwo53 + static_cast<std::int64_t>(rng() % 7) - 3);
    case 1: return IV::floating(static_cast<double>(kTwo53 + static_cast<std::int64_t>(rng() % 7) - 3));
    case 2: return IV::integer(static_cast<std::int64_t>(rng() % 6));
    case 3: return IV::floating(static_cast<double>(rng() % 12) / 2.0);
    case 4: return IV::string(std::string(1 + rng() % 2, static_cast<char>('a' + rng() % 3)));
    default: return rng() % 2 ? IV::null() : IV::boolean(rng() % 2 == 0);
  }
}

IndexBound random_bound(std::mt19937_64& rng) {
  // Unbounded, inclusive or exclusive, each one time in three.
  switch (rng() % 3) {
    case 0: return B::unbounded();
    case 1: return B::included(random_value(rng));
    default: return B::excluded(random_value(rng));
  }
}

// Reference: a sorted list of (value, ids), values distinct under key order.
using Reference = std::vector<std::pair<IV, OrderedIds>>;

// Stable sorting by key_order keeps equal keys, such as Int 3 and Float 3.0, in id order; the
// grouping then merges them into one entry that keeps the first value met.
Reference reference_of(const std::map<std::uint64_t, IV>& docs) {
  std::vector<std::pair<IV, std::uint64_t>> pairs;
  for (const auto& [id, v] : docs) pairs.emplace_back(v, id);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return index::key_order(a.first, b.first) < 0; });
  Reference ref;
  for (auto& [v, id] : pairs) {
    if (ref.empty() || !index::key_equal(ref.back().first, v)) ref.emplace_back(v, OrderedIds{});
    ref.back().second.insert(id);
  }
  return ref;
}

void expect_matches(const MmapFieldIndex& idx, const std::map<std::uint64_t, IV>& docs,
                    std::mt19937_64& rng, int step) {
  // Checks merged_range, the ascending walk and the descending walk against the whole reference,
  // then twenty random point and range queries, then all_ids and count_all.
  const Reference ref = reference_of(docs);
  auto merged = idx.merged_range(B::unbounded(), B::unbounded());
  ASSERT_EQ(merged.size(), ref.size()) << step;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    ASSERT_TRUE(index::key_equal(merged[i].first, ref[i].first)) << step << " " << i;
    ASSERT_EQ(merged[i].second.to_btreeset(), ref[i].second) << step << " " << i;
  }
  MmapFieldIndexIter asc = idx.iter_range(B::unbounded(), B::unbounded());
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const IndexEntry* e = asc.next();
    ASSERT_NE(e, nullptr) << step;
    ASSERT_TRUE(index::key_equal(e->first, ref[i].first)) << step << " " << i;
    ASSERT_EQ(e->second.to_btreeset(), ref[i].second) << step << " " << i;
  }
  ASSERT_EQ(asc.next(), nullptr) << step;
  std::size_t k = ref.size();
  MmapFieldIndexIterDesc it = idx.iter_desc();
  while (auto e = it.next()) {
    ASSERT_GT(k, 0u) << step;
    --k;
    ASSERT_TRUE(index::key_equal(e->first, ref[k].first)) << step;
    ASSERT_EQ(e->second.to_btreeset(), ref[k].second) << step;
  }
  ASSERT_EQ(k, 0u) << step;

  for (int q = 0; q < 20; ++q) {
    IV v = random_value(rng);
    OrderedIds want;
    for (const auto& [rv, ids] : ref)
      if (index::key_equal(rv, v)) want = ids;
    ASSERT_EQ(idx.find_eq(v), want) << step;
    ASSERT_EQ(idx.count_eq(v), want.size()) << step;
    // Ids come from the test's own 1 to 40 range, so both held and unheld ids come up.
    std::uint64_t some = 1 + rng() % 40;
    ASSERT_EQ(idx.contains_doc_id(v, some), want.contains(some)) << step;
    bool others = false;
    for (auto id : want) others = others || id != some;
    // check_unique must be true exactly when some id other than some holds v.
    ASSERT_EQ(idx.check_unique(v, some), others) << step;
    ASSERT_EQ(idx.check_unique(v, std::nullopt), !want.empty()) << step;

    IndexBound lo = random_bound(rng), hi = random_bound(rng);
    OrderedIds in_range;
    std::uint64_t n = 0;
    for (const auto& [rv, ids] : ref) {
      // A reference range is the union of every entry within both bounds, as judged by above_lower
      // and below_upper.
      if (index::above_lower(rv, lo) && index::below_upper(rv, hi)) {
        in_range.insert(ids.begin(), ids.end());
        n += ids.size();
      }
    }
    ASSERT_EQ(idx.find_range(lo, hi), in_range) << step;
    ASSERT_EQ(idx.count_range(lo, hi), n) << step;
  }
  OrderedIds all;
  for (const auto& [id, v] : docs) all.insert(id);
  ASSERT_EQ(idx.all_ids(), all) << step;
  ASSERT_EQ(idx.count_all(), all.size()) << step;
}

TEST(MmapFieldIndex, RandomUpdatesAgreeWithASortedReference) {
  std::mt19937_64 rng(0x5eed);
  TempDir dir;
  const stdfs::path p = dir / "c.f.mfidx";
  MmapFieldIndex idx(p, "f", false);
  std::map<std::uint64_t, IV> docs;
  // Forty ids over 1500 steps, so most steps update or remove a document that already exists.
  for (int step = 0; step < 1500; ++step) {
    std::uint64_t id = 1 + rng() % 40;
    auto old = docs.find(id);
    switch (rng() % 10) {
      case 0:  // delete
        if (old != docs.end()) {
          idx.remove_value(id, doc_with(old->second));
          docs.erase(old);
        }
        break;
      case 1: {  // a removal of a pair that is not there
        IV v = random_value(rng);
        // Only a pair the index does not hold is removed, which must change nothing.
        if (old == docs.end() || !index::key_equal(old->second, v)) idx.remove_value(id, doc_with(v));
        break;
      }
      default: {  // insert or update
        IV v = random_value(rng);
        // An update first removes the old pair, as a caller changing a document would.
        if (old != docs.end()) idx.remove_value(id, doc_with(old->second));
        idx.insert_value(id, doc_with(v));
        // The reference keeps the value as it reads back from JSON, which is what insert_value saw
        // through doc_with.
        docs[id] = IV::from_json(v.to_json());
        break;
      }
    }
    // Every 150 steps the merged view is written out, after which the overlay must be empty.
    if (step % 150 == 149) {
      ASSERT_TRUE(idx.persist().has_value());
      ASSERT_TRUE(idx.overlay().empty());
    }
    // Every 300 steps, right after that step's persist, the index is reopened from the file alone,
    // which must then hold the whole view.
    if (step % 300 == 299) idx = open_ok(p);
    // Every 25 steps, and once at the end, the index is checked in full against the reference.
    if (step % 25 == 0) expect_matches(idx, docs, rng, step);
  }
  expect_matches(idx, docs, rng, -1);
}

}  // namespace
}  // namespace halden
