// The collection beside SQLite over the same 200,000 user documents (the
// harness's corpus). Ours: a memory-mode collection with field indexes on
// "email" and "age"; SQLite: the documents as JSONB in "docs(id, body)" with
// expression indexes on body ->> '$.email' and body ->> '$.age', its page
// cache holding the whole database, reads inside one read transaction.
//
//   durable insert        one document per call, durable when it returns
//                         (ours: the log's group flush; SQLite: WAL mode,
//                         synchronous=FULL, one transaction per insert), both
//                         with the same index; beside the disk's raw flush
//                         rate. Also 8 threads inserting into one collection
//                         (SQLite: 8 connections to one database, taking
//                         turns to write through one mutex).
//   indexed find          equality on "email" (one match), documents returned
//   indexed find one      the same equality, the first match only
//   range + sort + limit  age in [a, a + 10), sorted by age, first 50
//   range + limit         age in [a, a + 10), any 50 of the matches
//   indexed count         age in [a, a + 10), counted
//   indexed + filter count  age equal to a and "status" (no index) "banned",
//                         counted
//   full-scan filter      two paths without an index ("status" and
//                         "stats.visits"), every match returned
//   count                 the same filter, counted
//   resident memory       a collection opened over the 200,000 documents
//                         (memory mode with and without the two indexes,
//                         disk-first with them), per 100,000, beside
//                         SQLite and beside the stored bytes themselves
//
// The indexed find runs with the caches as they come (ours: the default
// document cache, below the 200,000 documents; SQLite: a second connection
// with its default page cache) and warm (ours: the cache sized to the data
// and filled; SQLite: the page cache holding the whole database). The
// full-scan filter and the count also run on one core (every thread of the
// process pinned to one processor), beside SQLite pinned likewise.
//
// Both sides return what a caller can use: ours shared decoded documents,
// SQLite a copy of each row's body (its JSONB bytes, not even turned into
// text, which favours the peer). Both must agree on every answer's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "collection/btree_collection.h"
#include "collection/collection.h"
#include "harness.h"

namespace halden {
namespace {

using bench::Sqlite;

constexpr std::size_t kDocs = 200000;

// The filter on two paths without an index: about 1 in 50 documents.
constexpr const char* kFilter = R"({"status": "banned", "stats.visits": {"$gte": 900}})";
constexpr const char* kFilterSql =
    "body ->> '$.status' = 'banned' AND body ->> '$.stats.visits' >= 900";

void check(const Status& st, const char* what) {
  if (!st) bench::die(std::string(what) + ": " + st.error().to_string());
}

void write_index_metadata(const std::filesystem::path& dir) {
  IndexMetadata md;
  md.indexes.push_back({"email", "field", {"email"}, false, {}, {}, {}});
  md.indexes.push_back({"age", "field", {"age"}, false, {}, {}, {}});
  check(collection::write_index_metadata(dir / "users.idx", md), "index metadata");
}

std::shared_ptr<BTreeCollection> open_users(const std::filesystem::path& dir, bool disk_first) {
  StorageOptions o;
  o.disk_first = disk_first;
  o.auto_compact = false;
  auto c = BTreeCollection::open_resolved("users", dir, nullptr, nullptr, o, nullptr);
  if (!c) bench::die("opening the collection: " + c.error().to_string());
  return *c;
}

// A directory holding the corpus (`docs`: the harness's by default) as the
// collection "users" (record store and index metadata): the collection opens
// over it and builds its indexes.
void fill_users(const std::filesystem::path& dir, bool disk_first, bool indexes = true,
                const bench::Corpus* corpus = nullptr) {
  if (indexes) write_index_metadata(dir);
  StorageOptions o;
  o.disk_first = disk_first;
  o.auto_compact = false;
  auto store = BTreeStorage::open_with_options("users", dir, nullptr, o);
  if (!store) bench::die("opening the record store: " + store.error().to_string());
  const bench::Corpus& docs = corpus != nullptr ? *corpus : bench::corpus(kDocs);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!(*store)->insert(docs.id(i), docs.binary[i])) bench::die("filling the record store");
  }
  check((*store)->persist(), "persisting the record store");
}

