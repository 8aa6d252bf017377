// A filter over 200,000 user documents, the way a collection without an index
// answers it: every stored document is visited in id order and decided on its
// stored bytes (decoded only when the bytes cannot decide). Ours over the
// record store in its three kinds; SQLite's over the same documents as JSON
// text and as JSONB, with the same condition written with `->>`. Rates are
// documents examined per second; both sides must count the same matches.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "collection/btree_collection_query.h"
#include "collection/query.h"
#include "harness.h"
#include "storage/codec.h"

namespace halden {
namespace {

using bench::Sqlite;
using bench::Store;

constexpr std::size_t kDocs = 200000;

struct Filter {
  const char* label;
  const char* ours;
  const char* sql;
};
const Filter kFilters[] = {
    {"top-level $eq", R"({"status": "active"})",
     "SELECT count(*) FROM docs WHERE body ->> '$.status' = 'active'"},
    {"nested range", R"({"stats.visits": {"$gte": 500, "$lt": 700}})",
     "SELECT count(*) FROM docs WHERE body ->> '$.stats.visits' >= 500 AND "
     "body ->> '$.stats.visits' < 700"},
};

std::int64_t count_in_store(const BTreeStorage& s, const Query& q) {
  std::int64_t matched = 0;
  auto st = s.scan_all_while([&](std::uint64_t, ByteView b) -> Result<bool> {
    std::uint8_t r = btree_collection::matches_query_partial_jsonb(q, b);
    if (r == btree_collection::kUndecided) {
      auto doc = codec::decode_doc(b);
      r = doc && query::matches_value(q, *doc) ? btree_collection::kMatch : btree_collection::kNoMatch;
    }
    matched += r == btree_collection::kMatch;
    return true;
  });
  if (!st) bench::die("filter scan: " + st.error().to_string());
  return matched;
}

// The answer both sides must give, from SQLite over JSON text.
std::int64_t expected_count(const Filter& f) {
  return bench::filled_sqlite(Sqlite::Body::Text, kDocs).scalar(f.sql);
}

void store_filter(benchmark::State& state, const Filter& f, Store kind) {
  const BTreeStorage& s = bench::filled_store(kind, kDocs);
  const Query q = *query::parse_query(*json::parse(f.ours));
  const std::int64_t expected = expected_count(f);
  for (auto _ : state) {
    const std::int64_t n = count_in_store(s, q);
    if (n != expected) {
      state.SkipWithError("the filter counts differently from SQLite");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

void sqlite_filter(benchmark::State& state, const Filter& f, Sqlite::Body body) {
  Sqlite& db = bench::filled_sqlite(body, kDocs);
  const std::int64_t expected = expected_count(f);
  bench::Statement q(db.get(), f.sql);
  for (auto _ : state) {
    q.step();
    const std::int64_t n = sqlite3_column_int64(q.get(), 0);
    q.reset();
    if (n != expected) {
      state.SkipWithError("the two SQLite forms count differently");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const Filter& f : kFilters) {
    const std::string group = std::string("filter ") + f.label + ", 200k docs";
    for (const Store kind : bench::kStores) {
      bench::subject(group, std::string("record store scan, ") + bench::store_name(kind),
                     [&f, kind](benchmark::State& s) { store_filter(s, f, kind); })
          ->Unit(benchmark::kMillisecond);
    }
    for (const Sqlite::Body body : {Sqlite::Body::Text, Sqlite::Body::Jsonb}) {
      bench::peer(group, std::string("sqlite, ") + bench::body_name(body),
                  [&f, body](benchmark::State& s) { sqlite_filter(s, f, body); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace halden
