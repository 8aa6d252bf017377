// The shared benchmark harness: what every benchmark that sets Halden beside a
// peer uses, so that all comparisons are made the same way.
//
// Rows and peers
//   A comparison is a group of rows doing the same work. Register ours with
//   `bench::subject(group, name, fn)` and each peer's with
//   `bench::peer(group, name, fn)`; `fn` is an ordinary Google Benchmark
//   function (`void(benchmark::State&)`), and both return the registered
//   benchmark ("<group>/<name>") for further settings (->Unit, ->UseRealTime).
//   A row's figure is its rate (`state.SetItemsProcessed`: higher is better)
//   or, for memory rows, the counter `kRssCounter` (lower is better).
//
// Repetitions and interleaving
//   Every row runs `repetitions()` times (5, or HALDEN_BENCH_REPETITIONS), and
//   the program's main turns on random interleaving: the repetitions of all
//   selected rows run in one shuffled order, so drift of the machine (other
//   load, frequency, page cache) spreads over every row instead of favouring
//   the ones that ran first. `--benchmark_enable_random_interleaving=false`
//   turns it off; `--benchmark_filter` selects rows as usual. A row whose
//   one run takes minutes may be set to `->Repetitions(1)`: that run stands
//   for its median.
//
// Reporting
//   Each row is reported as the median of its repetitions with its spread,
//   (max - min) / median. After the run, `PeerReporter` prints one table
//   "versus peers": in each group, every subject against every peer of the
//   same run, with the ratio of their medians (rate: ours / peer's, above 1
//   we are faster; memory: ours / peer's, below 1 we use less). A peer row
//   alone in a group (such as the disk's raw flush rate) still gets its line.
//   Then, for each pair of rows given to `report_growth` (the same work at
//   two sizes), the table "growth": the ratio of their median times beside
//   the ratio in proportion to the sizes.
//
// Peers
//   `Sqlite` is one connection to the newest SQLite (with JSONB), compiled
//   into this program from the amalgamation that scripts/install-deps
//   installs. Set it up as SQLite's experts would for the work measured: a
//   page cache that holds the whole database (`cache_whole_database`), reads
//   inside one read transaction (`ReadTransaction`), WAL mode for writes.
//   `load_docs` fills the table "docs(id INTEGER PRIMARY KEY, body)" with the
//   corpus as JSON text, JSONB or our stored bytes; `filled_sqlite(body, n)`
//   is such a database, built once per process, cached whole, ready to read.
//   `filled_store(kind, n)` is our record store holding the same documents
//   (memory mode, disk-first, disk-first compressed), built once and flushed.
//
// Documents
//   `user_doc(id)` is a user-like record of 16 top-level members (strings,
//   numbers, a boolean, a null, a tags array, nested "address" and "stats"
//   objects; about 400 bytes stored), the same for an id in every run and
//   process. `corpus(n)` holds ids 1..n in binary and text form, built once.
//
// Disk
//   `BenchDir` is a fresh directory under HALDEN_BENCH_DIR (else the
//   temporary directory), removed afterwards: every file of a run, ours and
//   the peers', is on the same disk. `raw_flush_rate` is the row for the
//   disk's own limit: 4 KiB overwritten in place and flushed (fdatasync).
//
// One core
//   `on_one_core(fn)` runs a row with every thread of this process (and
//   threads started meanwhile) pinned to one processor, and the engine's
//   parallel scans limited to one thread, as they size themselves under
//   `taskset -c`: the same work as a parallel row, per core. The affinities
//   and the limit are lifted afterwards.
//
// OS cache
//   `evict_os_cache(dir)` flushes every file under `dir` and asks the kernel
//   to drop its cached pages (posix_fadvise DONTNEED), so the next open reads
//   from the device; `fill_os_cache(dir)` reads them all, so it reads none.
//
// Allocator
//   The program's main first sets the C library's allocator as Halden's own
//   programs do (`tune_allocator_for_database_process`, base/
//   allocator_settings.h: freed memory kept for reuse up to a bound), so the
//   rows measure what those programs run with. The peers run in the same
//   process and get the same settings.
//
// Resident memory
//   `rss_row(group, name, role, probe)` measures in a fresh process of this
//   program: it builds the corpus, reads its resident set size, runs `probe`
//   (which loads the documents and keeps them), reads it again and reports the
//   growth per 100,000 documents as `kRssCounter`, and the anonymous part of
//   it (without mapped file pages) as `kAnonCounter`.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "storage/btree_storage.h"

