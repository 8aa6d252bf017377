// The database handle: open and its failures, the directory lock, names,
// the registry, the document operations, shutdown and recovery.
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <thread>

#include "collection/btree_collection_support.h"
#include "engine/engine_support.h"
#include "failing_fs.h"
#include "storage/codec.h"
#include "test_support.h"

namespace halden {
namespace {

using test::open_db;
using test::open_error;
using test::parse_json;
using test::TempDir;

// Writes the given text into a file at p so a case can plant files with exact contents; with the
// default empty text it makes a zero-byte file, which the legacy .dat check and the log scan treat
// differently from a file with bytes in it.
void touch(const std::filesystem::path& p, std::string_view text = "") {
  test::write_all(p, as_bytes(text));
}

// Reads each document's _id in the order the documents come, so a comparison checks sort order as
// well as membership; an id that does not read as an unsigned 64-bit value shows as 0.
std::vector<std::uint64_t> ids_of(const std::vector<Json>& docs) {
  std::vector<std::uint64_t> out;
  for (const Json& d : docs) out.push_back(d.get("_id")->as_u64().value_or(0));
  return out;
}

// ---- open ---------------------------------------------------------------------------

TEST(HaldenOpenTest, CreatesTheDirectoryAndOpensEmpty) {
  TempDir tmp;
  // Three directory levels that do not exist yet, so the open must create every missing parent as
  // well as the data directory itself.
  const auto dir = tmp / "a" / "b" / "db";
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(db->list_collections().empty());
  // A fresh directory has no transaction marks for the open to find.
  EXPECT_TRUE(HaldenTestAccess::committed_at_open(*db).empty());
  EXPECT_FALSE(db->pitr_enabled());
  EXPECT_FALSE(db->failed());

  // A path that names a file fails with an I/O error.
  touch(tmp / "file");
  // The same call on a regular file cannot make a directory there; only the prefix is checked
  // because the rest is the operating system's text.
  EXPECT_TRUE(open_error(tmp / "file").starts_with("io error: ")) << open_error(tmp / "file");
}

TEST(HaldenOpenTest, OneHandlePerDirectory) {
  TempDir dir;
  // The exact refusal text, built from the directory path, is compared in full both in this
  // process and in a child process.
  const std::string locked =
      "io error: database directory " + dir.path().string() + " is already open in another handle";
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db);
    // While the first handle lives, a second open in the same process is refused with the same
    // text.
    EXPECT_EQ(open_error(dir.path()), locked);
    // Another process is refused alike.
    EXPECT_EQ(test::failure_in_child([&] {
                auto r = Halden::open(dir.path());
                return r ? std::string("second open succeeded") : r.error().to_string();
              }),
              locked);
    // Data written before the handle goes lets the reopen below show that the directory was both
    // unlocked and left intact.
    ASSERT_TRUE(db->insert("c", parse_json(R"({"a":1})")));
  }
  // Dropping the handle releases the lock.
  auto again = open_db(dir.path());
  ASSERT_TRUE(again);
  // One document counted after the reopen shows the insert survived the handle's end as well as
  // the lock being released.
  EXPECT_EQ(*again->count("c", Json::object()), 1u);
}

TEST(HaldenOpenTest, LegacyDatCheck) {
  TempDir dir;
  // Cleared first so an inherited environment cannot bypass the check this case relies on.
  unsetenv("HALDEN_ALLOW_LEGACY_DAT");
  touch(dir / "empty.dat");          // zero bytes: accepted
  touch(dir / "paired.dat", "x");    // beside a .btree: accepted
  touch(dir / "paired.btree", "x");
  // An empty .dat file and a .dat file beside a .btree of the same stem do not block the open.
  ASSERT_TRUE(open_db(dir.path()));

  // Two non-empty .dat files with no .btree beside them are what the check refuses.
  touch(dir / "old1.dat", "x");
  touch(dir / "old2.dat", "y");
  const std::string err = open_error(dir.path());
  const std::string tail =
      "]. The current engine is BTree-only and cannot read this layout \xE2\x80\x94 opening the "
      "database would silently shadow the old data with empty collections. Migrate or delete the "
      ".dat files. Set HALDEN_ALLOW_LEGACY_DAT=1 to bypass (acknowledges data loss).";
  const std::string head = "io error: legacy .dat collection files detected without matching .btree: [";
  // The names are listed in an order the check does not fix, so either order of old1 and old2 is
  // accepted.
  EXPECT_TRUE(err == head + "old1, old2" + tail || err == head + "old2, old1" + tail) << err;

  setenv("HALDEN_ALLOW_LEGACY_DAT", "true", 1);
  // Only the exact value "1" bypasses the check: "true" gives the same refusal as no variable at
  // all.
  EXPECT_EQ(open_error(dir.path()), err);
  setenv("HALDEN_ALLOW_LEGACY_DAT", "1", 1);
  // An empty string from open_error means the open succeeded, so "1" lets the legacy files
  // through.
  EXPECT_EQ(open_error(dir.path()), "");
  // Cleared again so later cases see the check in force.
  unsetenv("HALDEN_ALLOW_LEGACY_DAT");
}

TEST(HaldenOpenTest, WalFileNames) {
  struct Case {
    const char* name;
    const char* collection;  // nullptr: no log file
    bool sealed;
  };
  // Segments by the one rule of their names (Wal::parse_sealed_segment_name):
  // a "+" form is a segment its log replays; a number beyond 64 bits is
  // still the collection's file.
  const Case cases[] = {
      {"c.wal", "c", false},        {".wal", "", false},           {"c.wal.7", "c", true},
      {"x.wal.wal.3", "x.wal", true}, {"x.wal.wal", "x.wal", false}, {"c.wal.7a", nullptr, false},
      {"c.wal.", nullptr, false},   {"c.7", nullptr, false},       {"c.btree", nullptr, false},
      {"wal", nullptr, false},      {"c.wal.+7", "c", true},       {"c.wal.+", nullptr, false},
      {"c.wal.-7", nullptr, false}, {"c.wal.99999999999999999999", "c", true},
  };
  // Worked cases: "x.wal.wal.3" splits at its last ".wal." into collection "x.wal" and segment 3;
  // "c.wal.7a" and "c.wal.-7" carry a suffix that is not a plain or "+" number and name no log;
  // "c.wal.+" has a plus with no digits; "c.wal.99999999999999999999" still names c's segment
  // although its number does not fit 64 bits.
  for (const Case& c : cases) {
    const auto parsed = engine::parse_wal_file_name(c.name);
    // A null collection means the name must not parse as any log file.
    if (c.collection == nullptr) {
      EXPECT_FALSE(parsed) << c.name;
      continue;
    }
    // ASSERT stops this case before the empty result is dereferenced below.
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->collection, c.collection) << c.name;
    EXPECT_EQ(parsed->sealed, c.sealed) << c.name;
  }
}

TEST(HaldenOpenTest, CollectionsWithWalData) {
  TempDir dir;
  // An eight-byte log with no bytes after its first eight: "eight" is left out of the pending list
  // below.
  touch(dir / "eight.wal", "HLWA\x01\x00\x00\x00");
  // Nine bytes, one past the first eight, is enough for "nine" to count as pending.
  touch(dir / "nine.wal", std::string_view("HLWA\x01\x00\x00\x00x", 9));
  touch(dir / "seg.wal.7");  // a sealed segment of any size is pending
  touch(dir / "x.wal.wal.3");
  touch(dir / "seg.wal.7a");
  touch(dir / "other.wal.");
  touch(dir / "plus.wal.+3");  // replayed by the log of "plus" as its segment 3
  auto pending = Halden::collections_with_wal_data(dir.path());
  ASSERT_TRUE(pending) << pending.error().to_string();
  // The result is sorted; "seg.wal.7a" and "other.wal." are no logs, "x.wal.wal.3" is pending for
  // collection "x.wal", and the empty sealed segment "seg.wal.7" still counts because any sealed
  // segment is pending.
  EXPECT_EQ(*pending, (std::vector<std::string>{"nine", "plus", "seg", "x.wal"}));
  // A directory that does not exist gives an empty list rather than an error.
  EXPECT_EQ(*Halden::collections_with_wal_data(dir / "missing"), std::vector<std::string>{});

  // A log that is a link (a loop here) fails the scan and the open: a log
  // is written in place, never through a link.
  std::filesystem::create_symlink("loop.wal", dir / "loop.wal");
  auto broken = Halden::collections_with_wal_data(dir.path());
  ASSERT_FALSE(broken);
  const std::string named =
      "io error: cannot read the write-ahead log " + (dir / "loop.wal").string() +
      " (a link to loop.wal): a symbolic link, which is never written through";
  // The text names the link, where it points, and why it is refused, and the open gives exactly
  // the same text.
  EXPECT_EQ(broken.error().to_string(), named);
  EXPECT_EQ(open_error(dir.path()), named);
}

// A failure of the directory listing itself must reach the caller as the plain I/O error, both
// from the scan and from the open.
TEST(HaldenOpenTest, DirectoryListingFailureFailsTheOpen) {
  TempDir dir;
  ASSERT_TRUE(open_db(dir.path()));
  const std::string failure = test::failure_in_child([&]() -> std::string {
    std::vector<int> fds;
    // Descriptors 0 to 59 cover any the child is likely to use for the listing, since the filter
    // is bound to descriptor numbers.
    for (int fd = 0; fd < 60; ++fd) fds.push_back(fd);
    // getdents64 is the call that reads directory entries; on these descriptors it fails with EIO,
    // and where the seccomp filter cannot be installed the child reports kNoSeccomp instead.
    if (!test::fail_syscalls_on(fds, {{__NR_getdents64, EIO}})) return test::kNoSeccomp;
    auto scan = Halden::collections_with_wal_data(dir.path());
    if (scan) return "the scan succeeded";
    // The error must equal Error::Io(EIO) in its text, not merely be some failure.
    if (scan.error().to_string() != Error::Io(EIO).to_string()) return scan.error().to_string();
    auto r = Halden::open(dir.path());
    if (r) return "the open succeeded";
    return r.error().to_string() == Error::Io(EIO).to_string() ? "" : r.error().to_string();
  });
  // Without seccomp the case cannot be set up, so it is skipped rather than failed.
  if (failure == test::kNoSeccomp) GTEST_SKIP() << failure;
  EXPECT_EQ(failure, "");
}

