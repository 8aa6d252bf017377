// Costs of the JSON value: copying a document, member lookup in narrow and
// wide objects, and building an object key by key.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace halden {
namespace {

Json sample_document() {
  auto r = json::parse(
      R"({"_id":12345,"_version":3,"name":"Ada Lovelace","email":"ada@example.org",)"
      R"("age":36,"score":98.25,"active":true,"tags":["math","engines","poetry"],)"
      R"("address":{"street":"12 St James's Square","city":"London","zip":"SW1Y 4JH"},)"
      R"("balance":-1520.75,"visits":1048576,"note":null})");
  return std::move(*r);
}

// The document is parsed once, outside the timed loop, so each iteration measures only copying its
// twelve top-level members, including the nested array and object.
void BM_JsonCopyDocument(benchmark::State& state) {
  Json doc = sample_document();
  for (auto _ : state) {
    Json copy = doc;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_JsonCopyDocument);

void BM_JsonLookupNarrow(benchmark::State& state) {
  Json doc = sample_document();
  // "balance" is one of the twelve members of the sample document, so this times a lookup in a
  // small object.
  for (auto _ : state) benchmark::DoNotOptimize(doc.get("balance"));
}
BENCHMARK(BM_JsonLookupNarrow);

void BM_JsonLookupWide(benchmark::State& state) {
  Json doc = Json::object();
  // Members run from field_0 to field_{n-1}, with the value i stored under field_i.
  for (int i = 0; i < state.range(0); ++i) doc.set("field_" + std::to_string(i), i);
  // The lookup key is the last member added: for Arg(16) it is "field_15".
  std::string key = "field_" + std::to_string(state.range(0) - 1);
  for (auto _ : state) benchmark::DoNotOptimize(doc.get(key));
}
BENCHMARK(BM_JsonLookupWide)->Arg(16)->Arg(256)->Arg(4096);

void BM_JsonBuildObject(benchmark::State& state) {
  for (auto _ : state) {
    // A new object is made on every iteration, so the time includes creating it and all twelve
    // sets, keys k0 to k11.
    Json doc = Json::object();
    for (int i = 0; i < 12; ++i) doc.set("k" + std::to_string(i), i);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_JsonBuildObject);

}  // namespace
}  // namespace halden
