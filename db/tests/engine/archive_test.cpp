// The archive of sealed log segments: sources, footers, the manifest, the pass
// and its failures.
#include "engine/archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "engine/engine.h"
#include "engine/engine_support.h"
#include "failing_fs.h"
#include "storage/wal.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using archive::ManifestEntry;
using archive::PassCounts;
using test::TempDir;

// Hands out 100, 101, ... with wall-clock times 5000, 5001, ...
class CountingSequencer final : public WalSequencer {
 public:
  explicit CountingSequencer(std::uint64_t first) : next_(first) {}
  Result<GsnStamp> next() override {
    const std::uint64_t n = next_++;
    return GsnStamp{n, n + 4900};
  }
  std::uint64_t segment_threshold() const noexcept override { return UINT64_MAX; }

 private:
  std::uint64_t next_;
};

// Writes a log of `count` inserts at `dir`/`name` (with sequence numbers from
// `first_gsn` when it is not 0) and returns its bytes.
Bytes make_log(const stdfs::path& dir, const std::string& name, int count,
               std::uint64_t first_gsn) {
  const stdfs::path scratch = dir / ("scratch-" + name);
  {
    auto wal = Wal::open_with_encryption(scratch / "x.wal");
    EXPECT_TRUE(wal);
    if (first_gsn != 0) (*wal)->set_sequencer(std::make_shared<CountingSequencer>(first_gsn));
    std::vector<WalEntry> entries;
    for (int i = 0; i < count; ++i) {
      entries.push_back(WalEntry::insert(i + 1, 0, Bytes{'d', static_cast<std::uint8_t>(i)}));
    }
    EXPECT_TRUE((*wal)->append_entries_locked(entries, true));
    Wal::FileLock held = (*wal)->lock();
    EXPECT_TRUE((*wal)->seal_locked(held));  // the segment holds exactly header and frames
  }
  Bytes bytes = test::read_all(scratch / "x.wal.0");
  stdfs::remove_all(scratch);
  test::write_all(dir / name, bytes);
  return bytes;
}

Result<PassCounts> pass(const TempDir& db) {
  return archive::archive_pass(db.path(), db / "_archive", nullptr);
}

PassCounts counts(std::uint64_t archived, std::uint64_t already, std::uint64_t removed,
                  std::uint64_t skipped = 0) {
  return PassCounts{archived, already, removed, skipped};
}

std::string manifest_text(const TempDir& db) {
  return test::read_text(db / "_archive" / "manifest.json");
}

std::vector<ManifestEntry> manifest_entries(const TempDir& db) {
  auto m = archive::Manifest::parse(manifest_text(db));
  EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
  return m ? m->segments : std::vector<ManifestEntry>{};
}

std::vector<std::string> originals(const std::vector<ManifestEntry>& entries) {
  std::vector<std::string> out;
  for (const ManifestEntry& e : entries) out.push_back(e.original);
  return out;
}

TEST(ArchiveTest, SourceNames) {
  for (const char* yes : {"orders.wal.7", "orders.wal.+7", "a.wal.wal.0", ".wal.3"}) {
    EXPECT_TRUE(archive::is_source_name(yes)) << yes;
  }
  for (const char* no : {"orders.wal", "orders.wal.x", "orders.wal.", "orders.log.7",
                         "orders.wal.99999999999999999999", "orders.wal.3.tmp",
                         "orders.wal.-3"}) {
    EXPECT_FALSE(archive::is_source_name(no)) << no;
  }
  EXPECT_EQ(archive::original_name("a.wal.3.seg"), "a.wal.3");
  EXPECT_EQ(archive::original_name("a.wal.3.100-120.seg"), "a.wal.3");
  EXPECT_EQ(archive::original_name("a.wal.3.100-120-2.seg"), "a.wal.3");
}

