#include "storage/tx_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "failing_fs.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using tx_log::IdSet;
using test::from_hex;
using test::write_all;

// The test directory, which also names the commit log inside it.
class TempDir : public test::TempDir {
 public:
  stdfs::path log() const { return path() / "_tx_commit_log"; }
};

Bytes file_of_path(const stdfs::path& p) { return *fs::read_file(p); }
Bytes file_of(const TempDir& dir) { return file_of_path(dir.log()); }

std::unique_ptr<TxCommitLog> open_log(const stdfs::path& dir) {
  auto r = TxCommitLog::open(dir);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : nullptr;
}

IdSet committed(TxCommitLog& log) {
  auto set = log.read_committed();
  EXPECT_TRUE(set) << (set ? "" : set.error().to_string());
  return set ? *set : IdSet{};
}

Status mark(TxCommitLog& log, std::uint64_t id) {
  auto rx = log.mark_committed_async(id);
  if (!rx) return fail(rx.error());
  return tx_log::await_mark(*rx);
}

constexpr std::string_view kHeaderV1 = "484c545801000000";  // "HLTX", version 1, reserved 0
constexpr std::string_view kHeader = "484c545802000000";    // "HLTX", version 2, reserved 0

enum : std::uint8_t { kMarks = 1, kRemovals = 2, kClear = 3 };

// One framed record of the current format.
std::string record(std::uint8_t kind, std::vector<std::uint64_t> ids = {}) {
  Bytes payload{kind};
  for (std::uint64_t id : ids) le::append<std::uint64_t>(payload, id);
  Bytes frame;
  le::append<std::uint32_t>(frame, crypto::crc32(payload));
  le::append<std::uint32_t>(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return test::to_hex(frame);
}

// The file without its zero tail: the header and the frames up to the first
// zero length.
Bytes records_of(const stdfs::path& path) {
  Bytes file = file_of_path(path);
  std::size_t end = std::min<std::size_t>(file.size(), 8);
  while (file.size() - end >= 8) {
    const std::uint32_t len = le::load<std::uint32_t>(file.data() + end + 4);
    if (len == 0 || len > file.size() - end - 8) break;
    end += 8 + len;
  }
  file.resize(end);
  return file;
}
Bytes records_of(const TempDir& dir) { return records_of(dir.log()); }

TEST(TxLogTest, LoadsFileLayouts) {
  struct Case {
    const char* name;
    std::string file;
    IdSet ids;
  };
  const std::string h(kHeader);
  const std::string zeros(2 * 65536, '0');
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"five bytes", "0102030405", {}},
      {"zeros: a tail whose header was lost", zeros, {}},
      {"version 1, header and 12 bytes", std::string(kHeaderV1) + "0700000000000000" "01020304", {7}},
      {"headerless 16 bytes", "0700000000000000" "0900000000000000", {7, 9}},
      {"version 1, reserved field ignored", "484c54580100ffff" "0500000000000000", {5}},
      {"header alone", h, {}},
      {"marks", h + record(kMarks, {7, 9}) + record(kMarks, {4}), {4, 7, 9}},
      {"reserved field ignored", "484c54580200ffff" + record(kMarks, {5}), {5}},
      {"removals and a clear", h + record(kMarks, {1, 2, 3}) + record(kRemovals, {2, 8}) +
                                   record(kClear) + record(kMarks, {6}) + record(kRemovals, {1}),
       {6}},
      {"zero tail", h + record(kMarks, {3}) + zeros, {3}},
      {"torn record", h + record(kMarks, {3}) + record(kMarks, {4, 5}).substr(0, 30), {3}},
      {"damaged CRC ends the records", h + record(kMarks, {3}) + "00" + record(kMarks, {4}).substr(2) +
                                           record(kMarks, {5}),
       {3}},
      {"length past the end", h + record(kMarks, {3}) + "00000000ff000000" "01", {3}},
      {"unknown kind", h + record(kMarks, {3}) + record(9, {4}) + record(kMarks, {5}), {3}},
      {"marks without ids", h + record(kMarks) + record(kMarks, {5}), {}},
      {"clear with ids", h + record(kMarks, {3}) + record(kClear, {3}) + record(kMarks, {5}), {3}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_all(dir.log(), from_hex(c.file));
    auto log = open_log(dir.path());
    ASSERT_TRUE(log) << c.name;
    EXPECT_EQ(committed(*log), c.ids) << c.name;
    EXPECT_EQ(log->write_count(), 0u) << c.name;  // reading writes nothing
    log.reset();
    EXPECT_EQ(file_of(dir), from_hex(c.file)) << c.name;
  }
}

