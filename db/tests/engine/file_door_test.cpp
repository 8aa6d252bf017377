// Every file of a data folder (and of its archive) replaced from outside by
// something that is no regular file, in both record-store modes, archiving
// on: the open is refused, naming the file (and a link's target), before it
// changes anything inside or outside the folder, and never waits; once the
// file is put right, the next open holds every acknowledged write. A stale
// temporary file that leads outside is removed, never written through. A
// file written in place that has a second name (a hard link) refuses the
// open, and that name keeps its bytes; so does a hard-linked copy of a
// killed folder (`cp -al`), whose original is left as it was.
//
// One table: a row is a file or a folder the engine makes (relative to the
// data folder) and the set of replacements tried on it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_support.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kDocuments = 30;

// What stands in a file's place.
enum class Kind {
  LinkToMissing,  // a link to a missing file outside the folder (its folder there)
  Pipe,           // a named pipe
  LinkToDevice,   // a link to a character device node outside the folder
  RegularFile,    // a regular file (where a folder belongs)
  LinkToFolder,   // a link to a folder outside the folder (where a folder belongs)
  LinkToOutside,  // a link to a file outside the folder (a stale temporary)
  SecondName,     // the file itself, with a second name (a hard link) outside the folder
  Folder,         // an empty folder (where a file belongs)
  FullFolder,     // a folder that holds a file (a stale temporary)
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::LinkToMissing:
      return "a link to a missing file";
    case Kind::Pipe:
      return "a named pipe";
    case Kind::LinkToDevice:
      return "a link to a device";
    case Kind::RegularFile:
      return "a regular file";
    case Kind::LinkToFolder:
      return "a link to a folder outside";
    case Kind::LinkToOutside:
      return "a link to a file outside";
    case Kind::SecondName:
      return "the file with a second name";
    case Kind::Folder:
      return "a folder";
    case Kind::FullFolder:
      return "a folder that holds a file";
  }
  return "?";
}

// What the open must do.
enum class Expect {
  Refused,  // refused naming the file, nothing changed; whole once put right
  GoesOn,   // opens whole; the name is removed or left as it was, never written through
};

// The record-store modes a row is tried in.
enum class Modes { Both, MemoryOnly, DiskFirstOnly };

struct Row {
  const char* file;
  std::vector<Kind> kinds;
  Expect expect = Expect::Refused;
  Modes modes = Modes::Both;
};

const std::vector<Kind> kReplaced = {Kind::LinkToMissing, Kind::Pipe, Kind::LinkToDevice};
const std::vector<Kind> kNoFolder = {Kind::RegularFile, Kind::Pipe, Kind::LinkToMissing,
                                     Kind::LinkToFolder};
const std::vector<Kind> kStale = {Kind::LinkToOutside, Kind::Pipe};
// A file written in place.
const std::vector<Kind> kInPlace = {Kind::LinkToMissing, Kind::Pipe, Kind::LinkToDevice,
                                    Kind::SecondName};
// A name the open only lists (a file of the retired layout).
const std::vector<Kind> kListed = {Kind::LinkToMissing, Kind::Pipe, Kind::LinkToDevice,
                                   Kind::Folder};

// Adding a file is one line.
const Row kRows[] = {
    {"_tx_commit_log", kInPlace},
    {"_txid", kInPlace},
    {"_gsn", kInPlace},
    {"_links.json", kReplaced},
    {"_fts/index.json", kReplaced},
    {"_archive", kNoFolder},
    {"_blobs", kNoFolder},
    {"_fts", kNoFolder},
    {"c.acct", kReplaced},
    {"c.idx", kReplaced},
    {"c.idx.copy", kReplaced},
    {"c.segmark", kReplaced},
    {"c.bopts", kReplaced},
    {"c.btree", kReplaced},
    {"c.bloc", kReplaced},
    {"c.fidx", kReplaced},
    {"c.cidx", kReplaced},
    {"c.k.mfidx", kReplaced},
    {"c.wal", kInPlace},
    {"c.bdat", {Kind::SecondName}},  // disk-first only
    {"c.worm", kReplaced},
    {"_txid.tmp", kStale, Expect::GoesOn},
    {"_gsn.tmp", kStale, Expect::GoesOn},
    {"c.acct.tmp", kStale, Expect::GoesOn},
    {"c.bloc.tmp", kStale, Expect::GoesOn},
    {"c.segmark.tmp", kStale, Expect::GoesOn},
    {"_archive/manifest.json.tmp", kStale, Expect::GoesOn},
    {"old.dat", kListed},
    // A stale temporary the recovery of u could not remove: refused before
    // c and t are recovered and "_gsn" is written.
    {"u.btree.tmp", {Kind::FullFolder}, Expect::Refused, Modes::MemoryOnly},
    {"u.bloc.tmp", {Kind::FullFolder}, Expect::Refused, Modes::DiskFirstOnly},
};

std::string flat(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '/') c = '_';
  }
  return out;
}

