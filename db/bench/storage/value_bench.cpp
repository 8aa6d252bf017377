// IndexValue::cmp and IndexValue::from_json on a mix of value kinds, as index
// keys, range bounds and sort keys meet them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "storage/value.h"

namespace halden {
namespace {

// A reproducible mix: ints, floats, dates, short and longer texts, bools, nulls.
std::vector<Json> mixed_json(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<Json> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = rng();
    // r % 8 picks the kind, so ints take two slots of eight and each other kind one: for example r
    // = 13 gives 13 % 8 = 5, a longer text ending in 13.
    switch (r % 8) {
      case 0:
      case 1: out.emplace_back(static_cast<long long>(r % 1000000)); break;
      case 2: out.emplace_back(static_cast<double>(r % 100000) / 7.0); break;
      // Months run 1 to 9 and days 10 to 19: r % 9 = 2 with r % 10 = 4 gives
      // "2024-03-14T10:30:00Z".
      case 3: out.emplace_back("2024-0" + std::to_string(1 + r % 9) + "-1" + std::to_string(r % 10) +
                               "T10:30:00Z"); break;
      case 4: out.emplace_back("user-" + std::to_string(r % 5000)); break;
      case 5: out.emplace_back("a somewhat longer text value number " + std::to_string(r % 100)); break;
      // Bit 6 of r chooses true or false; the case only fixes r's low three bits, so both values
      // occur.
      case 6: out.emplace_back((r & 64) != 0); break;
      default: out.emplace_back(nullptr); break;
    }
  }
  return out;
}

void BM_IndexValueFromJsonMixed(benchmark::State& state) {
  const auto values = mixed_json(4096);
  for (auto _ : state) {
    // Every value is converted on each iteration, so items processed are iterations times 4096.
    for (const auto& j : values) benchmark::DoNotOptimize(IndexValue::from_json(j));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_IndexValueFromJsonMixed);

void BM_IndexValueCmpMixed(benchmark::State& state) {
  const auto json_values = mixed_json(4096);
  std::vector<IndexValue> values;
  values.reserve(json_values.size());
  // Conversion happens before the timed loop, so only cmp is measured.
  for (const auto& j : json_values) values.push_back(IndexValue::from_json(j));
  for (auto _ : state) {
    int sum = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
      // Adjacent pairs give 4095 compares per pass; summing the ascending ones and keeping the sum
      // stops the compares from being dropped.
      sum += values[i - 1].cmp(values[i]) < 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size() - 1));
}
BENCHMARK(BM_IndexValueCmpMixed);

// Sorting the mix (stable_sort, as every caller must).
void BM_IndexValueSortMixed(benchmark::State& state) {
  const auto json_values = mixed_json(4096);
  std::vector<IndexValue> values;
  for (const auto& j : json_values) values.push_back(IndexValue::from_json(j));
  for (auto _ : state) {
    // The sort works in place, so each pass sorts an untimed fresh copy rather than already sorted
    // input.
    state.PauseTiming();
    auto copy = values;
    state.ResumeTiming();
    value::sort_values(copy);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_IndexValueSortMixed);

}  // namespace
}  // namespace halden