// A batch is one record appended with a zero tail: the file grows in 64 KiB
// steps, not with every batch.
TEST(TxLogTest, BatchesAreAppendedAsRecords) {
  TempDir dir;
  const stdfs::path db = dir.path() / "new" / "db";
  auto log = open_log(db);  // the directory is created
  ASSERT_TRUE(log);
  EXPECT_FALSE(stdfs::exists(db / "_tx_commit_log"));  // the first write creates the file
  ASSERT_TRUE(mark(*log, 9));
  ASSERT_TRUE(mark(*log, 7));
  const Bytes file = *fs::read_file(db / "_tx_commit_log");
  ASSERT_EQ(file.size(), 65536u);
  const Bytes want = from_hex(std::string(kHeader) + "c61b3dee09000000010900000000000000"
                                                     "f409b7fb09000000010700000000000000");
  EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(want.size())), want);
  EXPECT_TRUE(std::all_of(file.begin() + static_cast<long>(want.size()), file.end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(log->rewrite_count(), 0u);
  log.reset();
  log = open_log(db);
  EXPECT_EQ(committed(*log), (IdSet{7, 9}));
  ASSERT_TRUE(mark(*log, 8));  // appended behind the records read back
  EXPECT_EQ(stdfs::file_size(db / "_tx_commit_log"), 65536u);
  EXPECT_EQ(records_of(db / "_tx_commit_log"),
            from_hex(test::to_hex(want) + record(kMarks, {8})));
}

// Older layouts are read as they are; the first change rewrites them in the
// current one, then appends.
TEST(TxLogTest, OlderLayoutsAreRewrittenAtTheFirstChange) {
  for (const std::string& old : {std::string(kHeaderV1) + "0900000000000000" "0700000000000000",
                                std::string("0900000000000000" "0700000000000000")}) {
    TempDir dir;
    write_all(dir.log(), from_hex(old));
    auto log = open_log(dir.path());
    EXPECT_EQ(file_of(dir), from_hex(old));  // opening changes nothing
    ASSERT_TRUE(mark(*log, 8));
    EXPECT_EQ(log->rewrite_count(), 1u);
    EXPECT_EQ(records_of(dir),
              from_hex(std::string(kHeader) + record(kMarks, {7, 9}) + record(kMarks, {8})));
    ASSERT_TRUE(mark(*log, 10));
    EXPECT_EQ(log->rewrite_count(), 1u);
    log.reset();
    EXPECT_EQ(committed(*open_log(dir.path())), (IdSet{7, 8, 9, 10}));
  }
}

// Whatever follows the last valid record is cut off by the first write, so
// that a stale record can never be read as following a new one.
TEST(TxLogTest, StaleBytesAfterTheRecordsAreCutByTheFirstWrite) {
  TempDir dir;
  // A record whose CRC is damaged, then one that is whole: neither is read,
  // and the whole one must not come back behind the next batch.
  const std::string damaged = "00" + record(kMarks, {4}).substr(2);
  write_all(dir.log(), from_hex(std::string(kHeader) + record(kMarks, {3}) + damaged + record(kMarks, {5})));
  auto log = open_log(dir.path());
  EXPECT_EQ(committed(*log), (IdSet{3}));
  ASSERT_TRUE(mark(*log, 6));
  EXPECT_EQ(records_of(dir), from_hex(std::string(kHeader) + record(kMarks, {3}) + record(kMarks, {6})));
  log.reset();
  EXPECT_EQ(committed(*open_log(dir.path())), (IdSet{3, 6}));
}

// A read of the file that fails after its header (EIO, as opposed to a file
// that ends early) refuses the open, naming the file, in either layout: taken
// for the file's end, it would drop the ids after it. The file stays as it
// was, and opens with every id once the reads work again.
TEST(TxLogTest, AFailedReadRefusesTheOpen) {
  const std::pair<const char*, std::string> files[] = {
      {"records", std::string(kHeader) + record(kMarks, {3}) + record(kMarks, {4, 5})},
      {"version 1",
       std::string(kHeaderV1) + "0300000000000000" "0400000000000000" "0500000000000000"},
  };
  for (const auto& [layout, file] : files) {
    SCOPED_TRACE(layout);
    TempDir dir;
    write_all(dir.log(), from_hex(file));
    test::FailingFileSystem disk("_tx_commit_log");
    fs::UseFileSystem use(disk);
    disk.fail_reads_from = 30;  // in the second record; the third id
    auto r = TxCommitLog::open(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io error: cannot read the commit log " +
                                         dir.log().string() + ": Input/output error (os error 5)");
    EXPECT_EQ(file_of(dir), from_hex(file));
    disk.fail_reads_from = UINT64_MAX;
    auto log = open_log(dir.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(committed(*log), (IdSet{3, 4, 5}));
  }
}

TEST(TxLogTest, UnsupportedVersionFailsOpen) {
  TempDir dir;
  write_all(dir.log(), from_hex("484c545803000000"));
  auto r = TxCommitLog::open(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(r.error().to_string(),
            "io error: unsupported _tx_commit_log format version 3; this binary understands "
            "version 2");
}

TEST(TxLogTest, OneBatchIsAppliedInOrderAndWrittenOnce) {
  TempDir dir;
  auto log = open_log(dir.path());
  auto [m7, r7] = reply::channel<Status>();
  auto [rd, rrd] = reply::channel<IdSet>();
  auto [m9, r9] = reply::channel<Status>();
  std::vector<tx_log::Cmd> cmds;
  cmds.emplace_back(tx_log::MarkCommitted{7, std::move(m7)});
  cmds.emplace_back(tx_log::ReadCommitted{std::move(rd)});
  cmds.emplace_back(tx_log::MarkCommitted{9, std::move(m9)});
  ASSERT_TRUE(log->send(std::move(cmds)));
  EXPECT_TRUE(tx_log::await_mark(r7));
  EXPECT_TRUE(tx_log::await_mark(r9));
  EXPECT_EQ(rrd.recv(), (IdSet{7, 9}));
  EXPECT_EQ(log->write_count(), 1u);
  EXPECT_EQ(records_of(dir), from_hex(std::string(kHeader) + record(kMarks, {7, 9})));
}

TEST(TxLogTest, UnchangedSetsAreStillWritten) {
  TempDir dir;
  auto log = open_log(dir.path());
  ASSERT_TRUE(log->clear());  // clear of an empty set: the header and a clear record
  EXPECT_EQ(records_of(dir), from_hex(std::string(kHeader) + record(kClear)));
  EXPECT_EQ(log->write_count(), 1u);
  ASSERT_TRUE(mark(*log, 3));
  ASSERT_TRUE(mark(*log, 3));  // already present: written all the same
  EXPECT_EQ(log->write_count(), 3u);
  EXPECT_EQ(committed(*log).size(), 1u);
  EXPECT_EQ(log->write_count(), 3u);  // a read alone writes nothing
  ASSERT_TRUE(log->clear());
  EXPECT_EQ(records_of(dir), from_hex(std::string(kHeader) + record(kClear) + record(kMarks, {3}) +
                                      record(kMarks, {3}) + record(kClear)));
  EXPECT_TRUE(committed(*log).empty());
  log.reset();
  EXPECT_TRUE(committed(*open_log(dir.path())).empty());
}

TEST(TxLogTest, CommandsAfterShutdownInTheSameBatchAreDropped) {
  TempDir dir;
  auto log = open_log(dir.path());
  auto [m5, r5] = reply::channel<Status>();
  auto [sd, rsd] = reply::channel<tx_log::Ack>();
  auto [m6, r6] = reply::channel<Status>();
  std::vector<tx_log::Cmd> cmds;
  cmds.emplace_back(tx_log::MarkCommitted{5, std::move(m5)});
  cmds.emplace_back(tx_log::Shutdown{std::move(sd)});
  cmds.emplace_back(tx_log::MarkCommitted{6, std::move(m6)});
  ASSERT_TRUE(log->send(std::move(cmds)));
  EXPECT_TRUE(tx_log::await_mark(r5));
  EXPECT_TRUE(rsd.recv().has_value());
  EXPECT_EQ(r6.recv(), std::nullopt);  // closed without a reply
  EXPECT_EQ(records_of(dir), from_hex(std::string(kHeader) + record(kMarks, {5})));
  // The dropped mark is not swallowed.
  EXPECT_TRUE(log->mark_failed());
}

TEST(TxLogTest, DroppedMarkReportsTheWriterAsGone) {
  auto [tx, rx] = reply::channel<Status>();
  { auto dropped = std::move(tx); }
  Status st = tx_log::await_mark(rx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().io_kind(), IoKind::Other);
  EXPECT_EQ(st.error().to_string(), "io error: tx commit-log writer thread is gone");
}

TEST(TxLogTest, RequestsAfterCloseFail) {
  TempDir dir;
  auto log = open_log(dir.path());
  ASSERT_TRUE(mark(*log, 1));
  ASSERT_TRUE(log->close());
  ASSERT_TRUE(log->close());  // a second close returns at once
  const std::string gone = "io error: tx_log committer thread is gone";
  auto rx = log->mark_committed_async(2);
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().to_string(), gone);
  EXPECT_EQ(rx.error().io_kind(), IoKind::Other);
  auto set = log->read_committed();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().to_string(), gone);
  Status cleared = log->clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().to_string(), gone);
  EXPECT_FALSE(log->mark_failed());
}

