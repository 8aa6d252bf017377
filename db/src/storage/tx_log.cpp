#include "storage/tx_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <system_error>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "storage/append_tail.h"

namespace halden {

namespace stdfs = std::filesystem;

namespace tx_log {

Status await_mark(reply::Receiver<Status>& mark) {
  std::optional<Status> outcome = mark.recv();
  if (!outcome) return fail(Error::Io(IoKind::Other, kWriterGoneText));
  return std::move(*outcome);
}

// The kind byte of a record.
enum class RecordKind : std::uint8_t { Marks = 1, Removals = 2, Clear = 3 };

// What the file holds.
enum class Layout : std::uint8_t {
  Empty,    // no header yet: the first write starts with it
  Current,  // the current version: batches are appended
  Legacy,   // version 1 or headerless: the first change rewrites it whole
};

struct State {
  // ---- the command queue ----
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Cmd> queue;
  bool receiver_gone = false;  // the committer thread has ended
  bool senders_gone = false;   // the log was dropped

  // ---- committer-owned ----
  stdfs::path path;
  fs::File file;
  IdSet set;
  Layout layout = Layout::Empty;
  std::uint64_t end = 0;        // end of the header and the valid records (0 while Empty)
  std::uint64_t file_size = 0;  // the file's size, zero tail included
  bool tail_checked = false;    // nothing but zeros behind `end`
  bool stale_temp_gone = false;  // the first write removed a temporary file left by a crash
  // The first failed write, flush, cut or rewrite: every later change is
  // refused with it (tx_log.h).
  std::optional<Error> refused;

