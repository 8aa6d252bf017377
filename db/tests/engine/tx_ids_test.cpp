// Transaction ids: unique across opens, reserved durably before they are used.
#include "engine/tx_ids.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

using test::from_hex;
using test::TempDir;

std::unique_ptr<TxIdCounter> open_ids(const TempDir& dir, std::uint64_t floor = 1) {
  auto r = TxIdCounter::open(dir.path(), floor);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : nullptr;
}

Bytes stored(const TempDir& dir) { return *fs::read_file(dir / "_txid"); }

// The value "_txid" holds (the layout of pitr.h).
std::uint64_t stored_value(const TempDir& dir) {
  auto file = fs::File::open(dir / "_txid", O_RDONLY);
  EXPECT_TRUE(file);
  if (!file) return 0;
  auto held = pitr::read_reservation(*file);
  EXPECT_TRUE(held && held->value);
  return held && held->value ? *held->value : 0;
}

TEST(TxIdsTest, FreshDatabaseStartsAtOneAndNeverRepeatsAfterReopen) {
  TempDir dir;
  std::uint64_t last = 0;
  {
    auto ids = open_ids(dir);
    EXPECT_EQ(ids->next(), 1u);
    EXPECT_EQ(ids->next(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir / "_txid"));  // nothing used yet
    ASSERT_TRUE(ids->reserve(1));
    EXPECT_EQ(stored(dir), from_hex("0300010000000000"));  // past id 2: 3 + 65536
    last = 2;
  }
  for (int run = 0; run < 3; ++run) {
    auto ids = open_ids(dir);
    const Bytes before = stored(dir);
    const std::uint64_t first = ids->next();
    EXPECT_GT(first, last);
    EXPECT_EQ(stored(dir), before);  // an open and a taken id write nothing
    ASSERT_TRUE(ids->reserve(first));
    EXPECT_GT(stored_value(dir), first);
    last = first;
  }
  // A session that uses no id leaves the file as it was.
  const Bytes before = stored(dir);
  {
    auto ids = open_ids(dir);
    EXPECT_GT(ids->next(), last);
  }
  EXPECT_EQ(stored(dir), before);
}

TEST(TxIdsTest, ReserveRaisesTheStoredValueBeforeAnIdIsUsed) {
  TempDir dir;
  auto ids = open_ids(dir);
  ASSERT_TRUE(ids->reserve(ids->next()));
  const std::uint64_t limit = ids->reserved();
  const Bytes first = stored(dir);
  std::uint64_t id = 0;
  while ((id = ids->next()) < limit) {
    ASSERT_TRUE(ids->reserve(id));
  }
  EXPECT_EQ(stored(dir), first);  // every id below the reservation is used without a write
  EXPECT_EQ(id, limit);
  ASSERT_TRUE(ids->reserve(id));
  EXPECT_GT(ids->reserved(), id);
  EXPECT_EQ(stored_value(dir), ids->reserved());
  // The next open resumes at the stored value, above every reserved id.
  ids.reset();
  auto again = open_ids(dir);
  EXPECT_GT(again->next(), id);
}

TEST(TxIdsTest, FloorAndDamagedFiles) {
  {
    // A database from before the file: above every id of its commit log.
    TempDir dir;
    auto ids = open_ids(dir, 500);
    EXPECT_EQ(ids->next(), 500u);
  }
  {
    // A torn first write (a power cut while the database was made): as
    // without the file, and the next open resumes above it.
    TempDir dir;
    test::write_all(dir / "_txid", from_hex("010203"));
    auto ids = open_ids(dir, 40);
    ASSERT_TRUE(ids);
    EXPECT_EQ(stored(dir), from_hex("010203"));  // left for the first reservation
    EXPECT_EQ(ids->next(), 40u);
    ASSERT_TRUE(ids->reserve(40));
    EXPECT_EQ(stored(dir).size(), 8u);
    ids.reset();
    EXPECT_GT(open_ids(dir, 1)->next(), 40u);
  }
  {
    TempDir dir;
    test::write_all(dir / "_txid", from_hex("ffffffffffffffff"));
    auto r = TxIdCounter::open(dir.path(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io error: " + (dir / "_txid").string() +
                                         " holds 18446744073709551615, too close to the end of "
                                         "the transaction id range");
  }
}

// A power cut at every step of the first reservation of a new database, and
// of the one after it: "_txid" is missing or whole (never 1 to 7 bytes), and
// the next open hands out ids above every id reserved before the cut.
TEST(TxIdsTest, TheFirstWriteIsWholeAcrossPowerCuts) {
  std::uint64_t reserved = 0;  // every id below it may have been used
  const std::uint64_t points = test::for_each_power_cut(
      [&](const std::filesystem::path& dir) {
        reserved = 0;
        auto ids = TxIdCounter::open(dir, 1);
        if (!ids) return;
        for (int i = 0; i < 2; ++i) {
          const std::uint64_t id = (*ids)->next() + (i == 0 ? 0 : TxIdCounter::kReserveStep);
          if (!(*ids)->reserve(id)) return;
          reserved = id + 1;
        }
      },
      [&](const std::filesystem::path& dir) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(dir / "_txid", ec);
        EXPECT_TRUE(ec || size >= 8) << "_txid of " << size << " bytes";
        auto ids = TxIdCounter::open(dir, 1);
        ASSERT_TRUE(ids) << ids.error().to_string();
        const std::uint64_t id = (*ids)->next();
        EXPECT_GE(id, reserved);
        ASSERT_TRUE((*ids)->reserve(id));
        EXPECT_FALSE(std::filesystem::exists(dir / "_txid.tmp"));
      },
      {.seeds = 12});
  EXPECT_GE(points, 5u);
}

}  // namespace
}  // namespace halden
