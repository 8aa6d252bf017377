#include "storage/wal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <barrier>
#include <fcntl.h>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "engine/pitr.h"
#include "failing_fs.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::from_hex;
using test::read_all;
using test::TempDir;
using test::to_hex;
using test::write_all;

std::unique_ptr<Wal> open_wal(const stdfs::path& p,
                              std::shared_ptr<const EncryptionKey> key = nullptr) {
  auto r = Wal::open_with_encryption(p, std::move(key));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : nullptr;
}

Bytes doc_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The log's content up to its end; everything after it must be the zero tail.
Bytes log_content(const stdfs::path& p, Wal& wal) {
  Bytes all = read_all(p);
  const std::uint64_t end = wal.log_bytes();
  EXPECT_LE(end, all.size());
  EXPECT_TRUE(std::all_of(all.begin() + static_cast<long>(end), all.end(),
                          [](std::uint8_t b) { return b == 0; }));
  all.resize(end);
  return all;
}

// The scan of a log file, with what it printed on standard error.
struct ScanOutcome {
  std::vector<WalRecord> records;
  std::string err;
};

ScanOutcome scan_file(const stdfs::path& p) {
  auto wal = open_wal(p);
  testing::internal::CaptureStderr();
  auto r = wal->scan(UINT64_MAX);
  ScanOutcome out;
  out.err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.has_value());
  if (r) out.records = std::move(*r);
  return out;
}

// Header + Insert(doc 1, tx 0, 010203) + Delete(doc 2, tx 9), as a version 1
// log held one batch (no batch flag).
constexpr std::string_view kTwoEntryLog =
    "484c574101000000"                                  // "HLWA", version 1, reserved 0
    "0426c101" "14000000"                               // CRC, length 20
    "01" "0000000000000000" "0100000000000000" "010203" // insert, tx 0, doc 1, bytes
    "9aa32b05" "11000000"                               // CRC, length 17
    "03" "0900000000000000" "0200000000000000";         // delete, tx 9, doc 2

// The same batch as this version writes it: its first frame says that more
// of the batch follows.
constexpr std::string_view kTwoEntryBatch =
    "484c574102000000"                                  // "HLWA", version 2, reserved 0
    "12863934" "14000000"                               // CRC, length 20
    "41" "0000000000000000" "0100000000000000" "010203" // insert | batch flag, tx 0, doc 1
    "9aa32b05" "11000000"                               // CRC, length 17
    "03" "0900000000000000" "0200000000000000";         // delete, tx 9, doc 2 (closes)

TEST(WalTest, EmptyBatchLeavesNewFileEmpty) {
  TempDir dir;
  auto wal = open_wal(dir.path() / "sub" / "users.wal");
  ASSERT_TRUE(wal->append_entries_locked({}, true));
  EXPECT_EQ(stdfs::file_size(dir.path() / "sub" / "users.wal"), 0u);
  EXPECT_EQ(wal->written_count(), 0u);
  EXPECT_EQ(wal->header_state(), Wal::kNoHeader);
}

// The zero tail grows the file by its own size (in whole 64 KiB units,
// written behind the batch in the same write): the file's sizes as batches
// of about 40 KB arrive, nothing but zeros behind the log's end, and every
// batch read back.
TEST(WalTest, TheZeroTailGrowsTheFileByItsOwnSize) {
  TempDir dir;
  const stdfs::path p = dir.path() / "grow.wal";
  auto wal = open_wal(p);
  const Bytes doc(40000, 7);
  std::vector<std::uintmax_t> sizes;
  for (std::uint64_t id = 1; id <= 12; ++id) {
    const std::vector<WalEntry> batch{WalEntry::insert(id, 0, doc)};
    ASSERT_TRUE(wal->append_entries_locked(batch, false));
    if (sizes.empty() || sizes.back() != stdfs::file_size(p)) sizes.push_back(stdfs::file_size(p));
  }
  EXPECT_EQ(sizes, (std::vector<std::uintmax_t>{64u << 10, 128u << 10, 256u << 10, 512u << 10}));
  (void)log_content(p, *wal);
  auto recs = wal->scan(UINT64_MAX);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 12u);
  EXPECT_EQ(recs->back().doc, doc);
}

// A batch of 64 KiB or more grows the file by its own length, with no zero
// tail behind it: short documents copied into the batch and long ones written
// from their entries alike. A short batch after it brings the tail back.
TEST(WalTest, ALongBatchGrowsTheFileByItsOwnLength) {
  TempDir dir;
  const stdfs::path p = dir.path() / "long.wal";
  auto wal = open_wal(p);
  std::vector<WalEntry> batch;
  for (std::uint64_t id = 1; id <= 300; ++id) {
    const std::size_t len = id % 100 == 1 ? 20000 : 200 + id % 7;  // three longer than 16 KiB
    batch.push_back(id % 50 == 0
                        ? WalEntry::remove(id, 3)
                        : WalEntry::insert(id, 3, Bytes(len, static_cast<std::uint8_t>(id))));
  }
  ASSERT_TRUE(wal->append_entries_locked(batch, true));
  EXPECT_GT(wal->log_bytes(), 64u << 10);
  EXPECT_EQ(stdfs::file_size(p), wal->log_bytes());

  const std::vector<WalEntry> small{WalEntry::insert(301, 0, doc_bytes("after"))};
  ASSERT_TRUE(wal->append_entries_locked(small, true));
  EXPECT_GT(stdfs::file_size(p), wal->log_bytes());
  (void)log_content(p, *wal);

  wal.reset();
  wal = open_wal(p);
  auto recs = wal->scan(UINT64_MAX);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 301u);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ((*recs)[i].to_entry(), batch[i]) << "entry " << i;
  }
  EXPECT_EQ(recs->back().doc, doc_bytes("after"));
}

TEST(WalTest, FirstAppendWritesHeaderAndFramesByteExact) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  auto wal = open_wal(p);
  std::vector<WalEntry> batch{WalEntry::insert(1, 0, from_hex("010203")), WalEntry::remove(2, 9)};
  ASSERT_TRUE(wal->append_entries_locked(batch, true));
  EXPECT_EQ(to_hex(log_content(p, *wal)), kTwoEntryBatch);
  EXPECT_EQ(stdfs::file_size(p), 64u << 10);  // the zero tail
  EXPECT_EQ(wal->header_state(), Wal::kHeader);
  EXPECT_EQ(wal->written_count(), 1u);
  EXPECT_EQ(wal->flushed_count(), 1u);

  auto recs = wal->scan(UINT64_MAX);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0], (WalRecord{WalOp::Insert, 1, 0, from_hex("010203"), 0, 0}));
  EXPECT_EQ((*recs)[1], (WalRecord{WalOp::Delete, 2, 9, {}, 0, 0}));
  EXPECT_EQ((*recs)[1].to_entry(), batch[1]);

  // A reopened log recognises the header and appends after the frames, in
  // place of the zero tail.
  wal.reset();
  wal = open_wal(p);
  EXPECT_EQ(wal->header_state(), Wal::kHeader);
  EXPECT_EQ(wal->log_bytes(), 61u);
  ASSERT_TRUE(wal->append_entries_locked(std::vector{WalEntry::update(1, 0, from_hex("ff"))}, false));
  EXPECT_EQ(wal->flushed_count(), 0u);
  auto again = wal->scan(UINT64_MAX);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ((*again)[2].op, WalOp::Update);
  EXPECT_EQ((*again)[2].doc, from_hex("ff"));
}

