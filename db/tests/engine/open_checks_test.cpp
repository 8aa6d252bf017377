// The open's counter files and its checks before anything changes, in both
// record-store modes with archiving on. From the same start (session 1 makes
// an index on c.k, inserts k = 1..30 and one transaction over t and u, and
// closes; session 2 updates every document of c, commits a second t+u
// transaction and is killed):
// - "_txid" and "_gsn" that hold no value (empty, missing) or are a link to
//   a missing file: refused naming the file with every file as it was, or
//   (a missing "_txid", whose floor the commit log holds) opened with ids
//   above every id handed out; whole once put right. In a new, empty folder
//   they start at 1.
// - "_txid", "_gsn" and their temporary files replaced by a link to a
//   missing file outside the folder, a named pipe, a link to a device node,
//   a link to a file outside: the counters are refused naming them, the
//   temporary files removed, and nothing inside or outside the folder is
//   written, created, renamed or removed through them.
// - A file of a collection recovered after another ("t.wal", "t.acct") that
//   cannot be opened by a user without the capabilities that override file
//   permissions: refused naming it before the recovery of "c" writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_support.h"
#include "engine/pitr.h"
#include "engine/tx_ids.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kDocuments = 30;

Json document(std::int64_t k, std::int64_t v) {
  return Json(JsonObject{{"k", Json(k)}, {"v", Json(v)}});
}

// Commits one transaction inserting `doc` into t and u; its id, or 0.
std::uint64_t commit_t_and_u(Halden& db, const Json& doc) {
  const std::uint64_t tx = db.begin_transaction();
  if (!db.tx_insert(tx, "t", doc) || !db.tx_insert(tx, "u", doc)) return 0;
  return db.commit_transaction(tx) ? tx : 0;
}

// The start in `dir` (archiving on: the caller's environment): the
// transaction ids the two sessions handed out.
std::vector<std::uint64_t> two_sessions(const test::TempDir& tmp, const stdfs::path& dir,
                                        bool disk_first) {
  test::choose_mode(dir, disk_first, {"c", "t", "u"});
  std::vector<std::uint64_t> ids;
  {
    auto db = test::open_db(dir);
    if (!db) return {};
    EXPECT_TRUE(db->create_index("c", "k"));
    for (std::int64_t k = 1; k <= kDocuments; ++k) EXPECT_TRUE(db->insert("c", document(k, 1)));
    ids.push_back(commit_t_and_u(*db, test::parse_json(R"({"session":1})")));
  }
  const stdfs::path id_file = tmp / "session-2-id";
  const int code = test::exit_code_in_child([&] {
    auto db = Halden::open(dir);
    if (!db) return 2;
    if (!test::set_v_for_each_k(**db, "c", kDocuments, 2)) return 3;
    const std::uint64_t tx = commit_t_and_u(**db, test::parse_json(R"({"session":2})"));
    if (tx == 0) return 4;
    test::write_all(id_file, as_bytes(std::string_view(std::to_string(tx))));
    ::_exit(0);  // killed: nothing closed
  });
  EXPECT_EQ(code, 0);
  if (code != 0) return {};
  ids.push_back(std::stoull(test::read_text(id_file)));
  EXPECT_NE(ids.front(), 0u);
  return ids;
}

// "" when `dir` opens with every acknowledged write of the two sessions and
// hands out a transaction id above every id in `ids`; else what differs.
std::string whole(const stdfs::path& dir, const std::vector<std::uint64_t>& ids) {
  testing::internal::CaptureStderr();
  auto db = Halden::open(dir);
  testing::internal::GetCapturedStderr();
  if (!db) return "refused: " + db.error().to_string();
  std::string out;
  auto docs = (*db)->find_with_options("c", Json::object(), FindOptions{});
  if (!docs) return docs.error().to_string();
  for (const Json& d : *docs) {
    if (d.get("v")->as_i64() != 2) out += " " + json::write(d);
  }
  if (docs->size() != static_cast<std::size_t>(kDocuments)) {
    out += " c holds " + std::to_string(docs->size());
  }
  for (const char* name : {"t", "u"}) {
    auto n = (*db)->count(name, Json::object());
    if (!n || *n != 2) out += std::string(" ") + name + " holds " + (n ? std::to_string(*n) : "?");
  }
  const std::uint64_t next = (*db)->begin_transaction();
  for (const std::uint64_t id : ids) {
    if (next <= id) out += " id " + std::to_string(next) + " after " + std::to_string(id);
  }
  return out;
}

