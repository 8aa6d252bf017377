// Index persistence and checkpoints: the final checkpoint, the index caches
// and disk index files it leaves, and the rule that no cache or index file
// describing an older state than the store is ever trusted after a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree_collection_support.h"
#include "collection/btree_collection.h"
#include "index/mmap_field_index.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::parse_json;
using test::TempDir;

std::uint64_t count(const BTreeCollection& c, const char* query) {
  auto n = c.count_matching(parse_json(query));
  EXPECT_TRUE(n.has_value()) << query;
  return n.value_or(0);
}

std::shared_ptr<BTreeCollection> open(const TempDir& dir, bool disk_first = false,
                                      const tx_log::IdSet* committed = nullptr) {
  return test::open_collection(dir.path(), "c", committed, test::mode(disk_first));
}

// A shutdown: the final checkpoint, then the caches.
void shut_down(BTreeCollection& c) {
  auto st = c.final_checkpoint();
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  c.save_index_data();
}

TEST(BTreeCollectionCheckpointTest, ACleanShutdownLeavesCachesKeyedByCountAndNextId) {
  TempDir dir;
  {
    auto c = open(dir);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->insert(parse_json(R"({"f": 1, "g": 2})")));
    ASSERT_TRUE(c->remove(parse_json(R"({"_id": 5})")));
    ASSERT_TRUE(c->create_index("f"));
    ASSERT_TRUE(c->create_composite_index({"f", "g"}));
    shut_down(*c);
    EXPECT_TRUE(stdfs::exists(dir / "c.cidx"));
    // The last composite index dropped: the next save removes its cache.
    ASSERT_TRUE(c->drop_index("f_g"));
    shut_down(*c);
    EXPECT_EQ(c->wal()->log_bytes(), 0u);
  }
  EXPECT_FALSE(stdfs::exists(dir / "c.cidx"));
  auto fields = index_persist::load_field_indexes(dir / "c.fidx", 4, 6);
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ(fields->front().field(), "f");
  auto c = open(dir);
  EXPECT_EQ(c->field_index_paths(), std::vector<std::string>{"f"});
  EXPECT_TRUE(c->composite_index_fields().empty());
  EXPECT_EQ(count(*c, R"({"f": 1})"), 4u);

  // Without field indexes the field cache goes too.
  ASSERT_TRUE(c->drop_index("f"));
  shut_down(*c);
  EXPECT_FALSE(stdfs::exists(dir / "c.fidx"));
}

TEST(BTreeCollectionCheckpointTest, DiskIndexFilesAreRewrittenWithTheirOverlay) {
  TempDir dir;
  auto c = open(dir, true);
  ASSERT_TRUE(c->insert(parse_json(R"({"a": 1, "b": "x"})")));
  ASSERT_TRUE(c->create_index("a"));
  ASSERT_TRUE(c->create_unique_index("b"));
  ASSERT_TRUE(c->insert(parse_json(R"({"a": 2, "b": "y"})")));
  ASSERT_TRUE(c->update(parse_json(R"({"a": 1})"), parse_json(R"({"$set": {"a": 3}})")));
  c->persist_disk_indexes();
  for (const char* file : {"c.a.mfidx", "c.b.mfidx"}) {
    auto idx = MmapFieldIndex::open(dir / file);
    ASSERT_TRUE(idx.has_value()) << file;
    EXPECT_EQ(idx->header()->entry_count, 2u) << file;
  }
  EXPECT_EQ(count(*c, R"({"a": 3})"), 1u);
  c->save_index_data();  // dirty: the caches are not written
  EXPECT_FALSE(stdfs::exists(dir / "c.fidx"));
  shut_down(*c);
  auto cached = index_persist::load_field_indexes(dir / "c.fidx", 2, 3);
  ASSERT_TRUE(cached.has_value());
  ASSERT_EQ(cached->size(), 2u);
  for (const PagedFieldIndex& idx : *cached) EXPECT_TRUE(idx.entries().empty());
}

