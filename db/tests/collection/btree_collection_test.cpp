// Collection open and recovery, document writes and point reads.
#include "collection/btree_collection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "btree_collection_support.h"
#include "index/index_persist.h"
#include "storage/codec.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::parse_json;
using test::TempDir;

// ---------------------------------------------------------------- open

TEST(BTreeCollectionOpenTest, EmptyDirectoryCreatesTheFilesAndReplaysNothing) {
  TempDir dir;
  const stdfs::path db = dir / "db" / "nested";
  auto c = test::open_collection(db, "users");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->peek_next_id(), 1u);
  EXPECT_TRUE(stdfs::exists(db / "users.wal"));
  EXPECT_TRUE(stdfs::exists(db / "users.worm"));
  EXPECT_FALSE(stdfs::exists(db / "users.btree"));  // no snapshot without a replay
  EXPECT_FALSE(stdfs::exists(db / "users.segmark"));
  EXPECT_FALSE(c->is_in_memory());
  EXPECT_FALSE(c->is_dirty());
}

TEST(BTreeCollectionOpenTest, ReplayRuleFollowsTheCommittedSet) {
  const Bytes doc = test::encode(parse_json(R"({"x":1})"));
  const std::vector<WalEntry> entries = {
      WalEntry::insert(1, 0, doc), WalEntry::insert(2, 7, doc), WalEntry::insert(3, 9, doc),
      WalEntry::remove(1, 9), WalEntry::remove(2, 0)};
  struct Case {
    std::optional<tx_log::IdSet> committed;
    ReplayCounts want;
    std::vector<std::uint64_t> stored;
  } cases[] = {
      {std::nullopt, {5, 0}, {3}},
      {tx_log::IdSet{}, {2, 3}, {1}},
      {tx_log::IdSet{7}, {3, 2}, {1}},
      {tx_log::IdSet{7, 9}, {5, 0}, {3}},
  };
  for (const auto& c : cases) {
    auto store = BTreeStorage::new_in_memory("s");
    const auto got = collection_recovery::replay_entries(entries, *store,
                                                         c.committed ? &*c.committed : nullptr);
    EXPECT_EQ(got, c.want);
    std::vector<std::uint64_t> stored;
    store->scan_keys([&](std::uint64_t id) { stored.push_back(id); });
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, c.stored);
  }
}

TEST(BTreeCollectionOpenTest, UncommittedEntriesAreSkippedAndTheLogEmptied) {
  TempDir dir;
  test::append_to_log(dir / "c.wal", {WalEntry::insert(1, 42, test::encode(parse_json(R"({"a":1})")))});
  const tx_log::IdSet committed;
  auto c = test::open_collection(dir.path(), "c", &committed);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->storage().count(), 0u);
  EXPECT_FALSE(stdfs::exists(dir / "c.btree"));
  EXPECT_EQ(stdfs::file_size(dir / "c.wal"), 0u);
}

TEST(BTreeCollectionOpenTest, ReplayedEntriesAreSnapshottedAndTheCounterContinues) {
  TempDir dir;
  // Ids 5, 1 and 2 stored, in that order.
  test::append_to_log(dir / "c.wal", {WalEntry::insert(5, 0, test::encode(parse_json(R"({"_id":5})"))),
                                      WalEntry::insert(1, 0, test::encode(parse_json(R"({"_id":1})"))),
                                      WalEntry::insert(2, 0, test::encode(parse_json(R"({"_id":2})")))});
  {
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(false));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->peek_next_id(), 6u);
    EXPECT_TRUE(stdfs::exists(dir / "c.btree"));
    EXPECT_EQ(stdfs::file_size(dir / "c.wal"), 0u);
    auto id = c->insert(parse_json(R"({"n":1})"));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, 6u);
  }
  // No checkpoint ran (a crash): the log holds the insert and replays it.
  auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(false));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->storage().count(), 4u);
  EXPECT_EQ(c->peek_next_id(), 7u);
  ASSERT_TRUE(c->read_doc(6).value());
  EXPECT_EQ(json::write(*c->read_doc(6).value()), R"({"_id":6,"_version":1,"n":1})");
}

