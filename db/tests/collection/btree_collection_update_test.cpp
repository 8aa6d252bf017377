// Update and delete on a collection: selection, versions, the unique and
// write-once checks, index and cache upkeep, what is logged, and a store
// that refuses a write after the log was flushed.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "btree_collection_support.h"
#include "collection/btree_collection.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::parse_json;
using test::TempDir;
using Ids = std::vector<std::uint64_t>;

// Unwraps the read result, then expects a document under that id; on a miss it returns an empty
// Json, so the caller's comparison fails instead of dereferencing nothing.
Json doc_of(const BTreeCollection& c, std::uint64_t id) {
  auto d = c.read_doc(id).value();
  EXPECT_TRUE(d.has_value()) << "id " << id;
  return d ? *d : Json();
}

// Runs the query with default find options and sorts the ids ascending, so that comparisons do not
// depend on whether an index or a scan answered.
Ids ids_matching(const BTreeCollection& c, const char* query) {
  auto docs = c.find_with_options_arcs(parse_json(query), FindOptions{});
  EXPECT_TRUE(docs.has_value());
  Ids out = docs ? test::ids_of(*docs) : Ids();
  std::sort(out.begin(), out.end());
  return out;
}

// Inserts the documents in order into collection "c", so the n-th document gets record id n, which
// the tests below rely on. disk_first picks the open mode through test::mode.
std::shared_ptr<BTreeCollection> filled(const stdfs::path& dir, const std::vector<const char*>& docs,
                                        bool disk_first = false) {
  auto c = test::open_collection(dir, "c", nullptr, test::mode(disk_first));
  for (const char* d : docs) EXPECT_TRUE(c->insert(parse_json(d)).has_value());
  return c;
}

TEST(BTreeCollectionUpdateTest, VersionsIdsAndTheIdsReturned) {
  TempDir dir;
  auto c = filled(dir.path(), {R"({"n": 1})", R"({"n": 2})", R"({"n": 3})"});
  // A stored "_version" of 4.
  test::update_in_place(*c, 1, parse_json(R"({"n": 1, "_id": 1, "_version": 4})"));

  // The stored "_version" of 4 becomes 5: an update adds one to the version it finds.
  EXPECT_EQ(c->update(parse_json(R"({"n": 1})"), parse_json(R"({"$set": {"x": 1}})")).value(), Ids{1});
  EXPECT_EQ(*doc_of(*c, 1).get("_version"), Json(5));
  EXPECT_EQ(json::write(doc_of(*c, 2)), R"({"_id":2,"_version":1,"n":2})");
  EXPECT_EQ(c->update(parse_json(R"({"n": 2})"), parse_json(R"({"$set": {"_version": 100}})")).value(),
            Ids{2});
  EXPECT_EQ(*doc_of(*c, 2).get("_version"), Json(2));
  // A foreign "_version" starts again at 1. "_id" stays the record id: an
  // update may write the same value, never another one or none.
  test::update_in_place(*c, 3, parse_json(R"({"n": 3, "_id": 3, "_version": "x"})"));
  // Each of these would change or drop "_id": another number, an unset, a rename, a float 3.0
  // (refused even though it equals 3), and an increment.
  for (const char* u : {R"({"$set": {"_id": 500}})", R"({"$unset": {"_id": 1}})",
                        R"({"$rename": {"_id": "id"}})", R"({"$set": {"_id": 3.0}})",
                        R"({"$inc": {"_id": 1}})"}) {
    auto r = c->update(parse_json(R"({"n": 3})"), parse_json(u));
    ASSERT_FALSE(r.has_value()) << u;
    EXPECT_EQ(r.error().to_string(), "invalid query: update cannot change '_id'");
  }
  EXPECT_EQ(c->update(parse_json(R"({"n": 3})"), parse_json(R"({"$set": {"_id": 3}})")).value(),
            Ids{3});
  EXPECT_EQ(json::write(doc_of(*c, 3)), R"({"_id":3,"_version":1,"n":3})");

  // Every match, in ascending id order; a limit selects the first ones; a
  // limit of 0 selects nothing.
  EXPECT_EQ(c->update(parse_json("{}"), parse_json(R"({"$inc": {"n": 10}})")).value(), (Ids{1, 2, 3}));
  // The limit of 2 takes ids 1 and 2 because matches are taken in ascending id order.
  EXPECT_EQ(c->update(parse_json("{}"), parse_json(R"({"$inc": {"n": 10}})"), 2).value(), (Ids{1, 2}));
  EXPECT_EQ(c->update(parse_json("{}"), parse_json(R"({"$inc": {"n": 10}})"), 0).value(), Ids{});
  // Doc 3 met only the unlimited call: 3 + 10 = 13.
  EXPECT_EQ(*doc_of(*c, 3).get("n"), Json(13));

  // Reopened, the log holds every change.
  c.reset();
  // Worked trace for doc 1: version 4, then 5 after the "$set", then 6 and 7 after the two "$inc"
  // calls that reached it, and n = 1 + 10 + 10 = 21.
  c = test::open_collection(dir.path(), "c");
  EXPECT_EQ(json::write(doc_of(*c, 1)), R"({"_id":1,"_version":7,"n":21,"x":1})");
  EXPECT_EQ(json::write(doc_of(*c, 3)), R"({"_id":3,"_version":2,"n":13})");
}

