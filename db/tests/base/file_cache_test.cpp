// The cache of open files: a bound on descriptors, the least recently used
// closed first, never a file in use, writes flushed before a close (and a
// failed flush kept), a reopen that refuses another file under the name.
#include "base/file_cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "failing_fs.h"
#include "open_files_bound.h"
#include "support/fs_power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using fs::CachedFile;
using test::TempDir;

// The cache's bound for the test's life.
using Bound = test::OpenFilesBound;

// A new file at `path` in the cache, for writing.
std::unique_ptr<CachedFile> cached(const stdfs::path& path) {
  auto file = fs::create_new(path, "cannot create the test file");
  EXPECT_TRUE(file) << file.error().to_string();
  auto adopted = CachedFile::adopt(std::move(*file), path, fs::Access::Write, "the test file",
                                   fs::SyncMode::Data);
  EXPECT_TRUE(adopted) << adopted.error().to_string();
  return std::move(*adopted);
}

// Appends `text` at `at` through a pin, saying so.
void write_at(const CachedFile& f, std::string_view text, std::uint64_t at) {
  auto pin = f.use();
  ASSERT_TRUE(pin) << pin.error().to_string();
  ASSERT_TRUE((*pin)->pwrite_all(as_bytes(text), at));
  pin->wrote();
}

std::vector<bool> open_states(const std::vector<std::unique_ptr<CachedFile>>& files) {
  std::vector<bool> out;
  for (const auto& f : files) out.push_back(f->is_open());
  return out;
}

TEST(FileCache, HoldsNoMoreThanItsBoundAndClosesTheLeastRecentlyUsedFirst) {
  TempDir dir;
  Bound bound(3);
  std::vector<std::unique_ptr<CachedFile>> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(cached(dir / ("f" + std::to_string(i))));
    EXPECT_LE(fs::cached_open_files(), 3u);
  }
  EXPECT_EQ(open_states(files), (std::vector<bool>{false, false, true, true, true}));
  // Used last, f2 stays; f3 is now the least recently used.
  ASSERT_TRUE(files[2]->use());
  files.push_back(cached(dir / "f5"));
  EXPECT_EQ(open_states(files), (std::vector<bool>{false, false, true, false, true, true}));
  // A file closed is reopened on its next use, closing another.
  write_at(*files[0], "zero", 0);
  EXPECT_EQ(open_states(files), (std::vector<bool>{true, false, true, false, false, true}));
  EXPECT_EQ(test::read_text(dir / "f0"), "zero");
  // The descriptors are what the cache says, no more.
  std::size_t open_on_files = 0;
  for (int i = 0; i <= 5; ++i) open_on_files += test::fds_open_on(dir / ("f" + std::to_string(i))).size();
  EXPECT_EQ(open_on_files, 3u);
}

TEST(FileCache, NeverClosesAFileInUse) {
  TempDir dir;
  Bound bound(1);
  auto a = cached(dir / "a");
  {
    auto pin = a->use();
    ASSERT_TRUE(pin);
    // Over the bound while `a` is in use: both stay open, and `a`'s
    // descriptor goes on working.
    auto b = cached(dir / "b");
    EXPECT_TRUE(a->is_open());
    EXPECT_TRUE(b->is_open());
    ASSERT_TRUE((*pin)->pwrite_all(as_bytes("kept"), 0));
    pin->wrote();
  }
  auto c = cached(dir / "c");
  EXPECT_FALSE(a->is_open());
  EXPECT_EQ(test::read_text(dir / "a"), "kept");
}

