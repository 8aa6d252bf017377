/*
 * Tests the cache files that index_persist writes for lists of field indexes and composite
 * indexes. A save is compared byte for byte with a fixed hex image, then loaded back and queried.
 * The file has a 36-byte header holding two keys, a CRC32 at offset 24 over the bytes from offset
 * 36, and a 64-bit payload length at offset 28. The load is refused on a key mismatch, any flipped
 * bit, any truncation, a bad length or an unreadable payload. Further tests cover an empty list,
 * disk-mode indexes, payloads sealed with an EncryptionKey, and a failed write that must leave the
 * previous file in place.
 */
#include "index/index_persist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using IV = IndexValue;
using test::from_hex;
using test::parse_json;
using test::read_all;
using test::TempDir;
using test::write_all;

// Field "a", unique: Null -> {3}, Int 5 -> {1, 2}; keys 100 and 101.
constexpr const char* kFieldCacheHex =
    "484c4958 01000000 6400000000000000 6500000000000000"
    "41ef29ee 3800000000000000"
    "01000000"
    "01000000 61 01 02000000"
    "00 01000000 0300000000000000"
    "02 0500000000000000 02000000 0100000000000000 0200000000000000";

// Fields (a, b): (1, "x") -> {5}, (2, null) -> {7, 9}; keys 3 and 4.
constexpr const char* kCompositeCacheHex =
    "484c4958 01000000 0300000000000000 0400000000000000"
    "edafb079 4f00000000000000"
    "01000000"
    "02000000 01000000 61 01000000 62 02000000"
    "02 0100000000000000 05 01000000 78 01000000 0500000000000000"
    "02 0200000000000000 00 02000000 0700000000000000 0900000000000000";

PagedFieldIndex field_index() {
  // A unique in-memory index on "a": ids 1 and 2 hold Int 5, and id 3 holds Null.
  PagedFieldIndex idx = PagedFieldIndex::new_memory("a", true);
  idx.insert_raw(1, IV::integer(5));
  idx.insert_raw(2, IV::integer(5));
  idx.insert_raw(3, IV::null());
  return idx;
}

CompositeIndex composite_index() {
  CompositeIndex idx({"a", "b"});
  idx.insert_value(5, parse_json(R"({"a":1,"b":"x"})"));
  idx.insert_value(7, parse_json(R"({"a":2,"b":null})"));
  // Id 9 has no "b", and it is grouped with id 7, which holds an explicit null.
  idx.insert_value(9, parse_json(R"({"a":2})"));
  return idx;
}

TEST(IndexCache, FieldCacheIsByteExactAndLoadsBack) {
  TempDir dir;
  const stdfs::path p = dir / "c.fidx";
  PagedFieldIndex idx = field_index();
  ASSERT_TRUE(index_persist::save_field_indexes(p, {&idx}, 100, 101).has_value());
  EXPECT_EQ(read_all(p), from_hex(kFieldCacheHex));
  EXPECT_FALSE(stdfs::exists(dir / "c.tmp"));
  auto loaded = index_persist::load_field_indexes(p, 100, 101);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].field(), "a");
  EXPECT_TRUE((*loaded)[0].unique());
  // The loaded index answers a lookup with both ids saved for Int 5.
  EXPECT_EQ((*loaded)[0].find_eq(IV::integer(5)), (OrderedIds{1, 2}));
}

TEST(IndexCache, CompositeCacheIsByteExactAndLoadsBack) {
  TempDir dir;
  const stdfs::path p = dir / "c.cidx";
  CompositeIndex idx = composite_index();
  ASSERT_TRUE(index_persist::save_composite_indexes(p, {&idx}, 3, 4).has_value());
  EXPECT_EQ(read_all(p), from_hex(kCompositeCacheHex));
  auto loaded = index_persist::load_composite_indexes(p, 3, 4);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].fields(), (std::vector<std::string>{"a", "b"}));
  std::vector<std::uint64_t> ids;
  (*loaded)[0].for_each_prefix_desc({IV::integer(2)}, [&](std::uint64_t id) {
    ids.push_back(id);
    return true;
  });
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{9, 7}));
}