TEST(WalTest, ReadsSequencePairFromFixture) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  // Update with pair: tx 7, doc 5, gsn 10002, wall 1700000000123456 us, "{}".
  write_all(p, from_hex("484c5741010000000718d7c623000000820700000000000000050000000000000012270000"
                   "0000000040222018240a06007b7d"));
  auto out = scan_file(p);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0],
            (WalRecord{WalOp::Update, 5, 7, doc_bytes("{}"), 10002, 1700000000123456}));
  EXPECT_EQ(out.err, "");
}

TEST(WalTest, AttachedSequencerStampsEveryEntry) {
  TempDir dir;
  auto seq = ArchiveSequencer::open(dir.path());
  ASSERT_TRUE(seq);
  const stdfs::path p = dir.path() / "users.wal";
  auto wal = open_wal(p);
  wal->set_sequencer(*seq);
  const std::uint64_t before = pitr::now_micros();
  std::vector<WalEntry> batch{WalEntry::insert(1, 0, doc_bytes("a")), WalEntry::remove(1, 0)};
  ASSERT_TRUE(wal->append_entries_locked(batch, true));
  const Bytes file = read_all(p);
  EXPECT_EQ(file[16], 0xc1);  // first payload's kind byte: pair flag, more of the batch follows
  EXPECT_EQ(file[16 + 8 + 33 + 1], 0x83);  // the last one closes the batch
  auto recs = wal->scan(UINT64_MAX);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].gsn, 1u);
  EXPECT_EQ((*recs)[1].gsn, 2u);
  EXPECT_GE((*recs)[0].wall_time_us, before);
  EXPECT_LE((*recs)[1].wall_time_us, pitr::now_micros());
  EXPECT_EQ((*recs)[0].doc, doc_bytes("a"));
}

