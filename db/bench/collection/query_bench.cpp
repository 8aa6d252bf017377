// The query test on stored bytes against decoding each document and matching
// it, over 200,000 stored documents, for three typical filters: an equality on
// a top-level field, a range on a nested field, and an "$in" list. All three
// are decided on the stored bytes for every document of the corpus, so the
// ratio of the two timings is the saving of the full-scan filter.
//
// Run: halden_db_bench --benchmark_filter=Query
// Compare BM_QueryRawMatch/<n> with BM_QueryDecodeThenMatch/<n>.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collection/btree_collection_query.h"
#include "storage/codec.h"
#include "base/json.h"
#include "collection/query.h"
#include "harness.h"

namespace halden {
namespace {

constexpr std::size_t kDocs = 200000;  // the corpus the filter rows use

// The harness's user documents (about 400 bytes stored each).
const std::vector<Bytes>& corpus() { return bench::corpus(kDocs).binary; }

const char* const kFilters[] = {
    R"({"status": "active"})",
    R"({"stats.visits": {"$gte": 500, "$lt": 700}})",
    R"({"age": {"$in": [21, 30, 42, 55, 60]}})",
};
const char* const kLabels[] = {"top-level $eq", "nested range", "$in list"};

Query filter(const benchmark::State& state) {
  return *query::parse_query(*json::parse(kFilters[state.range(0)]));
}

void BM_QueryRawMatch(benchmark::State& state) {
  const auto& docs = corpus();
  const Query q = filter(state);
  std::size_t matched = 0;
  std::size_t undecided = 0;
  for (auto _ : state) {
    matched = 0;
    undecided = 0;
    for (const Bytes& b : docs) {
      const std::uint8_t r = btree_collection::matches_query_partial_jsonb(q, b);
      matched += r == btree_collection::kMatch;
      undecided += r == btree_collection::kUndecided;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(docs.size()));
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["undecided"] = static_cast<double>(undecided);
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_QueryRawMatch)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_QueryDecodeThenMatch(benchmark::State& state) {
  const auto& docs = corpus();
  const Query q = filter(state);
  std::size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const Bytes& b : docs) {
      auto doc = codec::decode_doc(b);
      matched += doc && query::matches_value(q, *doc);
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(docs.size()));
  state.counters["matched"] = static_cast<double>(matched);
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_QueryDecodeThenMatch)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halden
