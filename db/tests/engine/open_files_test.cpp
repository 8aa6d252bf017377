// Descriptors stay bounded however many collections a handle holds: writing
// into many collections, closing (with archiving on, every log sealed and
// archived), opening and counting them, and opening again after a kill all
// work under a low limit of descriptors; the files the cache closed keep
// working, are flushed before they close, and are refused, named, when
// another file has taken their name. A close after a session that only read
// seals no log.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_cache.h"
#include "engine/engine.h"
#include "engine/engine_support.h"
#include "storage/storage.h"
#include "storage/wal.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::ScopedEnv;

std::string name_of(std::size_t i) { return "c" + std::to_string(i); }

Json document(std::int64_t k) { return Json(JsonObject{{"k", Json(k)}}); }

// The record-store mode of collections c0..c<n-1>.
void choose_mode(const stdfs::path& dir, bool disk_first, std::size_t n) {
  stdfs::create_directories(dir);
  StorageOptions options;
  options.disk_first = disk_first;
  const std::string text = options.to_json();
  for (std::size_t i = 0; i < n; ++i) std::ofstream(dir / (name_of(i) + ".bopts")) << text;
}

// Sealed log segments left in the data folder.
std::size_t sealed_segments_in(const stdfs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (Wal::parse_sealed_segment_name(e.path().filename().string())) ++n;
  }
  return n;
}

// Segments in the archive.
std::size_t archived_segments(const stdfs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) n += e.path().extension() == ".seg";
  return n;
}

// Inserts document `k` into each of the `n` collections ("" or the failure).
std::string write_each(Halden& db, std::size_t n, std::int64_t k) {
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = db.insert(name_of(i), document(k)); !r) {
      return "insert into " + name_of(i) + ": " + r.error().to_string();
    }
  }
  if (fs::cached_open_files() > fs::max_open_files()) {
    return "the cache holds " + std::to_string(fs::cached_open_files()) + " files, over " +
           std::to_string(fs::max_open_files());
  }
  return "";
}

// Counts each of the `n` collections, expecting `want` documents in each.
std::string count_each(Halden& db, std::size_t n, std::uint64_t want) {
  for (std::size_t i = 0; i < n; ++i) {
    auto r = db.count(name_of(i), Json::object());
    if (!r) return "count of " + name_of(i) + ": " + r.error().to_string();
    if (*r != want) return name_of(i) + " holds " + std::to_string(*r) + " documents";
  }
  return "";
}

std::string open_error(const Result<std::shared_ptr<Halden>>& db, const char* which) {
  return std::string(which) + ": " + db.error().to_string();
}

// Both record-store modes.
class OpenFiles : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, OpenFiles, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DiskFirst" : "Memory");
                         });

// 600 collections under a limit of 256 descriptors (soft and hard), with
// archiving on: write into each, close, open and count each; write again,
// kill, open (not refused) and count each.
TEST_P(OpenFiles, ManyCollectionsUnderALowLimitOfDescriptors) {
  constexpr std::size_t kCollections = 600;
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  ScopedEnv pitr("HALDEN_PITR", "1");
  choose_mode(dir, GetParam(), kCollections);
  const auto limit = []() -> std::string {
    rlimit rl{256, 256};
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0 ? "" : "setrlimit failed";
  };
  EXPECT_EQ(test::failure_in_child([&]() -> std::string {
              if (std::string f = limit(); !f.empty()) return f;
              {
                auto db = Halden::open(dir);
                if (!db) return open_error(db, "first open");
                if (std::string f = write_each(**db, kCollections, 1); !f.empty()) return f;
              }
              // The close sealed every log and its archive pass took every
              // segment.
              const std::size_t sealed = sealed_segments_in(dir);
              const std::size_t archived = archived_segments(dir / "_archive" / "segments");
              if (sealed < kCollections || archived != sealed) {
                return std::to_string(sealed) + " sealed segments, " + std::to_string(archived) +
                       " archived";
              }
              {
                auto db = Halden::open(dir);
                if (!db) return open_error(db, "second open");
                if (std::string f = count_each(**db, kCollections, 1); !f.empty()) return f;
              }
              auto db = Halden::open(dir);
              if (!db) return open_error(db, "third open");
              if (std::string f = write_each(**db, kCollections, 2); !f.empty()) return f;
              // Killed: the child leaves without closing the handle.
              new std::shared_ptr<Halden>(std::move(*db));
              return "";
            }),
            "");
  EXPECT_EQ(test::failure_in_child([&]() -> std::string {
              if (std::string f = limit(); !f.empty()) return f;
              auto db = Halden::open(dir);
              if (!db) return open_error(db, "the open after the kill");
              return count_each(**db, kCollections, 2);
            }),
            "");
}