TEST(HaldenOpenTest, PitrSwitch) {
  // Accepted spellings seen here: "1", "on", "On", "TRUE" and "true".
  for (const char* on : {"1", "on", "On", "TRUE", "true"}) EXPECT_TRUE(engine::pitr_switch(on)) << on;
  // Spaces around "1", "yes", "0" and the empty string all turn archiving off; no trimming is
  // done.
  for (const char* off : {" 1", "yes", "0", "", "1 "}) EXPECT_FALSE(engine::pitr_switch(off)) << off;
  // An unset variable arrives as null and means off.
  EXPECT_FALSE(engine::pitr_switch(nullptr));
}

TEST(HaldenOpenTest, VerboseLinesGoToTheSink) {
  TempDir dir;
  // Logs with data, as a process that ended without its shutdown leaves them.
  for (const char* name : {"b.wal", "a.wal"}) {
    // Each log gets one insert outside any transaction (transaction id 0), so both are pending at
    // the open below.
    test::append_to_log(dir / name, {WalEntry::insert(1, 0, test::encode(parse_json("{}")))});
  }
  std::vector<std::string> lines;
  // The last argument receives every verbose line, which is collected here instead of going to a
  // stream.
  auto db = Halden::open_internal(dir.path(), nullptr, true,
                                  [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(db);
  // The lines come in this fixed order, and the recovery line lists the collections sorted, "a"
  // before "b", though "b.wal" was written first.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[verbose] opening database at " + dir.path().string(),
                       "[verbose] blob store opened",
                       "[verbose] FTS index loaded",
                       "[verbose] FTS worker threads started",
                       "[verbose] recovering 2 collection(s) with pending WAL data: [\"a\", \"b\"]",
                   }));
}

TEST(HaldenOpenTest, MalformedLinksFailTheOpenAndReleaseEverything) {
  TempDir dir;
  // "{" is incomplete JSON, so reading the links file fails.
  touch(dir / "_links.json", "{");
  // A snapshot of the running threads lets the check below show that no thread the failed open
  // started outlives it.
  const auto threads = test::thread_ids();
  EXPECT_TRUE(open_error(dir.path()).starts_with("io error: parse ")) << open_error(dir.path());
  EXPECT_EQ(test::threads_started_since(threads), 0u);
  // "[]" parses, so this open succeeds, which it could not do if the failed open had kept the
  // directory lock.
  touch(dir / "_links.json", "[]");
  EXPECT_TRUE(open_db(dir.path()));  // the lock went with the failed open
}

using test::obey_file_permissions;

// A log without pending data that cannot be opened leaves the database's
// open to go on; the collection's own open then fails naming the log.
TEST(HaldenOpenTest, ALogThatCannotBeOpenedIsNamedByTheCollectionsOpen) {
  TempDir tmp;
  const std::filesystem::path dir = tmp / "db";
  {
    auto db = open_db(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert("c", parse_json(R"({"v":1})")));
  }
  // Mode 000 on the log after a clean shutdown, when the log holds no pending data.
  std::filesystem::permissions(dir / "c.wal", std::filesystem::perms::none);
  const std::string failure = test::failure_in_child([&]() -> std::string {
    // Dropping capabilities makes the child subject to file modes; a process with root's override
    // would otherwise open the file anyway.
    if (!obey_file_permissions()) return "cannot drop the capabilities";
    auto db = Halden::open(dir);
    // The database's own open must succeed, since a log without pending data is not read there.
    if (!db) return "the open fails: " + db.error().to_string();
    // Counting opens collection "c", which opens its log for writing and so must fail.
    auto count = (*db)->count("c", Json::object());
    if (count) return "c counts " + std::to_string(*count);
    const std::string want = "cannot open the write-ahead log " + (dir / "c.wal").string() +
                             " for writing: Permission denied (os error 13)";
    // The wanted text is searched for rather than compared whole, so prefixes on the error do not
    // matter.
    if (count.error().to_string().find(want) == std::string::npos) {
      return count.error().to_string();
    }
    return "";
  });
  // The mode is restored in the parent whatever the child reported, before the result is checked.
  std::filesystem::permissions(dir / "c.wal", std::filesystem::perms::owner_all);
  EXPECT_EQ(failure, "");
}

// A file of the handle that the open cannot read, a folder in place of a
// file or a file in place of a folder, a dangling link, a log that is a
// named pipe or a link to a device, a data directory that cannot be read,
// refuses the open with a text naming it, and the refused open changes
// nothing.
TEST(HaldenOpenTest, AnUnreadableHandleFileIsNamedAndNothingChanges) {
  // Each kind of replacement put in place of a file or folder the open reads.
  enum class Put { Folder, File, DanglingLink, NoPermission, NamedPipe, LinkToDevice };
  struct Case {
    // Path relative to the data directory; the empty string selects the data directory itself.
    const char* name;  // in the data directory; "": the directory itself
    Put put;           // what takes its place (no permission: the same, mode 000)
    const char* cause;
    // When true the case runs with HALDEN_PITR set, so files made only with archiving, such as
    // "_gsn", exist.
    bool archiving = false;
  };
  const char* is_a_folder = "Is a directory (os error 21)";
  const char* not_a_folder = "Not a directory (os error 20)";
  const char* missing = "No such file or directory (os error 2)";
  // A log is written in place: a link, whatever it leads to, is refused.
  const char* never_through = "a symbolic link, which is never written through";
  // Each case pairs a path with what replaces it and the operating-system text the error must
  // carry after the path.
  const Case cases[] = {
      {"", Put::File, not_a_folder},
      {"", Put::NoPermission, "Permission denied (os error 13)"},
      {"_txid", Put::Folder, is_a_folder},
      {"_tx_commit_log", Put::Folder, is_a_folder},
      {"_links.json", Put::Folder, is_a_folder},
      {"_fts/index.json", Put::Folder, is_a_folder},
      {"_fts/index.log", Put::Folder, is_a_folder},
      {"_gsn", Put::Folder, is_a_folder, true},
      {"_fts", Put::File, not_a_folder},
      {"_blobs", Put::File, not_a_folder},
      {"_blobs/b", Put::File, not_a_folder},
      {"_blobs/b/settled", Put::Folder, is_a_folder},
      {"_blobs/b/0.meta", Put::Folder, is_a_folder},
      {"a.wal", Put::Folder, is_a_folder},
      {"a.wal", Put::Folder, is_a_folder, true},
      {"a.wal", Put::DanglingLink, never_through},
      {"c.wal", Put::NamedPipe, "a named pipe, not a regular file"},
      {"c.wal", Put::NamedPipe, "a named pipe, not a regular file", true},
      {"c.wal", Put::LinkToDevice, never_through},
      {"z.dat", Put::DanglingLink, missing},
      {"c.drop", Put::Folder, is_a_folder},
  };
  // Each case builds a fresh database in its own temporary directory so cases cannot affect one
  // another.
  for (const Case& c : cases) {
    const char* put_names[] = {"a folder",     "a file",         "a dangling link",
                               "no permission", "a named pipe", "a link to a device"};
    SCOPED_TRACE(std::string(*c.name ? c.name : "the data directory") + ": " +
                 put_names[static_cast<int>(c.put)]);
    TempDir tmp;
    // path is the file or folder replaced; for the empty name it is the data directory itself.
    const std::filesystem::path dir = tmp / "db", path = *c.name ? dir / c.name : dir;
    {
      // The same archiving setting is used to build the database and to reopen it, so
      // archiving-only files exist and are read.
      test::ScopedEnv pitr("HALDEN_PITR", c.archiving ? "1" : nullptr);
      auto db = open_db(dir);
      ASSERT_TRUE(db);
      // A document, a bucket and an object make the log, the blob files and the full-text files
      // the cases replace.
      ASSERT_TRUE(db->insert("c", parse_json(R"({"v":1})")));
      ASSERT_TRUE(db->create_bucket("b"));
      ASSERT_TRUE(
          db->put_object("b", "k", as_bytes(std::string_view("some words")), "text/plain", {}));
    }
    // Without this removal the replacement could not be made; the no-permission case keeps the
    // original and only changes its mode.
    if (c.put != Put::NoPermission) {
      std::filesystem::remove_all(path);
      // Makes sure the parent exists before the replacement is created in it.
      std::filesystem::create_directories(path.parent_path());
    }
    switch (c.put) {
      case Put::Folder:
        std::filesystem::create_directory(path);
        break;
      case Put::File:
        touch(path, "x");
        break;
      case Put::DanglingLink:
        std::filesystem::create_symlink(tmp / "nothing", path);
        break;
      case Put::NoPermission:
        std::filesystem::permissions(path, std::filesystem::perms::none);
        break;
      case Put::NamedPipe:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
      case Put::LinkToDevice:
        std::filesystem::create_symlink("/dev/null", path);
        break;
    }
    // A listing of the whole temporary tree before the refused open, compared after it to show
    // nothing was created, removed or changed.
    const auto before = test::tree_of(tmp.path());
    // named_path gives the path as errors spell it, with " (a link to ...)" added after a link, so
    // the expected text matches for links too.
    const std::string named = fs::named_path(path);  // " (a link to ...)" after a link
    test::ScopedEnv pitr("HALDEN_PITR", c.archiving ? "1" : nullptr);
    std::string error;
    if (c.put == Put::NoPermission) {
      // Mode 000 only bites once the child has dropped the capabilities that would override it.
      error = test::failure_in_child([&] {
        return obey_file_permissions() ? open_error(dir) : "cannot drop the capabilities";
      });
      // The mode is restored so the tree can be listed and removed afterwards.
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    } else {
      error = open_error(dir);
    }
    // The error must contain the path, a colon and the cause, in that order.
    EXPECT_NE(error.find(named + ": " + c.cause), std::string::npos) << error;
    // An empty change list means the refused open left every file as it was.
    EXPECT_EQ(test::changes(before, test::tree_of(tmp.path())), "");
  }
}

