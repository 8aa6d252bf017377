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
// serves the whole batch with one write and one flush. It writes a batch as
// soon as the previous one is flushed, without waiting for more commands: the
// commits of one group flush of the collections' logs hand their marks over
// together (engine_tx.cpp), so holding a batch back gains no marks.
//
// File "_tx_commit_log", version 2 (integers little-endian):
//   header  "HLTX", u16 version 2, u16 reserved (written 0, ignored on read)
//   records u32 CRC-32 of the payload, u32 payload length n, n payload bytes
//   payload u8 kind, then u64 ids:
//             1 marks     the ids join the set (n = 1 + 8k, k >= 1)
//             2 removals  the ids leave the set (n = 1 + 8k, k >= 1)
//             3 clear     the set is emptied (n = 1)
// The set is what the records say, in file order. A batch's changes are
// encoded in command order, consecutive commands of one kind in one record
// (all the marks of a batch of marks are one record), and go out in one
// write at the log's end followed by one fdatasync.
// Reading stops at the first frame that is not a whole, valid record (a zero
// length, a length past the end of the file or not matching its kind, a CRC
// that does not match, an unknown kind): a torn or damaged tail is ignored, so
// what survives a crash is the file's records up to some point, and never a
// record without the ones before it. Non-zero bytes behind the last valid
// record are reported once on standard error ("[tx_log] ...") at open and cut
// off by the first write, so that a later record never lands in front of
// stale ones that could then be read as following it.
// Zero tail: a write that reaches past the file's size carries zeros in the
// same write, growing the file by its own size (at least 64 KiB, at most
// 4 MiB, in whole 64 KiB units), so later batches overwrite blocks that exist
// and their fdatasync commits no new file size: one device flush per batch.
// A zero frame head reads as a zero length and ends the records quietly. When
// the padded write fails (disk full), the batch is written again unpadded.
// A file whose first 8 bytes are zeros (a tail whose header never reached the
// disk), and a file of fewer than 8 bytes, hold no ids; the first write
// starts it over with the header.
//
// Older layouts, read as they are: version 1 ("HLTX", u16 1, u16 reserved,
// then the ids as u64 in ascending order) and the headerless layout (ids from
// offset 0); 1 to 7 trailing bytes are ignored. The first change to such a
// file rewrites it whole in version 2 (below) before the batch is appended.
//
// Compaction: after a changed batch, when the records exceed 256 KiB and four
// times the size of the set written alone (clears and removals leave dead
// records behind; marks alone never get there), the file is rewritten whole:
// the header and one marks record of the set in ascending order, through
// `fs::write_file_durable` ("_tx_commit_log.tmp", flush, rename, directory
// flush). A stale temporary file is removed at open and never read.
//
// Failure rules:
// - A batch is acknowledged only after its write and its flush succeeded
//   (and, for a file the open created, the flush of the directory that names
//   it). A failed batch leaves the in-memory set as it was (readers in that
//   batch see it so), and its records are cut off the file again (truncated
//   to where the batch began) so that a reopen never reads them; a commit
//   reported as failed stays out of recovery.
// - After any failed write, flush, cut or rewrite, every later batch that
//   would change the set (marks, clears, removals) fails with that first
//   error and writes nothing, until the log is reopened: after a failed flush
//   the kernel may have dropped the pages and report later flushes as
//   successful, and a commit applied after a failed one may have read its
//   writes, so it must not become durable without it. Reads still answer.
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
// batch's error, or `Error::Io` (other) "tx commit-log writer thread is
// gone" when the committer dropped the mark unanswered.
[[nodiscard]] Status await_mark(reply::Receiver<Status>& mark);

struct State;  // shared between the log and its thread (tx_log.cpp)

}  // namespace tx_log

class TxCommitLog {
 public:
  static constexpr const char* kFileName = "_tx_commit_log";
  static constexpr std::uint16_t kVersion = 2;
  // Compaction: the records exceed this and kCompactRatio times the set's size.
  static constexpr std::uint64_t kCompactBytes = 256 << 10;
  static constexpr std::uint64_t kCompactRatio = 4;
  static constexpr std::size_t kMaxBatch = 512;
  static constexpr std::chrono::milliseconds kPoll{50};
  static constexpr std::chrono::seconds kCloseWait{5};

  // Creates `db_dir` when missing, opens "_tx_commit_log" in it, loads the
  // set and starts the committer thread. A missing file is an empty log and is created by the
  // first write (exclusively, never through a link), so that an open (of a database then
  // refused) creates nothing. The log is written in place, so it is opened through the file
  // layer's door for writing (fs.h): a symbolic link, a named pipe, a socket, a device or a
  // folder under its name, and a file that cannot be opened or read, fail with
  // "cannot read the commit log <path>[ (a link to <target>)]: <cause>".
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
  // Empties the set (a clear record); waits for the flush. A failed write or
  // flush fails with "cannot write the commit log <path>: <cause>".
  Status clear();
  // Stops the committer: waits at most 5 seconds for its acknowledgement,
  // then for the thread to end. A second close returns at once.
  Status close();

  // Queues commands together, in order: a committer that is idle takes them
  // in one batch. Fails with "tx_log committer thread is gone" when stopped;
  // the marks are then answered with that error and the other commands are
  // dropped, closing their reply channels.
  Status send(std::vector<tx_log::Cmd> cmds);

  // True once a commit mark failed its write or flush, was refused, or was
  // dropped unapplied.
  bool mark_failed() const noexcept;
  // How many changed batches the committer has written (appended or
  // rewritten), failed attempts included.
  std::uint64_t write_count() const noexcept;
  // How many whole-file rewrites (compactions, conversions of an older
  // layout) it has attempted.
  std::uint64_t rewrite_count() const noexcept;

 private:
  explicit TxCommitLog(std::shared_ptr<tx_log::State> state) : state_(std::move(state)) {}

  std::shared_ptr<tx_log::State> state_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
};

}  // namespace halden
