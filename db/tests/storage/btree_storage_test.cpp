#include "storage/btree_storage.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/codec.h"
#include "base/fs.h"
#include "base/function_ref.h"
#include "base/json.h"
#include "btree_storage_support.h"
#include "failing_fs.h"
#include "open_files_bound.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using test::expect_in_fresh_process;
using test::fail_pwrite_on;
using test::failure_in_child;
using test::fds_open_on;
using test::doc;
using test::from_hex;
using test::key_of;
using test::kNoSeccomp;
using test::overwrite_at;
using test::read_all;
using test::TempDir;
using test::to_hex;
using test::write_all;

// ---- helpers --------------------------------------------------------------

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A record file starts with a sync mark of 21 bytes, and every flush that
// follows appends writes another (storage.h).
constexpr std::uint64_t kMark = 21;

StorageOptions memory_opts() { return StorageOptions{}; }
StorageOptions disk_opts(bool compress = true) {
  StorageOptions o;
  o.disk_first = true;
  o.compress = compress;
  return o;
}

// Limits the size of the files this process writes to `bytes` (a write past
// it fails instead of raising a signal); `old` receives the limit it had.
bool limit_file_size(std::uint64_t bytes, rlimit& old) {
  ::signal(SIGXFSZ, SIG_IGN);
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit low = old;
  low.rlim_cur = bytes;
  return ::setrlimit(RLIMIT_FSIZE, &low) == 0;
}

std::unique_ptr<BTreeStorage> must(Result<std::unique_ptr<BTreeStorage>> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return nullptr;
  }
  return std::move(*r);
}

// All ids a walk visits, in visiting order, with their bytes.
std::vector<std::pair<std::uint64_t, Bytes>> walk(const BTreeStorage& s) {
  std::vector<std::pair<std::uint64_t, Bytes>> out;
  auto st = s.scan_all_while([&](std::uint64_t id, ByteView b) -> Result<bool> {
    out.emplace_back(id, Bytes(b.begin(), b.end()));
    return true;
  });
  EXPECT_TRUE(st.has_value());
  return out;
}

// Every record `scan_parallel` visits, by id, with its bytes; the pieces run
// on four threads. A record visited twice, or a piece number out of range,
// fails the test. `in_piece_order`, when given, receives the ids piece after
// piece, each piece in the order it was visited.
std::map<std::uint64_t, Bytes> parallel_walk(const BTreeStorage& s,
                                             std::vector<std::uint64_t>* in_piece_order = nullptr) {
  auto four_threads = [](std::size_t n, FunctionRef<void(std::size_t)> piece) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (std::size_t k = next++; k < n; k = next++) piece(k);
      });
    }
    for (std::thread& t : threads) t.join();
  };
  std::vector<std::vector<std::pair<std::uint64_t, Bytes>>> pieces(BTreeStorage::kScanParts);
  EXPECT_TRUE(s.scan_parallel(four_threads, [&](std::size_t k, std::uint64_t id, ByteView b) {
    if (k >= pieces.size()) {
      ADD_FAILURE() << "piece " << k;
      return;
    }
    pieces[k].emplace_back(id, Bytes(b.begin(), b.end()));
  }));
  std::map<std::uint64_t, Bytes> out;
  for (auto& piece : pieces) {
    for (auto& [id, b] : piece) {
      if (in_piece_order != nullptr) in_piece_order->push_back(id);
      EXPECT_TRUE(out.emplace(id, std::move(b)).second) << id;
    }
  }
  return out;
}

// ---- memory mode ----------------------------------------------------------

TEST(BTreeStorage, MemoryPointOperationsAndCounter) {
  auto s = BTreeStorage::new_in_memory("c");
  EXPECT_FALSE(s->is_disk_first());
  auto r = s->insert(5, bytes_of("abc"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  r = s->insert(5, bytes_of("hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes_of("abc"));
  ASSERT_TRUE(s->insert(9, bytes_of("")));
  EXPECT_EQ(s->count(), 2u);
  EXPECT_EQ(s->live_bytes(), 5u);
  EXPECT_EQ(s->get(5).value(), bytes_of("hello"));
  EXPECT_EQ(s->get(6).value(), std::nullopt);
  EXPECT_TRUE(s->contains_key(9));
  EXPECT_EQ(s->remove(5).value(), bytes_of("hello"));
  EXPECT_EQ(s->remove(5).value(), std::nullopt);
  EXPECT_EQ(s->count(), 1u);
  EXPECT_EQ(s->live_bytes(), 0u);
}

TEST(BTreeStorage, StoreWithoutFilesPersistsNothing) {
  TempDir dir;
  struct Cwd {
    stdfs::path saved = stdfs::current_path();
    ~Cwd() { stdfs::current_path(saved); }
  } restore;
  stdfs::current_path(dir.path());
  auto s = BTreeStorage::new_in_memory("c");
  ASSERT_TRUE(s->insert(1, bytes_of("abcd")));
  EXPECT_TRUE(s->persist());
  auto c = s->compact();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (BTreeStorage::CompactResult{4, 4}));
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

TEST(BTreeStorage, SnapshotIsByteExact) {
  TempDir dir;
  auto s = BTreeStorage::create("coll", dir.path(), nullptr);
  ASSERT_TRUE(s->insert(1, bytes_of("ab")));
  ASSERT_TRUE(s->persist());
  EXPECT_EQ(to_hex(read_all(dir / "coll.btree")),
            "484c425401000000"          // "HLBT", version 1, reserved 0
            "0100000000000000" "02000000" "6162");
  EXPECT_FALSE(stdfs::exists(dir / "coll.btree.tmp"));
  // Memory-mode compaction rewrites the snapshot and reports the counter.
  ASSERT_TRUE(s->insert(2, bytes_of("xyz")));
  auto c = s->compact();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (BTreeStorage::CompactResult{5, 5}));
  EXPECT_EQ(read_all(dir / "coll.btree").size(), 8u + 14u + 15u);
}

// The snapshot is created with mode 0666 less the umask, as any file the
// user's programs create; the umask is changed in a child process only.
TEST(BTreeStorage, SnapshotModeFollowsTheUmask) {
  TempDir dir;
  const std::string failure = failure_in_child([&]() -> std::string {
    ::umask(0);
    auto s = BTreeStorage::create("coll", dir.path(), nullptr);
    if (!s->insert(1, bytes_of("a"))) return "insert";
    if (auto p = s->persist(); !p) return "persist: " + p.error().to_string();
    return "";
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(stdfs::status(dir / "coll.btree").permissions(), stdfs::perms(0666));
}

TEST(BTreeStorage, SnapshotRoundTripsManyDocuments) {
  TempDir dir;
  {
    auto s = BTreeStorage::create("coll", dir.path(), nullptr);
    for (std::uint64_t id = 1; id <= 300; ++id) ASSERT_TRUE(s->insert(id, doc(id, "v")));
    ASSERT_TRUE(s->insert(1ull << 63, bytes_of("")));
    ASSERT_TRUE(s->persist());
  }
  auto s = must(BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 301u);
  for (std::uint64_t id = 1; id <= 300; ++id) EXPECT_EQ(s->get(id).value(), doc(id, "v"));
  EXPECT_EQ(s->get(1ull << 63).value(), Bytes());
}

struct SnapshotCase {
  const char* what;
  const char* hex;
  std::map<std::uint64_t, std::string> expect;
  std::uint64_t live_bytes;
};

TEST(BTreeStorage, SnapshotLayoutsLoad) {
  const SnapshotCase cases[] = {
      {"empty file", "", {}, 0},
      {"header only", "484c425401000000", {}, 0},
      {"header and 11 bytes", "484c425401000000 0100000000000000 020000", {}, 0},
      {"reserved field holds anything", "484c42540100ffff 0700000000000000 01000000 7a",
       {{7, "z"}}, 1},
      {"headerless", "0500000000000000 01000000 78 0300000000000000 00000000",
       {{5, "x"}, {3, ""}}, 1},
      {"later record of an id wins",
       "484c425401000000 0200000000000000 03000000 616161 0200000000000000 05000000 6262626262",
       {{2, "bbbbb"}}, 5},
      {"five stray bytes", "484c425401000000 0100000000000000 01000000 61 0102030405",
       {{1, "a"}}, 1},
  };
  for (const SnapshotCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_all(dir / "coll.btree", from_hex(c.hex));
    ::testing::internal::CaptureStderr();
    auto s = must(BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count(), c.expect.size());
    for (const auto& [id, v] : c.expect) EXPECT_EQ(s->get(id).value(), bytes_of(v));
    EXPECT_EQ(s->live_bytes(), c.live_bytes);
  }
}

// A snapshot large enough to be loaded by several threads, where every id
// appears twice: the later record wins in every shard and the live bytes
// count only the winners.
TEST(BTreeStorage, LargeSnapshotWithRepeatedIdsLoadsLaterRecords) {
  constexpr std::uint64_t kIds = 10'000;
  Bytes image = from_hex("484c425401000000");
  const auto put = [&](std::uint64_t id, std::string_view v) {
    for (int i = 0; i < 8; ++i) image.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(v.size() >> (8 * i)));
    image.insert(image.end(), v.begin(), v.end());
  };
  for (std::uint64_t id = 1; id <= kIds; ++id) put(id, "old");
  for (std::uint64_t id = 1; id <= kIds; ++id) put(id, "new" + std::to_string(id));
  TempDir dir;
  write_all(dir / "coll.btree", image);
  ::testing::internal::CaptureStderr();
  auto s = must(BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), kIds);
  std::uint64_t bytes = 0;
  for (std::uint64_t id = 1; id <= kIds; ++id) {
    const std::string v = "new" + std::to_string(id);
    bytes += v.size();
    ASSERT_EQ(s->get(id).value(), bytes_of(v)) << id;
  }
  EXPECT_EQ(s->live_bytes(), bytes);
}

TEST(BTreeStorage, HeaderlessSnapshotGainsHeaderOnPersist) {
  TempDir dir;
  write_all(dir / "coll.btree", from_hex("0500000000000000 01000000 78"));
  auto s = must(BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts()));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->persist());
  EXPECT_EQ(to_hex(read_all(dir / "coll.btree")), "484c425401000000050000000000000001000000" "78");
}

TEST(BTreeStorage, SnapshotVersionTwoFailsTheOpen) {
  TempDir dir;
  write_all(dir / "coll.btree", from_hex("484c425402000000 0100000000000000 01000000 61"));
  auto r = BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "io error: unsupported .btree format version 2 at " +
                                       (dir / "coll.btree").string() +
                                       "; this binary understands version 1");
}