// An interrupted drop that the open cannot finish refuses it naming the file
// it could not remove; the marker stays, and the next open finishes the drop.
TEST(HaldenOpenTest, ADropTheOpenCannotFinishNamesTheFile) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert("x", parse_json(R"({"v":1})")));
    // An index gives the drop more of the collection's files to remove.
    ASSERT_TRUE(db->create_index("x", "v"));
    ASSERT_TRUE(db->insert("keep", parse_json(R"({"v":2})")));
  }
  // A leftover drop marker tells the next open that dropping "x" did not finish.
  touch(dir / "x.drop", "");
  std::string error;
  {
    // Only operations on "x.drop" are made to fail, and fail_removes makes its removal fail with
    // an I/O error.
    test::FailingFileSystem disk("x.drop");
    disk.fail_removes = true;
    // For this scope the engine's file calls go through the failing file system; outside it they
    // reach the real disk again.
    fs::UseFileSystem use(disk);
    error = open_error(dir.path());
  }
  EXPECT_EQ(error, "io error: cannot remove the drop marker " + (dir / "x.drop").string() +
                       ": Input/output error (os error 5)");
  // The marker stays after the refused open, so the drop is still known to be pending.
  EXPECT_TRUE(std::filesystem::exists(dir / "x.drop"));
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  // With the real file system the next open finishes the drop: the marker is gone, "x" is empty,
  // and "keep" is untouched.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.drop"));
  EXPECT_EQ(*db->count("x", Json::object()), 0u);
  EXPECT_EQ(*db->count("keep", Json::object()), 1u);
}

// ---- names ----------------------------------------------------------------------------

TEST(HaldenNamesTest, UnsafeNamesAreRefusedBeforeAnyPath) {
  TempDir tmp;
  const auto dir = tmp / "db";
  auto db = open_db(dir);
  // Names that are empty, dots alone, contain a separator, start with a dot, embed a NUL byte (a
  // three-byte string) or are absolute.
  const std::vector<std::string> bad = {"",   ".",  "..", "../x", "a/b", "a\\b",
                                        ".hidden", std::string("a\0b", 3), "/abs"};
  for (const std::string& name : bad) {
    // Each of the four calls refuses with the same text, which repeats the name as given.
    const std::string expect = "invalid query: invalid collection name: " + name;
    EXPECT_EQ(db->insert(name, parse_json("{}")).error().to_string(), expect);
    EXPECT_EQ(db->count(name, Json::object()).error().to_string(), expect);
    EXPECT_EQ(db->create_collection(name).error().to_string(), expect);
    EXPECT_EQ(db->drop_collection(name).error().to_string(), expect);
  }
  // Dots inside a name, a name ending in ".wal", dashes, underscores and UTF-8 bytes are all
  // accepted.
  for (const char* good : {"a.b", "a..b", "x.wal", "c-1_2", "\xC3\xA9t\xC3\xA9"}) {
    EXPECT_TRUE(db->insert(good, parse_json("{}"))) << good;
  }
  // Index fields are checked on all three index calls, including a bad field inside a composite
  // list.
  for (const std::string field : {"", ".", "..", "a/b", "a\\b", "../x"}) {
    EXPECT_EQ(db->create_index("c", field).error().to_string(), "invalid query: invalid index field: " + field);
    EXPECT_EQ(db->create_unique_index("c", field).error().to_string(),
              "invalid query: invalid index field: " + field);
    EXPECT_EQ(db->create_composite_index("c", {"ok", field}).error().to_string(),
              "invalid query: invalid index field: " + field);
  }
  // Nothing was made outside the data directory.
  EXPECT_EQ(test::names_in(tmp.path()), std::vector<std::string>{"db"});
}

// ---- registry -------------------------------------------------------------------------

TEST(HaldenRegistryTest, ConcurrentFirstUseOpensOnce) {
  TempDir dir;
  auto db = open_db(dir.path());
  constexpr int kThreads = 8;
  // The barrier releases all eight threads together so their first uses of the name overlap.
  std::barrier start(kThreads);
  std::vector<std::shared_ptr<BTreeCollection>> got(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      auto c = db->get_or_create_collection("shared");
      if (c) got[i] = *c;
    });
  }
  for (auto& t : ts) t.join();
  // Every thread must receive the same collection object; two opens of one name would give
  // different pointers.
  for (const auto& c : got) EXPECT_EQ(c.get(), got[0].get());
  // Checked after the equality loop because all-null pointers would also compare equal.
  ASSERT_TRUE(got[0]);
}

TEST(HaldenRegistryTest, CreateListDrop) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db->insert("disk", parse_json(R"({"k":1})")));
  }
  // This open replays "disk" and its clean shutdown empties the log, so the next handle knows
  // "disk" only from its files.
  ASSERT_TRUE(open_db(dir.path()));  // replays "disk" and empties its log
  auto db = open_db(dir.path());
  // Zero bytes, so the legacy check lets the open go on while the name is still listed.
  touch(dir / "legacy.dat");  // a name on disk, never opened
  // Registered, disk-only and retired names, sorted; an invalid name on disk is left out.
  ASSERT_TRUE(db->get_or_create_collection("zeta"));
  touch(dir / ".hidden.btree");
  // The listing merges the registered "zeta", the disk-only "disk" and the retired "legacy",
  // sorted, and leaves out ".hidden".
  EXPECT_EQ(db->list_collections(), (std::vector<std::string>{"disk", "legacy", "zeta"}));

  // A name that exists only on disk opens with its data; a second create fails.
  ASSERT_TRUE(db->create_collection("disk"));
  EXPECT_EQ(db->create_collection("disk").error().to_string(), "collection already exists: disk");
  EXPECT_EQ(*db->count("disk", Json::object()), 1u);

  // Dropping a name that has nothing succeeds.
  EXPECT_TRUE(db->drop_collection("nothing"));
}

TEST(HaldenRegistryTest, DropDeletesOnlyTheCollectionsOwnFiles) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db->insert("c", parse_json(R"({"f":1})")));
  ASSERT_TRUE(db->insert("c.x", parse_json(R"({"y":1})")));
  ASSERT_TRUE(db->insert("keep", parse_json(R"({"a":1})")));
  // The index files and sealed segments a run leaves behind.
  test::write_indexes(dir.path(), "c", {test::field_index("f"), test::field_index("a.b")});
  for (const char* f : {"c.f.mfidx", "c.a.b.mfidx", "c.x.y.mfidx", "c.stale.mfidx", "c.wal.3",
                        "c.wal.12", "c.wal.+7", "c.wal.3a", "c.segmark", "c.bdat.compact", "c.fidx", "c.cidx",
                        "c.vidx", "c.worm", "c.dat"}) {
    touch(dir / f, "x");
  }
  std::filesystem::create_directory(dir / "c.btree.d");  // not the collection's: kept

  const auto keep_before = test::names_in(dir.path());
  ASSERT_TRUE(db->drop_collection("c"));
  auto after = test::names_in(dir.path());
  // Gone after the drop: the listed index files, segments in plain and "+" forms, the other
  // collection-owned suffixes, and the log and index files the collection wrote itself.
  for (const char* gone :
       {"c.f.mfidx", "c.a.b.mfidx", "c.wal.3", "c.wal.12", "c.wal.+7", "c.segmark", "c.bdat.compact", "c.fidx",
        "c.cidx", "c.vidx", "c.worm", "c.dat", "c.wal", "c.idx", "c.idx.copy"}) {
    EXPECT_FALSE(std::ranges::count(after, std::string(gone))) << gone;
  }
  // Another collection's index file, a file that only looks like one, an
  // unknown index file and the other collections stay.
  for (const char* kept : {"c.x.y.mfidx", "c.wal.3a", "c.stale.mfidx", "c.btree.d", "c.x.wal",
                           "keep.wal"}) {
    EXPECT_TRUE(std::ranges::count(after, std::string(kept))) << kept;
  }
  // Only "c" leaves the listing; "c.x", whose name starts with "c.", stays.
  EXPECT_EQ(db->list_collections(), (std::vector<std::string>{"c.x", "keep"}));
  EXPECT_EQ(*db->count("keep", Json::object()), 1u);
  EXPECT_EQ(*db->count("c.x", Json::object()), 1u);
  // The name starts again empty.
  EXPECT_EQ(*db->count("c", Json::object()), 0u);
  // A fresh insert gets id 1, so the id counter went with the dropped files.
  EXPECT_EQ(*db->insert("c", parse_json("{}")), 1u);
}