TEST(WalTest, ScanOfDamagedLogs) {
  // Frame builders for the hand-made cases.
  auto frame = [](const Bytes& payload) {
    Bytes f;
    le::append<std::uint32_t>(f, crypto::crc32(payload));
    le::append<std::uint32_t>(f, static_cast<std::uint32_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  auto payload = [](std::uint8_t kind, std::size_t extra) {
    Bytes p{kind};
    le::append<std::uint64_t>(p, 0);
    le::append<std::uint64_t>(p, 42);
    p.insert(p.end(), extra, 0xab);
    return p;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const Bytes header = from_hex("484c574101000000");
  const Bytes header_v2 = from_hex("484c574102000000");
  Bytes crc_damaged = from_hex(kTwoEntryLog);
  crc_damaged.resize(36);  // header + first frame only
  crc_damaged[20] ^= 0xff;
  Bytes cut_payload = from_hex(kTwoEntryLog);
  cut_payload.resize(cut_payload.size() - 5);

  struct Case {
    const char* name;
    Bytes file;
    std::size_t records;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"crc mismatch in first frame", crc_damaged, 0,
       "[wal] CRC mismatch at offset 8: stored=0x01c12604 computed=0x0cb01fd3, stopping replay "
       "(0 entries recovered)\n"},
      {"last frame cut inside its payload", cut_payload, 1,
       "[wal] truncated payload at offset 36 (need 17 bytes, file has 12), stopping replay\n"},
      {"headerless log scans from offset 0", cat({frame(payload(1, 2)), frame(payload(3, 0))}), 2,
       ""},
      {"log of 5 bytes", from_hex("0102030405"), 0, ""},
      {"pair flag with a 20-byte payload", cat({header, frame(payload(0x81, 3))}), 0, ""},
      {"kind 4 ends the scan", cat({header, frame(payload(1, 1)), frame(payload(4, 1)),
                                    frame(payload(1, 1))}),
       1, ""},
      {"payload shorter than 17 bytes", cat({header, frame(from_hex("0100"))}), 0, ""},
      {"header only", header, 0, ""},
      {"batch flag in a version 1 log is an unknown kind",
       cat({header, frame(payload(1, 1)), frame(payload(0x41, 1)), frame(payload(1, 1))}), 1, ""},
      {"version 2: the log ends inside a batch",
       cat({header_v2, frame(payload(1, 1)), frame(payload(0x41, 1)), frame(payload(0xc2, 16))}), 1,
       "[wal] the log ends inside the batch at offset 34 after 2 of its entries; the batch is "
       "dropped\n"},
      {"version 2: batches of one, three and two entries",
       cat({header_v2, frame(payload(1, 1)), frame(payload(0x41, 1)), frame(payload(0x43, 0)),
            frame(payload(2, 1)), frame(payload(0xc1, 16)), frame(payload(0x83, 16))}),
       6, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const stdfs::path p = dir.path() / "users.wal";
    write_all(p, c.file);
    auto out = scan_file(p);
    EXPECT_EQ(out.records.size(), c.records) << c.name;
    EXPECT_EQ(out.err, c.err) << c.name;
    // The same bytes read in memory (the archiver's way) give the same.
    testing::internal::CaptureStderr();
    auto in_memory = Wal::scan_bytes(c.file, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(in_memory) << c.name;
    EXPECT_EQ(*in_memory, out.records) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
  // A header of another version is refused, as the open refuses it.
  Bytes v3 = from_hex(kTwoEntryLog);
  v3[4] = 3;
  auto refused = Wal::scan_bytes(v3, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "io error: unsupported WAL format version 3; this binary understands versions 1 "
            "and 2");
}

TEST(WalTest, ScanHonoursByteLimit) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  write_all(p, from_hex(kTwoEntryLog));
  auto wal = open_wal(p);
  testing::internal::CaptureStderr();
  auto first = wal->scan(36);
  auto none = wal->scan(3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(first && none);
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ(none->size(), 0u);
}

// Builds a log of three single-entry batches; returns the offset of the last
// frame and the log's end. The file keeps its zero tail.
std::pair<std::uint64_t, std::uint64_t> build_three_frame_log(const stdfs::path& p) {
  auto wal = open_wal(p);
  std::uint64_t last = 0;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    last = wal->log_bytes();
    EXPECT_TRUE(wal->append_entries_locked(
        std::vector{WalEntry::insert(id, 0, doc_bytes("document " + std::to_string(id)))}, true));
  }
  return {last, wal->log_bytes()};
}

TEST(WalTest, CrashCutAtEveryByteOfLastFrameKeepsEarlierEntries) {
  TempDir dir;
  const stdfs::path full = dir.path() / "full.wal";
  const auto [last, end] = build_three_frame_log(full);
  Bytes bytes = read_all(full);
  bytes.resize(end);
  ASSERT_GT(bytes.size(), last + 8);
  for (std::uint64_t cut = last; cut < bytes.size(); ++cut) {
    const stdfs::path p = dir.path() / ("cut" + std::to_string(cut) + ".wal");
    write_all(p, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    auto out = scan_file(p);
    ASSERT_EQ(out.records.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(out.records[1].doc, doc_bytes("document 2"));
    const std::uint64_t rest = cut - last;
    std::string want;
    if (rest >= 8) {
      const std::uint64_t n = bytes.size() - last - 8;
      want = "[wal] truncated payload at offset " + std::to_string(last) + " (need " +
             std::to_string(n) + " bytes, file has " + std::to_string(rest - 8) +
             "), stopping replay\n";
    }
    EXPECT_EQ(out.err, want) << "cut at " << cut;
    stdfs::remove(p);
  }
}

TEST(WalTest, TornLastFrameInsideZeroTailIsReplacedByTheNextAppend) {
  // A crash during the last write leaves its frame partly written, followed by
  // the zero tail: the scan keeps the earlier entries, and after a reopen the
  // next append takes the torn frame's place instead of landing behind it.
  TempDir dir;
  const stdfs::path full = dir.path() / "full.wal";
  const auto [last, end] = build_three_frame_log(full);
  const Bytes bytes = read_all(full);
  for (std::uint64_t cut = last; cut < end; ++cut) {
    Bytes torn = bytes;
    std::fill(torn.begin() + static_cast<long>(cut), torn.end(), 0);
    const stdfs::path p = dir.path() / "torn.wal";
    write_all(p, torn);
    auto out = scan_file(p);
    ASSERT_EQ(out.records.size(), 2u) << "torn at " << cut;
    EXPECT_TRUE(out.err.empty() || out.err.rfind("[wal] ", 0) == 0) << out.err;

    auto wal = open_wal(p);
    EXPECT_EQ(wal->log_bytes(), last) << "torn at " << cut;
    ASSERT_TRUE(wal->append_entries_locked(std::vector{WalEntry::remove(77, 0)}, true));
    auto recs = wal->scan(UINT64_MAX);
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), 3u) << "torn at " << cut;
    EXPECT_EQ((*recs)[2].doc_id, 77u);
  }
}

// A log that is neither a log with a valid header nor one whose first frame
// is valid (one flipped byte in the magic, a damaged first frame without a
// header, a few stray bytes) is set aside whole under "<name>.corrupt-<n>",
// with one line on standard error, and a new log starts; nothing is cut.
TEST(WalTest, DamagedLogIsSetAsideWholeAndANewLogStarts) {
  const Bytes log = from_hex(kTwoEntryLog);
  std::vector<std::pair<std::string, Bytes>> cases;
  for (std::size_t at = 0; at < 4; ++at) {
    Bytes flipped = log;
    flipped[at] ^= 0x20;
    cases.emplace_back("magic byte " + std::to_string(at) + " flipped", flipped);
  }
  Bytes headerless(log.begin() + 8, log.end());
  headerless[0] ^= 1;  // the first frame's CRC
  cases.emplace_back("headerless, first frame damaged", headerless);
  cases.emplace_back("five stray bytes", from_hex("0102030405"));
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const stdfs::path p = dir.path() / "users.wal";
    // A name already taken is skipped.
    write_all(dir.path() / "users.wal.corrupt-0", from_hex("aa"));
    write_all(p, bytes);
    testing::internal::CaptureStderr();
    auto wal = open_wal(p);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(wal);
    const stdfs::path aside = dir.path() / "users.wal.corrupt-1";
    EXPECT_EQ(err, "[wal] " + p.string() +
                       " is neither a log with a valid header nor one whose first frame is valid; "
                       "set aside as " + aside.string() + ", a new log starts\n");
    EXPECT_EQ(read_all(aside), bytes);
    EXPECT_EQ(read_all(dir.path() / "users.wal.corrupt-0"), from_hex("aa"));
    EXPECT_EQ(wal->header_state(), Wal::kNoHeader);
    EXPECT_TRUE(wal->scan(UINT64_MAX)->empty());
    ASSERT_TRUE(wal->append_entries_locked(std::vector{WalEntry::remove(1, 0)}, true));
    wal.reset();
    auto again = open_wal(p);
    ASSERT_TRUE(again);
    auto recs = again->scan(UINT64_MAX);
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), 1u);
    EXPECT_EQ((*recs)[0].doc_id, 1u);
    EXPECT_TRUE(again->list_sealed_segments().empty());
  }
}

// Frames for hand-made logs: CRC, length, payload.
Bytes frame_of(const Bytes& payload) {
  Bytes f;
  le::append<std::uint32_t>(f, crypto::crc32(payload));
  le::append<std::uint32_t>(f, static_cast<std::uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes entry_frame(const WalEntry& e) {
  Bytes payload;
  EXPECT_TRUE(Wal::serialize_entry(payload, e, std::nullopt, nullptr));
  return frame_of(payload);
}

TEST(WalTest, BytesAfterTheLogEndNeverFollowAnAppendedBatch) {
  // After a crash, whatever lies behind the log's end (the rest of a torn
  // batch, frames behind a damaged one) must not be read back after the next
  // batch, whose frames take the place of the damage: an entry of a failed
  // batch would come back, after entries logged later.
  const Bytes header = from_hex("484c574101000000");
  const WalEntry a = WalEntry::insert(1, 0, doc_bytes("document 1"));
  const WalEntry b = WalEntry::insert(2, 0, doc_bytes("document 2"));  // same size as a
  const WalEntry stale = WalEntry::remove(3, 0);
  const WalEntry next = WalEntry::insert(4, 0, doc_bytes("document 4"));  // same size as b
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  auto damaged = [](Bytes f) {
    f[f.size() - 1] ^= 0xff;
    return f;
  };
  auto kind_frame = [](std::uint8_t kind, std::size_t extra) {
    Bytes p{kind};
    le::append<std::uint64_t>(p, 0);
    le::append<std::uint64_t>(p, 42);
    p.insert(p.end(), extra, 0xab);
    return frame_of(p);
  };
  const Bytes tail(4096, 0);

  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::uint64_t> ids;  // documents replayed after appending `next`
  };
  const std::vector<Case> cases = {
      {"torn first frame of a batch, its second frame intact",
       cat({header, damaged(entry_frame(b)), entry_frame(stale), tail}), {4}},
      {"torn batch after an intact entry",
       cat({header, entry_frame(a), damaged(entry_frame(b)), entry_frame(stale), tail}), {1, 4}},
      {"header never reached the disk, frames behind it did",
       cat({Bytes(8, 0), Bytes(entry_frame(b).size(), 0), entry_frame(stale), tail}), {4}},
      {"frame of an unknown kind ends the log",
       cat({header, entry_frame(a), kind_frame(4, 10), entry_frame(stale), tail}), {1, 4}},
      {"pair flag on a short payload ends the log",
       cat({header, entry_frame(a), kind_frame(0x81, 10), entry_frame(stale), tail}), {1, 4}},
      {"zero tail only", cat({header, entry_frame(a), tail}), {1, 4}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const stdfs::path p = dir.path() / "users.wal";
    write_all(p, c.file);
    {
      auto wal = open_wal(p);
      testing::internal::CaptureStderr();
      ASSERT_TRUE(wal->append_entries_locked(std::vector{next}, true)) << c.name;
      (void)testing::internal::GetCapturedStderr();
    }
    auto out = scan_file(p);
    std::vector<std::uint64_t> ids;
    for (const auto& r : out.records) ids.push_back(r.doc_id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(out.err, "") << c.name;
  }
}

// A batch of several entries comes back whole or not at all: with the file
// cut at any byte of it, zeroed from any byte on (a torn write inside the
// zero tail) or with any byte flipped, the scan keeps the batch before it and
// nothing of it, and the next append takes its place.
TEST(WalTest, ABatchDamagedAnywhereReplaysNothingOfIt) {
  TempDir dir;
  const stdfs::path full = dir.path() / "full.wal";
  const std::vector<WalEntry> batch{WalEntry::update(2, 0, doc_bytes("second")),
                                    WalEntry::remove(3, 0),
                                    WalEntry::insert(4, 0, doc_bytes("fourth"))};
  std::uint64_t start = 0, end = 0;
  {
    auto wal = open_wal(full);
    ASSERT_TRUE(wal->append_entries_locked(
        std::vector{WalEntry::insert(1, 0, doc_bytes("first"))}, true));
    start = wal->log_bytes();
    ASSERT_TRUE(wal->append_entries_locked(batch, true));
    end = wal->log_bytes();
  }
  const Bytes bytes = read_all(full);
  const auto whole = scan_file(full);
  ASSERT_EQ(whole.records.size(), 4u);
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(whole.records[i + 1].to_entry(), batch[i]);
  EXPECT_EQ(whole.err, "");

  enum Damage { kCut, kZeroed, kFlipped };
  for (const Damage damage : {kCut, kZeroed, kFlipped}) {
    for (std::uint64_t at = start; at < end; ++at) {
      const std::string where = "damage " + std::to_string(damage) + " at " + std::to_string(at);
      Bytes damaged = bytes;
      if (damage == kCut) damaged.resize(at);
      if (damage == kZeroed) std::fill(damaged.begin() + static_cast<long>(at), damaged.end(), 0);
      if (damage == kFlipped) damaged[at] ^= 0x5a;
      const stdfs::path p = dir.path() / "damaged.wal";
      write_all(p, damaged);
      const auto out = scan_file(p);
      ASSERT_EQ(out.records.size(), 1u) << where << "\n" << out.err;
      EXPECT_EQ(out.records[0].doc_id, 1u) << where;
      {
        auto wal = open_wal(p);
        EXPECT_EQ(wal->log_bytes(), start) << where;
        ASSERT_TRUE(wal->append_entries_locked(std::vector{WalEntry::remove(77, 0)}, false));
      }
      const auto again = scan_file(p);
      ASSERT_EQ(again.records.size(), 2u) << where;
      EXPECT_EQ(again.records[1].doc_id, 77u) << where;
      EXPECT_EQ(again.err, "") << where;
    }
  }
}

// Logs in the older layouts (version 1, headerless) replay as before. One
// that still holds frames is appended to in its own layout (a batch of
// several entries without the batch flag); once emptied, the log starts again
// as version 2. A version 1 header without a whole frame behind it gives way
// to a version 2 header at the next append.
TEST(WalTest, OlderLayoutsReplayAsBeforeAndKeepTheirLayoutUntilEmptied) {
  const std::vector<WalEntry> batch{WalEntry::insert(1, 0, from_hex("010203")),
                                    WalEntry::remove(2, 9)};
  const Bytes v1 = from_hex(kTwoEntryLog);
  const Bytes frames(v1.begin() + 8, v1.end());  // the headerless layout
  for (const Bytes& old : {v1, frames}) {
    SCOPED_TRACE(old.size() == v1.size() ? "version 1" : "headerless");
    TempDir dir;
    const stdfs::path p = dir.path() / "users.wal";
    write_all(p, old);
    auto wal = open_wal(p);
    ASSERT_TRUE(wal->append_entries_locked(batch, false));
    Bytes want = old;
    want.insert(want.end(), frames.begin(), frames.end());
    EXPECT_EQ(to_hex(log_content(p, *wal)), to_hex(want));
    auto recs = wal->scan(UINT64_MAX);
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), 4u);
    EXPECT_EQ((*recs)[3].to_entry(), batch[1]);
    ASSERT_TRUE(wal->checkpoint_no_sync());
    ASSERT_TRUE(wal->append_entries_locked(batch, false));
    EXPECT_EQ(to_hex(log_content(p, *wal)), kTwoEntryBatch);
  }
  Bytes torn = v1;
  torn.resize(8 + 20);  // the header and part of the first frame
  Bytes zeroed = torn;
  std::fill(zeroed.begin() + 8, zeroed.end(), 0);  // the first frame never reached the disk
  for (const Bytes& header_only : {torn, zeroed}) {
    TempDir dir;
    const stdfs::path p = dir.path() / "users.wal";
    write_all(p, header_only);
    EXPECT_TRUE(scan_file(p).records.empty());
    auto wal = open_wal(p);
    EXPECT_EQ(wal->log_bytes(), 8u);
    ASSERT_TRUE(wal->append_entries_locked(batch, false));
    EXPECT_EQ(to_hex(log_content(p, *wal)), kTwoEntryBatch);
    EXPECT_EQ(scan_file(p).records.size(), 2u);
  }
}

TEST(WalTest, ZeroStartedLogGetsItsHeader) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  write_all(p, Bytes(4096, 0));
  auto wal = open_wal(p);
  EXPECT_EQ(wal->header_state(), Wal::kNoHeader);
  std::vector<WalEntry> batch{WalEntry::insert(1, 0, from_hex("010203")), WalEntry::remove(2, 9)};
  ASSERT_TRUE(wal->append_entries_locked(batch, true));
  EXPECT_EQ(to_hex(log_content(p, *wal)), kTwoEntryBatch);
  EXPECT_EQ(stdfs::file_size(p), 4096u);  // written inside the existing tail
}

TEST(WalTest, FlippedByteInLastFrameKeepsEarlierEntries) {
  TempDir dir;
  const stdfs::path full = dir.path() / "full.wal";
  const auto [last, end] = build_three_frame_log(full);
  const Bytes bytes = read_all(full);
  for (std::uint64_t at = last; at < end; ++at) {
    Bytes damaged = bytes;
    damaged[at] ^= 0x5a;
    const stdfs::path p = dir.path() / "flip.wal";
    write_all(p, damaged);
    auto out = scan_file(p);
    EXPECT_EQ(out.records.size(), 2u) << "flip at " << at;
    EXPECT_EQ(out.err.rfind("[wal] ", 0), 0u) << "flip at " << at << ": " << out.err;
  }
}

// A read that fails (EIO, as opposed to a file that ends early) is no end of
// the log. At the open, in the header or in a frame, it refuses the open,
// naming the log, and leaves the file as it was; during a scan it fails the
// scan, with no "[wal]" line. Once the reads work again, both entries are
// read and the next batch lands after them.
TEST(WalTest, AFailedReadIsNoEndOfTheLog) {
  struct Row {
    const char* what;
    std::uint64_t fails_from;
    bool at_open;
  };
  constexpr std::uint64_t kSecondFrame = 8 + 28 + 4;  // in kTwoEntryBatch
  const Row rows[] = {
      {"the header, at the open", 0, true},
      {"the second frame, at the open", kSecondFrame, true},
      {"the second frame, during a scan", kSecondFrame, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const stdfs::path p = dir.path() / "users.wal";
    write_all(p, from_hex(kTwoEntryBatch));
    test::FailingFileSystem disk("users.wal");
    fs::UseFileSystem use(disk);
    std::unique_ptr<Wal> wal;
    if (row.at_open) {
      disk.fail_reads_from = row.fails_from;
      auto opened = Wal::open_with_encryption(p);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().to_string(), "io error: cannot read the write-ahead log " +
                                                p.string() + ": Input/output error (os error 5)");
      EXPECT_EQ(read_all(p), from_hex(kTwoEntryBatch));
      disk.fail_reads_from = UINT64_MAX;
      wal = open_wal(p);
    } else {
      wal = open_wal(p);
      disk.fail_reads_from = row.fails_from;
      testing::internal::CaptureStderr();
      auto scanned = wal->scan(UINT64_MAX);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error().to_string(), "io error: Input/output error (os error 5)");
      disk.fail_reads_from = UINT64_MAX;
    }
    ASSERT_TRUE(wal);
    EXPECT_EQ(wal->log_bytes(), kTwoEntryBatch.size() / 2);
    ASSERT_TRUE(wal->append_entries_locked(std::vector{WalEntry::remove(3, 0)}, true));
    auto out = scan_file(p);
    ASSERT_EQ(out.records.size(), 3u);
    EXPECT_EQ(out.records[1].doc_id, 2u);
    EXPECT_EQ(out.records[2].doc_id, 3u);
    EXPECT_EQ(out.err, "");
  }
}