  // ---- statistics ----
  std::atomic<bool> mark_failed{false};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> rewrites{0};
};

namespace {

constexpr std::uint8_t kMagic[4] = {'H', 'L', 'T', 'X'};
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kFrameHeadBytes = append_tail::kFrameHeadBytes;

Error gone() { return Error::Io(IoKind::Other, kGoneText); }

constexpr const char* kReading = "cannot read the commit log";
constexpr const char* kWriting = "cannot write the commit log";

bool is_mark(const Cmd& c) { return std::holds_alternative<MarkCommitted>(c); }

void append_header(Bytes& out) {
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  le::append<std::uint16_t>(out, TxCommitLog::kVersion);
  le::append<std::uint16_t>(out, 0);
}

// One change of a batch: a kind and its ids (none for a clear).
struct Op {
  RecordKind kind;
  std::vector<std::uint64_t> ids;
};

void apply_op(IdSet& set, const Op& op) {
  switch (op.kind) {
    case RecordKind::Marks:
      set.insert(op.ids.begin(), op.ids.end());
      break;
    case RecordKind::Removals:
      for (std::uint64_t id : op.ids) set.erase(id);
      break;
    case RecordKind::Clear:
      set.clear();
      break;
  }
}

// Appends one framed record.
void append_record(Bytes& out, RecordKind kind, std::span<const std::uint64_t> ids) {
  const std::size_t head = out.size();
  out.reserve(head + kFrameHeadBytes + 1 + ids.size() * 8);
  out.resize(head + kFrameHeadBytes);
  out.push_back(static_cast<std::uint8_t>(kind));
  for (std::uint64_t id : ids) le::append<std::uint64_t>(out, id);
  append_tail::seal_frame(out, head);
}

// The whole set as a fresh file: the header and one marks record.
Bytes image_of(const IdSet& set) {
  std::vector<std::uint64_t> ids(set.begin(), set.end());
  std::sort(ids.begin(), ids.end());
  Bytes out;
  out.reserve(kHeaderBytes + kFrameHeadBytes + 1 + ids.size() * 8);
  append_header(out);
  if (!ids.empty()) append_record(out, RecordKind::Marks, ids);
  return out;
}

std::uint64_t image_size(const IdSet& set) {
  return kHeaderBytes + (set.empty() ? 0 : kFrameHeadBytes + 1 + set.size() * 8);
}

// Remembers a failure: every later change is refused with the first one.
void refuse(State& st, const Error& e) {
  if (!st.refused) st.refused = e;
}

// Rewrites the whole set through the durable writer and continues in the new
// file.
Status rewrite(State& st) {
  st.rewrites.fetch_add(1, std::memory_order_relaxed);
  const Bytes image = image_of(st.set);
  HALDEN_CHECK(fs::write_file_durable(st.path, image));
  auto reopened = HALDEN_TRY(fs::open_existing(st.path, fs::Access::Write, kWriting));
  if (!reopened) return fail(fs::file_error(kWriting, st.path, Error::Io(ENOENT)));
  st.file = std::move(*reopened);
  st.layout = Layout::Current;
  st.end = st.file_size = image.size();
  st.tail_checked = true;
  return {};
}

// Writes a batch's records (after the header when the file has none yet) at
// the end (padded with the zero tail, append_tail.h) and flushes them; on
// failure the batch is cut off again.
Status append_batch(State& st, Bytes& buf) {
  // The file is created by the first write when the open found none (never
  // through a link: one put in its place meanwhile is refused).
  if (!st.file.valid()) st.file = HALDEN_TRY(fs::open_or_create(st.path, kWriting));
  if (!st.stale_temp_gone) {
    (void)fs::remove_if_exists(fs::temp_sibling(st.path));
    st.stale_temp_gone = true;
  }
  // A fault names the file: reading the tail left by an earlier session, or
  // writing the batch.
  if (Status dropped =
          append_tail::drop_stale_tail(st.file, st.end, st.file_size, st.tail_checked);
      !dropped) {
    return fail(fs::file_error(kReading, st.path, std::move(dropped).error()));
  }
  // A file without its header may be new: its name is made durable (the
  // directory flushed) before the first batch is acknowledged.
  const bool header = st.layout == Layout::Empty;
  const std::uint64_t start = st.end;  // 0 while the file has no header
  const std::uint64_t need = start + buf.size();
  Status st_out = append_tail::write_padded(st.file, buf, start, st.file_size);
  if (st_out) st_out = st.file.fdatasync();
  if (st_out && header) st_out = fs::sync_dir(fs::parent_dir(st.path));
  if (!st_out) {
    // Cut the batch off, so that a reopen never reads a change reported as
    // failed; the log refuses changes from now on anyway.
    if (st.file.truncate(start)) st.file_size = start;
    return fail(fs::file_error(kWriting, st.path, std::move(st_out).error()));
  }
  st.end = need;
  if (header) st.layout = Layout::Current;
  return {};
}

// Applies one batch; true when it held a Shutdown.
bool run_batch(State& st, std::vector<Cmd>& batch) {
  std::vector<reply::Sender<Status>> waiters;
  std::vector<reply::Sender<IdSet>> readers;
  std::optional<reply::Sender<Ack>> shutdown;
  std::vector<Op> ops;  // consecutive commands of one kind merged
  bool marks_in_batch = false;

  auto op_of = [&](RecordKind kind) -> Op& {
    if (ops.empty() || ops.back().kind != kind) ops.push_back(Op{kind, {}});
    return ops.back();
  };

  std::size_t i = 0;
  for (; i < batch.size() && !shutdown; ++i) {
    std::visit(
        [&](auto& cmd) {
          using C = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<C, MarkCommitted>) {
            op_of(RecordKind::Marks).ids.push_back(cmd.tx_id);
            marks_in_batch = true;
            waiters.push_back(std::move(cmd.reply));
          } else if constexpr (std::is_same_v<C, Clear>) {
            op_of(RecordKind::Clear);
            waiters.push_back(std::move(cmd.reply));
          } else if constexpr (std::is_same_v<C, RemoveCommitted>) {
            op_of(RecordKind::Removals).ids.push_back(cmd.tx_id);
            waiters.push_back(std::move(cmd.reply));
          } else if constexpr (std::is_same_v<C, RemoveCommittedMany>) {
            Op& op = op_of(RecordKind::Removals);
            op.ids.insert(op.ids.end(), cmd.tx_ids.begin(), cmd.tx_ids.end());
            waiters.push_back(std::move(cmd.reply));
          } else if constexpr (std::is_same_v<C, ReadCommitted>) {
            readers.push_back(std::move(cmd.reply));
          } else {
            shutdown.emplace(std::move(cmd.reply));
          }
        },
        batch[i]);
  }
  // Commands after a Shutdown are dropped unapplied: their requesters find
  // their reply channel closed.
  for (std::size_t j = i; j < batch.size(); ++j) {
    if (is_mark(batch[j])) st.mark_failed.store(true, std::memory_order_release);
  }
  batch.clear();
  // A removal command with no ids changes nothing, but is written all the
  // same (a changed batch is always written); it needs no record.
  std::erase_if(ops, [](const Op& op) { return op.kind != RecordKind::Clear && op.ids.empty(); });