// A crash or a clean shutdown after a run with archiving must not replay old
// segments over the newer store.
class SegmentMarkTest : public ::testing::TestWithParam<bool> {};

TEST_P(SegmentMarkTest, SealedSegmentsAreNotReplayedOverANewerStore) {
  const bool crash = GetParam();
  TempDir dir;
  {
    auto c = test::open_collection(dir.path(), "c");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->insert(parse_json(R"({"A":1})")).has_value());
    {
      Wal::FileLock held = c->wal()->lock();
      ASSERT_TRUE(c->wal()->seal_locked(held).has_value());  // c.wal.0 holds A=1
    }
    test::update_in_place(*c, 1, parse_json(R"({"_id":1,"_version":2,"A":2})"));
    if (!crash) test::final_checkpoint(*c);
  }
  ASSERT_TRUE(stdfs::exists(dir / "c.wal.0"));
  for (int reopen = 0; reopen < 2; ++reopen) {
    auto c = test::open_collection(dir.path(), "c");
    ASSERT_TRUE(c);
    auto doc = c->read_doc(1).value();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->get("A")->as_i64(), 2) << "open " << reopen;
    EXPECT_TRUE(stdfs::exists(dir / "c.segmark"));
  }
}

INSTANTIATE_TEST_SUITE_P(CleanAndCrash, SegmentMarkTest, ::testing::Values(false, true));

// The segments a mark covers may leave the directory, 0 among them (the
// archive pass deletes the empty ones, archived ones may be removed by hand):
// whichever are left, the next sessions' segments are numbered above the
// mark and above every segment present, and a crash replays them, in order,
// over the store. Four segments (documents 1-4) and the mark over them; a
// session that updates every document, and one that updates document 1,
// each sealing its log, then crashing: every document holds its last update.
TEST(BTreeCollectionOpenTest, SegmentsSealedAfterTheMarkedOnesLeftAreReplayedInOrder) {
  const std::vector<std::vector<int>> removed = {{}, {0}, {1}, {3}, {0, 1, 2}, {0, 1, 2, 3}};
  auto seal = [](BTreeCollection& c) {
    Wal::FileLock held = c.wal()->lock();
    ASSERT_TRUE(c.wal()->seal_locked(held).has_value());
  };
  for (const std::vector<int>& gone : removed) {
    std::string what = "removed:";
    for (int n : gone) what += " c.wal." + std::to_string(n);
    SCOPED_TRACE(what);
    TempDir dir;
    {
      auto c = test::open_collection(dir.path(), "c");
      ASSERT_TRUE(c);
      for (int n = 1; n <= 4; ++n) {
        ASSERT_TRUE(c->insert(parse_json(R"({"n":)" + std::to_string(n) + "}")).has_value());
        seal(*c);  // c.wal.<n - 1>
      }
      test::final_checkpoint(*c);  // the mark holds 3
    }
    for (int n : gone) stdfs::remove(dir / ("c.wal." + std::to_string(n)));
    for (int session = 1; session <= 2; ++session) {
      auto c = test::open_collection(dir.path(), "c");
      ASSERT_TRUE(c);
      for (std::uint64_t id = 1; id <= (session == 1 ? 4u : 1u); ++id) {
        test::update_in_place(*c, id,
                              parse_json(R"({"_id":)" + std::to_string(id) + R"(,"_version":)" +
                                         std::to_string(session + 1) + R"(,"s":)" +
                                         std::to_string(session) + "}"));
      }
      EXPECT_GE(c->wal()->next_segment(), 4u) << "session " << session;
      seal(*c);
      // A crash: no checkpoint.
    }
    auto c = test::open_collection(dir.path(), "c");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->storage().count(), 4u);
    for (std::uint64_t id = 1; id <= 4; ++id) {
      auto doc = c->read_doc(id).value();
      ASSERT_TRUE(doc) << id;
      EXPECT_EQ(json::write(*doc), R"({"_id":)" + std::to_string(id) +
                                       (id == 1 ? R"(,"_version":3,"s":2})"
                                                : R"(,"_version":2,"s":1})"));
    }
  }
}