// With room for two open files, every write into one of four collections
// closes files of the others (flushing what was written and not flushed):
// the logs and record files reopened go on taking appends, updates and
// flushes, and a killed session's writes all come back.
TEST_P(OpenFiles, FilesTheCacheClosedKeepWorkingAndReplayAfterAKill) {
  constexpr std::size_t kCollections = 4;
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  choose_mode(dir, GetParam(), kCollections);
  EXPECT_EQ(test::failure_in_child([&]() -> std::string {
              fs::set_max_open_files_for_testing(2);
              auto db = Halden::open(dir);
              if (!db) return open_error(db, "open");
              for (std::int64_t round = 0; round < 5; ++round) {
                if (std::string f = write_each(**db, kCollections, round); !f.empty()) return f;
              }
              // An update of every document of c0 among the others' writes.
              auto updated = (*db)->update(name_of(0), Json::object(),
                                                test::parse_json(R"({"$set": {"u": 1}})"));
              if (!updated) return "update: " + updated.error().to_string();
              if (std::string f = write_each(**db, kCollections, 5); !f.empty()) return f;
              if (std::string f = count_each(**db, kCollections, 6); !f.empty()) return f;
              new std::shared_ptr<Halden>(std::move(*db));  // killed
              return "";
            }),
            "");
  auto db = test::open_db(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(count_each(*db, kCollections, 6), "");
  auto updated = db->count(name_of(0), test::parse_json(R"({"u": 1})"));
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 5u);
}

// Side files of each collection's record file: the spares (a tail the log
// replays whole) and those kept for good.
struct SideFiles {
  std::size_t most_spares = 0;  // of one collection
  std::size_t spares = 0;
  std::size_t kept = 0;
};
SideFiles side_files(const stdfs::path& dir) {
  SideFiles out;
  std::map<std::string, std::size_t> per;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const std::size_t at = name.find(".bdat.torn-");
    if (at == std::string::npos) continue;
    if (name.compare(at, 20, ".bdat.torn-replayed-") == 0) {
      out.most_spares = std::max(out.most_spares, ++per[name.substr(0, at)]);
      ++out.spares;
    } else {
      ++out.kept;
    }
  }
  return out;
}

// Sessions killed one after another, each after a write into every
// collection: every reopen cuts the records the log replays from the record
// file, and keeps only the newest copy of such a tail per collection; every
// write comes back.
TEST_P(OpenFiles, RepeatedKillsKeepOnlyTheNewestSpareTornTailOfEachCollection) {
  constexpr std::size_t kCollections = 6;
  constexpr std::int64_t kKills = 4;
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  choose_mode(dir, GetParam(), kCollections);
  for (std::int64_t kill = 0; kill < kKills; ++kill) {
    EXPECT_EQ(test::failure_in_child([&]() -> std::string {
                testing::internal::CaptureStderr();
                auto db = Halden::open(dir);
                testing::internal::GetCapturedStderr();
                if (!db) return open_error(db, "open");
                if (kill > 0) {
                  if (std::string f = count_each(**db, kCollections, static_cast<std::uint64_t>(kill));
                      !f.empty()) {
                    return f;
                  }
                }
                if (std::string f = write_each(**db, kCollections, kill); !f.empty()) return f;
                new std::shared_ptr<Halden>(std::move(*db));  // killed
                return "";
              }),
              "")
        << "kill " << kill;
    const SideFiles side = side_files(dir);
    EXPECT_LE(side.most_spares, 1u) << "after kill " << kill;
    EXPECT_EQ(side.kept, 0u) << "after kill " << kill;
  }
  testing::internal::CaptureStderr();
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(count_each(*db, kCollections, kKills), "");
  }
  const std::string said = testing::internal::GetCapturedStderr();
  const SideFiles side = side_files(dir);
  EXPECT_LE(side.most_spares, 1u);
  EXPECT_EQ(side.kept, 0u);
  // Disk-first: the kills did leave tails to cut, and the open said so.
  if (GetParam()) {
    EXPECT_GE(side.spares, 1u);
    EXPECT_NE(said.find("the log replays every record in them, so older such copies are removed"),
              std::string::npos)
        << said;
  }
}

