// The aggregation pipeline beside SQLite over the same 200,000 user documents
// (the harness's corpus). Ours: a database handle whose collection "users" is
// in memory mode, its document cache holding every document (sized to the
// data and warmed, as a deployment that aggregates over a collection would
// size it). SQLite: the documents as JSONB in "docs(id, body)", its page cache
// holding the whole database, one read transaction, prepared statements; the
// same work in SQL with ->> extraction, GROUP BY and window functions.
//
// Beside them, the rows a user meets with the caches as they come: ours a
// second handle whose document cache keeps its default capacity (below the
// 200,000 documents), SQLite a second connection with its default page cache.
// And the handle's rows on one core (every thread of the process pinned to
// one processor), beside the same SQLite rows pinned likewise.
//
//   match + group   {"active": true}, then "_id": "$status" with "$sum" of
//                   "balance" and "$avg" of "age" (five groups)
//   sort + limit    "$sort" on "stats.score" descending, "$limit" 50
//   window          "$setWindowFields" per "status", sorted by "created_at",
//                   a moving "$avg" of "balance" over the row and the two
//                   before it; every document returned with the new field
//   project         three computed fields ("$toUpper" of "name", "$add" of
//                   "balance" and "stats.score", "$year" of "created_at")
//
// Both sides return what a caller can use: ours owned JSON documents, SQLite a
// copy of each row (the JSONB bytes of the documents, the values of the
// groups). Both must agree on the number of results.
//
// Rows of ours per comparison:
//   - the handle's aggregate (`Halden::aggregate`), which must take the path
//     the row names (general: the whole collection or the leading "$match"'s
//     documents, then the executor; streaming: the group over the records);
//   - for the group, also the general path as it would run it (the find of
//     the leading "$match", then the executor), which the handle leaves to
//     the streaming group;
//   - the executor alone over the documents that find returned (fetched once
//     beforehand), which isolates the stages' own cost from the collection's.
//
// Run: halden_db_bench --benchmark_filter='pipeline'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collection/btree_collection.h"
#include "engine/engine.h"
#include "harness.h"
#include "pipeline/pipeline.h"

namespace halden {
namespace {

using bench::Sqlite;

constexpr std::size_t kDocs = 200000;

Json parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) bench::die("bench JSON: " + v.error().to_string());
  return std::move(*v);
}

// A database, built once per process: its collection's cache holding every
// document (warm), or as the handle opened it (default capacity, empty).
// The directory outlives the handle (members are destroyed in reverse order).
struct Users {
  bench::BenchDir dir;
  std::shared_ptr<Halden> db;
  std::shared_ptr<BTreeCollection> collection;
};

Users& users(bool warm = true) {
  static std::once_flag once[2];
  static Users both[2];
  Users& u = both[warm];
  std::call_once(once[warm], [&u, warm] {
    // The record store is filled directly, then opened by the handle.
    (void)bench::stored_collection("users", u.dir.path(), bench::corpus(kDocs));
    auto db = Halden::open(u.dir.path());
    if (!db) bench::die("opening the database: " + db.error().to_string());
    u.db = std::move(*db);
    auto c = u.db->get_or_create_collection("users");
    if (!c) bench::die("opening users: " + c.error().to_string());
    u.collection = std::move(*c);
    if (!warm) return;
    u.collection->doc_cache().resize(kDocs);
    for (std::uint64_t id = 1; id <= kDocs; ++id) {
      if (!u.collection->load_doc_arc(id).value_or(nullptr)) bench::die("warming the document cache");
    }
  });
  return u;
}

Sqlite& peer_db() {
  return bench::filled_sqlite(Sqlite::Body::Jsonb, kDocs);
}

// A second connection to the same database, with SQLite's default page cache.
Sqlite& peer_db_default_cache() {
  static Sqlite db(sqlite3_db_filename(peer_db().get(), "main"));
  return db;
}

// The rows use no "$lookup": no collection is ever asked for.
const auto no_database = [](std::string_view name) -> Result<std::shared_ptr<BTreeCollection>> {
  return fail(Error::CollectionNotFound(std::string(name)));
};

