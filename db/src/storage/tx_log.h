// The commit log: the durable set of committed transaction ids of one database.
//
// A transaction's entries reach the collections' write-ahead logs before it
// counts as committed; it counts once its id is in this set on stable storage.
// Recovery replays a logged change only when its transaction id is 0 or in
// the set. Owned by the database handle: its open creates the log and reads
// the set, every commit marks its id and waits for the result, a clean
// shutdown clears it, dropping the handle closes it.
//
// One thread, "halden-tx-commit" (the kernel keeps 15 characters:
// "halden-tx-commi"), owns the set and the file. Callers talk to it through an
// unbounded command queue; it takes up to 512 queued commands per batch and
// serves the whole batch with one rewrite and one flush.
//
// File "_tx_commit_log" (little-endian): "HLTX", u16 version 1, u16 reserved
// (written 0, ignored), then the ids as u64 in ascending order. A file without
// the magic is the older headerless layout (ids from offset 0). Every rewrite
// goes through "_tx_commit_log.tmp": write, flush, rename, directory flush.
//
// Failure rules:
// - A failed rewrite leaves the in-memory set as the file holds it (the
//   batch's changes are undone), so an id whose mark was reported as failed is
//   never written by a later batch: a commit reported as failed stays out of
//   recovery. Readers in that batch see the set as the file holds it.
// - A failed directory flush after the rename fails the rewrite: no mark is
//   acknowledged that a power cut could take back.
// - After a failed rewrite that carried a mark, every later batch that would
//   change the set (marks, clears, removals) fails with that rewrite's error
//   and writes nothing, until the log is reopened: a commit applied after the
//   failed one may have read its writes, so it must not become durable
//   without it. Reads still answer.
// - A failed or dropped commit mark is never swallowed: `tx_log::await_mark`
//   turns every outcome into a `Status`, and `TxCommitLog::mark_failed()`
//   stays true once any mark failed or was dropped unapplied, so that the
//   database handle can treat it like a failed log flush (its shutdown then
//   skips the final checkpoints and keeps the write-ahead logs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/reply.h"

namespace halden {

namespace tx_log {

using IdSet = std::unordered_set<std::uint64_t>;

// ---- commands ----

struct Ack {};

struct MarkCommitted {
  std::uint64_t tx_id = 0;
  reply::Sender<Status> reply;
};
struct Clear {
  reply::Sender<Status> reply;
};
struct ReadCommitted {
  reply::Sender<IdSet> reply;
};
struct Shutdown {
  reply::Sender<Ack> reply;
};
// Removal commands: like MarkCommitted with removal in place of insertion.
struct RemoveCommitted {
  std::uint64_t tx_id = 0;
  reply::Sender<Status> reply;
};
struct RemoveCommittedMany {
  std::vector<std::uint64_t> tx_ids;
  reply::Sender<Status> reply;
};

using Cmd = std::variant<MarkCommitted, Clear, ReadCommitted, Shutdown, RemoveCommitted,
                         RemoveCommittedMany>;

// The text of every request to a stopped committer.
inline constexpr const char* kGoneText = "tx_log committer thread is gone";
// The text with which a commit reports a mark whose reply channel was closed
// without an answer.
inline constexpr const char* kWriterGoneText = "tx commit-log writer thread is gone";

// Waits for a commit mark's outcome: success once the id is durable, the
// rewrite's error, or `Error::Io` (other) "tx commit-log writer thread is
// gone" when the committer dropped the mark unanswered.
[[nodiscard]] Status await_mark(reply::Receiver<Status>& mark);

struct State;  // shared between the log and its thread (tx_log.cpp)

}  // namespace tx_log

class TxCommitLog {
 public:
  static constexpr const char* kFileName = "_tx_commit_log";
  static constexpr std::uint16_t kVersion = 1;
  static constexpr std::size_t kMaxBatch = 512;
  static constexpr std::chrono::milliseconds kPoll{50};
  static constexpr std::chrono::seconds kCloseWait{5};

  // Creates `db_dir` when missing, opens "_tx_commit_log", loads the set and
  // starts the committer thread.
  static Result<std::unique_ptr<TxCommitLog>> open(const std::filesystem::path& db_dir);

  TxCommitLog(const TxCommitLog&) = delete;
  TxCommitLog& operator=(const TxCommitLog&) = delete;
  // Closes the log (waiting as `close` does).
  ~TxCommitLog();

  // Queues a mark and returns at once with the receiver of its outcome (see
  // `tx_log::await_mark`). Fails with "tx_log committer thread is gone" when
  // the committer has stopped.
  [[nodiscard]] Result<reply::Receiver<Status>> mark_committed_async(std::uint64_t tx_id);
  // A copy of the committed set, as the committer holds it.
  Result<tx_log::IdSet> read_committed();
  // Empties the set and the file; waits for the rewrite.
  Status clear();
  // Stops the committer: waits at most 5 seconds for its acknowledgement,
  // then for the thread to end. A second close returns at once.
  Status close();

  // Queues commands together, in order: a committer that is idle takes them
  // in one batch. Fails with "tx_log committer thread is gone" when stopped
  // (the commands are then dropped, closing their reply channels).
  Status send(std::vector<tx_log::Cmd> cmds);

  // True once a commit mark failed its rewrite or was dropped unapplied.
  bool mark_failed() const noexcept;
  // How many rewrites of the file the committer has attempted.
  std::uint64_t rewrite_count() const noexcept;

 private:
  explicit TxCommitLog(std::shared_ptr<tx_log::State> state) : state_(std::move(state)) {}

  std::shared_ptr<tx_log::State> state_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
};

}  // namespace halden