TEST(WalTest, UnsupportedVersionFailsOpen) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  write_all(p, from_hex("484c574103000000"));
  auto r = Wal::open_with_encryption(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "io error: unsupported WAL format version 3 at " + p.string() +
                                       "; this binary understands versions 1 and 2");
}

TEST(WalTest, HeaderStateFromFileSize) {
  struct Case {
    const char* file;
    std::uint8_t state;
  };
  const Case cases[] = {{"", Wal::kNoHeader},
                        {"484c57", Wal::kNoHeader},  // a torn first write of the header
                        {"000000", Wal::kNoHeader},
                        {"0000000000000000", Wal::kNoHeader},  // zero tail, header never written
                        {"484c574101000000", Wal::kHeader},
                        {"484c574102000000", Wal::kHeader},
                        {"484c5741010007ff", Wal::kHeader}};  // reserved field ignored
  for (const Case& c : cases) {
    TempDir dir;
    write_all(dir.path() / "x.wal", from_hex(c.file));
    auto wal = open_wal(dir.path() / "x.wal");
    EXPECT_EQ(wal->header_state(), c.state) << c.file;
  }
}

TEST(WalTest, CheckpointEmptiesLogAndNextAppendWritesHeader) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  // A headerless older log gains a header after its first checkpoint.
  Bytes old = from_hex(kTwoEntryLog);
  old.erase(old.begin(), old.begin() + 8);
  write_all(p, old);
  auto wal = open_wal(p);
  EXPECT_EQ(wal->header_state(), Wal::kHeaderless);
  auto recs = wal->scan(UINT64_MAX);
  ASSERT_TRUE(recs);
  EXPECT_EQ(recs->size(), 2u);

  ASSERT_TRUE(wal->append_entries_locked(std::vector{WalEntry::remove(5, 0)}, false));
  EXPECT_EQ(wal->flushed_count(), 0u);
  ASSERT_TRUE(wal->checkpoint_no_sync());
  EXPECT_EQ(stdfs::file_size(p), 0u);
  EXPECT_EQ(wal->header_state(), Wal::kNoHeader);
  EXPECT_EQ(wal->flushed_count(), wal->written_count());

  std::vector<WalEntry> batch{WalEntry::insert(1, 0, from_hex("010203")), WalEntry::remove(2, 9)};
  ASSERT_TRUE(wal->append_entries_locked(batch, true));
  EXPECT_EQ(to_hex(log_content(p, *wal)), kTwoEntryBatch);
  ASSERT_TRUE(wal->checkpoint());
  EXPECT_EQ(stdfs::file_size(p), 0u);
  auto empty = wal->scan(UINT64_MAX);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(WalTest, SealedSegmentListing) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> listed;  // in order
  };
  const std::vector<Case> cases = {
      // Segment 0 missing (an empty one the archive pass deleted): the others.
      {{"users.wal.2", "users.wal.1"}, {"users.wal.1", "users.wal.2"}},
      {{"users.wal.7"}, {"users.wal.7"}},
      {{"users.wal.0", "users.wal.+3", "users.wal.2"}, {"users.wal.0", "users.wal.2", "users.wal.+3"}},
      {{"users.wal.0", "users.wal.03"}, {"users.wal.0", "users.wal.03"}},
      {{"users.wal.0", "users.wal.3.tmp", "users.wal.", "users.wal.+", "users.wal.-1",
        "users.wal.99999999999999999999", "users.walx.1", "other.wal.1"},
       {"users.wal.0"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) write_all(dir.path() / f, {});
    auto wal = open_wal(dir.path() / "users.wal");
    std::vector<std::string> got;
    for (const auto& p : wal->list_sealed_segments()) got.push_back(p.filename().string());
    EXPECT_EQ(got, c.listed);
    // The next segment number resumes after the highest found.
    std::uint64_t want_next = 0;
    for (const auto& [n, p] : Wal::scan_sealed_segments(dir.path() / "users.wal")) {
      want_next = std::max(want_next, n + 1);
    }
    EXPECT_EQ(wal->next_segment(), want_next);
  }
  EXPECT_EQ(Wal::sealed_segment_path("/d/users.wal", 12), stdfs::path("/d/users.wal.12"));
}

