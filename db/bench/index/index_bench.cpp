// Secondary index lookups and builds: a 1,000,000-entry single-field index in
// memory and on disk (mapped file plus a 10% overlay), a composite prefix
// walk, and the linear build from sorted pairs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/mmap_field_index.h"
#include "index/paged_field_index.h"
#include "harness.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kEntries = 1'000'000;

// Builds n (value, id) pairs in ascending value order, which build_from_sorted needs as its input:
// value i*step gets id i+1, so n=3 and step=2 give (0,1), (2,2), (4,3).
std::vector<std::pair<IndexValue, std::uint64_t>> ladder_pairs(std::int64_t n, std::int64_t step) {
  std::vector<std::pair<IndexValue, std::uint64_t>> pairs;
  pairs.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    pairs.emplace_back(IndexValue::integer(i * step), static_cast<std::uint64_t>(i + 1));
  }
  return pairs;
}

// Memory mode: values 0, 2, 4, ... (one id each).
const PagedFieldIndex& memory_index() {
  // The static is built once, on the first call; each benchmark calls memory_index() as an
  // argument before its timed loop starts, so the build cost stays out of the timings.
  static const PagedFieldIndex idx = [] {
    PagedFieldIndex m = PagedFieldIndex::new_memory("v", false);
    m.build_from_sorted(ladder_pairs(kEntries, 2));
    return m;
  }();
  return idx;
}

// Disk mode: 900,000 even values in the mapped file, 100,000 odd values in
// the overlay (10% of the entries).
struct DiskFixture {
  bench::BenchDir dir;
  std::unique_ptr<PagedFieldIndex> idx;
  DiskFixture() {
    // 900,000 of the 1,000,000 entries go into the mapped file; the other 100,000 go into the
    // overlay below.
    const std::int64_t base = kEntries * 9 / 10;
    IndexEntries entries;
    entries.reserve(static_cast<std::size_t>(base));
    for (std::int64_t i = 0; i < base; ++i) {
      entries.emplace_back(IndexValue::integer(i * 2), DocIdSet::of(static_cast<std::uint64_t>(i + 1)));
    }
    const stdfs::path p = dir / "c.v.mfidx";
    // A write or open failure aborts, since no disk benchmark can run without the file.
    if (!mmap_field_index::write_fidx_v2(p, "v", false, entries)) std::abort();
    auto opened = PagedFieldIndex::open_disk(p);
    if (!opened) std::abort();
    idx = std::make_unique<PagedFieldIndex>(std::move(*opened));
    // Overlay ids continue after the file's ids (900,001 to 1,000,000), so no id repeats. The
    // values i*18+1 are odd, so they never collide with the file's even values. They run from 1 to
    // 1,799,983, spread across the probed range.
    for (std::int64_t i = 0; i < kEntries - base; ++i) {
      idx->insert_raw(static_cast<std::uint64_t>(base + i + 1), IndexValue::integer(i * 18 + 1));
    }
  }
};

const PagedFieldIndex& disk_index() {
  // The fixture is static, so its BenchDir, which holds the mapped file, lives as long as the
  // index that reads it.
  static const DiskFixture f;
  return *f.idx;
}

