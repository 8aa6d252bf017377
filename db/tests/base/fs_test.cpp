#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

using test::TempDir;

TEST(FsTest, DurableWriteReplacesTheWholeFile) {
  TempDir dir;
  const auto path = dir.path() / "state";
  ASSERT_TRUE(fs::write_file_durable(path, as_bytes("first version, longer")).has_value());
  ASSERT_TRUE(fs::write_file_durable(path, as_bytes("second")).has_value());
  EXPECT_EQ(test::read_text(path), "second");
  EXPECT_FALSE(std::filesystem::exists(fs::temp_sibling(path)));
}

TEST(FsTest, FailedDurableWriteLeavesTheTargetWhole) {
  TempDir dir;
  const auto path = dir.path() / "state";
  ASSERT_TRUE(fs::write_file_durable(path, as_bytes("kept")).has_value());
  // A file-size limit in a child cuts the rewrite off part-way.
  const std::string failure = test::failure_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{8, 8};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
    auto r = fs::write_file_durable(path, as_bytes("a much longer replacement text"));
    if (r.has_value()) return "write succeeded past the file-size limit";
    if (r.error().to_string() != "io error: cannot write " + fs::temp_sibling(path).string() +
                                     ": File too large (os error 27)") {
      return "unexpected error: " + r.error().to_string();
    }
    return "";
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(test::read_text(path), "kept");
  EXPECT_FALSE(std::filesystem::exists(fs::temp_sibling(path)));
}

