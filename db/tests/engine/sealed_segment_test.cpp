// A sealed log segment that holds acknowledged updates, moved or replaced
// from outside before the open that replays it, in both record-store modes:
// read through a link or read-only, or refused, naming it and changing no
// file, until the segment is put back. A segment or an active log whose
// reads fail is refused the same way until they work again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collection/btree_collection_recovery.h"
#include "engine/engine.h"
#include "engine/engine_support.h"
#include "failing_fs.h"
#include "storage/wal.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kDocuments = 30;
constexpr stdfs::perms kReadOnly =
    stdfs::perms::owner_read | stdfs::perms::group_read | stdfs::perms::others_read;

Json document(std::int64_t k, std::int64_t v) {
  return Json(JsonObject{{"k", Json(k)}, {"v", Json(v)}});
}

// "" when `dir` opens with documents k = 1..30, each at `v` (at any v when
// `v` is 0); else what differs (or the refusal).
std::string every_document_at(const stdfs::path& dir, std::int64_t v) {
  auto db = Halden::open(dir);
  if (!db) return "refused: " + db.error().to_string();
  auto docs = (*db)->find_with_options("c", Json::object(), FindOptions{});
  if (!docs) return docs.error().to_string();
  std::map<std::int64_t, std::int64_t> got;
  for (const Json& d : *docs) got[*d.get("k")->as_i64()] = *d.get("v")->as_i64();
  std::string out;
  for (std::int64_t k = 1; k <= kDocuments; ++k) {
    const auto it = got.find(k);
    if (it == got.end()) {
      out += " k=" + std::to_string(k) + " missing";
    } else if (v != 0 && it->second != v) {
      out += " k=" + std::to_string(k) + " at v=" + std::to_string(it->second);
    }
  }
  if (docs->size() != static_cast<std::size_t>(kDocuments)) {
    out += " " + std::to_string(docs->size()) + " documents";
  }
  return out;
}

// The highest numbered sealed segment of "c" in `dir`.
std::optional<std::uint64_t> highest_segment(const stdfs::path& dir) {
  std::optional<std::uint64_t> out;
  for (const auto& [n, path] : Wal::scan_sealed_segments(dir / "c.wal")) {
    if (!out || n > *out) out = n;
  }
  return out;
}

// Runs `body` in a child process as a user who is not root: this process's
// own when it is not root, else "nobody", to whom `owned` and everything in
// it are handed first. The child's failure text ("" when it passed), or
// nothing, with the reason in `why`, when no such user can be had here.
std::optional<std::string> failure_as_non_root(const stdfs::path& owned,
                                               const std::function<std::string()>& body,
                                               std::string& why) {
  if (::geteuid() != 0) return test::failure_in_child(body);
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) {
    why = "no user \"nobody\"";
    return std::nullopt;
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // Every folder above `owned` must let that user through.
  for (stdfs::path p = owned.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      why = p.string() + " cannot be entered by other users";
      return std::nullopt;
    }
    if (p == p.parent_path()) break;
  }
  if (::lchown(owned.c_str(), uid, gid) != 0) {
    why = std::string("chown: ") + std::strerror(errno);
    return std::nullopt;
  }
  for (const auto& e : stdfs::recursive_directory_iterator(owned)) {
    if (::lchown(e.path().c_str(), uid, gid) != 0) {
      why = std::string("chown: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  constexpr std::string_view kCannot = "cannot become nobody: ";
  const std::string failure = test::failure_in_child([&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      return std::string(kCannot) + std::strerror(errno);
    }
    return body();
  });
  if (failure.starts_with(kCannot)) {
    why = failure;
    return std::nullopt;
  }
  return failure;
}

// In `dir` (archiving on, 600-byte segments): session 1 inserts k = 1..30
// at v = 1 and closes; session 2 updates all 30 to v = 2 and is killed.
// `segment` is then the highest sealed segment, above the segment mark, and
// holds some of those updates.
void two_sessions(const stdfs::path& dir, bool disk_first, stdfs::path& segment) {
  test::choose_mode(dir, disk_first, {"c"});
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    for (std::int64_t k = 1; k <= kDocuments; ++k) ASSERT_TRUE(db->insert("c", document(k, 1)));
  }
  const auto mark = collection_recovery::read_segment_mark(dir / "c.segmark");
  ASSERT_TRUE(mark && *mark) << "session 1 left no segment mark";
  const int code = test::exit_code_in_child([&] {
    auto db = Halden::open(dir);
    if (!db) return 2;
    if (!test::set_v_for_each_k(**db, "c", kDocuments, 2)) return 3;
    ::_exit(0);  // killed: nothing closed
  });
  ASSERT_EQ(code, 0);
  const std::optional<std::uint64_t> highest = highest_segment(dir);
  ASSERT_TRUE(highest);
  ASSERT_GT(*highest, **mark) << "the highest segment is not above the mark";
  segment = dir / ("c.wal." + std::to_string(*highest));
  auto held = Wal::scan_bytes(test::read_all(segment), nullptr);
  ASSERT_TRUE(held && !held->empty()) << "the highest segment holds no update";
}