// A log or record file that the cache closed and that another file has
// replaced behind the engine's back is refused at its next use, naming it;
// nothing is written into the other file.
TEST_P(OpenFiles, AFileReplacedWhileClosedIsRefusedNamingIt) {
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  choose_mode(dir, GetParam(), 2);
  const std::size_t before = fs::set_max_open_files_for_testing(1);
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert("c0", document(1)));
    ASSERT_TRUE(db->insert("c1", document(1)));  // closes c0's files
    const stdfs::path replaced = dir / (GetParam() ? "c0.bdat" : "c0.wal");
    const ByteView text = as_bytes("another file");
    const Bytes other(text.begin(), text.end());
    test::write_all(tmp / "other", other);
    stdfs::rename(tmp / "other", replaced);
    auto r = db->insert("c0", document(2));
    ASSERT_FALSE(r);
    const std::string what = GetParam() ? "the record file " : "the write-ahead log ";
    EXPECT_NE(r.error().to_string().find("cannot reopen " + what + replaced.string() +
                                         ": another file has taken its place since it was "
                                         "opened"),
              std::string::npos)
        << r.error().to_string();
    EXPECT_EQ(test::read_all(replaced), other);
  }
  fs::set_max_open_files_for_testing(before);
}

// Calls that create, write, compact and remove files race on one handle
// with room for two open files, so that every call closes files another
// thread's collection holds: two writers over three collections each, a
// collection "d" written and dropped again and again, and compactions of
// both. Every count is what was written, before the close and after a
// reopen, and the cache holds no more than its bound and the files in use.
TEST_P(OpenFiles, CreatesDropsWritesAndCompactionsRaceUnderASmallBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::int64_t kRounds = 12;
#else
  constexpr std::int64_t kRounds = 40;
#endif
  constexpr std::size_t kWriters = 2;
  constexpr std::size_t kEach = 3;
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  choose_mode(dir, GetParam(), kWriters * kEach);
  // "d"'s first generation in the mode under test; those after a drop in
  // the process's default mode.
  stdfs::copy_file(dir / (name_of(0) + ".bopts"), dir / "d.bopts");
  const std::size_t before = fs::set_max_open_files_for_testing(2);
  std::uint64_t d_count = 0;
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    std::atomic<bool> over_bound{false};
    std::vector<std::string> failures(kWriters + 2);
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (std::int64_t k = 0; k < kRounds && failures[w].empty(); ++k) {
          for (std::size_t i = w * kEach; i < (w + 1) * kEach; ++i) {
            if (auto r = db->insert(name_of(i), document(k)); !r) {
              failures[w] = "insert into " + name_of(i) + ": " + r.error().to_string();
              break;
            }
          }
          // Past the bound only by the files in use at the moment: at most
          // a log and a record file for each of the four threads.
          if (fs::cached_open_files() > fs::max_open_files() + 2 * (kWriters + 2)) over_bound = true;
        }
      });
    }
    // "d": two documents a round, dropped every third round.
    threads.emplace_back([&] {
      std::string& failure = failures[kWriters];
      for (std::int64_t k = 0; k < kRounds && failure.empty(); ++k) {
        for (std::int64_t j = 0; j < 2; ++j) {
          if (auto r = db->insert("d", document(k * 2 + j)); !r) {
            failure = "insert into d: " + r.error().to_string();
          }
        }
        d_count += 2;
        if (k % 3 == 2) {
          if (auto r = db->drop_collection("d"); !r) failure = "drop d: " + r.error().to_string();
          d_count = 0;
        }
      }
    });
    // Compactions of a writer's collection and of "d", which may be dropped
    // meanwhile ("collection not found") or hold nothing to compact.
    threads.emplace_back([&] {
      for (std::int64_t k = 0; k < kRounds; ++k) {
        (void)db->compact(name_of(0));
        (void)db->compact("d");
      }
    });
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    EXPECT_FALSE(over_bound);
    EXPECT_EQ(count_each(*db, kWriters * kEach, kRounds), "");
    auto d = db->count("d", Json::object());
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(*d, d_count);
  }
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(count_each(*db, kWriters * kEach, kRounds), "");
    auto d = db->count("d", Json::object());
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(*d, d_count);
  }
  fs::set_max_open_files_for_testing(before);
}