  Status outcome;
  if (!waiters.empty()) {
    if (st.refused) {
      outcome = fail(*st.refused);
    } else {
      st.writes.fetch_add(1, std::memory_order_relaxed);
      Bytes records;
      if (st.layout == Layout::Empty) append_header(records);
      for (const Op& op : ops) append_record(records, op.kind, op.ids);
      // An older layout is rewritten in the current one first.
      outcome = st.layout == Layout::Legacy ? rewrite(st) : Status{};
      if (outcome) outcome = append_batch(st, records);
      if (outcome) {
        for (const Op& op : ops) apply_op(st.set, op);
      } else {
        refuse(st, outcome.error());
      }
    }
    if (!outcome && marks_in_batch) st.mark_failed.store(true, std::memory_order_release);
  }
  for (auto& w : waiters) w.send(outcome);
  for (auto& r : readers) r.send(st.set);
  if (shutdown) shutdown->send(Ack{});

  // Dead records (clears, removals) make the file larger than the set
  // needs: rewrite it now and then. A failure refuses later changes.
  if (!waiters.empty() && outcome && st.end > TxCommitLog::kCompactBytes &&
      st.end > TxCommitLog::kCompactRatio * image_size(st.set)) {
    if (Status compacted = rewrite(st); !compacted) refuse(st, compacted.error());
  }
  return shutdown.has_value();
}

void committer(std::shared_ptr<State> state) {
  State& st = *state;
  ::pthread_setname_np(::pthread_self(), "halden-tx-commi");
  std::vector<Cmd> batch;
  batch.reserve(TxCommitLog::kMaxBatch);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(st.mu);
      while (st.queue.empty() && !st.senders_gone) st.cv.wait_for(lock, TxCommitLog::kPoll);
      if (st.queue.empty()) break;  // every sender is gone
      while (!st.queue.empty() && batch.size() < TxCommitLog::kMaxBatch) {
        batch.push_back(std::move(st.queue.front()));
        st.queue.pop_front();
      }
    }
    if (run_batch(st, batch)) break;
  }

  // Refuse further commands and drop what is still queued, closing the
  // requesters' reply channels.
  std::deque<Cmd> dropped;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.receiver_gone = true;
    dropped.swap(st.queue);
  }
  for (const Cmd& c : dropped) {
    if (is_mark(c)) st.mark_failed.store(true, std::memory_order_release);
  }
  dropped.clear();
  (void)st.file.close();
}

// Reads the whole file (less when it ends early). A read that fails fails:
// taken for the file's end, it would drop the records after it, and the
// first write would cut them off.
Result<Bytes> read_all(const fs::File& file, std::uint64_t size) {
  Bytes out(static_cast<std::size_t>(size));
  out.resize(HALDEN_TRY(file.pread(out.data(), out.size(), 0)));
  return out;
}

