/*
 * Checks WormSet, which reads the lock file named after the collection path plus ".worm" when it
 * is opened and then answers is_locked(id, now) and locked_until(id) from what it loaded. The file
 * is a run of 17-byte records (1 + 8 + 8). Later records override earlier ones for the same id, a
 * lock with expiry 0 acts as an unlock, and loading stops at a short last record or at a record
 * with tag 3. Opening never writes the file: create_if_missing makes an empty one, a file that
 * cannot be read fails the open, and one that only refuses writing still loads.
 */
#include "collection/worm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::from_hex;
using test::TempDir;
using test::write_all;

// Records: tag, document id (u64 LE), expiry (u64 LE).
constexpr std::string_view kLock7Forever = "01" "0700000000000000" "ffffffffffffffff";
constexpr std::string_view kUnlock7 = "02" "0700000000000000" "0000000000000000";
constexpr std::string_view kLock7At1000 = "01" "0700000000000000" "e803000000000000";
constexpr std::string_view kLock7AtZero = "01" "0700000000000000" "0000000000000000";
constexpr std::string_view kLock9At500 = "01" "0900000000000000" "f401000000000000";
// A record whose tag is neither 1 nor 2; the LoadRules cases show that loading stops at it.
constexpr std::string_view kTag3 = "03" "0900000000000000" "ffffffffffffffff";

// The open only computes the path and loads nothing when the file is absent; an empty set locks no
// id and reports no expiry.
TEST(WormTest, MissingFileIsEmptyAndCreatedOnlyWhenAsked) {
  TempDir dir;
  auto set = WormSet::open(dir.path() / "orders");
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ((*set)->path(), dir.path() / "orders.worm");
  EXPECT_FALSE(stdfs::exists(dir.path() / "orders.worm"));  // the open creates nothing
  ASSERT_TRUE((*set)->create_if_missing());
  EXPECT_TRUE(stdfs::exists(dir.path() / "orders.worm"));
  EXPECT_EQ(stdfs::file_size(dir.path() / "orders.worm"), 0u);
  EXPECT_FALSE((*set)->is_locked(1, 0));
  EXPECT_EQ((*set)->locked_until(1), std::nullopt);
}

TEST(WormTest, LoadRules) {
  struct Probe {
    std::uint64_t id;
    std::uint64_t now;
    bool locked;
    std::optional<std::uint64_t> until;
  };
  struct Case {
    const char* name;
    std::string file;
    std::vector<Probe> probes;
  };
  // Joins hex pieces into one text, which from_hex turns into the file bytes.
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s += p;
    return s;
  };
  // A lock holds only while now is below its expiry: with expiry 1000, now 999 is locked but 1000
  // and 1001 are not, yet locked_until still reports 1000 because it gives the stored expiry
  // whatever the time. A UINT64_MAX expiry stays locked even at now = UINT64_MAX.
  const std::vector<Case> cases = {
      {"lock for ever", cat({kLock7Forever}),
       {{7, 0, true, UINT64_MAX}, {7, UINT64_MAX, true, UINT64_MAX}, {8, 0, false, std::nullopt}}},
      {"lock then unlock", cat({kLock7Forever, kUnlock7}), {{7, 0, false, std::nullopt}}},
      {"unlock then lock", cat({kUnlock7, kLock7Forever}), {{7, 5, true, UINT64_MAX}}},
      {"lock with expiry 0 is an unlock", cat({kLock7AtZero}), {{7, 0, false, std::nullopt}}},
      {"expiry equal to now is no longer locked", cat({kLock7At1000}),
       {{7, 1000, false, 1000}, {7, 999, true, 1000}, {7, 1001, false, 1000}}},
      // 40 bytes: two records, the last 6 bytes ignored.
      {"short last record ignored", cat({kLock7At1000, kLock9At500, "010203040506"}),
       {{7, 0, true, 1000}, {9, 0, true, 500}}},
      {"tag 3 ends the load", cat({kLock9At500, kTag3, kLock7Forever}),
       {{9, 0, true, 500}, {7, 0, false, std::nullopt}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_all(dir.path() / "orders.worm", from_hex(c.file));
    auto set = WormSet::open(dir.path() / "orders");
    ASSERT_TRUE(set) << c.name;
    for (const Probe& p : c.probes) {
      EXPECT_EQ((*set)->is_locked(p.id, p.now), p.locked) << c.name << " id " << p.id << " now " << p.now;
      EXPECT_EQ((*set)->locked_until(p.id), p.until) << c.name << " id " << p.id;
    }
    // The file is only read, never changed.
    EXPECT_EQ(stdfs::file_size(dir.path() / "orders.worm"), c.file.size() / 2) << c.name;
  }
}

TEST(WormTest, LockFileThatCannotBeOpenedFailsTheOpen) {
  TempDir dir;
  // A directory at the lock file's path cannot be read, and the error carries the OS message and
  // code.
  stdfs::create_directory(dir.path() / "orders.worm");
  auto set = WormSet::open(dir.path() / "orders");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().to_string(), "io error: cannot read the write-once lock file " +
                                         (dir.path() / "orders.worm").string() +
                                         ": Is a directory (os error 21)");
}

TEST(WormTest, LockFileThatRefusesWritingIsReadOnly) {
  TempDir dir;
  // A sysfs attribute without a store method refuses an open for writing with
  // EACCES even for root, as a read-only lock file would for its reader.
  const stdfs::path target = "/sys/kernel/uevent_seqnum";
  if (!stdfs::exists(target)) GTEST_SKIP() << "no " << target;
  // The sysfs file exists on Linux only, hence the skip; the open must still succeed and load
  // nothing from it.
  stdfs::create_symlink(target, dir.path() / "orders.worm");
  auto set = WormSet::open(dir.path() / "orders");
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_FALSE((*set)->is_locked(1, 0));  // a short decimal text holds no whole record
}

}  // namespace
}  // namespace halden