TEST(BTreeCollectionCheckpointTest, ACollectionInMemoryWritesNothing) {
  auto c = BTreeCollection::open_in_memory("c");
  ASSERT_TRUE(c->insert(parse_json(R"({"a": 1})")));
  ASSERT_TRUE(c->create_index("a"));
  shut_down(*c);
  c->persist_disk_indexes();
  EXPECT_FALSE(c->is_dirty());
}

TEST(BTreeCollectionCheckpointTest, AFailedSnapshotKeepsTheLog) {
  TempDir dir;
  {
    auto c = open(dir);
    ASSERT_TRUE(c->insert(parse_json(R"({"a": 1})")));
    ASSERT_TRUE(c->update(parse_json("{}"), parse_json(R"({"$set": {"a": 2}})")));
    stdfs::create_directories(dir / "c.btree.tmp" / "x");  // the snapshot cannot be written
    auto st = c->final_checkpoint();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrorKind::Io));
    EXPECT_GT(c->wal()->log_bytes(), 0u);
    EXPECT_TRUE(c->is_dirty());
  }
  stdfs::remove_all(dir / "c.btree.tmp");
  auto c = open(dir);
  EXPECT_EQ(json::write(*c->read_doc(1).value()), R"({"_id":1,"_version":2,"a":2})");
}

// Every document of the collection, as JSON text, in id order.
std::vector<std::string> all_docs(const BTreeCollection& c) {
  std::vector<std::string> out;
  auto docs = c.find(parse_json("{}"));
  EXPECT_TRUE(docs.has_value());
  for (const Json& d : docs.value_or(std::vector<Json>{})) out.push_back(json::write(d));
  return out;
}

TEST(BTreeCollectionCheckpointTest, DiskFirstOpensFromTheLocationMapOfItsLastCheckpoint) {
  TempDir dir;
  std::vector<std::string> held;
  {
    auto c = open(dir, true);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->insert(parse_json(R"({"f": 1})")));
    ASSERT_TRUE(c->remove(parse_json(R"({"_id": 3})")));
    shut_down(*c);
    EXPECT_TRUE(stdfs::exists(dir / "c.bloc"));
  }
  {
    // Changes after it are in the log only: the process ends without a
    // checkpoint, and the next open replays them.
    auto c = open(dir, true);
    EXPECT_GT(c->storage().open_walked_from(), 0u);
    ASSERT_TRUE(c->insert(parse_json(R"({"f": 2})")));
    ASSERT_TRUE(c->update(parse_json(R"({"_id": 5})"), parse_json(R"({"$set": {"f": 3}})")));
    ASSERT_TRUE(c->remove(parse_json(R"({"_id": 7})")));
    held = all_docs(*c);
  }
  {
    auto c = open(dir, true);
    EXPECT_EQ(all_docs(*c), held);
  }
  // The open that replayed the log checkpointed the store with a fresh map.
  auto c = open(dir, true);
  EXPECT_GT(c->storage().open_walked_from(), 0u);
  EXPECT_EQ(all_docs(*c), held);
  EXPECT_EQ(held.size(), 19u);
}

// The keys of the caches (record count, next id) do not change when a
// document is updated in place. Each way in which the log that held such an
// update can be emptied must leave no cache behind that predates it.
enum class Way {
  FinalCheckpointWithoutSave,   // shutdown cut between the checkpoint and the save
  ReplayAtOpenThenCrash,        // an open replayed the update, then the process died
  SaveAfterUncommittedCommit,   // a commit applied but never recorded, caches saved
};

class StaleCacheTest : public ::testing::TestWithParam<Way> {};