TEST(BTreeStorage, CutSnapshotRecordLoadsWhatPrecedesIt) {
  TempDir dir;
  // Two complete records, then one that claims 9 bytes and holds 2.
  const Bytes image = from_hex(
      "484c425401000000 0100000000000000 01000000 61 0200000000000000 02000000 6262"
      " 0300000000000000 09000000 6363");
  write_all(dir / "coll.btree", image);
  ::testing::internal::CaptureStderr();
  auto s = must(BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[btree] coll.btree partially loaded (2 records, " + std::to_string(image.size()) +
                " bytes total) before error: codec error: truncated btree file"
                " \u2014 WAL replay will reconcile; document 3 is lost unless the log holds it\n"
                "[btree] " + (dir / "coll.btree").string() +
                ": bytes 35..49 are not loaded; they are kept in " +
                (dir / "coll.btree.torn-0").string() + "\n");
  // The next persist drops the bytes not loaded; they are kept beside it.
  EXPECT_EQ(read_all(dir / "coll.btree.torn-0"), from_hex("0300000000000000 09000000 6363"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 2u);
  EXPECT_EQ(s->live_bytes(), 3u);
  EXPECT_EQ(s->remove(1).value(), bytes_of("a"));
  ASSERT_TRUE(s->persist());
  auto again = must(BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->count(), 1u);
  EXPECT_EQ(again->get(2).value(), bytes_of("bb"));
}

// A snapshot cut at every possible length loads exactly the records that lie
// wholly before the cut and never fails.
TEST(BTreeStorage, SnapshotCutAtEveryLength) {
  TempDir dir;
  const Bytes image = from_hex(
      "484c425401000000 0100000000000000 03000000 616161 0200000000000000 00000000"
      " 0300000000000000 02000000 6363");
  const std::size_t ends[] = {8 + 15, 8 + 15 + 12, image.size()};  // record ends
  for (std::size_t cut = 0; cut <= image.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_all(dir / "coll.btree", ByteView(image).first(cut));
    if (cut > 0 && cut < BTreeStorage::kSnapshotHeaderBytes) {
      // Cut inside the header: damage, never an empty store; the file stays.
      auto r = BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
      EXPECT_THAT(r.error().to_string(),
                  ::testing::HasSubstr("snapshot " + (dir / "coll.btree").string() + " is damaged"));
      EXPECT_EQ(read_all(dir / "coll.btree"), Bytes(image.begin(), image.begin() + cut));
      continue;
    }
    ::testing::internal::CaptureStderr();
    auto s = must(BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    std::size_t whole = 0;
    std::size_t last_end = 8;
    if (cut >= 8) {
      for (std::size_t e : ends) {
        if (e <= cut) {
          ++whole;
          last_end = e;
        }
      }
    }
    EXPECT_EQ(s->count(), whole);
    // The partial-load line appears exactly when a record header is whole
    // but its bytes are not.
    const bool partial = cut >= 8 && cut - last_end >= 12;
    EXPECT_EQ(err.find("partially loaded") != std::string::npos, partial) << err;
  }
}

TEST(BTreeStorage, UnreadableSnapshotFailsTheOpen) {
  TempDir dir;
  stdfs::create_directory(dir / "coll.btree");
  auto r = BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(BTreeStorage, LeftoverTemporaryFileIsDeletedAtOpen) {
  TempDir dir;
  write_all(dir / "coll.btree", from_hex("484c425401000000 0100000000000000 01000000 61"));
  write_all(dir / "coll.btree.tmp", bytes_of("half a snapshot"));
  auto s = must(BTreeStorage::open_with_options("coll", dir.path(), nullptr, memory_opts()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get(1).value(), bytes_of("a"));
  EXPECT_FALSE(stdfs::exists(dir / "coll.btree.tmp"));
}

TEST(BTreeStorage, PersistFailureKeepsThePreviousSnapshot) {
  TempDir dir;
  auto s = BTreeStorage::create("coll", dir.path(), nullptr);
  ASSERT_TRUE(s->insert(1, bytes_of("a")));
  ASSERT_TRUE(s->persist());
  const Bytes before = read_all(dir / "coll.btree");
  // A folder that holds a file, in the temporary file's place, makes the
  // write fail: a stale temporary of any other kind is removed.
  stdfs::create_directories(dir / "coll.btree.tmp" / "x");
  ASSERT_TRUE(s->insert(2, bytes_of("b")));
  auto st = s->persist();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_all(dir / "coll.btree"), before);
}

// ---- sealed snapshots -----------------------------------------------------

TEST(BTreeStorage, SealedSnapshotRoundTrips) {
  TempDir dir;
  const auto key = key_of(0x11);
  {
    auto s = BTreeStorage::create("coll", dir.path(), key);
    ASSERT_TRUE(s->insert(3, bytes_of("secret")));
    ASSERT_TRUE(s->persist());
  }
  const Bytes sealed = read_all(dir / "coll.btree");
  EXPECT_EQ(sealed.size(), 8u + 12u + 6u + 28u);
  EXPECT_NE(std::memcmp(sealed.data(), "HLBT", 4), 0);
  auto s = must(BTreeStorage::open_with_options("coll", dir.path(), key, memory_opts()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get(3).value(), bytes_of("secret"));
}

// Many replacements and removals (single and in batches, values from empty
// to above a slab) with a persist and reopen now and then: each reopened
// store holds exactly what a std::map model holds, the counter included.
TEST(BTreeStorage, MemoryModeReopensToTheModelThroughChurn) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    TempDir dir;
    const std::shared_ptr<const EncryptionKey> key = sealed ? key_of(0x2a) : nullptr;
    std::map<std::uint64_t, Bytes> model;
    std::mt19937_64 rng(7);
    const auto value = [&] {
      static constexpr std::size_t kLengths[] = {0, 5, 300, 600, 2000, 20000, 70000};
      Bytes v(kLengths[rng() % 100 < 2 ? 5 + rng() % 2 : rng() % 5]);
      for (auto& b : v) b = static_cast<std::uint8_t>(rng());
      return v;
    };
    auto s = BTreeStorage::create("coll", dir.path(), key);
    for (int round = 0; round < 4; ++round) {
      for (int op = 0; op < 4000; ++op) {
        const std::uint64_t id = rng() % 1500 + 1;
        const int kind = static_cast<int>(rng() % 8);
        const auto was = model.find(id);
        const std::optional<Bytes> expect_old =
            was == model.end() ? std::nullopt : std::optional<Bytes>(was->second);
        if (kind < 4) {
          Bytes v = value();
          const auto r = s->insert(id, v, kind == 0);
          ASSERT_TRUE(r);
          EXPECT_EQ(*r, kind == 0 ? expect_old : std::nullopt);
          model[id] = std::move(v);
        } else if (kind < 6) {
          std::vector<std::pair<std::uint64_t, Bytes>> batch;
          for (int k = 0; k < 10; ++k) {
            const std::uint64_t bid = k % 7 == 6 ? batch[0].first : rng() % 1500 + 1;
            batch.emplace_back(bid, value());
          }
          for (const auto& [bid, v] : batch) model[bid] = v;
          ASSERT_TRUE(s->insert_many(batch));
        } else {
          const auto r = s->remove(id, kind == 7);
          ASSERT_TRUE(r);
          EXPECT_EQ(*r, kind == 7 ? expect_old : std::nullopt);
          model.erase(id);
        }
      }
      ASSERT_TRUE(s->persist());
      s = must(BTreeStorage::open_with_options("coll", dir.path(), key, memory_opts()));
      ASSERT_TRUE(s);
      std::map<std::uint64_t, Bytes> seen;
      std::uint64_t live = 0;
      for (auto& [id, v] : walk(*s)) {
        live += v.size();
        seen.emplace(id, std::move(v));
      }
      EXPECT_TRUE(seen == model) << "round " << round;
      EXPECT_EQ(s->count(), model.size());
      EXPECT_EQ(s->live_bytes(), live);
    }
  }
}

// A snapshot that does not unseal fails the open instead of opening an empty
// store that the next persist would write over every document.
TEST(BTreeStorage, SnapshotThatDoesNotUnsealFailsTheOpen) {
  TempDir dir;
  {
    auto s = BTreeStorage::create("sealed", dir.path(), key_of(0x11));
    ASSERT_TRUE(s->insert(3, bytes_of("secret")));
    ASSERT_TRUE(s->persist());
    auto p = BTreeStorage::create("plain", dir.path(), nullptr);
    ASSERT_TRUE(p->insert(3, bytes_of("open")));
    ASSERT_TRUE(p->persist());
  }
  const Bytes sealed = read_all(dir / "sealed.btree");
  const Bytes plain = read_all(dir / "plain.btree");
  struct Case {
    const char* name;
    std::shared_ptr<const EncryptionKey> key;
  } cases[] = {{"sealed", key_of(0x22)}, {"plain", key_of(0x11)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto r = BTreeStorage::open_with_options(c.name, dir.path(), c.key, memory_opts());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Decryption);
    EXPECT_THAT(r.error().to_string(), HasSubstr("decryption error: decryption failed: "));
  }
  EXPECT_EQ(read_all(dir / "sealed.btree"), sealed);
  EXPECT_EQ(read_all(dir / "plain.btree"), plain);
}

// ---- mode choice and the options file (fresh processes) -------------------

TEST(BTreeStorageOpen, ExistingRecordFileOpensDiskFirstAndWritesOptions) {
  expect_in_fresh_process([]() -> std::string {
    TempDir dir;
    ::setenv("HALDEN_DISK_FIRST", "0", 1);
    ::setenv("HALDEN_DISK_UNCOMPRESSED", "on", 1);
    write_all(dir / "c.bdat", {});
    auto s = BTreeStorage::open("c", dir.path(), nullptr);
    if (!s) return s.error().to_string();
    if (!(*s)->is_disk_first()) return "not disk-first";
    const Bytes text = read_all(dir / "c.bopts");
    const std::string want =
        R"({"disk_first":true,"compress":false,"auto_compact":true,"compact_min_bytes":4194304,"compact_dead_ratio":0.5})";
    if (as_chars(text) != want) return "options file: " + std::string(as_chars(text));
    return "";
  });
}

TEST(BTreeStorageOpen, ExistingSnapshotOpensInMemoryMode) {
  expect_in_fresh_process([]() -> std::string {
    TempDir dir;
    ::setenv("HALDEN_DISK_FIRST", "1", 1);
    write_all(dir / "c.btree", {});
    auto s = BTreeStorage::open("c", dir.path(), nullptr);
    if (!s) return s.error().to_string();
    if ((*s)->is_disk_first()) return "disk-first";
    if (stdfs::exists(dir / "c.bopts")) return "options file written in memory mode";
    return "";
  });
}

TEST(BTreeStorageOpen, WithoutFilesTheEnvironmentDecides) {
  struct Case {
    const char* value;  // nullptr: unset
    bool disk_first;
  };
  for (Case c : {Case{"On", true}, Case{"yes", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    expect_in_fresh_process([c]() -> std::string {
      TempDir dir;
      if (c.value) {
        ::setenv("HALDEN_DISK_FIRST", c.value, 1);
      } else {
        ::unsetenv("HALDEN_DISK_FIRST");
      }
      auto s = BTreeStorage::open("c", dir.path(), nullptr);
      if (!s) return s.error().to_string();
      if ((*s)->is_disk_first() != c.disk_first) return "wrong mode";
      if (stdfs::exists(dir / "c.bdat") != c.disk_first) return "record file";
      return "";
    });
  }
}

TEST(BTreeStorageOpen, OptionsFileWinsOverFilesAndEnvironment) {
  expect_in_fresh_process([]() -> std::string {
    TempDir dir;
    ::setenv("HALDEN_DISK_FIRST", "0", 1);
    write_all(dir / "c.btree", {});
    write_all(dir / "c.bopts", as_bytes(R"({"disk_first":true,"compress":false})"));
    auto s = BTreeStorage::open("c", dir.path(), nullptr);
    if (!s) return s.error().to_string();
    if (!(*s)->is_disk_first()) return "not disk-first";
    if ((*s)->options().compress) return "compress";
    // The file exists, so it is not rewritten.
    if (as_chars(read_all(dir / "c.bopts")) != R"({"disk_first":true,"compress":false})") {
      return "options file rewritten";
    }
    return "";
  });
}

TEST(BTreeStorageOpen, InvalidOptionsFileFallsBackToEnvironment) {
  expect_in_fresh_process([]() -> std::string {
    TempDir dir;
    ::setenv("HALDEN_DISK_FIRST", "1", 1);
    write_all(dir / "c.btree", {});
    write_all(dir / "c.bopts", as_bytes(R"({"disk_first":1})"));
    auto s = BTreeStorage::open("c", dir.path(), nullptr);
    if (!s) return s.error().to_string();
    if ((*s)->is_disk_first()) return "disk-first";
    return "";
  });
}

// A file whose metadata cannot be read is not a missing file: guessing the
// mode from it could open a disk-first collection as an empty memory store,
// whose next snapshot would hide the data. The open fails with the error,
// naming the file (and a link's target).
TEST(BTreeStorageOpen, MetadataErrorsFailTheOpenInsteadOfReadingAsAbsent) {
  struct Case {
    const char* file;  // made unreadable
    bool loop;         // a symbolic link to itself (else a directory)
    const char* doing;
    const char* cause;
  };
  const char* loop = "Too many levels of symbolic links (os error 40)";
  for (const Case& c :
       {Case{"c.bopts", false, "cannot read the store settings", "Is a directory (os error 21)"},
        Case{"c.bopts", true, "cannot read the store settings", loop},
        // The record file is written in place: a link is refused as such.
        Case{"c.bdat", true, "cannot read the record file",
             "a symbolic link, which is never written through"},
        Case{"c.btree", true, "cannot read the snapshot", loop}}) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    if (c.loop) {
      stdfs::create_symlink(c.file, dir / c.file);
    } else {
      stdfs::create_directory(dir / c.file);
    }
    auto s = BTreeStorage::open("c", dir.path(), nullptr);
    ASSERT_FALSE(s.has_value());
    const std::string named =
        (dir / c.file).string() + (c.loop ? std::string(" (a link to ") + c.file + ")" : "");
    EXPECT_EQ(s.error().to_string(),
              std::string("io error: ") + c.doing + " " + named + ": " + c.cause);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);  // nothing was created
  }
}

// ---- disk-first mode ------------------------------------------------------

TEST(BTreeStorage, DiskFirstReplaceAppendsAndMarksTheOldRecordAtTheNextPersist) {
  TempDir dir;
  auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts(false)));
  ASSERT_TRUE(s);
  EXPECT_EQ(read_all(dir / "c.bopts").size(),
            std::string(R"({"disk_first":true,"compress":false,"auto_compact":true,"compact_min_bytes":4194304,"compact_dead_ratio":0.5})")
                .size());
  const Bytes a = doc(1, "first"), b = doc(1, "second");
  auto r = s->insert(1, a);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  ASSERT_TRUE(s->insert(1, b));
  EXPECT_EQ(s->count(), 1u);
  EXPECT_EQ(s->live_bytes(), b.size());
  EXPECT_EQ(s->get(1).value(), b);
  const std::uint64_t second = kMark + 5 + a.size();
  Bytes file = read_all(dir / "c.bdat");
  ASSERT_EQ(file.size(), second + 5 + b.size());
  // The old record is marked deleted only once the new one is durable.
  EXPECT_EQ(file[kMark], 0x00);
  EXPECT_EQ(file[second], 0x00);
  ASSERT_TRUE(s->persist());
  file = read_all(dir / "c.bdat");
  EXPECT_EQ(file.size(), second + 5 + b.size() + kMark);
  EXPECT_EQ(file[kMark], 0x01);  // the old record, marked deleted
  EXPECT_EQ(file[second], 0x00);  // the current one
  auto removed = s->remove(1);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_EQ(read_all(dir / "c.bdat")[second], 0x01);
  EXPECT_EQ(s->count(), 0u);
  EXPECT_EQ(s->live_bytes(), 0u);
}

TEST(BTreeStorage, DiskFirstReopenRebuildsLocations) {
  TempDir dir;
  {
    auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts()));
    ASSERT_TRUE(s);
    for (std::uint64_t id = 1; id <= 50; ++id) {
      ASSERT_TRUE(s->insert(id, doc(id, std::string(id * 10, 'q'))));
    }
    ASSERT_TRUE(s->insert(7, doc(7, "new")));
    ASSERT_TRUE(s->remove(8));
    ASSERT_TRUE(s->persist());
  }
  auto s = must(BTreeStorage::open("c", dir.path(), nullptr));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_disk_first());
  EXPECT_EQ(s->count(), 49u);
  EXPECT_EQ(s->get(7).value(), doc(7, "new"));
  EXPECT_EQ(s->get(8).value(), std::nullopt);
  for (std::uint64_t id = 9; id <= 50; ++id) EXPECT_EQ(s->get(id).value(), doc(id, std::string(id * 10, 'q')));
}

