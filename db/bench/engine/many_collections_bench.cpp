// Opening a data folder of many collections and counting every one of them:
// what the dashboard does, which counts every collection and so opens them
// all. The time should grow in proportion to the collections.
//
//   open and count every collection, <setup>: N collections
//       `Halden::open` of a folder of N collections of one document each,
//       then `list_collections` and a `count` of every collection listed.
//       Each repetition opens a fresh copy of the folder (made and flushed
//       before the clock starts); the close is not timed. Setups:
//         archiving off     the folder as a clean close left it;
//         archiving on      HALDEN_PITR=1 in every session (each close
//                           sealed and archived every collection's log);
//         archiving on, after a kill, 5 documents each to replay
//                           then a session with archiving on wrote five
//                           documents into every collection (segments of
//                           200 bytes: about three of them in a sealed
//                           segment, two in the log) and was killed (the
//                           folder copied while its handle was still open,
//                           as a kill leaves it): the timed open replays
//                           them.
//   write into every collection, close, open and count, archiving on: N collections
//       A fresh folder: `Halden::open`, one document inserted into each of
//       N new collections, the close (every log sealed and archived), then
//       `Halden::open` again and a `count` of every collection; the last
//       close is not timed. The files of the collections outnumber the cache
//       of open files at 2,000 (its default bound, base/file_cache.h, is
//       printed with the rows), so the cache closes and reopens them as the
//       work goes round.
//   size every collection, archiving on, <how>: N collections
//       The sizes of every collection of the archiving-on folder, opened
//       and counted first (untimed): `storage_bytes` one name at a time
//       (the peer), or `storage_bytes_each`, all at once, as the dashboard
//       sizes them after its counts.
//   N is 250 and 2,000; HALDEN_BENCH_COLLECTIONS sets the larger (the
//   smaller is an eighth of it). The growth from the smaller to the larger
//   is printed beside 8x, the growth in proportion.
//   round-robin durable single inserts, archiving on, <mode>: N collections
//       One thread inserts one document at a time (each acknowledged once its
//       log is flushed) into N open collections in turn, three rounds; the
//       handle is opened, every collection made with a first document and the
//       handle closed again before the clock starts (untimed). Modes: memory
//       and disk-first (each collection's ".bopts"). N is 300 and 1,000: the
//       files of 1,000 collections (a log and, disk-first, a record file each)
//       outnumber the default bound of open files of a process whose limit
//       of descriptors is 1,024 and never raised.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/file_cache.h"
#include "engine/engine.h"
#include "storage/storage_options.h"
#include "harness.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

std::size_t larger_size() {
  static const std::size_t n = bench::size_from_environment("HALDEN_BENCH_COLLECTIONS", 2000);
  return n;
}

std::vector<std::size_t> sizes() {
  return {std::max<std::size_t>(1, larger_size() / 8), larger_size()};
}

struct Setup {
  const char* name;
  bool archiving;
  bool killed;  // five documents each left to replay
};

constexpr Setup kSetups[] = {
    {"archiving off", false, false},
    {"archiving on", true, false},
    {"archiving on, after a kill, 5 documents each to replay", true, true},
};

// The environment of a setup's sessions, for the object's life.
class SetupEnvironment {
 public:
  explicit SetupEnvironment(const Setup& setup) {
    clear();
    if (setup.archiving) ::setenv("HALDEN_PITR", "1", 1);
    if (setup.killed) ::setenv("HALDEN_WAL_SEGMENT_BYTES", "200", 1);
  }
  ~SetupEnvironment() { clear(); }
  SetupEnvironment(const SetupEnvironment&) = delete;
  SetupEnvironment& operator=(const SetupEnvironment&) = delete;

 private:
  static void clear() {
    ::unsetenv("HALDEN_PITR");
    ::unsetenv("HALDEN_WAL_SEGMENT_BYTES");
  }
};

