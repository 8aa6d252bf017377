/*
 * Checks a simulated disk that loses unflushed work at a restart: a PowerCutFileSystem, installed
 * by UseFileSystem for its scope, takes the file layer's writes, and restart() keeps or drops what
 * was not flushed according to its seed. Each test makes changes through the file layer, restarts,
 * reads back, and checks that flushed data and names survive while unflushed bytes, names and
 * folders survive only in allowed shapes. Loops over seeds gather outcomes to show each allowed
 * one actually happens. cut_after refuses every change past a count, which the last test steps
 * through to check write_file_durable at each point of failure.
 */
#include "support/fs_power_cut.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using fs::PowerCutFileSystem;
using test::TempDir;

// The shape strings in the first test spell sizes in bytes and assume 4096 here: two pages print
// as 8192 and two and a half as 10240.
constexpr std::size_t kPage = PowerCutFileSystem::kPageBytes;

Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// On failure records a non-fatal expectation and returns a default File, so the test goes on and
// reports later steps too.
fs::File open_ok(const stdfs::path& p, int flags) {
  auto f = fs::File::open(p, flags, 0666);
  EXPECT_TRUE(f.has_value()) << p << ": " << (f ? "" : f.error().to_string());
  return f ? std::move(*f) : fs::File();
}

// The content of a file after a restart, or "absent".
std::string after(const stdfs::path& p) {
  // "absent" keeps a missing name apart from a file that exists but is empty.
  if (!stdfs::exists(p)) return "absent";
  return std::string(as_chars(test::read_all(p)));
}

TEST(PowerCutFs, FlushedBytesSurviveAndUnflushedOnesTakeEveryAllowedShape) {
  // Two flushed pages of 'a', then two pages of 'b' over them and half a page
  // of 'c' behind them, unflushed.
  std::set<std::string> shapes;
  // Many seeds, so that each kind of outcome expected at the end turns up at least once.
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    TempDir dir;
    PowerCutFileSystem disk(seed);
    fs::UseFileSystem use(disk);
    const auto p = dir / "f";
    {
      // The scope closes f before the restart.
      fs::File f = open_ok(p, O_RDWR | O_CREAT);
      ASSERT_TRUE(f.pwrite_all(filled(2 * kPage, 'a'), 0).has_value());
      ASSERT_TRUE(f.fsync().has_value());
      // The 'a' pages and the file's name are flushed; the overwrite and the tail after it are
      // not.
      ASSERT_TRUE(fs::sync_dir(dir.path()).has_value());
      ASSERT_TRUE(f.pwrite_all(filled(2 * kPage, 'b'), 0).has_value());
      ASSERT_TRUE(f.pwrite_all(filled(kPage / 2, 'c'), 2 * kPage).has_value());
    }
    ASSERT_TRUE(disk.restart().has_value());
    const Bytes got = test::read_all(p);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + disk.last_restart());
    // The file is at least the flushed two pages and at most the two and a half written.
    ASSERT_GE(got.size(), 2 * kPage);
    ASSERT_LE(got.size(), 2 * kPage + kPage / 2);
    // Every byte is the old or the new one, never anything else.
    std::string shape;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Past the flushed end there was no old content, so a kept size with old bytes reads as
      // zeros there.
      const std::uint8_t old_b = i < 2 * kPage ? 'a' : 0;
      const std::uint8_t new_b = i < 2 * kPage ? 'b' : 'c';
      ASSERT_TRUE(got[i] == old_b || got[i] == new_b) << "byte " << i;
      // Runs are collapsed: new pages followed by old ones give "No", old then new give "oN".
      const char c = static_cast<char>(got[i] == new_b ? 'N' : 'o');
      if (shape.empty() || shape.back() != c) shape.push_back(c);
    }
    // Whole when the tail is all lost or all kept; a size between is "part".
    const bool whole = got.size() == 2 * kPage || got.size() == 2 * kPage + kPage / 2;
    shapes.insert(shape + "/" + (whole ? std::to_string(got.size()) : "part"));
  }
  // Lost whole, kept whole, and kept in part (prefixes and page mixes).
  EXPECT_TRUE(shapes.count("o/8192"));
  EXPECT_TRUE(shapes.count("N/10240"));
  // The mixed shapes may come with any size, so each check accepts several.
  EXPECT_TRUE(shapes.count("No/8192") || shapes.count("No/10240") || shapes.count("No/part"));
  EXPECT_TRUE(shapes.count("oN/8192") || shapes.count("oN/10240") || shapes.count("oNo/10240"));
}