TEST(IndexCache, KeysMustMatch) {
  TempDir dir;
  const stdfs::path p = dir / "c.fidx";
  PagedFieldIndex idx = field_index();
  ASSERT_TRUE(index_persist::save_field_indexes(p, {&idx}, 100, 101).has_value());
  struct Case {
    std::uint64_t k1, k2;
    bool accepted;
  } cases[] = {{100, 101, true}, {100, 102, false}, {99, 101, false}, {101, 100, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(index_persist::load_field_indexes(p, c.k1, c.k2).has_value(), c.accepted)
        << c.k1 << " " << c.k2;
  }
}

TEST(IndexCache, AnyDamageAnswersNothing) {
  const Bytes good = from_hex(kFieldCacheHex);
  ASSERT_TRUE(index_persist::validate_cache_file(good, 100, 101).has_value());
  // One flipped bit anywhere in the header or the payload.
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Bytes 28 to 35 hold the length. Flipping its low bit is tested separately below.
    if (i >= 28 && i < 36) continue;  // the length: tested below
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(index_persist::validate_cache_file(bad, 100, 101).has_value()) << i;
  }
  // Every truncation is refused, from 0 bytes up to one byte short.
  for (std::size_t n = 0; n < good.size(); ++n) {
    ByteView cut(good.data(), n);
    EXPECT_FALSE(index_persist::validate_cache_file(cut, 100, 101).has_value()) << n;
  }
  struct Len {
    std::uint64_t length;
  } lengths[] = {{0xFFFFFFFFFFFFFFF6ull}, {0xFFFFFFFFFFFFFFFFull}, {57}, {1ull << 63}};
  for (const auto& l : lengths) {
    Bytes bad = good;
    le::store<std::uint64_t>(bad.data() + 28, l.length);
    EXPECT_FALSE(index_persist::validate_cache_file(bad, 100, 101).has_value()) << l.length;
  }
}

TEST(IndexCache, LoaderAnswersNothingForMissingOrUnreadableRecords) {
  TempDir dir;
  EXPECT_FALSE(index_persist::load_field_indexes(dir / "none.fidx", 0, 0).has_value());
  // A payload shorter than its count, a record that cannot be read, and a
  // count that promises more records than there are: all refused although
  // their CRC matches.
  const char* payloads[] = {"", "010000", "01000000 05000000 61", "02000000 01000000 61 00 00000000"};
  for (const char* hex : payloads) {
    const stdfs::path p = dir / "c.fidx";
    ASSERT_TRUE(index_persist::write_cache_file(p, from_hex(hex), 1, 2).has_value());
    EXPECT_FALSE(index_persist::load_field_indexes(p, 1, 2).has_value()) << hex;
    EXPECT_FALSE(index_persist::load_composite_indexes(p, 1, 2).has_value()) << hex;
  }
}

TEST(IndexCache, CountZeroIsAnEmptyListAndTrailingBytesAreIgnored) {
  TempDir dir;
  const stdfs::path p = dir / "c.cidx";
  // A payload holding only a zero count loads as an empty list, not as a failure.
  ASSERT_TRUE(index_persist::write_cache_file(p, from_hex("00000000"), 1, 2).has_value());
  auto empty = index_persist::load_composite_indexes(p, 1, 2);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Bytes after the last record, inside the payload and after it.
  Bytes file = from_hex(kCompositeCacheHex);
  // The payload starts after the 36-byte header. The appended 0xAB lies inside the payload's
  // length and CRC, while 0xCD lies past the declared length. Neither stops the load.
  Bytes payload(file.begin() + 36, file.end());
  payload.push_back(0xAB);
  ASSERT_TRUE(index_persist::write_cache_file(p, payload, 3, 4).has_value());
  Bytes grown = read_all(p);
  grown.push_back(0xCD);
  write_all(p, grown);
  auto loaded = index_persist::load_composite_indexes(p, 3, 4);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->size(), 1u);
}