TEST(ArchiveTest, EmptyDatabaseWritesAnEmptyManifestOnce) {
  TempDir db;
  auto first = pass(db);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, counts(0, 0, 0));
  EXPECT_TRUE(stdfs::is_directory(db / "_archive" / "segments"));
  EXPECT_EQ(manifest_text(db), "{\n  \"format_version\": 1,\n  \"segments\": []\n}");

  // A readable manifest is left as it is when nothing was archived.
  const std::string other = "{\"segments\": [], \"format_version\": 7, \"extra\": true}";
  test::write_all(db / "_archive" / "manifest.json", as_bytes(other));
  ASSERT_TRUE(pass(db));
  EXPECT_EQ(manifest_text(db), other);
  // One without "format_version" counts as unreadable and is rebuilt.
  test::write_all(db / "_archive" / "manifest.json", as_bytes("{\"segments\": []}"));
  ASSERT_TRUE(pass(db));
  EXPECT_EQ(manifest_text(db), "{\n  \"format_version\": 1,\n  \"segments\": []\n}");
}

TEST(ArchiveTest, ArchivesSegmentsWithTheirFootersOnce) {
  TempDir db;
  const Bytes a = make_log(db.path(), "orders.wal.3", 3, 100);
  const Bytes b = make_log(db.path(), "users.wal.0", 2, 0);  // no sequence numbers
  make_log(db.path(), "orders.wal", 1, 0);                  // active log: not a source

  auto first = pass(db);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, counts(2, 0, 0));
  const stdfs::path seg = db / "_archive" / "segments" / "orders.wal.3.seg";
  const Bytes file = test::read_all(seg);
  ASSERT_EQ(file.size(), a.size() + archive::kFooterBytes);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), file.begin()));
  EXPECT_EQ(test::to_hex(ByteView(file).last(4)), "53414c48");  // "SALH"
  auto entry = archive::read_segment_entry(seg);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->segment, "orders.wal.3.seg");
  EXPECT_EQ((*entry)->original, "orders.wal.3");
  const archive::SegmentFooter want{100, 102, 5000, 5002, 3, a.size(), crypto::crc32(a)};
  EXPECT_EQ((*entry)->footer, want);

  // Without sequence numbers the four range fields are 0, the rest is there.
  auto plain = archive::read_segment_entry(db / "_archive" / "segments" / "users.wal.0.seg");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->footer,
            (archive::SegmentFooter{0, 0, 0, 0, 2, b.size(), crypto::crc32(b)}));

  // The manifest lists both, start_gsn first; the sources stay.
  EXPECT_EQ(originals(manifest_entries(db)), (std::vector<std::string>{"users.wal.0", "orders.wal.3"}));
  EXPECT_TRUE(stdfs::exists(db / "orders.wal.3"));
  EXPECT_NE(manifest_text(db).find("\"content_crc\": " + std::to_string(crypto::crc32(a))),
            std::string::npos);

  // A second pass counts both as archived and leaves the manifest alone.
  const std::string before = manifest_text(db);
  test::write_all(db / "_archive" / "manifest.json", as_bytes(before + " "));
  auto second = pass(db);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, counts(0, 2, 0));
  EXPECT_EQ(manifest_text(db), before + " ");
}

TEST(ArchiveTest, EmptySourcesAreRemovedAndLeftOversCleaned) {
  TempDir db;
  ASSERT_TRUE(pass(db));
  test::write_all(db / "_archive" / "segments" / "x.wal.1.seg.tmp", as_bytes("half"));
  // A segment name the pass cannot write (a non-empty directory stands in
  // its temporary file's place) ends the pass after the clean-up.
  make_log(db.path(), "b.wal.1", 1, 0);
  stdfs::create_directories(db / "_archive" / "segments" / "b.wal.1.seg.tmp" / "inner");
  auto failed = pass(db);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(stdfs::exists(db / "_archive" / "segments" / "x.wal.1.seg.tmp"));

  stdfs::remove_all(db / "_archive" / "segments" / "b.wal.1.seg.tmp");
  test::write_all(db / "a.wal.5", {});
  auto ok = pass(db);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, counts(1, 0, 1));
  EXPECT_EQ(originals(manifest_entries(db)), std::vector<std::string>{"b.wal.1"});
}

