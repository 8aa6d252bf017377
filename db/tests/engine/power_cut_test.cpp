// The database handle under power cuts, in both record-store modes: a
// workload of single writes, index builds over documents that only the log
// holds yet (no checkpoint before them), transactions of one and of two
// collections, updates, removals, a compaction, objects put, replaced and
// removed beside them, and reopens. After a cut at every point,
// with the writes since each file's last flush lost, kept whole, kept in
// part or kept as some pages and not others: the directory opens, every
// acknowledged write is there, no write is there in part, and every index
// holds exactly what a walk of its collection gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "collection/btree_collection_support.h"
#include "engine/engine.h"
#include "engine/engine_support.h"
#include "power_cut.h"
#include "storage/storage.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

using test::parse_json;
using test::ScopedEnv;

// One change to one document, named by its "v" (unique in the workload).
struct Effect {
  std::string collection;
  std::int64_t v = 0;
  std::optional<Json> document;  // nothing: removed
};
// What one acknowledged call changes: a single write, or a whole transaction.
using Step = std::vector<Effect>;

Json document(std::int64_t v) {
  return Json(JsonObject{{"v", Json(v)},
                         {"u", Json("u" + std::to_string(v))},
                         {"w", Json(v % 3)},
                         {"n", Json(JsonObject{{"k", Json(v * 10)}})}});
}

Json updated(std::int64_t v) {
  Json d = document(v);
  d.set("x", Json(1));
  return d;
}

const char* const kCollections[] = {"c", "t", "s"};
// The bucket of the workload's objects, whose keys are "k" and a number; in
// a `State` its objects are listed by that number, with their data.
const char* const kBucket = "b";

// The documents of each collection by "v", without "_id", as compact JSON.
using State = std::map<std::string, std::map<std::int64_t, std::string>>;

std::string without_id(const Json& d) {
  Json copy(JsonObject{});
  for (const char* key : {"v", "u", "w", "n", "x"}) {
    if (const Json* value = d.get(key)) copy.set(key, *value);
  }
  return json::write(copy);
}

State state_after(const std::vector<Step>& steps, std::size_t n) {
  State state;
  for (std::size_t i = 0; i < n; ++i) {
    for (const Effect& e : steps[i]) {
      if (e.document) {
        state[e.collection][e.v] = e.collection == kBucket ? std::string(e.document->as_string())
                                                           : without_id(*e.document);
      } else {
        state[e.collection].erase(e.v);
      }
    }
  }
  for (const char* name : kCollections) state[name];  // every collection listed
  state[kBucket];
  return state;
}

// The workload: the steps it acknowledged, counted as it goes.
class Workload {
 public:
  // The steps in order; `run` stops at its first failure.
  const std::vector<Step>& steps() const { return steps_; }
  std::size_t acknowledged() const { return acked_; }

  void run(const stdfs::path& dir, bool disk_first) {
    acked_ = 0;
    next_ = 0;
    test::choose_mode(dir, disk_first, {"c", "t", "s"});
    {
      auto opened = Halden::open(dir);
      if (!opened) return;
      Halden& db = **opened;
      // Documents that only the log holds, then indexes built over them
      // before any checkpoint: field, unique and composite.
      for (int v = 1; v <= 3; ++v) {
        if (!insert(db, "c", v)) return;
      }
      if (!db.create_index("c", "v") || !db.create_unique_index("c", "u") ||
          !db.create_composite_index("c", {"w", "v"})) {
        return;
      }
      if (!insert(db, "c", 4) || !insert(db, "c", 5)) return;
      if (!transaction(db, {{"c", 6}, {"t", 7}}) || !transaction(db, {{"c", 8}, {"c", 9}})) return;
      if (!update(db, "c", 2) || !remove(db, "c", 3)) return;
      // Objects beside the documents (each put flushed, compressed).
      if (!db.create_bucket(kBucket) || !put(db, 1, "one") || !put(db, 2, std::string(5000, 'b'))) {
        return;
      }
    }
    {
      // A reopen, then indexes over a new collection's first documents, and
      // writes to all three.
      auto opened = Halden::open(dir);
      if (!opened) return;
      Halden& db = **opened;
      if (!insert(db, "s", 10) || !insert(db, "s", 11)) return;
      if (!db.create_index("s", "v") || !db.create_unique_index("s", "u")) return;
      if (!transaction(db, {{"c", 12}, {"s", 13}}) || !insert(db, "t", 14)) return;
      if (!update(db, "c", 12) || !remove(db, "s", 10)) return;
      // A compaction over the dead records, an object replaced and one
      // removed, then writes after them.
      if (!db.compact("c")) return;
      if (!put(db, 1, "one, replaced") || !remove_object(db, 2)) return;
      if (!transaction(db, {{"c", 15}, {"t", 16}, {"s", 17}}) || !insert(db, "c", 19)) return;
    }
    {
      auto opened = Halden::open(dir);
      if (!opened) return;
      if (!insert(**opened, "t", 18)) return;
    }
  }