// The close of a file with writes not flushed flushes them first: a power
// cut that loses every write not flushed keeps them, and the owner's flush
// afterwards needs no descriptor.
TEST(FileCache, FlushesWritesBeforeItClosesAFile) {
  TempDir dir;
  Bound bound(1);
  fs::PowerCutFileSystem disk(1);
  {
    fs::UseFileSystem use(disk);
    auto a = cached(dir / "a");
    ASSERT_TRUE(fs::sync_dir(dir.path()));
    write_at(*a, "durable", 0);
    auto b = cached(dir / "b");  // closes `a`
    ASSERT_FALSE(a->is_open());
    EXPECT_TRUE(a->sync(fs::SyncMode::Data));
    EXPECT_FALSE(a->is_open());
    disk.set_loss(fs::PowerCutFileSystem::Loss::LoseUnflushedWrites);
    disk.cut();
  }
  ASSERT_TRUE(disk.restart());
  EXPECT_EQ(test::read_text(dir / "a"), "durable") << disk.last_restart();
}

// A flush of the cache's close that fails is the file's: every later use and
// flush fails with it, naming the file, until its owner opens it anew.
TEST(FileCache, AFailedFlushOfItsCloseFailsEveryLaterUse) {
  TempDir dir;
  Bound bound(1);
  test::FailingFileSystem disk("a");
  fs::UseFileSystem use(disk);
  auto a = cached(dir / "a");
  write_at(*a, "lost?", 0);
  disk.fail_syncs = true;
  auto b = cached(dir / "b");  // closes `a`, whose flush fails
  disk.fail_syncs = false;
  EXPECT_TRUE(a->flush_lost());
  const std::string lost = "io error: an earlier flush of " + (dir / "a").string() +
                           ", made to close it, failed: Input/output error (os error 5); "
                           "reopen it";
  auto pin = a->use();
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().to_string(), lost);
  Status flushed = a->sync(fs::SyncMode::Data);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().to_string(), lost);
}

// A file closed by the cache is reopened only as the file it was: one
// removed, replaced by another file, or turned into a link refuses the use,
// naming it, and nothing is created.
TEST(FileCache, ReopensOnlyTheSameFile) {
  TempDir dir;
  Bound bound(1);
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"removed", [](const stdfs::path& p) { stdfs::remove(p); },
       ": it was removed since it was opened"},
      {"replaced",
       [](const stdfs::path& p) {
         test::write_all(stdfs::path(p) += ".new", as_bytes("other"));
         stdfs::rename(stdfs::path(p) += ".new", p);
       },
       ": another file has taken its place since it was opened"},
      {"a link", [](const stdfs::path& p) {
         stdfs::rename(p, stdfs::path(p) += ".moved");
         stdfs::create_symlink(stdfs::path(p) += ".moved", p);
       },
       ""},
  };
  for (const Case& c : cases) {
    const stdfs::path p = dir / c.name;
    auto a = cached(p);
    write_at(*a, "mine", 0);
    auto other = cached(dir / (std::string(c.name) + ".other"));  // closes `a`
    ASSERT_FALSE(a->is_open()) << c.name;
    c.change(p);
    auto pin = a->use();
    ASSERT_FALSE(pin) << c.name;
    const std::string named = "io error: cannot reopen the test file " + fs::named_path(p);
    if (c.why.empty()) {
      EXPECT_EQ(pin.error().to_string(), named + ": a symbolic link, which is never written through")
          << c.name;
    } else {
      EXPECT_EQ(pin.error().to_string(), named + c.why) << c.name;
    }
    // The same file put back is used again.
    if (std::string_view(c.name) == "a link") {
      stdfs::remove(p);
      stdfs::rename(stdfs::path(p) += ".moved", p);
      write_at(*a, "MINE", 0);
      EXPECT_EQ(test::read_text(p), "MINE");
    }
  }
}

