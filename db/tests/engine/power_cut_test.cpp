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
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collection/btree_collection_support.h"
#include "engine/engine.h"
#include "engine/engine_support.h"
#include "power_cut.h"
#include "storage/storage.h"
#include "storage/store_account.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

using test::parse_json;
using test::ScopedEnv;

// One change to one document, named by its "v" (unique in the workload),
// or (`clear`) the removal of every document of a collection.
struct Effect {
  std::string collection;
  std::int64_t v = 0;
  std::optional<Json> document;  // nothing: removed
  bool clear = false;
};
// What one acknowledged call changes: a single write, a whole transaction,
// or a call that changes no document (a compaction, an index change). A
// `partial` call (a removal by query) is not atomic: while it is in flight
// any part of it may be there.
struct Step {
  std::vector<Effect> effects;
  bool partial = false;
};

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
    for (const Effect& e : steps[i].effects) {
      if (e.clear) {
        state[e.collection].clear();
      } else if (e.document) {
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

// A workload: a script of calls, and the steps it acknowledged, counted as
// it goes. The script stops at its first failure (after a cut every change
// fails).
class Workload {
 public:
  using Script = std::function<void(Workload& w, const stdfs::path& dir)>;
  explicit Workload(Script script) : script_(std::move(script)) {}

  // The steps in order; `run` stops at its first failure.
  const std::vector<Step>& steps() const { return steps_; }
  std::size_t acknowledged() const { return acked_; }
  bool disk_first() const { return disk_first_; }

  void run(const stdfs::path& dir, bool disk_first) {
    acked_ = 0;
    next_ = 0;
    disk_first_ = disk_first;
    dir_ = dir;
    test::choose_mode(dir, disk_first, {"c", "t", "s"});
    script_(*this, dir);
  }

  bool insert(Halden& db, const char* name, std::int64_t v) {
    const bool ok = db.insert(name, document(v)).has_value();
    return step(Step{{{name, v, document(v)}}}, ok);
  }
  bool update(Halden& db, const char* name, std::int64_t v) {
    auto n = db.update(name, Json(JsonObject{{"v", Json(v)}}), parse_json(R"({"$set": {"x": 1}})"));
    return step(Step{{{name, v, updated(v)}}}, n.has_value() && *n == 1);
  }
  bool remove(Halden& db, const char* name, std::int64_t v) {
    auto n = db.remove(name, Json(JsonObject{{"v", Json(v)}}));
    return step(Step{{{name, v, std::nullopt}}}, n.has_value() && *n == 1);
  }
  // Every document of the collection removed by one query.
  bool remove_all(Halden& db, const char* name) {
    const State before = state_after(steps_, next_);
    Step s{{}, true};
    for (const auto& [v, text] : before.at(name)) s.effects.push_back({name, v, std::nullopt});
    auto n = db.remove(name, Json::object());
    return step(std::move(s), n.has_value() && *n == before.at(name).size());
  }
  bool put(Halden& db, std::int64_t key, const std::string& data) {
    const bool ok =
        db.put_object(kBucket, "k" + std::to_string(key), as_bytes(data), "text/plain", {})
            .has_value();
    return step(Step{{{kBucket, key, Json(data)}}}, ok);
  }
  bool remove_object(Halden& db, std::int64_t key) {
    const bool ok = db.delete_object(kBucket, "k" + std::to_string(key)).has_value();
    return step(Step{{{kBucket, key, std::nullopt}}}, ok);
  }
  bool transaction(Halden& db, std::vector<std::pair<const char*, std::int64_t>> inserts) {
    Step s;
    for (const auto& [name, v] : inserts) s.effects.push_back({name, v, document(v)});
    const std::uint64_t tx = db.begin_transaction();
    bool ok = true;
    for (const auto& [name, v] : inserts)
      ok = ok && db.tx_insert(tx, name, document(v)).has_value();
    ok = ok && db.commit_transaction(tx).has_value();
    return step(std::move(s), ok);
  }
  bool compact(Halden& db, const char* name) { return step({}, db.compact(name).has_value()); }
  // The collection dropped; its record-store mode chosen again (through the
  // file seam, as a step of the workload), since the drop removes it.
  bool drop(Halden& db, const char* name) {
    if (!step(Step{{{name, 0, std::nullopt, true}}}, db.drop_collection(name).has_value())) return false;
    StorageOptions options;
    options.disk_first = disk_first_;
    const std::string text = options.to_json();
    return fs::write_file_durable(dir_ / (std::string(name) + ".bopts"), as_bytes(text))
        .has_value();
  }
  // Notes, on the run without a cut, how many file changes the workload
  // has made so far.
  void mark() {
    if (auto* disk = dynamic_cast<fs::PowerCutFileSystem*>(&fs::file_system());
        disk != nullptr && marked_ == 0) {
      marked_ = disk->changes();
    }
  }
  std::uint64_t marked() const { return marked_; }
  // Any call that changes no document: an index built or dropped.
  bool call(Status status) { return step({}, status.has_value()); }
  template <class T>
  bool call(const Result<T>& result) {
    return step({}, result.has_value());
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

  Script script_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::size_t acked_ = 0;
  bool disk_first_ = false;
  stdfs::path dir_;
  std::uint64_t marked_ = 0;
};

// The workload of the handle's power-cut test: documents that only the log
// holds, then indexes built over them before any checkpoint (field, unique
// and composite); single writes, transactions of one and of two
// collections, an update and a removal, objects put; a reopen, indexes over
// a new collection's first documents, a compaction, an object replaced and
// one removed, a transaction over three collections; a last reopen.
void handle_script(Workload& w, const stdfs::path& dir) {
  {
    auto opened = Halden::open(dir);
    if (!opened) return;
    Halden& db = **opened;
    for (int v = 1; v <= 3; ++v) {
      if (!w.insert(db, "c", v)) return;
    }
    if (!db.create_index("c", "v") || !db.create_unique_index("c", "u") ||
        !db.create_composite_index("c", {"w", "v"})) {
      return;
    }
    if (!w.insert(db, "c", 4) || !w.insert(db, "c", 5)) return;
    if (!w.transaction(db, {{"c", 6}, {"t", 7}}) || !w.transaction(db, {{"c", 8}, {"c", 9}})) {
      return;
    }
    if (!w.update(db, "c", 2) || !w.remove(db, "c", 3)) return;
    // Objects beside the documents (each put flushed, compressed).
    if (!db.create_bucket(kBucket) || !w.put(db, 1, "one") ||
        !w.put(db, 2, std::string(5000, 'b'))) {
      return;
    }
  }
  {
    auto opened = Halden::open(dir);
    if (!opened) return;
    Halden& db = **opened;
    if (!w.insert(db, "s", 10) || !w.insert(db, "s", 11)) return;
    if (!db.create_index("s", "v") || !db.create_unique_index("s", "u")) return;
    if (!w.transaction(db, {{"c", 12}, {"s", 13}}) || !w.insert(db, "t", 14)) return;
    if (!w.update(db, "c", 12) || !w.remove(db, "s", 10)) return;
    // A compaction over the dead records, an object replaced and one
    // removed, then writes after them.
    if (!db.compact("c")) return;
    if (!w.put(db, 1, "one, replaced") || !w.remove_object(db, 2)) return;
    if (!w.transaction(db, {{"c", 15}, {"t", 16}, {"s", 17}}) || !w.insert(db, "c", 19)) return;
  }
  {
    auto opened = Halden::open(dir);
    if (!opened) return;
    if (!w.insert(**opened, "t", 18)) return;
  }
}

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
    const auto want = test::fresh_field_entries(field, walked);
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
// holds the rest): the open is refused by the record file's account, naming
// the file and what the account says; after the advice is followed (the
// account moved away) the open keeps every document the log holds.
TEST(HaldenPowerCutTest, ARefusedOpenNamesWhatTheAccountSaysAndItsAdviceKeepsTheLog) {
  test::TempDir dir;
  const stdfs::path db_dir = dir / "db";
  kill_after_an_index_over_logged_documents(db_dir, true, 3, 5, [](Halden& db) {
    for (std::int64_t v = 1; v <= 2; ++v) ASSERT_TRUE(db.insert("c", document(v)));
    ASSERT_TRUE(db.create_index("c", "v"));
  });
  auto account = store_account::read(db_dir / "c.acct");
  ASSERT_TRUE(account && *account);
  const std::string held = std::to_string((*account)->states.back().length);
  const std::string path = (db_dir / "c.acct").string();
  EXPECT_EQ(test::open_error(db_dir),
            "io error: record file " + (db_dir / "c.bdat").string() +
                " is cut to 21 bytes, but its account " + path + " says it held 2 documents in " +
                held + " bytes when last flushed; restore the file, or move " + path +
                " away to open collection c with what its files and log still hold");
  stdfs::rename(path, dir.path() / "c.acct");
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

// An index built while a commit waits for its log flush names the
// commit's documents in files written durably; the flush never completes
// (the power fails). Every state opens, with the transaction whole or
// absent and indexes that agree with the documents.
TEST(HaldenPowerCutTest, AnIndexBuiltWhileACommitFlushesItsLogNeverRefusesTheOpen) {
  for (const bool disk_first : {false, true}) {
    for (const bool two : {false, true}) {
      for (std::uint64_t seed = 0; seed < 12; ++seed) {
        // Half the runs with a record file that holds nothing flushed yet.
        const bool checkpointed = seed % 2 == 0;
        SCOPED_TRACE(std::string(disk_first ? "disk-first" : "memory") +
                     (two ? ", two collections" : ", one collection") + ", seed " +
                     std::to_string(seed));
        test::TempDir tmp;
        const stdfs::path dir = tmp / "db";
        test::choose_mode(dir, disk_first, {"c", "t"});
        fs::PowerCutFileSystem disk(seed);
        {
          fs::UseFileSystem use(disk);
          if (checkpointed) {
            auto db = test::open_db(dir);
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->insert("c", document(1)));
          }
          auto db = test::open_db(dir);
          ASSERT_TRUE(db);
          if (!checkpointed) ASSERT_TRUE(db->insert("c", document(1)));
          ASSERT_TRUE(db->insert("c", document(2)));
          const std::uint64_t tx = db->begin_transaction();
          ASSERT_TRUE(db->tx_insert(tx, "c", document(3)));
          ASSERT_TRUE(db->tx_insert(tx, two ? "t" : "c", document(4)));
          bool built = false;
          HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t) {
            if (step != CommitStep::Applied) return;
            built = db->create_index("c", "v").has_value() &&
                    db->create_unique_index("c", "u").has_value() &&
                    db->create_composite_index("c", {"w", "v"}).has_value();
            disk.cut();
          });
          EXPECT_FALSE(db->commit_transaction(tx).has_value());
          EXPECT_TRUE(built);
        }
        ASSERT_TRUE(disk.restart());
        auto db = test::open_db(dir);
        ASSERT_TRUE(db) << disk.last_restart();
        std::set<std::int64_t> got;
        std::map<std::string, std::vector<Json>> walked;
        for (const char* name : {"c", "t"}) {
          auto docs = db->find_with_options(name, Json::object(), FindOptions{});
          ASSERT_TRUE(docs.has_value()) << docs.error().to_string() << "\n" << disk.last_restart();
          for (const Json& d : *docs) got.insert(*d.get("v")->as_i64());
          expect_indexes_agree_with_a_walk(*db, name, *docs);
        }
        EXPECT_TRUE(got == std::set<std::int64_t>({1, 2}) ||
                    got == std::set<std::int64_t>({1, 2, 3, 4}))
            << got.size() << " documents\n" << disk.last_restart();
      }
    }
  }
}

// ---- damage from outside ------------------------------------------------------------

// Five documents with a field, a unique and a composite index, closed
// cleanly (the log empty), then one file damaged: the open is refused,
// changing nothing, or opens with all five documents and indexes that agree
// with them. Never fewer documents.
TEST(HandleDamage, IsRefusedOrOpensWithEveryDocument) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path& dir, const stdfs::path& store)> damage;
    bool refused;
  };
  const auto cut = [](std::uintmax_t n) {
    return [n](const stdfs::path&, const stdfs::path& store) { stdfs::resize_file(store, n); };
  };
  const auto remove = [](std::vector<const char*> names) {
    return [names](const stdfs::path& dir, const stdfs::path& store) {
      stdfs::remove(store);
      for (const char* n : names) stdfs::remove(dir / n);
    };
  };
  const Case cases[] = {
      {"store cut to 22 bytes", cut(22), true},
      {"store cut to 40 bytes", cut(40), true},
      {"store cut to half", [](const stdfs::path&, const stdfs::path& store) {
         stdfs::resize_file(store, stdfs::file_size(store) / 2);
       }, true},
      {"store removed", remove({}), true},
      {"store, location map and caches removed", remove({"c.bloc", "c.fidx", "c.cidx"}), true},
      {"store and index definitions removed", remove({"c.idx"}), true},
      {"index definitions removed", [](const stdfs::path& dir, const stdfs::path&) {
         stdfs::remove(dir / "c.idx");
       }, false},
      {"index definitions unreadable", [](const stdfs::path& dir, const stdfs::path&) {
         test::write_all(dir / "c.idx", as_bytes(std::string("{\"version\":")));
       }, false},
  };
  for (const bool disk_first : {false, true}) {
    for (const bool reused : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(disk_first ? "disk-first" : "memory") +
                     (reused ? ", ids reused after a compaction: " : ": ") + c.what);
        test::TempDir tmp;
        const stdfs::path dir = tmp / "db";
        test::choose_mode(dir, disk_first, {"c"});
        std::set<std::int64_t> held;
        {
          auto db = test::open_db(dir);
          ASSERT_TRUE(db);
          ASSERT_TRUE(db->create_index("c", "v"));
          ASSERT_TRUE(db->create_unique_index("c", "u"));
          ASSERT_TRUE(db->create_composite_index("c", {"w", "v"}));
          for (std::int64_t v = 1; v <= (reused ? 8 : 5); ++v) {
            ASSERT_TRUE(db->insert("c", document(v)));
            held.insert(v);
          }
        }
        if (reused) {
          // Ids 4..8 removed and compacted away; the next open gives ids 4
          // and 5 to new documents.
          {
            auto db = test::open_db(dir);
            ASSERT_TRUE(db);
            for (std::int64_t v = 4; v <= 8; ++v) {
              ASSERT_EQ(*db->remove("c", Json(JsonObject{{"v", Json(v)}})), 1u);
              held.erase(v);
            }
            ASSERT_TRUE(db->compact("c"));
          }
          auto db = test::open_db(dir);
          ASSERT_TRUE(db);
          for (std::int64_t v = 9; v <= 10; ++v) {
            ASSERT_EQ(*db->insert("c", document(v)), static_cast<std::uint64_t>(v - 5));
            held.insert(v);
          }
        }
        ASSERT_EQ(held.size(), 5u);
        c.damage(dir, dir / (disk_first ? "c.bdat" : "c.btree"));
        const auto before = test::files_of(dir);
        testing::internal::CaptureStderr();
        // The collection opens with the handle (its log holds changes) or at
        // its first use.
        auto opened = Halden::open(dir);
        Result<std::vector<Json>> docs =
            opened ? (*opened)->find_with_options("c", Json::object(), FindOptions{})
                   : fail(opened.error());
        testing::internal::GetCapturedStderr();
        if (!docs) {
          EXPECT_TRUE(c.refused) << docs.error().to_string();
          EXPECT_NE(docs.error().to_string().find("but its account"), std::string::npos)
              << docs.error().to_string();
          opened = fail(docs.error());  // the handle closed
          EXPECT_TRUE(test::files_of(dir) == before) << "the refused open changed the collection's files";
          continue;
        }
        EXPECT_FALSE(c.refused) << "opened";
        std::set<std::int64_t> got;
        for (const Json& d : *docs) got.insert(*d.get("v")->as_i64());
        EXPECT_EQ(got, held);
        expect_indexes_agree_with_a_walk(**opened, "c", *docs);
        EXPECT_EQ((*opened)->count("c", test::parse_json(R"({"v": {"$gte": 0}})")).value_or(0), 5u);
      }
    }
  }
}