TEST(BTreeCollectionOpenTest, SegmentMarkFormatAndDamage) {
  TempDir dir;
  const stdfs::path p = dir / "c.segmark";
  ASSERT_TRUE(collection_recovery::write_segment_mark(p, 0x0102030405060708ull).has_value());
  const Bytes b = test::read_all(p);
  // magic "HLSM", version 1, reserved 0, the number, CRC-32 of the 16 bytes.
  EXPECT_EQ(test::to_hex(ByteView(b.data(), 16)), "484c534d010000000807060504030201");
  EXPECT_EQ(*collection_recovery::read_segment_mark(p), 0x0102030405060708ull);
  EXPECT_EQ(*collection_recovery::read_segment_mark(dir / "none"), std::nullopt);

  // A damaged mark fails the open instead of replaying every segment.
  test::overwrite_at(p, 9, Bytes{0xFF});
  auto r = BTreeCollection::open_resolved("c", dir.path(), nullptr, nullptr, std::nullopt, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "io error: segment mark " + p.string() + " is damaged (checksum mismatch)");
}

TEST(BTreeCollectionOpenTest, AnUnreadableLockFileFailsTheOpen) {
  TempDir dir;
  stdfs::create_directory(dir / "c.worm");  // exists, but cannot be opened as a file
  auto r = BTreeCollection::open_resolved("c", dir.path(), nullptr, nullptr, std::nullopt, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "io error: cannot read the write-once lock file " + (dir / "c.worm").string() +
                ": Is a directory (os error 21)");
}

// Damage to "<name>.idx" costs no index definition: after the open the
// unique index still refuses a duplicate, in both record-store modes.
TEST(BTreeCollectionOpenTest, DamagedMetadataKeepsTheUniqueIndex) {
  using D = test::FileDamage;
  for (bool disk_first : {false, true}) {
    for (const D& damage : {D{D::Flip, 37}, D{D::Flip, -1}, D{D::Cut, -1}, D{D::Remove}}) {
      SCOPED_TRACE(std::string(disk_first ? "disk-first" : "memory") + " damage " +
                   std::to_string(damage.kind) + " at " + std::to_string(damage.at));
      TempDir dir;
      {
        auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->insert(parse_json(R"({"email":"a@x","n":1})")).has_value());
        ASSERT_TRUE(c->create_unique_index("email"));
        test::final_checkpoint(*c);
      }
      // Byte 37 is the last letter of the name "email".
      ASSERT_EQ(test::read_text(dir / "c.idx").substr(33, 5), "email");
      test::damage_file(dir / "c.idx", damage);
      testing::internal::CaptureStderr();
      auto c = test::open_collection(dir.path(), "c");
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(c);
      EXPECT_NE(err.find((dir / "c.idx").string()), std::string::npos) << err;
      EXPECT_EQ(c->field_index_paths(), (std::vector<std::string>{"email"}));
      auto dup = c->insert(parse_json(R"({"email":"a@x"})"));
      ASSERT_FALSE(dup.has_value());
      EXPECT_TRUE(dup.error().is(ErrorKind::UniqueViolation)) << dup.error().to_string();
    }
  }
}

// A directory of an earlier version has no copy: a missing metadata file is a
// collection without indexes, an unreadable one fails the open naming it.
TEST(BTreeCollectionOpenTest, MetadataWithoutACopy) {
  for (const char* metadata : {static_cast<const char*>(nullptr), "{not json"}) {
    TempDir dir;
    {
      test::write_indexes(dir.path(), "c", {test::field_index("a"), test::composite_index({"a", "b"})});
      auto c = test::open_collection(dir.path(), "c");
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->insert(parse_json(R"({"a":1,"b":2})")).has_value());
      test::save_index_caches(*c);
      test::final_checkpoint(*c);
    }
    ASSERT_TRUE(stdfs::exists(dir / "c.fidx"));
    stdfs::remove(dir / "c.idx");
    stdfs::remove(dir / "c.idx.copy");
    if (metadata) test::write_all(dir / "c.idx", as_bytes(std::string_view(metadata)));
    auto r =
        BTreeCollection::open_resolved("c", dir.path(), nullptr, nullptr, std::nullopt, nullptr);
    if (metadata) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find("the index definitions cannot be read: " +
                                           (dir / "c.idx").string()),
                std::string::npos)
          << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE((*r)->field_index_paths().empty());
    EXPECT_TRUE((*r)->composite_index_fields().empty());
  }
}