// Loads the records of a current-version file into `st` (the set, the end of
// the last valid record).
void load_records(State& st, ByteView bytes) {
  std::uint64_t pos = kHeaderBytes;
  st.end = pos;
  while (bytes.size() - pos >= kFrameHeadBytes) {
    const std::uint32_t crc = le::load<std::uint32_t>(bytes.data() + pos);
    const std::uint32_t len = le::load<std::uint32_t>(bytes.data() + pos + 4);
    if (len == 0 || len > bytes.size() - pos - kFrameHeadBytes) break;
    const ByteView payload = bytes.subspan(pos + kFrameHeadBytes, len);
    if (crypto::crc32(payload) != crc) break;
    const auto kind = static_cast<RecordKind>(payload[0]);
    const std::size_t ids = (len - 1) / 8;
    const bool with_ids = kind == RecordKind::Marks || kind == RecordKind::Removals;
    if (!(with_ids && (len - 1) % 8 == 0 && ids > 0) && !(kind == RecordKind::Clear && len == 1)) break;
    Op op{kind, {}};
    op.ids.reserve(ids);
    for (std::size_t k = 0; k < ids; ++k) op.ids.push_back(le::load<std::uint64_t>(payload.data() + 1 + 8 * k));
    apply_op(st.set, op);
    pos += kFrameHeadBytes + len;
    st.end = pos;
  }
  const bool zeros_only =
      std::all_of(bytes.begin() + static_cast<long>(st.end), bytes.end(), [](std::uint8_t b) { return b == 0; });
  if (!zeros_only) {
    const std::string line = "[tx_log] " + st.path.string() + ": the bytes from offset " +
                             std::to_string(st.end) +
                             " are not a whole record (a torn or damaged write); ignored\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace
}  // namespace tx_log

// ---------------------------------------------------------------- open

Result<std::unique_ptr<TxCommitLog>> TxCommitLog::open(const stdfs::path& db_dir) {
  using tx_log::Layout;
  HALDEN_CHECK(fs::create_directories(db_dir));
  auto state = std::make_shared<tx_log::State>();
  tx_log::State& st = *state;
  st.path = db_dir / kFileName;
  // A missing file is an empty log and is not created here: the first write
  // creates it. A stale temporary file is never read; the first write
  // removes it. The log is written in place: a link, a named pipe, a device
  // or a folder under its name refuses the open, naming it (fs.h, the door),
  // before anything is written.
  const auto unreadable = [&](Error cause) {
    return fail(fs::file_error(tx_log::kReading, st.path, std::move(cause)));
  };
  if (auto opened = HALDEN_TRY(fs::open_existing(st.path, fs::Access::Write, tx_log::kReading))) {
    st.file = std::move(*opened);
  }

  std::uint64_t size = 0;
  if (st.file.valid()) {
    auto sized = st.file.size();
    if (!sized) return unreadable(std::move(sized).error());
    size = *sized;
  }
  st.file_size = size;
  std::uint8_t head[tx_log::kHeaderBytes] = {};
  if (size >= sizeof head) {
    if (Status read = st.file.pread_exact(head, sizeof head, 0); !read) {
      return unreadable(std::move(read).error());
    }
  }
  const bool zero_head = std::all_of(std::begin(head), std::end(head), [](std::uint8_t b) { return b == 0; });
  const bool magic = std::memcmp(head, tx_log::kMagic, 4) == 0;
  const std::uint16_t version = le::load<std::uint16_t>(head + 4);
  if (size < sizeof head || zero_head) {
    // Nothing, a torn first write or a zero tail without its header: empty.
    // The first write cuts whatever is there and starts with the header; the
    // directory is flushed before it is acknowledged, as the file may be new.
    st.layout = Layout::Empty;
  } else if (magic && version == kVersion) {
    st.layout = Layout::Current;
    auto bytes = tx_log::read_all(st.file, size);
    if (!bytes) return unreadable(std::move(bytes).error());
    tx_log::load_records(st, *bytes);
  } else if (magic && version != 1) {
    return fail(Error::InvalidData("unsupported _tx_commit_log format version " +
                                   std::to_string(version) + "; this binary understands version " +
                                   std::to_string(kVersion)));
  } else {
    // Version 1 or headerless: whole ids after the start.
    st.layout = Layout::Legacy;
    const std::uint64_t start = magic ? tx_log::kHeaderBytes : 0;
    auto bytes = tx_log::read_all(st.file, size);
    if (!bytes) return unreadable(std::move(bytes).error());
    for (std::uint64_t pos = start; pos + 8 <= bytes->size(); pos += 8) {
      st.set.insert(le::load<std::uint64_t>(bytes->data() + pos));
    }
    st.end = size;
  }

  std::unique_ptr<TxCommitLog> log(new TxCommitLog(state));
  try {
    log->thread_.emplace(tx_log::committer, state);
  } catch (const std::system_error& e) {
    return fail(Error::Io(IoKind::Other, std::string("spawn tx_log committer: ") + e.code().message()));
  }
  return log;
}

TxCommitLog::~TxCommitLog() {
  (void)close();
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->senders_gone = true;
}

// ---------------------------------------------------------------- requests

Status TxCommitLog::send(std::vector<tx_log::Cmd> cmds) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->receiver_gone) {
      for (auto& c : cmds) state_->queue.push_back(std::move(c));
      cmds.clear();
    }
  }
  if (!cmds.empty()) {
    for (auto& c : cmds) {
      if (auto* m = std::get_if<tx_log::MarkCommitted>(&c)) m->reply.send(fail(tx_log::gone()));
    }
    return fail(tx_log::gone());
  }
  state_->cv.notify_one();
  return {};
}