TEST(IndexCache, EmptyListDeletesTheFile) {
  TempDir dir;
  const stdfs::path p = dir / "c.fidx";
  PagedFieldIndex idx = field_index();
  ASSERT_TRUE(index_persist::save_field_indexes(p, {&idx}, 1, 1).has_value());
  ASSERT_TRUE(stdfs::exists(p));
  // Saving an empty list deletes the existing file. Saving it again with no file, or for a
  // composite cache, still succeeds.
  EXPECT_TRUE(index_persist::save_field_indexes(p, {}, 1, 1).has_value());
  EXPECT_FALSE(stdfs::exists(p));
  EXPECT_TRUE(index_persist::save_field_indexes(p, {}, 1, 1).has_value());
  EXPECT_TRUE(index_persist::save_composite_indexes(dir / "c.cidx", {}, 1, 1).has_value());
}

TEST(IndexCache, DiskModeIndexLoadsAsAnEmptyMemoryIndex) {
  TempDir dir;
  PagedFieldIndex disk = PagedFieldIndex::new_disk("d", false, dir / "c.d.mfidx");
  disk.insert_raw(1, IV::integer(1));
  PagedFieldIndex mem = field_index();
  const stdfs::path p = dir / "c.fidx";
  // A disk-mode index is saved next to a memory one. On load it comes back as an empty memory
  // index that keeps its field name, while the memory index keeps its 3 ids.
  ASSERT_TRUE(index_persist::save_field_indexes(p, {&disk, &mem}, 2, 3).has_value());
  auto loaded = index_persist::load_field_indexes(p, 2, 3);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_FALSE((*loaded)[0].is_disk());
  EXPECT_EQ((*loaded)[0].field(), "d");
  EXPECT_EQ((*loaded)[0].count_all(), 0u);
  EXPECT_EQ((*loaded)[1].count_all(), 3u);
}

TEST(IndexCache, SealedPayloadNeedsItsKey) {
  TempDir dir;
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
  const EncryptionKey key(raw);
  // The other key differs from the first in a single bit.
  raw[0] ^= 1;
  const EncryptionKey other(raw);
  const stdfs::path p = dir / "c.cidx";
  CompositeIndex idx = composite_index();
  ASSERT_TRUE(index_persist::save_composite_indexes(p, {&idx}, 3, 4, &key).has_value());
  Bytes file = read_all(p);
  const Bytes plain = from_hex(kCompositeCacheHex);
  // Sealing grows the payload length by the nonce and tag bytes. The CRC covers the sealed bytes
  // from offset 36, so the header checks pass and only the key decides.
  EXPECT_EQ(le::load<std::uint64_t>(file.data() + 28),
            plain.size() - 36 + EncryptionKey::kNonceBytes + EncryptionKey::kTagBytes);
  EXPECT_EQ(le::load<std::uint32_t>(file.data() + 24),
            crypto::crc32(ByteView(file).subspan(36)));
  EXPECT_TRUE(index_persist::load_composite_indexes(p, 3, 4, &key).has_value());
  EXPECT_FALSE(index_persist::load_composite_indexes(p, 3, 4, &other).has_value());
  EXPECT_FALSE(index_persist::load_composite_indexes(p, 3, 4).has_value());
}

TEST(IndexCache, FailedWriteKeepsThePreviousFile) {
  TempDir dir;
  const stdfs::path p = dir / "c.fidx";
  PagedFieldIndex idx = field_index();
  ASSERT_TRUE(index_persist::save_field_indexes(p, {&idx}, 100, 101).has_value());
  // Each cache has its own temporary file: "<name>.fidx.tmp", "<name>.cidx.tmp".
  stdfs::create_directories(dir / "c.fidx.tmp" / "x");
  auto r = index_persist::save_field_indexes(p, {&idx}, 7, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("Directory not empty"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(read_all(p), from_hex(kFieldCacheHex));
}

}  // namespace
}  // namespace halden