// Whether `got` is what the first `acked` steps leave, or those and the step
// in flight (any part of it, when it is a partial one).
bool holds_acknowledged_steps(const State& got, const Workload& w) {
  const std::size_t acked = w.acknowledged();
  const State before = state_after(w.steps(), acked);
  if (got == before) return true;
  if (acked == w.steps().size()) return false;
  const State after = state_after(w.steps(), acked + 1);
  if (got == after) return true;
  if (!w.steps()[acked].partial) return false;
  // Every document as one of the two states has it.
  std::set<std::pair<std::string, std::int64_t>> keys;
  for (const State* st : {&got, &before, &after}) {
    for (const auto& [name, docs] : *st) {
      for (const auto& [v, text] : docs) keys.emplace(name, v);
    }
  }
  const auto value = [](const State& st, const std::string& name, std::int64_t v) {
    const auto c = st.find(name);
    if (c == st.end()) return std::optional<std::string>();
    const auto d = c->second.find(v);
    return d == c->second.end() ? std::optional<std::string>() : std::optional(d->second);
  };
  return std::ranges::all_of(keys, [&](const auto& k) {
    const auto g = value(got, k.first, k.second);
    return g == value(before, k.first, k.second) || g == value(after, k.first, k.second);
  });
}

// The directory a workload left opens; it holds every acknowledged step,
// and the one in flight whole or not at all (any part of a partial one);
// every index agrees with a walk of its collection. Then (`take_new`) a new
// document in each collection is taken, and the next open holds it.
void check_workload(const stdfs::path& dir, const Workload& w, bool take_new) {
  State got;
  {
    auto opened = Halden::open(dir);
    ASSERT_TRUE(opened.has_value()) << "the open fails: " << opened.error().to_string();
    Halden& db = **opened;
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
    const State acknowledged = state_after(w.steps(), w.acknowledged());
    EXPECT_TRUE(holds_acknowledged_steps(got, w))
        << w.acknowledged() << " steps acknowledged; the directory holds\n"
        << describe(got) << "where the acknowledged steps give\n"
        << describe(acknowledged);
    for (const char* name : kCollections) expect_indexes_agree_with_a_walk(db, name, walked[name]);
    if (!take_new) return;
    for (const char* name : kCollections) {
      ASSERT_TRUE(db.insert(name, document(1000))) << name;
    }
  }
  auto db = test::open_db(dir);
  ASSERT_TRUE(db);
  for (const char* name : kCollections) {
    auto docs = db->find_with_options(name, Json::object(), FindOptions{});
    ASSERT_TRUE(docs.has_value()) << name << ": " << docs.error().to_string();
    EXPECT_EQ(docs->size(), got[name].size() + 1) << name << ": the new document is not there";
    expect_indexes_agree_with_a_walk(*db, name, *docs);
  }
}