// A damaged disk index file is found at open and the index rebuilt from the
// records, with a line naming the file: finds by the field answer as before.
// The file of the fixture (field "f", five Int entries, eight ids):
//   0 magic, 4 version, 8 unique, 12 path length, 14 "f", 15 entry count,
//   23 total, 31 + 25 i entry i (kind, +1 value, +9 text length,
//   +13 id offset, +21 id count), 156 the ids.
TEST(BTreeCollectionOpenTest, DamagedDiskIndexFilesAreRebuilt) {
  using D = test::FileDamage;
  struct Case {
    const char* what;
    D damage;
  } cases[] = {
      {"magic", {D::Flip, 0}},
      {"version", {D::Flip, 4}},
      {"unique flag", {D::Flip, 8}},
      {"field path", {D::Flip, 14}},
      {"entry count", {D::Flip, 15}},
      {"total", {D::Flip, 23}},
      {"kind", {D::Flip, 31 + 25}},
      {"value (30 becomes 31)", {D::Flip, 31 + 50 + 1}},
      {"text length", {D::Flip, 31 + 9}},
      {"id offset", {D::Flip, 31 + 75 + 13}},
      {"id count", {D::Flip, 31 + 75 + 21}},
      {"an id (3 becomes 2)", {D::Flip, 156 + 16}},
      {"the last id's high byte", {D::Flip, -1}},
      {"the last byte cut", {D::Cut, -1}},
      {"cut after the header", {D::Cut, 31}},
      {"removed", {D::Remove}},
  };
  const char* queries[] = {R"({"f": 30})", R"({"f": {"$gte": 20}})", R"({"f": {"$lt": 45}})",
                           R"({"f": {"$in": [10, 50]}})"};
  auto answers = [&](BTreeCollection& c) {
    std::vector<std::string> out;
    for (const char* q : queries) {
      auto found = c.find_with_options_arcs(parse_json(q), FindOptions());
      auto n = c.count_matching(parse_json(q));
      if (!found || !n) return std::vector<std::string>{"failed"};
      std::vector<std::uint64_t> ids = test::ids_of(*found);
      std::sort(ids.begin(), ids.end());
      std::string line = std::to_string(*n) + ":";
      for (std::uint64_t id : ids) line += " " + std::to_string(id);
      out.push_back(line);
    }
    return out;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    std::vector<std::string> before;
    {
      auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(true));
      ASSERT_TRUE(c);
      for (const char* doc :
           {R"({"f":10})", R"({"f":10})", R"({"f":20})", R"({"f":30})", R"({"f":30})",
            R"({"f":30})", R"({"f":40})", R"({"g":1})", R"({"f":50})"}) {
        ASSERT_TRUE(c->insert(parse_json(doc)).has_value());
      }
      ASSERT_TRUE(c->create_index("f"));
      before = answers(*c);
      test::final_checkpoint(*c);
    }
    const stdfs::path file = dir / "c.f.mfidx";
    ASSERT_EQ(stdfs::file_size(file), 220u);
    test::damage_file(file, k.damage);
    testing::internal::CaptureStderr();
    auto c = test::open_collection(dir.path(), "c");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c);
    EXPECT_EQ(answers(*c), before);
    EXPECT_EQ(c->list_indexes(), (std::vector<IndexInfo>{test::field_index("f")}));
    if (k.damage.kind == D::Remove) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("[index] " + file.string() + ": "), std::string::npos) << err;
      EXPECT_NE(err.find("; the index is rebuilt from the records\n"), std::string::npos) << err;
    }
    EXPECT_EQ(stdfs::file_size(file), 220u);  // written again
  }
}

