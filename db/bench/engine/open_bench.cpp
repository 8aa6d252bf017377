// Opening a data directory and answering the first query, beside SQLite
// opening a database of the same documents: what a user waits for when the
// application starts over existing data.
//
//   open a data directory of N documents and answer the first query,
//   OS cache warm / OS cache evicted
//       ours: `Halden::open` of a directory whose collection "users" holds
//       the harness's user records (memory mode, or disk-first with the
//       default compression), then a find by "_id"; disk-first opens with
//       the location map its last shutdown saved, and once more without it
//       (removed before the open), as an open that walks the record file
//       does; SQLite: a connection to
//       a database file whose "docs(id INTEGER PRIMARY KEY, body)" holds the
//       same records as JSONB, WAL mode, then the row by id. Evicted: every
//       file of the directory is dropped from the OS cache first
//       (posix_fadvise DONTNEED), so the open reads from the device; warm:
//       every file is read whole first.
//
//   open a data directory of N orders and find by an indexed nested field,
//   OS cache warm / OS cache evicted
//       ours: `Halden::open` of a directory whose disk-first collection
//       "orders" (default compression) holds the harness's orders with a
//       field index on "customer.email", left by a clean close, then
//       `find_with_options` of one customer's email (about ten orders);
//       SQLite: a connection to a database file whose "orders(id INTEGER
//       PRIMARY KEY, body)" holds the same orders as JSONB, with an
//       expression index on body ->> '$.customer.email', WAL mode, then one
//       prepared query by that expression. N is 200,000 and 1,000,000.
//
// N is 1,000,000 (the orders: also 200,000); HALDEN_BENCH_OPEN_DOCS sets
// another for a quick try (the orders then take the smaller of it and
// 200,000, and it). The directories are built once per process. Timed: the
// open and the answer; the close is not.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "harness.h"
#include "storage/codec.h"