TEST(TxLogTest, StaleTemporaryFileIsNeverReadAndTheFirstWriteDeletesIt) {
  TempDir dir;
  write_all(dir.log(), from_hex(std::string(kHeader) + record(kMarks, {4})));
  write_all(dir.path() / "_tx_commit_log.tmp", from_hex(std::string(kHeader) + record(kMarks, {99})));
  auto log = open_log(dir.path());
  EXPECT_EQ(committed(*log), (IdSet{4}));
  EXPECT_TRUE(stdfs::exists(dir.path() / "_tx_commit_log.tmp"));  // the open changes nothing
  ASSERT_TRUE(mark(*log, 5));
  EXPECT_FALSE(stdfs::exists(dir.path() / "_tx_commit_log.tmp"));
  EXPECT_EQ(committed(*log), (IdSet{4, 5}));
}

TEST(TxLogTest, IdsSurviveReopen) {
  TempDir dir;
  {
    auto log = open_log(dir.path());
    for (std::uint64_t id : {std::uint64_t{5}, std::uint64_t{1}, UINT64_MAX}) ASSERT_TRUE(mark(*log, id));
  }
  auto log = open_log(dir.path());
  EXPECT_EQ(committed(*log), (IdSet{1, 5, UINT64_MAX}));
}

// A log on a disk whose writes, flushes or truncates of the commit log can be
// made to fail, holding the committed id 1.
struct LogOnFailingDisk {
  TempDir dir;
  test::FailingFileSystem disk{"_tx_commit_log"};
  fs::UseFileSystem use{disk};
  std::unique_ptr<TxCommitLog> log = open_log(dir.path());
  LogOnFailingDisk() { EXPECT_TRUE(mark(*log, 1)); }
};