// Holds the first reader that decodes a stored record there until released,
// so that a compaction runs while the read is in the middle of its walk.
// Threads marked `passes` (the compaction's, the writers') never wait.
struct ReadHold {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool armed = false;
  static inline bool reader_in = false;
  static inline bool released = false;
  static inline thread_local bool passes = false;

  static void hook() {
    if (passes) return;
    std::unique_lock lock(mu);
    if (!armed) return;
    reader_in = true;
    cv.notify_all();
    cv.wait(lock, [] { return released; });
  }
  static void arm() {
    std::lock_guard lock(mu);
    armed = true;
    reader_in = false;
    released = false;
  }
  static void await_reader() {
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return reader_in; });
  }
  static void release() {
    {
      std::lock_guard lock(mu);
      armed = false;
      released = true;
    }
    cv.notify_all();
  }
};

// A long read of a disk-first collection overlaps the collection's
// compaction while two threads write into eight other collections, with
// room for four open files: the read is held in its walk until the
// compaction has ended and writes to every other collection have closed
// files to make room. Each read hands back every document (or fails; it
// never comes back short). The reads run the walks that hold no store lock
// while they read (a walk that holds it keeps the compaction waiting).
TEST(OpenFilesOverlap, AReadOverlappingACompactionHandsBackEveryDocument) {
  constexpr std::int64_t kDocs = 400;
  constexpr std::size_t kOthers = 8;
  using Count = Result<std::size_t>;
  const auto size_of = [](Result<std::vector<Json>> r) -> Count {
    if (!r) return fail(std::move(r).error());
    return r->size();
  };
  struct Read {
    const char* name;
    std::function<Count(Halden&, const std::string&)> run;
    std::size_t want;
  };
  const std::vector<Read> reads = {
      {"aggregate, $group of every document",
       [&](Halden& db, const std::string& c) {
         return size_of(db.aggregate(c, test::parse_json(R"([{"$group":{"_id":"$k","n":{"$sum":1}}}])")));
       },
       kDocs},
      {"aggregate, $project",
       [&](Halden& db, const std::string& c) {
         return size_of(db.aggregate(c, test::parse_json(R"([{"$project":{"k":1}}])")));
       },
       kDocs},
      {"aggregate, every document",
       [&](Halden& db, const std::string& c) {
         return size_of(db.aggregate(c, test::parse_json(R"([{"$skip":0}])")));
       },
       kDocs},
      {"find, skipping 10",
       [&](Halden& db, const std::string& c) {
         return size_of(db.find_with_options(c, Json::object(), {std::nullopt, 10, std::nullopt}));
       },
       kDocs - 10},
      {"find, descending ids, skipping 10",
       [&](Halden& db, const std::string& c) {
         return size_of(db.find_with_options(c, Json::object(),
                                             {SortSpec{{"_id", SortOrder::Desc}}, 10, std::nullopt}));
       },
       kDocs - 10},
  };

  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  stdfs::create_directories(dir);
  StorageOptions options;
  options.disk_first = true;
  options.compress = true;  // every record is decoded, and so meets the hold
  for (std::size_t r = 0; r < reads.size(); ++r) {
    std::ofstream(dir / ("r" + std::to_string(r) + ".bopts")) << options.to_json();
  }
  for (std::size_t i = 0; i < kOthers; ++i) {
    std::ofstream(dir / (name_of(i) + ".bopts")) << options.to_json();
  }
  const std::size_t before = fs::set_max_open_files_for_testing(4);
  Storage::set_decode_hook_for_testing(&ReadHold::hook);
  ReadHold::passes = true;
  auto db = test::open_db(dir);
  ASSERT_TRUE(db);
  for (std::size_t r = 0; r < reads.size(); ++r) {
    const Read& read = reads[r];
    SCOPED_TRACE(read.name);
    const std::string c = "r" + std::to_string(r);
    // Documents large enough to be compressed, none flushed into the map:
    // the read reads them by position, through the file's descriptor.
    for (std::int64_t k = 0; k < kDocs; ++k) {
      JsonObject d;
      d.set("k", Json(k));
      for (int f = 0; f < 20; ++f) d.set("f" + std::to_string(f), Json(std::string(12, 'a' + f)));
      ASSERT_TRUE(db->insert(c, Json(std::move(d))));
    }
    ReadHold::arm();
    std::optional<Count> got;
    std::thread reader([&] { got = read.run(*db, c); });
    ReadHold::await_reader();

    std::atomic<bool> stop{false};
    std::vector<std::string> failures(2);
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        ReadHold::passes = true;
        for (std::int64_t k = 0; !stop.load() && failures[w].empty(); ++k) {
          const std::string other = name_of(k % kOthers);
          if (auto inserted = db->insert(other, document(k)); !inserted) {
            failures[w] = "insert into " + other + ": " + inserted.error().to_string();
          }
        }
      });
    }
    auto compacted = db->compact(c);
    EXPECT_TRUE(compacted) << compacted.error().to_string();
    // Every other collection written once more: their files take the room.
    for (std::size_t i = 0; i < kOthers; ++i) EXPECT_TRUE(db->insert(name_of(i), document(-1)));
    stop = true;
    for (std::thread& t : writers) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    ReadHold::release();
    reader.join();
    ASSERT_TRUE(got);
    if (*got) {
      EXPECT_EQ(**got, read.want);
    } else {
      ADD_FAILURE() << "the read failed: " << got->error().to_string();
    }
  }
  db.reset();
  Storage::set_decode_hook_for_testing(nullptr);
  ReadHold::passes = false;
  fs::set_max_open_files_for_testing(before);
}

