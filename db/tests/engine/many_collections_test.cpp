// A data folder of many collections: opening the database, counting and
// sizing every collection reads the folder as many times whatever the number of
// collections (with archiving off, on, and on after a kill that left
// documents to replay), and a collection opened without the handle reads it
// once. A collection whose drop the open finishes, created again in the same
// handle, reads none of the segments the drop removed.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "collection/btree_collection.h"
#include "engine/engine.h"
#include "engine/engine_support.h"
#include "storage/wal.h"
#include "support/fs_power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

using test::ScopedEnv;

std::string collection_name(std::size_t i) { return "c" + std::to_string(i); }

Json document(std::int64_t k) { return Json(JsonObject{{"k", Json(k)}}); }

struct FolderSetup {
  const char* name;
  bool archiving;
  // A second session writes five documents into every collection and is
  // killed: the next open replays them, from sealed segments and the log.
  bool killed_with_documents;
};

void PrintTo(const FolderSetup& s, std::ostream* os) { *os << s.name; }

// `n` collections of one document each, closed; then, for
// `killed_with_documents`, the session killed after five more each.
void fill_folder(const stdfs::path& dir, std::size_t n, const FolderSetup& setup) {
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(db->insert(collection_name(i), document(0)));
  }
  if (!setup.killed_with_documents) return;
  const int code = test::exit_code_in_child([&] {
    auto db = Halden::open(dir);
    if (!db) return 1;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::int64_t k = 1; k <= 5; ++k) {
        if (!(*db)->insert(collection_name(i), document(k))) return 2;
      }
    }
    ::_exit(0);  // killed: the handle's close does not run
  });
  ASSERT_EQ(code, 0);
  // Every collection has sealed segments to replay.
  ASSERT_TRUE(stdfs::exists(dir / (collection_name(n - 1) + ".wal.1")));
}

class ManyCollections : public ::testing::TestWithParam<FolderSetup> {};

// The getdents64 calls on the data folder, in listings of it, of an open, a
// count and a size of every collection, at 6 and at 24 collections: the same
// number, and few. A collection opened without the handle lists the folder once.
TEST_P(ManyCollections, OpeningAndCountingEveryCollectionListsTheFolderAsOften) {
  const FolderSetup& setup = GetParam();
  std::optional<ScopedEnv> pitr, segment_bytes;
  if (setup.archiving) {
    pitr.emplace("HALDEN_PITR", "1");
    // About two documents per segment.
    segment_bytes.emplace("HALDEN_WAL_SEGMENT_BYTES", "100");
  }
  const std::vector<std::size_t> sizes = {6, 24};
  test::TempDir tmp;
  std::vector<stdfs::path> dirs;
  for (const std::size_t n : sizes) {
    dirs.push_back(stdfs::canonical(tmp.path()) / ("db" + std::to_string(n)));
    fill_folder(dirs.back(), n, setup);
    if (HasFatalFailure()) return;
  }
  const std::uint64_t documents = setup.killed_with_documents ? 6 : 1;

  const std::string failure = test::failure_in_child([&]() -> std::string {
    const auto counter = test::SyscallCounter::start(__NR_getdents64);
    if (!counter) return test::kNoSeccomp;
    std::vector<double> listings;
    std::string found;  // what went wrong
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      const stdfs::path& dir = dirs[s];
      // The reads of one listing of this folder.
      const std::uint64_t before_one = counter->calls_on(dir);
      if (!Wal::read_sealed_segments(dir / "c0.wal")) return "the folder cannot be listed";
      const std::uint64_t one_listing = counter->calls_on(dir) - before_one;
      if (one_listing == 0) return "a listing of " + dir.string() + " was not counted";

      const std::uint64_t before = counter->calls_on(dir);
      auto db = Halden::open(dir);
      if (!db) return "the open fails: " + db.error().to_string();
      const std::vector<std::string> names = (*db)->list_collections();
      if (names.size() != sizes[s]) return "listed " + std::to_string(names.size());
      for (const std::string& name : names) {
        auto count = (*db)->count(name, Json::object());
        if (!count || *count != documents) {
          return name + " counts " + (count ? std::to_string(*count) : count.error().to_string());
        }
      }
      // The dashboard sizes them all after the counts.
      const auto bytes = (*db)->storage_bytes_each(names);
      const std::uint64_t reads = counter->calls_on(dir) - before;
      listings.push_back(static_cast<double>(reads) / static_cast<double>(one_listing));
      for (std::size_t i = 0; i < names.size(); ++i) {
        const auto alone = (*db)->storage_bytes(names[i]);
        if (!bytes[i] || !alone || *bytes[i] != *alone || *alone == 0) {
          found += names[i] + " sized apart from its size alone\n";
        }
      }
      db->reset();

      // Without the handle, and the handle's close done: one listing.
      const std::uint64_t alone_before = counter->calls_on(dir);
      auto alone = BTreeCollection::open_resolved("c0", dir, nullptr, nullptr, std::nullopt,
                                                  nullptr);
      if (!alone) return "c0 alone: " + alone.error().to_string();
      const std::uint64_t alone_reads = counter->calls_on(dir) - alone_before;
      if (alone_reads != one_listing) {
        found += "c0 opened alone read the folder " + std::to_string(alone_reads) +
                 " times, where one listing reads it " + std::to_string(one_listing) + " times\n";
      }
    }
    if (listings[0] != listings[1] || listings[0] > 6) {
      found += "listings of the folder: " + std::to_string(listings[0]) + " at " +
               std::to_string(sizes[0]) + " collections, " + std::to_string(listings[1]) +
               " at " + std::to_string(sizes[1]) + "\n";
    }
    return found;
  });
  if (failure == test::kNoSeccomp) GTEST_SKIP() << failure;
  EXPECT_EQ(failure, "");
}

