// A compaction of a disk-first collection while other collections are
// written: what a user's compaction meets while other work of the session
// goes on. The cache of open files (base/file_cache.h) closes files to make
// room for the writers' ones; the file the compaction writes must not be
// among them.
//
//   compact a disk-first collection while others are written: bound <b>
//       A folder of one disk-first collection of 5,000 documents (30
//       members each, written one insert at a time and never flushed into
//       the record file's map) and 24 other disk-first collections. Each
//       repetition opens a fresh copy of it (made and flushed before the
//       clock starts), starts eight threads that insert into the 24 others
//       in turn, one durable insert at a time, and times `compact` of the
//       collection; the writers are stopped and the handle closed after the
//       clock stops. The bound of open files: the default (printed with the
//       rows), 16, below the 48 files of the others, and 4, where the files
//       the writers hold at a time fill the cache.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file_cache.h"
#include "engine/engine.h"
#include "harness.h"
#include "storage/storage_options.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kDocs = 5000;
constexpr std::size_t kOthers = 24;
constexpr std::size_t kWriters = 8;

std::string other_name(std::size_t i) { return "o" + std::to_string(i); }

std::shared_ptr<Halden> open_or_die(const stdfs::path& dir) {
  auto db = Halden::open(dir);
  if (!db) bench::die("opening " + dir.string() + ": " + db.error().to_string());
  return std::move(*db);
}

// The folder, built once per process.
const stdfs::path& folder() {
  static std::once_flag once;
  static std::unique_ptr<bench::BenchDir> holder;
  static stdfs::path dir;
  std::call_once(once, [] {
    holder = std::make_unique<bench::BenchDir>();
    dir = *holder / "db";
    stdfs::create_directories(dir);
    StorageOptions options;
    options.disk_first = true;
    std::ofstream(dir / "c.bopts") << options.to_json();
    for (std::size_t i = 0; i < kOthers; ++i) {
      std::ofstream(dir / (other_name(i) + ".bopts")) << options.to_json();
    }
    auto db = open_or_die(dir);
    for (std::size_t k = 0; k < kDocs; ++k) {
      JsonObject d;
      d.set("n", Json(static_cast<std::int64_t>(k)));
      for (int f = 0; f < 29; ++f) {
        d.set("f" + std::to_string(f), Json("value " + std::to_string(k * 31 + f)));
      }
      if (!db->insert("c", Json(std::move(d)))) bench::die("filling c");
    }
    for (std::size_t i = 0; i < kOthers; ++i) {
      if (!db->insert(other_name(i), Json(JsonObject{{"k", Json(0)}}))) bench::die("filling others");
    }
  });
  return dir;
}

// Copies the folder whole and flushes its file system, so that the copy's
// write-back does not run beside the timed compaction.
void copy_folder(const stdfs::path& from, const stdfs::path& to) {
  stdfs::copy(from, to, stdfs::copy_options::recursive);
  const int fd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) bench::die("flushing " + to.string());
  ::close(fd);
}

void compact_while_others_are_written(benchmark::State& state, std::size_t bound) {
  const stdfs::path& source = folder();
  std::unique_ptr<bench::BenchDir> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = std::make_unique<bench::BenchDir>();  // the last copy removed untimed
    const stdfs::path dir = *work / "db";
    copy_folder(source, dir);
    const std::size_t before = fs::set_max_open_files_for_testing(bound);
    auto db = open_or_die(dir);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (std::size_t k = w; !stop.load(std::memory_order_relaxed); k += kWriters) {
          const Json d(JsonObject{{"k", Json(static_cast<std::int64_t>(k))}});
          if (!db->insert(other_name(k % kOthers), d)) bench::die("writing the others");
        }
      });
    }
    state.ResumeTiming();
    auto compacted = db->compact("c");
    state.PauseTiming();
    stop = true;
    for (std::thread& t : writers) t.join();
    if (!compacted) state.SkipWithError(compacted.error().to_string().c_str());
    db.reset();
    fs::set_max_open_files_for_testing(before);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDocs));
}

[[maybe_unused]] const bool kRegistered = [] {
  const std::string group = "compact a disk-first collection while others are written";
  const std::size_t default_bound = fs::max_open_files();
  for (const std::size_t bound : {std::size_t{0}, std::size_t{16}, std::size_t{4}}) {
    const std::string name =
        bound == 0 ? "bound " + std::to_string(default_bound) + " (the default)"
                   : "bound " + std::to_string(bound);
    bench::subject(group, name,
                   [bound](benchmark::State& s) { compact_while_others_are_written(s, bound); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace halden