// The real file system, counting the seals of logs: renames of an active
// log "<name>.wal" to a segment "<name>.wal.<n>".
class CountingSeals final : public fs::FileSystem {
 public:
  std::atomic<int> seals{0};

  Result<fs::File> open(const stdfs::path& path, int flags, int mode) override {
    return real().open(path, flags, mode);
  }
  Status write(const fs::File& f, std::span<const ByteView> parts, std::uint64_t at) override {
    return real().write(f, parts, at);
  }
  Status truncate(const fs::File& f, std::uint64_t size) override { return real().truncate(f, size); }
  Status sync(const fs::File& f, fs::SyncMode mode) override { return real().sync(f, mode); }
  Status rename(const stdfs::path& from, const stdfs::path& to, fs::Replace r) override {
    if (from.extension() == ".wal" && Wal::parse_sealed_segment_name(to.filename().string())) {
      ++seals;
    }
    return real().rename(from, to, r);
  }
  Status remove(const stdfs::path& path) override { return real().remove(path); }
  Status make_dir(const stdfs::path& path) override { return real().make_dir(path); }
  Status sync_dir(const stdfs::path& dir) override { return real().sync_dir(dir); }

 private:
  static fs::FileSystem& real() { return fs::RealFileSystem::instance(); }
};

// A close after a session that only read seals no log (archiving on): there
// is nothing in them for the archive. One that wrote seals the logs written.
TEST_P(OpenFiles, ACloseSealsOnlyTheLogsThatHoldEntries) {
  constexpr std::size_t kCollections = 6;
  ScopedEnv pitr("HALDEN_PITR", "1");
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  choose_mode(dir, GetParam(), kCollections);
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(write_each(*db, kCollections, 1), "");
  }
  CountingSeals disk;
  fs::UseFileSystem use(disk);
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(count_each(*db, kCollections, 1), "");
    const std::size_t segments = sealed_segments_in(dir);
    db.reset();
    EXPECT_EQ(disk.seals.load(), 0);
    EXPECT_EQ(sealed_segments_in(dir), segments);
  }
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert(name_of(0), document(2)));
    ASSERT_TRUE(db->insert(name_of(3), document(2)));
    db.reset();
    EXPECT_EQ(disk.seals.load(), 2);
  }
}

}  // namespace
}  // namespace halden