namespace halden {
class BTreeCollection;
}  // namespace halden

namespace halden::bench {

// ---- rows ----------------------------------------------------------------------

enum class Role { Subject, Peer };

inline constexpr const char* kRssCounter = "rss_per_100k_docs";
inline constexpr const char* kAnonCounter = "anon_per_100k_docs";

// The number of repetitions of every harness row.
int repetitions();

benchmark::internal::Benchmark* row(const std::string& group, const std::string& name, Role role,
                                    std::function<void(benchmark::State&)> fn);
inline benchmark::internal::Benchmark* subject(const std::string& group, const std::string& name,
                                               std::function<void(benchmark::State&)> fn) {
  return row(group, name, Role::Subject, std::move(fn));
}
inline benchmark::internal::Benchmark* peer(const std::string& group, const std::string& name,
                                            std::function<void(benchmark::State&)> fn) {
  return row(group, name, Role::Peer, std::move(fn));
}

// After the run, prints how the median time per iteration of the row
// `large` of `group` grew against that of its row `small` (names as given
// to `subject` or `peer`), beside `proportional`: the growth in proportion
// to the work (the ratio of the sizes). Pairs whose rows did not both run
// are left out.
void report_growth(const std::string& group, const std::string& small, const std::string& large,
                   double proportional);

// The console reporter that also collects each row's median and spread and
// prints the "versus peers" and "growth" tables when the run ends.
class PeerReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  struct Figure {
    std::string function_name;  // the registered "<group>/<name>"
    double median = 0, min = 0, max = 0;
    double seconds = 0;  // the median real time per iteration
    double anon = 0;  // memory rows: the median anonymous part
    bool memory = false;
    bool seen = false;
  };
  std::vector<std::pair<std::string, Figure>> figures_;  // by row name, in report order
  Figure& figure(const std::string& row_name);
};

// The program's main: runs a resident-memory probe when asked to (see
// `rss_row`), else every selected benchmark with `PeerReporter`.
int main(int argc, char** argv);

// ---- documents -----------------------------------------------------------------

Json user_doc(std::uint64_t id);

// An order as a shop keeps it, the same for an id in every run and process:
// "number", "status" (one of eight, so each holds about 12.5% of the orders),
// "created_at", a nested "customer" ("id" among 20,000, "name", "email",
// "phone", "tier" one of four, and an "address" object), an "items" array of
// two to five line objects ("sku", "name", "category", "qty", "price"), their
// "total", "currency" and a "note"; about 730 bytes as JSON text.
Json order_doc(std::uint64_t id);
inline constexpr std::uint64_t kOrderCustomers = 20000;

struct Corpus {
  std::vector<Bytes> binary;      // stored form (codec::encode_doc)
  std::vector<std::string> text;  // JSON text
  std::size_t size() const { return binary.size(); }
  std::uint64_t id(std::size_t i) const { return i + 1; }
};
const Corpus& corpus(std::size_t n);
// The documents `make(id)` for ids 1..n, in both forms.
Corpus make_corpus(std::size_t n, const std::function<Json(std::uint64_t id)>& make);

// ---- disk ----------------------------------------------------------------------

