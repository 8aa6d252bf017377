// The pipeline's per-document value work beside SQLite over the harness's
// 200,000 user documents: evaluating expressions, and sorting documents by
// field values (the "$sort" stage's work, keys computed once per document).
//
// Ours works on the documents decoded in memory, shared as the pipeline's
// shared phase holds them; the expression rows also run from the stored
// bytes, each record decoded and then evaluated, as SQLite's work includes
// reading JSONB. SQLite reads the same documents as JSONB from a page cache
// that holds the whole database, inside one read transaction, with prepared
// statements.
//
// Run: halden_db_bench --benchmark_filter='pipeline'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "harness.h"
#include "pipeline/expression.h"
#include "pipeline/sort.h"
#include "storage/codec.h"

namespace halden {
namespace {

using bench::Sqlite;
using pipeline::Expression;

constexpr std::size_t kDocs = 200000;

using SharedDocs = std::vector<std::shared_ptr<const Json>>;

// The corpus decoded once, as the pipeline's shared phase holds documents.
const SharedDocs& decoded() {
  static const SharedDocs docs = [] {
    SharedDocs out;
    out.reserve(kDocs);
    for (const Bytes& b : bench::corpus(kDocs).binary) {
      out.push_back(std::make_shared<const Json>(*codec::decode_doc(b)));
    }
    return out;
  }();
  return docs;
}

Sqlite& peer_db() { return bench::filled_sqlite(Sqlite::Body::Jsonb, kDocs); }

Expression compile(const char* spec) { return *pipeline::parse_expression(*json::parse(spec)); }

// ---- expressions ---------------------------------------------------------------

// One expression over every document, summed, beside the same computation in
// SQL; both report the sum, to show they agree.
struct ExpressionCase {
  std::string group;
  const char* spec;  // the expression
  bool numeric;      // summed through eval_num, else the lengths of eval's texts
  const char* sql;   // the peer's one-row query
};

const ExpressionCase kExpressions[] = {
    {"expression: age * 2 + stats.visits, 200k docs",
     R"({"$add": [{"$multiply": ["$age", 2]}, "$stats.visits"]})", true,
     "SELECT sum(json_extract(body, '$.age') * 2 + json_extract(body, '$.stats.visits')) "
     "FROM docs"},
    {"expression: upper(address.city) + '-' + substr(name, 0, 6), 200k docs",
     R"({"$concat": [{"$toUpper": "$address.city"}, "-", {"$substr": ["$name", 0, 6]}]})", false,
     "SELECT sum(length(upper(json_extract(body, '$.address.city')) || '-' || "
     "substr(json_extract(body, '$.name'), 1, 6))) FROM docs"},
};

double evaluate(const ExpressionCase& c, const Expression& e, const Json& doc) {
  return c.numeric ? e.eval_num(doc).value_or(0) : static_cast<double>(e.eval(doc).as_string().size());
}

// Over the decoded documents, or (`decode`) over the stored bytes, each
// record decoded first.
void ours_expression(benchmark::State& state, const ExpressionCase& c, bool decode) {
  const SharedDocs& docs = decoded();
  const std::vector<Bytes>& stored = bench::corpus(kDocs).binary;
  const Expression e = compile(c.spec);
  double sum = 0;
  for (auto _ : state) {
    sum = 0;
    if (decode) {
      for (const Bytes& b : stored) {
        auto d = codec::decode_doc(b);
        if (!d) bench::die("decoding a stored record");
        sum += evaluate(c, e, *d);
      }
    } else {
      for (const auto& d : docs) sum += evaluate(c, e, *d);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["sum"] = sum;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

void sqlite_expression(benchmark::State& state, const ExpressionCase& c) {
  Sqlite& db = peer_db();
  bench::Statement q(db.get(), c.sql);
  bench::ReadTransaction tx(db);
  double sum = 0;
  for (auto _ : state) {
    q.step();
    sum = sqlite3_column_double(q.get(), 0);
    q.reset();
  }
  state.counters["sum"] = sum;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

// ---- sorting -------------------------------------------------------------------

struct SortCase {
  std::string group;
  const char* spec;  // the "$sort" specification
  const char* sql;   // the peer's ORDER BY
};

const SortCase kSorts[] = {
    {"sort 200k docs by balance (float)", R"({"balance": 1})",
     "SELECT id FROM docs ORDER BY json_extract(body, '$.balance')"},
    {"sort 200k docs by status, then age descending", R"({"status": 1, "age": -1})",
     "SELECT id FROM docs ORDER BY json_extract(body, '$.status'), "
     "json_extract(body, '$.age') DESC"},
};

// Both sides report the "_id" of the first document, to show they agree.
void ours_sort(benchmark::State& state, const SortCase& c) {
  const SharedDocs& docs = decoded();
  const pipeline::SortList list = *pipeline::parse_sort(*json::parse(c.spec));
  std::uint64_t first = 0;
  for (auto _ : state) {
    SharedDocs work = docs;  // the stage consumes its list
    pipeline::sort_shared(work, list);
    first = *work.front()->get_u64("_id");
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["first_id"] = static_cast<double>(first);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

void sqlite_sort(benchmark::State& state, const SortCase& c) {
  Sqlite& db = peer_db();
  bench::Statement q(db.get(), c.sql);
  bench::ReadTransaction tx(db);
  std::int64_t first = 0;
  for (auto _ : state) {
    std::size_t rows = 0;
    while (q.step()) {
      if (rows++ == 0) first = sqlite3_column_int64(q.get(), 0);
    }
    q.reset();
    if (rows != kDocs) state.SkipWithError("wrong row count");
  }
  state.counters["first_id"] = static_cast<double>(first);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const ExpressionCase& c : kExpressions) {
    const std::string eval = c.numeric ? "pipeline eval_num" : "pipeline eval";
    bench::subject(c.group, eval + ", decoded documents",
                   [&c](benchmark::State& s) { ours_expression(s, c, false); })
        ->Unit(benchmark::kMillisecond);
    bench::subject(c.group, "stored bytes decoded, then " + eval,
                   [&c](benchmark::State& s) { ours_expression(s, c, true); })
        ->Unit(benchmark::kMillisecond);
    bench::peer(c.group, "sqlite, JSONB, json_extract",
                [&c](benchmark::State& s) { sqlite_expression(s, c); })
        ->Unit(benchmark::kMillisecond);
  }
  for (const SortCase& c : kSorts) {
    bench::subject(c.group, "pipeline sort, shared documents",
                   [&c](benchmark::State& s) { ours_sort(s, c); })
        ->Unit(benchmark::kMillisecond);
    bench::peer(c.group, "sqlite, JSONB, ORDER BY json_extract",
                [&c](benchmark::State& s) { sqlite_sort(s, c); })
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace halden