// The collection the read rows share, built once per process: with its
// default document cache, or (warm) with the cache sized to the data and
// filled.
BTreeCollection& users(bool warm = false) {
  static std::once_flag once[2];
  static std::shared_ptr<BTreeCollection> both[2];
  std::shared_ptr<BTreeCollection>& c = both[warm];
  std::call_once(once[warm], [&c, warm] {
    static bench::BenchDir dirs[2];
    fill_users(dirs[warm].path(), false);
    c = open_users(dirs[warm].path(), false);
    if (!warm) return;
    c->doc_cache().resize(kDocs);
    for (std::uint64_t id = 1; id <= kDocs; ++id) {
      if (!c->load_doc_arc(id).value_or(nullptr)) bench::die("warming the document cache");
    }
  });
  return *c;
}

// SQLite over `docs` with the indexes ours has, cached whole.
std::unique_ptr<Sqlite> indexed_peer(const char* file, const bench::Corpus& docs) {
  auto db = std::make_unique<Sqlite>(bench::shared_dir() / file);
  db->load_docs(docs, Sqlite::Body::Jsonb);
  db->exec("CREATE INDEX docs_email ON docs(body ->> '$.email')");
  db->exec("CREATE INDEX docs_age ON docs(body ->> '$.age')");
  db->exec("ANALYZE");
  db->cache_whole_database();
  return db;
}

// SQLite with the same documents and indexes, built once per process.
Sqlite& peer_db() {
  static const std::unique_ptr<Sqlite> db = indexed_peer("collection_peer.sqlite", bench::corpus(kDocs));
  return *db;
}

// A second connection to the same database, with SQLite's default page cache.
Sqlite& peer_db_default_cache() {
  static Sqlite db(sqlite3_db_filename(peer_db().get(), "main"));
  return db;
}

// Rows a statement returns, each body copied out.
std::size_t sqlite_rows(bench::Statement& q) {
  std::size_t n = 0;
  while (q.step()) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.get(), 0));
    Bytes copy(p, p + sqlite3_column_bytes(q.get(), 0));
    benchmark::DoNotOptimize(copy);
    ++n;
  }
  q.reset();
  return n;
}

Json parse(const std::string& text) { return *json::parse(text); }

// ---- durable insert ---------------------------------------------------------------

const std::string kInsert = "durable insert, one document";
const std::string kInsert8 = "durable insert, 8 threads into one collection";

// Documents past the corpus (fresh e-mail addresses), without "_id".
Json fresh_doc(std::uint64_t n) {
  Json d = bench::user_doc(kDocs + n);
  d.as_object().remove("_id");
  d.as_object().remove("_version");
  return d;
}

// A run's target, shared by its threads: made by the first thread before the
// loops start (Google Benchmark starts every thread's loop together).
struct InsertTarget {
  std::unique_ptr<bench::BenchDir> dir;
  std::shared_ptr<BTreeCollection> collection;
  std::uint64_t flushes_before = 0;
};

