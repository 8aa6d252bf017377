// Time-series aggregation beside SQLite over the same 1,000,000 time-stamped
// trades: {"sym": one of 20 symbols, "venue": "X" or "Y", "t": an RFC 3339
// time within one day (every minute ending in 3 left empty), "price", "vol"}.
// Ours: a memory-mode collection with an index on "venue" and an empty
// document cache (a collection just opened), each row doing what the
// aggregation entry does for its pipeline. SQLite: the documents as JSONB in
// "ts(id, body)", its page cache holding the whole database, one read
// transaction, prepared statements.
//
//   streaming group   "$group" by "sym" with "$sum" of "price", "$avg" of
//                     "vol" and "$max" of "price", over the whole collection
//                     and after a "$match" on the indexed "venue" (half the
//                     documents): the streaming group fed the stored bytes;
//                     SQL GROUP BY over JSONB
//   date histogram    1-minute buckets over the day with min_doc_count 0
//                     (1,440 buckets, 144 of them filled), streamed; SQL: a
//                     GROUP BY of the minute label and a recursive series of
//                     minutes LEFT JOINed to it
//   candles           "$ohlcv" by symbol and 5 minutes (5,760 candles) on the
//                     general path (find + executor); SQL: high, low, volume
//                     and count by GROUP BY, open and close as the bare
//                     columns of min(t) and max(t)
//   densify + fill    100 hourly series of 1,000 hours with 10% of the hours
//                     missing: "$densify" by hour per series, then "$fill"
//                     linear, over the documents in memory; rows (documents
//                     out) per second. SQL over the same documents as JSONB:
//                     a recursive series of hours per series merged with the
//                     rows, the neighbours' times and values by window
//                     functions (packed as t * 128 + v), then interpolated
//
// Run: halden_db_bench --benchmark_filter='time series'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "collection/btree_collection.h"
#include "harness.h"
#include "pipeline/pipeline.h"
#include "pipeline/streaming_group.h"
#include "storage/codec.h"

namespace halden {
namespace {

using bench::Sqlite;

constexpr std::size_t kTrades = 1000000;
constexpr int kSymbols = 20;

Json parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) bench::die("bench JSON: " + v.error().to_string());
  return std::move(*v);
}

// "2024-03-01T<hh>:<mm>:<ss>.<mmm>Z" for a millisecond of the day.
std::string time_of(std::uint64_t ms_of_day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-03-01T%02u:%02u:%02u.%03uZ",
                static_cast<unsigned>(ms_of_day / 3600000), static_cast<unsigned>(ms_of_day / 60000 % 60),
                static_cast<unsigned>(ms_of_day / 1000 % 60), static_cast<unsigned>(ms_of_day % 1000));
  return buf;
}

const bench::Corpus& trades() {
  static std::once_flag once;
  static bench::Corpus c;
  std::call_once(once, [] {
    std::mt19937_64 rng(42);
    c.binary.reserve(kTrades);
    c.text.reserve(kTrades);
    for (std::size_t i = 0; i < kTrades; ++i) {
      std::uint64_t ms = rng() % 86400000;
      if (ms / 60000 % 10 == 3) ms += 60000;  // minutes ending in 3 stay empty
      JsonObject o;
      o.set("sym", Json("S" + std::to_string(rng() % kSymbols)));
      o.set("venue", Json(rng() % 2 ? "X" : "Y"));
      o.set("t", Json(time_of(ms)));
      o.set("price", Json::from_f64(100.0 + static_cast<double>(rng() % 10000) / 100));
      o.set("vol", Json(static_cast<long long>(rng() % 1000)));
      const Json doc(std::move(o));
      auto bytes = codec::encode_doc(doc);
      if (!bytes) bench::die("encoding a trade");
      c.binary.push_back(std::move(*bytes));
      c.text.push_back(json::write(doc));
    }
  });
  return c;
}

// The collection, built once per process: stored bytes, an index on "venue",
// and an empty document cache.
BTreeCollection& collection() {
  static std::once_flag once;
  static std::shared_ptr<BTreeCollection> c;
  std::call_once(once, [] {
    static bench::BenchDir dir;
    c = bench::stored_collection("trades", dir.path(), trades());
    if (!c->create_index("venue")) bench::die("indexing venue");
  });
  return *c;
}

Sqlite& peer_db() {
  static std::once_flag once;
  static std::unique_ptr<Sqlite> db;
  std::call_once(once, [] {
    static bench::BenchDir dir;
    db = std::make_unique<Sqlite>(dir / "trades.sqlite");
    db->load_docs(trades(), Sqlite::Body::Jsonb);
    db->cache_whole_database();
  });
  return *db;
}

const auto no_database = [](std::string_view name) -> Result<std::shared_ptr<BTreeCollection>> {
  return fail(Error::CollectionNotFound(std::string(name)));
};

pipeline::Pipeline parsed(const char* text) {
  auto p = pipeline::Pipeline::parse(parse(text));
  if (!p) bench::die("pipeline: " + p.error().to_string());
  return std::move(*p);
}