// The handle's power-cut loop is long: ctest runs it in shards, each trying
// every `kHandleShards`-th cut point (test::PowerCutOptions::shard).
constexpr std::uint64_t kHandleShards = 12;

struct HandleCase {
  bool disk_first;
  std::uint64_t shard;
};

void PrintTo(const HandleCase& c, std::ostream* os) {
  *os << (c.disk_first ? "disk-first" : "memory") << ", shard " << c.shard + 1 << " of "
      << kHandleShards;
}

class HandlePowerCut : public ::testing::TestWithParam<HandleCase> {};

TEST_P(HandlePowerCut, EveryStateOpensWithEveryAcknowledgedWriteAndIndexesThatAgree) {
  const bool disk_first = GetParam().disk_first;
  // Object puts are durable when they return only with their flushes on.
  ScopedEnv sync("HALDEN_BLOB_SYNC", "1");
  ScopedEnv compress("HALDEN_BLOB_COMPRESS", "1");
  Workload workload(handle_script);
  test::PowerCutOptions options;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers make every open several times slower: one seed at 150
  // points spread over the workload (the plain build tries every point).
  options.seeds = 1;
  options.max_points = 150;
#else
  options.seeds = 4;
  options.max_points = 1000;  // every point: about 370 in memory mode, 490 disk-first
#endif
  options.shard = GetParam().shard;
  options.shards = kHandleShards;
  const std::uint64_t points = test::for_each_power_cut(
      [&](const stdfs::path& dir) { workload.run(dir / "db", disk_first); },
      [&](const stdfs::path& dir) { check_workload(dir / "db", workload, false); }, options);
  RecordProperty("cut_points", static_cast<int>(points));
  EXPECT_GT(points, 100u);
}