 private:
  // Records the step the next call makes (the first run records them all)
  // and counts it acknowledged when `ok`.
  bool step(Step s, bool ok) {
    if (next_ == steps_.size()) steps_.push_back(std::move(s));
    ++next_;
    if (ok) acked_ = next_;
    return ok;
  }
  bool insert(Halden& db, const char* name, std::int64_t v) {
    const bool ok = db.insert(name, document(v)).has_value();
    return step({{name, v, document(v)}}, ok);
  }
  bool update(Halden& db, const char* name, std::int64_t v) {
    auto n = db.update(name, Json(JsonObject{{"v", Json(v)}}), parse_json(R"({"$set": {"x": 1}})"));
    return step({{name, v, updated(v)}}, n.has_value() && *n == 1);
  }
  bool remove(Halden& db, const char* name, std::int64_t v) {
    auto n = db.remove(name, Json(JsonObject{{"v", Json(v)}}));
    return step({{name, v, std::nullopt}}, n.has_value() && *n == 1);
  }
  bool put(Halden& db, std::int64_t key, const std::string& data) {
    const bool ok =
        db.put_object(kBucket, "k" + std::to_string(key), as_bytes(data), "text/plain", {})
            .has_value();
    return step({{kBucket, key, Json(data)}}, ok);
  }
  bool remove_object(Halden& db, std::int64_t key) {
    const bool ok = db.delete_object(kBucket, "k" + std::to_string(key)).has_value();
    return step({{kBucket, key, std::nullopt}}, ok);
  }
  bool transaction(Halden& db, std::vector<std::pair<const char*, std::int64_t>> inserts) {
    Step s;
    for (const auto& [name, v] : inserts) s.push_back({name, v, document(v)});
    const std::uint64_t tx = db.begin_transaction();
    bool ok = true;
    for (const auto& [name, v] : inserts)
      ok = ok && db.tx_insert(tx, name, document(v)).has_value();
    ok = ok && db.commit_transaction(tx).has_value();
    return step(std::move(s), ok);
  }

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::size_t acked_ = 0;
};

std::string describe(const State& s) {
  std::ostringstream out;
  for (const auto& [name, docs] : s) {
    out << name << ":";
    for (const auto& [v, text] : docs) out << " " << text;
    out << "\n";
  }
  return out.str();
}