// A file given in pieces is their bytes in order; a fill that fails part-way
// fails the rewrite and leaves the target as it was.
TEST(FsTest, DurableWriteInPieces) {
  TempDir dir;
  const auto path = dir.path() / "state";
  const std::vector<std::string> pieces = {"one ", "", std::string(100'000, 'x'), " three"};
  ASSERT_TRUE(fs::write_file_durable(path, [&](const fs::PutBytes& put) -> Status {
                for (const std::string& p : pieces) {
                  if (auto st = put(as_bytes(p)); !st) return st;
                }
                return {};
              }).has_value());
  EXPECT_EQ(test::read_text(path), pieces[0] + pieces[2] + pieces[3]);

  const auto failed = fs::write_file_durable(path, [&](const fs::PutBytes& put) -> Status {
    if (auto st = put(as_bytes("partial")); !st) return st;
    return fail(Error::Io(ENOSPC));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_error(), ENOSPC);
  EXPECT_EQ(test::read_text(path), pieces[0] + pieces[2] + pieces[3]);
  EXPECT_FALSE(std::filesystem::exists(fs::temp_sibling(path)));
}

TEST(FsTest, AWriteThatMakesNoProgressFailsInsteadOfSpinning) {
  TempDir dir;
  const auto path = dir.path() / "data";
  test::write_all(path, as_bytes("0123456789"));
  const std::string failure = test::failure_in_child([&]() -> std::string {
    ::alarm(60);  // a spinning write loop ends the child instead of hanging the test
    auto f = fs::File::open(path, O_RDWR);
    if (!f) return "open failed";
    if (!test::fail_syscalls_on({f->fd()}, {{__NR_pwrite64, 0}, {__NR_write, 0}})) {
      return "";  // no seccomp here: nothing to check
    }
    auto p = f->pwrite_all(as_bytes("x"), 3);
    if (p.has_value() || p.error().to_string() != "io error: Input/output error (os error 5)") {
      return "pwrite_all: " + (p ? std::string("succeeded") : p.error().to_string());
    }
    auto w = f->write_all(as_bytes("y"));
    if (w.has_value() || w.error().to_string() != "io error: Input/output error (os error 5)") {
      return "write_all: " + (w ? std::string("succeeded") : w.error().to_string());
    }
    return "";
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(test::read_text(path), "0123456789");
}

TEST(FsTest, ExactReadPastTheEndIsAnUnexpectedEnd) {
  TempDir dir;
  const auto path = dir.path() / "short";
  test::write_all(path, as_bytes("abc"));
  auto f = fs::File::open(path, O_RDONLY);
  ASSERT_TRUE(f.has_value());
  std::uint8_t buf[4];
  auto r = f->pread_exact(buf, 4, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(r.error().to_string(), "io error: failed to fill whole buffer");
  EXPECT_TRUE(f->pread_exact(buf, 3, 0).has_value());
}

// ---- the door -----------------------------------------------------------------

namespace stdfs = std::filesystem;

// Every kind of name a data folder may hold, and what the door makes of it for
// a read and for a write in place. Nothing outside the folder is touched, and
// no open waits (a pipe with no writer would block an ordinary open).
TEST(FsDoor, EachKindOfNameIsOpenedOrRefusedNamingIt) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db", outside = tmp / "outside";
  stdfs::create_directories(dir);
  stdfs::create_directories(outside);
  test::write_all(outside / "real", as_bytes(std::string_view("outside")));
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> make;
    std::string read;   // the refusal of a read, "" when it opens, "missing"
    std::string write;  // the same for a write in place
  };
  const std::string link_to_real = " (a link to " + (outside / "real").string() + ")";
  const std::string link_to_missing = " (a link to " + (outside / "missing").string() + ")";
  const std::vector<Case> cases = {
      {"nothing", [](const stdfs::path&) {}, "missing", "missing"},
      {"a regular file", [](const stdfs::path& p) { test::write_all(p, as_bytes(std::string_view("in"))); },
       "", ""},
      {"a link to a regular file outside",
       [&](const stdfs::path& p) { stdfs::create_symlink(outside / "real", p); }, "",
       link_to_real + ": a symbolic link, which is never written through"},
      {"a link to a missing file",
       [&](const stdfs::path& p) { stdfs::create_symlink(outside / "missing", p); },
       link_to_missing + ": No such file or directory (os error 2)",
       link_to_missing + ": a symbolic link, which is never written through"},
      {"a named pipe", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       ": a named pipe, not a regular file", ": a named pipe, not a regular file"},
      {"a link to a device", [](const stdfs::path& p) { stdfs::create_symlink("/dev/null", p); },
       " (a link to /dev/null): a character device, not a regular file",
       " (a link to /dev/null): a symbolic link, which is never written through"},
      {"a folder", [](const stdfs::path& p) { stdfs::create_directory(p); },
       ": Is a directory (os error 21)", ": Is a directory (os error 21)"},
  };
  // Also within a scope that listed the folder when the name held a regular
  // file: what was put there since is judged all the same.
  for (const bool listed : {false, true}) for (const Case& c : cases) {
    for (const fs::Access access : {fs::Access::Read, fs::Access::Write}) {
      const bool write = access == fs::Access::Write;
      SCOPED_TRACE(std::string(c.what) + (write ? ", write" : ", read") +
                   (listed ? ", listed as a regular file" : ""));
      const stdfs::path p = dir / "c.acct";
      stdfs::remove_all(p);
      c.make(p);
      std::optional<fs::LookOnce> look;
      if (listed) {
        look.emplace();
        look->know_listing(dir, {{"c.acct", true}});
      }
      const auto before = test::tree_of(tmp.path());
      const std::string& want = write ? c.write : c.read;
      auto checked = fs::check_existing(p, access, "cannot read the account");
      auto opened = fs::open_existing(p, access, "cannot read the account");
      if (want == "missing") {
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_FALSE(opened->has_value());
        ASSERT_TRUE(checked);
        EXPECT_FALSE(*checked);
      } else if (want.empty()) {
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_TRUE(opened->has_value());
        ASSERT_TRUE(checked);
        EXPECT_TRUE(*checked);
      } else {
        const std::string says = "io error: cannot read the account " + p.string() + want;
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().to_string(), says);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().to_string(), says);
      }
      EXPECT_EQ(test::tree_of(tmp.path()), before);
    }
  }
}

// Writes a file with the C library, behind the file layer's back.
void write_behind(const stdfs::path& p, std::string_view text) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr) << p;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// Counts this process's open descriptors.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string read_text(const stdfs::path& p) {
  auto read = fs::read_existing(p, "cannot read");
  if (!read) return "error: " + read.error().to_string();
  if (!*read) return "missing";
  return std::string((*read)->begin(), (*read)->end());
}

