#include "engine/pitr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "engine/engine.h"
#include "engine/engine_support.h"
#include "power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::from_hex;
using test::TempDir;
using test::write_all;

Bytes gsn_file(const TempDir& dir) { return *fs::read_file(dir.path() / "_gsn"); }

// A slot of a reservation file holding `value`, as hex: "HLRV", the value,
// the CRC-32C of the 12 bytes before.
std::string slot(std::uint64_t value) {
  std::uint8_t b[16] = {'H', 'L', 'R', 'V'};
  le::store<std::uint64_t>(b + 4, value);
  le::store<std::uint32_t>(b + 12, crypto::crc32c(ByteView(b, 12)));
  return test::to_hex(ByteView(b, sizeof b));
}

// The value a reservation file holds.
std::uint64_t stored_value(const stdfs::path& path) {
  auto file = fs::File::open(path, O_RDONLY);
  EXPECT_TRUE(file) << path;
  if (!file) return 0;
  auto held = pitr::read_reservation(*file);
  EXPECT_TRUE(held && held->value) << path;
  return held && held->value ? *held->value : 0;
}

std::shared_ptr<ArchiveSequencer> open_seq(const TempDir& dir) {
  auto r = ArchiveSequencer::open(dir.path());
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

TEST(PitrTest, FreshDatabaseStartsAtOneAndReservesDurably) {
  TempDir dir;
  auto seq = open_seq(dir);
  EXPECT_EQ(gsn_file(dir), from_hex("1127000000000000"));  // 10001
  EXPECT_EQ(seq->next_number(), 1u);
  EXPECT_EQ(seq->reserved(), 10001u);
  const std::uint64_t before = pitr::now_micros();
  auto first = seq->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->gsn, 1u);
  EXPECT_GE(first->wall_time_us, before);
  EXPECT_LE(first->wall_time_us, pitr::now_micros());
}

// The reservation file's layout: the base, then two checksummed slots; the
// greatest valid value counts, and the new one goes into the slot that does
// not hold it.
TEST(PitrTest, StoredReservationFixtures) {
  struct Case {
    std::string stored;
    std::uint64_t first;
    std::string after;  // the file after the open
  };
  const std::string base = "1127000000000000";  // 10001
  const Case cases[] = {
      {"", 1, base},
      // A file of an earlier version: the base alone; 10001 -> 10002, 20002.
      {base, 10002, base + slot(20002)},
      // 12 bytes: the first 8 count, the last 4 are no slot.
      {base + "deadbeef", 10002, base + slot(20002)},
      // Slot 0 holds the greatest value: the next goes into slot 1.
      {base + slot(20002), 20003, base + slot(20002) + slot(30003)},
      {base + slot(20002) + slot(30003), 30004, base + slot(40004) + slot(30003)},
      {base + slot(40004) + slot(30003), 40005, base + slot(40004) + slot(50005)},
      // A torn slot (its CRC wrong, or cut short) counts for nothing.
      {base + slot(20002) + slot(30003).substr(0, 30) + "ff", 20003,
       base + slot(20002) + slot(30003)},
      {base + slot(20002) + slot(30003).substr(0, 20), 20003, base + slot(20002) + slot(30003)},
      {base + slot(30003).substr(0, 24), 10002, base + slot(20002)},
      // A base above the slots (an earlier version ran since) counts.
      {"3075000000000000" + slot(20002) + slot(10001), 30001,
       "3075000000000000" + slot(40001) + slot(10001)},
      // Bytes past the slots are kept.
      {base + slot(20002) + slot(10001) + "deadbeef", 20003,
       base + slot(20002) + slot(30003) + "deadbeef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    write_all(dir.path() / "_gsn", from_hex(c.stored));
    auto seq = open_seq(dir);
    ASSERT_TRUE(seq);
    EXPECT_EQ(test::to_hex(gsn_file(dir)), c.after);
    auto n = seq->next();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->gsn, c.first);
  }
}