// Two live records of one id (a deletion mark that never reached the disk):
// the later one wins and only it counts as live bytes.
TEST(BTreeStorage, DiskFirstLostDeletionMarkRebuildsToTheLaterRecord) {
  TempDir dir;
  const Bytes a = doc(4, "older"), b = doc(4, "newer!");
  {
    auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts(false)));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->insert(4, a));
    ASSERT_TRUE(s->insert(4, b));
  }
  overwrite_at(dir / "c.bdat", 0, Bytes{0x00});
  auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts(false)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 1u);
  EXPECT_EQ(s->get(4).value(), b);
  EXPECT_EQ(s->live_bytes(), b.size());
}

TEST(BTreeStorage, DiskFirstRecordFileCutAtEveryLength) {
  TempDir dir;
  std::vector<std::uint64_t> ends;
  {
    auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts(false)));
    ASSERT_TRUE(s);
    // Each record is flushed on its own: it counts once its sync mark is whole.
    std::uint64_t end = kMark;
    for (std::uint64_t id = 1; id <= 3; ++id) {
      const Bytes d = doc(id, std::string(id, 'z'));
      ASSERT_TRUE(s->insert(id, d));
      ASSERT_TRUE(s->persist());
      end += 5 + d.size() + kMark;
      ends.push_back(end);
    }
  }
  const Bytes full = read_all(dir / "c.bdat");
  ASSERT_EQ(full.size(), ends.back());
  const Bytes account = read_all(dir / "c.acct");
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_all(dir / "c.bdat", ByteView(full).first(cut));
    // The account, which says the file held 3 documents in all its bytes,
    // refuses every cut; moved away, the open keeps what the cut left.
    write_all(dir / "c.acct", account);
    EXPECT_EQ(BTreeStorage::open("c", dir.path(), nullptr).has_value(), cut == full.size());
    stdfs::remove(dir / "c.acct");
    ::testing::internal::CaptureStderr();
    auto s = must(BTreeStorage::open("c", dir.path(), nullptr));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    const auto whole = static_cast<std::size_t>(
        std::count_if(ends.begin(), ends.end(), [&](std::uint64_t e) { return e <= cut; }));
    EXPECT_EQ(s->count(), whole);
    for (std::uint64_t id = 1; id <= whole; ++id) EXPECT_EQ(s->get(id).value(), doc(id, std::string(id, 'z')));
    // The store goes on working after the repair.
    ASSERT_TRUE(s->insert(9, doc(9, "after")));
    ASSERT_TRUE(s->persist());
    s.reset();
    auto again = must(BTreeStorage::open("c", dir.path(), nullptr));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->count(), whole + 1);
    EXPECT_EQ(again->get(9).value(), doc(9, "after"));
  }
}