// A directory where "a" on "b.x" and "a.b" on "x" both wrote "a.b.x.mfidx"
// (an earlier version did not refuse the pair): each open says so, reads
// neither's file, and answers its finds from the records.
TEST(BTreeCollectionOpenTest, AnIndexFileOfTwoCollectionsIsReadByNeither) {
  TempDir dir;
  auto make = [&](const char* name, const char* field, const char* doc) {
    auto c = test::open_collection(dir.path(), name, nullptr, test::mode(true));
    ASSERT_TRUE(c);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(c->insert(parse_json(doc)).has_value());
    ASSERT_TRUE(c->create_index(field));
    test::final_checkpoint(*c);
  };
  make("a", "b.x", R"({"b":{"x":7}})");
  make("a.b", "x", R"({"x":8})");  // writes over the file of "a"
  for (const auto& [name, field, query] :
       {std::tuple{"a", "b.x", R"({"b.x": 7})"}, std::tuple{"a.b", "x", R"({"x": 8})"}}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    auto c = test::open_collection(dir.path(), name);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c);
    const std::string other =
        std::string(name) == "a" ? "collection 'a.b' index 'x'" : "collection 'a' index 'b.x'";
    EXPECT_NE(err.find("[index] collection '" + std::string(name) + "' index '" + field + "' and " +
                       other + " share the index file a.b.x.mfidx"),
              std::string::npos)
        << err;
    EXPECT_EQ(*c->count_matching(parse_json(query)), 50u);
    EXPECT_EQ(c->field_index_paths(), (std::vector<std::string>{field}));
    EXPECT_FALSE(stdfs::exists(dir / "a.b.x.mfidx"));
  }
}

TEST(BTreeCollectionOpenTest, FieldIndexesAreRebuiltFollowingObjectsOnly) {
  TempDir dir;
  test::write_indexes(dir.path(), "c", {test::field_index("a.b"), test::field_index("n")});
  test::append_to_log(dir / "c.wal",
                      {WalEntry::insert(1, 0, test::encode(parse_json(R"({"a":{"b":1},"n":5})"))),
                       WalEntry::insert(2, 0, test::encode(parse_json(R"({"a":[{"b":1}],"n":5})"))),
                       WalEntry::insert(3, 0, test::encode(parse_json(R"({"a":{"b":2}})")))});
  auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(false));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->field_index_paths(), (std::vector<std::string>{"a.b", "n"}));
  auto reader = c->read_field_indexes();
  const PagedFieldIndex& ab = reader.indexes().at("a.b");
  EXPECT_EQ(ab.find_eq(IndexValue::integer(1)), (OrderedIds{1}));  // 2 holds an array under a
  EXPECT_EQ(ab.count_all(), 2u);
  // Equal values share one entry.
  const PagedFieldIndex& n = reader.indexes().at("n");
  EXPECT_EQ(n.entries().size(), 1u);
  EXPECT_EQ(n.find_eq(IndexValue::integer(5)), (OrderedIds{1, 2}));
}

// Index caches and index files written before changes that the open then
// replays must not be used: an update in place leaves the cache keys (count,
// next id) as they were.
class StaleIndexTest : public ::testing::TestWithParam<bool> {};

TEST_P(StaleIndexTest, IndexesAreRebuiltWhenTheOpenReplayedEntries) {
  const bool disk_first = GetParam();
  TempDir dir;
  test::write_indexes(dir.path(), "c", {test::field_index("n"), test::composite_index({"g", "n"})});
  {
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->insert(parse_json(R"({"g":1,"n":10})")).has_value());
    ASSERT_TRUE(c->insert(parse_json(R"({"g":1,"n":20})")).has_value());
    test::final_checkpoint(*c);
    test::save_index_caches(*c);
    // A later update in place, logged and then lost in a crash.
    test::update_in_place(*c, 1, parse_json(R"({"_id":1,"_version":2,"g":1,"n":30})"));
  }
  auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
  ASSERT_TRUE(c);
  FindWay way{};
  auto found = c->find_with_options_arcs(parse_json(R"({"n":30})"), {}, &way);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(way, FindWay::CandidateSet);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front()->get("_id")->as_u64(), 1u);
  EXPECT_EQ(c->count_matching(parse_json(R"({"n":10})")).value(), 0u);
  // The composite index too.
  auto sorted = c->find_with_options_arcs(parse_json(R"({"g":1})"),
                                          FindOptions{SortSpec{{"n", SortOrder::Desc}}, {}, {}}, &way);
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(test::ids_of(*sorted), (std::vector<std::uint64_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDiskFirst, StaleIndexTest, ::testing::Values(false, true));

TEST(BTreeCollectionOpenTest, UnchangedCachesAreUsedAndListedCompositesRebuilt) {
  TempDir dir;
  test::write_indexes(dir.path(), "c", {test::field_index("n"), test::composite_index({"g", "h"})});
  {
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(false));
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->insert(parse_json(R"({"g":1,"h":1,"n":1})")).has_value());
    BTreeCollectionTestAccess::add_index(*c, "extra", false);
    test::final_checkpoint(*c);
    test::save_index_caches(*c);
  }
  // The field cache holds an index the metadata does not list: it is loaded.
  {
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(false));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->field_index_paths(), (std::vector<std::string>{"extra", "n"}));
  }
  // The composite cache is gone: the listed composite index is rebuilt.
  stdfs::remove(dir / "c.cidx");
  auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(false));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->composite_index_fields(), (std::vector<std::vector<std::string>>{{"g", "h"}}));
  FindWay way{};
  auto found = c->find_with_options_arcs(parse_json(R"({"g":1})"),
                                         FindOptions{SortSpec{{"h", SortOrder::Asc}}, {}, {}}, &way);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(way, FindWay::CompositeWalkAsc);
  EXPECT_EQ(found->size(), 3u);
}