TEST(ArchiveTest, ManifestOrderAndInvalidSegments) {
  TempDir db;
  for (const char* name : {"b.wal.2", "a.wal.10", "a.wal.1"}) make_log(db.path(), name, 1, 0);
  make_log(db.path(), "z.wal.0", 1, 7);  // start_gsn 7 sorts after the zeros
  ASSERT_TRUE(pass(db));
  const stdfs::path segs = db / "_archive" / "segments";
  test::write_all(segs / "short.wal.0.seg", Bytes(40, 1));
  Bytes wrong(100, 0);
  test::write_all(segs / "wrong.wal.0.seg", wrong);
  test::write_all(segs / "notes.txt", as_bytes("x"));
  ASSERT_TRUE(archive::rebuild_manifest(db / "_archive", segs));
  EXPECT_EQ(originals(manifest_entries(db)),
            (std::vector<std::string>{"a.wal.1", "a.wal.10", "b.wal.2", "z.wal.0"}));
}

TEST(ArchiveTest, ManifestReader) {
  const std::string entry =
      R"({"segment":"a.wal.1.seg","original":"a.wal.1","start_gsn":1,"end_gsn":2,)"
      R"("start_wall_clock":3,"end_wall_clock":4,"record_count":5,"wal_byte_len":6,)"
      R"("content_crc":7,"note":"ignored"})";
  auto m = archive::Manifest::parse(R"({"format_version":1,"segments":[)" + entry +
                                    R"(,["b.wal.1.seg","b.wal.1",1,2,3,4,5,6,7]]})");
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->segments.size(), 2u);
  EXPECT_EQ(m->segments[0].footer, (archive::SegmentFooter{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(m->segments[1].segment, "b.wal.1.seg");
  // Round trip.
  auto again = archive::Manifest::parse(m->to_text());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->segments, m->segments);

  for (const char* bad : {
           R"({"segments":[]})",
           R"({"format_version":1})",
           R"({"format_version":1,"segments":[],"segments":[]})",
           R"({"format_version":1,"segments":[{"segment":"a","segment":"b"}]})",
           R"({"format_version":1,"segments":[["a","a",1,2,3,4,5,6]]})",
           R"({"format_version":1,"segments":[["a","a",1,2,3,4,5,6,4294967296]]})",
           R"({"format_version":1,"segments":[["a","a",-1,2,3,4,5,6,7]]})",
       }) {
    EXPECT_FALSE(archive::Manifest::parse(bad)) << bad;
  }
}

TEST(ArchiveTest, ArchiveDirectorySetting) {
  TempDir db;
  unsetenv("HALDEN_ARCHIVE_DIR");
  EXPECT_EQ(archive::archive_dir_for(db.path()), db / "_archive");
  setenv("HALDEN_ARCHIVE_DIR", "", 1);
  EXPECT_EQ(archive::archive_dir_for(db.path()), db / "_archive");
  setenv("HALDEN_ARCHIVE_DIR", "rel/arch", 1);
  EXPECT_EQ(archive::archive_dir_for(db.path()), stdfs::path("rel/arch"));
  unsetenv("HALDEN_ARCHIVE_DIR");
}

// A source whose name is taken by a segment of other content gets a unique
// name; the same content again counts as archived.
TEST(ArchiveTest, NameTakenByOtherContentGetsAUniqueName) {
  TempDir db;
  make_log(db.path(), "c.wal.0", 2, 10);
  ASSERT_TRUE(pass(db));
  // The collection was dropped and created again: segment 0 anew.
  const Bytes second = make_log(db.path(), "c.wal.0", 3, 50);
  auto p2 = pass(db);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p2, counts(1, 0, 0));
  const stdfs::path unique = db / "_archive" / "segments" / "c.wal.0.50-52.seg";
  ASSERT_TRUE(stdfs::exists(unique));
  EXPECT_EQ(test::read_all(unique).size(), second.size() + archive::kFooterBytes);
  const auto entries = manifest_entries(db);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].segment, "c.wal.0.50-52.seg");
  EXPECT_EQ(entries[1].original, "c.wal.0");
  auto p3 = pass(db);
  ASSERT_TRUE(p3);
  EXPECT_EQ(*p3, counts(0, 1, 0));

  // Equal sizes, no sequence numbers, other bytes: compared by CRC.
  make_log(db.path(), "d.wal.0", 1, 0);
  ASSERT_TRUE(pass(db));
  Bytes other = test::read_all(db / "d.wal.0");
  other.back() ^= 1;  // the document's last byte; the frame's CRC no longer matches
  test::write_all(db / "d.wal.0", other);
  auto p4 = pass(db);
  ASSERT_TRUE(p4);
  EXPECT_EQ(*p4, counts(1, 1, 0));
  EXPECT_TRUE(stdfs::exists(db / "_archive" / "segments" / "d.wal.0.0-0.seg"));
  // And once more under the same range: "-1".
  other.back() ^= 2;
  test::write_all(db / "d.wal.0", other);
  ASSERT_TRUE(pass(db));
  EXPECT_TRUE(stdfs::exists(db / "_archive" / "segments" / "d.wal.0.0-0-1.seg"));
  EXPECT_EQ(manifest_entries(db).size(), 5u);
}