void equality(benchmark::State& state, const PagedFieldIndex& idx) {
  std::mt19937_64 rng(1);
  std::uint64_t found = 0;
  for (auto _ : state) {
    // Probes fall in 0..1,999,999. In each mode about one million of these values are present,
    // once each, so count_eq returns 0 or 1 and hit_rate comes out near 0.5.
    IndexValue v = IndexValue::integer(static_cast<std::int64_t>(rng() % (2 * kEntries)));
    found += idx.count_eq(v);
    benchmark::DoNotOptimize(idx.find_eq(v));
  }
  state.counters["hit_rate"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// Ranges of about 100 entries: count, then gather the ids.
void range(benchmark::State& state, const PagedFieldIndex& idx) {
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    // The modulus keeps lo+200 within the probed range. The half-open span of 200 holds about 100
    // even values: lo=10 covers 10..208, which is 100 entries.
    std::int64_t lo = static_cast<std::int64_t>(rng() % (2 * kEntries - 200));
    IndexBound lower = IndexBound::included(IndexValue::integer(lo));
    IndexBound upper = IndexBound::excluded(IndexValue::integer(lo + 200));
    benchmark::DoNotOptimize(idx.count_range(lower, upper));
    benchmark::DoNotOptimize(idx.find_range(lower, upper));
  }
}

// The same ranges walked id by id, ascending, as a query with a limit walks
// them.
void range_walk(benchmark::State& state, const PagedFieldIndex& idx) {
  // Seed 2 matches range(), so both benchmarks visit the same sequence of ranges.
  std::mt19937_64 rng(2);
  std::uint64_t ids = 0;
  for (auto _ : state) {
    std::int64_t lo = static_cast<std::int64_t>(rng() % (2 * kEntries - 200));
    IndexBound lower = IndexBound::included(IndexValue::integer(lo));
    IndexBound upper = IndexBound::excluded(IndexValue::integer(lo + 200));
    std::uint64_t sum = 0;
    idx.for_each_in_range(lower, upper, [&](std::uint64_t id) {
      sum += id;
      ++ids;
      // Returning true keeps the walk going to the upper bound; the composite walk below returns
      // false to stop early.
      return true;
    });
    benchmark::DoNotOptimize(sum);
  }
  // The average number of ids visited per iteration, which shows how many entries each range held.
  state.counters["ids"] = static_cast<double>(ids) / static_cast<double>(state.iterations());
}

void BM_FieldIndexMemoryEq(benchmark::State& state) { equality(state, memory_index()); }
void BM_FieldIndexMemoryRange100(benchmark::State& state) { range(state, memory_index()); }
void BM_FieldIndexDiskEq(benchmark::State& state) { equality(state, disk_index()); }
void BM_FieldIndexDiskRange100(benchmark::State& state) { range(state, disk_index()); }
void BM_FieldIndexMemoryRangeWalk100(benchmark::State& state) { range_walk(state, memory_index()); }
void BM_FieldIndexDiskRangeWalk100(benchmark::State& state) { range_walk(state, disk_index()); }

BENCHMARK(BM_FieldIndexMemoryEq);
BENCHMARK(BM_FieldIndexMemoryRange100);
BENCHMARK(BM_FieldIndexDiskEq);
BENCHMARK(BM_FieldIndexDiskRange100);
BENCHMARK(BM_FieldIndexMemoryRangeWalk100);
BENCHMARK(BM_FieldIndexDiskRangeWalk100);

// Composite index on (a, b): 1,000,000 documents, a in 0..999, b distinct.
// A find with equality on a, sorted on b, limit 50.
const CompositeIndex& composite() {
  static const CompositeIndex idx = [] {
    CompositeIndex c({"a", "b"});
    std::mt19937_64 rng(3);
    for (std::int64_t id = 1; id <= kEntries; ++id) {
      JsonObject o;
      // With a drawn from 0..999, each prefix matches about 1,000 documents, far more than the 50
      // taken.
      o.set("a", Json(static_cast<long long>(rng() % 1000)));
      o.set("b", Json(static_cast<long long>(rng())));
      c.insert_value(static_cast<std::uint64_t>(id), Json(std::move(o)));
    }
    return c;
  }();
  return idx;
}

void BM_CompositePrefixWalk50(benchmark::State& state) {
  const CompositeIndex& idx = composite();
  // Arg(0) walks ascending and Arg(1) walks descending.
  const bool desc = state.range(0) != 0;
  std::mt19937_64 rng(4);
  for (auto _ : state) {
    std::vector<IndexValue> prefix{IndexValue::integer(static_cast<std::int64_t>(rng() % 1000))};
    int n = 0;
    auto take = [&](std::uint64_t id) {
      benchmark::DoNotOptimize(id);
      // On the 50th id, n becomes 50, so this returns false and the walk stops.
      return ++n < 50;
    };
    if (desc) {
      idx.for_each_prefix_desc(prefix, take);
    } else {
      idx.for_each_prefix_asc(prefix, take);
    }
  }
}
BENCHMARK(BM_CompositePrefixWalk50)->Arg(0)->Arg(1)->ArgName("desc");

void BM_BuildFromSorted(benchmark::State& state) {
  const auto n = static_cast<std::int64_t>(state.range(0));
  for (auto _ : state) {
    // Building the pairs and the empty index is excluded from the timing; only build_from_sorted
    // is measured.
    state.PauseTiming();
    auto pairs = ladder_pairs(n, 1);
    PagedFieldIndex idx = PagedFieldIndex::new_memory("v", false);
    state.ResumeTiming();
    idx.build_from_sorted(std::move(pairs));
    benchmark::DoNotOptimize(idx.entries().size());
    state.PauseTiming();
    { PagedFieldIndex gone = std::move(idx); }
    state.ResumeTiming();
  }
  // Reports n items per iteration, so the output shows entries built per second.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BuildFromSorted)->Arg(kEntries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halden