// A failed write or flush fails the batch, is cut off the file, and makes the
// log refuse every later change until it is reopened.
TEST(TxLogTest, FailedBatchIsReportedAndNeverMadeDurableLater) {
  for (const bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "the flush fails" : "the write fails");
    LogOnFailingDisk f;
    auto& [dir, disk, use, log] = f;
    (flush ? disk.fail_syncs : disk.fail_writes) = true;
    Status st = mark(*log, 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), "io error: cannot write the commit log " +
                                          (dir / "_tx_commit_log").string() +
                                          ": Input/output error (os error 5)");
    EXPECT_TRUE(log->mark_failed());
    EXPECT_EQ(records_of(dir), from_hex(std::string(kHeader) + record(kMarks, {1})));
    EXPECT_EQ(committed(*log), (IdSet{1}));

    // The committer keeps running and answers reads, but refuses every later
    // change with the first failure's error, also once the disk works again:
    // a commit applied after the failed one must not become durable without it.
    disk.fail_syncs = disk.fail_writes = false;
    Status later = mark(*log, 3);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), st.error());
    EXPECT_FALSE(log->clear());
    EXPECT_EQ(records_of(dir), from_hex(std::string(kHeader) + record(kMarks, {1})));
    EXPECT_EQ(committed(*log), (IdSet{1}));
    EXPECT_TRUE(log->mark_failed());  // stays set

    // A reopened log takes marks again; the failed id was never written.
    log.reset();
    log = open_log(dir.path());
    EXPECT_EQ(committed(*log), (IdSet{1}));
    ASSERT_TRUE(mark(*log, 4));
    EXPECT_EQ(committed(*log), (IdSet{1, 4}));
  }
}

TEST(TxLogTest, FailedBatchGivesEveryWaiterOfTheBatchTheError) {
  LogOnFailingDisk f;
  auto& [dir, disk, use, log] = f;
  disk.fail_syncs = true;
  auto [c, rc] = reply::channel<Status>();
  auto [m, rm] = reply::channel<Status>();
  auto [rd, rrd] = reply::channel<IdSet>();
  std::vector<tx_log::Cmd> cmds;
  cmds.emplace_back(tx_log::Clear{std::move(c)});
  cmds.emplace_back(tx_log::MarkCommitted{4, std::move(m)});
  cmds.emplace_back(tx_log::ReadCommitted{std::move(rd)});
  ASSERT_TRUE(log->send(std::move(cmds)));
  auto clear_outcome = rc.recv();
  ASSERT_TRUE(clear_outcome);
  ASSERT_FALSE(*clear_outcome);
  Status marked = tx_log::await_mark(rm);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), clear_outcome->error());
  EXPECT_EQ(rrd.recv(), IdSet{1});  // the set as the file holds it
  EXPECT_EQ(log->write_count(), 2u);
}