// Within one scope a file is looked at once: what its check opened is what
// is read, even when the name is replaced behind the file layer's back;
// files handed on stay open, for a later scope to read, until dropped; and
// a change made through the file layer is always seen.
TEST(LookOnce, WhatIsCheckedIsReadAndHandedOnUntilDropped) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db";
  stdfs::create_directories(dir);
  const auto put = [&](const char* name, std::string_view text) {
    test::write_all(dir / name, as_bytes(text));
  };
  // Replaces `name` by a new file, behind the file layer's back.
  const auto replace_behind = [&](const char* name, std::string_view text) {
    write_behind(dir / "new", text);
    ASSERT_EQ(::rename((dir / "new").c_str(), (dir / name).c_str()), 0);
  };
  put("a", "a1");
  put("b", "b1");
  const std::size_t before = open_descriptors();
  {
    fs::LookOnce outer;
    fs::LookOnce::Carried carried;
    {
      fs::LookOnce check;
      ASSERT_TRUE(*fs::check_existing(dir / "a", fs::Access::Read, "cannot read"));
      ASSERT_TRUE(*fs::check_existing(dir / "b", fs::Access::Write, "cannot read"));
      ASSERT_FALSE(*fs::check_existing(dir / "c", fs::Access::Read, "cannot read"));
      carried = check.hand_on();
    }
    EXPECT_EQ(carried.size(), 2u);
    EXPECT_EQ(open_descriptors(), before + 2);
    replace_behind("a", "a2");
    write_behind(dir / "c", "c1");
    {
      fs::LookOnce recovery;
      EXPECT_EQ(read_text(dir / "a"), "a1");
      EXPECT_EQ(read_text(dir / "c"), "missing");
      // Written through the layer: seen at once.
      ASSERT_TRUE(fs::write_file_durable(dir / "b", as_bytes(std::string_view("b2"))));
      EXPECT_EQ(read_text(dir / "b"), "b2");
      auto opened = fs::open_existing(dir / "a", fs::Access::Read, "cannot read");
      ASSERT_TRUE(opened && *opened);
    }
    // The file the scope above opened (the new "b") is closed with it; "a"
    // stays until the carried files are dropped.
    EXPECT_EQ(open_descriptors(), before + 1);
    carried = {};
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_text(dir / "a"), "a2");
  }
  EXPECT_EQ(open_descriptors(), before);
  // Dropped after the outermost scope ended: nothing left to close.
  fs::LookOnce::Carried late;
  {
    fs::LookOnce outer;
    fs::LookOnce inner;
    ASSERT_TRUE(*fs::check_existing(dir / "a", fs::Access::Read, "cannot read"));
    late = inner.hand_on();
  }
  EXPECT_EQ(open_descriptors(), before);
  late = {};
  EXPECT_EQ(open_descriptors(), before);
}

// A folder listed in the outermost scope answers a name it did not hold as
// missing without a look, until the file layer makes the name; a name it
// held is looked at as always.
TEST(LookOnce, AListedFolderAnswersTheNamesItDidNotHold) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db";
  stdfs::create_directories(dir / "sub");
  test::write_all(dir / "held", as_bytes(std::string_view("h")));
  fs::LookOnce look;
  look.know_listing(dir, {{"held", true}, {"sub", false}});
  // Put there behind the file layer's back, after the listing: not seen.
  write_behind(dir / "late", "l");
  EXPECT_FALSE(*fs::check_existing(dir / "late", fs::Access::Read, "cannot read"));
  EXPECT_TRUE(fs::check_stale(dir / "late"));
  // Made through the file layer: seen.
  ASSERT_TRUE(fs::write_file_durable(dir / "made", as_bytes(std::string_view("m"))));
  EXPECT_EQ(read_text(dir / "made"), "m");
  EXPECT_EQ(read_text(dir / "held"), "h");
  // Names in another folder are looked at.
  test::write_all(dir / "sub" / "x", as_bytes(std::string_view("x")));
  EXPECT_EQ(read_text(dir / "sub" / "x"), "x");
  // Many names made through the layer after a short listing: each is seen.
  for (int i = 0; i < 100; ++i) {
    const std::string name = "m" + std::to_string(i);
    ASSERT_TRUE(fs::write_file_durable(dir / name, as_bytes(std::string_view(name))));
  }
  for (int i = 0; i < 100; ++i) {
    const std::string name = "m" + std::to_string(i);
    EXPECT_EQ(read_text(dir / name), name);
  }
  EXPECT_EQ(read_text(dir / "late"), "missing");
}