// A file of 1 to 7 bytes is its first write cut short, before any number was
// handed out: numbering starts at 1 and the base is written over it. Log
// segments, sealed in the database directory or archived, tell that numbers
// were handed out under a file since lost: the open refuses, naming the file
// and the segments, and leaves it as it is.
TEST(PitrTest, ATruncatedFileStartsAgainUnlessSegmentsExist) {
  test::ScopedEnv archive("HALDEN_ARCHIVE_DIR", nullptr);
  for (const char* segment : {"", "c.wal.0", "_archive/segments/c.wal.0.seg"}) {
    SCOPED_TRACE(segment);
    TempDir dir;
    write_all(dir.path() / "_gsn", from_hex("0102030405"));
    if (*segment != '\0') {
      stdfs::create_directories((dir / segment).parent_path());
      write_all(dir / segment, from_hex("00"));
    }
    auto r = ArchiveSequencer::open(dir.path());
    if (*segment == '\0') {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ((*r)->next_number(), 1u);
      EXPECT_EQ(gsn_file(dir), from_hex("1127000000000000"));  // 10001
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
    const std::string held =
        std::string_view(segment).starts_with("_archive")
            ? "archive segments exist in " + (dir / "_archive" / "segments").string()
            : "the sealed log segment " + (dir / segment).string() + " exists";
    EXPECT_EQ(r.error().to_string(),
              "io error: " + (dir.path() / "_gsn").string() + " is truncated (5 bytes) while " +
                  held +
                  "; refusing to restart the GSN sequence \xE2\x80\x94 restore the file, or "
                  "delete it ONLY if no segment or log holds numbers of this database");
    EXPECT_EQ(gsn_file(dir), from_hex("0102030405"));  // left unchanged
  }
}

// An archive folder shared with database A, which has archived a segment
// there, and database B's first open beside it (`HALDEN_ARCHIVE_DIR`), with
// archiving on, and its close. A power cut after any file-system step of
// them leaves a "_gsn" that is missing or whole (never 1 to 7 bytes, which
// the open would take for numbers lost beside A's segments), and B opens
// again, takes a document, closes (archiving its segment into the shared
// folder) and reopens with it; A's segment stays as it was. Both
// record-store modes.
class FirstOpenBesideASharedArchive : public ::testing::TestWithParam<bool> {};

TEST_P(FirstOpenBesideASharedArchive, EveryCutOpensAgainAndWorks) {
  const bool disk_first = GetParam();
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", nullptr);
  // A's archive, made once with the real file system and copied into every
  // run's folder.
  TempDir prepared;
  ::setenv("HALDEN_ARCHIVE_DIR", (prepared / "archive").c_str(), 1);
  {
    auto a = test::open_db(prepared / "a");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->insert("c", test::parse_json(R"({"v":1})")));
  }
  const auto archived_by_a = test::tree_of(prepared / "archive");
  ASSERT_FALSE(test::names_in(prepared / "archive" / "segments").empty());

  int temps_left = 0;
  test::PowerCutOptions options;
  options.max_points = 1000;  // every point
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  options.seeds = 3;
#else
  // Enough seeds at every point that the cut also falls inside a write
  // and keeps part of it.
  options.seeds = 12;
#endif
  const std::uint64_t points = test::for_each_power_cut(
      [&](const stdfs::path& dir) {
        stdfs::copy(prepared / "archive", dir / "archive", stdfs::copy_options::recursive);
        ::setenv("HALDEN_ARCHIVE_DIR", (dir / "archive").c_str(), 1);
        test::choose_mode(dir / "b", disk_first, {"c"});
        (void)Halden::open(dir / "b");
      },
      [&](const stdfs::path& dir) {
        ::setenv("HALDEN_ARCHIVE_DIR", (dir / "archive").c_str(), 1);
        const stdfs::path b_dir = dir / "b";
        std::error_code ec;
        const auto size = stdfs::file_size(b_dir / "_gsn", ec);
        EXPECT_TRUE(ec || size >= 8) << "_gsn of " << size << " bytes";
        if (stdfs::exists(b_dir / "_gsn.tmp")) ++temps_left;
        {
          auto b = test::open_db(b_dir);
          ASSERT_TRUE(b);
          ASSERT_TRUE(b->insert("c", test::parse_json(R"({"v":1})")));
        }
        auto b = test::open_db(b_dir);
        ASSERT_TRUE(b);
        EXPECT_EQ(*b->count("c", Json::object()), 1u);
        const auto now = test::tree_of(dir / "archive");
        for (const auto& [name, bytes] : archived_by_a) {
          if (name.starts_with("segments/")) {
            EXPECT_TRUE(now.contains(name) && now.at(name) == bytes) << name;
          }
        }
      },
      options);
  RecordProperty("cut_points", static_cast<int>(points));
  EXPECT_GT(points, 8u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_GT(temps_left, 0);  // some cuts left the temporary file of the first write
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, FirstOpenBesideASharedArchive, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "DiskFirst" : "Memory"; });

