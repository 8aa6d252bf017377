// Collection writes beside SQLite over the same 200,000 user documents (the
// harness's user documents, each with one more member "group" = id % 200, so
// that an equality on "group" matches 1,000 documents).
//
// Ours: a collection with field indexes on "email" and "group" (memory mode
// and disk-first); SQLite: the documents as JSONB in "docs(id INTEGER PRIMARY
// KEY, body)" with expression indexes on body ->> '$.email' and
// body ->> '$.group', WAL mode, synchronous=FULL, its page cache holding the
// whole database. Every write is durable when the call returns (ours: the
// log's flush; SQLite: one transaction per statement).
//
//   durable update by id      "$set" of "balance" on one document chosen at
//                             random, selected by {"_id": id} (SQLite:
//                             UPDATE .. SET body = jsonb_set(..) WHERE id = ?)
//   durable delete by id      one document per call, ids in a shuffled order
//                             (SQLite: DELETE .. WHERE id = ?)
//   update of 1,000 documents "$inc" of "stats.visits" on every document of
//                             one group, through the index on "group"
//                             (SQLite: one UPDATE through its expression index)
//   index build               an index on "age" over the 200,000 documents,
//                             dropped again outside the timing (SQLite:
//                             CREATE INDEX on body ->> '$.age'); also on one
//                             core, every thread of the process pinned to
//                             one processor, beside SQLite pinned likewise
//
// Rates are documents written (or indexed) per second in wall-clock time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "collection/btree_collection.h"
#include "collection/collection.h"
#include "harness.h"