TEST(BTreeStorage, DiskFirstCannotCreateDirectory) {
  TempDir dir;
  write_all(dir / "file", bytes_of("x"));
  auto r = BTreeStorage::open_with_options("c", dir / "file" / "sub", nullptr, disk_opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

// A failed append (of one record, or of a run stored at once) is returned to
// the caller, and the store stays as it was. The record file is made to fail
// with a file-size limit, in a child process.
TEST(BTreeStorage, DiskFirstAppendFailureIsReturned) {
  expect_in_fresh_process([]() -> std::string {
    TempDir dir;
    auto opened = BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts(false));
    if (!opened) return opened.error().to_string();
    auto& s = *opened;
    const Bytes first = doc(1, "first");
    if (!s->insert(1, first)) return "first insert";
    const std::uint64_t size = stdfs::file_size(dir / "c.bdat");

    rlimit old{};
    // Room for a record header, not for a payload.
    if (!limit_file_size(size + 16, old)) return "setrlimit";

    auto r = s->insert(2, doc(2, std::string(200, 'x')));
    if (r) return "new id: append failure reported as success";
    if (r.error().to_string() != "io error: File too large (os error 27)") {
      return "new id: " + r.error().to_string();
    }
    if (s->contains_key(2) || s->count() != 1) return "new id entered the map";
    r = s->insert(1, doc(1, std::string(200, 'y')));
    if (r) return "replacement: append failure reported as success";
    if (s->get(1).value() != first) return "replacement changed the document";
    if (s->live_bytes() != first.size()) return "live bytes changed";
    // A run stored at once, whose write stops inside its first record:
    // none of it is stored.
    std::vector<std::pair<std::uint64_t, Bytes>> run;
    for (std::uint64_t id = 4; id <= 6; ++id) run.emplace_back(id, doc(id, "run"));
    run.emplace_back(1, doc(1, "run"));
    if (s->insert_many(run)) return "run: append failure reported as success";
    if (s->count() != 1 || s->get(1).value() != first) return "run: a record was stored";
    if (s->live_bytes() != first.size()) return "run: live bytes changed";
    ::setrlimit(RLIMIT_FSIZE, &old);

    if (stdfs::file_size(dir / "c.bdat") != size) return "record file not cut back";
    if (!s->insert(3, doc(3, "later"))) return "insert after the failure";
    if (!s->persist()) return "persist";
    s.reset();
    auto again = BTreeStorage::open("c", dir.path(), nullptr);
    if (!again) return again.error().to_string();
    if ((*again)->count() != 2 || (*again)->get(1).value() != first || (*again)->get(3).value() != doc(3, "later")) {
      return "reopen";
    }
    return "";
  });
}

// A run of records stored at once: each id holds its last value, in memory
// mode and disk-first, where the run's records lie one after another in the
// record file (more of them than one vectored write takes) and come back
// after a reopen.
TEST(BTreeStorage, InsertManyStoresEachRecordInTurn) {
  for (const bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory mode");
    TempDir dir;
    auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr,
                                                  disk_first ? disk_opts(false) : memory_opts()));
    ASSERT_TRUE(s);
    std::vector<std::pair<std::uint64_t, Bytes>> run;
    std::map<std::uint64_t, Bytes> expected;
    std::uint64_t record_bytes = 0;
    for (std::uint64_t i = 0; i < 700; ++i) {
      const std::uint64_t id = i % 600 + 1;  // the last 100 replace earlier ones
      run.emplace_back(id, doc(id, std::string(i % 37, 'r') + std::to_string(i)));
      expected[id] = run.back().second;
      record_bytes += 5 + run.back().second.size();
    }
    ASSERT_TRUE(s->insert_many(run));
    std::uint64_t live = 0;
    for (const auto& [id, bytes] : expected) live += bytes.size();
    EXPECT_EQ(s->count(), expected.size());
    EXPECT_EQ(s->live_bytes(), live);
    for (const auto& [id, bytes] : expected) ASSERT_EQ(s->get(id).value(), bytes) << id;
    if (!disk_first) continue;
    EXPECT_EQ(stdfs::file_size(dir / "c.bdat"), kMark + record_bytes);
    ASSERT_TRUE(s->persist());
    s.reset();
    auto again = must(BTreeStorage::open("c", dir.path(), nullptr));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->count(), expected.size());
    for (const auto& [id, bytes] : expected) ASSERT_EQ(again->get(id).value(), bytes) << id;
  }
}

// A deletion mark that cannot be written fails the removal: the document
// stays readable and is still there after a reopen, rather than being gone
// from memory only and coming back at the next open. The child process makes
// the record file refuse pwrite(2), which deletion marks use.
TEST(BTreeStorage, DiskFirstFailedDeletionMarkKeepsTheDocument) {
  TempDir dir;
  const Bytes a = doc(1, "kept"), b = doc(2, "other");
  {
    auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts(false)));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->insert(1, a));
    ASSERT_TRUE(s->insert(2, b));
    ASSERT_TRUE(s->persist());
  }
  const Bytes file_before = read_all(dir / "c.bdat");

  const std::string failure = failure_in_child([&]() -> std::string {
    auto opened = BTreeStorage::open("c", dir.path(), nullptr);
    if (!opened) return opened.error().to_string();
    auto& s = *opened;
    if (!fail_pwrite_on(fds_open_on(dir / "c.bdat"))) return kNoSeccomp;
    auto r = s->remove(1);
    if (r) return "failed deletion mark reported as success";
    if (r.error().to_string() != "io error: Input/output error (os error 5)") {
      return "remove: " + r.error().to_string();
    }
    if (s->get(1).value() != a) return "document no longer readable";
    if (!s->contains_key(1) || s->count() != 2) return "id left the location map";
    if (s->live_bytes() != a.size() + b.size()) return "live bytes changed";
    if (walk(*s).size() != 2) return "walk misses the document";
    // No mark is owed: the document's record is its current one.
    if (auto p = s->persist(); !p) return "persist: " + p.error().to_string();
    return "";
  });
  if (failure == kNoSeccomp) GTEST_SKIP() << failure;
  ASSERT_EQ(failure, "");
  EXPECT_EQ(read_all(dir / "c.bdat"), file_before);

  auto s = must(BTreeStorage::open("c", dir.path(), nullptr));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 2u);
  EXPECT_EQ(s->get(1).value(), a);
  // Once the file takes writes again the removal goes through, and lasts.
  auto r = s->remove(1);
  ASSERT_TRUE(r) << r.error().to_string();
  s.reset();
  s = must(BTreeStorage::open("c", dir.path(), nullptr));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 1u);
  EXPECT_EQ(s->get(1).value(), std::nullopt);
  EXPECT_EQ(s->get(2).value(), b);
}

// An update leaves the replaced record live on disk until the next persist
// marks it: removing the id must mark it first, or the older value would come
// back at the next open; when that mark fails, so does the removal.
TEST(BTreeStorage, DiskFirstUnmarkedReplacedRecordBlocksRemovalUntilMarked) {
  TempDir dir;
  const Bytes older = doc(3, "older"), newer = doc(3, "newer");
  {
    auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts(false)));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->insert(3, older));
    ASSERT_TRUE(s->persist());
  }

  const std::string failure = failure_in_child([&]() -> std::string {
    auto opened = BTreeStorage::open("c", dir.path(), nullptr);
    if (!opened) return opened.error().to_string();
    auto& s = *opened;
    if (!fail_pwrite_on(fds_open_on(dir / "c.bdat"))) return kNoSeccomp;
    if (auto r = s->insert(3, newer); !r) return "update: " + r.error().to_string();
    if (s->get(3).value() != newer || s->live_bytes() != newer.size()) return "update not applied";
    auto r = s->remove(3);
    if (r) return "removal with the replaced record unmarked reported as success";
    if (r.error().to_string() != "io error: Input/output error (os error 5)") {
      return "remove: " + r.error().to_string();
    }
    if (s->get(3).value() != newer || s->count() != 1) return "document no longer readable";
    if (s->live_bytes() != newer.size()) return "live bytes changed";
    // The owed mark fails again; the file is flushed all the same.
    auto p = s->persist();
    if (p) return "persist with a mark owed reported as success";
    if (p.error().to_string() != "io error: Input/output error (os error 5)") {
      return "persist: " + p.error().to_string();
    }
    return "";
  });
  if (failure == kNoSeccomp) GTEST_SKIP() << failure;
  ASSERT_EQ(failure, "");

  // The mark at 0, older, the first persist's mark, newer, the failed
  // persist's mark (written: only the deletion mark failed).
  const std::uint64_t second = kMark + 5 + older.size() + kMark;
  Bytes file = read_all(dir / "c.bdat");
  ASSERT_EQ(file.size(), second + 5 + newer.size() + kMark);
  EXPECT_EQ(file[kMark], 0x00);  // the replaced record, still live
  EXPECT_EQ(file[second], 0x00);

  auto s = must(BTreeStorage::open("c", dir.path(), nullptr));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 1u);
  EXPECT_EQ(s->get(3).value(), newer);
  auto r = s->remove(3);
  ASSERT_TRUE(r) << r.error().to_string();
  file = read_all(dir / "c.bdat");
  EXPECT_EQ(file[kMark], 0x01);
  EXPECT_EQ(file[second], 0x01);
  s.reset();
  s = must(BTreeStorage::open("c", dir.path(), nullptr));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 0u);
  EXPECT_EQ(s->get(3).value(), std::nullopt);
}

