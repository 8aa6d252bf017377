// Bulk load through the database handle beside SQLite: N new documents in
// durable transactions of 1,000, into an empty collection (memory mode and
// disk-first) or an empty table, as an import that commits in chunks does.
//
//   bulk load, 200,000 documents in transactions of 1,000
//   bulk load, 1,000,000 documents in transactions of 1,000
//                       (HALDEN_BENCH_BULK_DOCS sets another size for a quick
//                       try; one run per row, the load takes minutes)
//
// Documents: the harness's user records without "_id" (1,024 of them, taken
// in turn), as JSON values for ours and JSON text for SQLite (stored as
// JSONB). Peer: WAL mode, synchronous=FULL, BEGIN IMMEDIATE, the inserts,
// COMMIT. Timed: the open of the empty database and the load; the close is not.
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "harness.h"

namespace halden {
namespace {

using bench::Sqlite;

constexpr std::size_t kTxDocs = 1000;

Json fresh_doc(std::uint64_t n) {
  Json d = bench::user_doc(2'000'000 + n);
  d.as_object().remove("_id");
  d.as_object().remove("_version");
  return d;
}

const std::vector<Json>& docs() {
  static const std::vector<Json> d = [] {
    std::vector<Json> out;
    for (std::uint64_t i = 0; i < 1024; ++i) out.push_back(fresh_doc(i));
    return out;
  }();
  return d;
}

std::string group_name(std::size_t n) {
  return "bulk load, " + bench::with_commas(n) + " documents in transactions of 1,000";
}

void ours_load(benchmark::State& state, std::size_t n, bool disk_first) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<bench::BenchDir>();
    if (disk_first) {
      // The record store's options file makes the collection disk-first.
      (void)bench::stored_collection("docs", dir->path(), bench::corpus(0), true);
    }
    state.ResumeTiming();
    auto opened = Halden::open(dir->path());
    if (!opened) bench::die(opened.error().to_string());
    // Moved out, so that the reset below is the close: a copy left in
    // `opened` would close the database after its directory is removed (its
    // final checkpoint, timed, would write the snapshot into a new one).
    std::shared_ptr<Halden> db = std::move(*opened);
    for (std::size_t done = 0; done < n;) {
      const std::uint64_t tx = db->begin_transaction();
      for (std::size_t k = 0; k < kTxDocs && done < n; ++k, ++done) {
        if (!db->tx_insert(tx, "docs", docs()[done & 1023])) bench::die("tx_insert failed");
      }
      if (!db->commit_transaction(tx)) {
        state.SkipWithError("a commit failed");
        return;
      }
    }
    state.PauseTiming();
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void sqlite_load(benchmark::State& state, std::size_t n) {
  std::vector<std::string> texts;
  for (const Json& d : docs()) texts.push_back(json::write(d));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<bench::BenchDir>();
    state.ResumeTiming();
    {
      Sqlite db(dir->path() / "peer.sqlite");
      db.exec("PRAGMA synchronous=FULL");
      db.exec("CREATE TABLE IF NOT EXISTS docs(id INTEGER PRIMARY KEY, body)");
      bench::Statement begin(db.get(), "BEGIN IMMEDIATE");
      bench::Statement ins(db.get(), "INSERT INTO docs(body) VALUES (jsonb(?))");
      bench::Statement commit(db.get(), "COMMIT");
      for (std::size_t done = 0; done < n;) {
        begin.run();
        for (std::size_t k = 0; k < kTxDocs && done < n; ++k, ++done) {
          const std::string& t = texts[done & 1023];
          sqlite3_bind_text(ins.get(), 1, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
          ins.run();
        }
        commit.run();
      }
      state.PauseTiming();
    }
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

[[maybe_unused]] const bool kRegistered = [] {
  const std::size_t large = bench::size_from_environment("HALDEN_BENCH_BULK_DOCS", 1'000'000);
  std::vector<std::size_t> sizes{200'000};
  if (large != 200'000) sizes.push_back(large);  // a size of 200,000 is one group
  for (const std::size_t n : sizes) {
    const std::string group = group_name(n);
    const int reps = n > 200'000 ? 1 : bench::repetitions();
    bench::subject(group, "handle transactions, memory mode", [n](auto& s) { ours_load(s, n, false); })
        ->Iterations(1)
        ->Repetitions(reps)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::subject(group, "handle transactions, disk-first", [n](auto& s) { ours_load(s, n, true); })
        ->Iterations(1)
        ->Repetitions(reps)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::peer(group, "sqlite, WAL, synchronous=FULL, BEGIN IMMEDIATE ... COMMIT",
                [n](auto& s) { sqlite_load(s, n); })
        ->Iterations(1)
        ->Repetitions(reps)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace halden
