// Full-text search over 10,000 indexed text objects, side by side with
// SQLite's FTS5 (porter stemming, bm25 ranking) over the same texts in the
// same run: top-10 queries of one and of three words (OR semantics on both
// sides, as the BM25 search here scores any matching word; searches go
// through the index's read lock, as the database handle's do), and building
// a durable index of all 10,000 objects. Rates are in wall time. Before the
// searches are timed, both sides answer every query once and their top 10
// are compared (as sets, an object tied with the tenth score on either side
// counting as agreeing); the rows' label says on how many queries they agree.
//
// Texts: 200 words each, drawn from a Zipf-distributed (s = 1) vocabulary of
// 20,000 made-up words with a fixed seed; query words come from the same
// distribution, so common and rare words both occur.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "index/fts_index.h"

namespace halden {
namespace {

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

std::shared_ptr<SharedFtsIndex> build_halden(const bench::BenchDir& dir) {
  auto ix = FtsIndex::open(dir.path());
  if (!ix) bench::die("FtsIndex::open: " + ix.error().to_string());
  ix->set_deferred(true);  // as under the workers: no file write per object
  for (int d = 0; d < kObjects; ++d) {
    if (!ix->index_document("docs", "doc" + std::to_string(d), corpus().texts[d])) {
      bench::die("index_document failed");
    }
  }
  return std::make_shared<SharedFtsIndex>(std::move(*ix));
}

// The same texts in an FTS5 table (porter stemming over the unicode61
// tokenizer), committed in one transaction; for searches its page cache
// holds the whole file and the reads run inside one read transaction.
struct SqliteFts {
  bench::BenchDir dir;
  bench::Sqlite db{dir / "fts.sqlite"};