// Two live records of one id found at open (a mark that never reached the
// disk): the earlier one is owed a mark. Removal makes it, persist makes it,
// and a compaction, which leaves it behind, forgets it, so that no mark lands
// on the compacted file at the old offset.
TEST(BTreeStorage, DiskFirstDuplicateFoundAtOpenIsMarkedOrCompactedAway) {
  TempDir dir;
  const Bytes a = doc(4, "older"), b = doc(4, "newer!"), other = doc(5, "x");
  {
    auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts(false)));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->insert(4, a));
    ASSERT_TRUE(s->insert(4, b));
    ASSERT_TRUE(s->insert(5, other));
    ASSERT_TRUE(s->persist());
  }
  overwrite_at(dir / "c.bdat", kMark, Bytes{0x00});
  const Bytes duplicated = read_all(dir / "c.bdat");

  struct Case {
    const char* name;
    std::function<void(BTreeStorage&)> act;
    std::optional<Bytes> after_reopen;  // of id 4
    std::uint8_t first_state;           // state byte of the first record afterwards
  };
  const std::vector<Case> cases = {
      {"remove",
       [](BTreeStorage& s) {
         auto r = s.remove(4);
         ASSERT_TRUE(r) << r.error().to_string();
       },
       std::nullopt, 0x01},
      {"persist", [](BTreeStorage& s) { ASSERT_TRUE(s.persist()); }, b, 0x01},
      // The compacted file starts with a live record of id 5 or id 4.
      {"compact then persist",
       [](BTreeStorage& s) {
         ASSERT_TRUE(s.compact());
         ASSERT_TRUE(s.persist());
       },
       b, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(dir / "c.bdat", duplicated);
    // The account, written once the mark was flushed, refuses a file whose
    // mark is gone: the open without it is the one under test.
    stdfs::remove(dir / "c.acct");
    auto s = must(BTreeStorage::open("c", dir.path(), nullptr));
    ASSERT_TRUE(s);
    c.act(*s);
    EXPECT_EQ(read_all(dir / "c.bdat").at(kMark), c.first_state);
    s.reset();
    s = must(BTreeStorage::open("c", dir.path(), nullptr));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get(4).value(), c.after_reopen);
    EXPECT_EQ(s->get(5).value(), other);
  }
}

TEST(BTreeStorage, DiskFirstCompactShrinksAndKeepsEveryDocument) {
  TempDir dir;
  auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts()));
  ASSERT_TRUE(s);
  for (int round = 0; round < 4; ++round) {
    for (std::uint64_t id = 1; id <= 100; ++id) {
      ASSERT_TRUE(s->insert(id, doc(id, std::to_string(round) + std::string(id, 'k'))));
    }
  }
  for (std::uint64_t id = 91; id <= 100; ++id) ASSERT_TRUE(s->remove(id));
  write_all(dir / "c.bdat.compact", bytes_of("stale leftover"));
  const std::uint64_t live = s->live_bytes();
  const std::uint64_t size_before = stdfs::file_size(dir / "c.bdat");

  auto c = s->compact();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->bytes_before, size_before);
  EXPECT_LT(c->bytes_after, c->bytes_before);
  EXPECT_EQ(c->bytes_after, stdfs::file_size(dir / "c.bdat"));
  EXPECT_EQ(c->bytes_after, live + 5 * 90 + 2 * kMark);
  EXPECT_EQ(s->live_bytes(), live);
  EXPECT_FALSE(stdfs::exists(dir / "c.bdat.compact"));
  EXPECT_EQ(s->count(), 90u);
  for (std::uint64_t id = 1; id <= 90; ++id) EXPECT_EQ(s->get(id).value(), doc(id, "3" + std::string(id, 'k')));

  auto again = s->compact();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes_before, again->bytes_after);
  EXPECT_EQ(again->bytes_after, c->bytes_after);

  // Writes after a compaction go to the compacted file and survive a reopen.
  ASSERT_TRUE(s->insert(200, doc(200, "post")));
  ASSERT_TRUE(s->persist());
  s.reset();
  auto reopened = must(BTreeStorage::open("c", dir.path(), nullptr));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->count(), 91u);
  EXPECT_EQ(reopened->get(200).value(), doc(200, "post"));
  EXPECT_EQ(reopened->get(5).value(), doc(5, "3" + std::string(5, 'k')));
}

TEST(BTreeStorage, DiskFirstWithKeySealsRecordsAndCompacts) {
  TempDir dir;
  const auto key = key_of(0x5a);
  {
    auto s = must(BTreeStorage::open_with_options("c", dir.path(), key, disk_opts()));
    ASSERT_TRUE(s);
    for (std::uint64_t id = 1; id <= 10; ++id) ASSERT_TRUE(s->insert(id, doc(id, "sealed")));
    ASSERT_TRUE(s->insert(1, doc(1, "replaced")));
    ASSERT_TRUE(s->compact());
  }
  const Bytes file = read_all(dir / "c.bdat");
  EXPECT_EQ(std::search(file.begin(), file.end(), std::begin("sealed"), std::end("sealed") - 1),
            file.end());
  auto s = must(BTreeStorage::open("c", dir.path(), key));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 10u);
  EXPECT_EQ(s->get(1).value(), doc(1, "replaced"));
  EXPECT_EQ(s->get(10).value(), doc(10, "sealed"));
}

// ---- walks, in every mode -------------------------------------------------

enum class Mode { Memory, DiskFirst, DiskFirstFlushed };

std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::Memory: return "Memory";
    case Mode::DiskFirst: return "DiskFirst";
    case Mode::DiskFirstFlushed: return "DiskFirstFlushed";
  }
  return "?";
}

class BTreeStorageWalk : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    store_ = must(BTreeStorage::open_with_options(
        "c", dir_.path(), nullptr, GetParam() == Mode::Memory ? memory_opts() : disk_opts()));
    ASSERT_TRUE(store_);
  }
  // Flushes the record file so that reads come from the mapping.
  void settle() {
    if (GetParam() == Mode::DiskFirstFlushed) {
      ASSERT_TRUE(store_->persist());
    }
  }
  void fill(std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t id = first; id <= last; ++id) {
      ASSERT_TRUE(store_->insert(id, doc(id, "v" + std::to_string(id))));
    }
    settle();
  }

  TempDir dir_;
  std::unique_ptr<BTreeStorage> store_;
};

INSTANTIATE_TEST_SUITE_P(Modes, BTreeStorageWalk,
                         ::testing::Values(Mode::Memory, Mode::DiskFirst, Mode::DiskFirstFlushed),
                         mode_name);

TEST_P(BTreeStorageWalk, EmptyStoreCallsNoVisitor) {
  auto never = [](std::uint64_t, ByteView) -> Result<bool> {
    ADD_FAILURE();
    return true;
  };
  EXPECT_TRUE(store_->scan_all_while(never));
  EXPECT_TRUE(store_->scan_bytes_while(never));
  store_->scan_keys([](std::uint64_t) { ADD_FAILURE(); });
  EXPECT_TRUE(store_->values_as_slices().value().empty());
  EXPECT_TRUE(store_->for_each_value([](std::uint64_t, ByteView) { ADD_FAILURE(); }));
}

TEST_P(BTreeStorageWalk, AscendingWalksAndStops) {
  for (std::uint64_t id : {40, 7, 1000000, 3, 12}) {
    ASSERT_TRUE(store_->insert(id, doc(id, "v")));
  }
  settle();
  const auto all = walk(*store_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, b] : all) {
    ids.push_back(id);
    EXPECT_EQ(b, doc(id, "v"));
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 7, 12, 40, 1000000}));

  std::vector<std::uint64_t> seen;
  auto first_only = [&](std::uint64_t id, ByteView) -> Result<bool> {
    seen.push_back(id);
    return false;
  };
  EXPECT_TRUE(store_->scan_all_while(first_only));
  EXPECT_TRUE(store_->scan_bytes_while(first_only));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 3}));

  int calls = 0;
  auto st = store_->scan_bytes_while([&](std::uint64_t id, ByteView) -> Result<bool> {
    ++calls;
    if (id == 12) return fail(Error::UniqueViolation("name"));
    return true;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::UniqueViolation("name"));
  EXPECT_EQ(calls, 3);
}

TEST_P(BTreeStorageWalk, KeysValuesAndStreamingSeeEveryRecord) {
  fill(1, 1000);
  std::vector<std::uint64_t> keys;
  store_->scan_keys([&](std::uint64_t id) { keys.push_back(id); });
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), 1000u);
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(keys[i], i + 1);

  std::vector<Bytes> values = store_->values_as_slices().value();
  std::vector<Bytes> expect;
  for (std::uint64_t id = 1; id <= 1000; ++id) expect.push_back(doc(id, "v" + std::to_string(id)));
  std::sort(values.begin(), values.end());
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(values, expect);

  std::set<std::uint64_t> streamed;
  EXPECT_TRUE(store_->for_each_value([&](std::uint64_t id, ByteView b) {
    EXPECT_EQ(Bytes(b.begin(), b.end()), doc(id, "v" + std::to_string(id)));
    EXPECT_TRUE(streamed.insert(id).second);
  }));
  EXPECT_EQ(streamed.size(), 1000u);
}