class SealedSegmentReplaced : public ::testing::TestWithParam<bool> {
 protected:
  bool disk_first() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, SealedSegmentReplaced, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DiskFirst" : "Memory");
                         });

// Archiving on, 600-byte segments. Session 1 inserts k = 1..30 at v = 1 and
// closes; session 2 updates all 30 to v = 2 and is killed. The highest sealed
// segment, above the segment mark, holds some of those updates; it is then
// moved or replaced. A link to a missing file (its folder there, or not), a
// named pipe and a link to a device refuse the open, naming the segment:
// no file changes and none is made, at the link's target either (only the
// sequence file "_gsn", which the open writes before it opens the
// collections, may change). The segment's file put back, the open holds
// every update. A link to the moved file, and a read-only segment opened by
// a user who is not root, open with every update.
TEST_P(SealedSegmentReplaced, RefusedNamingItUntilPutBackOrReadAsTheFile) {
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  test::ScopedEnv segment_bytes("HALDEN_WAL_SEGMENT_BYTES", "600");
  test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", nullptr);

  // Where a row puts things: the segment, the folder a link leads to (made
  // by a row that needs it), and where a row keeps the segment's file.
  struct Places {
    stdfs::path segment, disk, kept;
  };
  struct Row {
    std::string what;
    std::function<void(const Places&)> replace;
    // Refused rows: the text after the segment's path, and how the
    // segment's file is put back. Rows that open: nothing.
    std::function<std::string(const Places&)> says = nullptr;
    std::function<void(const Places&)> put_back = nullptr;
    bool non_root = false;
  };
  const auto move_away = [](const Places& p) { stdfs::rename(p.segment, p.kept); };
  const auto link_to_disk = [](const Places& p) {
    stdfs::create_symlink(p.disk / p.segment.filename(), p.segment);
  };
  const auto onto_disk = [](const Places& p) {
    stdfs::create_directories(p.disk);
    stdfs::rename(p.kept, p.disk / p.segment.filename());
  };
  const auto in_place_again = [](const Places& p) {
    stdfs::remove(p.segment);
    stdfs::rename(p.kept, p.segment);
  };
  const auto missing = [](const Places& p) {
    return " (a link to " + (p.disk / p.segment.filename()).string() +
           "): No such file or directory (os error 2)";
  };
  const std::vector<Row> rows = {
      {"a link to a missing file, its folder there",
       [&](const Places& p) {
         move_away(p);
         stdfs::create_directories(p.disk);
         link_to_disk(p);
       },
       missing, onto_disk},
      {"a link to a missing file, its folder missing",
       [&](const Places& p) {
         move_away(p);
         link_to_disk(p);
       },
       missing, onto_disk},
      {"a named pipe",
       [&](const Places& p) {
         move_away(p);
         ASSERT_EQ(::mkfifo(p.segment.c_str(), 0644), 0) << std::strerror(errno);
       },
       [](const Places&) { return std::string(": a named pipe, not a regular file"); },
       in_place_again},
      {"a link to a device",
       [&](const Places& p) {
         move_away(p);
         stdfs::create_symlink("/dev/null", p.segment);
       },
       [](const Places&) {
         return std::string(" (a link to /dev/null): a character device, not a regular file");
       },
       in_place_again},
      {"a link to the file, moved to another folder",
       [&](const Places& p) {
         move_away(p);
         onto_disk(p);
         link_to_disk(p);
       }},
      {"read-only, opened by a user who is not root",
       [](const Places& p) { stdfs::permissions(p.segment, kReadOnly); }, nullptr, nullptr, true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir tmp;
    const stdfs::path dir = tmp / "db";
    stdfs::path segment;
    ASSERT_NO_FATAL_FAILURE(two_sessions(dir, disk_first(), segment));
    const Places places{segment, tmp / "disk", tmp / "kept"};

    row.replace(places);
    if (HasFatalFailure()) return;
    if (row.says) {
      auto before = test::tree_of(tmp.path());
      testing::internal::CaptureStderr();
      const std::string error = test::open_error(dir);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(error, "io error: cannot read the sealed log segment " + places.segment.string() +
                           row.says(places));
      auto after = test::tree_of(tmp.path());
      before.erase("db/_gsn");
      after.erase("db/_gsn");
      EXPECT_EQ(test::changes(before, after), "") << "the refused open changed files";
      row.put_back(places);
      EXPECT_EQ(every_document_at(dir, 2), "");
    } else if (row.non_root) {
      const auto opens = [&]() -> std::string {
        // The segment cannot be opened for writing by this user.
        const int fd = ::open(places.segment.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          return "the read-only segment opens for writing";
        }
        return every_document_at(dir, 2);
      };
      std::string why;
      const auto failure = failure_as_non_root(tmp.path(), opens, why);
      if (!failure) {
        std::printf("not run as a user who is not root: %s\n", why.c_str());
        RecordProperty("read_only_row", "not run: " + why);
        continue;
      }
      EXPECT_EQ(*failure, "");
    } else {
      EXPECT_EQ(every_document_at(dir, 2), "");
    }
  }
}

// The same two sessions; then the bytes of the highest segment are replaced
// by bytes that are no log, and the file made read-only. Opened by a user
// who is not root, the open goes on: the segment is set aside whole by a
// rename, as "<segment>.corrupt-0" with its bytes as they were, and every
// document is there (those whose updates it held at v = 1). The empty
// segment that took its place is removed by the close's archive pass.
TEST_P(SealedSegmentReplaced, ADamagedReadOnlySegmentIsSetAsideWhole) {
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  test::ScopedEnv segment_bytes("HALDEN_WAL_SEGMENT_BYTES", "600");
  test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", nullptr);
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  stdfs::path segment;
  ASSERT_NO_FATAL_FAILURE(two_sessions(dir, disk_first(), segment));
  const std::string_view text = "not a log, 24 bytes long";
  const Bytes damaged(text.begin(), text.end());
  test::write_all(segment, damaged);
  stdfs::permissions(segment, kReadOnly);
  std::string why;
  const auto failure = failure_as_non_root(
      tmp.path(), [&] { return every_document_at(dir, 0); }, why);
  if (!failure) GTEST_SKIP() << "not run as a user who is not root: " << why;
  EXPECT_EQ(*failure, "");
  stdfs::path aside = segment;
  aside += ".corrupt-0";
  EXPECT_EQ(test::read_all(aside), damaged);
  EXPECT_FALSE(stdfs::exists(segment));
  EXPECT_EQ(every_document_at(dir, 0), "");
}

// The same two sessions; then the reads of the highest segment, or of the
// active log, fail from its start or from the middle of its frames (an error
// of the disk, EIO, as opposed to a file that ends early). The open is
// refused, naming the file, and changes no file (only "_gsn" may change, as
// above); once the reads work again, the open holds every update.
TEST_P(SealedSegmentReplaced, AFailedReadRefusesTheOpenNamingTheFile) {
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  test::ScopedEnv segment_bytes("HALDEN_WAL_SEGMENT_BYTES", "600");
  test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", nullptr);
  struct Row {
    std::string what;
    bool active_log;
    bool from_middle;
  };
  const std::vector<Row> rows = {
      {"the segment, from its start", false, false},
      {"the segment, from the middle of its frames", false, true},
      {"the active log, from its start", true, false},
      {"the active log, from the middle of its frames", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir tmp;
    const stdfs::path dir = tmp / "db";
    stdfs::path segment;
    ASSERT_NO_FATAL_FAILURE(two_sessions(dir, disk_first(), segment));
    const stdfs::path file = row.active_log ? dir / "c.wal" : segment;
    const Bytes bytes = test::read_all(file);
    auto held = Wal::scan_bytes(bytes, nullptr);
    ASSERT_TRUE(held && !held->empty()) << file << " holds no update";
    // The header and the frames, without the active log's zero tail.
    std::size_t frames_end = bytes.size();
    while (frames_end > 0 && bytes[frames_end - 1] == 0) --frames_end;

    test::FailingFileSystem disk(file.filename().string());
    fs::UseFileSystem use(disk);
    disk.fail_reads_from =
        row.from_middle ? wal::kHeaderBytes + (frames_end - wal::kHeaderBytes) / 2 : 0;
    auto before = test::tree_of(tmp.path());
    testing::internal::CaptureStderr();
    const std::string error = test::open_error(dir);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error, std::string("io error: ") +
                         (row.active_log ? "cannot read the write-ahead log "
                                         : "cannot read the sealed log segment ") +
                         file.string() + ": Input/output error (os error 5)");
    auto after = test::tree_of(tmp.path());
    before.erase("db/_gsn");
    after.erase("db/_gsn");
    EXPECT_EQ(test::changes(before, after), "") << "the refused open changed files";

    disk.fail_reads_from = UINT64_MAX;
    EXPECT_EQ(every_document_at(dir, 2), "");
  }
}

}  // namespace
}  // namespace halden