TEST(HaldenRegistryTest, StorageBytesCountTheCollectionsOwnFiles) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db->insert("c", parse_json(R"({"f":1})")));
  test::write_indexes(dir.path(), "c", {test::field_index("f")});
  // A listed index file of five bytes and a sealed segment of three, both counted for "c".
  touch(dir / "c.f.mfidx", "12345");
  touch(dir / "c.wal.4", "123");
  // A retired .dat file and another collection's index file, neither of which is counted.
  touch(dir / "c.dat", "retired, not counted");
  touch(dir / "c.x.y.mfidx", "another collection's");
  std::uint64_t expect = 0;
  // Files the collection must have by now; their sizes are read from disk rather than assumed.
  for (const char* f : {"c.wal", "c.idx", "c.idx.copy", "c.f.mfidx", "c.wal.4"}) {
    expect += std::filesystem::file_size(dir / f);
  }
  // Files that exist only in some storage modes are counted when present.
  for (const char* f : {"c.btree", "c.bdat", "c.bopts", "c.worm", "c.segmark"}) {
    if (std::filesystem::is_regular_file(dir / f)) expect += std::filesystem::file_size(dir / f);
  }
  EXPECT_EQ(*db->storage_bytes("c"), expect);
  // An unknown name has zero bytes and no error.
  EXPECT_EQ(*db->storage_bytes("none"), 0u);
  EXPECT_EQ(db->storage_bytes("../c").error().to_string(),
            "invalid query: invalid collection name: ../c");

  // Sized together (one listing of the folder), each name counts what it
  // counts alone: segments in every form go to the one collection they
  // belong to, a name with ".wal." in it included.
  ASSERT_TRUE(db->insert("c.wal", parse_json(R"({"g":1})")));
  touch(dir / "c.wal.+7", "1234567");
  touch(dir / "c.wal.99999999999999999999", "12");  // beyond 64 bits: still c's
  touch(dir / "c.wal.wal.2", "123456789");          // c.wal's
  touch(dir / "c.wal.3a", "not a segment");
  // "c" appears twice and an invalid name sits in the middle, so each position must be answered on
  // its own and in order.
  const std::vector<std::string> names = {"c", "c.wal", "none", "../c", "c"};
  const auto each = db->storage_bytes_each(names);
  ASSERT_EQ(each.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto alone = db->storage_bytes(names[i]);
    // Each answer from the batch must match what a separate call gives, error texts included.
    ASSERT_EQ(each[i].has_value(), alone.has_value()) << names[i];
    if (alone) {
      EXPECT_EQ(*each[i], *alone) << names[i];
    } else {
      EXPECT_EQ(each[i].error().to_string(), alone.error().to_string());
    }
  }
  // Worked: c gains "c.wal.+7" (7 bytes) and the over-64-bit segment (2 bytes); "c.wal.wal.2" (9
  // bytes) and the other files of collection "c.wal" count for "c.wal", and "c.wal.3a" counts for
  // nobody.
  EXPECT_EQ(*each[0], expect + 7 + 2);
}

// ---- documents ------------------------------------------------------------------------

TEST(HaldenDocumentsTest, InsertFindCount) {
  TempDir dir;
  auto db = open_db(dir.path());
  // Ids start at 1 and rise by one for each insert.
  EXPECT_EQ(*db->insert("people", parse_json(R"({"name":"b","age":30})")), 1u);
  EXPECT_EQ(*db->insert("people", parse_json(R"({"name":"a","age":40})")), 2u);
  EXPECT_EQ(*db->insert("people", parse_json(R"({"name":"c","age":30})")), 3u);
  // Only a JSON object can be stored; an array is refused.
  EXPECT_EQ(db->insert("people", parse_json("[1]")).error().to_string(),
            "document must be a JSON object");

  EXPECT_EQ(*db->count("people", Json::object()), 3u);
  // Two documents have age 30.
  EXPECT_EQ(*db->count("people", parse_json(R"({"age":30})")), 2u);
  EXPECT_EQ(db->count("people", Json()).error().to_string(),
            "invalid query: query must be a JSON object");
  // Counting an unknown name creates the collection, so it appears in the listing below.
  EXPECT_EQ(*db->count("nobody", Json::object()), 0u);  // created on first use
  EXPECT_EQ(db->list_collections(), (std::vector<std::string>{"nobody", "people"}));

  FindOptions by_age_then_name;
  // Age descending then name ascending: id 2 (age 40), then id 1 (b) and id 3 (c) for age 30.
  by_age_then_name.sort = SortSpec{{"age", SortOrder::Desc}, {"name", SortOrder::Asc}};
  EXPECT_EQ(ids_of(*db->find_with_options("people", Json::object(), by_age_then_name)),
            (std::vector<std::uint64_t>{2, 1, 3}));
  FindOptions page;
  // Ids descending give 3, 2, 1; skipping one and taking one leaves 2.
  page.sort = SortSpec{{"_id", SortOrder::Desc}};
  page.skip = 1;
  page.limit = 1;
  EXPECT_EQ(ids_of(*db->find_with_options("people", Json::object(), page)),
            (std::vector<std::uint64_t>{2}));
  const auto docs = *db->find_with_options("people", parse_json(R"({"name":"a"})"), {});
  ASSERT_EQ(docs.size(), 1u);
  // The stored document gains "_id" 2 and "_version" 1 beside the given fields.
  EXPECT_EQ(docs[0], parse_json(R"({"_id":2,"_version":1,"age":40,"name":"a"})"));
  EXPECT_EQ(db->find_with_options("people", Json("x"), {}).error().to_string(),
            "invalid query: query must be a JSON object");

  EXPECT_EQ((*db->find_one("people", parse_json(R"({"age":40})")))->get("_id")->as_u64(), 2u);
  // No match gives an empty optional inside a successful result.
  EXPECT_FALSE(*db->find_one("people", parse_json(R"({"age":41})")));
}

// Documents a find returns are the caller's: changing them changes neither
// the cached documents nor what the next find returns, whether they were
// shared from the cache (just written) or decoded for that read alone (after a
// reopen, by the match-all walk, which does not cache).
TEST(HaldenDocumentsTest, ReturnedDocumentsAreTheCallersOwn) {
  TempDir dir;
  const Json a = parse_json(R"({"_id":1,"_version":1,"name":"a"})");
  const Json b = parse_json(R"({"_id":2,"_version":1,"name":"b"})");
  // The first pass writes and reads documents shared from the cache; the second reopens, so the
  // match-all walk decodes documents for that read alone.
  for (const bool reopened : {false, true}) {
    auto db = open_db(dir.path());
    if (!reopened) {
      // The index on "name" makes the second query in each round go through it, so a changed
      // returned document would show there too.
      ASSERT_TRUE(db->create_index("people", "name"));
      ASSERT_TRUE(db->insert("people", parse_json(R"({"name":"a"})")));
      ASSERT_TRUE(db->insert("people", parse_json(R"({"name":"b"})")));
    }
    const std::pair<Json, std::vector<Json>> finds[] = {{Json::object(), {a, b}},
                                                        {parse_json(R"({"name":"b"})"), {b}}};
    // Three rounds, so a change made to documents in one round would appear in the next.
    for (int round = 0; round < 3; ++round) {
      for (const auto& [query, expected] : finds) {
        std::vector<Json> docs = *db->find_with_options("people", query, {});
        EXPECT_EQ(docs, expected) << reopened << round;
        // Changing every returned document; the next find must still see the stored values.
        for (Json& d : docs) d.set("name", Json("changed"));
      }
      std::optional<Json> one = *db->find_one("people", parse_json(R"({"name":"a"})"));
      ASSERT_TRUE(one);
      EXPECT_EQ(*one, a);
      // The same holds for the document find_one returns.
      one->set("name", Json("changed"));
    }
  }
}

TEST(HaldenDocumentsTest, InsertPublishesEventsOnlyToSubscribers) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db->insert("c", parse_json(R"({"a":1})")));
  // With no subscriber the broker's sequence has not moved, so no event was built.
  EXPECT_EQ(db->broker().next_seq(), 0u);  // nobody listens: no event built
  // A subscription with both arguments empty, which receives this insert on "c".
  auto sub = db->broker().subscribe(std::nullopt, std::nullopt);
  // The given "_version" 9 is replaced, as the event's document shows version 1.
  ASSERT_TRUE(db->insert("c", parse_json(R"({"_version":9,"a":2})")));
  auto e = sub.events.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->op, ChangeEvent::kInsert);
  EXPECT_EQ(e->collection, "c");
  EXPECT_EQ(e->doc_id, 2u);
  // An insert outside a transaction carries no transaction id.
  EXPECT_FALSE(e->tx_id);
  EXPECT_EQ(e->document, parse_json(R"({"_version":1,"a":2,"_id":2})"));
  // A refused insert publishes nothing.
  EXPECT_FALSE(db->insert("c", Json(1)));
  EXPECT_FALSE(sub.events.try_recv());
}

TEST(HaldenDocumentsTest, UpdateAndDeletePublishOneEventPerId) {
  TempDir dir;
  auto db = open_db(dir.path());
  for (int age : {30, 40, 30}) {
    ASSERT_TRUE(db->insert("p", parse_json(R"({"age":)" + std::to_string(age) + "}")));
  }
  // Nobody listens: no event is built.
  EXPECT_EQ(*db->update("p", parse_json(R"({"age":40})"), parse_json(R"({"$inc":{"age":1}})")), 1u);
  EXPECT_EQ(db->broker().next_seq(), 0u);

  auto sub = db->broker().subscribe(std::nullopt, std::nullopt);
  // Ids 1 and 3 have age 30.
  EXPECT_EQ(*db->update("p", parse_json(R"({"age":30})"), parse_json(R"({"$set":{"seen":true}})")), 2u);
  // No match updates nothing and publishes nothing.
  EXPECT_EQ(*db->update("p", parse_json(R"({"age":99})"), parse_json(R"({"$set":{"a":1}})")), 0u);
  EXPECT_EQ(*db->remove("p", parse_json(R"({"seen":true})")), 2u);
  // Ids 1 and 3 were already removed, so the second remove finds none.
  EXPECT_EQ(*db->remove("p", parse_json(R"({"seen":true})")), 0u);
  // Refusals change nothing and publish nothing.
  EXPECT_EQ(db->update("p", Json::object(), parse_json("[1]")).error().to_string(),
            "invalid query: update must be an object");
  EXPECT_EQ(db->remove("p", Json()).error().to_string(),
            "invalid query: query must be a JSON object");
  std::vector<std::pair<std::uint8_t, std::uint64_t>> events;
  while (auto e = sub.events.try_recv()) {
    EXPECT_EQ(e->collection, "p");
    // Update and delete events carry no document, only the operation and the id.
    EXPECT_FALSE(e->document);
    events.emplace_back(e->op, e->doc_id);
  }
  using E = ChangeEvent;
  // One event per changed id, in id order within each call.
  EXPECT_EQ(events, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{
                        {E::kUpdate, 1}, {E::kUpdate, 3}, {E::kDelete, 1}, {E::kDelete, 3}}));
  EXPECT_EQ(ids_of(*db->find_with_options("p", Json::object(), {})), std::vector<std::uint64_t>{2});
  // Only id 2 is left, with the age that was raised from 40 to 41.
  EXPECT_EQ(*(*db->find_one("p", Json::object()))->get("age"), Json(41));
}