// A source that cannot be read as a log, or that is no regular file once
// links are followed (a link to a missing file, a named pipe and a link to a
// device, which look empty), is reported and skipped, and left as it is: a
// named pipe is never opened. The others are archived and listed, a link to
// a segment moved to another folder as the file it leads to.
TEST(ArchiveTest, FailingSourceIsSkipped) {
  TempDir db, elsewhere;
  Bytes v3 = make_log(db.path(), "bad.wal.0", 1, 0);
  v3[4] = 3;  // header version 3
  test::write_all(db / "bad.wal.0", v3);
  make_log(db.path(), "good.wal.0", 1, 0);
  make_log(elsewhere.path(), "moved.wal.0", 1, 0);
  stdfs::create_symlink(elsewhere / "moved.wal.0", db / "moved.wal.0");
  stdfs::create_symlink(elsewhere / "missing.wal.0", db / "gone.wal.0");
  ASSERT_EQ(::mkfifo((db / "pipe.wal.0").c_str(), 0644), 0);
  stdfs::create_symlink("/dev/null", db / "device.wal.0");
  ::testing::internal::CaptureStderr();
  auto r = pass(db);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, counts(2, 0, 0, 4));
  EXPECT_NE(err.find("[archiver] skipping bad.wal.0: "), std::string::npos) << err;
  EXPECT_NE(err.find("unsupported WAL format version 3"), std::string::npos) << err;
  EXPECT_NE(err.find("[archiver] skipping gone.wal.0: io error: No such file or directory"),
            std::string::npos)
      << err;
  for (const char* special : {"pipe.wal.0", "device.wal.0"}) {
    const std::string skipped = std::string(special) + ": io error: not a regular file";
    EXPECT_NE(err.find("[archiver] skipping " + skipped), std::string::npos) << err;
  }
  EXPECT_EQ(originals(manifest_entries(db)),
            (std::vector<std::string>{"good.wal.0", "moved.wal.0"}));
  EXPECT_TRUE(stdfs::exists(db / "bad.wal.0"));  // never set aside or changed
  EXPECT_EQ(test::read_all(db / "bad.wal.0"), v3);
  for (const char* kept : {"gone.wal.0", "pipe.wal.0", "device.wal.0", "moved.wal.0"}) {
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(db / kept))) << kept;
  }
  EXPECT_TRUE(stdfs::is_fifo(stdfs::symlink_status(db / "pipe.wal.0")));
}


// The handle's shutdown with archiving on seals every log and archives it.
TEST(ArchiveTest, ShutdownSealsAndArchivesEveryLog) {
  TempDir db;
  TempDir elsewhere;
  setenv("HALDEN_PITR", "1", 1);
  setenv("HALDEN_ARCHIVE_DIR", elsewhere.path().c_str(), 1);
  for (int run = 0; run < 2; ++run) {
    auto h = Halden::open(db.path());
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(*(*h)->count("c", Json::object()), static_cast<std::uint64_t>(3 * run));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*h)->insert("c", test::parse_json(R"({"a":1})")));
  }
  const auto m = archive::Manifest::parse(test::read_text(elsewhere / "manifest.json"));
  ASSERT_TRUE(m);
  std::vector<std::string> names;
  std::uint64_t records = 0;
  for (const ManifestEntry& e : m->segments) {
    names.push_back(e.original);
    records += e.footer.record_count;
    EXPECT_GT(e.footer.start_gsn, 0u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"c.wal.0", "c.wal.1"}));
  EXPECT_GE(records, 6u);

  // An archive folder that is no folder refuses the open, naming it.
  stdfs::remove_all(elsewhere.path());
  test::write_all(elsewhere.path(), as_bytes("a file"));
  {
    auto refused = Halden::open(db.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "io error: cannot use the archive folder " +
                                               elsewhere.path().string() +
                                               ": Not a directory (os error 20)");
  }
  // One that stops being a folder while the handle is open: the failing
  // pass is reported and the shutdown goes on.
  stdfs::remove(elsewhere.path());
  ::testing::internal::CaptureStderr();
  {
    auto h = Halden::open(db.path());
    ASSERT_TRUE(h);
    ASSERT_TRUE((*h)->insert("c", test::parse_json(R"({"a":2})")));
    test::write_all(elsewhere.path(), as_bytes("a file"));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[archiver] shutdown pass failed: io error: "), std::string::npos) << err;
  unsetenv("HALDEN_PITR");
  unsetenv("HALDEN_ARCHIVE_DIR");
  auto h = Halden::open(db.path());
  ASSERT_TRUE(h);
  EXPECT_EQ(*(*h)->count("c", Json::object()), 7u);
  std::filesystem::remove(elsewhere.path());
}