// Sequencer whose segment threshold is `bytes`.
std::shared_ptr<ArchiveSequencer> sequencer_with_threshold(const stdfs::path& dir,
                                                           const char* bytes) {
  ::setenv("HALDEN_WAL_SEGMENT_BYTES", bytes, 1);
  auto seq = ArchiveSequencer::open(dir);
  ::unsetenv("HALDEN_WAL_SEGMENT_BYTES");
  EXPECT_TRUE(seq);
  return seq ? *seq : nullptr;
}

TEST(WalTest, AppendSealsAtThresholdAndSegmentsReplayInOrder) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  auto wal = open_wal(p);
  wal->set_sequencer(sequencer_with_threshold(dir.path(), "120"));
  for (std::uint64_t id = 1; id <= 9; ++id) {
    ASSERT_TRUE(wal->append_entries_locked(
        std::vector{WalEntry::insert(id, 0, Bytes(40, static_cast<std::uint8_t>(id)))}, true));
  }
  // Each frame is 8 + 33 + 40 = 81 bytes: the header and two frames pass 120.
  const auto segments = wal->list_sealed_segments();
  ASSERT_EQ(segments.size(), 4u);
  std::vector<std::uint64_t> ids;
  std::uint64_t last_gsn = 0;
  for (const auto& seg : segments) {
    const Bytes raw = read_all(seg);
    EXPECT_EQ(to_hex(Bytes(raw.begin(), raw.begin() + 8)), "484c574102000000");
    EXPECT_EQ((raw.size() - 8) % 81, 0u);  // header and whole frames, no zero tail
    auto sw = open_wal(seg);
    auto recs = sw->scan(UINT64_MAX);
    ASSERT_TRUE(recs);
    for (const auto& r : *recs) {
      ids.push_back(r.doc_id);
      EXPECT_GT(r.gsn, last_gsn);
      last_gsn = r.gsn;
    }
  }
  auto active = wal->scan(UINT64_MAX);
  ASSERT_TRUE(active);
  for (const auto& r : *active) ids.push_back(r.doc_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(wal->next_segment(), 4u);

  // A log reopened beside its segments continues their numbering; an empty
  // active file is not sealed (its segment would hold nothing).
  wal.reset();
  wal = open_wal(p);
  EXPECT_EQ(wal->next_segment(), 4u);
  ASSERT_TRUE(wal->checkpoint());
  {
    auto held = wal->lock();
    ASSERT_TRUE(wal->seal_locked(held));
  }
  EXPECT_FALSE(stdfs::exists(dir.path() / "users.wal.4"));
  EXPECT_EQ(stdfs::file_size(p), 0u);
  EXPECT_EQ(wal->next_segment(), 4u);
  EXPECT_EQ(wal->header_state(), Wal::kNoHeader);
}