class BenchDir {
 public:
  BenchDir();
  ~BenchDir();
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// One process-wide directory for data built once and shared by rows.
const BenchDir& shared_dir();

// Overwrites `record_bytes` of a file that already has its blocks, in place,
// and flushes them (fdatasync), once per iteration: the disk's raw flush
// rate, the ceiling of any durable commit. Register it with ->UseRealTime().
void raw_flush_rate(benchmark::State& state, std::size_t record_bytes = 4096);

// Flushes every regular file under `dir` and drops its pages from the OS cache.
void evict_os_cache(const std::filesystem::path& dir);
// Reads every regular file under `dir` whole, so that the OS cache holds it.
void fill_os_cache(const std::filesystem::path& dir);

// `n` with a comma between groups of three digits: 1000000 -> "1,000,000".
std::string with_commas(std::size_t n);

// A size from the environment variable `var` (a positive decimal), else
// `fallback`: rows over large data take a smaller size for a quick try.
std::size_t size_from_environment(const char* var, std::size_t fallback);

// ---- one core ------------------------------------------------------------------

// Pins every thread of the process to the processor the constructing thread
// runs on and limits the parallel scans to one thread; the destructor gives
// each thread it pinned its former affinity and lifts the limit.
class OneCore {
 public:
  OneCore();
  ~OneCore();
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  std::vector<std::pair<int, std::vector<unsigned char>>> saved_;  // thread id, its mask
  std::shared_ptr<void> one_thread_;                               // the scans' limit
};

// `fn` run under `OneCore`.
std::function<void(benchmark::State&)> on_one_core(std::function<void(benchmark::State&)> fn);

// ---- SQLite --------------------------------------------------------------------

[[noreturn]] void die(const std::string& what);

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  // Steps to the end and resets; dies on an error.
  void run();
  // Steps once (SQLITE_ROW or SQLITE_DONE); dies on an error.
  bool step();
  void reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Sqlite {
 public:
  enum class Body { Text, Jsonb, Stored };

  // Opens (creating) the database file at `path` in WAL mode.
  explicit Sqlite(const std::filesystem::path& path);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  sqlite3* get() const { return db_; }
  void exec(std::string_view sql);
  // A single integer answer.
  std::int64_t scalar(std::string_view sql);
  // Sizes the page cache to the database file and reads every page into it.
  void cache_whole_database();
  // Creates "docs(id INTEGER PRIMARY KEY, body)" and fills it with the
  // corpus, in one transaction.
  void load_docs(const Corpus& docs, Body body);

 private:
  sqlite3* db_ = nullptr;
};

// A read transaction held for the object's life: every read inside sees one
// snapshot and takes no lock of its own.
class ReadTransaction {
 public:
  explicit ReadTransaction(Sqlite& db);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Sqlite& db_;
};

// ---- our stores -------------------------------------------------------------------

enum class Store { Memory, DiskFirst, DiskFirstCompressed };
inline constexpr Store kStores[] = {Store::Memory, Store::DiskFirst, Store::DiskFirstCompressed};
// "memory", "disk-first", "disk-first compressed".
const char* store_name(Store kind);
// A record store of `kind` in its own directory holding corpus(n), built on
// first use; disk-first stores are flushed (so read through the mapping).
std::unique_ptr<BTreeStorage> make_store(Store kind, std::size_t n);
// The same, built once per process and kept.
BTreeStorage& filled_store(Store kind, std::size_t n);
// A database holding corpus(n) as `body`, built once per process and kept,
// its page cache holding the whole file.
Sqlite& filled_sqlite(Sqlite::Body body, std::size_t n);
const char* body_name(Sqlite::Body body);

// For a row run on several threads against one database: thread 0, holding
// `mu`, replaces `dir` with a fresh directory holding "peer.sqlite", with an empty
// "docs(id INTEGER PRIMARY KEY, body)" table and then each of `extra_sql`.
// The other threads may open it once the timed loop has begun (its start
// waits for every thread).
void fresh_shared_sqlite(const benchmark::State& state, std::mutex& mu,
                         std::unique_ptr<BenchDir>& dir,
                         std::initializer_list<std::string_view> extra_sql = {});

// ---- our collections -------------------------------------------------------------

// A collection `name` in `dir` holding `docs`: the record store is filled and
// persisted first, then the collection opens it. Automatic compaction is off;
// `disk_first` picks the store's mode.
std::shared_ptr<BTreeCollection> stored_collection(const std::string& name,
                                                   const std::filesystem::path& dir,
                                                   const Corpus& docs, bool disk_first = false);

// ---- resident memory -----------------------------------------------------------

// Loads documents and returns whatever keeps them resident.
using RssProbe = std::function<std::shared_ptr<void>(const Corpus& docs)>;

// Registers a memory row measured over `docs` documents in a fresh process.
benchmark::internal::Benchmark* rss_row(const std::string& group, const std::string& name,
                                        Role role, std::size_t docs, RssProbe probe);

}  // namespace halden::bench