struct Parsed {
  pipeline::Pipeline pipeline;
  bool has_leading = false;  // the first stage is a "$match"
  Json leading = Json::object();
};

Parsed parsed(const char* text) {
  auto p = pipeline::Pipeline::parse(parse(text));
  if (!p) bench::die("pipeline: " + p.error().to_string());
  Parsed out{std::move(*p)};
  if (!out.pipeline.stages.empty()) {
    if (const auto* m = std::get_if<pipeline::stage::Match>(&out.pipeline.stages[0])) {
      out.has_leading = true;
      out.leading = m->filter;
    }
  }
  return out;
}

std::size_t run(const Parsed& p, SharedDocs docs) {
  auto out = p.pipeline.execute_from_arcs(p.has_leading ? 1 : 0, std::move(docs), no_database,
                                          {.whole_collection = !p.has_leading, .index_group = {}});
  if (!out) bench::die("aggregate: " + out.error().to_string());
  benchmark::DoNotOptimize(out->data());
  return out->size();
}

SharedDocs fetch(BTreeCollection& c, const Parsed& p) {
  auto docs = c.find_with_options_arcs(p.leading, {});
  if (!docs) bench::die("find: " + docs.error().to_string());
  return std::move(*docs);
}

// The handle's aggregate, which must take the path `want_path`.
void ours_handle(benchmark::State& state, const char* pipeline_text, std::size_t want,
                 Halden::AggregatePath want_path, bool warm = true) {
  Users& u = users(warm);
  const Json pipeline = parse(pipeline_text);
  for (auto _ : state) {
    Halden::AggregatePath took{};
    auto out = u.db->aggregate("users", pipeline, &took);
    if (!out) bench::die("aggregate: " + out.error().to_string());
    benchmark::DoNotOptimize(out->data());
    if (out->size() != want) state.SkipWithError("wrong result count");
    if (took != want_path) state.SkipWithError("the handle took another path");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

// The general path as the handle runs it: the leading "$match" (when there is
// one) is the find's filter, the other stages run over the found documents.
void ours_general_path(benchmark::State& state, const char* pipeline_text, std::size_t want,
                       bool warm = true) {
  BTreeCollection& c = *users(warm).collection;
  const Parsed p = parsed(pipeline_text);
  for (auto _ : state) {
    if (run(p, fetch(c, p)) != want) state.SkipWithError("wrong result count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

// The executor alone, over the found documents (fetched once, outside the
// timing): what the pipeline's own stages cost.
void ours_executor(benchmark::State& state, const char* pipeline_text, std::size_t want) {
  BTreeCollection& c = *users().collection;
  const Parsed p = parsed(pipeline_text);
  const SharedDocs found = fetch(c, p);
  for (auto _ : state) {
    if (run(p, found) != want) state.SkipWithError("wrong result count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

// Rows of a statement, every column copied out.
std::size_t sqlite_rows(bench::Statement& q) {
  std::size_t n = 0;
  const int columns = sqlite3_column_count(q.get());
  while (q.step()) {
    for (int i = 0; i < columns; ++i) {
      if (sqlite3_column_type(q.get(), i) == SQLITE_BLOB) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.get(), i));
        Bytes copy(p, p + sqlite3_column_bytes(q.get(), i));
        benchmark::DoNotOptimize(copy.data());
      } else {
        benchmark::DoNotOptimize(sqlite3_column_double(q.get(), i));
      }
    }
    ++n;
  }
  q.reset();
  return n;
}

void peer(benchmark::State& state, const char* sql, std::size_t want, bool warm = true) {
  Sqlite& db = warm ? peer_db() : peer_db_default_cache();
  bench::Statement q(db.get(), sql);
  bench::ReadTransaction tx(db);
  for (auto _ : state) {
    if (sqlite_rows(q) != want) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

struct Row {
  const char* group;
  const char* pipeline;
  const char* sql;
  std::size_t results;
  Halden::AggregatePath path;  // the handle's
};

const Row kRows[] = {
    {"pipeline: $match + $group ($sum, $avg) by a 5-value key, 200k docs",
     R"([{"$match": {"active": true}},
         {"$group": {"_id": "$status", "total": {"$sum": "$balance"}, "mean_age": {"$avg": "$age"}}}])",
     "SELECT body ->> '$.status', sum(body ->> '$.balance'), avg(body ->> '$.age') FROM docs "
     "WHERE body ->> '$.active' = 1 GROUP BY 1",
     5, Halden::AggregatePath::Streaming},
    {"pipeline: $sort + $limit 50, 200k docs",
     R"([{"$sort": {"stats.score": -1}}, {"$limit": 50}])",
     "SELECT body FROM docs ORDER BY body ->> '$.stats.score' DESC LIMIT 50", 50,
     Halden::AggregatePath::General},
    {"pipeline: $setWindowFields moving $avg over a sorted partition, 200k docs",
     R"([{"$setWindowFields": {"partitionBy": "$status", "sortBy": {"created_at": 1},
         "output": {"ma": {"$avg": "$balance", "window": {"documents": [-2, 0]}}}}}])",
     "SELECT jsonb_set(body, '$.ma', avg(body ->> '$.balance') OVER (PARTITION BY body ->> "
     "'$.status' ORDER BY body ->> '$.created_at' ROWS BETWEEN 2 PRECEDING AND CURRENT ROW)) "
     "FROM docs",
     kDocs, Halden::AggregatePath::General},
    {"pipeline: $project of 3 computed fields, 200k docs",
     R"([{"$project": {"name_upper": {"$toUpper": "$name"},
                       "total": {"$add": ["$balance", "$stats.score"]},
                       "year": {"$year": "$created_at"}}}])",
     "SELECT jsonb_object('_id', id, 'name_upper', upper(body ->> '$.name'), 'total', "
     "(body ->> '$.balance') + (body ->> '$.stats.score'), 'year', "
     "CAST(substr(body ->> '$.created_at', 1, 4) AS INTEGER)) FROM docs",
     kDocs, Halden::AggregatePath::General},
};