// A folder left by a kill in `dir`, archiving on (set by the caller):
// session 1 makes an index on c.k, inserts k = 1..30 at v = 1 and commits one
// transaction over t and u, and closes; session 2 updates every document of
// c to v = 2 and commits a second t+u transaction, all acknowledged, and is
// killed.
void start_state(const stdfs::path& dir, bool disk_first) {
  test::index_insert_update_and_kill(dir, disk_first, kDocuments);
}

// "" when `dir` opens with every acknowledged write: c holds k = 1..30, each
// at v = 2 (found through the index on k as well), t and u hold both
// transactions; else what differs. The handle is closed before it returns.
std::string whole(const stdfs::path& dir) {
  auto opened = Halden::open(dir);
  if (!opened) return "refused: " + opened.error().to_string();
  Halden& db = **opened;
  std::string out;
  auto docs = db.find_with_options("c", Json::object(), FindOptions{});
  if (!docs) return docs.error().to_string();
  std::map<std::int64_t, std::int64_t> got;
  for (const Json& d : *docs) got[*d.get("k")->as_i64()] = *d.get("v")->as_i64();
  for (std::int64_t k = 1; k <= kDocuments; ++k) {
    const auto it = got.find(k);
    if (it == got.end()) {
      out += " c: k=" + std::to_string(k) + " missing;";
    } else if (it->second != 2) {
      out += " c: k=" + std::to_string(k) + " at v=" + std::to_string(it->second) + ";";
    }
  }
  if (docs->size() != static_cast<std::size_t>(kDocuments)) {
    out += " c holds " + std::to_string(docs->size()) + " documents;";
  }
  auto by_key = db.count("c", test::parse_json(R"({"k": 7, "v": 2})"));
  if (!by_key || *by_key != 1) out += " c: k=7 not found through the index;";
  for (const char* name : {"t", "u"}) {
    auto n = db.count(name, Json::object());
    if (!n || *n != 2) {
      out += std::string(" ") + name + " holds " +
             (n ? std::to_string(*n) : n.error().to_string()) + " documents;";
    }
  }
  return out;
}

class FileDoor : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {
 protected:
  bool disk_first() const { return std::get<0>(GetParam()); }
  const Row& row() const { return kRows[std::get<1>(GetParam())]; }
};

INSTANTIATE_TEST_SUITE_P(Files, FileDoor,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Range<std::size_t>(0, std::size(kRows))),
                         [](const ::testing::TestParamInfo<FileDoor::ParamType>& p) {
                           std::string name = std::get<0>(p.param) ? "DiskFirst_" : "Memory_";
                           for (char c : std::string(kRows[std::get<1>(p.param)].file)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

TEST_P(FileDoor, RefusedNamingItAndChangingNothingUntilPutRight) {
  if (row().modes == (disk_first() ? Modes::MemoryOnly : Modes::DiskFirstOnly)) {
    GTEST_SKIP() << row().file << " is not used in this mode";
  }
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", nullptr);
  test::TempDir tmp;
  const stdfs::path start = tmp / "start";
  ASSERT_NO_FATAL_FAILURE(start_state(start, disk_first()));

  for (const Kind kind : row().kinds) {
    SCOPED_TRACE(std::string(row().file) + " replaced by " + kind_name(kind));
    const stdfs::path run = tmp / "run";
    const stdfs::path dir = run / "db";
    const stdfs::path outside = run / "outside";  // compared as the folder is
    const stdfs::path kept = run / "kept";        // the file's own bytes, put back later
    stdfs::remove_all(run);
    stdfs::create_directories(outside);
    stdfs::create_directories(kept);
    stdfs::copy(start, dir, stdfs::copy_options::recursive);

    const stdfs::path path = dir / row().file;
    const stdfs::path saved = kept / flat(row().file);
    const bool had = stdfs::exists(stdfs::symlink_status(path));
    if (kind == Kind::SecondName && !had) continue;  // not a file of this mode
    if (had) stdfs::rename(path, saved);
    std::optional<stdfs::path> target;
    switch (kind) {
      case Kind::LinkToMissing:
        target = outside / flat(row().file);
        stdfs::create_symlink(*target, path);
        break;
      case Kind::Pipe:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
        break;
      case Kind::LinkToDevice: {
        // A device node of its own (as /dev/null), or /dev/null where none
        // can be made.
        const stdfs::path node = outside / "null-device";
        target = ::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0
                     ? node
                     : stdfs::path("/dev/null");
        stdfs::create_symlink(*target, path);
        break;
      }
      case Kind::RegularFile:
        test::write_all(path, as_bytes(std::string_view("not a folder")));
        break;
      case Kind::LinkToFolder:
        target = outside / "folder";
        stdfs::create_directories(*target);
        stdfs::create_symlink(*target, path);
        break;
      case Kind::LinkToOutside:
        target = outside / "victim";
        test::write_all(*target, as_bytes(std::string_view("a file outside the data folder")));
        stdfs::create_symlink(*target, path);
        break;
      case Kind::SecondName:
        // The file's own bytes, and its second name in the folder outside.
        stdfs::copy_file(saved, path);
        ASSERT_EQ(::link(path.c_str(), (outside / flat(row().file)).c_str()), 0)
            << std::strerror(errno);
        break;
      case Kind::Folder:
        stdfs::create_directories(path);
        break;
      case Kind::FullFolder:
        stdfs::create_directories(path);
        test::write_all(path / "kept", as_bytes(std::string_view("not the engine's")));
        break;
    }
    if (HasFatalFailure()) return;

    auto inside_before = test::tree_of(dir);
    const auto outside_before = test::tree_of(outside);
    // In a child: an open that waits on the file is killed and reported
    // rather than holding the test.
    const std::string opened = test::failure_in_child([&]() -> std::string {
      testing::internal::CaptureStderr();
      if (row().expect == Expect::GoesOn) {
        const std::string missing = whole(dir);
        testing::internal::GetCapturedStderr();
        return missing.empty() ? "whole" : "not whole:" + missing;
      }
      auto db = Halden::open(dir);
      testing::internal::GetCapturedStderr();
      return db ? "opened" : "refused: " + db.error().to_string();
    });
    auto inside_after = test::tree_of(dir);
    EXPECT_EQ(test::changes(outside_before, test::tree_of(outside)), "")
        << "files outside the data folder changed";

    if (row().expect == Expect::GoesOn) {
      EXPECT_EQ(opened, "whole");
      // Removed, or left as it was: never written through.
      const std::string placed = target ? row().file + std::string(" -> ") + target->string()
                                        : row().file + std::string(" (special)");
      if (inside_after.contains(placed)) {
        EXPECT_TRUE(inside_before.contains(placed));
      }
      for (const auto& [name, bytes] : inside_after) {
        EXPECT_FALSE(name.starts_with(row().file) && name != placed) << name;
      }
      continue;
    }

    std::string named = path.string();
    if (target) named += " (a link to " + target->string() + ")";
    EXPECT_TRUE(opened.starts_with("refused: ") && opened.find(named) != std::string::npos)
        << opened << "\nshould name " << named;
    if (kind == Kind::Pipe) {
      EXPECT_NE(opened.find(": a named pipe"), std::string::npos) << opened;
    }
    if (kind == Kind::SecondName) {
      EXPECT_NE(opened.find(": the file has 2 names (hard links)"), std::string::npos) << opened;
      EXPECT_NE(opened.find("`cp -a`"), std::string::npos) << opened;
    }
    if (kind == Kind::FullFolder) {
      EXPECT_NE(opened.find(": Directory not empty"), std::string::npos) << opened;
    }
    EXPECT_EQ(test::changes(inside_before, inside_after), "") << "the refused open changed files";

    // Put right: the file's own bytes back, or nothing where it had none.
    stdfs::remove_all(path);
    if (had) stdfs::rename(saved, path);
    EXPECT_EQ(whole(dir), "");
  }
}

class HardLinkedCopy : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, HardLinkedCopy, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DiskFirst" : "Memory");
                         });