// The entry's streaming path: a leading group (after an optional "$match")
// streamed over the stored records, the remaining stages over its groups.
std::size_t run_streaming(BTreeCollection& c, const pipeline::Pipeline& p) {
  const auto* match = std::get_if<pipeline::stage::Match>(&p.stages[0]);
  const std::size_t at = match != nullptr ? 1 : 0;
  const auto& g = std::get<pipeline::stage::Group>(p.stages[at]);
  auto groups = pipeline::aggregate_streaming(c, match != nullptr ? &match->filter : nullptr, g.key,
                                              g.accumulators);
  if (!groups) bench::die("streaming: " + groups.error().to_string());
  auto out = p.execute_from(at + 1, std::move(*groups), no_database);
  if (!out) bench::die("aggregate: " + out.error().to_string());
  benchmark::DoNotOptimize(out->data());
  return out->size();
}

// The entry's general path: everything found as shared documents, then the
// executor.
std::size_t run_general(BTreeCollection& c, const pipeline::Pipeline& p) {
  auto docs = c.find_with_options_arcs(Json::object(), {});
  if (!docs) bench::die("find: " + docs.error().to_string());
  auto out = p.execute_from_arcs(0, std::move(*docs), no_database, {});
  if (!out) bench::die("aggregate: " + out.error().to_string());
  benchmark::DoNotOptimize(out->data());
  return out->size();
}

void ours(benchmark::State& state, const char* text, bool streaming, std::size_t want) {
  BTreeCollection& c = collection();
  const pipeline::Pipeline p = parsed(text);
  for (auto _ : state) {
    const std::size_t n = streaming ? run_streaming(c, p) : run_general(c, p);
    if (n != want) state.SkipWithError(("wrong result count " + std::to_string(n)).c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kTrades));
}

void peer(benchmark::State& state, const char* sql, std::size_t want) {
  Sqlite& db = peer_db();
  bench::Statement q(db.get(), sql);
  bench::ReadTransaction tx(db);
  const int columns = sqlite3_column_count(q.get());
  for (auto _ : state) {
    std::size_t n = 0;
    while (q.step()) {
      for (int i = 0; i < columns; ++i) benchmark::DoNotOptimize(sqlite3_column_double(q.get(), i));
      ++n;
    }
    q.reset();
    if (n != want) state.SkipWithError(("wrong row count " + std::to_string(n)).c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kTrades));
}

struct Row {
  const char* group;
  const char* pipeline;
  bool streaming;
  const char* sql;
  std::size_t results;
};

const Row kRows[] = {
    {"time series: $group by symbol ($sum, $avg, $max), 1M docs",
     R"([{"$group": {"_id": "$sym", "s": {"$sum": "$price"}, "a": {"$avg": "$vol"}, "m": {"$max": "$price"}}}])",
     true,
     "SELECT body ->> '$.sym', sum(body ->> '$.price'), avg(body ->> '$.vol'), "
     "max(body ->> '$.price') FROM docs GROUP BY 1",
     kSymbols},
    {"time series: $match (indexed) + $group by symbol ($sum, $avg, $max), 1M docs",
     R"([{"$match": {"venue": "X"}},
         {"$group": {"_id": "$sym", "s": {"$sum": "$price"}, "a": {"$avg": "$vol"}, "m": {"$max": "$price"}}}])",
     true,
     "SELECT body ->> '$.sym', sum(body ->> '$.price'), avg(body ->> '$.vol'), "
     "max(body ->> '$.price') FROM docs WHERE body ->> '$.venue' = 'X' GROUP BY 1",
     kSymbols},
    {"time series: 1-minute date histogram over a day with fill, 1M docs",
     R"([{"$dateHistogram": {"field": "t", "interval": "1m", "min_doc_count": 0}}])", true,
     "WITH g AS (SELECT strftime('%Y-%m-%dT%H:%M:00Z', body ->> '$.t') AS b, count(*) AS n "
     "FROM docs GROUP BY 1), r(b) AS (SELECT min(b) FROM g UNION ALL SELECT "
     "strftime('%Y-%m-%dT%H:%M:00Z', b, '+1 minute') FROM r WHERE b < (SELECT max(b) FROM g)) "
     "SELECT r.b, coalesce(g.n, 0) FROM r LEFT JOIN g USING (b)",
     1440},
    {"time series: candles by symbol and 5 minutes, 1M docs",
     R"([{"$ohlcv": {"time": "t", "price": "price", "volume": "vol", "symbol": "sym", "interval": "5m"}}])",
     false,
     "WITH x AS MATERIALIZED (SELECT body ->> '$.sym' AS s, "
     "(CAST(strftime('%s', body ->> '$.t') AS INTEGER) / 300) * 300 AS b, body ->> '$.t' AS t, "
     "body ->> '$.price' AS p, body ->> '$.vol' AS v FROM docs), "
     "a AS (SELECT s, b, max(p) AS hi, min(p) AS lo, sum(v) AS vol, count(*) AS n FROM x GROUP BY s, b), "
     "o AS (SELECT s, b, p AS open, min(t) FROM x GROUP BY s, b), "
     "c AS (SELECT s, b, p AS close, max(t) FROM x GROUP BY s, b) "
     "SELECT a.s, a.b, o.open, a.hi, a.lo, c.close, a.vol, a.n FROM a JOIN o USING (s, b) "
     "JOIN c USING (s, b) ORDER BY a.s, a.b",
     static_cast<std::size_t>(kSymbols) * 288},
};