Result<reply::Receiver<Status>> TxCommitLog::mark_committed_async(std::uint64_t tx_id) {
  auto [tx, rx] = reply::channel<Status>();
  std::vector<tx_log::Cmd> cmds;
  cmds.emplace_back(tx_log::MarkCommitted{tx_id, std::move(tx)});
  HALDEN_CHECK(send(std::move(cmds)));
  return std::move(rx);
}

Result<tx_log::IdSet> TxCommitLog::read_committed() {
  auto [tx, rx] = reply::channel<tx_log::IdSet>();
  std::vector<tx_log::Cmd> cmds;
  cmds.emplace_back(tx_log::ReadCommitted{std::move(tx)});
  HALDEN_CHECK(send(std::move(cmds)));
  std::optional<tx_log::IdSet> set = rx.recv();
  if (!set) return fail(tx_log::gone());
  return std::move(*set);
}

Status TxCommitLog::clear() {
  auto [tx, rx] = reply::channel<Status>();
  std::vector<tx_log::Cmd> cmds;
  cmds.emplace_back(tx_log::Clear{std::move(tx)});
  HALDEN_CHECK(send(std::move(cmds)));
  std::optional<Status> outcome = rx.recv();
  if (!outcome) return fail(tx_log::gone());
  if (!*outcome) {
    return fail(fs::file_error(tx_log::kWriting, state_->path, std::move(*outcome).error()));
  }
  return {};
}

Status TxCommitLog::close() {
  std::optional<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(thread_mu_);
    thread.swap(thread_);
  }
  if (!thread) return {};
  auto [tx, rx] = reply::channel<tx_log::Ack>();
  std::vector<tx_log::Cmd> cmds;
  cmds.emplace_back(tx_log::Shutdown{std::move(tx)});
  (void)send(std::move(cmds));  // a closed queue: the thread is ending anyway
  (void)rx.recv_for(kCloseWait);
  if (thread->joinable()) thread->join();
  return {};
}

bool TxCommitLog::mark_failed() const noexcept {
  return state_->mark_failed.load(std::memory_order_acquire);
}

std::uint64_t TxCommitLog::write_count() const noexcept {
  return state_->writes.load(std::memory_order_relaxed);
}

std::uint64_t TxCommitLog::rewrite_count() const noexcept {
  return state_->rewrites.load(std::memory_order_relaxed);
}

}  // namespace halden