TEST(WalTest, SealNeverReplacesAnExistingSegment) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  auto wal = open_wal(p);
  ASSERT_TRUE(wal->append_entries_locked(std::vector{WalEntry::remove(1, 0)}, false));
  write_all(dir.path() / "users.wal.0", doc_bytes("keep"));  // appeared after the open
  {
    auto held = wal->lock();
    ASSERT_TRUE(wal->seal_locked(held));
  }
  EXPECT_EQ(read_all(dir.path() / "users.wal.0"), doc_bytes("keep"));
  EXPECT_EQ(read_all(dir.path() / "users.wal.1").size(), 8u + 8u + 17u);
  EXPECT_EQ(wal->next_segment(), 2u);
}

TEST(WalTest, FailedFlushRefusesAppendsUntilReopened) {
  TempDir dir;
  // Every flush of the log fails with EIO, as a disk's would.
  const stdfs::path p = dir.path() / "users.wal";
  test::FailingFileSystem disk("users.wal");
  fs::UseFileSystem use(disk);
  disk.fail_syncs = true;
  const std::string einval = "io error: Input/output error (os error 5)";
  const std::string refused = "io error: write-ahead log " + p.string() +
                              " refuses writes after a failed flush (" + einval +
                              "); reopen it to continue";
  {
    auto wal = open_wal(p);
    Status st = wal->append_entries_locked(std::vector{WalEntry::remove(1, 0)}, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), einval);
    EXPECT_TRUE(wal->refuses_appends());
    EXPECT_EQ(wal->flushed_count(), 0u);
    Status again = wal->append_entries_locked(std::vector{WalEntry::remove(2, 0)}, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), refused);
    Status group = wal->sync_shared();
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().to_string(), refused);
    auto held = wal->lock();
    EXPECT_FALSE(wal->seal_locked(held));
  }
  {
    // A group flush fails the same way.
    auto wal = open_wal(p);
    EXPECT_FALSE(wal->refuses_appends());
    ASSERT_TRUE(wal->append_entries_locked(std::vector{WalEntry::remove(3, 0)}, false));
    Status st = wal->sync_shared();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), einval);
    Status again = wal->append_entries_locked(std::vector{WalEntry::remove(4, 0)}, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), refused);
  }
}

TEST(WalTest, RefusedAppendsNameTheirCauseAndEndAtReopen) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  {
    auto wal = open_wal(p);
    ASSERT_TRUE(wal->append_entries_locked(std::vector{WalEntry::remove(1, 0)}, true));
    wal->refuse_appends("an undo that could not be written", Error::Io(EIO));
    EXPECT_TRUE(wal->refuses_appends());
    const std::string refused = "io error: write-ahead log " + p.string() +
                                " refuses writes after an undo that could not be written "
                                "(io error: Input/output error (os error 5)); reopen it to continue";
    Status again = wal->append_entries_locked(std::vector{WalEntry::remove(2, 0)}, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), refused);
    EXPECT_TRUE(wal->checkpoint());  // checkpoints still work
  }
  auto wal = open_wal(p);
  EXPECT_FALSE(wal->refuses_appends());
  EXPECT_TRUE(wal->append_entries_locked(std::vector{WalEntry::remove(3, 0)}, true));
}