// A crash and what follows, archiving on: session 1 inserts 30 documents
// into "c" (indexed on "k"), commits a transaction over "t" and "u" and
// closes; session 2 updates every document, commits a second transaction
// and is killed; session 3 opens and closes (in one row, the first read of the archived
// "c.wal.0.seg" during its archive pass fails); session 4 opens and closes.
// Every acknowledged write is there, and the archive holds every record
// once: the recovering open sealed the replayed log for the archive, and a
// source whose comparison with the archive could not read is reported and
// left for the next pass, never archived a second time.
class ArchiveAfterACrash : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  bool disk_first() const { return std::get<0>(GetParam()); }
  bool read_fault() const { return std::get<1>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Rows, ArchiveAfterACrash,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<ArchiveAfterACrash::ParamType>& p) {
                           return std::string(std::get<0>(p.param) ? "DiskFirst" : "Memory") +
                                  (std::get<1>(p.param) ? "_ReadFaultInThePass" : "_NoFault");
                         });

TEST_P(ArchiveAfterACrash, TheArchiveHoldsEveryRecordOnce) {
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", nullptr);
  TempDir tmp;
  const stdfs::path dir = tmp / "db";
  constexpr std::int64_t kDocuments = 30;
  ASSERT_NO_FATAL_FAILURE(test::index_insert_update_and_kill(dir, disk_first(), kDocuments));
  ASSERT_TRUE(stdfs::exists(dir / "_archive" / "segments" / "c.wal.0.seg"));

  const auto check = [&](Halden& db) {
    auto docs = db.find_with_options("c", test::parse_json(R"({"v": 2})"), FindOptions{});
    ASSERT_TRUE(docs) << docs.error().to_string();
    EXPECT_EQ(docs->size(), static_cast<std::size_t>(kDocuments));
    for (const char* name : {"t", "u"}) EXPECT_EQ(*db.count(name, Json::object()), 2u) << name;
  };
  {
    test::FailingFileSystem disk("c.wal.0.seg");
    disk.fail_reads_from = 0;
    disk.reads_to_fail = read_fault() ? 1 : 0;
    fs::UseFileSystem use(disk);
    ::testing::internal::CaptureStderr();
    {
      auto db = test::open_db(dir);
      ASSERT_TRUE(db);
      check(*db);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(disk.reads_to_fail, 0u);
    const std::string skipped = "[archiver] skipping c.wal.0: io error: cannot read the archived "
                                "segment " +
                                (dir / "_archive" / "segments" / "c.wal.0.seg").string() +
                                ": Input/output error (os error 5)";
    EXPECT_EQ(err.find(skipped) != std::string::npos, read_fault()) << err;
    EXPECT_EQ(err.find("shutdown pass failed"), std::string::npos) << err;
  }
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    check(*db);
  }
  EXPECT_EQ(test::archive_holds_once(dir / "_archive",
                                     {{"c", 2 * kDocuments}, {"t", 2}, {"u", 2}}),
            "");
  for (const auto& name : test::names_in(dir / "_archive" / "segments")) {
    EXPECT_FALSE(name.starts_with("c.wal.0.") && name != "c.wal.0.seg") << name;
  }
}

}  // namespace
}  // namespace halden
