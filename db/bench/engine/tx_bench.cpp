// Transaction commits through the database handle beside SQLite.
//
//   durable commit, 1 document, 1 thread     begin, one insert, commit
//   durable commit, 1 document, 8 threads    the same from 8 threads at once
//                                           (ordered group flush and marks)
//   durable commit, 10 documents, 1 / 8 threads
//   durable commit beside back-to-back updates: one thread commits
//                                           single-insert transactions into "d"
//                                           while 0, 1 or 2 other threads update
//                                           "c" back to back (single calls);
//                                           the rows stand beside each other
//                                           (no peer), with the mean and worst
//                                           commit latency as counters
// Peer of the other groups: SQLite as its experts make transactions durable: WAL mode,
// synchronous=FULL, BEGIN, the inserts, COMMIT; one connection per thread,
// all to one database, the writers taking turns through one mutex. The documents are the harness's user records as JSON
// text (JSONB in SQLite). Every commit of both sides is on stable storage when
// it returns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "harness.h"

namespace halden {
namespace {

using bench::Sqlite;

Json fresh_doc(std::uint64_t n) {
  Json d = bench::user_doc(1'000'000 + n);
  d.as_object().remove("_id");
  d.as_object().remove("_version");
  return d;
}

std::string group_name(int docs, int threads) {
  return "durable commit, " + std::to_string(docs) + (docs == 1 ? " document, " : " documents, ") +
         std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

// One handle per run, made by the first thread (Google Benchmark starts every
// thread's loop together) and dropped by it at the end.
struct Target {
  std::unique_ptr<bench::BenchDir> dir;
  std::shared_ptr<Halden> db;
};

void ours_commit(benchmark::State& state, int docs_per_tx) {
  static Target target;
  if (state.thread_index() == 0) {
    target.db.reset();
    target.dir = std::make_unique<bench::BenchDir>();
    auto opened = Halden::open(target.dir->path() / "db");
    if (!opened) bench::die(opened.error().to_string());
    target.db = *opened;
    (void)target.db->insert("docs", fresh_doc(0));  // the collection exists before the loops
  }
  std::vector<Json> docs;
  for (std::uint64_t i = 0; i < 1024; ++i) docs.push_back(fresh_doc(i));
  std::size_t i = 0;
  for (auto _ : state) {
    Halden& db = *target.db;
    const std::uint64_t tx = db.begin_transaction();
    for (int d = 0; d < docs_per_tx; ++d) (void)db.tx_insert(tx, "docs", docs[i++ & 1023]);
    if (!db.commit_transaction(tx)) state.SkipWithError("a commit failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void sqlite_commit(benchmark::State& state, int docs_per_tx) {
  static std::mutex mu;
  static std::unique_ptr<bench::BenchDir> dir;
  bench::fresh_shared_sqlite(state, mu, dir);
  std::vector<std::string> texts;
  for (std::uint64_t i = 0; i < 1024; ++i) texts.push_back(json::write(fresh_doc(i)));
  std::unique_ptr<Sqlite> db;
  std::unique_ptr<bench::Statement> begin, ins, commit;
  std::size_t i = 0;
  for (auto _ : state) {
    if (!db) {  // inside the loop: the first thread's setup is done by now
      std::lock_guard lock(mu);
      db = std::make_unique<Sqlite>(dir->path() / "peer.sqlite");
      db->exec("PRAGMA synchronous=FULL");
      db->exec("PRAGMA busy_timeout=60000");
      begin = std::make_unique<bench::Statement>(db->get(), "BEGIN IMMEDIATE");
      ins = std::make_unique<bench::Statement>(db->get(), "INSERT INTO docs(body) VALUES (jsonb(?))");
      commit = std::make_unique<bench::Statement>(db->get(), "COMMIT");
    }
    // Writers take turns in the process, as an application with one writer
    // at a time does: never through the busy handler's sleeps.
    std::lock_guard turn(mu);
    begin->run();
    for (int d = 0; d < docs_per_tx; ++d) {
      const std::string& t = texts[i++ & 1023];
      sqlite3_bind_text(ins->get(), 1, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
      ins->run();
    }
    commit->run();
  }
  begin.reset();
  ins.reset();
  commit.reset();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Commits into "d" on the benchmark's thread while `updaters` threads update
// documents of "c" (1,000, indexed on "k") one call after the other without a
// pause: the updates hold the commit lock shared and overlap, the commits need
// it exclusively. The rate is the committing thread's; the counters give its
// mean and worst commit.
void ours_commit_beside_updates(benchmark::State& state, int updaters) {
  bench::BenchDir dir;
  auto opened = Halden::open(dir.path() / "db");
  if (!opened) bench::die(opened.error().to_string());
  std::shared_ptr<Halden> db = *opened;
  {
    const std::uint64_t seed = db->begin_transaction();
    for (std::uint64_t k = 0; k < 1000; ++k) {
      (void)db->tx_insert(seed, "c", Json(JsonObject{{"k", Json(k)}, {"n", Json(0)}}));
    }
    if (!db->commit_transaction(seed)) bench::die("seeding failed");
    if (!db->create_index("c", "k")) bench::die("the index on k failed");
    (void)db->insert("d", fresh_doc(0));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int u = 0; u < updaters; ++u) {
    threads.emplace_back([&, u] {
      const Json inc = Json(JsonObject{{"$inc", Json(JsonObject{{"n", Json(1)}})}});
      for (std::uint64_t k = static_cast<std::uint64_t>(u) * 500; !stop.load(); k = (k + 7) % 1000) {
        if (!db->update("c", Json(JsonObject{{"k", Json(k)}}), inc)) bench::die("an update failed");
      }
    });
  }
  std::vector<Json> docs;
  for (std::uint64_t i = 0; i < 1024; ++i) docs.push_back(fresh_doc(i));
  double worst = 0, total = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t tx = db->begin_transaction();
    (void)db->tx_insert(tx, "d", docs[i++ & 1023]);
    if (!db->commit_transaction(tx)) state.SkipWithError("a commit failed");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worst = std::max(worst, took);
    total += took;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["mean_commit_ms"] = state.iterations() > 0 ? 1e3 * total / static_cast<double>(state.iterations()) : 0.0;
  state.counters["worst_commit_ms"] = 1e3 * worst;
}

[[maybe_unused]] const bool kRegistered = [] {
  for (int updaters : {0, 1, 2}) {
    bench::subject("durable commit beside back-to-back updates",
                   "handle transactions, " + std::to_string(updaters) +
                       (updaters == 1 ? " updater" : " updaters"),
                   [updaters](auto& s) { ours_commit_beside_updates(s, updaters); })
        ->UseRealTime();
  }
  for (int docs : {1, 10}) {
    for (int threads : {1, 8}) {
      const std::string group = group_name(docs, threads);
      bench::subject(group, "handle transactions", [docs](auto& s) { ours_commit(s, docs); })
          ->Threads(threads)
          ->UseRealTime();
      bench::peer(group, "sqlite, WAL, synchronous=FULL, BEGIN IMMEDIATE ... COMMIT",
                  [docs](auto& s) { sqlite_commit(s, docs); })
          ->Threads(threads)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
}  // namespace halden