TEST_P(BTreeStorageWalk, PartsVisitEveryRecordOnceInKeyOrder) {
  fill(1, 500);
  std::vector<std::uint64_t> keys;
  store_->scan_keys([&](std::uint64_t id) { keys.push_back(id); });
  std::vector<std::uint64_t> parts;
  for (std::size_t p = 0; p < BTreeStorage::kScanParts; ++p) {
    ASSERT_TRUE(store_->scan_part(p, [&](std::uint64_t id, ByteView b) {
      EXPECT_EQ(Bytes(b.begin(), b.end()), doc(id, "v" + std::to_string(id)));
      parts.push_back(id);
    }));
  }
  EXPECT_EQ(parts, keys);

  const std::map<std::uint64_t, Bytes> pieces = parallel_walk(*store_);
  ASSERT_EQ(pieces.size(), 500u);
  for (const auto& [id, b] : pieces) EXPECT_EQ(b, doc(id, "v" + std::to_string(id)));
}

// Disk-first pieces are stretches of the record file, each read front to
// back, whether the file holds the records in id order or not; every mode
// visits each record once with its latest bytes.
TEST_P(BTreeStorageWalk, PiecesFollowTheRecordFile) {
  fill(1, 300);
  std::vector<std::uint64_t> file_order;
  for (std::uint64_t id = 1; id <= 300; ++id) file_order.push_back(id);
  std::map<std::uint64_t, Bytes> expect;
  for (std::uint64_t id = 1; id <= 300; ++id) expect[id] = doc(id, "v" + std::to_string(id));
  auto check = [&] {
    std::vector<std::uint64_t> seen;
    EXPECT_EQ(parallel_walk(*store_, &seen), expect);
    if (GetParam() != Mode::Memory) {
      EXPECT_EQ(seen, file_order);
    }
  };
  check();

  // Ids appended in descending order, then two early ids replaced: the
  // file no longer holds the records in id order.
  for (std::uint64_t id = 400; id > 300; --id) {
    ASSERT_TRUE(store_->insert(id, doc(id, "late")));
    file_order.push_back(id);
    expect[id] = doc(id, "late");
  }
  for (const std::uint64_t id : {5, 150}) {
    ASSERT_TRUE(store_->insert(id, doc(id, "replaced")));
    std::erase(file_order, id);
    file_order.push_back(id);
    expect[id] = doc(id, "replaced");
  }
  settle();
  check();
}

// Changes made while a walk runs (from another thread): the walk visits the
// records as they stood when it began, in both modes.
TEST_P(BTreeStorageWalk, WritesDuringAnAscendingWalk) {
  fill(1, 6);
  std::vector<std::pair<std::uint64_t, Bytes>> seen;
  ASSERT_TRUE(store_->scan_all_while([&](std::uint64_t id, ByteView b) -> Result<bool> {
    if (id == 1) {
      std::thread writer([&] {
        ASSERT_TRUE(store_->insert(3, doc(3, "updated")));
        ASSERT_TRUE(store_->remove(4));
        ASSERT_TRUE(store_->insert(5, doc(5, "updated")));
        ASSERT_TRUE(store_->insert(99, doc(99, "new")));
      });
      writer.join();
    }
    seen.emplace_back(id, Bytes(b.begin(), b.end()));
    return true;
  }));
  const std::vector<std::pair<std::uint64_t, Bytes>> want = {
      {1, doc(1, "v1")}, {2, doc(2, "v2")}, {3, doc(3, "v3")},
      {4, doc(4, "v4")}, {5, doc(5, "v5")}, {6, doc(6, "v6")}};
  EXPECT_EQ(seen, want);
}

// A snapshot keeps the bytes it was taken with through replacements,
// removals and (disk-first) a compaction, and its visitor may write to the
// store; the replaced value handed back by a memory-mode write is intact.
TEST_P(BTreeStorageWalk, SnapshotKeepsItsBytesThroughWrites) {
  fill(1, 50);
  ASSERT_TRUE(store_->remove(20));  // a hole in the dense ids
  settle();
  BTreeStorage::RecordSnapshot snap = store_->ordered_records();
  ASSERT_EQ(snap.size(), 49u);
  auto replaced = store_->insert(7, doc(7, "seven"));
  ASSERT_TRUE(replaced);
  if (GetParam() == Mode::Memory) {
    EXPECT_EQ(*replaced, doc(7, "v7"));
  }
  ASSERT_TRUE(store_->remove(8));
  if (GetParam() != Mode::Memory) {
    ASSERT_TRUE(store_->compact());
  }
  const BTreeStorage::RecordSnapshot moved = std::move(snap);
  // Ranges visited in turn give the whole walk; the visitor writes freely.
  std::vector<std::uint64_t> ids;
  for (std::size_t at = 0; at < moved.size(); at += 10) {
    ASSERT_TRUE(moved.visit(at, at + 10, [&](std::uint64_t id, ByteView b) -> Result<bool> {
      EXPECT_EQ(Bytes(b.begin(), b.end()), doc(id, "v" + std::to_string(id)));
      EXPECT_EQ(moved.id(ids.size()), id);
      ids.push_back(id);
      HALDEN_CHECK(store_->insert(id, doc(id, "again")));
      return true;
    }));
  }
  std::vector<std::uint64_t> want;
  for (std::uint64_t id = 1; id <= 50; ++id) {
    if (id != 20) want.push_back(id);
  }
  EXPECT_EQ(ids, want);
  EXPECT_EQ(store_->get(9).value(), doc(9, "again"));
}

// Walks one after another, each after a different kind of change (the
// first and a repeat after none): every walk sees the store as it is then.
TEST_P(BTreeStorageWalk, EachWalkSeesTheChangesBeforeIt) {
  fill(1, 30);
  std::map<std::uint64_t, Bytes> want;
  for (std::uint64_t id = 1; id <= 30; ++id) want[id] = doc(id, "v" + std::to_string(id));
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"none", [] {}},
      {"none again", [] {}},
      {"insert", [&] { ASSERT_TRUE(store_->insert(31, want[31] = doc(31, "new"))); }},
      {"replace", [&] { ASSERT_TRUE(store_->insert(5, want[5] = doc(5, "replaced"))); }},
      {"remove",
       [&] {
         ASSERT_TRUE(store_->remove(9));
         want.erase(9);
       }},
      {"compact", [&] { ASSERT_TRUE(store_->compact()); }},
      {"replace after compact", [&] { ASSERT_TRUE(store_->insert(1, want[1] = doc(1, "one"))); }},
      {"none after the replace", [] {}},
      // Every record replaced with a longer value, three times over: memory
      // mode moves the live values to fresh chunks and drops the ones the
      // walks before viewed.
      {"every record replaced",
       [&] {
         for (const std::string tag : {"long-a", "long-b", "long-c"}) {
           for (auto& [id, bytes] : want) {
             ASSERT_TRUE(store_->insert(id, bytes = doc(id, tag + std::string(200, 'x'))));
           }
         }
       }},
      {"a batch",
       [&] {
         std::vector<std::pair<std::uint64_t, Bytes>> batch;
         for (std::uint64_t id = 2; id <= 40; id += 2)
           batch.emplace_back(id, want[id] = doc(id, "batch"));
         ASSERT_TRUE(store_->insert_many(batch, {}));
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    settle();
    const auto all = walk(*store_);
    const std::map<std::uint64_t, Bytes> seen(all.begin(), all.end());
    EXPECT_EQ(seen, want);
    ASSERT_EQ(all.size(), want.size());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
  }
}

// A skip lands where a visit from the start would be after handing out that
// many records, whether the records are read for it or already known.
TEST_P(BTreeStorageWalk, SkipLandsWhereAVisitWouldBe) {
  fill(1, 300);
  for (std::uint64_t id = 7; id <= 300; id += 29) ASSERT_TRUE(store_->remove(id));
  settle();
  const auto all = walk(*store_);
  for (int round = 0; round < 2; ++round) {
    const BTreeStorage::RecordSnapshot snap = store_->ordered_records();
    for (const std::uint64_t n : {0u, 1u, 63u, 64u, 65u, 128u, 200u, 289u, 290u, 1000u}) {
      std::uint64_t next = 0;
      ASSERT_TRUE(
          snap.visit(*snap.skip(n), snap.size(), [&](std::uint64_t id, ByteView) -> Result<bool> {
            next = id;
            return false;
          }));
      EXPECT_EQ(next, n < all.size() ? all[n].first : 0) << "round " << round << " skip " << n;
      // From the end: the record below the answer is the next one down.
      std::uint64_t below = 0;
      for (std::size_t at = *snap.skip_back(n); at > 0 && below == 0; --at) {
        ASSERT_TRUE(snap.visit(at - 1, at, [&](std::uint64_t id, ByteView) -> Result<bool> {
          below = id;
          return true;
        }));
      }
      EXPECT_EQ(below, n < all.size() ? all[all.size() - 1 - n].first : 0)
          << "round " << round << " skip back " << n;
    }
  }
}