// Every field, unique and composite index of the collection against a fresh
// index built from a walk of it: the same values with the same ids.
void expect_indexes_agree_with_a_walk(Halden& db, const std::string& name,
                                      const std::vector<Json>& walked) {
  auto c = HaldenTestAccess::collection(db, name);
  ASSERT_TRUE(c);
  for (const std::string& field : c->field_index_paths()) {
    PagedFieldIndex fresh = PagedFieldIndex::new_memory(field, false);
    for (const Json& d : walked) fresh.insert_value(*d.get("_id")->as_u64(), d);
    std::vector<std::pair<IndexValue, std::vector<std::uint64_t>>> want;
    fresh.for_each_entry_asc([&](const IndexValue& v, const DocIdSet& ids) {
      want.emplace_back(v, std::vector<std::uint64_t>());
      ids.for_each([&](std::uint64_t id) {
        want.back().second.push_back(id);
        return true;
      });
      return true;
    });
    const auto got = BTreeCollectionTestAccess::field_walk(*c, field);
    EXPECT_TRUE(got == want) << "the index on " << name << "." << field << " holds " << got.size()
                             << " values, a walk gives " << want.size();
  }
  for (const std::vector<std::string>& fields : c->composite_index_fields()) {
    CompositeIndex fresh(fields);
    for (const Json& d : walked) fresh.insert_value(*d.get("_id")->as_u64(), d);
    const auto got = BTreeCollectionTestAccess::composite_entries(*c, fields);
    const auto want = BTreeCollectionTestAccess::composite_entries(fresh);
    EXPECT_TRUE(got == want) << "the composite index " << fresh.name() << " of " << name
                             << " holds " << got.size() << " keys, a walk gives " << want.size();
  }
  // And through queries: every document found by its unique "u".
  for (const Json& d : walked) {
    auto one = db.find_one(name, Json(JsonObject{{"u", *d.get("u")}}));
    EXPECT_TRUE(one && *one) << d.get("u")->as_string() << " of " << name << " is not found";
  }
}

// The files of one record-store mode after a process was killed (no
// destructor ran) with documents that only the log holds and an index built
// over them, its file written durably; in disk-first mode the record file is
// then cut back to its first sync mark, as a power cut before its flush
// leaves it. `before` runs first in the child on a handle that is closed
// cleanly (a checkpoint), then the killed handle inserts `v` = first..last
// into "c" and builds a field index on "v".
void kill_after_an_index_over_logged_documents(const stdfs::path& dir, bool disk_first,
                                               std::int64_t first, std::int64_t last,
                                               const std::function<void(Halden&)>& before = {}) {
  test::choose_mode(dir, disk_first, {"c"});
  const int code = test::exit_code_in_child([&] {
    if (before) {
      auto db = Halden::open(dir);
      if (!db) return 2;
      before(**db);
    }
    auto db = Halden::open(dir);
    if (!db) return 3;
    for (std::int64_t v = first; v <= last; ++v) {
      if (!(*db)->insert("c", document(v))) return 4;
    }
    if (!(*db)->create_index("c", "v")) return 5;
    ::_exit(0);  // killed: nothing is closed or checkpointed
  });
  ASSERT_EQ(code, 0);
  if (disk_first)
    stdfs::resize_file(dir / "c.bdat", Storage::kRecordHeaderBytes + Storage::kSyncMarkBytes);
}

// The record file lost every document, but the log holds them all: the
// index file beside it is no reason to refuse the open.
TEST(HaldenPowerCutTest, AnIndexOverDocumentsTheLogHoldsDoesNotRefuseTheOpen) {
  for (const bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    test::TempDir dir;
    kill_after_an_index_over_logged_documents(dir / "db", disk_first, 1, 3);
    auto db = test::open_db(dir / "db");
    ASSERT_TRUE(db);
    auto docs = db->find_with_options("c", Json::object(), FindOptions{});
    ASSERT_TRUE(docs.has_value());
    EXPECT_EQ(docs->size(), 3u);
    EXPECT_EQ(*db->count("c", parse_json(R"({"v": {"$gte": 1}})")), 3u);
    expect_indexes_agree_with_a_walk(*db, "c", *docs);
  }
}

