// The record store with 200,000 user documents in its three kinds (memory
// mode, disk-first, disk-first compressed; disk-first stores flushed, so read
// through the mapping), beside SQLite holding the same documents as JSON text
// and as JSONB:
//   point read            a copy of one document by id, ids at random; SQLite
//                         reads inside one read transaction, its page cache
//                         holding the whole database;
//   resident memory       what holding the documents (and having read each
//                         once) adds to a fresh process, per 100,000;
// and, without a peer, the store's walks (ascending scan, file-order values,
// ids only).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "storage/btree_storage.h"

namespace halden {
namespace {

using bench::Sqlite;
using bench::Store;

constexpr std::size_t kDocs = 200000;

std::vector<std::uint64_t> random_ids() {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> ids(1 << 16);
  for (auto& id : ids) id = 1 + rng() % kDocs;
  return ids;
}

const Sqlite::Body kBodies[] = {Sqlite::Body::Text, Sqlite::Body::Jsonb};

// ---- point read ---------------------------------------------------------------

const std::string kPointRead = "point read, 200k docs";

void store_get(benchmark::State& state, Store kind) {
  BTreeStorage& s = bench::filled_store(kind, kDocs);
  const std::vector<std::uint64_t> ids = random_ids();
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = s.get(ids[i++ & (ids.size() - 1)]);
    if (!v) state.SkipWithError("a document is missing");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void sqlite_get(benchmark::State& state, Sqlite::Body body) {
  Sqlite& db = bench::filled_sqlite(body, kDocs);
  bench::Statement q(db.get(), "SELECT body FROM docs WHERE id = ?");
  const std::vector<std::uint64_t> ids = random_ids();
  std::size_t i = 0;
  bench::ReadTransaction tx(db);
  for (auto _ : state) {
    sqlite3_bind_int64(q.get(), 1, static_cast<sqlite3_int64>(ids[i++ & (ids.size() - 1)]));
    if (!q.step()) state.SkipWithError("a document is missing");
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.get(), 0));
    Bytes copy(p, p + sqlite3_column_bytes(q.get(), 0));
    benchmark::DoNotOptimize(copy);
    q.reset();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- resident memory ----------------------------------------------------------

const std::string kMemory = "resident memory, 200k docs";

// A store holding the corpus, each document read once.
std::shared_ptr<void> hold_in_store(Store kind) {
  std::shared_ptr<BTreeStorage> s = bench::make_store(kind, kDocs);
  std::uint64_t bytes = 0;
  (void)s->scan_all_while([&](std::uint64_t, ByteView b) -> Result<bool> {
    bytes += b.size();
    return true;
  });
  benchmark::DoNotOptimize(bytes);
  return s;
}

// A database holding the corpus in its own directory, cached whole.
std::shared_ptr<void> hold_in_sqlite(const bench::Corpus& docs, Sqlite::Body body) {
  struct Held {
    bench::BenchDir dir;
    std::unique_ptr<Sqlite> db;
  };
  auto held = std::make_shared<Held>();
  held->db = std::make_unique<Sqlite>(held->dir / "peer.sqlite");
  held->db->load_docs(docs, body);
  held->db->cache_whole_database();
  return held;
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const Store kind : bench::kStores) {
    bench::subject(kPointRead, std::string("record store get, ") + bench::store_name(kind),
                   [kind](benchmark::State& s) { store_get(s, kind); });
  }
  for (const Sqlite::Body body : kBodies) {
    bench::peer(kPointRead, std::string("sqlite, ") + bench::body_name(body) + ", one read transaction",
                [body](benchmark::State& s) { sqlite_get(s, body); });
  }
  for (const Store kind : bench::kStores) {
    bench::rss_row(kMemory, std::string("record store, ") + bench::store_name(kind),
                   bench::Role::Subject, kDocs,
                   [kind](const bench::Corpus&) { return hold_in_store(kind); });
  }
  for (const Sqlite::Body body : kBodies) {
    bench::rss_row(kMemory, std::string("sqlite, ") + bench::body_name(body) + ", cache sized to the data",
                   bench::Role::Peer, kDocs,
                   [body](const bench::Corpus& docs) { return hold_in_sqlite(docs, body); });
  }
  return true;
}();

// ---- walks (no peer) ------------------------------------------------------------

Store store_arg(const benchmark::State& state) { return bench::kStores[state.range(0)]; }

void BM_BTreeStorageScanAllWhile(benchmark::State& state) {
  BTreeStorage& s = bench::filled_store(store_arg(state), kDocs);
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    auto st = s.scan_all_while([&](std::uint64_t, ByteView b) -> Result<bool> {
      bytes += b.size();
      return true;
    });
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
  state.SetLabel(bench::store_name(store_arg(state)));
}
BENCHMARK(BM_BTreeStorageScanAllWhile)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_BTreeStorageForEachValue(benchmark::State& state) {
  BTreeStorage& s = bench::filled_store(store_arg(state), kDocs);
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    auto st = s.for_each_value([&](std::uint64_t, ByteView b) { bytes += b.size(); });
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
  state.SetLabel(bench::store_name(store_arg(state)));
}
BENCHMARK(BM_BTreeStorageForEachValue)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_BTreeStorageScanKeys(benchmark::State& state) {
  BTreeStorage& s = bench::filled_store(store_arg(state), kDocs);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    s.scan_keys([&](std::uint64_t id) { sum += id; });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
  state.SetLabel(bench::store_name(store_arg(state)));
}
BENCHMARK(BM_BTreeStorageScanKeys)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halden
