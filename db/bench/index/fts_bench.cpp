// Full-text search over 10,000 indexed text objects, side by side with
// SQLite's FTS5 (porter stemming, bm25 ranking) over the same texts in the
// same run: top-10 queries of one and of three words (OR semantics on both
// sides, as the BM25 search here scores any matching word), and building the
// index of all 10,000 objects.
//
// Texts: 200 words each, drawn from a Zipf-distributed (s = 1) vocabulary of
// 20,000 made-up words with a fixed seed; query words come from the same
// distribution, so common and rare words both occur.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/fts_index.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

// A fresh temporary directory, removed afterwards.
struct TempDir {
  stdfs::path path;
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "halden-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

constexpr int kObjects = 10'000;
constexpr int kWordsPerObject = 200;
constexpr int kVocabulary = 20'000;
constexpr int kQueries = 256;

struct Corpus {
  std::vector<std::string> words;
  std::vector<double> cdf;
  std::vector<std::string> texts;
  std::vector<std::string> queries1, queries3;

  Corpus() {
    static const char* kSyllables[] = {"ka", "to", "ri", "mu", "se", "lo", "na", "vi",
                                       "pe", "du", "go", "ha", "ze", "bi", "fo", "ly"};
    for (int i = 0; i < kVocabulary; ++i) {
      std::string w;
      int n = i;
      do {
        w += kSyllables[n % 16];
        n /= 16;
      } while (n > 0);
      w += "x";  // keeps every word clear of the stop lists
      words.push_back(w);
    }
    double sum = 0;
    for (int i = 0; i < kVocabulary; ++i) {
      sum += 1.0 / (i + 1);
      cdf.push_back(sum);
    }
    for (double& c : cdf) c /= sum;
    std::mt19937_64 rng(2024);
    for (int d = 0; d < kObjects; ++d) {
      std::string t;
      for (int k = 0; k < kWordsPerObject; ++k) {
        if (k) t.push_back(' ');
        t += draw(rng);
      }
      texts.push_back(std::move(t));
    }
    for (int q = 0; q < kQueries; ++q) {
      queries1.push_back(draw(rng));
      queries3.push_back(draw(rng) + " " + draw(rng) + " " + draw(rng));
    }
  }

  const std::string& draw(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto it = std::lower_bound(cdf.begin(), cdf.end(), u);
    return words[static_cast<std::size_t>(
        std::min<std::ptrdiff_t>(it - cdf.begin(), kVocabulary - 1))];
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

std::shared_ptr<SharedFtsIndex> build_halden(const TempDir& dir) {
  auto ix = FtsIndex::open(dir.path);
  if (!ix) std::abort();
  ix->set_deferred(true);  // as under the workers: no file write per object
  for (int d = 0; d < kObjects; ++d) {
    if (!ix->index_document("docs", "doc" + std::to_string(d), corpus().texts[d])) std::abort();
  }
  return std::make_shared<SharedFtsIndex>(std::move(*ix));
}

struct SqliteFts {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;

  SqliteFts() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='porter unicode61')");
    exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES(?, ?)", -1, &ins, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    for (int d = 0; d < kObjects; ++d) {
      sqlite3_bind_int64(ins, 1, d + 1);
      sqlite3_bind_text(ins, 2, corpus().texts[d].data(),
                        static_cast<int>(corpus().texts[d].size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    if (sqlite3_prepare_v2(db, "SELECT rowid, rank FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10",
                           -1, &query, nullptr) != SQLITE_OK) {
      std::abort();
    }
  }
  ~SqliteFts() {
    sqlite3_finalize(query);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // OR of the words, as the ranking on the other side scores any of them.
  int search(const std::string& words) {
    std::string match;
    std::size_t start = 0;
    while (start <= words.size()) {
      const std::size_t sp = std::min(words.find(' ', start), words.size());
      if (!match.empty()) match += " OR ";
      match += words.substr(start, sp - start);
      start = sp + 1;
    }
    sqlite3_bind_text(query, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++rows;
    sqlite3_reset(query);
    return rows;
  }
};

void BM_FtsSearch_Halden(benchmark::State& state) {
  static const TempDir dir;
  static const auto ix = build_halden(dir);
  const auto& queries = state.range(0) == 1 ? corpus().queries1 : corpus().queries3;
  std::size_t q = 0, hits = 0;
  for (auto _ : state) {
    const auto r = ix->search(queries[q++ % queries.size()], std::nullopt, 10);
    hits += r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["hits/query"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FtsSearch_Halden)->ArgName("words")->Arg(1)->Arg(3);

void BM_FtsSearch_SqliteFts5(benchmark::State& state) {
  static SqliteFts peer;
  const auto& queries = state.range(0) == 1 ? corpus().queries1 : corpus().queries3;
  std::size_t q = 0, hits = 0;
  for (auto _ : state) hits += static_cast<std::size_t>(peer.search(queries[q++ % queries.size()]));
  state.counters["hits/query"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FtsSearch_SqliteFts5)->ArgName("words")->Arg(1)->Arg(3);

// Building the whole index, in memory on both sides.
void BM_FtsBuild10k_Halden(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    benchmark::DoNotOptimize(build_halden(dir));
  }
}
BENCHMARK(BM_FtsBuild10k_Halden)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FtsBuild10k_SqliteFts5(benchmark::State& state) {
  for (auto _ : state) {
    SqliteFts peer;
    benchmark::DoNotOptimize(peer.db);
  }
}
BENCHMARK(BM_FtsBuild10k_SqliteFts5)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace halden
