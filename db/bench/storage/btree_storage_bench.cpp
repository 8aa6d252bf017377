// The record store with 100,000 documents: point gets and full walks, in
// memory mode and in disk-first mode (record file flushed, so reads come
// from the mapping), reported as documents per second. SQLite, holding the
// same stored bytes in a rowid table, answers the same point gets and full
// scan side by side.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/btree_storage.h"
#include "storage/codec.h"
#include "base/json.h"

namespace halden {
namespace {

constexpr std::uint64_t kDocs = 100000;

Bytes sample_doc(std::uint64_t id) {
  Json d = Json::object();
  d.set("_id", Json(static_cast<unsigned long long>(id)));
  d.set("name", Json("user " + std::to_string(id)));
  d.set("email", Json("user" + std::to_string(id) + "@example.org"));
  d.set("age", Json(static_cast<long long>(18 + id % 60)));
  d.set("score", Json(static_cast<double>(id % 1000) / 8.0));
  d.set("active", Json(id % 3 != 0));
  return *codec::encode_doc(d);
}

// A scratch directory removed when the program ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "btree_bench.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

// The store kinds measured: argument 0 memory mode, 1 disk-first with the
// default compression, 2 disk-first without compression (every payload is
// then served straight from the mapping).
const char* kind_label(std::int64_t kind) {
  return kind == 0 ? "memory" : kind == 1 ? "disk-first" : "disk-first uncompressed";
}

// One filled store per kind, built on first use and kept for every benchmark.
BTreeStorage& filled_store(std::int64_t kind) {
  static std::unique_ptr<BTreeStorage> stores[3];
  auto& s = stores[kind];
  if (!s) {
    StorageOptions o;
    o.disk_first = kind != 0;
    o.compress = kind != 2;
    auto opened = BTreeStorage::open_with_options("store" + std::to_string(kind),
                                                  scratch().path, nullptr, o);
    if (!opened) std::abort();
    s = std::move(*opened);
    for (std::uint64_t id = 1; id <= kDocs; ++id) {
      if (!s->insert(id, sample_doc(id))) std::abort();
    }
    if (!s->persist()) std::abort();
  }
  return *s;
}

std::vector<std::uint64_t> random_ids() {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> ids(1 << 16);
  for (auto& id : ids) id = 1 + rng() % kDocs;
  return ids;
}

void BM_BTreeStorageGet(benchmark::State& state) {
  BTreeStorage& s = filled_store(state.range(0));
  const std::vector<std::uint64_t> ids = random_ids();
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = s.get(ids[i++ & (ids.size() - 1)]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kind_label(state.range(0)));
}
BENCHMARK(BM_BTreeStorageGet)->DenseRange(0, 2);

void BM_BTreeStorageScanAllWhile(benchmark::State& state) {
  BTreeStorage& s = filled_store(state.range(0));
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
  state.SetLabel(kind_label(state.range(0)));
}
BENCHMARK(BM_BTreeStorageScanAllWhile)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_BTreeStorageForEachValue(benchmark::State& state) {
  BTreeStorage& s = filled_store(state.range(0));
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    auto st = s.for_each_value([&](std::uint64_t, ByteView b) { bytes += b.size(); });
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
  state.SetLabel(kind_label(state.range(0)));
}
BENCHMARK(BM_BTreeStorageForEachValue)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_BTreeStorageScanKeys(benchmark::State& state) {
  BTreeStorage& s = filled_store(state.range(0));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    s.scan_keys([&](std::uint64_t id) { sum += id; });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
  state.SetLabel(kind_label(state.range(0)));
}
BENCHMARK(BM_BTreeStorageScanKeys)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// ---- peer: SQLite rowid table with the same bytes --------------------------

sqlite3* filled_sqlite() {
  static sqlite3* db = [] {
    sqlite3* h = nullptr;
    const std::string path = (scratch().path / "peer.sqlite").string();
    if (sqlite3_open(path.c_str(), &h) != SQLITE_OK) std::abort();
    sqlite3_exec(h, "PRAGMA journal_mode=WAL; CREATE TABLE docs(id INTEGER PRIMARY KEY, body BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO docs VALUES(?, ?)", -1, &ins, nullptr);
    for (std::uint64_t id = 1; id <= kDocs; ++id) {
      const Bytes d = sample_doc(id);
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(id));
      sqlite3_bind_blob(ins, 2, d.data(), static_cast<int>(d.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    return h;
  }();
  return db;
}

void BM_PeerSqliteGet(benchmark::State& state) {
  sqlite3* db = filled_sqlite();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT body FROM docs WHERE id = ?", -1, &q, nullptr);
  const std::vector<std::uint64_t> ids = random_ids();
  std::size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, static_cast<sqlite3_int64>(ids[i++ & (ids.size() - 1)]));
    if (sqlite3_step(q) == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(q, 0));
      Bytes copy(p, p + sqlite3_column_bytes(q, 0));
      benchmark::DoNotOptimize(copy);
    }
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerSqliteGet);

void BM_PeerSqliteScan(benchmark::State& state) {
  sqlite3* db = filled_sqlite();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, body FROM docs ORDER BY id", -1, &q, nullptr);
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(q, 1));
      benchmark::DoNotOptimize(sqlite3_column_blob(q, 1));
    }
    sqlite3_reset(q);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}
BENCHMARK(BM_PeerSqliteScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halden