std::vector<HandleCase> handle_cases() {
  std::vector<HandleCase> out;
  for (const bool disk_first : {false, true}) {
    for (std::uint64_t shard = 0; shard < kHandleShards; ++shard) out.push_back({disk_first, shard});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, HandlePowerCut, ::testing::ValuesIn(handle_cases()),
                         [](const ::testing::TestParamInfo<HandleCase>& p) {
                           return std::string(p.param.disk_first ? "DiskFirst" : "Memory") +
                                  "_" + test::shard_name(p.param.shard, kHandleShards);
                         });

// ---- a kill or a power cut after every file-system step --------------------------

// The first session of each script below: documents only the log holds, the
// indexes built over them before the first checkpoint, transactions over one
// and over two collections, then a clean close (a checkpoint). The scripts
// mark where it ends.
bool setup_session(Workload& w, const stdfs::path& dir) {
  {
    auto opened = Halden::open(dir);
    if (!opened) return false;
    Halden& db = **opened;
    for (int v = 1; v <= 3; ++v) {
      if (!w.insert(db, "c", v)) return false;
    }
    if (!w.call(db.create_index("c", "v")) || !w.call(db.create_unique_index("c", "u")) ||
        !w.call(db.create_composite_index("c", {"w", "v"})) ||
        !w.transaction(db, {{"c", 4}, {"t", 5}}) || !w.transaction(db, {{"c", 6}, {"c", 7}})) {
      return false;
    }
  }
  w.mark();
  return true;
}

// A script: the setup session, then its steps on a second session (they
// stop at the first failure).
struct Script {
  const char* name;
  void (*steps)(Workload& w, Halden& db);
  // Whether its cuts cover the setup session too (one script does: the
  // session is the same in each).
  bool cuts_in_setup = false;
  // Whether its sessions and the check run with archiving on, with segments
  // of 600 bytes.
  bool archiving = false;

  void run(Workload& w, const stdfs::path& dir) const {
    if (!setup_session(w, dir)) return;
    auto db = Halden::open(dir);
    if (db) steps(w, **db);
  }
};

const Script kScripts[] = {
    {"RemoveAllCompactInsertClose",
     [](Workload& w, Halden& db) {
       if (!w.remove_all(db, "c") || !w.compact(db, "c") || !w.insert(db, "c", 10)) return;
       (void)w.transaction(db, {{"c", 11}, {"t", 12}});
     },
     true},
    {"DropInsertIntoTheSameNameClose",
     [](Workload& w, Halden& db) {
       if (!w.insert(db, "c", 10) || !w.drop(db, "c") || !w.insert(db, "c", 11)) return;
       if (!w.call(db.create_index("c", "v")) || !w.call(db.create_unique_index("c", "u"))) return;
       (void)w.transaction(db, {{"c", 12}, {"t", 13}});
     }},
    // With archiving, "c" has sealed segments when the drop removes its
    // files: a cut inside the drop leaves it for the next open to finish,
    // and the collection made again there reads none of them.
    {"DropInsertIntoTheSameNameWithArchiving",
     [](Workload& w, Halden& db) {
       if (!w.insert(db, "c", 10) || !w.drop(db, "c") || !w.insert(db, "c", 11)) return;
       for (std::int64_t v = 12; v <= 16; ++v) {
         if (!w.insert(db, "c", v)) return;
       }
       (void)w.transaction(db, {{"c", 17}, {"t", 18}});
     },
     false, true},
    {"CompactLiveThenUpdateRemoveInsert",
     [](Workload& w, Halden& db) {
       if (!w.update(db, "c", 1) || !w.compact(db, "c") || !w.update(db, "c", 2) ||
           !w.remove(db, "c", 3) || !w.insert(db, "c", 10)) {
         return;
       }
       (void)w.transaction(db, {{"c", 11}, {"t", 12}});
     }},
    {"IndexBuildsAndDrops",
     [](Workload& w, Halden& db) {
       if (!w.insert(db, "c", 10) || !w.call(db.create_index("c", "w")) ||
           !w.call(db.create_unique_index("t", "u")) ||
           !w.call(db.create_composite_index("t", {"v", "w"})) || !w.call(db.drop_index("c", "v")) ||
           !w.call(db.drop_index("c", "w_v")) || !w.insert(db, "t", 11)) {
         return;
       }
       (void)w.transaction(db, {{"c", 12}, {"t", 13}});
     }},
    {"DropWhileACompactionRuns",
     [](Workload& w, Halden& db) {
       if (!w.remove(db, "c", 1) || !w.insert(db, "c", 10)) return;
       // The drop is issued once the compaction holds the commit lock; it
       // waits for the compaction, so their file-system steps come in one
       // order in every run.
       std::atomic<bool> compacting{false};
       std::atomic<bool> returned{false};
       HaldenTestAccess::set_commit_hook(db, [&](CommitStep step, std::uint64_t) {
         if (step == CommitStep::Quiescing) compacting.store(true);
       });
       std::thread compactor([&] {
         (void)db.compact("c");
         returned.store(true);
       });
       while (!compacting.load() && !returned.load()) std::this_thread::yield();
       const bool dropped = w.drop(db, "c");
       compactor.join();
       HaldenTestAccess::set_commit_hook(db, nullptr);
       if (!dropped || !w.insert(db, "c", 11)) return;
       (void)w.transaction(db, {{"c", 12}, {"t", 13}});
     }},
    // The compacted file is longer than the one last flushed: an account
    // that vouched for the compacted file alone before the rename would
    // refuse the older file a power cut brings back.
    {"CheckpointedThen29InsertsCompact",
     [](Workload& w, Halden& db) {
       for (std::int64_t v = 10; v < 39; ++v) {
         if (!w.insert(db, "c", v)) return;
       }
       (void)w.compact(db, "c");
     }},
};

using Loss = fs::PowerCutFileSystem::Loss;

// A kill and the loss of every unflushed write try every step of a script:
// ctest runs each in shards, each trying every `kEveryStepShards`-th step
// (test::PowerCutOptions::shard). The random losses try some steps, at once.
constexpr std::uint64_t kEveryStepShards = 3;

struct KillCase {
  const Script* script;
  bool disk_first;
  Loss loss;
  std::uint64_t shard = 0;
  std::uint64_t shards = 1;
};

class EveryStep : public ::testing::TestWithParam<KillCase> {};

// A kill (every change kept), a power cut that loses every unflushed write,
// and power cuts of random losses, after every file-system step of each
// script: the directory opens with every acknowledged step, its indexes
// agree with the documents, and it takes new documents.
TEST_P(EveryStep, OpensWithEveryAcknowledgedStep) {
  const KillCase& c = GetParam();
  std::optional<ScopedEnv> pitr, segment_bytes;
  if (c.script->archiving) {
    pitr.emplace("HALDEN_PITR", "1");
    segment_bytes.emplace("HALDEN_WAL_SEGMENT_BYTES", "600");
  }
  Workload workload([&](Workload& w, const stdfs::path& dir) { c.script->run(w, dir); });
  test::PowerCutOptions options;
  options.loss = c.loss;
  options.seeds = 1;
  // A kill and the loss of every unflushed write at every step; random
  // losses at some of them (HALDEN_POWER_CUT_SEEDS searches deeper).
  options.max_points = c.loss == Loss::Random ? 60 : 1000;
  if (!c.script->cuts_in_setup) options.first_point = [&] { return workload.marked(); };
  options.shard = c.shard;
  options.shards = c.shards;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers make every open several times slower: steps spread over
  // each script, and the random losses left to the plain build.
  if (c.loss == Loss::Random) GTEST_SKIP() << "random losses run in the plain build";
  options.max_points = 24;
#endif
  const std::uint64_t points = test::for_each_power_cut(
      [&](const stdfs::path& dir) { workload.run(dir / "db", c.disk_first); },
      [&](const stdfs::path& dir) { check_workload(dir / "db", workload, true); }, options);
  RecordProperty("cut_points", static_cast<int>(points));
  RecordProperty("first_cut", static_cast<int>(c.script->cuts_in_setup ? 0 : workload.marked()));
  EXPECT_GT(points, 50u);
}

std::vector<KillCase> kill_cases() {
  std::vector<KillCase> out;
  for (const Script& s : kScripts) {
    for (const bool disk_first : {false, true}) {
      for (const Loss loss : {Loss::KeepAll, Loss::LoseUnflushedWrites}) {
        for (std::uint64_t shard = 0; shard < kEveryStepShards; ++shard) {
          out.push_back({&s, disk_first, loss, shard, kEveryStepShards});
        }
      }
      out.push_back({&s, disk_first, Loss::Random});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, EveryStep, ::testing::ValuesIn(kill_cases()),
    [](const ::testing::TestParamInfo<KillCase>& p) {
      const char* loss = p.param.loss == Loss::KeepAll               ? "Kill"
                         : p.param.loss == Loss::LoseUnflushedWrites ? "UnflushedLost"
                                                                     : "PowerCut";
      std::string name = std::string(p.param.script->name) +
                         (p.param.disk_first ? "_DiskFirst_" : "_Memory_") + loss;
      if (p.param.shards > 1) name += "_" + test::shard_name(p.param.shard, p.param.shards);
      return name;
    });

// ---- sessions with archiving on ---------------------------------------------------

// The documents of "c" by "v", without "_id", as compact JSON.
std::map<std::int64_t, std::string> documents_of_c(Halden& db) {
  std::map<std::int64_t, std::string> out;
  auto docs = db.find_with_options("c", Json::object(), FindOptions{});
  EXPECT_TRUE(docs.has_value()) << docs.error().to_string();
  if (!docs) return out;
  for (const Json& d : *docs) out[*d.get("v")->as_i64()] = without_id(d);
  return out;
}

class ArchivingSessions : public ::testing::TestWithParam<bool> {
 protected:
  bool disk_first() const { return GetParam(); }
};

// With archiving on and small segments: a first session that only reads "c"
// seals no log, whether its close is killed at any step (every kill point
// of the session is tried) or its archive pass fails (its folder put under a
// regular file once the handle is open); in the second case an empty
// "c.wal.0" is then put there, as the close of an earlier version left one.
// Then 20 documents inserted and a clean close (segments archived, the empty
// one deleted, the mark written); every document updated, three removed, and
// a kill. The open holds every update and removal. The same after a clean
// first session that inserts the 20 documents and the archived segments 0-2
// removed by hand while segment 3 stays. Once the open after the kill is
// closed cleanly, the archive holds every acknowledged record, once.
TEST_P(ArchivingSessions, AKillAfterSegmentsLeftTheDirectoryKeepsEveryUpdate) {
  ScopedEnv pitr("HALDEN_PITR", "1");
  ScopedEnv segment_bytes("HALDEN_WAL_SEGMENT_BYTES", "600");
  using Session = std::function<void(Halden&)>;
  // Runs a session on `dir` and closes it; with `cut`, kills it (a power cut
  // that keeps every write) after that many file changes.
  const auto session = [](fs::PowerCutFileSystem& disk, const stdfs::path& dir,
                          std::optional<std::uint64_t> cut, const Session& body) {
    if (cut) disk.cut_after(*cut);
    {
      auto db = Halden::open(dir);
      if (db) body(**db);
    }
    ASSERT_TRUE(disk.restart().has_value());
  };
  const Session read_c = [](Halden& db) { (void)db.count("c", Json::object()); };
  const Session insert_20 = [](Halden& db) {
    for (std::int64_t v = 1; v <= 20; ++v) ASSERT_TRUE(db.insert("c", document(v))) << v;
  };
  // Steps 2-4 above; `inserted` when the first session inserted already.
  const auto update_remove_kill_and_check = [&](fs::PowerCutFileSystem& disk,
                                                const stdfs::path& dir, bool inserted) {
    if (!inserted) session(disk, dir, std::nullopt, insert_20);
    ASSERT_TRUE(stdfs::exists(dir / "c.segmark"));
    std::map<std::int64_t, std::string> want;
    session(disk, dir, std::nullopt, [&](Halden& db) {
      for (std::int64_t v = 1; v <= 20; ++v) {
        auto n = db.update("c", Json(JsonObject{{"v", Json(v)}}),
                           parse_json(R"({"$set": {"x": 1}})"));
        ASSERT_TRUE(n && *n == 1) << v;
        if (v > 3) want[v] = without_id(updated(v));
      }
      for (std::int64_t v = 1; v <= 3; ++v) {
        auto n = db.remove("c", Json(JsonObject{{"v", Json(v)}}));
        ASSERT_TRUE(n && *n == 1) << v;
      }
      disk.cut();  // killed: nothing closed, every write kept
    });
    {
      auto db = Halden::open(dir);
      ASSERT_TRUE(db) << db.error().to_string();
      EXPECT_EQ(documents_of_c(**db), want);
    }
    // Closed cleanly after the crash: the archive holds every acknowledged
    // record once (20 inserts, 20 updates, 3 removals).
    EXPECT_EQ(test::archive_holds_once(dir / "_archive", {{"c", 43}}), "");
  };
  const auto fresh = [&](const test::TempDir& tmp) {
    const stdfs::path dir = tmp / "db";
    test::choose_mode(dir, disk_first(), {"c"});
    return dir;
  };

  // The first session's file changes, without a kill.
  std::uint64_t points = 0;
  {
    test::TempDir tmp;
    fs::PowerCutFileSystem disk(0);
    fs::UseFileSystem use(disk);
    const stdfs::path dir = fresh(tmp);
    {
      auto db = Halden::open(dir);
      ASSERT_TRUE(db);
      read_c(**db);
    }
    points = disk.changes();
  }
  ASSERT_GT(points, 10u);
  std::uint64_t empty_segment_left = 0;
  for (std::uint64_t point = 0; point < points; ++point) {
    SCOPED_TRACE("the first session killed after change " + std::to_string(point) + " of " +
                 std::to_string(points));
    test::TempDir tmp;
    fs::PowerCutFileSystem disk(0);
    disk.set_loss(Loss::KeepAll);
    fs::UseFileSystem use(disk);
    const stdfs::path dir = fresh(tmp);
    session(disk, dir, point, read_c);
    const bool empty_left =
        stdfs::exists(dir / "c.wal.0") && stdfs::file_size(dir / "c.wal.0") == 0;
    if (empty_left) ++empty_segment_left;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers make every open several times slower: the later
    // sessions only after the kills that leave the empty segment.
    if (!empty_left) continue;
#endif
    update_remove_kill_and_check(disk, dir, false);
    if (HasFailure()) return;
  }
  EXPECT_EQ(empty_segment_left, 0u);
  {
    SCOPED_TRACE("the first session's archive pass failed");
    test::TempDir tmp;
    fs::PowerCutFileSystem disk(0);
    disk.set_loss(Loss::KeepAll);
    fs::UseFileSystem use(disk);
    const stdfs::path dir = fresh(tmp);
    {
      ScopedEnv archive("HALDEN_ARCHIVE_DIR", (tmp / "blocked" / "archive").c_str());
      testing::internal::CaptureStderr();
      // Blocked once the handle is open (an open refuses an archive folder
      // that is no folder).
      session(disk, dir, std::nullopt, [&](Halden& db) {
        read_c(db);
        test::write_all(tmp / "blocked", as_bytes(std::string_view("a file")));
      });
      EXPECT_NE(testing::internal::GetCapturedStderr().find("shutdown pass failed"),
                std::string::npos);
    }
    ASSERT_FALSE(stdfs::exists(dir / "c.wal.0"));
    test::write_all(dir / "c.wal.0", ByteView());
    update_remove_kill_and_check(disk, dir, false);
  }
  {
    SCOPED_TRACE("archived segments 0-2 removed, segment 3 left");
    test::TempDir tmp;
    fs::PowerCutFileSystem disk(0);
    disk.set_loss(Loss::KeepAll);
    fs::UseFileSystem use(disk);
    const stdfs::path dir = fresh(tmp);
    session(disk, dir, std::nullopt, insert_20);
    ASSERT_TRUE(stdfs::exists(dir / "c.wal.3"));
    for (const char* name : {"c.wal.0", "c.wal.1", "c.wal.2"}) {
      ASSERT_TRUE(stdfs::exists(dir / "_archive" / "segments" / (std::string(name) + ".seg")));
      stdfs::remove(dir / name);
    }
    update_remove_kill_and_check(disk, dir, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ArchivingSessions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DiskFirst" : "Memory");
                         });

// Four sessions with archiving on and small segments, each closed cleanly.
// The first only reads "c" (its close seals no empty log) and its archive
// pass fails (the archive folder put under a regular file once the handle
// is open), so the segments its close seals stay in the folder; meanwhile it
// writes documents of "t" that only the log holds, builds indexes over them
// before the first checkpoint and commits transactions over one and over two
// collections. The second writes "c" for the first time (past the segment
// size), builds indexes on it, commits over "c" and "t", updates and
// removes; its close archives the segments. The third only reads "s" while it updates
// "c" past the segment size, removes and commits over three collections;
// the fourth writes each collection again.
void archiving_script(Workload& w, const stdfs::path& dir) {
  const stdfs::path blocked = dir.parent_path() / "blocked";
  {
    ScopedEnv archive("HALDEN_ARCHIVE_DIR", (blocked / "archive").c_str());
    auto opened = Halden::open(dir);
    if (!opened) return;
    // Blocked once the handle is open (an open refuses an archive folder
    // that is no folder): the close's archive pass fails.
    std::ofstream(blocked) << "a file";
    Halden& db = **opened;
    if (!w.call(db.count("c", Json::object()))) return;
    for (int v = 1; v <= 3; ++v) {
      if (!w.insert(db, "t", v)) return;
    }
    if (!w.call(db.create_index("t", "v")) || !w.call(db.create_unique_index("t", "u")) ||
        !w.call(db.create_composite_index("t", {"w", "v"})) ||
        !w.transaction(db, {{"t", 4}, {"s", 5}}) || !w.transaction(db, {{"t", 6}, {"t", 7}})) {
      return;
    }
  }
  {
    auto opened = Halden::open(dir);
    if (!opened) return;
    Halden& db = **opened;
    for (int v = 10; v <= 15; ++v) {
      if (!w.insert(db, "c", v)) return;
    }
    if (!w.call(db.create_index("c", "v")) || !w.call(db.create_unique_index("c", "u")) ||
        !w.transaction(db, {{"c", 16}, {"t", 17}}) || !w.update(db, "t", 1) ||
        !w.remove(db, "t", 2)) {
      return;
    }
  }
  {
    auto opened = Halden::open(dir);
    if (!opened) return;
    Halden& db = **opened;
    if (!w.call(db.count("s", Json::object()))) return;
    for (int v = 10; v <= 15; ++v) {
      if (!w.update(db, "c", v)) return;
    }
    if (!w.remove(db, "c", 16) || !w.transaction(db, {{"c", 18}, {"t", 19}, {"s", 20}})) return;
  }
  {
    auto opened = Halden::open(dir);
    if (!opened) return;
    Halden& db = **opened;
    if (!w.insert(db, "s", 21) || !w.update(db, "c", 18) || !w.remove(db, "t", 3)) return;
    (void)w.transaction(db, {{"c", 22}, {"t", 23}});
  }
}

// The sweep's shards: ctest runs each apart.
constexpr std::uint64_t kArchivingShards = 2;

struct ArchivingSweepCase {
  bool disk_first;
  Loss loss;
  std::uint64_t shard;
};

void PrintTo(const ArchivingSweepCase& c, std::ostream* os) {
  *os << (c.disk_first ? "disk-first" : "memory") << ", "
      << (c.loss == Loss::KeepAll               ? "kill"
          : c.loss == Loss::LoseUnflushedWrites ? "unflushed writes lost"
                                                : "power cut")
      << ", shard " << c.shard + 1 << " of " << kArchivingShards;
}

class ArchivingSweep : public ::testing::TestWithParam<ArchivingSweepCase> {};

// A kill (every change kept), a power cut that loses every unflushed write,
// and power cuts of random losses, after file-system steps spread over the
// four sessions of `archiving_script`: the directory opens with every
// acknowledged step, its indexes agree with the documents, and it takes new
// documents.
TEST_P(ArchivingSweep, EveryKillAndCutKeepsEveryAcknowledgedStep) {
  const ArchivingSweepCase& c = GetParam();
  ScopedEnv pitr("HALDEN_PITR", "1");
  ScopedEnv segments("HALDEN_WAL_SEGMENT_BYTES", "600");
  Workload workload(archiving_script);
  test::PowerCutOptions options;
  options.loss = c.loss;
  options.seeds = 1;
  // Points spread over the four sessions (about 670 in memory mode, 840
  // disk-first); HALDEN_POWER_CUT_SEEDS searches the random losses deeper.
  options.max_points = c.loss == Loss::KeepAll ? 90 : c.loss == Loss::Random ? 30 : 60;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers make every open several times slower: fewer points, and
  // the random losses left to the plain build.
  if (c.loss == Loss::Random) GTEST_SKIP() << "random losses run in the plain build";
  options.max_points = 20;
#endif
  options.shard = c.shard;
  options.shards = kArchivingShards;
  const std::uint64_t points = test::for_each_power_cut(
      [&](const stdfs::path& dir) { workload.run(dir / "db", c.disk_first); },
      [&](const stdfs::path& dir) { check_workload(dir / "db", workload, true); }, options);
  RecordProperty("cut_points", static_cast<int>(points));
  EXPECT_GT(points, 100u);
}

std::vector<ArchivingSweepCase> archiving_sweep_cases() {
  std::vector<ArchivingSweepCase> out;
  for (const bool disk_first : {false, true}) {
    for (const Loss loss : {Loss::KeepAll, Loss::LoseUnflushedWrites, Loss::Random}) {
      for (std::uint64_t shard = 0; shard < kArchivingShards; ++shard) {
        out.push_back({disk_first, loss, shard});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, ArchivingSweep, ::testing::ValuesIn(archiving_sweep_cases()),
                         [](const ::testing::TestParamInfo<ArchivingSweepCase>& p) {
                           const char* loss = p.param.loss == Loss::KeepAll ? "Kill"
                                              : p.param.loss == Loss::LoseUnflushedWrites
                                                  ? "UnflushedLost"
                                                  : "PowerCut";
                           return std::string(p.param.disk_first ? "DiskFirst_" : "Memory_") +
                                  loss + "_" + test::shard_name(p.param.shard, kArchivingShards);
                         });

// The archiving loop below is long: ctest runs each case in shards, each
// trying every `kFirstSessionShards`-th cut point (test::PowerCutOptions::shard).
constexpr std::uint64_t kFirstSessionShards = 6;

// With archiving on, a new directory's first session (documents only the
// log holds, indexes built over them before the first checkpoint,
// transactions over one and over two collections, a clean close that seals
// and archives the logs), then a reopen and a two-collection commit: a power
// cut after any of its file-system steps, the first write of every file the
// open makes ("_gsn" and "_txid" among them) included, leaves a directory
// that opens with every acknowledged step, indexes that agree with it, and
// takes new documents. Small segments seal the logs in the middle of the
// sessions too, and the close, which deletes the empty segments it sealed
// (without archiving them) and marks the others as held by the store, leaves
// a segment mark at or above the numbers still in the directory.
struct ArchivingCase {
  bool disk_first;
  const char* segment_bytes;
  std::uint64_t shard;
};

void PrintTo(const ArchivingCase& c, std::ostream* os) {
  *os << (c.disk_first ? "disk-first" : "memory") << ", segments of " << c.segment_bytes
      << " bytes, shard " << c.shard + 1 << " of " << kFirstSessionShards;
}

class FirstSessionWithArchiving : public ::testing::TestWithParam<ArchivingCase> {};

TEST_P(FirstSessionWithArchiving, EveryCutOpensWithEveryAcknowledgedStep) {
  ScopedEnv pitr("HALDEN_PITR", "1");
  ScopedEnv segments("HALDEN_WAL_SEGMENT_BYTES", GetParam().segment_bytes);
  Workload workload([](Workload& w, const stdfs::path& dir) {
    if (!setup_session(w, dir)) return;
    auto db = Halden::open(dir);
    if (db) (void)w.transaction(**db, {{"c", 10}, {"t", 11}});
  });
  test::PowerCutOptions options;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  options.seeds = 1;
  options.max_points = 40;
#else
  options.seeds = 3;
  options.max_points = 1000;  // every point
#endif
  options.shard = GetParam().shard;
  options.shards = kFirstSessionShards;
  const std::uint64_t points = test::for_each_power_cut(
      [&](const stdfs::path& dir) { workload.run(dir / "db", GetParam().disk_first); },
      [&](const stdfs::path& dir) { check_workload(dir / "db", workload, true); }, options);
  RecordProperty("cut_points", static_cast<int>(points));
  EXPECT_GT(points, 100u);
}

std::vector<ArchivingCase> archiving_cases() {
  std::vector<ArchivingCase> out;
  for (const char* segment_bytes : {"16777216", "600"}) {
    for (const bool disk_first : {false, true}) {
      for (std::uint64_t shard = 0; shard < kFirstSessionShards; ++shard) {
        out.push_back({disk_first, segment_bytes, shard});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, FirstSessionWithArchiving, ::testing::ValuesIn(archiving_cases()),
                         [](const ::testing::TestParamInfo<ArchivingCase>& p) {
                           return std::string(p.param.disk_first ? "DiskFirst" : "Memory") +
                                  (std::string(p.param.segment_bytes) == "600" ? "_SmallSegments"
                                                                                : "_SealedAtClose") +
                                  "_" + test::shard_name(p.param.shard, kFirstSessionShards);
                         });

}  // namespace
}  // namespace halden