TEST(HaldenIndexesTest, IndexCallsReachTheCollection) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db->insert("c", parse_json(R"({"a":1,"b":"x","t":"hello world"})")));
  ASSERT_TRUE(db->create_index("c", "a"));
  ASSERT_TRUE(db->create_unique_index("c", "b"));
  // The composite index's name joins its fields with an underscore.
  EXPECT_EQ(*db->create_composite_index("c", {"a", "b"}), "a_b");
  ASSERT_TRUE(db->create_text_index("c", {"t"}));
  const std::vector<IndexInfo> listed = *db->list_indexes("c");
  std::vector<std::string> names;
  for (const IndexInfo& info : listed) names.push_back(info.name + ":" + info.index_type);
  std::ranges::sort(names);
  // The text index is named "_text"; sorting the list makes the comparison independent of listing
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"_text:text", "a:field", "a_b:composite", "b:unique"}));
  // The unique index holds.
  EXPECT_TRUE(db->insert("c", parse_json(R"({"b":"x"})")).error().is(ErrorKind::UniqueViolation));
  // After dropping the unique index the same value can be inserted again and three indexes remain.
  ASSERT_TRUE(db->drop_index("c", "b"));
  EXPECT_TRUE(db->insert("c", parse_json(R"({"b":"x"})")));
  EXPECT_EQ(db->list_indexes("c")->size(), 3u);
  // Field paths that cannot be part of a file name are refused first.
  EXPECT_EQ(db->create_index("c", "../a").error().to_string(),
            "invalid query: invalid index field: ../a");
  EXPECT_EQ(db->create_composite_index("c", {"a", ""}).error().to_string(),
            "invalid query: invalid index field: ");
  // A collection with nothing in it lists no indexes.
  EXPECT_EQ(db->list_indexes("nobody")->size(), 0u);
}

// Disk-first, collection "a" on "b.x" and collection "a.b" on "x" would both
// use "a.b.x.mfidx": whichever comes second is refused naming both, and the
// first answers finds after a reopen.
TEST(HaldenIndexesTest, TwoCollectionsNeverShareAnIndexFile) {
  struct Case {
    const char* first_collection;
    const char* first_field;
    const char* second_collection;
    const char* second_field;
  } cases[] = {{"a", "b.x", "a.b", "x"}, {"a.b", "x", "a", "b.x"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.first_collection);
    TempDir dir;
    for (const char* name : {"a", "a.b"}) {
      StorageOptions disk_first;
      disk_first.disk_first = true;
      // Both collections are made disk-first by writing their storage options before the first
      // open.
      touch(dir / (std::string(name) + ".bopts"), disk_first.to_json());
    }
    // An index file name is the collection name, a dot, the field path and ".mfidx", so "a" with
    // "b.x" and "a.b" with "x" both give "a.b.x.mfidx".
    const std::string refusal = std::string("invalid query: the index on '") + k.second_field +
                                "' of collection '" + k.second_collection +
                                "' would use the index file 'a.b.x.mfidx' of the index on '" +
                                k.first_field + "' of collection '" + k.first_collection + "'";
    {
      auto db = open_db(dir.path());
      // Fifty documents in each collection, with values 0 to 49, so counts below show which index
      // answers.
      for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(db->insert("a", parse_json(R"({"b":{"x":)" + n + "}}")));
        ASSERT_TRUE(db->insert("a.b", parse_json(R"({"x":)" + n + "}")));
      }
      ASSERT_TRUE(db->create_index(k.first_collection, k.first_field));
      // The second index is refused whether plain or unique, and the text names both indexes and
      // both collections.
      EXPECT_EQ(db->create_index(k.second_collection, k.second_field).error().to_string(), refusal);
      EXPECT_EQ(db->create_unique_index(k.second_collection, k.second_field).error().to_string(),
                refusal);
      // The owner asking again changes nothing.
      EXPECT_TRUE(db->create_index(k.first_collection, k.first_field));
    }
    auto db = open_db(dir.path());
    // Opened without the other collection open: its listed index still owns the name.
    EXPECT_EQ(db->create_index(k.second_collection, k.second_field).error().to_string(), refusal);
    EXPECT_EQ(db->list_indexes(k.second_collection)->size(), 0u);
    EXPECT_EQ(db->list_indexes(k.first_collection)->size(), 1u);
    // Exactly one document has b.x equal to 7.
    EXPECT_EQ(*db->count("a", parse_json(R"({"b.x": 7})")), 1u);
    // Values 40 to 49 are at least 40: ten documents.
    EXPECT_EQ(*db->count("a.b", parse_json(R"({"x": {"$gte": 40}})")), 10u);
    // Dropping the owner frees the name.
    ASSERT_TRUE(db->drop_collection(k.first_collection));
    // Once the owner's files are gone, the other collection may create the same index file.
    EXPECT_TRUE(db->create_index(k.second_collection, k.second_field));
  }
}

// ---- numbers beyond the range of a double ----------------------------------------------

std::string error_text(const Status& st) { return st ? "" : st.error().to_string(); }
template <class T>
std::string error_text(const Result<T>& r) {
  // The same for any result type.
  return r ? "" : r.error().to_string();
}

// Every document of the collections, in id order, as text.
std::string stored_texts(Halden& db, std::initializer_list<std::string_view> collections) {
  FindOptions by_id;
  // Sorting by _id makes the text the same for the same documents whatever order storage returns
  // them in.
  by_id.sort = SortSpec{{"_id", SortOrder::Asc}};
  std::string out;
  for (std::string_view c : collections) {
    // Each collection's part starts with its name and ends with a newline, so a document moving
    // from one collection to the other changes the text.
    out += std::string(c) + ":";
    const std::vector<Json> docs = *db.find_with_options(c, Json::object(), by_id);
    for (const Json& d : docs) out += json::write(d);
    out += "\n";
  }
  return out;
}

// Opens a database whose collections "c" and "t" keep their records in
// memory or disk-first.
std::shared_ptr<Halden> open_in_mode(const TempDir& dir, bool disk_first) {
  // The storage options are written before the open so "c" and "t" open disk-first from their
  // first use.
  if (disk_first) {
    StorageOptions options;
    options.disk_first = true;
    for (const char* name : {"c", "t"}) test::write_all(dir / (std::string(name) + ".bopts"),
                                                      as_bytes(options.to_json()));
  }
  return open_db(dir.path());
}

// A number whose text lies beyond the range of a double has no stored form
// that reads back as that number: every write refuses the document with an
// error naming the field, and nothing stored changes (documents, the index on
// "f", what a reopen reads).
TEST(HaldenDocumentsTest, NumbersBeyondADoubleAreRefusedOnEveryWrite) {
  // A "1" followed by 400 zeros: an integer far beyond any double.
  const std::string huge = "1" + std::string(400, '0');
  // Builds the expected refusal; the number's text is appended only when given, as the 401-digit
  // case expects it left out.
  const auto refusal = [](std::string_view path, std::string_view text) {
    std::string msg = "codec error: number in field '" + std::string(path) +
                      "' is beyond the range of a double";
    if (!text.empty()) msg += ": " + std::string(text);
    return msg;
  };
  // Begins a transaction and stages the inserts, each of which must be accepted; the refusal is
  // expected only at commit.
  const auto tx_of = [](Halden& db, const std::vector<std::pair<const char*, Json>>& inserts) {
    const std::uint64_t tx = db.begin_transaction();
    for (const auto& [c, d] : inserts) EXPECT_TRUE(db.tx_insert(tx, c, d));
    return tx;
  };
  struct Case {
    const char* what;
    std::function<std::string(Halden&)> write;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"insert", [](Halden& db) { return error_text(db.insert("c", parse_json(R"({"k":3,"f":1e400})"))); },
       refusal("f", "1e400")},
      {"insert, nested in an array",
       [](Halden& db) { return error_text(db.insert("c", parse_json(R"({"a":{"b":[1,2,-1e400]}})"))); },
       refusal("a.b.2", "-1e400")},
      {"insert, just past the largest double",
       [](Halden& db) { return error_text(db.insert("c", parse_json(R"({"f":1.7976931348623159e308})"))); },
       refusal("f", "1.7976931348623159e308")},
      {"insert, an integer of 401 digits",
       [&](Halden& db) { return error_text(db.insert("c", parse_json(R"({"f":)" + huge + "}"))); },
       refusal("f", "")},
      {"update $set",
       [](Halden& db) { return error_text(db.update("c", parse_json(R"({"k":1})"), parse_json(R"({"$set":{"f":1e309}})"))); },
       refusal("f", "1e309")},
      {"update of every document, a nested path",
       [](Halden& db) { return error_text(db.update("c", Json::object(), parse_json(R"({"$set":{"g.h":[0,-1e400]}})"))); },
       refusal("g.h.1", "-1e400")},
      {"update $inc of a missing field",
       [](Halden& db) { return error_text(db.update("c", parse_json(R"({"k":2})"), parse_json(R"({"$inc":{"n":1e400}})"))); },
       refusal("n", "1e400")},
      {"update $inc of a number",
       [](Halden& db) { return error_text(db.update("c", parse_json(R"({"k":2})"), parse_json(R"({"$inc":{"k":1e400}})"))); },
       "invalid query: $inc on 'k' produced a non-finite number"},
      {"update $min",
       [](Halden& db) { return error_text(db.update("c", parse_json(R"({"k":1})"), parse_json(R"({"$min":{"k":1e400}})"))); },
       refusal("k", "1e400")},
      {"update $push",
       [](Halden& db) { return error_text(db.update("c", parse_json(R"({"k":1})"), parse_json(R"({"$push":{"arr":1e400}})"))); },
       refusal("arr.1", "1e400")},
      {"transaction over two collections",
       [&](Halden& db) {
         // The third staged insert carries the bad number; the inserts before it, into both
         // collections, must not land either.
         return error_text(db.commit_transaction(tx_of(
             db, {{"c", parse_json(R"({"k":5})")}, {"t", parse_json(R"({"k":6})")},
                  {"t", parse_json(R"({"k":7,"f":[1e400]})")}})));
       },
       refusal("f.0", "1e400")},
      {"transaction of many inserts",
       [&](Halden& db) {
         std::vector<std::pair<const char*, Json>> inserts;
         for (int i = 0; i < 100; ++i) {
           // At i == 70 (even, so into "t") one bad document sits among a hundred staged inserts.
           inserts.emplace_back(i % 2 ? "c" : "t",
                                parse_json(i == 70 ? R"({"f":-1e999})" : R"({"f":1})"));
         }
         return error_text(db.commit_transaction(tx_of(db, inserts)));
       },
       refusal("f", "-1e999")},
      {"transaction update",
       [&](Halden& db) {
         const std::uint64_t tx = tx_of(db, {{"t", parse_json(R"({"k":8})")}});
         // Stages an update of "c" beside the insert into "t"; the update's $set is what the
         // commit refuses.
         HaldenTestAccess::add_write(db, tx,
                                     transaction::Update{"c", parse_json(R"({"k":2})"),
                                                         parse_json(R"({"$set":{"f":1e400}})")});
         return error_text(db.commit_transaction(tx));
       },
       refusal("f", "1e400")},
      {"aggregation into another collection, the last result refused",
       [](Halden& db) {
         // The condition gives 1e400 only for k 2, the second document, so the result for k 1
         // comes before it and must not reach "t" either.
         return error_text(db.aggregate("c", parse_json(R"([{"$addFields":{"x":
             {"$cond":[{"$eq":["$k",2]},1e400,0]}}},{"$out":"t"}])")));
       },
       refusal("x", "1e400")},
  };
  for (const bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    TempDir dir;
    auto db = open_in_mode(dir, disk_first);
    // The index on "f" lets the count below also check that refused writes left the index
    // unchanged.
    ASSERT_TRUE(db->create_index("c", "f"));
    ASSERT_TRUE(db->insert("c", parse_json(R"({"k":1,"f":2.5,"arr":[1]})")));
    // This document has no "f" and an empty "arr".
    ASSERT_TRUE(db->insert("c", parse_json(R"({"k":2,"arr":[]})")));
    ASSERT_TRUE(db->insert("t", parse_json(R"({"k":1})")));
    // Text of every document before any case runs; each case must leave exactly this.
    const std::string before = stored_texts(*db, {"c", "t"});
    // Each refusal leaves the collections as they were, so the cases run one
    // after the other on the same files.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.write(*db), c.error);
      EXPECT_EQ(stored_texts(*db, {"c", "t"}), before);
      EXPECT_EQ(*db->count("c", parse_json(R"({"f":null})")), 0u);
      // A refused document does not fail the database.
      EXPECT_FALSE(db->failed());
    }
    // The collections take further writes, and a reopen reads what was there.
    ASSERT_TRUE(db->insert("c", parse_json(R"({"k":9})")));
    // An insert then a removal of the same document leaves the stored text as it was, while
    // showing the collections still take writes.
    ASSERT_TRUE(db->remove("c", parse_json(R"({"k":9})")));
    db.reset();
    // After the reopen the same text is read back from disk.
    db = open_db(dir.path());
    EXPECT_EQ(stored_texts(*db, {"c", "t"}), before);
    EXPECT_EQ(*db->count("c", parse_json(R"({"f":null})")), 0u);
  }
}