// ---------------------------------------------------------------- insert

TEST(BTreeCollectionInsertTest, ReservedFieldsAndTheStoredForm) {
  auto c = BTreeCollection::open_in_memory("c");
  EXPECT_EQ(c->insert(parse_json(R"({"n":"x"})")).value(), 1u);
  EXPECT_EQ(c->insert(parse_json(R"({"_id":99,"z":1.50,"a":{"y":1E2,"b":true},"_version":7})")).value(), 2u);
  // The cached document is the stored form: keys in stored order, numbers as
  // stored; a reader that decodes the record gets the same text.
  const std::string cached = json::write(*c->load_doc_arc(2).value());
  EXPECT_EQ(cached, R"({"_id":2,"_version":1,"a":{"b":true,"y":100.0},"z":1.5})");
  c->doc_cache().remove(2);
  EXPECT_EQ(json::write(*c->load_doc_arc(2).value()), cached);
  EXPECT_EQ(json::write(*c->read_doc(1).value()), R"({"_id":1,"_version":1,"n":"x"})");

  for (const char* not_object : {"[1]", "5", "\"t\"", "null"}) {
    auto r = c->insert(parse_json(not_object));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "document must be a JSON object");
  }
  EXPECT_EQ(c->peek_next_id(), 3u);  // not advanced by refusals
  EXPECT_TRUE(c->is_dirty());
}