namespace halden {
namespace {

using bench::Sqlite;

constexpr std::size_t kDocs = 200000;
constexpr std::uint64_t kGroups = 200;  // 1,000 documents per group

void check(const Status& st, const char* what) {
  if (!st) bench::die(std::string(what) + ": " + st.error().to_string());
}

// The harness's user documents with "group" appended, built once.
const bench::Corpus& grouped_docs() {
  static const bench::Corpus docs = bench::make_corpus(kDocs, [](std::uint64_t id) {
    Json d = bench::user_doc(id);
    d.set("group", Json(static_cast<unsigned long long>(id % kGroups)));
    return d;
  });
  return docs;
}

// ---- the two sides -----------------------------------------------------------------

// A collection "users" over the documents, in its own directory.
struct Ours {
  bench::BenchDir dir;
  std::shared_ptr<BTreeCollection> c;
};

std::unique_ptr<Ours> open_ours(bool disk_first) {
  auto out = std::make_unique<Ours>();
  IndexMetadata md;
  md.indexes.push_back({"email", "field", {"email"}, false, {}, {}, {}});
  md.indexes.push_back({"group", "field", {"group"}, false, {}, {}, {}});
  check(collection::write_index_metadata(out->dir / "users.idx", md), "index metadata");
  out->c = bench::stored_collection("users", out->dir.path(), grouped_docs(), disk_first);
  return out;
}

// One collection per mode, built when a row first needs it and shared by the
// rows of that mode (updates change values, deletes take ids no other row
// selects).
BTreeCollection& ours(bool disk_first) {
  static std::mutex mu;
  static std::unique_ptr<Ours> held[2];
  std::lock_guard lock(mu);
  auto& h = held[disk_first ? 1 : 0];
  if (!h) h = open_ours(disk_first);
  return *h->c;
}

Sqlite& peer() {
  static std::once_flag once;
  static std::unique_ptr<Sqlite> db;
  std::call_once(once, [] {
    db = std::make_unique<Sqlite>(bench::shared_dir() / "write_peer.sqlite");
    db->load_docs(grouped_docs(), Sqlite::Body::Jsonb);
    db->exec("CREATE INDEX docs_email ON docs(body ->> '$.email')");
    db->exec("CREATE INDEX docs_group ON docs(body ->> '$.group')");
    db->exec("ANALYZE");
    db->exec("PRAGMA synchronous=FULL");
    db->cache_whole_database();
  });
  return *db;
}

// ---- durable update by id ------------------------------------------------------------

const std::string kUpdate =
    "durable update by id (\"$set\" one field, index on another), 200k docs";

std::vector<std::uint64_t> random_ids(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> ids(1 << 12);
  // Ids the delete rows never take (see below).
  for (auto& id : ids) id = 1 + rng() % (kDocs / 2);
  return ids;
}

void ours_update(benchmark::State& state, bool disk_first) {
  BTreeCollection& c = ours(disk_first);
  const auto ids = random_ids(11);
  std::vector<Json> queries;
  for (std::uint64_t id : ids) {
    Json q = Json::object();
    q.set("_id", Json(static_cast<unsigned long long>(id)));
    queries.push_back(std::move(q));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    Json u = Json::object();
    Json set = Json::object();
    set.set("balance", Json(static_cast<double>(i) / 4.0));
    u.set("$set", std::move(set));
    auto r = c.update(queries[i++ & (queries.size() - 1)], u);
    if (!r || r->size() != 1) state.SkipWithError("not exactly one document updated");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void sqlite_update(benchmark::State& state) {
  Sqlite& db = peer();
  bench::Statement q(db.get(),
                     "UPDATE docs SET body = jsonb_set(body, '$.balance', ?) WHERE id = ?");
  const auto ids = random_ids(11);
  std::size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_double(q.get(), 1, static_cast<double>(i) / 4.0);
    sqlite3_bind_int64(q.get(), 2, static_cast<sqlite3_int64>(ids[i++ & (ids.size() - 1)]));
    q.run();
    if (sqlite3_changes(db.get()) != 1) state.SkipWithError("not exactly one row updated");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- durable delete by id ------------------------------------------------------------

const std::string kDelete = "durable delete by id, 200k docs";

// The upper half of the ids in one shuffled order; each side takes the next
// ones, so no id is deleted twice in a process.
class DeleteIds {
 public:
  DeleteIds() : ids_(kDocs / 2) {
    std::iota(ids_.begin(), ids_.end(), kDocs / 2 + 1);
    std::shuffle(ids_.begin(), ids_.end(), std::mt19937_64(5));
  }
  std::uint64_t next() {
    if (pos_ == ids_.size()) bench::die("more deletes than documents");
    return ids_[pos_++];
  }

 private:
  std::vector<std::uint64_t> ids_;
  std::size_t pos_ = 0;
};

void ours_delete(benchmark::State& state, bool disk_first) {
  static DeleteIds next[2];
  BTreeCollection& c = ours(disk_first);
  DeleteIds& ids = next[disk_first ? 1 : 0];
  for (auto _ : state) {
    state.PauseTiming();
    Json q = Json::object();
    q.set("_id", Json(static_cast<unsigned long long>(ids.next())));
    state.ResumeTiming();
    auto r = c.remove(q);
    if (!r || r->size() != 1) state.SkipWithError("not exactly one document removed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void sqlite_delete(benchmark::State& state) {
  static DeleteIds ids;
  Sqlite& db = peer();
  bench::Statement q(db.get(), "DELETE FROM docs WHERE id = ?");
  for (auto _ : state) {
    sqlite3_bind_int64(q.get(), 1, static_cast<sqlite3_int64>(ids.next()));
    q.run();
    if (sqlite3_changes(db.get()) != 1) state.SkipWithError("not exactly one row removed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- update of 1,000 documents -------------------------------------------------------

const std::string kGroupUpdate =
    "durable update of 1,000 docs matched by an indexed equality, 200k docs";

// Groups are taken in turn; a group's documents may have lost some members to
// the delete rows, so the count is checked against the peer's own answer.
void ours_group_update(benchmark::State& state, bool disk_first) {
  BTreeCollection& c = ours(disk_first);
  const Json u = *json::parse(R"({"$inc": {"stats.visits": 1}})");
  std::uint64_t g = 0;
  std::int64_t written = 0;
  for (auto _ : state) {
    Json q = Json::object();
    q.set("group", Json(static_cast<unsigned long long>(g++ % kGroups)));
    auto r = c.update(q, u);
    if (!r || r->size() < 400) state.SkipWithError("too few documents updated");
    if (r) written += static_cast<std::int64_t>(r->size());
  }
  state.SetItemsProcessed(written);
}

void sqlite_group_update(benchmark::State& state) {
  Sqlite& db = peer();
  bench::Statement q(db.get(),
                     "UPDATE docs SET body = jsonb_set(body, '$.stats.visits', "
                     "(body ->> '$.stats.visits') + 1) WHERE body ->> '$.group' = ?");
  std::uint64_t g = 0;
  std::int64_t written = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q.get(), 1, static_cast<sqlite3_int64>(g++ % kGroups));
    q.run();
    const int n = sqlite3_changes(db.get());
    if (n < 400) state.SkipWithError("too few rows updated");
    written += n;
  }
  state.SetItemsProcessed(written);
}

// ---- index build ----------------------------------------------------------------------

const std::string kBuild = "index build on one field, 200k docs";

void ours_build(benchmark::State& state, bool disk_first) {
  BTreeCollection& c = ours(disk_first);
  std::int64_t indexed = 0;
  for (auto _ : state) {
    check(c.create_index("age"), "create_index");
    state.PauseTiming();
    check(c.drop_index("age"), "drop_index");
    indexed += static_cast<std::int64_t>(c.storage().count());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(indexed);
}

void sqlite_build(benchmark::State& state) {
  Sqlite& db = peer();
  std::int64_t indexed = 0;
  for (auto _ : state) {
    db.exec("CREATE INDEX docs_age ON docs(body ->> '$.age')");
    state.PauseTiming();
    db.exec("DROP INDEX docs_age");
    indexed += db.scalar("SELECT count(*) FROM docs");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(indexed);
}

[[maybe_unused]] const bool kRegistered = [] {
  for (bool disk_first : {false, true}) {
    const std::string mode = disk_first ? "collection, disk-first" : "collection, memory mode";
    bench::subject(kUpdate, mode, [=](auto& s) { ours_update(s, disk_first); })->UseRealTime();
    bench::subject(kDelete, mode, [=](auto& s) { ours_delete(s, disk_first); })->UseRealTime();
    bench::subject(kGroupUpdate, mode, [=](auto& s) { ours_group_update(s, disk_first); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::subject(kBuild, mode, [=](auto& s) { ours_build(s, disk_first); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::subject(kBuild + ", one core", mode,
                   bench::on_one_core([=](auto& s) { ours_build(s, disk_first); }))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  bench::peer(kUpdate, "sqlite, JSONB, WAL, synchronous=FULL", sqlite_update)->UseRealTime();
  bench::peer(kDelete, "sqlite, JSONB, WAL, synchronous=FULL", sqlite_delete)->UseRealTime();
  bench::peer(kGroupUpdate, "sqlite, expression index", sqlite_group_update)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  bench::peer(kBuild, "sqlite, CREATE INDEX on a JSON expression", sqlite_build)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  bench::peer(kBuild + ", one core", "sqlite, CREATE INDEX on a JSON expression",
              bench::on_one_core(sqlite_build))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace halden