// Numbers within the range of a double, the largest and smallest included,
// are stored by every write as they were before.
TEST(HaldenDocumentsTest, NumbersWithinADoubleAreStoredByEveryWrite) {
  // Edge values: the largest double and its negative, a value that rounds to it, the smallest
  // denormal and normal, a value below the smallest, negative zeros and the largest unsigned
  // 64-bit integer and one past it.
  const char* given =
      R"({"max":1.7976931348623157e308,"rounds_to_max":1.7976931348623158e308,)"
      R"("neg_max":-1.7976931348623157e308,"min":5e-324,"normal_min":2.2250738585072014e-308,)"
      R"("denormal":2.225073858507201e-308,"below_min":1e-400,"neg_zero":-0.0,"int_neg_zero":-0,)"
      R"("u64":18446744073709551615,"past_u64":18446744073709551616})";
  // Worked: 1e-400 rounds to 0.0, ...58e308 rounds to the largest double, -0 as an integer becomes
  // 0 while -0.0 keeps its sign, 2^64 becomes a double, and 2^64 - 1 stays an integer; keys come
  // out sorted.
  const std::string stored =
      R"({"below_min":0.0,"denormal":2.225073858507201e-308,"int_neg_zero":0,)"
      R"("max":1.7976931348623157e+308,"min":5e-324,"neg_max":-1.7976931348623157e+308,)"
      R"("neg_zero":-0.0,"normal_min":2.2250738585072014e-308,)"
      R"("past_u64":18446744073709551616.0,"rounds_to_max":1.7976931348623157e+308,)"
      R"("u64":18446744073709551615})";
  // Drops _id and _version so the three writes can be compared with one text.
  const auto without_stamps = [](const Json& d) {
    JsonObject kept;
    for (const JsonMember& m : d.as_object()) {
      if (m.key != "_id" && m.key != "_version") kept.set(m.key, m.value);
    }
    return json::write(Json(std::move(kept)));
  };
  for (const bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    TempDir dir;
    auto db = open_in_mode(dir, disk_first);
    ASSERT_TRUE(db->insert("c", parse_json(given)));
    ASSERT_TRUE(db->insert("c", parse_json(R"({"k":1})")));
    // The whole given object is set as the value of "k", so an update stores the same numbers
    // nested one level down.
    ASSERT_EQ(*db->update("c", parse_json(R"({"k":1})"),
                          parse_json(std::string(R"({"$set":{"k":)") + given + "}}")),
              1u);
    const std::uint64_t tx = db->begin_transaction();
    ASSERT_TRUE(db->tx_insert(tx, "t", parse_json(given)));
    ASSERT_EQ(error_text(db->commit_transaction(tx)), "");
    // The same checks run on the first handle and after a reopen; the loop reopens once more at
    // its end.
    for (int open = 0; open < 2; ++open) {
      EXPECT_EQ(without_stamps(**db->find_one("c", parse_json(R"({"_id":1})"))), stored);
      EXPECT_EQ(without_stamps(*(**db->find_one("c", parse_json(R"({"_id":2})"))).get("k")), stored);
      EXPECT_EQ(without_stamps(**db->find_one("t", Json::object())), stored);
      db.reset();
      db = open_db(dir.path());
    }
  }
}

TEST(HaldenDocumentsTest, CompactReportsSizesAndCount) {
  TempDir dir;
  auto db = open_db(dir.path());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->insert("c", parse_json(R"({"v":"some text"})")));
  // Compacting a collection with five documents keeps all five.
  auto stats = db->compact("c");
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->docs_kept, 5u);
  EXPECT_EQ(stats->bytes_before, stats->bytes_after);  // memory mode: the snapshot, twice
  EXPECT_GT(stats->bytes_after, 0u);
  // A name never used compacts to zero documents.
  EXPECT_EQ(db->compact("fresh")->docs_kept, 0u);
}

// ---- objects --------------------------------------------------------------------------

TEST(HaldenObjectsTest, PutGetListDelete) {
  TempDir dir;
  auto db = open_db(dir.path());
  // The returned metadata is a JSON object carrying the key and the size in bytes.
  auto meta = db->put_object("docs", "a.txt", as_bytes("hello"), "text/plain", {{"k", "v"}});
  ASSERT_TRUE(meta) << meta.error().to_string();
  EXPECT_EQ(*meta->get_string("key"), "a.txt");
  EXPECT_EQ(*meta->get_u64("size"), 5u);
  auto got = db->get_object("docs", "a.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(as_chars(got->data)), "hello");
  // Reading the object back gives the same metadata as the put returned.
  EXPECT_EQ(got->meta, *meta);
  EXPECT_EQ(db->list_buckets(), std::vector<std::string>{"docs"});
  EXPECT_EQ(*db->list_objects("docs", std::nullopt, std::nullopt), std::vector<Json>{*meta});
  // Bucket names are checked before any path is built.
  EXPECT_EQ(db->put_object("../x", "k", {}, "", {}).error().to_string(),
            "io error: bucket name contains invalid characters");
  ASSERT_TRUE(db->delete_object("docs", "a.txt"));
  EXPECT_EQ(db->get_object("docs", "a.txt").error().to_string(), "blob not found: docs/a.txt");
  ASSERT_TRUE(db->delete_bucket("docs"));
  // The second delete of the bucket finds nothing.
  EXPECT_EQ(db->delete_bucket("docs").error().to_string(), "bucket not found: docs");
}

// Waits until the full-text workers have finished `n` jobs in all.
void wait_jobs(Halden& db, std::uint64_t n) { HaldenTestAccess::fts_runtime(db).wait_finished(n); }

TEST(HaldenSearchTest, ObjectsReachTheFullTextIndex) {
  TempDir dir;
  auto db = open_db(dir.path());
  // An empty index gives no hits.
  EXPECT_TRUE(db->search("anything", std::nullopt, 10).empty());
  ASSERT_TRUE(db->put_object("notes", "fox", as_bytes("the quick brown fox"), "text/plain", {}));
  ASSERT_TRUE(db->put_object("notes", "dog", as_bytes("a lazy dog sleeps"), "text/plain", {}));
  ASSERT_TRUE(db->put_object("other", "fox2", as_bytes("another fox story"), "text/plain", {}));
  // One indexing job per put, three in all, finished before searching.
  wait_jobs(*db, 3);
  auto hits = db->search("fox", std::nullopt, 10);
  ASSERT_EQ(hits.size(), 2u);
  for (const Json& h : hits) {
    ASSERT_TRUE(h.is_object());
    const JsonObject& o = h.as_object();
    // Each hit has exactly three members, in the order bucket, key, score, and the score is a
    // non-integer number.
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.member(0).key, "bucket");
    EXPECT_EQ(o.member(1).key, "key");
    EXPECT_EQ(o.member(2).key, "score");
    EXPECT_TRUE(h.get("score")->is_number() && !h.get("score")->is_integer());
  }
  // Naming a bucket limits the hits to it.
  const auto in_notes = db->search("fox", "notes", 10);
  ASSERT_EQ(in_notes.size(), 1u);
  EXPECT_EQ(*in_notes[0].get_string("bucket"), "notes");
  EXPECT_EQ(*in_notes[0].get_string("key"), "fox");
  // The last argument caps the number of hits.
  EXPECT_EQ(db->search("fox", std::nullopt, 1).size(), 1u);

  // A rewrite into a type without text drops the old text; a delete drops the object.
  ASSERT_TRUE(db->put_object("notes", "dog", as_bytes("binary"), "application/octet-stream", {}));
  ASSERT_TRUE(db->delete_object("notes", "fox"));
  // Five jobs in all: the three puts, the rewrite and the delete.
  wait_jobs(*db, 5);
  // The octet-stream rewrite has no text, so the old words are gone from the index.
  EXPECT_TRUE(db->search("dog", std::nullopt, 10).empty());
  EXPECT_EQ(db->search("fox", std::nullopt, 10).size(), 1u);

  // Deleting a bucket takes its objects out of the index.
  ASSERT_TRUE(db->delete_bucket("other"));
  // Deleting the bucket is one more job, six in all, after which "fox" finds nothing.
  wait_jobs(*db, 6);
  EXPECT_TRUE(db->search("fox", std::nullopt, 10).empty());
}

