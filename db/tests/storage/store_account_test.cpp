// The record store's account: its bytes, its damage, and the open that
// refuses a store file the account does not vouch for, in both modes.
#include "storage/store_account.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "btree_storage_support.h"
#include "storage/btree_storage.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using store_account::Account;
using store_account::Kind;
using store_account::State;
using test::doc;
using test::from_hex;
using test::read_all;
using test::TempDir;
using test::write_all;

TEST(StoreAccount, BytesAreExactAndRoundTrip) {
  const Account one{Kind::RecordFile, {{0x1234, 5}}};
  const Bytes bytes = store_account::encode(one);
  const Bytes body = from_hex("484c4143 0200 02 01 3412000000000000 0500000000000000 00000000");
  ASSERT_EQ(bytes.size(), body.size() + 4);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end() - 4), body);
  EXPECT_EQ(le::load<std::uint32_t>(bytes.data() + body.size()), crypto::crc32(body));
  const Account two{Kind::Snapshot, {{100, 5, 0xA1B2C3D4}, {60, 3, 7}}};
  const Bytes snapshot = store_account::encode(two);
  EXPECT_EQ(Bytes(snapshot.begin() + 24, snapshot.begin() + 28), from_hex("d4c3b2a1"));
  for (const Account& a : {one, two}) {
    auto parsed = store_account::parse(store_account::encode(a), "x.acct");
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(*parsed, a);
  }
  // A version-1 account (16-byte states, no checksum), as earlier versions
  // wrote it, still reads.
  Bytes v1 = from_hex("484c4143 0100 01 01 6400000000000000 0500000000000000");
  le::append<std::uint32_t>(v1, crypto::crc32(v1));
  auto parsed = store_account::parse(v1, "x.acct");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, (Account{Kind::Snapshot, {{100, 5, std::nullopt}}}));
}