// A small file read again within a scope is answered from its first read,
// even when its bytes change behind the file layer's back, until a writer
// opens it through the layer; a file lent for use makes no second
// descriptor within a scope, and is closed after its use outside one.
TEST(LookOnce, AReadAgainIsAnsweredFromTheFirstUntilAWriterOpensTheFile) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db";
  stdfs::create_directories(dir);
  test::write_all(dir / "m", as_bytes(std::string_view("m1")));
  const std::size_t before = open_descriptors();
  {
    fs::LookOnce look;
    EXPECT_EQ(read_text(dir / "m"), "m1");
    write_behind(dir / "m", "m2");  // in place: the same file
    EXPECT_EQ(read_text(dir / "m"), "m1");
    const std::size_t kept = open_descriptors();
    std::size_t during = 0;
    auto lent = fs::with_existing(dir / "m", fs::Access::Read, "cannot read",
                                  [&](const fs::File&) -> Status {
                                    during = open_descriptors();
                                    return {};
                                  });
    ASSERT_TRUE(lent) << lent.error().to_string();
    EXPECT_TRUE(*lent);
    EXPECT_EQ(during, kept);
    auto writer = fs::open_existing(dir / "m", fs::Access::Write, "cannot write");
    ASSERT_TRUE(writer && *writer);
    ASSERT_TRUE((*writer)->pwrite_all(as_bytes(std::string_view("m3")), 0));
    EXPECT_EQ(read_text(dir / "m"), "m3");
    auto missing = fs::with_existing(dir / "none", fs::Access::Read, "cannot read",
                                     [](const fs::File&) -> Status { return {}; });
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
  }
  EXPECT_EQ(open_descriptors(), before);
  std::size_t during = 0;
  auto lent = fs::with_existing(dir / "m", fs::Access::Read, "cannot read",
                                [&](const fs::File&) -> Status {
                                  during = open_descriptors();
                                  return fail(Error::Io(IoKind::Other, "stopped"));
                                });
  ASSERT_FALSE(lent);
  EXPECT_EQ(lent.error().to_string(), "io error: stopped");
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(open_descriptors(), before);
}

// A file created through the door is made in the folder or not at all: a
// link in its place, even one to a missing file, is never followed.
TEST(FsDoor, CreateNeverFollowsALink) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db", outside = tmp / "outside";
  stdfs::create_directories(dir);
  stdfs::create_directories(outside);
  stdfs::create_symlink(outside / "made", dir / "c.worm");
  auto created = fs::open_or_create(dir / "c.worm", "cannot create the lock file");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(),
            "io error: cannot create the lock file " + (dir / "c.worm").string() + " (a link to " +
                (outside / "made").string() + "): a symbolic link, which is never written through");
  EXPECT_FALSE(stdfs::exists(outside / "made"));
  stdfs::remove(dir / "c.worm");
  auto fresh = fs::open_or_create(dir / "c.worm", "cannot create the lock file");
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dir / "c.worm")));
}

// The whole-file writer removes a stale temporary whatever it is and never
// writes through a link: neither the stale temporary's target nor the
// replaced file's target changes.
TEST(FsDoor, DurableWriteNeverWritesThroughALink) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db", outside = tmp / "outside";
  stdfs::create_directories(dir);
  stdfs::create_directories(outside);
  const stdfs::path target = dir / "c.acct", stale = fs::temp_sibling(target);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a stale temporary linking outside",
       [&] { stdfs::create_symlink(outside / "victim", stale); }},
      {"a stale temporary linking to a missing file outside",
       [&] { stdfs::create_symlink(outside / "nowhere", stale); }},
      {"a stale named pipe", [&] { ASSERT_EQ(::mkfifo(stale.c_str(), 0600), 0); }},
      {"a stale empty folder", [&] { stdfs::create_directory(stale); }},
      {"the target a link outside", [&] { stdfs::create_symlink(outside / "victim", target); }},
      {"the target a link to /dev/null", [&] { stdfs::create_symlink("/dev/null", target); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    test::write_all(outside / "victim", as_bytes(std::string_view("victim")));
    c.make();
    const auto outside_before = test::tree_of(outside);
    ASSERT_TRUE(fs::write_file_durable(target, as_bytes("new")).has_value());
    EXPECT_EQ(test::tree_of(outside), outside_before);
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(target)));
    EXPECT_EQ(test::read_text(target), "new");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(stale)));
  }
  // A folder that holds anything is not the writer's to remove: refused,
  // named, and the target as it was.
  stdfs::create_directories(stale / "x");
  auto refused = fs::write_file_durable(target, as_bytes("newer"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "io error: cannot remove the stale temporary file " +
                                             stale.string() + ": Directory not empty (os error 39)");
  EXPECT_EQ(test::read_text(target), "new");
}