[[maybe_unused]] const bool kRegistered = [] {
  for (const Row& r : kRows) {
    const bool general = r.path == Halden::AggregatePath::General;
    bench::subject(r.group,
                   general ? "handle's aggregate (general path)"
                           : "handle's aggregate (streaming group)",
                   [r](benchmark::State& s) { ours_handle(s, r.pipeline, r.results, r.path); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (!general) {
      bench::subject(r.group, "find + executor (general path)",
                     [r](benchmark::State& s) { ours_general_path(s, r.pipeline, r.results); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    bench::subject(r.group, "executor over the found documents",
                   [r](benchmark::State& s) { ours_executor(s, r.pipeline, r.results); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::peer(r.group, "sqlite, JSONB", [r](benchmark::State& s) { peer(s, r.sql, r.results); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    // The caches as they come.
    const std::string cold = std::string(r.group) + ", default cache";
    bench::subject(cold, general ? "handle's aggregate (general path)" : "handle's aggregate (streaming group)",
                   [r](benchmark::State& s) { ours_handle(s, r.pipeline, r.results, r.path, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (!general) {
      bench::subject(cold, "find + executor (general path)",
                     [r](benchmark::State& s) { ours_general_path(s, r.pipeline, r.results, false); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    bench::peer(cold, "sqlite, JSONB, default page cache",
                [r](benchmark::State& s) { peer(s, r.sql, r.results, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    // One core: the warm rows pinned.
    const std::string one = std::string(r.group) + ", one core";
    bench::subject(one, general ? "handle's aggregate (general path)" : "handle's aggregate (streaming group)",
                   bench::on_one_core([r](benchmark::State& s) { ours_handle(s, r.pipeline, r.results, r.path); }))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::peer(one, "sqlite, JSONB",
                bench::on_one_core([r](benchmark::State& s) { peer(s, r.sql, r.results); }))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace halden