// CRC-32C of the standard check input, and of a long one against the
// bit-by-bit definition (the processor's instruction and the table agree).
TEST(StoreAccount, SnapshotChecksumIsCrc32c) {
  EXPECT_EQ(crypto::crc32c(as_bytes(std::string_view("123456789"))), 0xE3069283u);
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::uint32_t c = ~0u;
  for (const std::uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  EXPECT_EQ(crypto::crc32c(data), ~c);
  EXPECT_EQ(crypto::crc32c(ByteView(data).subspan(3), crypto::crc32c(ByteView(data).first(3))),
            ~c);
}

TEST(StoreAccount, DamageIsNamed) {
  const Bytes good = store_account::encode(Account{Kind::Snapshot, {{100, 5}}});
  struct Case {
    const char* why;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"too short", [](Bytes& b) { b.resize(11); }},
      {"bad magic", [](Bytes& b) { b[0] = 'X'; }},
      {"unknown version", [](Bytes& b) { b[4] = 3; }},
      {"unknown file kind", [](Bytes& b) { b[6] = 3; }},
      {"bad state count", [](Bytes& b) { b[7] = 3; }},
      {"wrong length", [](Bytes& b) { b.push_back(0); }},
      {"checksum mismatch", [](Bytes& b) { b[9] ^= 1; }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.damage(b);
    auto parsed = store_account::parse(b, "/d/c.acct");
    ASSERT_FALSE(parsed) << c.why;
    EXPECT_EQ(parsed.error().to_string(),
              std::string("io error: store account /d/c.acct is damaged (") + c.why +
                  "); move it away to open the collection with what its files and log hold");
  }
}

TEST(StoreAccount, WhatAStateVouchesFor) {
  struct Case {
    Kind kind;
    State state;
    std::optional<std::uint64_t> size;
    bool vouches;
  };
  const Case cases[] = {
      {Kind::Snapshot, {100, 5}, 100, true},    {Kind::Snapshot, {100, 5}, 99, false},
      {Kind::Snapshot, {100, 5}, 101, false},   {Kind::Snapshot, {100, 5}, std::nullopt, false},
      {Kind::Snapshot, {8, 0}, std::nullopt, true}, {Kind::RecordFile, {100, 5}, 100, true},
      {Kind::RecordFile, {100, 5}, 4000, true}, {Kind::RecordFile, {100, 5}, 99, false},
      {Kind::RecordFile, {100, 5}, std::nullopt, false},
      {Kind::RecordFile, {21, 0}, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_account::vouches(c.kind, c.state, c.size), c.vouches)
        << (c.kind == Kind::Snapshot ? "snapshot " : "record file ") << c.state.length << "/"
        << c.state.documents << " against " << (c.size ? std::to_string(*c.size) : "missing");
  }
}

StorageOptions options(bool disk_first) {
  StorageOptions o;
  o.disk_first = disk_first;
  return o;
}

class StoreAccountOpen : public ::testing::TestWithParam<bool> {
 protected:
  bool disk_first() const { return GetParam(); }
  const char* ext() const { return disk_first() ? ".bdat" : ".btree"; }
  Result<std::unique_ptr<BTreeStorage>> open(const stdfs::path& dir) const {
    return BTreeStorage::open_with_options("c", dir, nullptr, options(disk_first()));
  }
  // A store of 5 documents, persisted and closed; returns the length its
  // account gives the file (a record file holds more: the saved location
  // map's token and mark follow).
  std::uint64_t five_documents(const stdfs::path& dir) const {
    auto s = open(dir);
    EXPECT_TRUE(s) << s.error().to_string();
    for (std::uint64_t id = 1; id <= 5; ++id) EXPECT_TRUE((*s)->insert(id, doc(id, "five")));
    EXPECT_TRUE((*s)->persist_with_locations());
    auto account = store_account::read(dir / "c.acct");
    EXPECT_TRUE(account && *account && (*account)->states.size() == 1);
    return account && *account ? (*account)->states.back().length : 0;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, StoreAccountOpen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DiskFirst" : "Memory");
                         });

// Every file cut short or deleted is refused, the files left as they are;
// moved away, the account no longer stands in the way.
TEST_P(StoreAccountOpen, AFileCutShortOrMissingIsRefusedAndLeftAsItIs) {
  TempDir dir;
  const std::uint64_t held = five_documents(dir.path());
  const stdfs::path file = dir / (std::string("c") + ext());
  const Bytes whole = read_all(file);
  const std::vector<std::size_t> lengths = {held - 1, held / 2, 40, 22, 21, 0};
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    write_all(file, ByteView(whole).first(n));
    auto s = open(dir.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().io_kind(), IoKind::InvalidData);
    EXPECT_EQ(read_all(file), Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
  }
  stdfs::remove(file);
  stdfs::remove(dir / "c.bloc");
  EXPECT_FALSE(open(dir.path()));
  EXPECT_FALSE(stdfs::exists(file));
  write_all(file, whole);
  auto s = open(dir.path());
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ((*s)->count(), 5u);
}

TEST_P(StoreAccountOpen, TheRefusalNamesTheFileAndWhatTheAccountSays) {
  TempDir dir;
  const std::uint64_t size = five_documents(dir.path());
  const stdfs::path file = dir / (std::string("c") + ext());
  stdfs::resize_file(file, 40);
  const std::string account = (dir / "c.acct").string();
  const std::string kind = disk_first() ? "record file " : "snapshot ";
  const std::string when = disk_first() ? " when last flushed" : " when last written";
  auto s = open(dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "io error: " + kind + file.string() + " is cut to 40 bytes, but its account " +
                account + " says it held 5 documents in " + std::to_string(size) + " bytes" +
                when + "; restore the file, or move " + account +
                " away to open collection c with what its files and log still hold");
  stdfs::remove(file);
  s = open(dir.path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().to_string().find(file.string() + " is missing, but its account"),
            std::string::npos)
      << s.error().to_string();
  // The advice: with the account moved away the collection opens with what
  // is left (here nothing), and its next persist writes a new account.
  stdfs::rename(dir / "c.acct", dir / "aside.acct");
  auto opened = open(dir.path());
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ((*opened)->count(), 0u);
}

// An account written before snapshots had a checksum (version 1) vouches
// as it did: the file of its length opens whole, and the next persist writes
// the current version (with the snapshot's checksum). A snapshot of that
// length that loads fewer documents is refused.
TEST_P(StoreAccountOpen, AVersionOneAccountStillVouches) {
  TempDir dir;
  const std::uint64_t length = five_documents(dir.path());
  Bytes v1 = from_hex("484c4143 0100");
  v1.push_back(static_cast<std::uint8_t>(disk_first() ? Kind::RecordFile : Kind::Snapshot));
  v1.push_back(1);
  le::append<std::uint64_t>(v1, length);
  le::append<std::uint64_t>(v1, 5);
  le::append<std::uint32_t>(v1, crypto::crc32(v1));
  write_all(dir / "c.acct", v1);
  {
    auto s = open(dir.path());
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ((*s)->count(), 5u);
    ASSERT_TRUE((*s)->insert(6, doc(6, "six")));
    ASSERT_TRUE((*s)->persist());
  }
  const Bytes now = read_all(dir / "c.acct");
  EXPECT_EQ(le::load<std::uint16_t>(now.data() + 4), store_account::kVersion);
  auto account = store_account::read(dir / "c.acct");
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->states.back().documents, 6u);
  EXPECT_EQ((*account)->states.back().checksum.has_value(), !disk_first());
  if (disk_first()) return;
  // The snapshot of the first five, its last record's id changed to the
  // fourth's: the length is the same, one document fewer loads.
  {
    TempDir other;
    five_documents(other.path());
    write_all(other / "c.acct", v1);
    Bytes snapshot = read_all(other / "c.btree");
    std::vector<std::uint64_t> at;
    for (std::uint64_t pos = BTreeStorage::kSnapshotHeaderBytes; pos < snapshot.size();
         pos += BTreeStorage::kSnapshotRecordHeaderBytes +
                le::load<std::uint32_t>(snapshot.data() + pos + 8)) {
      at.push_back(pos);
    }
    ASSERT_EQ(at.size(), 5u);
    std::memcpy(snapshot.data() + at[4], snapshot.data() + at[3], 8);
    write_all(other / "c.btree", snapshot);
    auto s = open(other.path());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().to_string().find("bytes long and loads 4 documents, but its account"),
              std::string::npos)
        << s.error().to_string();
    EXPECT_EQ(read_all(other / "c.btree"), snapshot);
  }
}