// A fresh create removes whatever stands under the name (never what a link
// leads to) and makes the file exclusively; a folder that holds anything is
// refused, named.
TEST(FsDoor, AFreshCreateRemovesWhatStandsThereAndNeverWritesThroughIt) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db", outside = tmp / "outside";
  stdfs::create_directories(dir);
  stdfs::create_directories(outside);
  const stdfs::path p = dir / "7.data";
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"nothing", [] {}},
      {"a file", [&] { test::write_all(p, as_bytes(std::string_view("old"))); }},
      {"a link outside", [&] { stdfs::create_symlink(outside / "victim", p); }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"an empty folder", [&] { stdfs::create_directory(p); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    stdfs::remove_all(p);
    test::write_all(outside / "victim", as_bytes(std::string_view("victim")));
    make();
    const auto outside_before = test::tree_of(outside);
    auto made = fs::create_fresh(p, "cannot write the object data");
    ASSERT_TRUE(made) << made.error().to_string();
    ASSERT_TRUE(made->pwrite_all(as_bytes(std::string_view("new")), 0).has_value());
    EXPECT_EQ(test::tree_of(outside), outside_before);
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(p)));
    EXPECT_EQ(test::read_text(p), "new");
  }
  stdfs::remove_all(p);
  stdfs::create_directories(p / "x");
  auto refused = fs::create_fresh(p, "cannot write the object data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "io error: cannot write the object data " + p.string() +
                                             ": Directory not empty (os error 39)");
}

// A folder the engine makes is a real folder or refused, named; a missing
// one is made (and only with `create_folder`), never through a link. An
// archive folder the user names may be reached through a link.
TEST(FsDoor, EachKindOfNameIsTakenAsAFolderOrRefusedNamingIt) {
  TempDir tmp;
  const stdfs::path dir = tmp / "db", outside = tmp / "outside";
  stdfs::create_directories(dir);
  stdfs::create_directories(outside / "real");
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> make;
    std::string refused;   // "" when taken as a folder, "missing"
    std::string followed;  // the same with `FolderLink::Follow`
  };
  const std::string to_real = " (a link to " + (outside / "real").string() + ")";
  const std::string to_missing = " (a link to " + (outside / "missing").string() + ")";
  const std::string engine_link = ": a symbolic link, not a folder made by the engine";
  const std::vector<Case> cases = {
      {"nothing", [](const stdfs::path&) {}, "missing", "missing"},
      {"a folder", [](const stdfs::path& p) { stdfs::create_directory(p); }, "", ""},
      {"a link to a folder outside",
       [&](const stdfs::path& p) { stdfs::create_symlink(outside / "real", p); },
       to_real + engine_link, ""},
      {"a link to a missing folder",
       [&](const stdfs::path& p) { stdfs::create_symlink(outside / "missing", p); },
       to_missing + engine_link, to_missing + ": No such file or directory (os error 2)"},
      {"a regular file",
       [](const stdfs::path& p) { test::write_all(p, as_bytes(std::string_view("x"))); },
       ": Not a directory (os error 20)", ": Not a directory (os error 20)"},
      {"a named pipe", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       ": a named pipe, not a folder", ": a named pipe, not a folder"},
  };
  for (const Case& c : cases) {
    for (const fs::FolderLink link : {fs::FolderLink::Refuse, fs::FolderLink::Follow}) {
      const bool follow = link == fs::FolderLink::Follow;
      SCOPED_TRACE(std::string(c.what) + (follow ? ", followed" : ""));
      const stdfs::path p = dir / "_blobs";
      stdfs::remove_all(p);
      c.make(p);
      const auto before = test::tree_of(tmp.path());
      const std::string& want = follow ? c.followed : c.refused;
      auto checked = fs::check_folder(p, "cannot read the folder", link);
      if (want == "missing" || want.empty()) {
        ASSERT_TRUE(checked) << checked.error().to_string();
        EXPECT_EQ(*checked, want.empty());
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().to_string(),
                  "io error: cannot read the folder " + p.string() + want);
      }
      EXPECT_EQ(test::tree_of(tmp.path()), before);
      if (follow) continue;
      auto made = fs::create_folder(p, "cannot read the folder");
      EXPECT_EQ(made.has_value(), want == "missing" || want.empty());
      if (want == "missing") {
        EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(p)));
      } else {
        EXPECT_EQ(test::tree_of(tmp.path()), before);
      }
    }
  }
}

// A file read through a descriptor the door opened: every byte, and a fault
// named.
TEST(FsDoor, AnOpenedFileIsReadWholeAndAFaultNamed) {
  TempDir tmp;
  const stdfs::path p = tmp / "index.log";
  test::write_all(p, as_bytes(std::string_view("the log")));
  auto opened = fs::open_existing(p, fs::Access::Write, "cannot read the log");
  ASSERT_TRUE(opened && *opened);
  auto read = fs::read_opened(**opened, p, "cannot read the log");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(std::string(as_chars(*read)), "the log");
  // A descriptor that cannot be read (a folder's): the fault names the file.
  auto folder = fs::File::open(tmp.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  auto failed = fs::read_opened(*folder, p, "cannot read the log");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "io error: cannot read the log " + p.string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace halden