INSTANTIATE_TEST_SUITE_P(
    Setups, ManyCollections,
    ::testing::Values(FolderSetup{"ArchivingOff", false, false},
                      FolderSetup{"ArchivingOn", true, false},
                      FolderSetup{"ArchivingOnKilledWithDocumentsToReplay", true, true}),
    [](const ::testing::TestParamInfo<FolderSetup>& p) { return std::string(p.param.name); });

// The names of the sealed segments of "c" in `dir`, and its segment mark.
std::vector<std::string> segments_of_c(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& name : test::names_in(dir)) {
    const auto segment = Wal::parse_sealed_segment_name(name);
    if ((segment && segment->collection == "c") || name == "c.segmark") out.push_back(name);
  }
  return out;
}

class InterruptedDrop : public ::testing::TestWithParam<bool> {};

// With archiving on and small segments: "c" holds sealed segments and a
// segment mark when its drop is killed right after the drop marker was
// written. The next session's open finishes the drop; the session creates
// "c" again, writes past the segment size and is killed. The new "c" reads
// none of the segments the drop removed (no file by their names comes back
// with its first document), and the next open holds exactly its documents.
TEST_P(InterruptedDrop, TheNewCollectionReadsNoneOfTheOldSegments) {
  const bool disk_first = GetParam();
  ScopedEnv pitr("HALDEN_PITR", "1");
  ScopedEnv segment_bytes("HALDEN_WAL_SEGMENT_BYTES", "100");
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  test::choose_mode(dir, disk_first, {"c"});
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    for (std::int64_t k = 1; k <= 10; ++k) ASSERT_TRUE(db->insert("c", document(k)));
  }
  ASSERT_GE(segments_of_c(dir).size(), 3u);
  test::write_all(dir / "c.drop", {});  // the drop killed after its marker

  {
    fs::PowerCutFileSystem disk(0);
    disk.set_loss(fs::PowerCutFileSystem::Loss::KeepAll);
    fs::UseFileSystem use(disk);
    {
      auto db = test::open_db(dir);
      ASSERT_TRUE(db);
      EXPECT_EQ(segments_of_c(dir), std::vector<std::string>{});
      test::choose_mode(dir, disk_first, {"c"});
      ASSERT_TRUE(db->insert("c", document(100)));
      EXPECT_EQ(segments_of_c(dir), std::vector<std::string>{});
      for (std::int64_t k = 101; k <= 105; ++k) ASSERT_TRUE(db->insert("c", document(k)));
      EXPECT_FALSE(segments_of_c(dir).empty());  // the new collection's own
      disk.cut();  // killed: the close writes nothing
    }
    ASSERT_TRUE(disk.restart());
  }

  auto db = test::open_db(dir);
  ASSERT_TRUE(db);
  auto docs = db->find_with_options("c", Json::object(), FindOptions{});
  ASSERT_TRUE(docs) << docs.error().to_string();
  std::vector<std::int64_t> ks;
  for (const Json& d : *docs) ks.push_back(*d.get("k")->as_i64());
  std::sort(ks.begin(), ks.end());
  EXPECT_EQ(ks, (std::vector<std::int64_t>{100, 101, 102, 103, 104, 105}));
}

INSTANTIATE_TEST_SUITE_P(Modes, InterruptedDrop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DiskFirst" : "Memory");
                         });

}  // namespace
}  // namespace halden