TEST_P(BTreeStorageWalk, ReadEachInTheOrderGiven) {
  fill(1, 20);
  const std::vector<std::uint64_t> ids = {12, 3, 77, 3, 20, 5};
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(store_->read_each_while(ids, [&](std::uint64_t id, ByteView b) -> Result<bool> {
    EXPECT_EQ(Bytes(b.begin(), b.end()), doc(id, "v" + std::to_string(id)));
    seen.push_back(id);
    HALDEN_CHECK(store_->remove(id + 1));  // the visitor may write
    return id != 20;
  }));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{12, 3, 3, 20}));
  auto st = store_->read_each_while(ids, [](std::uint64_t, ByteView) -> Result<bool> {
    return fail(Error::UniqueViolation("name"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::UniqueViolation("name"));
}

// The disk-first modes alone.
class BTreeStorageDiskWalk : public BTreeStorageWalk {};

INSTANTIATE_TEST_SUITE_P(DiskModes, BTreeStorageDiskWalk,
                         ::testing::Values(Mode::DiskFirst, Mode::DiskFirstFlushed), mode_name);

TEST_P(BTreeStorageDiskWalk, StreamsInFileOrder) {
  fill(1, 5);
  ASSERT_TRUE(store_->insert(2, doc(2, "last")));
  settle();
  std::vector<std::uint64_t> order;
  ASSERT_TRUE(store_->for_each_value([&](std::uint64_t id, ByteView) { order.push_back(id); }));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 4, 5, 2}));
}