// Selections by "_id" (the record of that id alone), and documents that keep
// their record id through updates, a checkpoint that empties the log, and a
// reopen that reads the store alone (the disk-first record file finds each
// record's id in its "_id").
TEST(BTreeCollectionUpdateTest, SelectionsByIdAndIdsThroughAReopen) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    TempDir dir;
    auto c = filled(dir.path(), {R"({"n": 1})", R"({"n": 2})", R"({"n": 3})", R"({"n": 4})"}, disk_first);
    // Refused because _id 1 differs from doc 3's id; the Result converts to false.
    EXPECT_FALSE(c->update(parse_json(R"({"n": 3})"), parse_json(R"({"$set": {"_id": 1}})")));
    EXPECT_FALSE(c->update(parse_json(R"({"n": 2})"), parse_json(R"({"$unset": {"_id": 1}})")));
    EXPECT_EQ(c->update(parse_json(R"({"_id": 2})"), parse_json(R"({"$set": {"m": 1}})")).value(), Ids{2});
    // As a selector, 3.0 selects id 3, unlike in an update body, where 3.0 is refused.
    EXPECT_EQ(c->update(parse_json(R"({"_id": 3.0})"), parse_json(R"({"$set": {"m": 2}})")).value(), Ids{3});
    // Beside other conditions, which must hold too.
    EXPECT_EQ(c->update(parse_json(R"({"_id": 3, "n": 1})"), parse_json(R"({"$set": {"m": 9}})")).value(),
              Ids{});
    // Both branches of the "$and" must hold for id 3.
    EXPECT_EQ(c->update(parse_json(R"({"$and": [{"n": 3}, {"_id": 3}]})"), parse_json(R"({"$inc": {"m": 1}})"))
                  .value(),
              Ids{3});
    // An absent id and a negative id both select nothing rather than fail.
    EXPECT_EQ(c->update(parse_json(R"({"_id": 9})"), parse_json(R"({"$set": {"m": 1}})")).value(), Ids{});
    EXPECT_EQ(c->update(parse_json(R"({"_id": -1})"), parse_json(R"({"$set": {"m": 1}})")).value(), Ids{});
    EXPECT_EQ(c->update(parse_json(R"({"_id": {"$lte": 2}})"), parse_json(R"({"$inc": {"n": 10}})")).value(),
              (Ids{1, 2}));
    // The second remove of id 4 returns an empty list, not an error.
    EXPECT_EQ(c->remove(parse_json(R"({"_id": 4})")).value(), Ids{4});
    EXPECT_EQ(c->remove(parse_json(R"({"_id": 4})")).value(), Ids{});
    // After the checkpoint the reopen must rebuild every document from the store alone.
    test::final_checkpoint(*c);
    c.reset();
    c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
    // Doc 2: "$set" m (version 2), then the "$lte" increment (version 3, n 12). Doc 3: m 2
    // (version 2), then "$inc" m to 3 (version 3). Doc 1 met only the increment.
    EXPECT_EQ(json::write(doc_of(*c, 1)), R"({"_id":1,"_version":2,"n":11})");
    EXPECT_EQ(json::write(doc_of(*c, 2)), R"({"_id":2,"_version":3,"m":1,"n":12})");
    EXPECT_EQ(json::write(doc_of(*c, 3)), R"({"_id":3,"_version":3,"m":3,"n":3})");
    // Three documents remain because doc 4 was removed.
    EXPECT_EQ(c->count_matching(parse_json("{}")).value(), 3u);
  }
}

