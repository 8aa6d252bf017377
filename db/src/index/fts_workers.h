// The full-text workers: blob objects reach the full-text index
// asynchronously. The owner of the index (the database handle) queues a job
// for every object it stores or deletes; worker threads extract the text
// outside any index lock and apply it under the index's write lock; a
// flusher thread saves the index (fts_index.h) when it has changed.
//
// Routing: each job of an object goes to the worker chosen by a hash of its
// bucket and key, so the jobs of one object are applied in the order they
// were sent, whatever the worker count. A bucket removal goes to every
// worker, and each removes the bucket's objects routed to it, so it applies
// after every job of those objects sent before it. Each queue holds at most
// 256 jobs; a sender waits while its object's queue is full.
//
// Applying a job:
//   Remove        the object leaves the index.
//   RemoveBucket  every object of the bucket routed to this worker leaves it.
//   Index         `fts::extract_text` (no lock held); a text replaces the
//                 object's entry; no text ("no extractor for content type")
//                 or an exception from an extractor ("[fts] text extractor
//                 panicked on <bucket>/<key> — skipping" on standard error,
//                 recorded as "text extractor panicked on malformed input")
//                 removes the object's earlier entry, since that text no
//                 longer describes the object.
// A failed job never stops a worker; its outcome goes to the runtime's
// history (the last 50 jobs).
//
// Persistence: with a flush interval, the index is deferred and the flusher
// saves it every interval when it is dirty (a failed save is retried at the
// next interval). With an interval of 0 there is no flusher and the index is
// not deferred: every job is saved before the worker takes the next.
//
// Life cycle: `FtsDispatcher::shutdown` (also run by the destructor) closes
// the queues, lets every worker finish the jobs already queued, joins the
// workers and the flusher, saves the index when it is dirty and then writes it
// whole when its log holds changes (so a reader that knows only "index.json"
// finds everything after a clean close). An owner that must leave the
// index's files as they are (a database whose open did not finish) turns
// that writing off first (`set_write_at_shutdown`); the shutdown then only
// stops the threads. No thread outlives the dispatcher,
// so none can write into a directory after its owner is gone (or after a
// newer owner opened it). Sends after the shutdown hand the job back.
//
// Settings, read at every setup: HALDEN_FTS_WORKERS (decimal, optional "+";
// absent, invalid or 0 gives 1; at most 64) and HALDEN_FTS_FLUSH_INTERVAL_MS
// (same form, absent or invalid gives 1000; 0: no flusher). Threads are named
// "fts-worker-<i>" and "fts-flusher".
//
// Lock order: the index's write lock, then a worker's in-flight slot, then
// the history.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "index/fts_index.h"

namespace halden {

struct FtsIndexJob {
  std::string bucket;
  std::string key;
  std::string content_type;
  Bytes data;  // the object's bytes as the writer gave them
};
struct FtsRemoveJob {
  std::string bucket;
  std::string key;
};
// Removes every object of a bucket (the bucket itself was deleted).
struct FtsRemoveBucketJob {
  std::string bucket;
};
using FtsJob = std::variant<FtsIndexJob, FtsRemoveJob, FtsRemoveBucketJob>;

// A job handed back by `FtsDispatcher::send`, with the queue's error text.
struct FtsSendError {
  FtsJob job;
  std::string message;
};

struct InFlightJob {
  std::string bucket;
  std::string key;
  std::chrono::steady_clock::time_point start;
  bool applying = false;  // false while the text is extracted
};

struct RecentJob {
  std::string bucket;
  std::string key;
  std::optional<std::string> error;  // nothing: success
  std::chrono::steady_clock::time_point finish;
  std::uint64_t duration_ms = 0;
};

// Bookkeeping of the workers: what each is doing, how many jobs wait, and
// the last 50 outcomes.
class FtsRuntime {
 public:
  static constexpr std::size_t kHistory = 50;

  explicit FtsRuntime(std::size_t workers);

  // A worker starts a job (one fewer queued).
  void start(std::size_t worker, std::string_view bucket, std::string_view key);
  // The job moves from extraction to the index.
  void set_applying(std::size_t worker);
  // The worker's job ends; it moves into the history.
  void finish(std::size_t worker, std::optional<std::string> error);

  void add_queued(std::uint64_t n) { queued_.fetch_add(n); }
  void remove_queued(std::uint64_t n) { queued_.fetch_sub(n); }
  std::uint64_t queued() const { return queued_.load(); }
  std::optional<InFlightJob> in_flight(std::size_t worker) const;
  std::vector<RecentJob> history() const;

  // Counts of finished jobs and of index writes by the flusher, and waits
  // for them (for tests and diagnostics).
  std::uint64_t finished() const;
  void wait_finished(std::uint64_t n) const;
  void note_flush_write();
  void wait_flush_writes(std::uint64_t n) const;

 private:
  struct SlotState {
    mutable std::mutex mutex;
    std::optional<InFlightJob> job;
  };
  std::vector<SlotState> slots_;
  std::atomic<std::uint64_t> queued_{0};
  mutable std::mutex history_mutex_;
  std::deque<RecentJob> history_;
  mutable std::mutex count_mutex_;
  mutable std::condition_variable count_cv_;
  std::uint64_t finished_ = 0;
  std::uint64_t flush_writes_ = 0;
};

// Text extraction as the workers call it (replaceable in tests).
using FtsExtractor = std::function<std::optional<std::string>(ByteView, std::string_view)>;

struct FtsSettings {
  std::size_t workers = 1;
  std::uint64_t flush_interval_ms = 1000;
  FtsExtractor extract;  // empty: fts::extract_text
};

class FtsDispatcher {
 public:
  class State;

  explicit FtsDispatcher(std::unique_ptr<State> state);
  FtsDispatcher(FtsDispatcher&&) noexcept;
  FtsDispatcher& operator=(FtsDispatcher&&) noexcept;
  ~FtsDispatcher();

  // Queues the job behind the earlier jobs of its object (every queue for a
  // bucket removal). After the shutdown the job is handed back.
  std::expected<void, FtsSendError> send(FtsJob job);
  // Stops every thread (see the header comment) and writes the index when it
  // changed; the write's error is returned. Later calls do nothing.
  Status shutdown();
  // Whether `shutdown` writes the index (on from the start).
  void set_write_at_shutdown(bool write);

  std::size_t worker_count() const;
  // The worker that applies the jobs of an object.
  std::size_t worker_of(std::string_view bucket, std::string_view key) const;

 private:
  std::unique_ptr<State> state_;
};

struct FtsWorkers {
  FtsDispatcher dispatcher;
  std::shared_ptr<FtsRuntime> runtime;
};

namespace fts {

inline constexpr std::size_t kMaxWorkers = 64;
inline constexpr std::size_t kQueueCapacity = 256;

std::size_t parse_worker_count(std::optional<std::string_view> value);
std::uint64_t parse_flush_interval_ms(std::optional<std::string_view> value);
// The settings from the environment, read now.
FtsSettings settings_from_env();

}  // namespace fts

namespace engine {

// Starts the workers (and the flusher) over the shared index, with the
// settings of the environment or the given ones. Fails when no thread can be
// started (nothing is left running then).
Result<FtsWorkers> setup_fts_workers(std::shared_ptr<SharedFtsIndex> index);
Result<FtsWorkers> setup_fts_workers(std::shared_ptr<SharedFtsIndex> index, FtsSettings settings);

}  // namespace engine
}  // namespace halden