TEST(BTreeCollectionInsertTest, UniqueIndexes) {
  TempDir dir;
  test::write_indexes(dir.path(), "c", {test::unique_index("f")});
  auto c = test::open_collection(dir.path(), "c");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->insert(parse_json(R"({"f":"t"})")).has_value());
  auto dup = c->insert(parse_json(R"({"f":"t"})"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(), "unique constraint violated: field 'f' value already exists");
  EXPECT_EQ(c->insert(parse_json(R"({"g":1})")).value(), 3u);  // the refused insert used id 2
  EXPECT_EQ(c->insert(parse_json(R"({"g":2})")).value(), 4u);  // missing paths never conflict
  EXPECT_TRUE(c->insert(parse_json(R"({"f":null})")).has_value());
  EXPECT_FALSE(c->insert(parse_json(R"({"f":null})")).has_value());
  EXPECT_TRUE(c->check_unique_constraints(parse_json(R"({"f":"t"})"), 1).has_value());
  EXPECT_FALSE(c->check_unique_constraints(parse_json(R"({"f":"t"})"), std::nullopt).has_value());
  // The refused documents do not come back.
  c.reset();
  c = test::open_collection(dir.path(), "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->storage().count(), 4u);
  EXPECT_FALSE(c->read_doc(2).value());
}

TEST(BTreeCollectionInsertTest, ARacingUniqueIndexIsCheckedAndTheInsertUndone) {
  TempDir dir;
  {
    auto c = test::open_collection(dir.path(), "c");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->insert(parse_json(R"({"f":1})")).has_value());
    // A unique index on f appears between the log append and the apply.
    BTreeCollectionTestAccess::set_after_log(*c, [&] { BTreeCollectionTestAccess::add_index(*c, "f", true); });
    auto r = c->insert(parse_json(R"({"f":1})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::UniqueViolation));
    EXPECT_FALSE(c->wal()->refuses_appends());
  }
  // The log holds the insert and its compensating delete.
  auto c = test::open_collection(dir.path(), "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->storage().count(), 1u);
  EXPECT_FALSE(c->read_doc(2).value());
}

TEST(BTreeCollectionInsertTest, AnUndoThatCannotBeLoggedMakesTheLogRefuseAppends) {
  TempDir dir;
  const std::string failure = test::failure_in_child([&]() -> std::string {
    auto c = test::open_collection(dir.path(), "c");
    if (!c || !c->insert(parse_json(R"({"f":1})"))) return "setup";
    BTreeCollectionTestAccess::set_after_log(*c, [&] {
      BTreeCollectionTestAccess::add_index(*c, "f", true);
      // From here on every write to the log fails.
      if (!test::fail_pwrite_on(test::fds_open_on(dir / "c.wal"))) std::_Exit(77);
    });
    auto r = c->insert(parse_json(R"({"f":1})"));
    if (r || !r.error().is(ErrorKind::UniqueViolation)) return "the insert was not refused";
    if (!c->wal()->refuses_appends()) return "the log still accepts appends";
    BTreeCollectionTestAccess::set_after_log(*c, nullptr);
    auto later = c->insert(parse_json(R"({"f":2})"));
    if (later) return "a later insert was acknowledged";
    const std::string text = later.error().to_string();
    if (text.find("refuses writes after a refused insert could not be undone") == std::string::npos) {
      return "unexpected refusal: " + text;
    }
    // The final checkpoint still works and drops the refused insert.
    test::final_checkpoint(*c);
    c.reset();
    c = test::open_collection(dir.path(), "c");
    if (!c) return "reopen";
    if (c->read_doc(2).value() || c->read_doc(3).value()) return "a refused document came back";
    return c->storage().count() == 1 ? "" : "wrong count";
  });
  if (failure.find("status 19712") != std::string::npos) GTEST_SKIP() << test::kNoSeccomp;
  EXPECT_EQ(failure, "");
}

TEST(BTreeCollectionInsertTest, TtlSchedule) {
  auto now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  auto c = BTreeCollection::open_in_memory("c");
  struct Case {
    const char* doc;
    std::optional<std::uint64_t> lifetime_ms;  // nothing: not scheduled
  } cases[] = {
      {R"({"_ttl":60})", 60000}, {R"({"_ttl":1.9})", 1000}, {R"({"_ttl":"60"})", std::nullopt},
      {R"({"_ttl":-5})", 0},     {R"({"_ttl":null})", std::nullopt},
  };
  for (const auto& k : cases) {
    const std::uint64_t before = now();
    const std::uint64_t id = c->insert(parse_json(k.doc)).value();
    const std::uint64_t after = now();
    std::optional<std::uint64_t> expiry;
    for (const auto& [at, ids] : c->expiry_schedule()) {
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) expiry = at;
    }
    ASSERT_EQ(expiry.has_value(), k.lifetime_ms.has_value()) << k.doc;
    if (!expiry) continue;
    EXPECT_GE(*expiry, before + *k.lifetime_ms) << k.doc;
    EXPECT_LE(*expiry, after + *k.lifetime_ms) << k.doc;
  }
}

TEST(BTreeCollectionInsertTest, TextAndVectorIndexesFollowInserts) {
  auto c = BTreeCollection::open_in_memory("c");
  BTreeCollectionTestAccess::add_text_index(*c, {"title"});
  BTreeCollectionTestAccess::add_vector_index(*c, "v", 3);
  ASSERT_TRUE(c->insert(parse_json(R"({"title":"red dogs","v":[1,2,3]})")).has_value());
  // A vector of the wrong length: the insert succeeds, the index leaves it out.
  ASSERT_TRUE(c->insert(parse_json(R"({"title":"cats","v":[1,2]})")).has_value());
  BTreeCollectionTestAccess::with_text_and_vectors(*c, [](const auto& text, const auto& vectors) {
    ASSERT_TRUE(text);
    EXPECT_EQ(text->doc_lengths().size(), 2u);
    EXPECT_EQ(text->doc_lengths().at(1), 2u);
    const VectorIndex& v = vectors.at("v");
    EXPECT_EQ(v.vectors().size(), 1u);
    EXPECT_TRUE(v.vectors().contains(1));
  });
}

TEST(BTreeCollectionInsertTest, LogSyncOffAppendsWithoutAFlush) {
  TempDir dir;
  auto c = test::open_collection(dir.path(), "c");
  ASSERT_TRUE(c);
  const std::uint64_t before = c->wal()->flush_count();
  ASSERT_TRUE(c->insert(parse_json("{}")).has_value());
  EXPECT_EQ(c->wal()->flush_count(), before + 1);
  c->set_log_sync_off(true);
  ASSERT_TRUE(c->insert(parse_json("{}")).has_value());
  EXPECT_EQ(c->wal()->flush_count(), before + 1);
}

// ---------------------------------------------------------------- point reads

TEST(BTreeCollectionReadTest, VersionsAndUndecodableRecords) {
  auto c = BTreeCollection::open_in_memory("c");
  ASSERT_TRUE(c->insert(parse_json("{}")).has_value());
  EXPECT_EQ(c->get_version(1).value(), 1u);
  EXPECT_EQ(c->get_version(77).value(), 0u);
  ASSERT_TRUE(c->storage().insert(2, test::encode(parse_json(R"({"_version":-1})"))).has_value());
  ASSERT_TRUE(c->storage().insert(3, test::encode(parse_json(R"({"_version":"2"})"))).has_value());
  ASSERT_TRUE(c->storage().insert(4, test::encode(parse_json(R"({"_version":5})"))).has_value());
  ASSERT_TRUE(c->storage().insert(5, Bytes{0xFF, 0x00}).has_value());
  EXPECT_EQ(c->get_version(2).value(), 0u);
  EXPECT_EQ(c->get_version(3).value(), 0u);
  EXPECT_EQ(c->get_version(4).value(), 5u);
  EXPECT_FALSE(c->doc_cache().contains(4));  // get_version does not fill the cache
  EXPECT_EQ(c->get_version(5).value(), 0u);
  EXPECT_EQ(c->load_doc_arc(5).value(), nullptr);
  EXPECT_EQ(c->load_doc_arc(5).value(), nullptr);
  EXPECT_FALSE(c->read_doc(5).value());
  ASSERT_NE(c->load_doc_arc(4).value(), nullptr);
  EXPECT_TRUE(c->doc_cache().contains(4));
}

TEST(BTreeCollectionReadTest, AReaderNeverReplacesWhatAWriterCached) {
  auto c = BTreeCollection::open_in_memory("c");
  ASSERT_TRUE(c->insert(parse_json(R"({"v":1})")).has_value());
  c->doc_cache().remove(1);
  // A reader reads version 1 from the store; meanwhile a writer stores and
  // caches version 2. The reader's late put must not win.
  const std::uint64_t stamp = c->doc_cache().write_stamp(1);
  const Bytes old_bytes = *c->storage().get(1).value();
  auto v2 = std::make_shared<const Json>(parse_json(R"({"_id":1,"_version":2,"v":2})"));
  ASSERT_TRUE(c->storage().insert(1, test::encode(*v2)).has_value());
  c->doc_cache().put(1, v2);
  auto stale = std::make_shared<const Json>(*codec::decode_doc(old_bytes));
  EXPECT_EQ(c->doc_cache().put_if_unwritten(1, stale, stamp), v2);
  // Even when the writer's entry was evicted (or removed) in between.
  c->doc_cache().remove(1);
  EXPECT_EQ(c->doc_cache().put_if_unwritten(1, stale, stamp), stale);
  EXPECT_FALSE(c->doc_cache().contains(1));
  EXPECT_EQ(c->load_doc_arc(1).value()->get("v")->as_i64(), 2);
}

}  // namespace
}  // namespace halden