// Runs `body` in a child process; the child's exit code is the verdict (0:
// every check passed, otherwise the number of the failed check).
void run_in_child(const std::function<int()>& body) {
  EXPECT_EQ(test::exit_code_in_child(body), 0);
}

// Files of this process may not grow past `limit` bytes (a write across it
// fails with EFBIG after writing what fits).
bool limit_file_size(rlim_t limit) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit rl{limit, RLIM_INFINITY};
  return ::setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

// No further file descriptor can be opened until the limit is lifted.
bool limit_open_files(bool on) {
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (on) {
    const int probe = ::dup(0);
    if (probe < 0) return false;
    ::close(probe);
    rl.rlim_cur = static_cast<rlim_t>(probe);
  } else {
    rl.rlim_cur = rl.rlim_max;
  }
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// A log whose file the cache of open files closed (room for one file, taken
// by another log) was flushed by that close: its group flush needs no
// descriptor, even when none can be opened, and its next append reopens the
// file; everything reads back after the logs are dropped unclosed.
TEST(WalTest, ALogTheCacheClosedFlushesWithoutADescriptorAndAppendsAgain) {
  TempDir dir;
  const stdfs::path a_path = dir.path() / "a.wal";
  const stdfs::path b_path = dir.path() / "b.wal";
  run_in_child([&]() -> int {
    fs::set_max_open_files_for_testing(1);
    auto a = Wal::open_with_encryption(a_path);
    auto b = Wal::open_with_encryption(b_path);
    if (!a || !b) return 1;
    if (!(*a)->append_entries_locked(std::vector{WalEntry::insert(1, 0, doc_bytes("a1"))}, false)) return 2;
    if (!(*b)->append_entries_locked(std::vector{WalEntry::insert(1, 0, doc_bytes("b1"))}, false)) return 3;
    if (!test::fds_open_on(a_path).empty()) return 4;  // closed, after a flush
    if (!limit_open_files(true)) return 5;
    if (!(*a)->sync_shared() || (*a)->flushed_count() != (*a)->written_count()) return 6;
    if (!limit_open_files(false)) return 7;
    if (!(*a)->append_entries_locked(std::vector{WalEntry::insert(2, 0, doc_bytes("a2"))}, true)) return 8;
    if (!(*b)->append_entries_locked(std::vector{WalEntry::insert(2, 0, doc_bytes("b2"))}, true)) return 9;
    ::_exit(0);  // unclosed
  });
  for (const stdfs::path& p : {a_path, b_path}) {
    auto wal = open_wal(p);
    auto recs = wal->scan(UINT64_MAX);
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), 2u) << p;
    EXPECT_EQ((*recs)[0].doc_id, 1u);
    EXPECT_EQ((*recs)[1].doc_id, 2u);
  }
}

TEST(WalTest, FailedSealDoesNotFailDurableAppendAndIsRetried) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  const stdfs::path err_file = dir.path() / "stderr.txt";
  run_in_child([&]() -> int {
    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_fd < 0 || ::dup2(err_fd, 2) < 0) return 1;
    auto opened = Wal::open_with_encryption(p);
    if (!opened) return 2;
    Wal& wal = **opened;
    wal.set_sequencer(sequencer_with_threshold(dir.path(), "1"));  // seal after every append
    if (!wal.append_entries_locked(std::vector{WalEntry::insert(1, 0, doc_bytes("a"))}, true)) return 3;
    if (wal.next_segment() != 1) return 4;
    // The fresh active file cannot be opened: the seal fails after the rename
    // and undoes it.
    if (!limit_open_files(true)) return 5;
    if (!wal.append_entries_locked(std::vector{WalEntry::insert(2, 0, doc_bytes("b"))}, true)) return 6;
    if (!limit_open_files(false)) return 7;
    if (wal.flushed_count() != 2 || wal.refuses_appends() || wal.next_segment() != 1) return 8;
    if (stdfs::exists(Wal::sealed_segment_path(p, 1))) return 9;
    // The next append seals again, into the number given back.
    if (!wal.append_entries_locked(std::vector{WalEntry::insert(3, 0, doc_bytes("c"))}, true)) return 10;
    if (wal.next_segment() != 2) return 11;
    return 0;
  });
  const std::string err(as_chars(read_all(err_file)));
  EXPECT_EQ(err, "[wal] failed to seal " + p.string() +
                     " into a segment: io error: cannot create the write-ahead log " +
                     p.string() + ": Too many open files (os error 24); sealing again after "
                     "the next append\n");
  auto seg = open_wal(Wal::sealed_segment_path(p, 1));
  auto recs = seg->scan(UINT64_MAX);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].doc_id, 2u);
  EXPECT_EQ((*recs)[1].doc_id, 3u);
  EXPECT_EQ(stdfs::file_size(p), 0u);
}

TEST(WalTest, FailedWriteIsCutBackSoLaterBatchesSurvive) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  // The limit lets the header and the first small batch through; the big batch
  // is written only in part before the write fails.
  run_in_child([&]() -> int {
    if (!limit_file_size(200)) return 1;
    auto opened = Wal::open_with_encryption(p);
    if (!opened) return 2;
    Wal& wal = **opened;
    if (!wal.append_entries_locked(std::vector{WalEntry::insert(1, 0, doc_bytes("one"))}, true)) {
      return 3;
    }
    const auto before = stdfs::file_size(p);
    std::vector<WalEntry> big{WalEntry::insert(2, 0, Bytes(100, 7)), WalEntry::insert(3, 0, Bytes(100, 8))};
    Status st = wal.append_entries_locked(big, true);
    if (st || st.error().os_error() != EFBIG) return 4;
    if (stdfs::file_size(p) != before) return 5;
    if (wal.written_count() != 1 || wal.refuses_appends()) return 6;
    if (!wal.append_entries_locked(std::vector{WalEntry::insert(4, 0, doc_bytes("four"))}, true)) {
      return 7;
    }
    return 0;
  });
  auto out = scan_file(p);
  ASSERT_EQ(out.records.size(), 2u);
  EXPECT_EQ(out.records[0].doc_id, 1u);
  EXPECT_EQ(out.records[1].doc_id, 4u);
  EXPECT_EQ(out.err, "");
}