void ours_insert(benchmark::State& state, bool disk_first) {
  static InsertTarget target;
  if (state.thread_index() == 0) {
    target.collection.reset();
    target.dir = std::make_unique<bench::BenchDir>();
    write_index_metadata(target.dir->path());
    target.collection = open_users(target.dir->path(), disk_first);
    target.flushes_before = target.collection->wal()->flush_count();
  }
  std::vector<Json> docs;
  for (std::uint64_t i = 0; i < 1024; ++i) docs.push_back(fresh_doc(i));
  std::size_t i = 0;
  for (auto _ : state) {
    if (!target.collection->insert(docs[i++ & 1023])) state.SkipWithError("an insert failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (state.thread_index() == 0 && state.threads() > 1) {
    // Inserts per group flush over this run (the other threads' last
    // flushes may still be running: an estimate).
    const double flushes =
        static_cast<double>(target.collection->wal()->flush_count() - target.flushes_before);
    char label[64];
    std::snprintf(label, sizeof label, "%.2f inserts per flush",
                  static_cast<double>(state.iterations()) * state.threads() / std::max(1.0, flushes));
    state.SetLabel(label);
  }
}

// SQLite as its experts make single inserts durable: WAL mode, synchronous=FULL.
std::unique_ptr<Sqlite> open_insert_peer(const std::filesystem::path& path) {
  auto db = std::make_unique<Sqlite>(path);
  db->exec("PRAGMA synchronous=FULL");
  db->exec("PRAGMA busy_timeout=60000");
  return db;
}

// One connection per thread, all to one database, one writer at a time.
void sqlite_insert(benchmark::State& state) {
  static std::mutex mu;
  static std::unique_ptr<bench::BenchDir> dir;
  bench::fresh_shared_sqlite(state, mu, dir, {"CREATE INDEX docs_email ON docs(body ->> '$.email')"});
  std::vector<std::string> texts;
  for (std::uint64_t i = 0; i < 1024; ++i) texts.push_back(json::write(fresh_doc(i)));
  std::unique_ptr<Sqlite> db;
  std::unique_ptr<bench::Statement> ins;
  std::size_t i = 0;
  for (auto _ : state) {
    if (!db) {  // inside the loop: the first thread's setup is done by now
      std::lock_guard lock(mu);
      db = open_insert_peer(dir->path() / "peer.sqlite");
      ins = std::make_unique<bench::Statement>(db->get(), "INSERT INTO docs(body) VALUES (jsonb(?))");
    }
    const std::string& t = texts[i++ & 1023];
    sqlite3_bind_text(ins->get(), 1, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    // Writers take turns in the process, as an application with one writer
    // at a time does: never through the busy handler's sleeps.
    std::lock_guard turn(mu);
    ins->run();
  }
  ins.reset();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- reads ------------------------------------------------------------------------

const std::string kFind = "indexed equality find, 200k docs";
const std::string kRange = "range + sort + limit 50, 200k docs";
const std::string kFindOne = "indexed equality find one, 200k docs";
const std::string kLimit = "range + limit 50 without sort, 200k docs";
const std::string kPage = "a page of 50 documents without a filter (browsing), 200k docs";
const std::string kPageNewest =
    "a page of 50 documents without a filter, newest first (the workbench's grid), 200k docs";
const std::string kIndexedCount = "indexed range count, 200k docs";
const std::string kMixedCount = "count, indexed equality and a path without an index, 200k docs";
const std::string kScan = "full-scan filter on two paths without an index, 200k docs";
const std::string kCount = "count with a filter on two paths without an index, 200k docs";

std::vector<std::uint64_t> random_ids(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> ids(1 << 14);
  for (auto& id : ids) id = 1 + rng() % kDocs;
  return ids;
}

std::string email_of(std::uint64_t id) { return "user" + std::to_string(id) + "@mail.example.org"; }

// The equality filters on "email" as a caller hands them over, built
// beforehand.
std::vector<Json> email_queries() {
  std::vector<Json> queries;
  for (std::uint64_t id : random_ids(7)) {
    Json q = Json::object();
    q.set("email", Json(email_of(id)));
    queries.push_back(std::move(q));
  }
  return queries;
}

void ours_find(benchmark::State& state, bool warm) {
  BTreeCollection& c = users(warm);
  const std::vector<Json> queries = email_queries();
  std::size_t i = 0;
  for (auto _ : state) {
    auto docs = c.find_with_options_arcs(queries[i++ & (queries.size() - 1)], {});
    if (!docs || docs->size() != 1) state.SkipWithError("not exactly one document");
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void ours_find_one(benchmark::State& state) {
  BTreeCollection& c = users();
  const std::vector<Json> queries = email_queries();
  std::size_t i = 0;
  for (auto _ : state) {
    auto doc = c.find_one(queries[i++ & (queries.size() - 1)]);
    if (!doc || !*doc) state.SkipWithError("no document");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// `sql` with the e-mail address bound: exactly one row.
void sqlite_by_email(benchmark::State& state, Sqlite& db, const char* sql) {
  bench::Statement q(db.get(), sql);
  const auto ids = random_ids(7);
  std::size_t i = 0;
  bench::ReadTransaction tx(db);
  for (auto _ : state) {
    const std::string e = email_of(ids[i++ & (ids.size() - 1)]);
    sqlite3_bind_text(q.get(), 1, e.data(), static_cast<int>(e.size()), SQLITE_TRANSIENT);
    if (sqlite_rows(q) != 1) state.SkipWithError("not exactly one row");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Ages are 18..77: ranges [a, a + 10) for a in 18..67.
std::vector<Json> age_ranges() {
  std::vector<Json> queries;
  for (int a = 18; a <= 67; ++a) {
    queries.push_back(
        parse("{\"age\":{\"$gte\":" + std::to_string(a) + ",\"$lt\":" + std::to_string(a + 10) + "}}"));
  }
  return queries;
}

// 50 documents of each age range.
void ours_age_range(benchmark::State& state, const FindOptions& o) {
  BTreeCollection& c = users();
  const std::vector<Json> queries = age_ranges();
  std::size_t i = 0;
  for (auto _ : state) {
    auto docs = c.find_with_options_arcs(queries[i++ % queries.size()], o);
    if (!docs || docs->size() != 50) state.SkipWithError("not 50 documents");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// `sql` with the range's bounds bound: 50 rows.
void sqlite_age_range(benchmark::State& state, const char* sql) {
  Sqlite& db = peer_db();
  bench::Statement q(db.get(), sql);
  bench::ReadTransaction tx(db);
  int a = 18;
  for (auto _ : state) {
    sqlite3_bind_int(q.get(), 1, a);
    sqlite3_bind_int(q.get(), 2, a + 10);
    if (sqlite_rows(q) != 50) state.SkipWithError("not 50 rows");
    a = a == 67 ? 18 : a + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Pages of 50 documents in id order, as a browser of the collection asks for
// them: the first page, then pages from every part of the collection.
constexpr std::uint64_t kPageStarts[] = {0, 50, 100, 150, 200, 25000, 100000, 199950};

BTreeCollection& disk_first_users() {
  static std::once_flag once;
  static std::shared_ptr<BTreeCollection> c;
  std::call_once(once, [] {
    static bench::BenchDir dir;
    fill_users(dir.path(), true);
    c = open_users(dir.path(), true);
  });
  return *c;
}

// Pages in ascending id order, or (`newest_first`) sorted on "_id"
// descending, as the workbench's grid asks for them.
void ours_page(benchmark::State& state, bool disk_first, bool newest_first = false) {
  BTreeCollection& c = disk_first ? disk_first_users() : users();
  const Json all = Json::object();
  std::optional<SortSpec> sort;
  if (newest_first) sort = SortSpec{{"_id", SortOrder::Desc}};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t skip = kPageStarts[i++ % std::size(kPageStarts)];
    auto docs = c.find_with_options_arcs(all, FindOptions{sort, skip, 50});
    const std::uint64_t first = newest_first ? kDocs - skip : skip + 1;
    if (!docs || docs->size() != 50 || (*docs)[0]->get("_id")->as_u64() != first) {
      state.SkipWithError("not the page asked for");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void sqlite_page(benchmark::State& state, bool newest_first = false) {
  Sqlite& db = peer_db();
  bench::Statement q(db.get(), newest_first
                                   ? "SELECT body FROM docs ORDER BY id DESC LIMIT 50 OFFSET ?"
                                   : "SELECT body FROM docs ORDER BY id LIMIT 50 OFFSET ?");
  bench::ReadTransaction tx(db);
  std::size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q.get(), 1,
                       static_cast<sqlite3_int64>(kPageStarts[i++ % std::size(kPageStarts)]));
    if (sqlite_rows(q) != 50) state.SkipWithError("not 50 rows");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- filtered pages -----------------------------------------------------------
//
// The workbench's grid with a filter: sort {"_id": -1}, skip page x 50, limit
// 50, beside SQLite's WHERE ... ORDER BY rowid DESC LIMIT 50 OFFSET .... The
// documents are the harness's users with one more member, "n" (the id less
// one, no index), in both record-store modes (disk-first compressed), with
// the indexes on "email" and "age". The filters: every document ("n" >= 0),
// about half of them ("active", spread over the ids), the 100 oldest ("n" <
// 100: a page newest first must pass over all the others), and the same
// shapes on the indexed "age" (every document, and one age of sixty), where
// the index gives candidates. The selective filter's page is set beside its
// count, the full pass the grid runs with each page.

struct FilteredPage {
  const char* what;
  const char* filter;
  const char* sql;  // the WHERE clause
  std::uint64_t skip;
};

const FilteredPage kFilteredPages[] = {
    {"every document matches", R"({"n": {"$gte": 0}})", "body ->> '$.n' >= 0", 0},
    {"every document matches, page 100", R"({"n": {"$gte": 0}})", "body ->> '$.n' >= 0", 5000},
    {"half match", R"({"active": true})", "body ->> '$.active' = 1", 0},
    {"half match, page 100", R"({"active": true})", "body ->> '$.active' = 1", 5000},
    {"the 100 oldest match", R"({"n": {"$lt": 100}})", "body ->> '$.n' < 100", 0},
    {"every document matches, indexed field", R"({"age": {"$gte": 18}})", "body ->> '$.age' >= 18", 0},
    {"every document matches, indexed field, page 100", R"({"age": {"$gte": 18}})",
     "body ->> '$.age' >= 18", 5000},
    {"one age of sixty, indexed field", R"({"age": 30})", "body ->> '$.age' = 30", 0},
};

std::string filtered_page_group(const FilteredPage& p) {
  return std::string("a filtered page of 50, newest first: ") + p.what + ", 200k docs";
}
const std::string kOldestCount = "count of the 100 oldest (the page's full pass), 200k docs";

const bench::Corpus& numbered_corpus() {
  static const bench::Corpus docs = bench::make_corpus(kDocs, [](std::uint64_t id) {
    Json d = bench::user_doc(id);
    d.set("n", Json(static_cast<unsigned long long>(id - 1)));
    return d;
  });
  return docs;
}

BTreeCollection& numbered_users(bool disk_first) {
  static std::once_flag once[2];
  static std::shared_ptr<BTreeCollection> both[2];
  std::call_once(once[disk_first], [disk_first] {
    static bench::BenchDir dirs[2];
    fill_users(dirs[disk_first].path(), disk_first, true, &numbered_corpus());
    both[disk_first] = open_users(dirs[disk_first].path(), disk_first);
  });
  return *both[disk_first];
}

Sqlite& numbered_peer() {
  static const std::unique_ptr<Sqlite> db = indexed_peer("numbered_peer.sqlite", numbered_corpus());
  return *db;
}

std::string filtered_page_sql(const FilteredPage& p) {
  return std::string("SELECT body FROM docs WHERE ") + p.sql + " ORDER BY id DESC LIMIT 50 OFFSET ?";
}

// The page's first id and size as SQLite answers: what both sides must give.
std::pair<std::int64_t, std::size_t> expected_page(const FilteredPage& p) {
  bench::Statement q(numbered_peer().get(),
                     std::string("SELECT id FROM docs WHERE ") + p.sql + " ORDER BY id DESC LIMIT 50 OFFSET ?");
  sqlite3_bind_int64(q.get(), 1, static_cast<sqlite3_int64>(p.skip));
  std::int64_t first = 0;
  std::size_t n = 0;
  while (q.step()) {
    if (n++ == 0) first = sqlite3_column_int64(q.get(), 0);
  }
  return {first, n};
}

void ours_filtered_page(benchmark::State& state, const FilteredPage& p, bool disk_first) {
  BTreeCollection& c = numbered_users(disk_first);
  const auto [first, size] = expected_page(p);
  const Json filter = parse(p.filter);
  const FindOptions o{SortSpec{{"_id", SortOrder::Desc}}, p.skip, 50};
  for (auto _ : state) {
    auto docs = c.find_with_options_arcs(filter, o);
    if (!docs || docs->size() != size ||
        (size > 0 && static_cast<std::int64_t>(*(*docs)[0]->get("_id")->as_u64()) != first)) {
      state.SkipWithError("not the page asked for");
    }
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void sqlite_filtered_page(benchmark::State& state, const FilteredPage& p) {
  Sqlite& db = numbered_peer();
  const std::size_t size = expected_page(p).second;
  bench::Statement q(db.get(), filtered_page_sql(p));
  bench::ReadTransaction tx(db);
  for (auto _ : state) {
    sqlite3_bind_int64(q.get(), 1, static_cast<sqlite3_int64>(p.skip));
    if (sqlite_rows(q) != size) state.SkipWithError("not the page asked for");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

constexpr const char* kOldest = R"({"n": {"$lt": 100}})";

void ours_oldest_count(benchmark::State& state, bool disk_first) {
  BTreeCollection& c = numbered_users(disk_first);
  const Json filter = parse(kOldest);
  for (auto _ : state) {
    auto n = c.count_matching(filter);
    if (!n || *n != 100) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void sqlite_oldest_count(benchmark::State& state) {
  Sqlite& db = numbered_peer();
  bench::Statement q(db.get(), "SELECT count(*) FROM docs WHERE body ->> '$.n' < 100");
  bench::ReadTransaction tx(db);
  for (auto _ : state) {
    q.step();
    if (sqlite3_column_int64(q.get(), 0) != 100) state.SkipWithError("wrong count");
    q.reset();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Counts with one parameter, the age a (18..67), as SQLite gives them: the
// answers both sides must give.
const char* const kRangeCountSql =
    "SELECT count(*) FROM docs WHERE body ->> '$.age' >= ?1 AND body ->> '$.age' < ?1 + 10";
const char* const kMixedCountSql =
    "SELECT count(*) FROM docs WHERE body ->> '$.age' = ?1 AND body ->> '$.status' = 'banned'";

std::int64_t peer_count(bench::Statement& q, int a) {
  sqlite3_bind_int(q.get(), 1, a);
  q.step();
  const std::int64_t n = sqlite3_column_int64(q.get(), 0);
  q.reset();
  return n;
}

std::vector<std::int64_t> expected_counts(const char* sql) {
  bench::Statement q(peer_db().get(), sql);
  std::vector<std::int64_t> out;
  for (int a = 18; a <= 67; ++a) out.push_back(peer_count(q, a));
  return out;
}

void ours_count_by_age(benchmark::State& state, const char* sql, const std::vector<Json>& queries) {
  BTreeCollection& c = users();
  const std::vector<std::int64_t> want = expected_counts(sql);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % queries.size();
    auto n = c.count_matching(queries[k]);
    if (!n || static_cast<std::int64_t>(*n) != want[k]) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void sqlite_count_by_age(benchmark::State& state, const char* sql) {
  Sqlite& db = peer_db();
  const std::vector<std::int64_t> want = expected_counts(sql);
  bench::Statement q(db.get(), sql);
  bench::ReadTransaction tx(db);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % want.size();
    if (peer_count(q, 18 + static_cast<int>(k)) != want[k]) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void ours_range_count(benchmark::State& state) {
  static const std::vector<Json> queries = age_ranges();
  ours_count_by_age(state, kRangeCountSql, queries);
}

void ours_mixed_count(benchmark::State& state) {
  static const std::vector<Json> queries = [] {
    std::vector<Json> out;
    for (int a = 18; a <= 67; ++a) {
      out.push_back(parse("{\"age\":" + std::to_string(a) + ",\"status\":\"banned\"}"));
    }
    return out;
  }();
  ours_count_by_age(state, kMixedCountSql, queries);
}

std::int64_t expected_matches() {
  static const std::int64_t n =
      peer_db().scalar(std::string("SELECT count(*) FROM docs WHERE ") + kFilterSql);
  return n;
}

void ours_scan(benchmark::State& state) {
  BTreeCollection& c = users();
  const std::int64_t want = expected_matches();
  const Json q = parse(kFilter);
  for (auto _ : state) {
    auto docs = c.find_with_options_arcs(q, {});
    if (!docs || static_cast<std::int64_t>(docs->size()) != want) state.SkipWithError("wrong match count");
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

void sqlite_scan(benchmark::State& state) {
  Sqlite& db = peer_db();
  const std::int64_t want = expected_matches();
  bench::Statement q(db.get(), std::string("SELECT body FROM docs WHERE ") + kFilterSql);
  bench::ReadTransaction tx(db);
  for (auto _ : state) {
    if (static_cast<std::int64_t>(sqlite_rows(q)) != want) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

void ours_count(benchmark::State& state) {
  BTreeCollection& c = users();
  const std::int64_t want = expected_matches();
  const Json q = parse(kFilter);
  for (auto _ : state) {
    auto n = c.count_matching(q);
    if (!n || static_cast<std::int64_t>(*n) != want) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

void sqlite_count(benchmark::State& state) {
  Sqlite& db = peer_db();
  const std::int64_t want = expected_matches();
  bench::Statement q(db.get(), std::string("SELECT count(*) FROM docs WHERE ") + kFilterSql);
  bench::ReadTransaction tx(db);
  for (auto _ : state) {
    q.step();
    if (sqlite3_column_int64(q.get(), 0) != want) state.SkipWithError("wrong count");
    q.reset();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

// ---- resident memory -----------------------------------------------------------

const std::string kMemory = "resident memory of an open collection, 200k docs";

std::shared_ptr<void> hold_collection(bool disk_first, bool indexes) {
  struct Held {
    bench::BenchDir dir;
    std::shared_ptr<BTreeCollection> c;
  };
  auto held = std::make_shared<Held>();
  fill_users(held->dir.path(), disk_first, indexes);
  malloc_trim(0);
  held->c = open_users(held->dir.path(), disk_first);
  return held;
}

std::shared_ptr<void> hold_peer(const bench::Corpus& docs) {
  struct Held {
    bench::BenchDir dir;
    std::unique_ptr<Sqlite> db;
  };
  auto held = std::make_shared<Held>();
  held->db = std::make_unique<Sqlite>(held->dir / "peer.sqlite");
  held->db->load_docs(docs, Sqlite::Body::Jsonb);
  held->db->exec("CREATE INDEX docs_email ON docs(body ->> '$.email')");
  held->db->exec("CREATE INDEX docs_age ON docs(body ->> '$.age')");
  held->db->cache_whole_database();
  return held;
}

void stored_bytes(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    total = 0;
    for (const Bytes& b : bench::corpus(kDocs).binary) total += static_cast<double>(b.size());
  }
  state.counters[bench::kRssCounter] = benchmark::Counter(
      total * 100000.0 / kDocs, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters[bench::kAnonCounter] = state.counters[bench::kRssCounter];
}

[[maybe_unused]] const bool kRegistered = [] {
  bench::subject(kInsert, "collection, memory mode", [](auto& s) { ours_insert(s, false); })->UseRealTime();
  bench::subject(kInsert, "collection, disk-first", [](auto& s) { ours_insert(s, true); })->UseRealTime();
  bench::peer(kInsert, "sqlite, JSONB, WAL, synchronous=FULL", sqlite_insert)->UseRealTime();
  bench::peer(kInsert, "disk: raw flush rate (4 KiB)", [](auto& s) { bench::raw_flush_rate(s); })
      ->UseRealTime();
  bench::subject(kInsert8, "collection, memory mode", [](auto& s) { ours_insert(s, false); })
      ->Threads(8)
      ->UseRealTime();
  bench::peer(kInsert8, "sqlite, 8 connections, one writer at a time", sqlite_insert)->Threads(8)->UseRealTime();

  // Rates in wall-clock time throughout: the parallel rows use more than the
  // calling thread.
  const char* const find_sql = "SELECT body FROM docs WHERE body ->> '$.email' = ?";
  bench::subject(kFind, "collection find, default cache", [](auto& s) { ours_find(s, false); })
      ->UseRealTime();
  bench::subject(kFind, "collection find, cache holding every document", [](auto& s) { ours_find(s, true); })
      ->UseRealTime();
  bench::peer(kFind, "sqlite, expression index", [=](auto& s) { sqlite_by_email(s, peer_db(), find_sql); })
      ->UseRealTime();
  bench::peer(kFind, "sqlite, expression index, default page cache",
              [=](auto& s) { sqlite_by_email(s, peer_db_default_cache(), find_sql); })
      ->UseRealTime();
  bench::subject(kRange, "collection find", [](auto& s) {
    ours_age_range(s, FindOptions{SortSpec{{"age", SortOrder::Asc}}, std::nullopt, 50});
  })->UseRealTime();
  bench::peer(kRange, "sqlite, expression index", [](auto& s) {
    sqlite_age_range(s,
                     "SELECT body FROM docs WHERE body ->> '$.age' >= ? AND body ->> '$.age' < ? "
                     "ORDER BY body ->> '$.age' LIMIT 50");
  })->UseRealTime();
  bench::subject(kFindOne, "collection find one", ours_find_one)->UseRealTime();
  bench::peer(kFindOne, "sqlite, expression index, LIMIT 1", [](auto& s) {
    sqlite_by_email(s, peer_db(), "SELECT body FROM docs WHERE body ->> '$.email' = ? LIMIT 1");
  })->UseRealTime();
  bench::subject(kLimit, "collection find", [](auto& s) {
    ours_age_range(s, FindOptions{std::nullopt, std::nullopt, 50});
  })->UseRealTime();
  bench::peer(kLimit, "sqlite, expression index", [](auto& s) {
    sqlite_age_range(s, "SELECT body FROM docs WHERE body ->> '$.age' >= ? AND body ->> '$.age' < ? LIMIT 50");
  })->UseRealTime();
  bench::subject(kPage, "collection find, memory mode", [](auto& s) {
    ours_page(s, false);
  })->UseRealTime();
  bench::subject(kPage, "collection find, disk-first", [](auto& s) {
    ours_page(s, true);
  })->UseRealTime();
  bench::peer(kPage, "sqlite, rowid order, LIMIT and OFFSET", [](auto& s) {
    sqlite_page(s);
  })->UseRealTime();
  bench::subject(kPageNewest, "collection find, memory mode", [](auto& s) {
    ours_page(s, false, true);
  })->UseRealTime();
  bench::subject(kPageNewest, "collection find, disk-first", [](auto& s) {
    ours_page(s, true, true);
  })->UseRealTime();
  bench::peer(kPageNewest, "sqlite, rowid order descending, LIMIT and OFFSET", [](auto& s) {
    sqlite_page(s, true);
  })->UseRealTime();
  // Each filtered page in both modes beside SQLite, in parallel and on one
  // core, and the selective filter's count likewise.
  using Row = std::function<void(benchmark::State&)>;
  for (const FilteredPage& p : kFilteredPages) {
    for (const bool one_core : {false, true}) {
      const std::string group = filtered_page_group(p) + (one_core ? ", one core" : "");
      auto maybe_one_core = [one_core](Row fn) { return one_core ? bench::on_one_core(std::move(fn)) : fn; };
      bench::subject(group, "collection find, memory mode",
                     maybe_one_core([&p](auto& s) { ours_filtered_page(s, p, false); }))
          ->UseRealTime();
      bench::subject(group, "collection find, disk-first",
                     maybe_one_core([&p](auto& s) { ours_filtered_page(s, p, true); }))
          ->UseRealTime();
      bench::peer(group, "sqlite, ORDER BY rowid DESC, LIMIT and OFFSET",
                  maybe_one_core([&p](auto& s) { sqlite_filtered_page(s, p); }))
          ->UseRealTime();
    }
  }
  for (const bool one_core : {false, true}) {
    auto maybe_one_core = [one_core](Row fn) { return one_core ? bench::on_one_core(std::move(fn)) : fn; };
    const std::string group = kOldestCount + (one_core ? ", one core" : "");
    bench::subject(group, "collection count, memory mode",
                   maybe_one_core([](auto& s) { ours_oldest_count(s, false); }))
        ->UseRealTime();
    bench::subject(group, "collection count, disk-first",
                   maybe_one_core([](auto& s) { ours_oldest_count(s, true); }))
        ->UseRealTime();
    bench::peer(group, "sqlite", maybe_one_core(sqlite_oldest_count))->UseRealTime();
  }
  bench::subject(kIndexedCount, "collection count", ours_range_count)->UseRealTime();
  bench::peer(kIndexedCount, "sqlite, expression index",
              [](auto& s) { sqlite_count_by_age(s, kRangeCountSql); })
      ->UseRealTime();
  bench::subject(kMixedCount, "collection count", ours_mixed_count)->UseRealTime();
  bench::peer(kMixedCount, "sqlite, expression index",
              [](auto& s) { sqlite_count_by_age(s, kMixedCountSql); })
      ->UseRealTime();
  bench::subject(kScan, "collection find (parallel filter)", ours_scan)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  bench::peer(kScan, "sqlite", sqlite_scan)->Unit(benchmark::kMillisecond)->UseRealTime();
  bench::subject(kCount, "collection count (parallel)", ours_count)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  bench::peer(kCount, "sqlite", sqlite_count)->Unit(benchmark::kMillisecond)->UseRealTime();
  using Fn = void (*)(benchmark::State&);
  for (const auto& [group, name, ours, peer] :
       {std::tuple{kScan, "collection find", Fn{ours_scan}, Fn{sqlite_scan}},
        std::tuple{kCount, "collection count", Fn{ours_count}, Fn{sqlite_count}}}) {
    bench::subject(group + ", one core", name, bench::on_one_core(ours))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::peer(group + ", one core", "sqlite", bench::on_one_core(peer))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }

  bench::rss_row(kMemory, "collection, memory mode, two indexes", bench::Role::Subject, kDocs,
                 [](const bench::Corpus&) { return hold_collection(false, true); });
  bench::rss_row(kMemory, "collection, memory mode, no index", bench::Role::Subject, kDocs,
                 [](const bench::Corpus&) { return hold_collection(false, false); });
  bench::rss_row(kMemory, "collection, disk-first, two indexes", bench::Role::Subject, kDocs,
                 [](const bench::Corpus&) { return hold_collection(true, true); });
  bench::rss_row(kMemory, "sqlite, JSONB, two indexes, cache sized to the data", bench::Role::Peer, kDocs,
                 hold_peer);
  // The yardstick of the memory goal: the stored bytes themselves, counted.
  bench::row(kMemory, "the documents' stored bytes", bench::Role::Peer, stored_bytes)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace halden