TEST(BTreeCollectionUpdateTest, RefusalsChangeNothingAndLogNothing) {
  TempDir dir;
  auto c = filled(dir.path(), {R"({"n": 1, "a": []})", R"({"n": "x"})"});
  // Baseline count of log records; every refused call below must leave it unchanged.
  const std::uint64_t written = c->wal()->written_count();
  struct Refusal {
    const char* query;
    const char* update;
    const char* text;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"[]", "[]", "invalid query: update must be an object"},
           {"[]", "{}", "invalid query: update must contain at least one operator"},
           {R"({"n": {"$mod": 1}})", R"({"$set": {"a": 1}})",
            "invalid query: $mod must be an array [divisor, remainder]"},
           // The second document fails after the first was transformed.
           {"{}", R"({"$inc": {"n": 1}})", "invalid query: $inc cannot be applied to non-numeric field 'n'"},
           {"{}", R"({"$set": {"a.99999999999": 1}})",
            "invalid query: $set cannot write 'a.99999999999': an array may not grow past 1000000 "
            "elements"},
       }) {
    auto got = c->update(parse_json(r.query), parse_json(r.update));
    ASSERT_FALSE(got.has_value()) << r.update;
    EXPECT_EQ(got.error().to_string(), r.text);
  }
  EXPECT_EQ(json::write(doc_of(*c, 1)), R"({"_id":1,"_version":1,"a":[],"n":1})");
  EXPECT_EQ(c->wal()->written_count(), written);
  // Nothing matches: an empty list, nothing logged.
  EXPECT_EQ(c->update(parse_json(R"({"n": 7})"), parse_json(R"({"$set": {"a": 1}})")).value(), Ids{});
  EXPECT_EQ(c->remove(parse_json(R"({"n": 7})")).value(), Ids{});
  EXPECT_EQ(c->wal()->written_count(), written);
  // A query that is not an object is refused by remove too.
  EXPECT_FALSE(c->remove(parse_json("[]")));
}

TEST(BTreeCollectionUpdateTest, UniqueValuesWithinOneCall) {
  TempDir dir;
  // The index definitions are written before the collection is opened, so the open builds the
  // unique index on "u".
  test::write_indexes(dir.path(), "c", {test::unique_index("u")});
  auto c = filled(dir.path(), {R"({"u": 1, "g": 1})", R"({"u": 2, "g": 1})", R"({"u": 3, "g": 2})"});
  auto expect_violation = [&](const char* query, const char* update) {
    auto r = c->update(parse_json(query), parse_json(update));
    ASSERT_FALSE(r.has_value()) << update;
    EXPECT_EQ(r.error().to_string(), "unique constraint violated: field 'u' value already exists");
  };
  // Two documents of one call would take one value.
  expect_violation(R"({"g": 1})", R"({"$set": {"u": 9}})");
  // A swap: each new value is still held by the other document.
  expect_violation(R"({"g": 1})", R"({"$mul": {"u": -1}, "$inc": {"u": 3}})");
  // A value another document holds.
  expect_violation(R"({"u": 3})", R"({"$set": {"u": 1}})");
  // All three documents are still found, so no refused call wrote part of its matches.
  EXPECT_EQ(ids_matching(*c, R"({"u": {"$gte": 1}})"), (Ids{1, 2, 3}));
  EXPECT_EQ(*doc_of(*c, 1).get("u"), Json(1));
  // Distinct new values, and a document keeping its own value.
  EXPECT_EQ(c->update(parse_json(R"({"g": 1})"), parse_json(R"({"$inc": {"u": 10}})")).value(),
            (Ids{1, 2}));
  // Setting u to 3 on the document that already holds 3 is not a violation.
  EXPECT_EQ(c->update(parse_json(R"({"u": 3})"), parse_json(R"({"$set": {"u": 3, "x": 1}})")).value(),
            Ids{3});
  // The "$inc" moved doc 1 from u 1 to 11 and freed value 1.
  EXPECT_EQ(ids_matching(*c, R"({"u": 11})"), Ids{1});
  EXPECT_EQ(ids_matching(*c, R"({"u": 1})"), Ids{});
  // The freed value can be taken again.
  EXPECT_TRUE(c->insert(parse_json(R"({"u": 1})")).has_value());
}

