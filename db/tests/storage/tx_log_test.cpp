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
#include "base/fs.h"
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

Bytes file_of(const TempDir& dir) { return *fs::read_file(dir.log()); }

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

constexpr std::string_view kHeader = "484c545801000000";  // "HLTX", version 1, reserved 0

TEST(TxLogTest, LoadsFileLayouts) {
  struct Case {
    const char* name;
    std::string file;
    IdSet ids;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"five bytes", "0102030405", {}},
      {"header and 12 bytes", std::string(kHeader) + "0700000000000000" "01020304", {7}},
      {"headerless 16 bytes", "0700000000000000" "0900000000000000", {7, 9}},
      {"reserved field ignored", "484c54580100ffff" "0500000000000000", {5}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_all(dir.log(), from_hex(c.file));
    auto log = open_log(dir.path());
    ASSERT_TRUE(log) << c.name;
    EXPECT_EQ(committed(*log), c.ids) << c.name;
    EXPECT_EQ(log->rewrite_count(), 0u) << c.name;  // reading writes nothing
  }
}

TEST(TxLogTest, FirstChangedBatchWritesHeaderAndSortedIds) {
  TempDir dir;
  auto log = open_log(dir.path() / "new" / "db");  // the directory is created
  ASSERT_TRUE(log);
  EXPECT_EQ(stdfs::file_size(dir.path() / "new" / "db" / "_tx_commit_log"), 0u);
  ASSERT_TRUE(mark(*log, 9));
  ASSERT_TRUE(mark(*log, 7));
  EXPECT_EQ(*fs::read_file(dir.path() / "new" / "db" / "_tx_commit_log"),
            from_hex(std::string(kHeader) + "0700000000000000" "0900000000000000"));
}

TEST(TxLogTest, HeaderlessFileGainsHeaderAtNextRewrite) {
  TempDir dir;
  write_all(dir.log(), from_hex("0900000000000000" "0700000000000000"));
  auto log = open_log(dir.path());
  ASSERT_TRUE(mark(*log, 8));
  EXPECT_EQ(file_of(dir), from_hex(std::string(kHeader) + "0700000000000000" "0800000000000000"
                                                     "0900000000000000"));
}

TEST(TxLogTest, UnsupportedVersionFailsOpen) {
  TempDir dir;
  write_all(dir.log(), from_hex("484c545802000000"));
  auto r = TxCommitLog::open(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(r.error().to_string(),
            "io error: unsupported _tx_commit_log format version 2; this binary understands "
            "version 1");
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
  EXPECT_EQ(log->rewrite_count(), 1u);
  EXPECT_EQ(file_of(dir), from_hex(std::string(kHeader) + "0700000000000000" "0900000000000000"));
}

TEST(TxLogTest, UnchangedSetsAreStillRewritten) {
  TempDir dir;
  auto log = open_log(dir.path());
  ASSERT_TRUE(log->clear());  // clear of an empty set: the header alone
  EXPECT_EQ(file_of(dir), from_hex(kHeader));
  EXPECT_EQ(log->rewrite_count(), 1u);
  ASSERT_TRUE(mark(*log, 3));
  ASSERT_TRUE(mark(*log, 3));  // already present: rewritten all the same
  EXPECT_EQ(log->rewrite_count(), 3u);
  EXPECT_EQ(file_of(dir), from_hex(std::string(kHeader) + "0300000000000000"));
  EXPECT_EQ(committed(*log).size(), 1u);
  EXPECT_EQ(log->rewrite_count(), 3u);  // a read alone writes nothing
  ASSERT_TRUE(log->clear());
  EXPECT_EQ(file_of(dir), from_hex(kHeader));
  EXPECT_TRUE(committed(*log).empty());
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
  EXPECT_EQ(file_of(dir), from_hex(std::string(kHeader) + "0500000000000000"));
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

TEST(TxLogTest, StaleTemporaryFileIsDeletedAndNeverRead) {
  TempDir dir;
  write_all(dir.log(), from_hex(std::string(kHeader) + "0400000000000000"));
  write_all(dir.path() / "_tx_commit_log.tmp", from_hex(std::string(kHeader) + "6300000000000000"));
  auto log = open_log(dir.path());
  EXPECT_FALSE(stdfs::exists(dir.path() / "_tx_commit_log.tmp"));
  EXPECT_EQ(committed(*log), (IdSet{4}));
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

TEST(TxLogTest, FailedRewriteIsReportedAndNeverMadeDurableLater) {
  TempDir dir;
  auto log = open_log(dir.path());
  ASSERT_TRUE(mark(*log, 1));
  // A directory in place of the temporary file makes the next rewrite fail.
  stdfs::create_directory(dir.path() / "_tx_commit_log.tmp");
  Status st = mark(*log, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "io error: Is a directory (os error 21)");
  EXPECT_TRUE(log->mark_failed());
  EXPECT_EQ(file_of(dir), from_hex(std::string(kHeader) + "0100000000000000"));
  EXPECT_EQ(committed(*log), (IdSet{1}));

  // The committer keeps running and answers reads, but refuses every later
  // change with the first failure's error: a commit applied after the failed
  // one must not become durable without it.
  stdfs::remove(dir.path() / "_tx_commit_log.tmp");
  Status later = mark(*log, 3);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), st.error());
  EXPECT_FALSE(log->clear());
  EXPECT_EQ(file_of(dir), from_hex(std::string(kHeader) + "0100000000000000"));
  EXPECT_EQ(committed(*log), (IdSet{1}));
  EXPECT_TRUE(log->mark_failed());  // stays set

  // A reopened log takes marks again; the failed id was never written.
  log.reset();
  log = open_log(dir.path());
  ASSERT_TRUE(mark(*log, 4));
  EXPECT_EQ(committed(*log), (IdSet{1, 4}));
}

TEST(TxLogTest, FailedRewriteGivesEveryWaiterOfTheBatchTheError) {
  TempDir dir;
  auto log = open_log(dir.path());
  stdfs::create_directory(dir.path() / "_tx_commit_log.tmp");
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
  EXPECT_EQ(rrd.recv(), IdSet{});  // the set as the file holds it
  EXPECT_EQ(log->rewrite_count(), 1u);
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
  EXPECT_EQ(file_of(dir), from_hex(std::string(kHeader) + "0100000000000000"));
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
  const Bytes file = file_of(dir);
  ASSERT_EQ(file.size(), 8u + 8u * kThreads * kPer);
  for (std::size_t i = 1; i < kThreads * kPer; ++i) {
    ASSERT_LT(le::load<std::uint64_t>(file.data() + 8 * i), le::load<std::uint64_t>(file.data() + 8 * (i + 1)));
  }
}

}  // namespace
}  // namespace halden
