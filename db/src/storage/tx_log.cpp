#include "storage/tx_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "base/bytes.h"
#include "base/fs.h"

namespace halden {

namespace stdfs = std::filesystem;

namespace tx_log {

Status await_mark(reply::Receiver<Status>& mark) {
  std::optional<Status> outcome = mark.recv();
  if (!outcome) return fail(Error::Io(IoKind::Other, kWriterGoneText));
  return std::move(*outcome);
}

struct State {
  // ---- the command queue ----
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Cmd> queue;
  bool receiver_gone = false;  // the committer thread has ended
  bool senders_gone = false;   // the log was dropped

  // ---- committer-owned ----
  stdfs::path path;
  fs::File file;  // kept open for the thread's life, never written
  IdSet set;
  // The error of the first failed rewrite that carried a mark: every later
  // change is refused with it (tx_log.h).
  std::optional<Error> refused;

  // ---- statistics ----
  std::atomic<bool> mark_failed{false};
  std::atomic<std::uint64_t> rewrites{0};
};

namespace {

Error gone() { return Error::Io(IoKind::Other, kGoneText); }

bool is_mark(const Cmd& c) { return std::holds_alternative<MarkCommitted>(c); }

// Writes the whole set through the temporary file; the file as it was stays in
// place on any failure.
Status rewrite(State& st, const IdSet& set) {
  st.rewrites.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::uint64_t> ids(set.begin(), set.end());
  std::sort(ids.begin(), ids.end());
  Bytes buf;
  buf.reserve(8 + ids.size() * 8);
  buf.insert(buf.end(), {'H', 'L', 'T', 'X'});
  le::append<std::uint16_t>(buf, TxCommitLog::kVersion);
  le::append<std::uint16_t>(buf, 0);
  for (std::uint64_t id : ids) le::append<std::uint64_t>(buf, id);

  // Through "<name>.tmp"; the directory flush after the rename is part of it,
  // since without it the rename may not survive a power loss.
  return fs::write_file_durable(st.path, buf);
}

// Applies one batch; true when it held a Shutdown.
bool run_batch(State& st, std::vector<Cmd>& batch) {
  std::vector<reply::Sender<Status>> waiters;
  std::vector<reply::Sender<IdSet>> readers;
  std::optional<reply::Sender<Ack>> shutdown;
  std::optional<IdSet> changed;  // the batch's new set, copied on its first change
  bool marks_in_batch = false;

  auto work = [&]() -> IdSet& {
    if (!changed) changed.emplace(st.set);
    return *changed;
  };

  std::size_t i = 0;
  for (; i < batch.size() && !shutdown; ++i) {
    std::visit(
        [&](auto& cmd) {
          using C = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<C, MarkCommitted>) {
            work().insert(cmd.tx_id);
            marks_in_batch = true;
            waiters.push_back(std::move(cmd.reply));
          } else if constexpr (std::is_same_v<C, Clear>) {
            work().clear();
            waiters.push_back(std::move(cmd.reply));
          } else if constexpr (std::is_same_v<C, RemoveCommitted>) {
            work().erase(cmd.tx_id);
            waiters.push_back(std::move(cmd.reply));
          } else if constexpr (std::is_same_v<C, RemoveCommittedMany>) {
            IdSet& s = work();
            for (std::uint64_t id : cmd.tx_ids) s.erase(id);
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

  Status outcome;
  if (changed && st.refused) {
    outcome = fail(*st.refused);
  } else if (changed) {
    outcome = rewrite(st, *changed);
    if (outcome) {
      st.set = std::move(*changed);
    } else if (marks_in_batch) {
      st.mark_failed.store(true, std::memory_order_release);
      st.refused = outcome.error();
    }
  }
  for (auto& w : waiters) w.send(outcome);
  for (auto& r : readers) r.send(st.set);
  if (shutdown) shutdown->send(Ack{});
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

}  // namespace
}  // namespace tx_log

// ---------------------------------------------------------------- open

Result<std::unique_ptr<TxCommitLog>> TxCommitLog::open(const stdfs::path& db_dir) {
  HALDEN_CHECK(fs::create_directories(db_dir));
  auto state = std::make_shared<tx_log::State>();
  state->path = db_dir / kFileName;
  state->file = HALDEN_TRY(fs::File::open(state->path, O_RDWR | O_CREAT, 0666));
  // A stale temporary file is never read.
  (void)fs::remove_if_exists(fs::temp_sibling(state->path));

  const fs::File& file = state->file;
  const std::uint64_t size = HALDEN_TRY(file.size());
  std::uint64_t start = 0;
  if (size >= 8) {
    std::uint8_t head[8];
    HALDEN_CHECK(file.pread_exact(head, sizeof head, 0));
    if (std::memcmp(head, "HLTX", 4) == 0) {
      const std::uint16_t version = le::load<std::uint16_t>(head + 4);
      if (version != kVersion) {
        return fail(Error::InvalidData(
            "unsupported _tx_commit_log format version " + std::to_string(version) +
            "; this binary understands version " + std::to_string(kVersion)));
      }
      start = 8;
    }
  }
  // Whole ids only; a failed read keeps the ids read before it.
  const std::uint64_t count = size >= start ? (size - start) / 8 : 0;
  Bytes chunk(64 * 1024);
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t want = std::min<std::uint64_t>(count - done, chunk.size() / 8);
    auto got = file.pread(chunk.data(), static_cast<std::size_t>(want * 8), start + done * 8);
    if (!got) break;
    const std::uint64_t ids = *got / 8;
    for (std::uint64_t k = 0; k < ids; ++k) state->set.insert(le::load<std::uint64_t>(chunk.data() + k * 8));
    if (ids < want) break;
    done += ids;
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
  if (!cmds.empty()) return fail(tx_log::gone());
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
  return std::move(*outcome);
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

std::uint64_t TxCommitLog::rewrite_count() const noexcept {
  return state_->rewrites.load(std::memory_order_relaxed);
}

}  // namespace halden
