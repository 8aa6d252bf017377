// The transactional prepare and apply of a collection: prepared documents,
// versions, pending documents, unique values across one commit and against
// single-call inserts, write-once locks, and what apply changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree_collection_support.h"
#include "collection/btree_collection.h"
#include "storage/codec.h"
#include "test_support.h"

namespace halden {
namespace {

using test::parse_json;
using test::TempDir;
using Mutations = std::vector<PreparedMutation>;

// The commit's part after the prepares: the log entries appended (and here
// flushed), then applied.
void commit(BTreeCollection& c, Mutations mutations) {
  std::vector<WalEntry> entries;
  for (const PreparedMutation& m : mutations) entries.push_back(m.log_entry);
  if (c.wal() != nullptr) {
    ASSERT_TRUE(c.wal()->append_entries_locked(entries, true));
  }
  c.apply_prepared(mutations);
}

std::uint64_t count(const BTreeCollection& c, const char* query) {
  return c.count_matching(parse_json(query)).value_or(99);
}

TEST(BTreeCollectionTxTest, PreparedInsert) {
  TempDir dir;
  auto c = test::open_collection(dir.path(), "c");
  auto m = c->prepare_tx_insert(parse_json(R"({"age": 1, "_version": 9})"), 42, 7);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->log_entry, WalEntry::insert(7, 42, *codec::encode_doc(*m->new_document)));
  EXPECT_EQ(json::write(*m->new_document), R"({"_id":7,"_version":1,"age":1})");
  EXPECT_EQ(m->old_document, nullptr);
  EXPECT_FALSE(m->is_delete);
  EXPECT_EQ(c->storage().count(), 0u);  // nothing changed yet
  // Without an id the counter gives one.
  EXPECT_EQ(c->prepare_tx_insert(parse_json("{}"), 42, std::nullopt)->id, 1u);
  EXPECT_EQ(c->peek_next_id(), 2u);
  auto refused = c->prepare_tx_insert(parse_json("[1]"), 42, 8);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::NotAnObject));

  const bool dirty = c->is_dirty();
  c->apply_prepared({});
  EXPECT_EQ(c->is_dirty(), dirty);
  commit(*c, {*m});
  EXPECT_EQ(c->load_doc_arc(7).value(), m->new_document);  // the prepared document itself, not a copy
  EXPECT_TRUE(c->is_dirty());
}