TEST(PowerCutFs, NamesNeedAFlushOfTheirDirectory) {
  // Outcomes gathered over seeds, to check that each allowed one happens.
  std::set<std::string> seen_new, seen_renamed;
  for (std::uint64_t seed = 0; seed < 32; ++seed) {
    TempDir dir;
    PowerCutFileSystem disk(seed);
    fs::UseFileSystem use(disk);
    {
      // Flushed content under a name whose directory entry is not flushed.
      fs::File f = open_ok(dir / "new", O_RDWR | O_CREAT);
      ASSERT_TRUE(f.pwrite_all(as_bytes("new"), 0).has_value());
      ASSERT_TRUE(f.fsync().has_value());
      // A flushed file with a durable name, then a rename and a remove.
      fs::File g = open_ok(dir / "old", O_RDWR | O_CREAT);
      ASSERT_TRUE(g.pwrite_all(as_bytes("old"), 0).has_value());
      ASSERT_TRUE(g.fsync().has_value());
      fs::File h = open_ok(dir / "gone", O_RDWR | O_CREAT);
      ASSERT_TRUE(h.pwrite_all(as_bytes("gone"), 0).has_value());
      ASSERT_TRUE(h.fsync().has_value());
    }
    // The three names become durable here; nothing after this flushes the folder.
    ASSERT_TRUE(fs::sync_dir(dir.path()).has_value());
    // Remove, re-create, rename and remove follow, none with a folder flush, so any prefix of them
    // may survive.
    ASSERT_TRUE(fs::remove(dir / "new").has_value());
    {
      fs::File f = open_ok(dir / "new", O_RDWR | O_CREAT);
      ASSERT_TRUE(f.pwrite_all(as_bytes("newer"), 0).has_value());
      ASSERT_TRUE(f.fsync().has_value());
    }
    ASSERT_TRUE(fs::rename(dir / "old", dir / "renamed").has_value());
    ASSERT_TRUE(fs::remove(dir / "gone").has_value());
    ASSERT_TRUE(disk.restart().has_value());
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + disk.last_restart());
    // The changes survive as a prefix of their sequence.
    const std::string n = after(dir / "new"), o = after(dir / "old"),
                      r = after(dir / "renamed"), g = after(dir / "gone");
    seen_new.insert(n);
    seen_renamed.insert(r);
    // The five allowed states are the prefixes of those four changes, e.g. "newer,absent,old,gone"
    // keeps the first three and loses the remove of gone.
    const std::string state = n + "," + o + "," + r + "," + g;
    EXPECT_TRUE(state == "new,old,absent,gone" || state == "absent,old,absent,gone" ||
                state == "newer,old,absent,gone" || state == "newer,absent,old,gone" ||
                state == "newer,absent,old,absent")
        << state;
  }
  // "new" means none of the later changes survived, "absent" only the remove, "newer" the
  // re-create as well.
  EXPECT_EQ(seen_new, (std::set<std::string>{"new", "absent", "newer"}));
  EXPECT_EQ(seen_renamed, (std::set<std::string>{"absent", "old"}));
}

TEST(PowerCutFs, ADirectoryWhoseParentIsNotFlushedCanVanishWithEverythingInIt) {
  bool vanished = false;
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    TempDir dir;
    PowerCutFileSystem disk(seed);
    fs::UseFileSystem use(disk);
    const auto made = dir / "a" / "b";
    // make_dir alone: neither a's entry in dir nor b's entry in a is flushed, only b's own entries
    // by the sync_dir below.
    ASSERT_TRUE(fs::file_system().make_dir(dir / "a").has_value());
    ASSERT_TRUE(fs::file_system().make_dir(made).has_value());
    {
      fs::File f = open_ok(made / "f", O_RDWR | O_CREAT);
      ASSERT_TRUE(f.pwrite_all(as_bytes("x"), 0).has_value());
      ASSERT_TRUE(f.fsync().has_value());
    }
    ASSERT_TRUE(fs::sync_dir(made).has_value());
    // With the helper, every level's parent is flushed.
    ASSERT_TRUE(fs::create_directories(dir / "c" / "d").has_value());
    {
      fs::File f = open_ok(dir / "c" / "d" / "f", O_RDWR | O_CREAT);
      ASSERT_TRUE(f.pwrite_all(as_bytes("y"), 0).has_value());
      ASSERT_TRUE(f.fsync().has_value());
    }
    ASSERT_TRUE(fs::sync_dir(dir / "c" / "d").has_value());
    ASSERT_TRUE(disk.restart().has_value());
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + disk.last_restart());
    const std::string a = after(made / "f");
    EXPECT_TRUE(a == "x" || a == "absent");
    vanished = vanished || a == "absent";
    // Made by create_directories and then flushed, this file survives every seed.
    EXPECT_EQ(after(dir / "c" / "d" / "f"), "y");
  }
  // At least one seed must lose the unflushed folder together with its flushed file.
  EXPECT_TRUE(vanished);
}