TEST(WalTest, FailedFirstWriteLeavesEmptyFileWithoutHeader) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  run_in_child([&]() -> int {
    if (!limit_file_size(20)) return 1;
    auto opened = Wal::open_with_encryption(p);
    if (!opened) return 2;
    Wal& wal = **opened;
    if (wal.append_entries_locked(std::vector{WalEntry::insert(1, 0, Bytes(50, 1))}, true)) return 3;
    if (stdfs::file_size(p) != 0 || wal.header_state() != Wal::kNoHeader) return 4;
    if (!limit_file_size(RLIM_INFINITY)) return 5;
    if (!wal.append_entries_locked(std::vector{WalEntry::remove(1, 0)}, false)) return 6;
    return 0;
  });
  EXPECT_EQ(open_wal(p)->log_bytes(), 8u + 8u + 17u);
  auto out = scan_file(p);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0].op, WalOp::Delete);
}

TEST(WalTest, TwoThreadsInSyncSharedShareOneFlush) {
  TempDir dir;
  auto wal = open_wal(dir.path() / "users.wal");
  ASSERT_TRUE(wal->append_entries_locked(std::vector{WalEntry::remove(99, 0)}, true));
  const std::uint64_t flushes_before = wal->flush_count();

  std::barrier appended(2);
  Status results[2];
  auto worker = [&](int i) {
    Status st = wal->append_entries_locked(
        std::vector{WalEntry::insert(static_cast<std::uint64_t>(i + 1), 7, doc_bytes("x"))}, false);
    appended.arrive_and_wait();
    results[i] = st ? wal->sync_shared() : st;
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(wal->flush_count() - flushes_before, 1u);
  EXPECT_EQ(wal->written_count(), 3u);
  EXPECT_EQ(wal->flushed_count(), 3u);
  // Nothing left to flush: no further flush.
  EXPECT_TRUE(wal->sync_shared());
  EXPECT_EQ(wal->flush_count() - flushes_before, 1u);
}

TEST(WalTest, ManyThreadsAppendAndGroupFlushConcurrently) {
  TempDir dir;
  auto wal = open_wal(dir.path() / "users.wal");
  constexpr int kThreads = 8, kPer = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        const std::uint64_t id = static_cast<std::uint64_t>(t * kPer + i + 1);
        if (!wal->append_entries_locked(std::vector{WalEntry::insert(id, id, doc_bytes("d"))}, false) ||
            !wal->sync_shared()) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wal->flushed_count(), wal->written_count());
  auto recs = wal->scan(UINT64_MAX);
  ASSERT_TRUE(recs);
  std::set<std::uint64_t> ids;
  for (const auto& r : *recs) ids.insert(r.doc_id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPer));
}

TEST(WalTest, EncryptedLogSealsDocumentsAndWrongKeyEndsScan) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  std::array<std::uint8_t, 32> k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  auto key = std::make_shared<const EncryptionKey>(k1);
  {
    auto wal = open_wal(p, key);
    ASSERT_TRUE(wal->append_entries_locked(
        std::vector{WalEntry::insert(1, 0, doc_bytes("secret document")), WalEntry::remove(1, 0)},
        true));
  }
  const Bytes raw = read_all(p);
  EXPECT_EQ(std::search(raw.begin(), raw.end(), std::begin("secret"), std::end("secret") - 1),
            raw.end());

  auto wal = open_wal(p, key);
  EXPECT_EQ(wal->log_bytes(), 8u + (8 + 17 + 12 + 15 + 16) + (8 + 17));
  auto recs = wal->scan(UINT64_MAX);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].doc, doc_bytes("secret document"));
  auto in_memory = Wal::scan_bytes(raw, key.get());
  ASSERT_TRUE(in_memory);
  EXPECT_EQ(*in_memory, *recs);

  auto wrong = open_wal(p, std::make_shared<const EncryptionKey>(k2));
  testing::internal::CaptureStderr();
  auto none = wrong->scan(UINT64_MAX);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Child: appends acknowledged writes and reports each acknowledged id on the
// pipe, until killed. With `threads` > 1, the threads append without a flush
// and acknowledge after a group flush.
[[noreturn]] void acknowledged_writer(const stdfs::path& p, int fd, int threads) {
  auto opened = Wal::open_with_encryption(p);
  if (!opened) ::_exit(1);
  Wal& wal = **opened;
  std::atomic<std::uint64_t> next_id{1};
  auto loop = [&] {
    for (;;) {
      const std::uint64_t id = next_id.fetch_add(1);
      std::vector<WalEntry> batch{WalEntry::insert(id, 0, Bytes(64 + id % 200, static_cast<std::uint8_t>(id)))};
      if (threads == 1) {
        if (!wal.append_entries_locked(batch, true)) ::_exit(2);
      } else {
        if (!wal.append_entries_locked(batch, false)) ::_exit(2);
        if (!wal.sync_shared()) ::_exit(3);
      }
      if (::write(fd, &id, sizeof id) != sizeof id) ::_exit(4);
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(loop);
  loop();
  ::_exit(0);
}

void kill_during_acknowledged_writes(int threads) {
  TempDir dir;
  const stdfs::path p = dir.path() / "users.wal";
  test::ReportingChild child([&](int fd) { acknowledged_writer(p, fd, threads); });
  std::set<std::uint64_t> acked;
  std::string pending;
  // Ids the child reported before it died are acknowledged too.
  for (std::string got; !(got = child.read_some()).empty();) {
    pending += got;
    std::size_t used = 0;
    for (; pending.size() - used >= sizeof(std::uint64_t); used += sizeof(std::uint64_t)) {
      std::uint64_t id;
      std::memcpy(&id, pending.data() + used, sizeof id);
      acked.insert(id);
    }
    pending.erase(0, used);
    if (acked.size() >= 300) child.kill();
  }
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << status;
  ASSERT_GE(acked.size(), 300u);

  auto wal = open_wal(p);
  auto recs = wal->scan(UINT64_MAX);
  ASSERT_TRUE(recs);
  std::set<std::uint64_t> replayed;
  for (const auto& r : *recs) {
    replayed.insert(r.doc_id);
    EXPECT_EQ(r.doc, Bytes(64 + r.doc_id % 200, static_cast<std::uint8_t>(r.doc_id)));
  }
  for (std::uint64_t a : acked) EXPECT_TRUE(replayed.count(a)) << "acknowledged id " << a << " lost";
}

TEST(WalTest, KilledWriterReplaysEveryAcknowledgedEntry) { kill_during_acknowledged_writes(1); }

TEST(WalTest, KilledGroupFlushWritersReplayEveryAcknowledgedEntry) {
  kill_during_acknowledged_writes(8);
}

}  // namespace
}  // namespace halden