// What a cut may leave of an earlier first write: a temporary file, with
// "_gsn" missing (this version's first write cut before its rename), or
// (left by an earlier version, which wrote the file in place) empty or of 1
// to 7 bytes, beside an archive folder elsewhere that holds segments. The
// open of a missing file goes on and writes "_gsn" whole over the temporary
// file; a file of fewer than 8 bytes is refused, the segments possibly
// holding numbers handed out under it, every file left as it was.
TEST(PitrTest, ATemporaryFileLeftByACutNeverBreaksTheOpen) {
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  struct Case {
    const char* gsn;  // hex; nullptr: no "_gsn"
    bool refused;
  };
  const Case cases[] = {{nullptr, false}, {"", true}, {"112700", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gsn ? std::string("_gsn ") + c.gsn : "no _gsn");
    TempDir tmp;
    const stdfs::path dir = tmp / "db", archive = tmp / "archive";
    test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", archive.c_str());
    stdfs::create_directories(archive / "segments");
    write_all(archive / "segments" / "c.wal.0.1-1.seg", from_hex("00"));
    stdfs::create_directories(dir);
    if (c.gsn) write_all(dir / "_gsn", from_hex(c.gsn));
    write_all(dir / "_gsn.tmp", from_hex("0102"));
    const auto before = test::tree_of(tmp.path());
    const std::string error = test::open_error(dir);
    if (c.refused) {
      EXPECT_NE(
          error.find("is truncated (" + std::to_string(std::string_view(c.gsn).size() / 2) +
                     " bytes) while archive segments exist in " + (archive / "segments").string()),
          std::string::npos)
          << error;
      EXPECT_EQ(test::changes(before, test::tree_of(tmp.path())), "");
      continue;
    }
    EXPECT_EQ(error, "");
    EXPECT_FALSE(stdfs::exists(dir / "_gsn.tmp"));
    EXPECT_EQ(stored_value(dir / "_gsn"), 10001u);
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->insert("c", test::parse_json("{}")));
  }
}

// A session killed before any log was sealed: only its active log holds
// what it wrote. With archiving on, the log's records carry numbers, and a
// "_gsn" removed since refuses the open, naming the log; with archiving off
// they carry none, and the first open with archiving on starts at 1.
TEST(PitrTest, AMissingFileBesideALogHoldingNumbersRefusesTheOpen) {
  test::ScopedEnv archive("HALDEN_ARCHIVE_DIR", nullptr);
  for (const bool archiving : {true, false}) {
    SCOPED_TRACE(archiving ? "archiving on" : "archiving off");
    TempDir tmp;
    const stdfs::path dir = tmp / "db";
    const int code = test::exit_code_in_child([&] {
      if (archiving) ::setenv("HALDEN_PITR", "1", 1);
      auto db = Halden::open(dir);
      if (!db || !(*db)->insert("c", test::parse_json(R"({"v":1})"))) return 2;
      ::_exit(0);  // killed: the log is not sealed
    });
    ASSERT_EQ(code, 0);
    ASSERT_FALSE(stdfs::exists(dir / "c.wal.0"));
    stdfs::remove(dir / "_gsn");
    const auto before = test::tree_of(tmp.path());
    auto r = ArchiveSequencer::open(dir);
    if (!archiving) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ((*r)->next_number(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "io error: " + (dir / "_gsn").string() + " is missing while the log " +
                  (dir / "c.wal").string() +
                  " holds numbered records; refusing to restart the GSN sequence, which would "
                  "repeat numbers handed out before \xE2\x80\x94 restore the file from a copy "
                  "of this folder (the folder opens with archiving off)");
    EXPECT_EQ(test::changes(before, test::tree_of(tmp.path())), "");
  }
}

TEST(PitrTest, ReservationAtTheEndOfTheRangeRefusesToWrap) {
  TempDir dir;
  write_all(dir.path() / "_gsn", from_hex("ffffffffffffffff"));
  auto r = ArchiveSequencer::open(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "io error: " + (dir.path() / "_gsn").string() +
                                       " holds the reservation 18446744073709551615, too close "
                                       "to the end of the GSN range to continue");
}

TEST(PitrTest, NextReservesTheFollowingBlockBeforeHandingItOut) {
  TempDir dir;
  auto seq = open_seq(dir);
  for (std::uint64_t want = 1; want <= 10000; ++want) {
    auto n = seq->next();
    ASSERT_TRUE(n);
    ASSERT_EQ(n->gsn, want);
  }
  EXPECT_EQ(gsn_file(dir), from_hex("1127000000000000"));  // still 10001
  auto n = seq->next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->gsn, 10001u);
  EXPECT_EQ(test::to_hex(gsn_file(dir)), "1127000000000000" + slot(20002));
  EXPECT_EQ(seq->reserved(), 20002u);
}