TEST(PowerCutFs, AfterTheCutChangesFailAndFilesOpenedBeforeStayDead) {
  TempDir dir;
  PowerCutFileSystem disk(7);
  fs::UseFileSystem use(disk);
  fs::File f = open_ok(dir / "f", O_RDWR | O_CREAT);  // change 1
  // Set after the open, this allows two more changes: the write and the fsync bring the count to
  // 3, and the fourth change is the one refused.
  disk.cut_after(2);
  ASSERT_TRUE(f.pwrite_all(as_bytes("abc"), 0).has_value());
  ASSERT_TRUE(f.fsync().has_value());
  EXPECT_EQ(disk.changes(), 3u);
  // The cut takes effect only when a change past the limit is tried.
  EXPECT_FALSE(disk.is_cut());
  const std::string eio = "io error: Input/output error (os error 5)";
  auto w = f.pwrite_all(as_bytes("d"), 3);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().to_string(), eio);
  EXPECT_TRUE(disk.is_cut());
  // Once cut, folder flushes and opens fail too, while reads go on.
  EXPECT_FALSE(fs::sync_dir(dir.path()).has_value());
  EXPECT_FALSE(fs::File::open(dir / "f", O_RDONLY).has_value());
  EXPECT_EQ(test::read_text(dir / "f"), "abc");  // reads still work
  // Refused changes are not counted.
  EXPECT_EQ(disk.changes(), 3u);

  ASSERT_TRUE(disk.restart().has_value());
  // A restart starts the count again from zero.
  EXPECT_EQ(disk.changes(), 0u);
  // The name was never flushed: the file may or may not be there, but once
  // it is, its flushed bytes are.
  const std::string a = after(dir / "f");
  EXPECT_TRUE(a == "abc" || a == "absent") << a;
  // A file opened before the restart keeps failing with the same I/O error, while files opened
  // after it work.
  auto stale = f.pwrite_all(as_bytes("x"), 0);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().to_string(), eio);
  fs::File g = open_ok(dir / "g", O_RDWR | O_CREAT);
  EXPECT_TRUE(g.pwrite_all(as_bytes("x"), 0).has_value());
}

TEST(PowerCutFs, DurableWriterLeavesTheOldOrTheNewFileAtEveryCut) {
  // One run without a cut counts the changes; then power fails at each one.
  std::uint64_t points = 0;
  {
    TempDir dir;
    PowerCutFileSystem disk(0);
    fs::UseFileSystem use(disk);
    ASSERT_TRUE(fs::create_directories(dir / "db").has_value());
    ASSERT_TRUE(fs::write_file_durable(dir / "db" / "state", as_bytes("one")).has_value());
    ASSERT_TRUE(fs::write_file_durable(dir / "db" / "state", as_bytes("two")).has_value());
    points = disk.changes();
  }
  // A floor on that count, so the cuts land inside the writes.
  ASSERT_GT(points, 8u);
  // A cut equal to points lets every change through, so the last pass runs without a failure.
  for (std::uint64_t cut = 0; cut <= points; ++cut) {
    for (std::uint64_t seed = 0; seed < 4; ++seed) {
      TempDir dir;
      // A different seed for each pair of cut and seed.
      PowerCutFileSystem disk(seed * 1000 + cut);
      fs::UseFileSystem use(disk);
      disk.cut_after(cut);
      std::string acked;
      // Results are tested as booleans and && skips each step once one fails; acked holds the last
      // write that reported success.
      if (fs::create_directories(dir / "db") &&
          fs::write_file_durable(dir / "db" / "state", as_bytes("one"))) {
        acked = "one";
        if (fs::write_file_durable(dir / "db" / "state", as_bytes("two"))) acked = "two";
      }
      ASSERT_TRUE(disk.restart().has_value());
      const std::string got = after(dir / "db" / "state");
      SCOPED_TRACE("cut " + std::to_string(cut) + " seed " + std::to_string(disk.seed()) + ": " +
                   disk.last_restart());
      // An acknowledged "two" must survive; after only "one" was acknowledged, "two" may also
      // appear, since the second write can reach the disk before its failure; with nothing
      // acknowledged, absent is allowed as well.
      if (acked == "two") {
        EXPECT_EQ(got, "two");
      } else if (acked == "one") {
        EXPECT_TRUE(got == "one" || got == "two") << got;
      } else {
        EXPECT_TRUE(got == "absent" || got == "one" || got == "two") << got;
      }
    }
  }
}

}  // namespace
}  // namespace halden