TEST(HaldenSearchTest, ObjectWritesSucceedWhenTheWorkersHaveStopped) {
  TempDir dir;
  auto db = open_db(dir.path());
  // With the workers stopped, queueing a job fails.
  HaldenTestAccess::stop_fts_workers(*db);
  testing::internal::CaptureStderr();
  const bool put = db->put_object("b", "k", as_bytes("words"), "text/plain", {}).has_value();
  const bool deleted = db->delete_object("b", "k").has_value();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(put);
  EXPECT_TRUE(deleted);
  // Each failed queueing prints one line to stderr, while the put and the delete themselves still
  // succeed.
  EXPECT_EQ(err,
            "[fts] failed to queue index job: sending on a closed channel\n"
            "[fts] failed to queue remove job: sending on a closed channel\n");
}

TEST(HaldenSearchTest, TheIndexIsSavedAtShutdown) {
  TempDir dir;
  // An hour, so the periodic flush cannot run while the handle lives.
  setenv("HALDEN_FTS_FLUSH_INTERVAL_MS", "3600000", 1);  // the flusher never runs
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db->put_object("b", "k", as_bytes("persistent words"), "text/plain", {}));
    wait_jobs(*db, 1);
    // The job has finished but nothing has written the index file yet.
    EXPECT_FALSE(std::filesystem::exists(dir / "_fts" / "index.json"));
  }
  // Dropping the handle writes the index, and a new handle finds the word.
  EXPECT_TRUE(std::filesystem::exists(dir / "_fts" / "index.json"));
  auto db = open_db(dir.path());
  EXPECT_EQ(db->search("persistent", std::nullopt, 10).size(), 1u);
  unsetenv("HALDEN_FTS_FLUSH_INTERVAL_MS");
}

// ---- shutdown, recovery, threads ------------------------------------------------------

TEST(HaldenLifecycleTest, WriteShutdownReopen) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(db->insert("orders", parse_json(R"({"n":)" + std::to_string(i) + "}")));
    }
    // The index is created after the data, so it is built from documents already stored.
    ASSERT_TRUE(db->create_index("orders", "n"));
    ASSERT_TRUE(db->insert("users", parse_json(R"({"name":"ann"})")));
    ASSERT_TRUE(db->insert("users", parse_json(R"({"name":"bob"})")));
    ASSERT_EQ(*db->update("users", parse_json(R"({"name":"ann"})"), parse_json(R"({"$set":{"age":7}})")), 1u);
    ASSERT_EQ(*db->remove("users", parse_json(R"({"name":"bob"})")), 1u);
    ASSERT_TRUE(db->create_collection("empty"));
    ASSERT_TRUE(db->put_object("files", "one", as_bytes("first object"), "text/plain", {}));
    // The object's indexing job is waited for so it is in the index when the handle shuts down.
    wait_jobs(*db, 1);
  }
  // The clean shutdown wrote every collection's final checkpoint: no log
  // holds data any more.
  EXPECT_TRUE(Halden::collections_with_wal_data(dir.path())->empty());
  {
    auto db = open_db(dir.path());
    // The bucket is not a collection, and the collection with no documents is still listed.
    EXPECT_EQ(db->list_collections(), (std::vector<std::string>{"empty", "orders", "users"}));
    EXPECT_EQ(*db->count("orders", Json::object()), 20u);
    // Values 15 to 19 are at least 15: five documents.
    EXPECT_EQ(*db->count("orders", parse_json(R"({"n":{"$gte":15}})")), 5u);
    auto orders = *db->get_or_create_collection("orders");
    EXPECT_EQ(orders->field_index_paths(), std::vector<std::string>{"n"});
    FindOptions by_n;
    by_n.sort = SortSpec{{"n", SortOrder::Desc}};
    by_n.limit = 2;
    // find_with_options_arcs reports through this pointer the way it answered the find.
    FindWay way{};
    auto top = orders->find_with_options_arcs(Json::object(), by_n, &way);
    ASSERT_TRUE(top);
    // n descending with a limit of two gives n 19 and 18, which are ids 20 and 19.
    EXPECT_EQ(test::ids_of(*top), (std::vector<std::uint64_t>{20, 19}));
    // The sort on n is answered by walking its index backwards.
    EXPECT_EQ(way, FindWay::IndexWalkDesc);
    // The id counter survives the reopen: the next insert gets 21.
    EXPECT_EQ(*db->insert("orders", parse_json("{}")), 21u);
    const auto users = *db->find_with_options("users", Json::object(), {});
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(*users[0].get("age"), Json(7));
    // One update raised the version from 1 to 2.
    EXPECT_EQ(*users[0].get("_version"), Json(2));
    EXPECT_EQ(std::string(as_chars(db->get_object("files", "one")->data)), "first object");
    const auto hits = db->search("first", std::nullopt, 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(*hits[0].get_string("key"), "one");
  }
}

TEST(HaldenLifecycleTest, NoThreadOutlivesTheHandle) {
  TempDir dir;
  // A snapshot of running threads; the handle must start some and leave none running after it
  // goes.
  const auto before = test::thread_ids();
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db);
    EXPECT_GT(test::threads_started_since(before), 0u);
    ASSERT_TRUE(db->insert("c", parse_json("{}")));
    ASSERT_TRUE(db->put_object("b", "k", as_bytes("text"), "text/plain", {}));
    // A put and a delete queue full-text work, so the worker threads have done something by the
    // time the handle ends.
    ASSERT_TRUE(db->delete_object("b", "k"));
  }
  EXPECT_EQ(test::threads_started_since(before), 0u);
}

// A child process inserts and reports each acknowledged id; it is killed
// mid-stream. Every acknowledged document is there after the reopen.
TEST(HaldenLifecycleTest, KilledProcessLosesNoAcknowledgedWrite) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child runs the inserts; the parent only reads acknowledgements and kills it.
  const pid_t pid = test::fork_alone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto db = Halden::open(dir.path());
    // Distinct exit codes mark where the child failed; the parent requires death by signal
    // instead.
    if (!db) ::_exit(2);
    for (int i = 0;; ++i) {
      auto id = (*db)->insert(i % 2 ? "odd" : "even",
                              parse_json(R"({"i":)" + std::to_string(i) + "}"));
      if (!id) ::_exit(3);
      const std::int64_t ack = i;
      // An id is acknowledged only after its insert has returned successfully.
      if (::write(fds[1], &ack, sizeof ack) != sizeof ack) ::_exit(4);
    }
  }
  ::close(fds[1]);
  // At least 300 acknowledgements are read, the child is killed, and the pipe is then drained so
  // acknowledgements sent before its death still count.
  std::vector<std::int64_t> acked;
  std::int64_t v;
  while (acked.size() < 300 && ::read(fds[0], &v, sizeof v) == sizeof v) acked.push_back(v);
  ::kill(pid, SIGKILL);
  while (::read(fds[0], &v, sizeof v) == sizeof v) acked.push_back(v);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must have died from the signal, not exited early through one of its failure paths.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_GE(acked.size(), 300u);

  auto db = open_db(dir.path());  // the dead process's lock is gone
  ASSERT_TRUE(db);
  for (std::int64_t i : acked) {
    const char* c = i % 2 ? "odd" : "even";
    // Each acknowledged value is found exactly once in the collection matching its parity.
    EXPECT_EQ(*db->count(c, parse_json(R"({"i":)" + std::to_string(i) + "}")), 1u) << i;
  }
}

template <class R>
std::string answer(const R& r) {
  // "" on success, else the error's text, so cases can be compared as strings.
  return r ? "" : r.error().to_string();
}

// Leaves this process no descriptor to open: the limit drops to just above
// the highest one open, and the free numbers below it are taken. Returns
// false when the limit cannot be lowered.
bool use_up_descriptors() {
  int highest = 2;
  // The highest descriptor number open in this process, read from /proc.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  // With the limit at highest + 1, only numbers 0 to highest may be open.
  lim.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  // Duplicating until it fails takes every free number below the limit.
  while (::dup(0) >= 0) {
  }
  // EMFILE shows the loop stopped because the table is full, not for another reason.
  return errno == EMFILE;
}