TEST(BTreeCollectionTxTest, PreparedUpdatesAndDeletes) {
  TempDir dir;
  test::write_indexes(dir.path(), "c", {test::field_index("v")});
  auto c = test::open_collection(dir.path(), "c");
  ASSERT_TRUE(c->insert(parse_json(R"({"v": 1, "k": "a"})")));
  ASSERT_TRUE(c->insert(parse_json(R"({"v": 2, "k": "b"})")));
  test::update_in_place(*c, 2, parse_json(R"({"_id": 2, "_version": 3, "v": 2, "k": "b"})"));
  PendingDocs pending;

  // "_version" continues from what the operators left.
  auto up = c->prepare_tx_update(parse_json(R"({"k": "b"})"), parse_json(R"({"$inc": {"_version": 10}})"),
                                 5, pending);
  ASSERT_TRUE(up.has_value());
  ASSERT_EQ(up->size(), 1u);
  EXPECT_EQ(*up->front().new_document->get("_version"), Json(14));
  EXPECT_EQ(*up->front().old_document->get("_version"), Json(3));
  EXPECT_EQ(up->front().log_entry,
            WalEntry::update(2, 5, *codec::encode_doc(*up->front().new_document)));
  EXPECT_EQ(pending.at(2), up->front().new_document);
  auto removed = c->prepare_tx_update(parse_json(R"({"k": "a"})"), parse_json(R"({"$unset": {"_version": 1}})"),
                                      5, pending);
  EXPECT_EQ(*removed->front().new_document->get("_version"), Json(1));

  // A document inserted earlier in the commit is matched from the pending
  // documents, after the stored candidates; a delete never sees it.
  auto ins = c->prepare_tx_insert(parse_json(R"({"v": 1, "k": "n"})"), 5, std::nullopt);
  pending.insert_or_assign(ins->id, ins->new_document);
  auto both = c->prepare_tx_update(parse_json(R"({"v": 1})"), parse_json(R"({"$set": {"v": 2}})"), 5, pending);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].id, 1u);
  EXPECT_EQ((*both)[1].id, ins->id);
  EXPECT_EQ((*both)[1].old_document, ins->new_document);  // the pending document, shared
  auto del = c->prepare_tx_delete(parse_json(R"({"k": "n"})"), 5);
  EXPECT_TRUE(del->empty());
  auto del_stored = c->prepare_tx_delete(parse_json(R"({"k": "b"})"), 5);
  ASSERT_EQ(del_stored->size(), 1u);
  EXPECT_TRUE(del_stored->front().is_delete);
  EXPECT_EQ(del_stored->front().log_entry, WalEntry::remove(2, 5));
  EXPECT_EQ(*del_stored->front().old_document->get("k"), Json("b"));

  auto empty = c->prepare_tx_update(parse_json("{}"), parse_json("{}"), 5, pending);
  EXPECT_EQ(empty.error().to_string(), "invalid query: update must contain at least one operator");
  auto moved = c->prepare_tx_update(parse_json(R"({"_id": 1})"), parse_json(R"({"$set": {"_id": 9}})"), 5,
                                    pending);
  EXPECT_EQ(moved.error().to_string(), "invalid query: update cannot change '_id'");
  // An equality on "_id" selects that document alone; a delete likewise.
  auto by_id = c->prepare_tx_update(parse_json(R"({"_id": 1})"), parse_json(R"({"$set": {"w": 1}})"), 5,
                                    pending);
  ASSERT_EQ(by_id->size(), 1u);
  EXPECT_EQ(by_id->front().id, 1u);
  EXPECT_EQ(c->prepare_tx_delete(parse_json(R"({"_id": 2})"), 5)->size(), 1u);
  // A document of the commit that is not stored yet, selected by its id.
  const std::string ins_id = std::to_string(ins->id);
  auto pending_by_id = c->prepare_tx_update(parse_json(R"({"_id": )" + ins_id + "}"),
                                            parse_json(R"({"$set": {"w": 2}})"), 5, pending);
  ASSERT_EQ(pending_by_id->size(), 1u);
  EXPECT_EQ(pending_by_id->front().id, ins->id);
  EXPECT_TRUE(c->prepare_tx_delete(parse_json(R"({"_id": )" + ins_id + "}"), 5)->empty());
  EXPECT_EQ(c->prepare_tx_delete(parse_json(R"({"_id": 2, "k": "a"})"), 5)->size(), 0u);

  // Applied in order: the index follows (1 -> 2 for document 1), the cache
  // holds the new documents, the deleted one is gone.
  Mutations all = *up;
  all.insert(all.end(), removed->begin(), removed->end());
  all.push_back(*ins);
  all.insert(all.end(), both->begin(), both->end());
  all.insert(all.end(), del_stored->begin(), del_stored->end());
  commit(*c, all);
  EXPECT_EQ(count(*c, R"({"v": 1})"), 0u);
  EXPECT_EQ(count(*c, R"({"v": 2})"), 2u);
  EXPECT_FALSE(c->read_doc(2).value().has_value());
  EXPECT_EQ(json::write(*c->load_doc_arc(1).value()), R"({"_id":1,"_version":2,"k":"a","v":2})");
  c.reset();
  c = test::open_collection(dir.path(), "c");
  EXPECT_EQ(count(*c, R"({"v": 2})"), 2u);
}