// `cp -al` of a killed folder (every file a second name of the original's):
// the copy's open is refused before it writes anything, naming a file and
// saying how to copy the folder, and the original keeps every byte; a real
// copy (`cp -a`) of the copy opens whole, and once the hard-linked copy is
// gone the original still holds every acknowledged write.
TEST_P(HardLinkedCopy, OpeningItLeavesTheOriginalAsItWas) {
  test::ScopedEnv pitr("HALDEN_PITR", "1");
  test::ScopedEnv archive_dir("HALDEN_ARCHIVE_DIR", nullptr);
  test::TempDir tmp;
  const stdfs::path original = tmp / "db";
  ASSERT_NO_FATAL_FAILURE(start_state(original, GetParam()));
  const stdfs::path linked = tmp / "snap";
  stdfs::copy(original, linked, stdfs::copy_options::recursive | stdfs::copy_options::create_hard_links);
  ASSERT_GT(stdfs::hard_link_count(original / "c.wal"), 1u);

  const auto original_before = test::tree_of(original);
  const auto linked_before = test::tree_of(linked);
  const std::string opened = test::failure_in_child([&]() -> std::string {
    testing::internal::CaptureStderr();
    auto db = Halden::open(linked);
    testing::internal::GetCapturedStderr();
    return db ? "opened" : "refused: " + db.error().to_string();
  });
  EXPECT_TRUE(opened.starts_with("refused: ") &&
              opened.find(linked.string()) != std::string::npos &&
              opened.find("names (hard links)") != std::string::npos &&
              opened.find("`cp -a`") != std::string::npos)
      << opened;
  EXPECT_EQ(test::changes(original_before, test::tree_of(original)), "")
      << "the open of the hard-linked copy changed the original";
  EXPECT_EQ(test::changes(linked_before, test::tree_of(linked)), "")
      << "the refused open changed files";

  const stdfs::path copied = tmp / "copy";
  stdfs::copy(linked, copied, stdfs::copy_options::recursive);
  EXPECT_EQ(whole(copied), "");
  EXPECT_EQ(test::changes(original_before, test::tree_of(original)), "");
  // The hard-linked copy gone, the original's files have one name again.
  stdfs::remove_all(linked);
  EXPECT_EQ(whole(original), "");
}

}  // namespace
}  // namespace halden