  SqliteFts() {
    db.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='porter unicode61')");
    db.exec("BEGIN");
    {
      bench::Statement ins(db.get(), "INSERT INTO t(rowid, body) VALUES(?, ?)");
      for (int d = 0; d < kObjects; ++d) {
        sqlite3_bind_int64(ins.get(), 1, d + 1);
        sqlite3_bind_text(ins.get(), 2, corpus().texts[d].data(),
                          static_cast<int>(corpus().texts[d].size()), SQLITE_STATIC);
        ins.run();
      }
    }
    db.exec("COMMIT");
  }
};

// The OR of the words, as the ranking here scores an object for any of them.
std::string or_query(const std::string& words) {
  std::string match;
  std::size_t start = 0;
  while (start <= words.size()) {
    const std::size_t sp = std::min(words.find(' ', start), words.size());
    if (!match.empty()) match += " OR ";
    match += words.substr(start, sp - start);
    start = sp + 1;
  }
  return match;
}

const std::vector<std::string>& queries(int words) {
  return words == 1 ? corpus().queries1 : corpus().queries3;
}

const SharedFtsIndex& halden_index() {
  static const bench::BenchDir dir;
  static const auto ix = build_halden(dir);
  return *ix;
}

SqliteFts& sqlite_fts() {
  static SqliteFts peer;
  static const bool cached = (peer.db.cache_whole_database(), true);
  (void)cached;
  return peer;
}

// One side's top 10 of a query: object numbers (0-based) and scores, best first.
using Top = std::vector<std::pair<int, double>>;

Top halden_top(const std::string& words) {
  Top top;
  for (const SearchResult& r : halden_index().search(words, std::nullopt, 10)) {
    top.emplace_back(std::stoi(r.key.substr(3)), r.score);
  }
  return top;
}

Top sqlite_top(bench::Statement& query, const std::string& match) {
  Top top;
  sqlite3_bind_text(query.get(), 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  while (query.step()) {
    top.emplace_back(static_cast<int>(sqlite3_column_int64(query.get(), 0)) - 1,
                     sqlite3_column_double(query.get(), 1));
  }
  query.reset();
  return top;
}

// Whether every object of `a` missing from `b` ties with the last score of `a`.
bool only_ties_missing(const Top& a, const Top& b) {
  for (const auto& [object, score] : a) {
    const bool in_b = std::any_of(b.begin(), b.end(), [o = object](const auto& x) { return x.first == o; });
    if (!in_b && std::fabs(score - a.back().second) > 1e-9 * std::fabs(score)) return false;
  }
  return true;
}

// "top 10 agree on N of M queries", computed once per query length.
const std::string& agreement(int words) {
  static std::string text[2];
  std::string& t = text[words == 1 ? 0 : 1];
  if (!t.empty()) return t;
  SqliteFts& peer = sqlite_fts();
  bench::Statement query(peer.db.get(),
                         "SELECT rowid, rank FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10");
  int agree = 0;
  for (const std::string& w : queries(words)) {
    const Top ours = halden_top(w);
    const Top theirs = sqlite_top(query, or_query(w));
    if (ours.size() == theirs.size() &&
        (ours.empty() || (only_ties_missing(ours, theirs) && only_ties_missing(theirs, ours)))) {
      ++agree;
    }
  }
  t = "top 10 agree on " + std::to_string(agree) + " of " + std::to_string(queries(words).size()) +
      " queries";
  return t;
}

void halden_search(benchmark::State& state, int words) {
  const SharedFtsIndex& ix = halden_index();
  state.SetLabel(agreement(words));
  const auto& qs = queries(words);
  std::size_t q = 0;
  for (auto _ : state) {
    const auto r = ix.search(qs[q++ % qs.size()], std::nullopt, 10);
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void sqlite_search(benchmark::State& state, int words) {
  SqliteFts& peer = sqlite_fts();
  state.SetLabel(agreement(words));
  std::vector<std::string> matches;
  for (const auto& w : queries(words)) matches.push_back(or_query(w));
  bench::ReadTransaction read(peer.db);
  bench::Statement query(peer.db.get(),
                         "SELECT rowid, rank FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10");
  std::size_t q = 0;
  for (auto _ : state) {
    const std::string& m = matches[q++ % matches.size()];
    sqlite3_bind_text(query.get(), 1, m.data(), static_cast<int>(m.size()), SQLITE_STATIC);
    int rows = 0;
    while (query.step()) ++rows;
    query.reset();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}

// Building a durable index of all objects: ours in memory and then saved as
// the flusher saves it (to the change log), or written whole (as at a clean
// close, or when the log has grown); the peer's in one committed transaction.
// The label is the search rows' agreement of the two sides' top 10.
void halden_build(benchmark::State& state, bool whole) {
  state.SetLabel(agreement(1));
  for (auto _ : state) {
    const bench::BenchDir dir;
    const auto ix = build_halden(dir);
    if (!(whole ? ix->index.persist() : ix->index.save())) bench::die("saving failed");
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

void sqlite_build(benchmark::State& state) {
  for (auto _ : state) {
    const SqliteFts peer;
    benchmark::DoNotOptimize(peer.db.get());
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const int words : {1, 3}) {
    const std::string group = "full-text top-10 search, " + std::to_string(words) +
                              (words == 1 ? " word" : " words") + ", 10k objects";
    bench::subject(group, "halden bm25", [words](benchmark::State& s) {
      halden_search(s, words);
    })->Unit(benchmark::kMicrosecond)->UseRealTime();
    bench::peer(group, "sqlite fts5 bm25", [words](benchmark::State& s) {
      sqlite_search(s, words);
    })->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  const std::string build = "full-text index build, 10k objects";
  bench::subject(build, "halden, saved to the change log",
                 [](benchmark::State& s) { halden_build(s, false); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->UseRealTime();
  bench::subject(build, "halden, written whole",
                 [](benchmark::State& s) { halden_build(s, true); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->UseRealTime();
  bench::peer(build, "sqlite fts5, one transaction", sqlite_build)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace halden