TEST(PitrTest, ConcurrentCallersGetDistinctNumbersBelowTheDurableReservation) {
  TempDir dir;
  auto seq = open_seq(dir);
  constexpr int kThreads = 8, kPer = 5000;  // crosses several reservations
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        auto n = seq->next();
        if (n) got[t].push_back(n->gsn);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  std::uint64_t highest = 0;
  for (const auto& v : got) {
    EXPECT_EQ(v.size(), static_cast<std::size_t>(kPer));
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each caller's numbers increase
    for (std::uint64_t n : v) {
      all.insert(n);
      highest = std::max(highest, n);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPer));
  EXPECT_EQ(highest, static_cast<std::uint64_t>(kThreads * kPer));
  const std::uint64_t stored = stored_value(dir / "_gsn");
  EXPECT_GT(stored, highest);
  EXPECT_EQ(stored, seq->reserved());
}

TEST(PitrTest, NumbersIncreaseAcrossReopen) {
  TempDir dir;
  std::uint64_t last = 0;
  for (int round = 0; round < 3; ++round) {
    auto seq = open_seq(dir);
    for (int i = 0; i < 3; ++i) {
      auto n = seq->next();
      ASSERT_TRUE(n);
      EXPECT_GT(n->gsn, last);
      last = n->gsn;
    }
  }
  EXPECT_EQ(last, 20002u + 3u);  // 1..3, then 10002..10004, then 20003..20005
}

// Numbers handed out before a power cut are never handed out again, also when
// the cut comes right after the sequencer created "_gsn" in a fresh directory.
TEST(PitrTest, NumbersStayUniqueAcrossPowerCuts) {
  std::uint64_t highest = 0;
  test::for_each_power_cut(
      [&](const stdfs::path& dir) {
        highest = 0;
        auto seq = ArchiveSequencer::open(dir);
        if (!seq) return;
        for (int i = 0; i < 3; ++i) {
          auto stamp = (*seq)->next();
          if (!stamp) return;
          highest = stamp->gsn;
        }
      },
      [&](const stdfs::path& dir) {
        auto seq = ArchiveSequencer::open(dir);
        ASSERT_TRUE(seq) << seq.error().to_string();
        auto stamp = (*seq)->next();
        ASSERT_TRUE(stamp);
        EXPECT_GT(stamp->gsn, highest);
      });
}

TEST(PitrTest, SegmentThresholdFromText) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  const Case cases[] = {
      {nullptr, 16777216},       {"", 16777216},        {"0", 16777216},
      {"-5", 16777216},          {"16MB", 16777216},    {" 4096", 16777216},
      {"+", 16777216},           {"++1", 16777216},     {"18446744073709551616", 16777216},
      {"+4096", 4096},           {"1048576", 1048576},  {"18446744073709551615", UINT64_MAX},
      {"007", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pitr::parse_segment_threshold(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
}

TEST(PitrTest, OpenReadsTheSegmentThresholdFromTheEnvironment) {
  TempDir dir;
  ::setenv("HALDEN_WAL_SEGMENT_BYTES", "+4096", 1);
  EXPECT_EQ(pitr::env_segment_threshold(), 4096u);
  EXPECT_EQ(open_seq(dir)->segment_threshold(), 4096u);
  ::setenv("HALDEN_WAL_SEGMENT_BYTES", "16MB", 1);
  EXPECT_EQ(open_seq(dir)->segment_threshold(), 16777216u);
  ::unsetenv("HALDEN_WAL_SEGMENT_BYTES");
  EXPECT_EQ(open_seq(dir)->segment_threshold(), 16777216u);
}

}  // namespace
}  // namespace halden