// The value a reservation file holds (0: none).
std::uint64_t stored_value(const stdfs::path& path) {
  auto file = fs::File::open(path, O_RDONLY);
  if (!file) return 0;
  auto held = pitr::read_reservation(*file);
  return held && held->value ? *held->value : 0;
}

// `tree_of` the test's folder without the data folder "db".
std::map<std::string, Bytes> outside_of(const test::TempDir& tmp) {
  auto tree = test::tree_of(tmp.path());
  std::erase_if(tree, [](const auto& e) { return e.first.starts_with("db"); });
  return tree;
}

// The display text of the open's error, standard error captured.
std::string refusal(const stdfs::path& dir) {
  testing::internal::CaptureStderr();
  const std::string error = test::open_error(dir);
  testing::internal::GetCapturedStderr();
  return error;
}

class OpenChecks : public ::testing::TestWithParam<bool> {
 protected:
  bool disk_first() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, OpenChecks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DiskFirst" : "Memory");
                         });

// A counter file that holds no value, or a link to a missing file, in the
// folder of the two sessions: refused naming it, every file inside and
// outside the folder as it was, and whole once the file is put back; a
// missing "_txid" opens above the ids of the commit log, which holds the
// killed session's. In a new, empty folder each starts at 1.
TEST_P(OpenChecks, CountersNeverGoBack) {
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", nullptr);
  test::ScopedEnv mode("HALDEN_DISK_FIRST", disk_first() ? "1" : "0");
  enum class State { Empty, Missing, DanglingLink };
  struct Row {
    const char* file;
    State state;
    // In the folder of the two sessions, the refusal's text after the
    // file's path ("": the open goes on).
    std::function<std::string(const stdfs::path& outside)> says;
  };
  const std::string gsn_held = " while the sealed log segment ";
  const auto link_refused = [](const stdfs::path& outside) {
    return " (a link to " + outside.string() + "): a symbolic link, which is never written through";
  };
  const std::vector<Row> rows = {
      {"_txid", State::Empty,
       [](const stdfs::path&) {
         return std::string(
             " is truncated (0 bytes) in a folder that holds data; refusing to "
             "restart the transaction ids");
       }},
      {"_txid", State::Missing, [](const stdfs::path&) { return std::string(); }},
      {"_txid", State::DanglingLink, link_refused},
      {"_gsn", State::Empty,
       [&](const stdfs::path&) { return " is truncated (0 bytes)" + gsn_held; }},
      {"_gsn", State::Missing, [&](const stdfs::path&) { return " is missing" + gsn_held; }},
      {"_gsn", State::DanglingLink, link_refused},
  };
  const char* state_names[] = {"empty", "missing", "a link to a missing file"};
  const auto put = [](const stdfs::path& file, State state, const stdfs::path& outside) {
    stdfs::remove(file);
    if (state == State::Empty) test::write_all(file, Bytes{});
    if (state == State::DanglingLink) stdfs::create_symlink(outside, file);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + state_names[static_cast<int>(row.state)]);
    const bool txid = std::string_view(row.file) == "_txid";
    [&] {
      test::TempDir tmp;
      const stdfs::path dir = tmp / "db", file = dir / row.file,
                        outside = tmp / "elsewhere" / row.file;
      const std::vector<std::uint64_t> ids = two_sessions(tmp, dir, disk_first());
      ASSERT_EQ(ids.size(), 2u);
      const Bytes kept = test::read_all(file);
      put(file, row.state, outside);
      const std::string says = row.says(outside);
      if (says.empty()) {
        // The floor of the ids: the commit log, which holds the killed
        // session's transaction.
        EXPECT_EQ(whole(dir, ids), "");
        EXPECT_GT(stored_value(file), ids.back());
        return;
      }
      const auto before = test::tree_of(tmp.path());
      const std::string error = refusal(dir);
      const std::string what = txid ? "transaction id file " : "archive sequence file ";
      const std::string named = row.state == State::DanglingLink
                                    ? "io error: cannot read the " + what + file.string()
                                    : "io error: " + file.string();
      EXPECT_TRUE(error.starts_with(named + says)) << error;
      EXPECT_EQ(test::changes(before, test::tree_of(tmp.path())), "");
      stdfs::remove(file);
      test::write_all(file, kept);
      EXPECT_EQ(whole(dir, ids), "");
    }();
    {
      // A new, empty folder.
      test::TempDir tmp;
      const stdfs::path dir = tmp / "db", file = dir / row.file,
                        outside = tmp / "elsewhere" / row.file;
      stdfs::create_directories(dir);
      put(file, row.state, outside);
      if (row.state == State::DanglingLink) {
        const auto before = test::tree_of(tmp.path());
        EXPECT_TRUE(refusal(dir).starts_with(
            "io error: cannot read the " +
            std::string(txid ? "transaction id file " : "archive sequence file ") + file.string() +
            row.says(outside)));
        EXPECT_EQ(test::changes(before, test::tree_of(tmp.path())), "");
        continue;
      }
      {
        auto db = test::open_db(dir);
        ASSERT_TRUE(db);
        EXPECT_EQ(stored_value(dir / "_gsn"), 1 + ArchiveSequencer::kReserveStep);  // from 1
        EXPECT_EQ(commit_t_and_u(*db, test::parse_json(R"({"new":1})")), 1u);
      }
      EXPECT_GT(stored_value(dir / "_txid"), 1u);
    }
  }
}