namespace halden {
namespace {

using bench::Sqlite;

std::size_t docs() {
  static const std::size_t n = bench::size_from_environment("HALDEN_BENCH_OPEN_DOCS", 1'000'000);
  return n;
}

// The three directories, filled in one pass over the documents (which are
// made on the fly: a corpus of a million would stay resident).
struct Data {
  bench::BenchDir memory, disk_first, sqlite;
};

const Data& data() {
  static std::once_flag once;
  static Data d;
  std::call_once(once, [] {
    auto store = [](const bench::BenchDir& dir, bool disk_first) {
      StorageOptions o;
      o.disk_first = disk_first;
      o.auto_compact = false;
      auto s = BTreeStorage::open_with_options("users", dir.path(), nullptr, o);
      if (!s) bench::die("opening the record store: " + s.error().to_string());
      return std::move(*s);
    };
    auto memory = store(d.memory, false);
    auto disk_first = store(d.disk_first, true);
    Sqlite peer(d.sqlite / "peer.sqlite");
    peer.exec("CREATE TABLE docs(id INTEGER PRIMARY KEY, body)");
    peer.exec("BEGIN");
    {
      bench::Statement ins(peer.get(), "INSERT INTO docs VALUES(?, jsonb(?))");
      for (std::uint64_t id = 1; id <= docs(); ++id) {
        const Json doc = bench::user_doc(id);
        const auto bin = codec::encode_doc(doc);
        if (!bin || !memory->insert(id, *bin) || !disk_first->insert(id, *bin)) {
          bench::die("filling the record stores");
        }
        const std::string text = json::write(doc);
        sqlite3_bind_int64(ins.get(), 1, static_cast<sqlite3_int64>(id));
        sqlite3_bind_text(ins.get(), 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        ins.run();
      }
    }
    peer.exec("COMMIT");
    peer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!memory->persist() || !disk_first->persist()) bench::die("persisting the record stores");
    memory.reset();
    disk_first.reset();
    // A first open makes the handle's own files (commit log, blob store...),
    // which every later open finds; it reads the collection, so that its
    // shutdown leaves the files a user's last session would (the saved
    // location map among them).
    for (const bench::BenchDir* dir : {&d.memory, &d.disk_first}) {
      auto db = Halden::open(dir->path());
      if (!db || !(*db)->find_one("users", Json::object())) bench::die("opening the database");
    }
  });
  return d;
}

std::uint64_t wanted_id() { return docs() / 2 + 1; }

void ours_open(benchmark::State& state, bool disk_first, bool evict, bool saved_map = true) {
  const bench::BenchDir& dir = disk_first ? data().disk_first : data().memory;
  Json query = Json::object();
  query.set("_id", Json(static_cast<unsigned long long>(wanted_id())));
  for (auto _ : state) {
    state.PauseTiming();
    if (!saved_map) std::filesystem::remove(dir / "users.bloc");
    evict ? bench::evict_os_cache(dir.path()) : bench::fill_os_cache(dir.path());
    state.ResumeTiming();
    auto db = Halden::open(dir.path());
    if (!db) bench::die("opening the database: " + db.error().to_string());
    auto found = (*db)->find_one("users", query);
    if (!found || !*found) state.SkipWithError("the document was not found");
    state.PauseTiming();
    db->reset();
    state.ResumeTiming();
  }
}

void sqlite_open(benchmark::State& state, bool evict) {
  const bench::BenchDir& dir = data().sqlite;
  for (auto _ : state) {
    state.PauseTiming();
    evict ? bench::evict_os_cache(dir.path()) : bench::fill_os_cache(dir.path());
    state.ResumeTiming();
    {
      Sqlite db(dir / "peer.sqlite");
      bench::Statement q(db.get(), "SELECT body FROM docs WHERE id = ?");
      sqlite3_bind_int64(q.get(), 1, static_cast<sqlite3_int64>(wanted_id()));
      if (!q.step()) state.SkipWithError("the row was not found");
      benchmark::DoNotOptimize(sqlite3_column_blob(q.get(), 0));
      q.reset();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

// ---- orders found by an indexed nested field ----

constexpr const char* kOrderField = "customer.email";

// A directory of `n` orders for each side.
struct Orders {
  std::size_t n = 0;
  bench::BenchDir ours, sqlite;
};

const Orders& orders(std::size_t n) {
  static std::mutex mu;
  static std::map<std::size_t, std::unique_ptr<Orders>> built;
  std::lock_guard lock(mu);
  std::unique_ptr<Orders>& slot = built[n];
  if (slot) return *slot;
  slot = std::make_unique<Orders>();
  Orders& d = *slot;
  d.n = n;
  {
    StorageOptions o;
    o.disk_first = true;
    o.auto_compact = false;
    auto store = BTreeStorage::open_with_options("orders", d.ours.path(), nullptr, o);
    if (!store) bench::die("opening the record store: " + store.error().to_string());
    Sqlite peer(d.sqlite / "peer.sqlite");
    peer.exec("CREATE TABLE orders(id INTEGER PRIMARY KEY, body)");
    peer.exec("BEGIN");
    {
      bench::Statement ins(peer.get(), "INSERT INTO orders VALUES(?, jsonb(?))");
      for (std::uint64_t id = 1; id <= n; ++id) {
        const Json doc = bench::order_doc(id);
        const auto bin = codec::encode_doc(doc);
        if (!bin || !(*store)->insert(id, *bin)) bench::die("filling the record store");
        const std::string text = json::write(doc);
        sqlite3_bind_int64(ins.get(), 1, static_cast<sqlite3_int64>(id));
        sqlite3_bind_text(ins.get(), 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        ins.run();
      }
    }
    peer.exec("COMMIT");
    peer.exec("CREATE INDEX orders_email ON orders(body ->> '$.customer.email')");
    peer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!(*store)->persist()) bench::die("persisting the record store");
  }
  // The index is made through the handle, and the handle's clean close
  // leaves what a user's last session would: the index file, the saved
  // location map, an empty log.
  auto db = Halden::open(d.ours.path());
  if (!db || !(*db)->create_index("orders", kOrderField)) bench::die("creating the index");
  if (!(*db)->find_one("orders", Json::object())) bench::die("reading the orders");
  return d;
}

std::string wanted_email(std::size_t n) {
  const Json doc = bench::order_doc(n / 2 + 1);
  return std::string(doc.get("customer")->get("email")->as_string());
}

void ours_find_orders(benchmark::State& state, std::size_t n, bool evict) {
  const Orders& d = orders(n);
  Json query = Json::object();
  query.set(kOrderField, Json(wanted_email(n)));
  for (auto _ : state) {
    state.PauseTiming();
    evict ? bench::evict_os_cache(d.ours.path()) : bench::fill_os_cache(d.ours.path());
    state.ResumeTiming();
    auto db = Halden::open(d.ours.path());
    if (!db) bench::die("opening the database: " + db.error().to_string());
    auto found = (*db)->find_with_options("orders", query, FindOptions{});
    if (!found || found->empty()) state.SkipWithError("no order was found");
    state.PauseTiming();
    db->reset();
    state.ResumeTiming();
  }
}

void sqlite_find_orders(benchmark::State& state, std::size_t n, bool evict) {
  const Orders& d = orders(n);
  const std::string email = wanted_email(n);
  for (auto _ : state) {
    state.PauseTiming();
    evict ? bench::evict_os_cache(d.sqlite.path()) : bench::fill_os_cache(d.sqlite.path());
    state.ResumeTiming();
    {
      Sqlite db(d.sqlite / "peer.sqlite");
      bench::Statement q(db.get(),
                         "SELECT body FROM orders WHERE body ->> '$.customer.email' = ?");
      sqlite3_bind_text(q.get(), 1, email.data(), static_cast<int>(email.size()), SQLITE_STATIC);
      std::size_t rows = 0;
      while (q.step()) {
        benchmark::DoNotOptimize(sqlite3_column_blob(q.get(), 0));
        ++rows;
      }
      q.reset();
      if (rows == 0) state.SkipWithError("no row was found");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const bool evict : {false, true}) {
    const std::string group = "open a data directory of " + bench::with_commas(docs()) +
                              " docs and answer the first query, OS cache " +
                              (evict ? "evicted" : "warm");
    bench::subject(group, "handle, memory mode", [evict](auto& s) { ours_open(s, false, evict); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::subject(group, "handle, disk-first", [evict](auto& s) { ours_open(s, true, evict); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::subject(group, "handle, disk-first, without the saved location map",
                   [evict](auto& s) { ours_open(s, true, evict, false); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::peer(group, "sqlite, JSONB, WAL", [evict](auto& s) { sqlite_open(s, evict); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  std::vector<std::size_t> sizes{std::min<std::size_t>(200'000, docs()), docs()};
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  for (const std::size_t n : sizes) {
    for (const bool evict : {false, true}) {
      const std::string group = "open a data directory of " + bench::with_commas(n) +
                                " orders and find by an indexed nested field, OS cache " +
                                (evict ? "evicted" : "warm");
      bench::subject(group, "handle, disk-first",
                     [n, evict](auto& s) { ours_find_orders(s, n, evict); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      bench::peer(group, "sqlite, JSONB, expression index, WAL",
                  [n, evict](auto& s) { sqlite_find_orders(s, n, evict); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
}  // namespace halden