// Writes made with no descriptor left to open: each answers either success,
// and is there after a reopen, or an error, and leaves nothing behind. The
// flush of an open collection's log opens nothing, so its writes succeed; a
// log whose new name still waits for its directory flush refuses the write
// before writing it.
TEST(HaldenDocumentsTest, WritesWithoutFreeDescriptorsLeaveWhatTheyAnswered) {
  struct Case {
    const char* name;
    std::function<std::string(Halden&)> write;  // the answer: "" for success
    std::function<bool(Halden&)> visible;
    const char* answer;  // "" for success
  };
  // Builds a check that exactly one document of the collection matches the query.
  const auto found = [](const char* c, const char* q) {
    return [=](Halden& db) { return *db.count(c, parse_json(q)) == 1; };
  };
  // The first three cases write to "c", whose log is open; the last writes to "fresh", whose log
  // was just created and is refused with EMFILE.
  const std::vector<Case> cases = {
      {"insert", [](Halden& db) { return answer(db.insert("c", parse_json(R"({"k":4})"))); },
       found("c", R"({"k":4})"), ""},
      {"update",
       [](Halden& db) {
         return answer(db.update("c", parse_json(R"({"k":1})"), parse_json(R"({"$set":{"u":1}})")));
       },
       found("c", R"({"u":1})"), ""},
      {"delete", [](Halden& db) { return answer(db.remove("c", parse_json(R"({"k":2})"))); },
       [](Halden& db) { return *db.count("c", parse_json(R"({"k":2})")) == 0; }, ""},
      {"insert into a log never flushed",
       [](Halden& db) { return answer(db.insert("fresh", parse_json(R"({"k":5})"))); },
       found("fresh", R"({"k":5})"), "io error: Too many open files (os error 24)"},
  };
  TempDir dir;
  {
    auto db = open_db(dir.path());
    for (int k = 1; k <= 3; ++k) {
      // Three documents with k 1 to 3, flushed by this handle's shutdown.
      ASSERT_TRUE(db->insert("c", Json(JsonObject{{"k", Json(k)}})));
    }
  }
  // The child reports its setup's failure, or one answer per line.
  const std::string report = test::failure_in_child([&]() -> std::string {
    auto db = Halden::open(dir.path());
    if (!db) return "open: " + db.error().to_string();
    // Counting opens "c" while descriptors are still free.
    if (!(*db)->count("c", Json::object())) return "count failed";  // "c" is open
    // A walk of "c" before the descriptors go: the undefined-behaviour
    // sanitizer checks each polymorphic type the first time it meets one,
    // and that check needs a descriptor (it reports any type it cannot
    // check as invalid).
    if (!(*db)->find_with_options("c", Json::object(), {})) return "find failed";
    // A collection whose log was just created and never flushed.
    if (!(*db)->create_index("fresh", "k")) return "create_index failed";
    // From here no descriptor can be opened.
    if (!use_up_descriptors()) return "the descriptor limit could not be lowered";
    std::string out;
    // One line per case, in case order; "" for a success.
    for (const Case& c : cases) out += c.write(**db) + "\n";
    return out;  // the handle is dropped with no descriptor left
  });
  std::vector<std::string> answers;
  // Splits the report at each newline into one answer per case.
  for (std::size_t at = 0, nl; (nl = report.find('\n', at)) != std::string::npos; at = nl + 1) {
    answers.push_back(report.substr(at, nl - at));
  }
  // A count that does not match means the child reported a setup failure instead.
  ASSERT_EQ(answers.size(), cases.size()) << report;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].answer) << cases[i].name;
    // Each write is found after the reopen exactly when it answered success.
    EXPECT_EQ(cases[i].visible(*db), answers[i].empty()) << cases[i].name << ": " << answers[i];
  }
}

// ---- the commit log -------------------------------------------------------------------

// Log entries of transactions 7 (committed) and 8 (not) in collection "t".
void write_transaction_log(const TempDir& dir) {
  {
    // A commit log opened directly on the directory, without a database handle.
    auto log = TxCommitLog::open(dir.path());
    ASSERT_TRUE(log);
    // Transaction 7 is marked committed and the mark is awaited until it is durable.
    auto mark = (*log)->mark_committed_async(7);
    ASSERT_TRUE(mark);
    ASSERT_TRUE(tx_log::await_mark(*mark));
  }
  // Entries for ids 1, 2 and 3 in transactions 7 (marked), 8 (never marked) and 0 (outside any
  // transaction).
  test::append_to_log(dir / "t.wal",
                      {WalEntry::insert(1, 7, test::encode(parse_json(R"({"_id":1,"v":"yes"})"))),
                       WalEntry::insert(2, 8, test::encode(parse_json(R"({"_id":2,"v":"no"})"))),
                       WalEntry::insert(3, 0, test::encode(parse_json(R"({"_id":3,"v":"plain"})")))});
}

TEST(HaldenCommitLogTest, RecoveryAppliesCommittedEntriesThenEmptiesTheLog) {
  TempDir dir;
  write_transaction_log(dir);
  {
    auto db = open_db(dir.path());
    // The open read the mark of transaction 7.
    EXPECT_EQ(HaldenTestAccess::committed_at_open(*db), (tx_log::IdSet{7}));
    // Id 2 belongs to the unmarked transaction 8 and is not applied; ids 1 and 3 are.
    EXPECT_EQ(ids_of(*db->find_with_options("t", Json::object(), {})),
              (std::vector<std::uint64_t>{1, 3}));
  }
  auto db = open_db(dir.path());
  // After replay and a clean shutdown the commit log holds no marks.
  EXPECT_TRUE(HaldenTestAccess::committed_at_open(*db).empty());
}

TEST(HaldenCommitLogTest, AFailedReplayKeepsTheMarks) {
  TempDir dir;
  write_transaction_log(dir);
  // A log of an unsupported version: the collection cannot be replayed.
  touch(dir / "bad.wal", std::string_view("HLWA\x03\x00\x00\x00garbage", 15));
  const std::string err = open_error(dir.path());
  EXPECT_TRUE(err.find("version 3") != std::string::npos) << err;
  auto log = TxCommitLog::open(dir.path());
  ASSERT_TRUE(log);
  // The replay failed, so the mark of transaction 7 stays for a later recovery.
  EXPECT_EQ(*(*log)->read_committed(), (tx_log::IdSet{7}));
}

TEST(HaldenCommitLogTest, AnInvalidPendingNameIsSkippedAndTheMarksKept) {
  TempDir dir;
  write_transaction_log(dir);
  // ".odd" is not a valid collection name, so its pending log is never replayed.
  test::append_to_log(dir / ".odd.wal", {WalEntry::insert(1, 7, test::encode(parse_json("{}")))});
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db);
    // "t" still replays its two applied documents.
    EXPECT_EQ(*db->count("t", Json::object()), 2u);
  }
  auto db = open_db(dir.path());
  // With a pending log left unreplayed, the marks are kept.
  EXPECT_EQ(HaldenTestAccess::committed_at_open(*db), (tx_log::IdSet{7}));
}

TEST(HaldenCommitLogTest, AFailedCommitMarkFailsTheDatabase) {
  TempDir dir;
  // Only the commit log's file is made to fail, and only when a failure flag is set.
  test::FailingFileSystem disk("_tx_commit_log");
  {
    fs::UseFileSystem use(disk);
    auto db = open_db(dir.path());
    TxCommitLog& log = HaldenTestAccess::commit_log(*db);
    auto ok = log.mark_committed_async(5);
    ASSERT_TRUE(ok);
    // The first mark succeeds and leaves the database working.
    ASSERT_TRUE(HaldenTestAccess::await_commit_mark(*db, *ok));
    EXPECT_FALSE(db->failed());
    // The next flush of the commit log fails.
    disk.fail_syncs = true;
    auto bad = log.mark_committed_async(6);
    ASSERT_TRUE(bad);
    // The failed flush makes the awaited mark fail, and the whole database is then failed.
    EXPECT_FALSE(HaldenTestAccess::await_commit_mark(*db, *bad));
    EXPECT_TRUE(db->failed());
    // Flushes work again before the handle's shutdown.
    disk.fail_syncs = false;
  }
  // The failed database's shutdown left the commit log alone.
  auto db = open_db(dir.path());
  // Only transaction 5 is marked after the reopen: the failed mark of 6 was not kept, and the
  // shutdown did not empty the log.
  EXPECT_EQ(HaldenTestAccess::committed_at_open(*db), (tx_log::IdSet{5}));
}

TEST(HaldenCommitLogTest, ACleanShutdownEmptiesTheCommitLog) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    // A mark made through the handle's commit log and awaited, so it is on disk before the
    // shutdown.
    auto mark = HaldenTestAccess::commit_log(*db).mark_committed_async(5);
    ASSERT_TRUE(mark);
    ASSERT_TRUE(HaldenTestAccess::await_commit_mark(*db, *mark));
  }
  auto db = open_db(dir.path());
  // The clean shutdown emptied the commit log, so the reopen finds no marks.
  EXPECT_TRUE(HaldenTestAccess::committed_at_open(*db).empty());
}

// ---- archiving ------------------------------------------------------------------------

TEST(HaldenArchiveTest, ShutdownSealsEveryLogOnlyWithArchivingOn) {
  TempDir dir;
  // Archiving off for the first run.
  unsetenv("HALDEN_PITR");
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db->insert("c", parse_json(R"({"a":1})")));
  }
  // Collects the directory's names that parse as sealed segments.
  auto sealed = [&] {
    std::vector<std::string> out;
    for (const auto& n : test::names_in(dir.path())) {
      if (engine::parse_wal_file_name(n) && engine::parse_wal_file_name(n)->sealed) out.push_back(n);
    }
    return out;
  };
  EXPECT_TRUE(sealed().empty());
  // Without archiving, the shutdown seals no log and no "_gsn" file is made.
  EXPECT_FALSE(std::filesystem::exists(dir / "_gsn"));

  // "On" is one of the accepted spellings.
  setenv("HALDEN_PITR", "On", 1);
  {
    auto db = open_db(dir.path());
    EXPECT_TRUE(db->pitr_enabled());
    ASSERT_TRUE(db->insert("c", parse_json(R"({"a":2})")));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "_gsn"));
  // With archiving on, the shutdown made "_gsn" and sealed the one log of "c".
  EXPECT_EQ(sealed().size(), 1u);
  // The sealed segment is pending and replays at the next open.
  EXPECT_EQ(*Halden::collections_with_wal_data(dir.path()), std::vector<std::string>{"c"});
  auto db = open_db(dir.path());
  // The replay brings the sealed insert back beside the earlier one: two documents.
  EXPECT_EQ(*db->count("c", Json::object()), 2u);
  // Cleared so later cases run with archiving off.
  unsetenv("HALDEN_PITR");
}

}  // namespace
}  // namespace halden