TEST(BTreeCollectionUpdateTest, WriteOnceLocksRefuseTheWholeCall) {
  TempDir dir;
  const std::uint64_t past = 1'000'000;  // 1970, long expired
  // Doc 2 is locked forever and doc 3 under an expired lock; doc 1 has none.
  test::write_worm(dir.path(), "c", {{2, WormSet::kForever}, {3, past}});
  auto c = filled(dir.path(), {R"({"g": 1})", R"({"g": 1})", R"({"g": 2})"});
  // The same selection of docs 1 and 2 is tried as an update and as a remove.
  for (bool remove : {false, true}) {
    auto r = remove ? c->remove(parse_json(R"({"g": 1})"))
                    : c->update(parse_json(R"({"g": 1})"), parse_json(R"({"$set": {"x": 1}})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::WormLocked));
    EXPECT_TRUE(r.error().to_string().starts_with(
        "document is WORM-locked on 'c' doc 2 until 18446744073709551615 (now "))
        << r.error().to_string();
    // Doc 1 carries no lock, yet it is unchanged, because the lock on doc 2 refuses the whole
    // call.
    EXPECT_EQ(json::write(doc_of(*c, 1)), R"({"_id":1,"_version":1,"g":1})");
  }
  // An expired lock no longer protects.
  EXPECT_EQ(c->update(parse_json(R"({"g": 2})"), parse_json(R"({"$set": {"x": 1}})")).value(), Ids{3});
  EXPECT_EQ(c->remove(parse_json(R"({"g": 2})")).value(), Ids{3});
}

// After updates and deletes every index answers as a scan of the documents.
TEST(BTreeCollectionUpdateTest, IndexesAndCachesFollowUpdatesAndDeletes) {
  for (bool disk_first : {false, true}) {
    TempDir d;
    test::write_indexes(d.path(), "c",
                        {test::field_index("a"), test::field_index("b.c"), test::composite_index({"a", "k"})});
    auto c = test::open_collection(d.path(), "c", nullptr, test::mode(disk_first));
    // A text index on "t" and a two-dimensional vector index on "v" are added beside the field and
    // composite indexes.
    BTreeCollectionTestAccess::add_text_index(*c, {"t"});
    BTreeCollectionTestAccess::add_vector_index(*c, "v", 2);
    // Thirty documents with a = i % 5 (six per value) and k = i % 3 (ten per value); document i
    // gets id i + 1.
    for (int i = 0; i < 30; ++i) {
      Json doc = parse_json(R"({"b": {"c": 0}, "t": "alpha beta", "v": [0, 0]})");
      doc.set("a", Json(i % 5));
      doc.set("k", Json(i % 3));
      ASSERT_TRUE(c->insert(std::move(doc)));
    }
    // The six documents with a == 1 get new values in all three kinds of index.
    ASSERT_EQ(c->update(parse_json(R"({"a": 1})"),
                        parse_json(R"({"$set": {"a": 7, "b.c": 5, "t": "gamma"}, "$unset": {"v": 1}})"))
                  .value()
                  .size(),
              6u);
    // Removes the six with a == 2, leaving 24.
    ASSERT_EQ(c->remove(parse_json(R"({"a": 2})")).value().size(), 6u);
    // Eight documents: the ten with i % 3 == 0 minus i = 12 and 27, which had a == 2 and were
    // removed.
    ASSERT_EQ(c->update(parse_json(R"({"k": 0})"), parse_json(R"({"$set": {"a": 2}})")).value().size(),
              8u);
    for (const char* q : {R"({"a": 7})", R"({"a": 2})", R"({"a": 1})", R"({"b.c": 5})",
                          R"({"a": {"$gte": 3}})", R"({"a": 7, "k": 1})"}) {
      Ids by_scan;
      ASSERT_TRUE(c->for_each_doc_arc_while([&](std::uint64_t id, const SharedDoc& doc) -> Result<bool> {
                     if (query::matches_value(test::parse_q(q), *doc)) by_scan.push_back(id);
                     return true;
                   }).has_value());
      EXPECT_EQ(ids_matching(*c, q), by_scan) << q << (disk_first ? " disk-first" : " memory");
    }
    BTreeCollectionTestAccess::with_text_and_vectors(*c, [&](auto& text, auto& vectors) {
      ASSERT_TRUE(text.has_value());
      // "gamma" reaches exactly the six updated documents.
      EXPECT_EQ(text->postings().at("gamma").size(), 6u);
      // 24 lengths: 30 documents minus the 6 removed.
      EXPECT_EQ(text->doc_lengths().size(), 24u);
      // 24 remaining minus the 6 updated ones that lost "v" gives 18.
      EXPECT_EQ(vectors.at("v").vectors().size(), 18u);  // the updated ones lost "v"
    });
    // Deleted documents are gone from the store and both caches.
    for (std::uint64_t id : {3u, 8u}) {
      // Ids 3 and 8 are i = 2 and 7, both a == 2, so both were removed.
      EXPECT_FALSE(c->read_doc(id).value().has_value());
      EXPECT_FALSE(c->storage().contains_key(id));
      EXPECT_FALSE(c->doc_cache().get(id));
    }
  }
}

TEST(BTreeCollectionUpdateTest, LargeDeletesDropEmptiedIndexEntries) {
  for (const std::uint64_t removed : {100u, 101u}) {
    auto c = BTreeCollection::open_in_memory("c");
    for (int i = 0; i < 10050; ++i) {
      Json doc = Json::object();
      doc.set("f", Json(i));
      ASSERT_TRUE(c->insert(std::move(doc)));
    }
    // The non-unique index on "f" is built after the inserts, over all 10050 documents.
    BTreeCollectionTestAccess::add_index(*c, "f", false);
    const Json q = parse_json(R"({"f": {"$lt": )" + std::to_string(removed) + "}}");
    ASSERT_EQ(c->remove(q).value().size(), removed);
    std::size_t empty = 0;
    for (const auto& [value, ids] : BTreeCollectionTestAccess::field_entries(*c, "f")) {
      if (ids.empty()) ++empty;
    }
    // With 100 removed, all 100 emptied entries remain; with 101, none remain.
    EXPECT_EQ(empty, removed == 100 ? 100u : 0u) << removed;
    // For example, 10050 − 100 = 9950 documents still match.
    EXPECT_EQ(c->count_matching(parse_json(R"({"f": {"$gte": 0}})")).value(), 10050 - removed);
  }
}

// A disk-first store that refuses its record writes after the log was
// flushed: the call fails, and neither memory nor the next open shows it.
TEST(BTreeCollectionUpdateTest, AStoreRefusingTheWriteUndoesTheLoggedBatch) {
  TempDir dir;
  {
    // The scope closes the collection, so the next open picks up the new field index on "n".
    auto c = filled(dir.path(), {R"({"n": 1})", R"({"n": 2})"}, true);
    test::write_indexes(dir.path(), "c", {test::field_index("n")});
  }
  // Runs the body in a child process; an empty string means every check passed, otherwise it names
  // the first check that failed.
  const std::string failure = test::failure_in_child([&]() -> std::string {
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(true));
    if (!c) return "open";
    // Makes positional writes on the record file fail with EIO, so only the store refuses, after
    // the log was written. Exit code 77 reports that this could not be set up.
    if (!test::fail_syscalls_on(test::fds_open_on(dir / "c.bdat"),
                                {{__NR_pwrite64, EIO}, {__NR_pwritev, EIO}})) {
      std::_Exit(77);
    }
    auto u = c->update(parse_json("{}"), parse_json(R"({"$inc": {"n": 10}})"));
    if (u || !u.error().is(ErrorKind::Io)) return "the update was not refused";
    auto d = c->remove(parse_json(R"({"n": 2})"));
    if (d || !d.error().is(ErrorKind::Io)) return "the delete was not refused";
    // After the undo record, the log must still accept appends.
    if (c->wal()->refuses_appends()) return "the undo was not logged";
    if (json::write(*c->read_doc(1).value()) != R"({"_id":1,"_version":1,"n":1})") return "memory changed";
    // The field index must still find the n:2 document.
    if (c->count_matching(parse_json(R"({"n": 2})")).value_or(0) != 1) return "index changed";
    return "";
  });
  // A wait status of 19712 is exit code 77 (77 × 256), meaning the syscall filter was unavailable,
  // so the test is skipped.
  if (failure.find("status 19712") != std::string::npos) GTEST_SKIP() << test::kNoSeccomp;
  ASSERT_EQ(failure, "");
  // Reopened in the parent without faults, both documents are still at version 1.
  auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(true));
  EXPECT_EQ(json::write(doc_of(*c, 1)), R"({"_id":1,"_version":1,"n":1})");
  EXPECT_EQ(json::write(doc_of(*c, 2)), R"({"_id":2,"_version":1,"n":2})");
}

}  // namespace
}  // namespace halden
