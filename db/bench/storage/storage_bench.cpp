// Record file throughput: appends (with and without compression), reads by
// location (through the map and by positional read) and a scan of 100,000
// records through the map. Rates are documents per second (items/s).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/codec.h"
#include "base/json.h"
#include "storage/storage.h"
#include "harness.h"

namespace halden {
namespace {

// A user record of about 300 bytes of binary JSON with some repetition, as
// typical documents have.
Bytes make_document(std::uint64_t id) {
  auto doc = json::parse(
      R"({"name":"Ada Lovelace","email":"ada@example.org","age":36,"score":98.25,)"
      R"("active":true,"tags":["math","engines","poetry"],)"
      R"("address":{"street":"12 St James's Square","city":"London","zip":"SW1Y 4JH"},)"
      R"("bio":"Wrote the first published program for the analytical engine; )"
      R"(notes on the engine, notes on the notes."})");
  doc->set("_id", Json(static_cast<unsigned long long>(id)));
  doc->set("visits", Json(static_cast<long long>(id * 7919 % 100000)));
  return *codec::encode_doc(*doc);
}

using bench::BenchDir;

const std::vector<Bytes>& documents() {
  static const std::vector<Bytes> docs = [] {
    std::vector<Bytes> out;
    for (std::uint64_t i = 0; i < 1024; ++i) out.push_back(make_document(i + 1));
    return out;
  }();
  return docs;
}

// A file of `n` records, flushed (so mapped) when `mapped` is set.
struct Filled {
  BenchDir dir;
  std::shared_ptr<Storage> storage;
  std::vector<DocLocation> locations;
};

std::unique_ptr<Filled> fill(std::size_t n, bool compress, bool mapped) {
  auto f = std::make_unique<Filled>();
  f->storage = *Storage::open_with_options(f->dir / "bench.bdat", nullptr, compress);
  const auto& docs = documents();
  f->locations.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    f->locations.push_back(*f->storage->append_no_sync(docs[i % docs.size()]));
  }
  if (mapped) (void)f->storage->sync();
  return f;
}

// Each iteration appends 10,000 documents to a fresh file (not flushed: the
// write-ahead log makes appends durable).
void BM_StorageAppend(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  constexpr std::size_t kBatch = 10000;
  const auto& docs = documents();
  std::uint64_t stored_bytes = 0, plain_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    auto s = *Storage::open_with_options(dir / "append.bdat", nullptr, compress);
    state.ResumeTiming();
    for (std::size_t i = 0; i < kBatch; ++i) {
      const Bytes& d = docs[i % docs.size()];
      auto loc = s->append_no_sync(d);
      benchmark::DoNotOptimize(loc);
      stored_bytes += loc->len;
      plain_bytes += d.size();
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.counters["stored/plain"] = static_cast<double>(stored_bytes) / static_cast<double>(plain_bytes);
}
BENCHMARK(BM_StorageAppend)->ArgName("compress")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Random reads by location over 100,000 records.
void BM_StorageReadByLocation(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  const bool mapped = state.range(1) != 0;
  auto f = fill(100000, compress, mapped);
  std::uint64_t x = 88172645463325252ull;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    auto r = f->storage->read_lockfree(f->locations[x % f->locations.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_StorageReadByLocation)
    ->ArgNames({"compress", "mapped"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0});

// One scan of 100,000 records in file order through the map: plain records
// are handed out in place, compressed ones are decompressed.
void BM_StorageScanMapped(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  auto f = fill(100000, compress, /*mapped=*/true);
  for (auto _ : state) {
    std::uint64_t total = 0;
    auto r = f->storage->for_each_payload(f->locations, [&](std::size_t, ByteView b) -> Result<bool> {
      total += b.size();
      return true;
    });
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f->locations.size()));
}
BENCHMARK(BM_StorageScanMapped)->ArgName("compress")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halden