// ---- densify + fill ----

constexpr int kSeries = 100;
constexpr int kHours = 1000;

std::vector<Json> hourly_series() {
  std::mt19937_64 rng(9);
  std::vector<Json> docs;
  // Hours as epoch milliseconds from 2024-03-01T00:00:00Z.
  for (int s = 0; s < kSeries; ++s) {
    for (int h = 0; h < kHours; ++h) {
      if (h != 0 && h != kHours - 1 && rng() % 10 == 0) continue;  // 10% gaps
      JsonObject o;
      o.set("series", Json(static_cast<long long>(s)));
      o.set("t", Json(static_cast<long long>(1709251200000LL + h * 3600000LL)));
      o.set("v", Json(static_cast<long long>(rng() % 100)));
      docs.emplace_back(std::move(o));
    }
  }
  return docs;
}

const char* const kDensifyFillSql =
    "WITH RECURSIVE x AS MATERIALIZED (SELECT body ->> '$.series' AS s, body ->> '$.t' AS t, "
    "body ->> '$.v' AS v FROM docs), "
    "b AS (SELECT s, min(t) AS lo, max(t) AS hi FROM x GROUP BY s), "
    "g(s, t, hi) AS (SELECT s, lo, hi FROM b UNION ALL SELECT s, t + 3600000, hi FROM g "
    "WHERE t + 3600000 <= hi), "
    "d AS (SELECT s, t, max(v) AS v FROM (SELECT s, t, NULL AS v FROM g UNION ALL "
    "SELECT s, t, v FROM x) GROUP BY s, t), "
    "w AS (SELECT s, t, v, "
    "max(CASE WHEN v IS NOT NULL THEN t * 128 + v END) OVER (PARTITION BY s ORDER BY t "
    "ROWS UNBOUNDED PRECEDING) AS p, "
    "min(CASE WHEN v IS NOT NULL THEN t * 128 + v END) OVER (PARTITION BY s ORDER BY t "
    "ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) AS n FROM d) "
    "SELECT s, t, coalesce(v, (p % 128) + ((n % 128) - (p % 128)) * 1.0 * (t - p / 128) / "
    "(n / 128 - p / 128)) FROM w";

void densify_fill_peer(benchmark::State& state) {
  static std::once_flag once;
  static std::unique_ptr<Sqlite> db;
  std::call_once(once, [] {
    static bench::BenchDir dir;
    bench::Corpus c;
    for (const Json& doc : hourly_series()) {
      auto bytes = codec::encode_doc(doc);
      if (!bytes) bench::die("encoding a series row");
      c.binary.push_back(std::move(*bytes));
      c.text.push_back(json::write(doc));
    }
    db = std::make_unique<Sqlite>(dir / "series.sqlite");
    db->load_docs(c, Sqlite::Body::Jsonb);
    db->cache_whole_database();
  });
  bench::Statement q(db->get(), kDensifyFillSql);
  bench::ReadTransaction tx(*db);
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (q.step()) {
      benchmark::DoNotOptimize(sqlite3_column_double(q.get(), 2));
      ++rows;
    }
    q.reset();
  }
  if (rows != static_cast<std::size_t>(kSeries) * kHours) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}

void densify_fill(benchmark::State& state) {
  const std::vector<Json> input = hourly_series();
  const pipeline::Pipeline p = parsed(R"([
      {"$densify": {"field": "t", "partitionByFields": ["series"],
                    "range": {"step": 3600000, "bounds": "partition"}}},
      {"$fill": {"partitionBy": "$series", "sortBy": {"t": 1}, "output": {"v": {"method": "linear"}}}}])");
  std::size_t rows = 0;
  for (auto _ : state) {
    auto out = p.execute_from(0, input, no_database);
    if (!out) bench::die("densify: " + out.error().to_string());
    rows = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  if (rows != static_cast<std::size_t>(kSeries) * kHours) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const Row& r : kRows) {
    bench::subject(r.group, r.streaming ? "streaming group" : "find + executor (general path)",
                   [r](benchmark::State& s) { ours(s, r.pipeline, r.streaming, r.results); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::peer(r.group, "sqlite, JSONB", [r](benchmark::State& s) { peer(s, r.sql, r.results); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  bench::subject("time series: densify + linear fill, 100 hourly series, 10% gaps",
                 "executor (rows out per second)", densify_fill)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  bench::peer("time series: densify + linear fill, 100 hourly series, 10% gaps", "sqlite, JSONB",
              densify_fill_peer)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace halden