std::string collection_name(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "c%05zu", i);
  return buf;
}

Json document(std::int64_t k) { return Json(JsonObject{{"k", Json(k)}}); }

std::shared_ptr<Halden> open_or_die(const stdfs::path& dir) {
  auto db = Halden::open(dir);
  if (!db) bench::die("opening " + dir.string() + ": " + db.error().to_string());
  return std::move(*db);
}

// Copies a folder whole and flushes its file system, so that the copy's
// write-back does not run beside the timed open.
void copy_folder(const stdfs::path& from, const stdfs::path& to) {
  stdfs::copy(from, to, stdfs::copy_options::recursive);
  const int fd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) bench::die("flushing " + to.string());
  ::close(fd);
}

// The folder of a setup at `n` collections, built once per process.
const stdfs::path& folder(const Setup& setup, std::size_t n) {
  static std::mutex mu;
  static std::map<std::pair<const Setup*, std::size_t>,
                  std::pair<std::unique_ptr<bench::BenchDir>, stdfs::path>>
      built;
  std::lock_guard lock(mu);
  auto& [holder, path] = built[{&setup, n}];
  if (holder) return path;
  holder = std::make_unique<bench::BenchDir>();
  SetupEnvironment environment(setup);
  const stdfs::path dir = *holder / "db";
  {
    auto db = open_or_die(dir);
    for (std::size_t i = 0; i < n; ++i) {
      if (!db->insert(collection_name(i), document(0))) bench::die("filling the collections");
    }
  }
  path = dir;
  if (setup.killed) {
    auto db = open_or_die(dir);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::int64_t k = 1; k <= 5; ++k) {
        if (!db->insert(collection_name(i), document(k))) bench::die("writing the collections");
      }
    }
    // Every write is acknowledged and in its file: a copy now holds what a
    // kill would leave.
    path = *holder / "killed";
    copy_folder(dir, path);
  }
  return path;
}

