// The query test on stored bytes against decoding each document and matching
// it, over 100,000 stored documents, for three typical filters: an equality on
// a top-level field, a range on a nested field, and an "$in" list. All three
// are decided on the stored bytes for every document of the corpus, so the
// ratio of the two timings is the saving of the full-scan filter.
//
// Run: halden_db_bench --benchmark_filter=Query
// Compare BM_QueryRawMatch/<n> with BM_QueryDecodeThenMatch/<n>.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "collection/btree_collection_query.h"
#include "storage/codec.h"
#include "base/json.h"
#include "collection/query.h"

namespace halden {
namespace {

constexpr std::size_t kDocs = 100000;

// A user-like record of 14 top-level members with a nested address and stats
// object and a tags array: about 400 bytes stored.
Json make_doc(std::mt19937_64& rng, std::uint64_t id) {
  static const char* const kStatus[] = {"active", "inactive", "pending", "banned", "trial"};
  static const char* const kCities[] = {"Lisbon", "Oslo", "Turin", "Ghent", "Porto", "Bergen"};
  static const char* const kTags[] = {"alpha", "beta", "gamma", "delta", "news", "vip", "beta-tester"};
  Json doc = Json::object();
  doc.set("_id", Json(static_cast<unsigned long long>(id)));
  doc.set("_version", Json(1));
  doc.set("name", Json("user number " + std::to_string(id)));
  doc.set("email", Json("user" + std::to_string(id) + "@mail.example.org"));
  doc.set("age", Json(static_cast<long long>(18 + rng() % 60)));
  doc.set("active", Json(rng() % 2 == 0));
  doc.set("status", Json(kStatus[rng() % 5]));
  doc.set("balance", Json(static_cast<double>(rng() % 1000000) / 100.0));
  doc.set("created_at", Json("2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) +
                             "T10:30:00Z"));
  JsonArray tags;
  for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) tags.emplace_back(kTags[rng() % 7]);
  doc.set("tags", Json(std::move(tags)));
  Json address = Json::object();
  address.set("street", Json(std::to_string(rng() % 300) + " Long Street Name"));
  address.set("city", Json(kCities[rng() % 6]));
  address.set("zip", Json(std::to_string(10000 + rng() % 89999)));
  doc.set("address", std::move(address));
  Json stats = Json::object();
  stats.set("visits", Json(static_cast<long long>(rng() % 1000)));
  stats.set("score", Json(static_cast<double>(rng() % 10000) / 10.0));
  stats.set("last_login", Json("2025-0" + std::to_string(1 + rng() % 9) + "-2" + std::to_string(rng() % 8)));
  doc.set("stats", std::move(stats));
  doc.set("notes", Json("free text kept with the record, long enough to need the heap"));
  doc.set("referrer", Json(nullptr));
  return doc;
}

const std::vector<Bytes>& corpus() {
  static const std::vector<Bytes> docs = [] {
    std::mt19937_64 rng(7);
    std::vector<Bytes> out;
    out.reserve(kDocs);
    for (std::uint64_t id = 1; id <= kDocs; ++id) out.push_back(*codec::encode_doc(make_doc(rng, id)));
    return out;
  }();
  return docs;
}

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