// Documents only the lost record file held (checkpointed before the log
// holds the rest): the open is refused naming the files that say so and
// how many documents neither the record file nor the log holds; after the
// advice is followed (those files moved away) the open keeps every document
// the log holds.
TEST(HaldenPowerCutTest, ARefusedOpenNamesOnlyWhatIsMissingAndItsAdviceKeepsTheLog) {
  test::TempDir dir;
  const stdfs::path db_dir = dir / "db";
  kill_after_an_index_over_logged_documents(db_dir, true, 3, 5, [](Halden& db) {
    for (std::int64_t v = 1; v <= 2; ++v) ASSERT_TRUE(db.insert("c", document(v)));
    ASSERT_TRUE(db.create_index("c", "v"));
  });
  const std::string error = test::open_error(db_dir);
  const std::string map = (db_dir / "c.bloc").string();
  const std::string cache = (db_dir / "c.fidx").string();
  const std::string index = (db_dir / "c.v.mfidx").string();
  const std::string witnesses = map + ", " + cache + " and " + index;
  EXPECT_EQ(error,
            "io error: record file " + (db_dir / "c.bdat").string() + " is cut to 21 bytes, but " +
                witnesses +
                " say collection c held 2 documents that neither the record file nor the log "
                "holds; restore the file, or move " +
                witnesses + " away to open the collection with what its log holds");
  for (const std::string& witness : {map, cache, index}) {
    stdfs::rename(witness, dir.path() / stdfs::path(witness).filename());
  }
  auto db = test::open_db(db_dir);
  ASSERT_TRUE(db);
  auto docs = db->find_with_options("c", Json::object(), FindOptions{});
  ASSERT_TRUE(docs.has_value());
  std::vector<std::int64_t> vs;
  for (const Json& d : *docs) vs.push_back(*d.get("v")->as_i64());
  std::sort(vs.begin(), vs.end());
  EXPECT_EQ(vs, (std::vector<std::int64_t>{3, 4, 5}));
  expect_indexes_agree_with_a_walk(*db, "c", *docs);
}

class HandlePowerCut : public ::testing::TestWithParam<bool> {};

TEST_P(HandlePowerCut, EveryStateOpensWithEveryAcknowledgedWriteAndIndexesThatAgree) {
  const bool disk_first = GetParam();
  // Object puts are durable when they return only with their flushes on.
  ScopedEnv sync("HALDEN_BLOB_SYNC", "1");
  ScopedEnv compress("HALDEN_BLOB_COMPRESS", "1");
  Workload workload;
  test::PowerCutOptions options;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  options.seeds = 1;  // the sanitizers make every open several times slower
#else
  options.seeds = 4;
#endif
  options.max_points = 1000;  // every point: about 300 in memory mode, 450 disk-first
  const std::uint64_t points = test::for_each_power_cut(
      [&](const stdfs::path& dir) { workload.run(dir / "db", disk_first); },
      [&](const stdfs::path& dir) {
        auto opened = Halden::open(dir / "db");
        ASSERT_TRUE(opened.has_value()) << "the open fails: " << opened.error().to_string();
        Halden& db = **opened;
        State got;
        std::map<std::string, std::vector<Json>> walked;
        for (const char* name : kCollections) {
          auto docs = db.find_with_options(name, Json::object(), FindOptions{});
          ASSERT_TRUE(docs.has_value()) << name << ": " << docs.error().to_string();
          got[name];
          for (const Json& d : *docs) got[name][*d.get("v")->as_i64()] = without_id(d);
          walked[name] = std::move(*docs);
        }
        got[kBucket];
        const auto buckets = db.list_buckets();
        if (std::find(buckets.begin(), buckets.end(), kBucket) != buckets.end()) {
          auto objects = db.list_objects(kBucket, std::nullopt, std::nullopt);
          ASSERT_TRUE(objects.has_value()) << objects.error().to_string();
          for (const Json& meta : *objects) {
            const std::string key(*meta.get_string("key"));
            auto object = db.get_object(kBucket, key);
            ASSERT_TRUE(object.has_value()) << key << ": " << object.error().to_string();
            got[kBucket][std::stoll(key.substr(1))] = std::string(as_chars(object->data));
          }
        }
        const std::size_t acked = workload.acknowledged();
        const State acknowledged = state_after(workload.steps(), acked);
        const bool whole_next =
            acked < workload.steps().size() && got == state_after(workload.steps(), acked + 1);
        EXPECT_TRUE(got == acknowledged || whole_next)
            << acked << " steps acknowledged; the directory holds\n"
            << describe(got) << "where the acknowledged steps give\n"
            << describe(acknowledged);
        for (const char* name : kCollections)
          expect_indexes_agree_with_a_walk(db, name, walked[name]);
      },
      options);
  EXPECT_GT(points, 100u);
}

INSTANTIATE_TEST_SUITE_P(Modes, HandlePowerCut, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DiskFirst" : "Memory");
                         });

}  // namespace
}  // namespace halden