// A record whose compressed payload no longer decompresses: the ascending
// walks pass it over, the copies leave it out, and streaming stops at it
// after the records that precede it in the file.
TEST_P(BTreeStorageDiskWalk, UnreadableRecord) {
  std::uint64_t offset = 0, damaged_at = 0;
  std::uint32_t damaged_len = 0;
  for (std::uint64_t id = 1; id <= 5; ++id) {
    const Bytes d = doc(id, std::string(id == 3 ? 1000 : 1, 'a'));
    ASSERT_TRUE(store_->insert(id, d));
    const std::uint64_t file_len = stdfs::file_size(dir_ / "c.bdat");
    if (id == 3) {
      damaged_at = offset;
      damaged_len = static_cast<std::uint32_t>(file_len - offset - 5);
    }
    offset = file_len;
  }
  settle();
  // The third record is a zstd frame; wipe everything after its magic.
  const Bytes head = read_all(dir_ / "c.bdat");
  ASSERT_EQ(le::load<std::uint32_t>(head.data() + damaged_at + 5), Storage::kZstdMagic);
  overwrite_at(dir_ / "c.bdat", damaged_at + 9, Bytes(damaged_len - 4, 0xff));
  ASSERT_EQ(store_->get(3).value(), std::nullopt);

  std::vector<std::uint64_t> ids;
  for (const auto& [id, b] : walk(*store_)) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 4, 5}));
  EXPECT_EQ(store_->values_as_slices().value().size(), 4u);
  // A skip counts only the records a walk hands out, the first time and
  // again once the readable ones are known.
  for (int round = 0; round < 2; ++round) {
    const BTreeStorage::RecordSnapshot snap = store_->ordered_records();
    for (const auto& [n, id_after] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1}, {1, 2}, {2, 4}, {3, 5}, {4, 0}, {9, 0}}) {
      const std::size_t at = *snap.skip(n);
      std::uint64_t next = 0;
      ASSERT_TRUE(snap.visit(at, snap.size(), [&](std::uint64_t id, ByteView) -> Result<bool> {
        next = id;
        return false;
      }));
      EXPECT_EQ(next, id_after) << "round " << round << " skip " << n;
    }
    // From the end, the damaged record is passed over as well: 5, 4, 2, 1.
    for (const auto& [n, id_below] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 5}, {1, 4}, {2, 2}, {3, 1}, {4, 0}}) {
      std::uint64_t below = 0;
      for (std::size_t at = *snap.skip_back(n); at > 0 && below == 0; --at) {
        ASSERT_TRUE(snap.visit(at - 1, at, [&](std::uint64_t id, ByteView) -> Result<bool> {
          below = id;
          return true;
        }));
      }
      EXPECT_EQ(below, id_below) << "round " << round << " skip back " << n;
    }
  }
  // The parallel walks pass it over too, and go on behind it.
  std::set<std::uint64_t> in_parts;
  for (std::size_t p = 0; p < BTreeStorage::kScanParts; ++p) {
    ASSERT_TRUE(store_->scan_part(p, [&](std::uint64_t id, ByteView) { in_parts.insert(id); }));
  }
  EXPECT_EQ(in_parts, (std::set<std::uint64_t>{1, 2, 4, 5}));
  std::set<std::uint64_t> in_pieces;
  for (const auto& [id, b] : parallel_walk(*store_)) in_pieces.insert(id);
  EXPECT_EQ(in_pieces, (std::set<std::uint64_t>{1, 2, 4, 5}));

  std::vector<std::uint64_t> streamed;
  auto st = store_->for_each_value([&](std::uint64_t id, ByteView) { streamed.push_back(id); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  EXPECT_EQ(st.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(streamed, (std::vector<std::uint64_t>{1, 2}));
}

// The ways a walk reads a snapshot: each gives the ids it was handed, in its
// order, or the walk's error. 200 records.
struct SnapshotPath {
  const char* name;
  std::function<Result<std::vector<std::uint64_t>>(const BTreeStorage::RecordSnapshot&)> walk;
  std::vector<std::uint64_t> want;
};

std::vector<std::uint64_t> ids_between(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> ids;
  if (from <= to) {
    for (std::uint64_t id = from; id <= to; ++id) ids.push_back(id);
  } else {
    for (std::uint64_t id = from; id >= to; --id) ids.push_back(id);
  }
  return ids;
}

std::vector<SnapshotPath> snapshot_paths() {
  using Snap = BTreeStorage::RecordSnapshot;
  using Ids = std::vector<std::uint64_t>;
  // The row of `walk(snapshot, visitor)`, its visitor taking each record.
  const auto row = [](auto walk) {
    return [walk](const Snap& s) -> Result<Ids> {
      Ids ids;
      HALDEN_CHECK(walk(s, [&](std::uint64_t id, ByteView b) -> Result<bool> {
        EXPECT_EQ(Bytes(b.begin(), b.end()), doc(id, "v" + std::to_string(id)));
        ids.push_back(id);
        return true;
      }));
      return ids;
    };
  };
  using Visitor = BTreeStorage::WhileVisitor;
  return {
      {"visit", row([](const Snap& s, Visitor v) { return s.visit(0, s.size(), v); }),
       ids_between(1, 200)},
      {"visit back", row([](const Snap& s, Visitor v) { return s.visit_back(0, s.size(), v); }),
       ids_between(200, 1)},
      {"skip, then visit",
       row([](const Snap& s, Visitor v) -> Status {
         return s.visit(HALDEN_TRY(s.skip(150)), s.size(), v);
       }),
       ids_between(151, 200)},
      {"skip back, then visit back",
       row([](const Snap& s, Visitor v) -> Status {
         return s.visit_back(0, HALDEN_TRY(s.skip_back(150)), v);
       }),
       ids_between(50, 1)},
      {"ranges on four threads",
       row([](const Snap& s, Visitor v) -> Status {
         // Each range into its own list, put together in order afterwards.
         std::array<std::vector<std::pair<std::uint64_t, Bytes>>, 4> parts;
         std::array<Status, 4> walked;
         std::vector<std::thread> threads;
         const std::size_t n = s.size();
         for (std::size_t t = 0; t < 4; ++t) {
           threads.emplace_back([&, t] {
             walked[t] = s.visit(n * t / 4, n * (t + 1) / 4,
                                 [&](std::uint64_t id, ByteView b) -> Result<bool> {
                                   parts[t].emplace_back(id, Bytes(b.begin(), b.end()));
                                   return true;
                                 });
           });
         }
         for (std::thread& t : threads) t.join();
         for (std::size_t t = 0; t < 4; ++t) {
           HALDEN_CHECK(std::move(walked[t]));
           for (const auto& [id, b] : parts[t]) HALDEN_CHECK(v(id, b));
         }
         return {};
       }),
       ids_between(1, 200)},
  };
}

// Four other disk-first stores in one folder. With the cache's bound at 3,
// a write to each closes every file not in use meanwhile.
struct OtherStores {
  explicit OtherStores(const stdfs::path& dir) {
    for (int i = 0; i < 4; ++i) {
      stores.push_back(must(BTreeStorage::open_with_options("other" + std::to_string(i), dir,
                                                            nullptr, disk_opts())));
    }
  }
  void write() {
    for (const auto& s : stores) {
      if (s) {
        EXPECT_TRUE(s->insert(1, doc(1, "other")));
      }
    }
  }
  std::vector<std::unique_ptr<BTreeStorage>> stores;
};

// A snapshot taken before a compaction reads every record after it, by every
// path, while the cache of open files (bound 3) closes files to make room:
// the replaced file keeps its descriptor, though its name is the compacted
// file's by then. Half the records lie in the map; the other half (written
// since the last flush) are read by position.
TEST_P(BTreeStorageDiskWalk, ASnapshotReadsEveryRecordAfterACompaction) {
  const test::OpenFilesBound bound(3);
  fill(1, 100);
  ASSERT_TRUE(store_->persist());
  OtherStores others(dir_.path());
  for (const SnapshotPath& path : snapshot_paths()) {
    SCOPED_TRACE(path.name);
    for (std::uint64_t id = 101; id <= 200; ++id) {
      ASSERT_TRUE(store_->insert(id, doc(id, "v" + std::to_string(id))));
    }
    const BTreeStorage::RecordSnapshot snap = store_->ordered_records();
    ASSERT_TRUE(store_->compact());
    others.write();
    const Result<std::vector<std::uint64_t>> seen = path.walk(snap);
    ASSERT_TRUE(seen) << seen.error().to_string();
    EXPECT_EQ(*seen, path.want);
  }
}

// A compaction whose reopen of the renamed file fails goes on serving from
// the file it wrote, though the name it was opened under is gone: the file
// keeps its descriptor while the cache (bound 3) closes others for room.
TEST_P(BTreeStorageDiskWalk, AFailedReopenAfterACompactionKeepsServingTheCompactedFile) {
  const test::OpenFilesBound bound(3);
  test::FailingFileSystem disk("c.bdat");
  fs::UseFileSystem use(disk);
  store_.reset();
  store_ = must(BTreeStorage::open_with_options("c", dir_.path(), nullptr, disk_opts()));
  ASSERT_TRUE(store_);
  fill(1, 100);
  ASSERT_TRUE(store_->persist());  // every record in the map: the copy reads none by position
  disk.fail_reads_from = 0;        // the reopen of the renamed file cannot read it
  ASSERT_FALSE(store_->compact());
  disk.fail_reads_from = UINT64_MAX;
  EXPECT_FALSE(stdfs::exists(dir_ / "c.bdat.compact"));
  OtherStores others(dir_.path());
  others.write();
  for (std::uint64_t id = 1; id <= 100; ++id) {
    EXPECT_EQ(store_->get(id).value(), doc(id, "v" + std::to_string(id))) << id;
  }
  ASSERT_TRUE(store_->insert(101, doc(101, "v101")));
  others.write();
  EXPECT_EQ(walk(*store_).size(), 101u);
}

// A record file that cannot be read fails every walk, rather than passing
// its records over as damaged ones: here another file took its name behind
// the store's back while the cache had it closed.
TEST_P(BTreeStorageDiskWalk, AWalkThatCannotReadItsFileFails) {
  const test::OpenFilesBound bound(3);
  fill(1, 100);
  ASSERT_TRUE(store_->persist());
  for (std::uint64_t id = 101; id <= 200; ++id) {
    ASSERT_TRUE(store_->insert(id, doc(id, "v" + std::to_string(id))));
  }
  const BTreeStorage::RecordSnapshot snap = store_->ordered_records();
  OtherStores others(dir_.path());
  others.write();
  const stdfs::path file = dir_ / "c.bdat";
  stdfs::copy_file(file, dir_ / "c.bdat.copy");
  stdfs::rename(dir_ / "c.bdat.copy", file);
  const std::string refused = "another file has taken its place since it was opened";
  for (const SnapshotPath& path : snapshot_paths()) {
    SCOPED_TRACE(path.name);
    const Result<std::vector<std::uint64_t>> seen = path.walk(snap);
    ASSERT_FALSE(seen);
    EXPECT_THAT(seen.error().to_string(), HasSubstr(refused));
  }
  // The walks that read the store's file as it stands fail alike.
  const auto none = [](std::uint64_t, ByteView) -> Result<bool> { return true; };
  Status st = store_->scan_all_while(none);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().to_string(), HasSubstr(refused));
  const std::vector<std::uint64_t> ids = ids_between(1, 200);
  st = store_->read_each_while(ids, none);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().to_string(), HasSubstr(refused));
  bool part_failed = false;
  for (std::size_t p = 0; p < BTreeStorage::kScanParts; ++p) {
    part_failed |= !store_->scan_part(p, [](std::uint64_t, ByteView) {});
  }
  EXPECT_TRUE(part_failed);
  auto one_thread = [](std::size_t n, FunctionRef<void(std::size_t)> piece) {
    for (std::size_t k = 0; k < n; ++k) piece(k);
  };
  st = store_->scan_parallel(one_thread, [](std::size_t, std::uint64_t, ByteView) {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().to_string(), HasSubstr(refused));
  // So do the reads of one record and of every value: a record that is
  // there is never reported missing, nor left out.
  const Result<std::optional<Bytes>> one = store_->get(150);
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().to_string(), AllOf(HasSubstr(refused), HasSubstr(file.string())));
  const Result<std::vector<Bytes>> values = store_->values_as_slices();
  ASSERT_FALSE(values);
  EXPECT_THAT(values.error().to_string(), HasSubstr(refused));
  // An id that is not stored is still simply missing.
  const Result<std::optional<Bytes>> absent = store_->get(999);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// Walks of every kind overlap inserts, replacements and removals (and, in
// disk-first mode, flushes and compactions). Documents nobody touches are
// always seen with their bytes; the ascending walks stay ascending. Meant to
// run under the sanitizers.
TEST_P(BTreeStorageWalk, ConcurrentWalksAndWriters) {
  constexpr std::uint64_t kStable = 300;
  fill(1, kStable);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      const std::uint64_t base = 10000 * (w + 1);
      for (std::uint64_t i = 0; !stop.load(); ++i) {
        const std::uint64_t id = base + i % 200;
        if (i % 4 == 3) {
          ASSERT_TRUE(store_->remove(id));
        } else {
          ASSERT_TRUE(store_->insert(id, doc(id, std::string(i % 50, 'w'))));
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      ASSERT_TRUE(store_->persist());
      if (GetParam() != Mode::Memory) {
        ASSERT_TRUE(store_->compact());
      }
    }
  });

  for (int round = 0; round < 15; ++round) {
    std::uint64_t prev = 0, stable_seen = 0;
    ASSERT_TRUE(store_->scan_all_while([&](std::uint64_t id, ByteView b) -> Result<bool> {
      EXPECT_GT(id, prev);
      prev = id;
      if (id <= kStable) {
        ++stable_seen;
        EXPECT_EQ(Bytes(b.begin(), b.end()), doc(id, "v" + std::to_string(id)));
      }
      return true;
    }));
    EXPECT_EQ(stable_seen, kStable);

    std::uint64_t keys = 0;
    store_->scan_keys([&](std::uint64_t id) { keys += id <= kStable; });
    EXPECT_EQ(keys, kStable);

    std::uint64_t streamed = 0;
    ASSERT_TRUE(store_->for_each_value([&](std::uint64_t id, ByteView b) {
      if (id <= kStable) {
        ++streamed;
        EXPECT_EQ(Bytes(b.begin(), b.end()), doc(id, "v" + std::to_string(id)));
      }
    }));
    EXPECT_EQ(streamed, kStable);
    std::uint64_t in_pieces = 0;
    for (const auto& [id, b] : parallel_walk(*store_)) {
      if (id <= kStable) {
        ++in_pieces;
        EXPECT_EQ(b, doc(id, "v" + std::to_string(id)));
      }
    }
    EXPECT_EQ(in_pieces, kStable);
    EXPECT_GE(store_->values_as_slices().value().size(), kStable);
    // One snapshot visited by two threads at once, and in-place point reads.
    const BTreeStorage::RecordSnapshot snap = store_->ordered_records();
    std::array<std::uint64_t, 2> halves{};
    std::array<std::thread, 2> visitors;
    for (std::size_t h = 0; h < 2; ++h) {
      visitors[h] = std::thread([&, h] {
        const std::size_t mid = snap.size() / 2;
        ASSERT_TRUE(snap.visit(h == 0 ? 0 : mid, h == 0 ? mid : snap.size(),
                               [&](std::uint64_t id, ByteView b) -> Result<bool> {
                                 if (id <= kStable) {
                                   ++halves[h];
                                   EXPECT_EQ(Bytes(b.begin(), b.end()),
                                             doc(id, "v" + std::to_string(id)));
                                 } else {
                                   EXPECT_GT(b.size(), 0u);
                                 }
                                 return true;
                               }));
      });
    }
    for (auto& v : visitors) v.join();
    EXPECT_EQ(halves[0] + halves[1], kStable);
    const std::vector<std::uint64_t> churn = {10001, 10002, 20003, 30004, 5};
    ASSERT_TRUE(store_->read_each_while(churn, [&](std::uint64_t id, ByteView b) -> Result<bool> {
      if (id == 5) {
        EXPECT_EQ(Bytes(b.begin(), b.end()), doc(5, "v5"));
      }
      return true;
    }));
    for (std::uint64_t id = 1; id <= kStable; id += 37) {
      EXPECT_EQ(store_->get(id).value(), doc(id, "v" + std::to_string(id)));
    }
  }
  stop = true;
  for (auto& t : threads) t.join();

  // The counter agrees with what the store holds.
  std::uint64_t sum = 0;
  if (GetParam() == Mode::Memory) {
    const std::vector<Bytes> values = store_->values_as_slices().value();
    for (const Bytes& v : values) sum += v.size();
    EXPECT_EQ(store_->live_bytes(), sum);
  }
  std::uint64_t n = 0;
  store_->scan_keys([&](std::uint64_t) { ++n; });
  EXPECT_EQ(store_->count(), n);
}

// ---- the backend lock ----

TEST(BTreeStorage, CompactionUnderAStreamOfReaders) {
  TempDir dir;
  auto s = must(BTreeStorage::open_with_options("c", dir.path(), nullptr, disk_opts()));
  ASSERT_TRUE(s);
  for (std::uint64_t id = 1; id <= 200; ++id) ASSERT_TRUE(s->insert(id, doc(id, "r")));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&, r] {
      for (std::uint64_t i = r; !stop.load(); ++i) {
        const std::uint64_t id = 1 + i % 200;
        EXPECT_EQ(s->get(id).value(), doc(id, "r"));
      }
    });
  }
  // Membership is answered without waiting for compaction, and never misses
  // a document while the locations are swapped.
  readers.emplace_back([&] {
    for (std::uint64_t i = 0; !stop.load(); ++i) {
      EXPECT_TRUE(s->contains_key(1 + i % 200));
      EXPECT_EQ(s->count(), 200u);
    }
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(s->insert(1, doc(1, "r")));
    auto c = s->compact();
    ASSERT_TRUE(c) << c.error().to_string();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(s->count(), 200u);
}

}  // namespace
}  // namespace halden