// Threads writing, reading and flushing more files than the bound, each its
// own records: every record reads back, and the cache never holds more than
// its bound plus the files in use.
TEST(FileCache, ThreadsShareTheBoundWithoutLosingAWrite) {
  TempDir dir;
  Bound bound(3);
  constexpr int kFiles = 8, kThreads = 4, kRounds = 200;
  std::vector<std::unique_ptr<CachedFile>> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(cached(dir / ("f" + std::to_string(i))));
  std::atomic<int> failures{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        const CachedFile& f = *files[(t + r) % kFiles];
        // Each thread owns its 8-byte slot of every file.
        const std::uint64_t at = static_cast<std::uint64_t>(t) * 8;
        std::uint8_t word[8];
        le::store<std::uint64_t>(word, static_cast<std::uint64_t>(r));
        {
          auto pin = f.use();
          if (!pin || !(*pin)->pwrite_all(ByteView(word, 8), at)) {
            ++failures;
            continue;
          }
          pin->wrote();
          std::uint8_t back[8];
          if (!(*pin)->pread_exact(back, 8, at) || le::load<std::uint64_t>(back) != static_cast<std::uint64_t>(r)) {
            ++failures;
          }
        }
        if (r % 16 == 0 && !f.sync(fs::SyncMode::Data)) ++failures;
        if (fs::cached_open_files() > 3 + kThreads) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(fs::cached_open_files(), 3u);
  // The last round of each thread in each file.
  for (int i = 0; i < kFiles; ++i) {
    const Bytes bytes = test::read_all(dir / ("f" + std::to_string(i)));
    for (int t = 0; t < kThreads; ++t) {
      int last = -1;
      for (int r = 0; r < kRounds; ++r) {
        if ((t + r) % kFiles == i) last = r;
      }
      ASSERT_GE(bytes.size(), static_cast<std::size_t>(t) * 8 + 8);
      EXPECT_EQ(le::load<std::uint64_t>(bytes.data() + t * 8), static_cast<std::uint64_t>(last))
          << "file " << i << " thread " << t;
    }
  }
}

// At its first use the bound raises the soft limit of descriptors toward the
// hard one (up to 65,536) and is a quarter of it, between 16 and 16,384; a
// limit changed later does not move it; HALDEN_MAX_OPEN_FILES sets it (the
// limit is raised all the same). Each row in a fresh process, whose first use
// of the bound is the row's.
TEST(FileCache, TheBoundFollowsTheSoftLimitRaisedAtItsFirstUseOrTheVariable) {
  struct Row {
    rlim_t soft, hard;
    const char* variable;  // nullptr: unset
    rlim_t raised;         // the soft limit after the first use
    std::size_t bound;
  };
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  const rlim_t top = now.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(now.rlim_max, 65536);
  std::vector<Row> rows = {
      {256, 1024, nullptr, 1024, 256},
      {64, 256, nullptr, 256, 64},
      {32, 32, nullptr, 32, 16},
      {1024, now.rlim_max, nullptr, top, std::clamp<std::size_t>(top / 4, 16, 16384)},
      {64, 1024, "40", 1024, 40},
  };
  if (now.rlim_max >= 4096) rows.push_back({1024, 4096, nullptr, 4096, 1024});
  for (const Row& row : rows) {
    SCOPED_TRACE("soft " + std::to_string(row.soft) + ", hard " + std::to_string(row.hard) +
                 ", variable " + (row.variable ? row.variable : "unset"));
    test::expect_in_fresh_process([&]() -> std::string {
      if (row.variable) {
        ::setenv("HALDEN_MAX_OPEN_FILES", row.variable, 1);
      } else {
        ::unsetenv("HALDEN_MAX_OPEN_FILES");
      }
      rlimit rl{row.soft, row.hard};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit";
      const std::size_t bound = fs::max_open_files();
      std::string out;
      if (bound != row.bound) out += "bound " + std::to_string(bound) + "; ";
      if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur != row.raised) {
        out += "soft limit " + std::to_string(rl.rlim_cur) + "; ";
      }
      // Lowered afterwards: the bound stays as it was decided.
      rl.rlim_cur = 20;
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit (lowering)";
      if (fs::max_open_files() != bound) out += "moved with a later limit; ";
      return out;
    });
  }
}

}  // namespace
}  // namespace halden