TEST(BTreeCollectionTxTest, UniqueValuesHoldAcrossOneCommit) {
  TempDir dir;
  test::write_indexes(dir.path(), "c", {test::unique_index("u")});
  auto c = test::open_collection(dir.path(), "c");
  ASSERT_TRUE(c->insert(parse_json(R"({"u": 1})")));
  auto violation = [](const auto& r) {
    return !r.has_value() && r.error().to_string() == "unique constraint violated: field 'u' value already exists";
  };
  PendingDocs pending;
  auto a = c->prepare_tx_insert(parse_json(R"({"u": 5})"), 3, std::nullopt);
  ASSERT_TRUE(a.has_value());
  pending.insert_or_assign(a->id, a->new_document);
  // Another document of the commit with the same value.
  EXPECT_TRUE(violation(c->prepare_tx_insert(parse_json(R"({"u": 5})"), 3, std::nullopt)));
  EXPECT_TRUE(violation(c->prepare_tx_update(parse_json(R"({"u": 1})"), parse_json(R"({"$set": {"u": 5}})"),
                                             3, pending)));
  // The same document moving to another value frees its first one.
  auto moved = c->prepare_tx_update(parse_json(R"({"u": 5})"), parse_json(R"({"$set": {"u": 6}})"), 3, pending);
  ASSERT_TRUE(moved.has_value());
  ASSERT_EQ(moved->size(), 1u);
  auto b = c->prepare_tx_insert(parse_json(R"({"u": 5})"), 3, std::nullopt);
  ASSERT_TRUE(b.has_value());
  // Between this commit's prepares and its apply, a single-call insert may
  // not take a value the commit holds.
  EXPECT_TRUE(violation(c->insert(parse_json(R"({"u": 6})"))));
  EXPECT_TRUE(violation(c->insert(parse_json(R"({"u": 5})"))));
  Mutations all{*a};
  all.insert(all.end(), moved->begin(), moved->end());
  all.push_back(*b);
  commit(*c, all);
  EXPECT_EQ(count(*c, R"({"u": 5})"), 1u);
  EXPECT_EQ(count(*c, R"({"u": 6})"), 1u);
  all.clear();
  a = fail(Error::NotAnObject());
  b = fail(Error::NotAnObject());
  moved = fail(Error::NotAnObject());
  // Applied and dropped: the index alone holds the values now.
  EXPECT_TRUE(violation(c->insert(parse_json(R"({"u": 6})"))));

  // A commit that fails after preparing releases its values with its
  // mutations.
  {
    auto failed = c->prepare_tx_insert(parse_json(R"({"u": 7})"), 4, std::nullopt);
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(violation(c->insert(parse_json(R"({"u": 7})"))));
  }
  EXPECT_TRUE(c->insert(parse_json(R"({"u": 7})")).has_value());
}

// Every write path names the same field: the unique indexes are consulted
// before the values that prepared writes hold.
TEST(BTreeCollectionTxTest, AnIndexConflictIsNamedBeforeAHeldValue) {
  TempDir dir;
  test::write_indexes(dir.path(), "c", {test::unique_index("a"), test::unique_index("b")});
  auto c = test::open_collection(dir.path(), "c");
  ASSERT_TRUE(c->insert(parse_json(R"({"a": 1, "b": 1})")));
  ASSERT_TRUE(c->insert(parse_json(R"({"a": 2, "b": 2})")));
  auto held = c->prepare_tx_insert(parse_json(R"({"a": 5, "b": 5})"), 3, std::nullopt);
  ASSERT_TRUE(held.has_value());
  const std::string b_taken = "unique constraint violated: field 'b' value already exists";
  const Json query = parse_json(R"({"a": 1})");
  const Json update = parse_json(R"({"$set": {"a": 5, "b": 2}})");
  PendingDocs pending;
  EXPECT_EQ(c->insert(parse_json(R"({"a": 5, "b": 1})")).error().to_string(), b_taken);
  EXPECT_EQ(c->update(query, update).error().to_string(), b_taken);
  EXPECT_EQ(c->prepare_tx_insert(parse_json(R"({"a": 5, "b": 1})"), 4, std::nullopt).error().to_string(),
            b_taken);
  EXPECT_EQ(c->prepare_tx_update(query, update, 4, pending).error().to_string(), b_taken);
}

TEST(BTreeCollectionTxTest, WriteOnceLocksAreConsultedOnTheTransactionalPath) {
  TempDir dir;
  test::write_worm(dir.path(), "c", {{1, WormSet::kForever}});
  auto c = test::open_collection(dir.path(), "c");
  ASSERT_TRUE(c->insert(parse_json(R"({"g": 1})")));
  ASSERT_TRUE(c->insert(parse_json(R"({"g": 2})")));
  PendingDocs pending;
  auto up = c->prepare_tx_update(parse_json("{}"), parse_json(R"({"$set": {"x": 1}})"), 3, pending);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is(ErrorKind::WormLocked));
  auto del = c->prepare_tx_delete(parse_json(R"({"g": 1})"), 3);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().is(ErrorKind::WormLocked));
  EXPECT_EQ(c->prepare_tx_delete(parse_json(R"({"g": 2})"), 3)->size(), 1u);
}

}  // namespace
}  // namespace halden