void open_and_count(benchmark::State& state, const Setup& setup, std::size_t n) {
  const stdfs::path& source = folder(setup, n);
  const std::uint64_t want = n * (setup.killed ? 6 : 1);
  SetupEnvironment environment(setup);
  bench::BenchDir work;
  const stdfs::path dir = work / "db";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(dir);
    copy_folder(source, dir);
    state.ResumeTiming();
    auto db = open_or_die(dir);
    std::uint64_t total = 0;
    for (const std::string& name : db->list_collections()) {
      auto count = db->count(name, Json::object());
      if (!count) bench::die("counting " + name + ": " + count.error().to_string());
      total += *count;
    }
    state.PauseTiming();
    if (total != want) state.SkipWithError("the collections hold another number of documents");
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Writes one document into each of `n` new collections, closes, opens and
// counts every one (archiving on).
void write_close_open_count(benchmark::State& state, std::size_t n) {
  SetupEnvironment environment(kSetups[1]);
  bench::BenchDir work;
  const stdfs::path dir = work / "db";
  state.SetLabel("open files at most " + std::to_string(fs::max_open_files()));
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(dir);
    state.ResumeTiming();
    {
      auto db = open_or_die(dir);
      for (std::size_t i = 0; i < n; ++i) {
        if (!db->insert(collection_name(i), document(1))) bench::die("writing the collections");
      }
    }
    auto db = open_or_die(dir);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto count = db->count(collection_name(i), Json::object());
      if (!count) bench::die("counting " + collection_name(i) + ": " + count.error().to_string());
      total += *count;
    }
    state.PauseTiming();
    if (total != n) state.SkipWithError("the collections hold another number of documents");
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The sizes of every collection of an open folder of `n` (archiving on, so
// each has sealed segments beside its files, every collection opened by a
// count first), by `storage_bytes` one name at a time or by
// `storage_bytes_each` as the dashboard sizes them.
void size_every(benchmark::State& state, std::size_t n, bool together) {
  const Setup& setup = kSetups[1];
  const stdfs::path& source = folder(setup, n);
  SetupEnvironment environment(setup);
  bench::BenchDir work;
  const stdfs::path dir = work / "db";
  copy_folder(source, dir);
  auto db = open_or_die(dir);
  const std::vector<std::string> names = db->list_collections();
  for (const std::string& name : names) {
    if (!db->count(name, Json::object())) bench::die("counting " + name);
  }
  for (auto _ : state) {
    std::uint64_t total = 0;
    if (together) {
      for (const auto& bytes : db->storage_bytes_each(names)) total += bytes.value_or(0);
    } else {
      for (const std::string& name : names) total += db->storage_bytes(name).value_or(0);
    }
    benchmark::DoNotOptimize(total);
    if (total == 0) state.SkipWithError("the collections take no bytes");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Three rounds of single inserts into `n` collections in turn, archiving on,
// in the mode `disk_first`.
void round_robin_inserts(benchmark::State& state, bool disk_first, std::size_t n) {
  constexpr int kRounds = 3;
  SetupEnvironment environment(kSetups[1]);
  bench::BenchDir work;
  const stdfs::path dir = work / "db";
  StorageOptions options;
  options.disk_first = disk_first;
  const std::string settings = options.to_json();
  std::int64_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    for (std::size_t i = 0; i < n; ++i) {
      const stdfs::path p = dir / (collection_name(i) + ".bopts");
      std::FILE* f = std::fopen(p.c_str(), "w");
      if (f == nullptr || std::fputs(settings.c_str(), f) < 0 || std::fclose(f) != 0) {
        bench::die("writing " + p.string());
      }
    }
    {
      auto db = open_or_die(dir);
      for (std::size_t i = 0; i < n; ++i) {
        if (!db->insert(collection_name(i), document(k++))) bench::die("making the collections");
      }
    }
    auto db = open_or_die(dir);
    state.ResumeTiming();
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!db->insert(collection_name(i), document(k++))) bench::die("inserting");
      }
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRounds *
                          static_cast<std::int64_t>(n));
}

// The rows of one work at both sizes, `iterations` each, and their growth.
void register_sizes(const std::string& group, int iterations,
                    const std::function<void(benchmark::State&, std::size_t)>& work) {
  const std::vector<std::size_t> ns = sizes();
  for (const std::size_t n : ns) {
    bench::subject(group, bench::with_commas(n) + " collections",
                   [work, n](benchmark::State& s) { work(s, n); })
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  bench::report_growth(group, bench::with_commas(ns[0]) + " collections",
                       bench::with_commas(ns[1]) + " collections",
                       static_cast<double>(ns[1]) / static_cast<double>(ns[0]));
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const Setup& setup : kSetups) {
    register_sizes(std::string("open and count every collection, ") + setup.name, 1,
                   [&setup](benchmark::State& s, std::size_t n) { open_and_count(s, setup, n); });
  }
  register_sizes("write into every collection, close, open and count, archiving on", 1,
                 write_close_open_count);
  for (const bool disk_first : {false, true}) {
    const std::string group = std::string("round-robin durable single inserts, archiving on, ") +
                              (disk_first ? "disk-first" : "memory");
    const std::size_t ns[] = {300, 1000};
    for (const std::size_t n : ns) {
      bench::subject(group, bench::with_commas(n) + " collections",
                     [disk_first, n](benchmark::State& s) { round_robin_inserts(s, disk_first, n); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    bench::report_growth(group, "300 collections", "1,000 collections", 1000.0 / 300.0);
  }
  for (const bool together : {false, true}) {
    register_sizes(std::string("size every collection, archiving on, ") +
                       (together ? "all at once (the dashboard)" : "one name at a time"),
                   3, [together](benchmark::State& s, std::size_t n) { size_every(s, n, together); });
  }
  return true;
}();

}  // namespace
}  // namespace halden