// An emptied store (no document) vouches for nothing: its file may be
// missing or short. A directory without an account opens as ever and gains
// one at its first persist.
TEST_P(StoreAccountOpen, AnEmptyStoreAndALegacyDirectory) {
  TempDir dir;
  five_documents(dir.path());
  {
    auto s = open(dir.path());
    ASSERT_TRUE(s);
    for (std::uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE((*s)->remove(id));
    ASSERT_TRUE((*s)->compact());
    ASSERT_TRUE((*s)->persist());
  }
  auto account = store_account::read(dir / "c.acct");
  ASSERT_TRUE(account && *account);
  ASSERT_EQ((*account)->states.size(), 1u);
  EXPECT_EQ((*account)->states[0].documents, 0u);
  stdfs::remove(dir / (std::string("c") + ext()));
  {
    auto s = open(dir.path());
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ((*s)->count(), 0u);
  }

  TempDir legacy;
  five_documents(legacy.path());
  stdfs::remove(legacy / "c.acct");
  auto s = open(legacy.path());
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ((*s)->count(), 5u);
  EXPECT_FALSE(stdfs::exists(legacy / "c.acct"));
  ASSERT_TRUE((*s)->persist());
  account = store_account::read(legacy / "c.acct");
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->states.size(), 1u);
  EXPECT_EQ((*account)->states[0].documents, 5u);
  EXPECT_EQ((*account)->kind, disk_first() ? Kind::RecordFile : Kind::Snapshot);
}

}  // namespace
}  // namespace halden