// "_txid", "_gsn" and their temporary files put in place by outside hands:
// a link to a missing file outside the folder, a named pipe, a link to a
// device node (made in the test's folder: the open must never replace it),
// a link to a file outside. The counters refuse the open naming them (and a
// link's target), nothing inside or outside the folder changed; put back,
// the folder opens whole. A stale temporary file of a counter's first write
// is removed, never written through, and the counter then written whole.
TEST_P(OpenChecks, CounterFilesThroughTheDoor) {
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", nullptr);
  test::ScopedEnv mode("HALDEN_DISK_FIRST", disk_first() ? "1" : "0");
  enum class Kind { LinkToMissing, NamedPipe, LinkToDevice, LinkToAFile };
  struct Place {
    stdfs::path outside;  // a folder outside the data folder
    stdfs::path device;   // a character device node, as /dev/null
  };
  const auto put = [](const stdfs::path& file, Kind kind, const Place& p) {
    stdfs::remove(file);
    switch (kind) {
      case Kind::LinkToMissing:
        stdfs::create_symlink(p.outside / "missing", file);
        break;
      case Kind::NamedPipe:
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << std::strerror(errno);
        break;
      case Kind::LinkToDevice:
        stdfs::create_symlink(p.device, file);
        break;
      case Kind::LinkToAFile:
        stdfs::create_symlink(p.outside / "file", file);
        break;
    }
  };
  const auto places = [](const test::TempDir& tmp) {
    const Place p{tmp / "outside", tmp / "dev" / "null"};
    stdfs::create_directories(p.outside);
    stdfs::create_directories(p.device.parent_path());
    test::write_all(p.outside / "file", as_bytes(std::string_view("not the engine's")));
    return p;
  };
  const char* kind_names[] = {"a link to a missing file outside", "a named pipe",
                              "a link to a device node", "a link to a file outside"};
  for (const Kind kind :
       {Kind::LinkToMissing, Kind::NamedPipe, Kind::LinkToDevice, Kind::LinkToAFile}) {
    for (const char* counter : {"_txid", "_gsn"}) {
      SCOPED_TRACE(std::string(counter) + ": " + kind_names[static_cast<int>(kind)]);
      const bool txid = std::string_view(counter) == "_txid";
      {
        // The counter itself, in the folder of the two sessions.
        test::TempDir tmp;
        const stdfs::path dir = tmp / "db", file = dir / counter;
        const std::vector<std::uint64_t> ids = two_sessions(tmp, dir, disk_first());
        ASSERT_EQ(ids.size(), 2u);
        const Place p = places(tmp);
        if (::mknod(p.device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
          GTEST_SKIP() << "mknod: " << std::strerror(errno);
        }
        const Bytes kept = test::read_all(file);
        put(file, kind, p);
        const auto before = test::tree_of(tmp.path());
        const auto outside_before = outside_of(tmp);
        const std::string error = refusal(dir);
        const std::string named =
            "io error: cannot read the " +
            std::string(txid ? "transaction id file " : "archive sequence file ") +
            fs::named_path(file) + ": ";
        EXPECT_EQ(error, named + (kind == Kind::NamedPipe
                                      ? "a named pipe, not a regular file"
                                      : "a symbolic link, which is never written through"));
        EXPECT_EQ(test::changes(before, test::tree_of(tmp.path())), "");
        stdfs::remove(file);
        test::write_all(file, kept);
        EXPECT_EQ(whole(dir, ids), "");
        EXPECT_EQ(test::changes(outside_before, outside_of(tmp)), "");
      }
      {
        // A stale temporary file in a new folder, met by the counter's
        // first write.
        test::TempDir tmp;
        const stdfs::path dir = tmp / "db", file = dir / counter;
        const Place p = places(tmp);
        if (::mknod(p.device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
          GTEST_SKIP() << "mknod: " << std::strerror(errno);
        }
        stdfs::create_directories(dir);
        put(fs::temp_sibling(file), kind, p);
        const auto before = outside_of(tmp);
        {
          auto db = test::open_db(dir);
          ASSERT_TRUE(db);
          EXPECT_EQ(commit_t_and_u(*db, test::parse_json(R"({"new":1})")), 1u);
        }
        EXPECT_EQ(test::changes(before, outside_of(tmp)), "");
        EXPECT_FALSE(stdfs::exists(fs::temp_sibling(file)) ||
                     stdfs::is_symlink(fs::temp_sibling(file)));
        EXPECT_FALSE(stdfs::is_symlink(file));
        // Written whole by its first write: the ids and numbers from 1.
        if (txid) {
          EXPECT_GT(stored_value(file), 1u);
        } else {
          EXPECT_EQ(stored_value(file), 1 + ArchiveSequencer::kReserveStep);
        }
      }
    }
  }
}

// A file of "t", which the open recovers after "c", that cannot be opened
// for what the recovery does with it (the open run without the capabilities
// that override file permissions): the active log (mode 0000, or read-only:
// it is written in place), or the account (mode 0000). The open is refused
// naming it, and saying what it could not do, before the recovery of "c"
// writes anything: every file of the folder as it was. The file's mode put
// back, the folder opens whole.
TEST_P(OpenChecks, AFileThatCannotBeOpenedIsRefusedBeforeAnyRecoveryWrites) {
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", nullptr);
  struct Row {
    const char* file;
    stdfs::perms mode;
    const char* doing;  // then the file's path
    const char* after = "";
  };
  const Row rows[] = {
      {"t.wal", stdfs::perms::none, "cannot open the write-ahead log ", " for writing"},
      {"t.wal", stdfs::perms::owner_read, "cannot open the write-ahead log ", " for writing"},
      {"t.acct", stdfs::perms::none, "cannot read the store account "}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    test::TempDir tmp;
    const stdfs::path dir = tmp / "db", file = dir / row.file;
    const std::vector<std::uint64_t> ids = two_sessions(tmp, dir, disk_first());
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_GT(stdfs::file_size(dir / "c.wal"), wal::kHeaderBytes) << "c has nothing to recover";
    stdfs::permissions(file, row.mode);
    const auto before = test::tree_of(dir);
    const std::string error = test::failure_in_child([&] {
      if (!test::obey_file_permissions()) return std::string("cannot drop the capabilities");
      return refusal(dir);
    });
    EXPECT_EQ(error, "io error: " + std::string(row.doing) + file.string() + row.after +
                         ": Permission denied (os error 13)");
    stdfs::permissions(file, stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(test::changes(before, test::tree_of(dir)), "");
    EXPECT_EQ(whole(dir, ids), "");
  }
}

// A folder the user cannot write (its files writable, the folder mode 0555,
// the open run without the capabilities that override file permissions):
// the recovery's first new file cannot be made, and the refusal names that
// file, not the one it was recovering. The folder's mode put back, it opens
// whole.
TEST_P(OpenChecks, AFolderThatCannotBeWrittenNamesTheFileItCouldNotMake) {
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  const std::vector<std::uint64_t> ids = two_sessions(tmp, dir, disk_first());
  ASSERT_EQ(ids.size(), 2u);
  stdfs::permissions(dir, stdfs::perms::owner_read | stdfs::perms::owner_exec |
                              stdfs::perms::group_read | stdfs::perms::group_exec |
                              stdfs::perms::others_read | stdfs::perms::others_exec);
  const std::string error = test::failure_in_child([&] {
    if (!test::obey_file_permissions()) return std::string("cannot drop the capabilities");
    return refusal(dir);
  });
  stdfs::permissions(dir, stdfs::perms::owner_all);
  const std::string made =
      (dir / (disk_first() ? "c.bdat.torn-replayed-0" : "c.btree.tmp")).string();
  EXPECT_EQ(error, "io error: cannot create " + made + ": Permission denied (os error 13)");
  EXPECT_EQ(whole(dir, ids), "");
}

}  // namespace
}  // namespace halden