TEST_P(StaleCacheTest, AnIndexNeverComesBackWithoutAnUpdate) {
  TempDir dir;
  {
    auto c = open(dir);
    ASSERT_TRUE(c->insert(parse_json(R"({"f": 1})")));
    ASSERT_TRUE(c->insert(parse_json(R"({"f": 5})")));
    ASSERT_TRUE(c->create_index("f"));
    ASSERT_TRUE(c->create_composite_index({"f", "g"}));
    shut_down(*c);
  }
  ASSERT_TRUE(stdfs::exists(dir / "c.fidx"));
  const tx_log::IdSet none;
  switch (GetParam()) {
    case Way::FinalCheckpointWithoutSave: {
      auto c = open(dir);
      ASSERT_TRUE(c->update(parse_json(R"({"f": 1})"), parse_json(R"({"$set": {"f": 2}})")));
      ASSERT_TRUE(c->final_checkpoint());
      break;
    }
    case Way::ReplayAtOpenThenCrash: {
      {
        auto c = open(dir);
        ASSERT_TRUE(c->update(parse_json(R"({"f": 1})"), parse_json(R"({"$set": {"f": 2}})")));
      }
      auto replayed = open(dir);  // replays the update and empties the log
      ASSERT_EQ(count(*replayed, R"({"f": 2})"), 1u);
      break;
    }
    case Way::SaveAfterUncommittedCommit: {
      auto c = open(dir);
      PendingDocs pending;
      auto prepared = c->prepare_tx_update(parse_json(R"({"f": 5})"),
                                           parse_json(R"({"$set": {"f": 6}})"), 9, pending);
      ASSERT_TRUE(prepared.has_value());
      std::vector<WalEntry> entries;
      for (const PreparedMutation& m : *prepared) entries.push_back(m.log_entry);
      ASSERT_TRUE(c->wal()->append_entries_locked(entries, true));
      c->apply_prepared(*prepared);
      c->save_index_data();  // the shutdown after a failed commit flush
      break;
    }
  }
  auto c = open(dir, false, &none);
  const bool committed = GetParam() != Way::SaveAfterUncommittedCommit;
  EXPECT_EQ(count(*c, R"({"f": 1})"), committed ? 0u : 1u);
  EXPECT_EQ(count(*c, R"({"f": 2})"), committed ? 1u : 0u);
  EXPECT_EQ(count(*c, R"({"f": 5})"), 1u);
  EXPECT_EQ(count(*c, R"({"f": 6})"), 0u);
  auto sorted = c->find_with_options_arcs(parse_json(R"({"f": 1})"),
                                          FindOptions{SortSpec{{"g", SortOrder::Asc}}, {}, {}});
  EXPECT_EQ(sorted.value().size(), committed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, StaleCacheTest,
                         ::testing::Values(Way::FinalCheckpointWithoutSave, Way::ReplayAtOpenThenCrash,
                                           Way::SaveAfterUncommittedCommit),
                         [](const ::testing::TestParamInfo<Way>& way) -> std::string {
                           switch (way.param) {
                             case Way::FinalCheckpointWithoutSave: return "FinalCheckpointWithoutSave";
                             case Way::ReplayAtOpenThenCrash: return "ReplayAtOpenThenCrash";
                             case Way::SaveAfterUncommittedCommit: return "SaveAfterUncommittedCommit";
                           }
                           return "?";
                         });

// A disk index file that the final checkpoint cannot rewrite would miss the
// changes of the log it empties: it is deleted, and the next open rebuilds.
TEST(BTreeCollectionCheckpointTest, AnIndexFileThatCannotBeRewrittenIsNotLeftStale) {
  TempDir dir;
  {
    auto c = open(dir, true);
    ASSERT_TRUE(c->insert(parse_json(R"({"f": 1})")));
    ASSERT_TRUE(c->create_index("f"));
    shut_down(*c);
  }
  {
    auto c = open(dir, true);
    ASSERT_TRUE(c->update(parse_json(R"({"f": 1})"), parse_json(R"({"$set": {"f": 2}})")));
    stdfs::create_directories(dir / "c.f.mfidx.tmp" / "x");
    ASSERT_TRUE(c->final_checkpoint());
    EXPECT_FALSE(stdfs::exists(dir / "c.f.mfidx"));
    EXPECT_EQ(c->wal()->log_bytes(), 0u);
  }
  stdfs::remove_all(dir / "c.f.mfidx.tmp");
  auto c = open(dir, true);
  EXPECT_EQ(count(*c, R"({"f": 2})"), 1u);
  EXPECT_EQ(count(*c, R"({"f": 1})"), 0u);
}

}  // namespace
}  // namespace halden
