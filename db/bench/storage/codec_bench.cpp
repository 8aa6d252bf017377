// Costs of the stored document encoding on one realistic document (about 300
// bytes: strings, integers, floats, a nested object, a small array), side by
// side with reading and writing the same document as JSON text and with a
// peer's DOM parse of that text (RapidJSON).
//
// Targets, as ratios within one run:
//   BM_CodecDecodeDoc at least 1.5x faster than BM_RapidJsonParseDom;
//   BM_CodecExtractField at least 10x faster than BM_CodecDecodeDoc.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>

#include <string>

#include "storage/codec.h"
#include "base/json.h"

namespace halden {
namespace {

const std::string& sample_text() {
  static const std::string text =
      R"({"_id":12345,"name":"Ada Lovelace","email":"ada@example.org","age":36,)"
      R"("score":98.625,"balance":-1520.75,"active":true,"ratio":0.3333333333333333,)"
      R"("tags":["math","poetry","engines"],"visits":[3,14,15,92],)"
      R"("address":{"street":"12 St James's Square","city":"London","zip":"SW1Y 4JH",)"
      R"("geo":{"lat":51.5074,"lon":-0.1355}},"created":1700000000123,"notes":null})";
  return text;
}

Json sample_doc() { return *json::parse(sample_text()); }

Bytes sample_bytes() { return *codec::encode_doc(sample_doc()); }

void BM_CodecEncodeDoc(benchmark::State& state) {
  Json doc = sample_doc();
  for (auto _ : state) {
    auto b = codec::encode_doc(doc);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_bytes().size()));
}
BENCHMARK(BM_CodecEncodeDoc);

void BM_CodecEncodeDocInto(benchmark::State& state) {
  Json doc = sample_doc();
  Bytes buf;
  for (auto _ : state) {
    buf.clear();
    auto st = codec::encode_doc_into(doc, buf);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_CodecEncodeDocInto);

void BM_CodecDecodeDoc(benchmark::State& state) {
  Bytes b = sample_bytes();
  for (auto _ : state) {
    auto doc = codec::decode_doc(b);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.counters["payload_bytes"] = static_cast<double>(b.size());
}
BENCHMARK(BM_CodecDecodeDoc);

void BM_CodecExtractField(benchmark::State& state) {
  Bytes b = sample_bytes();
  for (auto _ : state) {
    auto v = codec::extract_field(b, "email");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CodecExtractField);

void BM_CodecFindPathRaw(benchmark::State& state) {
  Bytes b = sample_bytes();
  for (auto _ : state) {
    auto v = codec::find_path_raw(b, "address.geo.lat");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CodecFindPathRaw);

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto doc = json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonParse);

void BM_JsonWrite(benchmark::State& state) {
  Json doc = sample_doc();
  for (auto _ : state) {
    std::string text = json::write(doc);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_text().size()));
}
BENCHMARK(BM_JsonWrite);

// The peer: a DOM parse of the same text, a fresh document each time (as a
// decode builds a fresh document).
void BM_RapidJsonParseDom(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
    benchmark::DoNotOptimize(&d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonParseDom);

}  // namespace
}  // namespace halden