// A batch that fails and cannot be cut off either leaves the log refusing
// changes; what the reopened log reads is then up to the disk, and is either
// the set before the batch or the one after it.
TEST(TxLogTest, FailedCutLeavesTheBatchWholeOrAbsent) {
  LogOnFailingDisk f;
  auto& [dir, disk, use, log] = f;
  disk.fail_syncs = true;
  disk.fail_truncates = true;
  EXPECT_FALSE(mark(*log, 2));
  disk.fail_syncs = disk.fail_truncates = false;
  EXPECT_FALSE(mark(*log, 3));
  log.reset();
  const IdSet got = committed(*open_log(dir.path()));
  EXPECT_TRUE(got == (IdSet{1}) || got == (IdSet{1, 2})) << got.size();
}

// Clears and removals leave dead records; once they make up most of a large
// file, it is rewritten whole as the set alone.
TEST(TxLogTest, LargeFileOfDeadRecordsIsCompacted) {
  TempDir dir;
  auto log = open_log(dir.path());
  for (std::uint64_t id : {5, 6}) ASSERT_TRUE(mark(*log, id));
  std::vector<std::uint64_t> many;
  for (std::uint64_t id = 1000; many.size() * 8 < TxCommitLog::kCompactBytes; ++id) many.push_back(id);
  auto [rm, rrm] = reply::channel<Status>();
  std::vector<tx_log::Cmd> cmds;
  cmds.emplace_back(tx_log::RemoveCommittedMany{many, std::move(rm)});
  ASSERT_TRUE(log->send(std::move(cmds)));
  ASSERT_TRUE(tx_log::await_mark(rrm));
  ASSERT_TRUE(mark(*log, 2));  // the rewrite came after the removal's batch
  EXPECT_EQ(log->rewrite_count(), 1u);
  EXPECT_EQ(records_of(dir), from_hex(std::string(kHeader) + record(kMarks, {5, 6}) + record(kMarks, {2})));
  EXPECT_FALSE(stdfs::exists(dir.path() / "_tx_commit_log.tmp"));
  log.reset();
  EXPECT_EQ(committed(*open_log(dir.path())), (IdSet{2, 5, 6}));
}

TEST(TxLogTest, RemovalCommands) {
  TempDir dir;
  auto log = open_log(dir.path());
  for (std::uint64_t id : {1, 2, 3, 4}) ASSERT_TRUE(mark(*log, id));
  auto [one, r1] = reply::channel<Status>();
  auto [many, rm] = reply::channel<Status>();
  std::vector<tx_log::Cmd> cmds;
  cmds.emplace_back(tx_log::RemoveCommitted{2, std::move(one)});
  cmds.emplace_back(tx_log::RemoveCommittedMany{{3, 4, 9}, std::move(many)});
  ASSERT_TRUE(log->send(std::move(cmds)));
  EXPECT_TRUE(tx_log::await_mark(r1));
  EXPECT_TRUE(tx_log::await_mark(rm));
  EXPECT_EQ(records_of(dir), from_hex(std::string(kHeader) + record(kMarks, {1}) + record(kMarks, {2}) +
                                      record(kMarks, {3}) + record(kMarks, {4}) +
                                      record(kRemovals, {2, 3, 4, 9})));
  EXPECT_EQ(committed(*log), (IdSet{1}));
}

TEST(TxLogTest, CommitterThreadIsNamed) {
  TempDir dir;
  auto log = open_log(dir.path());
  ASSERT_TRUE(mark(*log, 1));  // the thread has certainly started
  bool found = false;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "halden-tx-commi";
  }
  EXPECT_TRUE(found);
}

TEST(TxLogTest, ConcurrentMarksAreAllDurable) {
  TempDir dir;
  constexpr int kThreads = 16, kPer = 40;
  {
    auto log = open_log(dir.path());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPer; ++i) {
          if (!mark(*log, static_cast<std::uint64_t>(t * kPer + i + 1))) failures.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
  }
  auto log = open_log(dir.path());
  EXPECT_EQ(committed(*log).size(), static_cast<std::size_t>(kThreads * kPer));
}

}  // namespace
}  // namespace halden
