// The full-text workers and flusher (see fts_workers.h).
#include "index/fts_workers.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/text_scan.h"
#include "index/fts_extract.h"

namespace halden {
namespace {

// The reason carried by FtsSendError when a queue has been closed.
constexpr const char* kClosedQueue = "sending on a closed channel";

// A bounded queue of jobs with one consumer. `close` wakes everyone: senders
// fail from then on, the consumer drains what is left and then ends.
class JobQueue {
 public:
  // The capacity bounds the number of jobs waiting, so a sender blocks in push instead of letting
  // the queue grow without limit.
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; false (the job untouched) once closed.
  bool push(FtsJob& job) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || jobs_.size() < capacity_; });
    if (closed_) return false;
    // The job is moved out only on success; when the queue is closed, the caller still owns it and
    // send hands it back in the error.
    jobs_.push_back(std::move(job));
    not_empty_.notify_one();
    return true;
  }

  // The next job; nothing once the queue is closed and empty.
  std::optional<FtsJob> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    // After close, jobs already queued are still handed out until the queue is empty; only then
    // does the consumer get nothing.
    if (jobs_.empty()) return std::nullopt;
    FtsJob job = std::move(jobs_.front());
    jobs_.pop_front();
    not_full_.notify_one();
    return job;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<FtsJob> jobs_;
  std::size_t capacity_;
  bool closed_ = false;
};

std::size_t route(std::string_view bucket, std::string_view key, std::size_t workers) {
  std::string id;
  id.reserve(bucket.size() + 1 + key.size());
  id.append(bucket).push_back('\t');
  id.append(key);
  // Jobs for the same bucket and key always hash to the same worker within one process, so they
  // run in send order on one thread; std::hash gives no promise across runs.
  return std::hash<std::string_view>{}(id) % workers;
}

std::optional<std::string> error_text(const Status& st) {
  // Success maps to no error text.
  if (st) return std::nullopt;
  return st.error().to_string();
}

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is unset or not valid UTF-8 counts as absent, so the parsers fall back to
  // their defaults.
  if (v == nullptr || !text_scan::valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

void name_thread(std::thread& t, const std::string& name) {
  ::pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

// ---- runtime -------------------------------------------------------------------

FtsRuntime::FtsRuntime(std::size_t workers) : slots_(workers) {}

void FtsRuntime::start(std::size_t worker, std::string_view bucket, std::string_view key) {
  // Undoes the add_queued that send made for this job, now that a worker has taken it off the
  // queue.
  queued_.fetch_sub(1);
  std::lock_guard lock(slots_[worker].mutex);
  slots_[worker].job =
      InFlightJob{std::string(bucket), std::string(key), std::chrono::steady_clock::now(), false};
}

void FtsRuntime::set_applying(std::size_t worker) {
  std::lock_guard lock(slots_[worker].mutex);
  // Marks that extraction is over and the job is about to change the index.
  if (slots_[worker].job) slots_[worker].job->applying = true;
}

void FtsRuntime::finish(std::size_t worker, std::optional<std::string> error) {
  {
    std::lock_guard slot(slots_[worker].mutex);
    std::optional<InFlightJob> job = std::move(slots_[worker].job);
    slots_[worker].job.reset();
    // With no job in the slot, nothing is recorded or counted.
    if (!job) return;
    const auto now = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - job->start);
    // Lock order is slot mutex, then history mutex.
    std::lock_guard history(history_mutex_);
    // History keeps only the last kHistory jobs, dropping the oldest first.
    if (history_.size() >= kHistory) history_.pop_front();
    history_.push_back(RecentJob{std::move(job->bucket), std::move(job->key), std::move(error), now,
                                 static_cast<std::uint64_t>(ms.count())});
  }
  // The count is raised after the slot lock is released; wait_finished and wait_flush_writes share
  // count_cv_, so every change wakes both kinds of waiter.
  std::lock_guard lock(count_mutex_);
  ++finished_;
  count_cv_.notify_all();
}

std::optional<InFlightJob> FtsRuntime::in_flight(std::size_t worker) const {
  std::lock_guard lock(slots_[worker].mutex);
  return slots_[worker].job;
}

std::vector<RecentJob> FtsRuntime::history() const {
  std::lock_guard lock(history_mutex_);
  return {history_.begin(), history_.end()};
}

std::uint64_t FtsRuntime::finished() const {
  std::lock_guard lock(count_mutex_);
  return finished_;
}

void FtsRuntime::wait_finished(std::uint64_t n) const {
  std::unique_lock lock(count_mutex_);
  // Blocks until at least `n` jobs have finished since the runtime was created.
  count_cv_.wait(lock, [&] { return finished_ >= n; });
}

void FtsRuntime::note_flush_write() {
  std::lock_guard lock(count_mutex_);
  ++flush_writes_;
  count_cv_.notify_all();
}

void FtsRuntime::wait_flush_writes(std::uint64_t n) const {
  std::unique_lock lock(count_mutex_);
  // Blocks until the flusher has completed at least `n` successful saves.
  count_cv_.wait(lock, [&] { return flush_writes_ >= n; });
}

// ---- dispatcher state ----------------------------------------------------------

class FtsDispatcher::State {
 public:
  State(std::shared_ptr<SharedFtsIndex> index, std::shared_ptr<FtsRuntime> runtime,
        FtsSettings settings)
      : index_(std::move(index)), runtime_(std::move(runtime)), settings_(std::move(settings)) {
    // An unset extractor falls back to fts::extract_text; one queue is made per worker, so the
    // queue count is the worker count.
    if (!settings_.extract) settings_.extract = fts::extract_text;
    for (std::size_t i = 0; i < settings_.workers; ++i) {
      queues_.push_back(std::make_unique<JobQueue>(fts::kQueueCapacity));
    }
  }

  // Dropping the state also stops the threads and runs the final save.
  ~State() { (void)shutdown(); }

  // Starts every thread; on failure stops those already started.
  Status start() {
    try {
      for (std::size_t i = 0; i < queues_.size(); ++i) {
        workers_.emplace_back([this, i] { worker_loop(i); });
        name_thread(workers_.back(), "fts-worker-" + std::to_string(i));
      }
      if (settings_.flush_interval_ms != 0) {
        flusher_ = std::thread([this] { flusher_loop(); });
        name_thread(flusher_, "fts-flusher");
      }
    } catch (const std::system_error& e) {
      (void)shutdown();
      // Threads already started were joined by shutdown before the error is returned.
      return fail(Error::Io(e.code().value()));
    }
    return {};
  }

  std::expected<void, FtsSendError> send(FtsJob job) {
    if (const auto* all = std::get_if<FtsRemoveBucketJob>(&job)) {
      // One copy to every queue; each worker removes its own share.
      bool refused = false;
      for (auto& q : queues_) {
        // The queued count is raised before each push, so a worker's start cannot decrement it
        // before the increment has happened.
        FtsJob copy = *all;
        runtime_->add_queued(1);
        if (!q->push(copy)) {
          runtime_->remove_queued(1);
          refused = true;
        }
      }
      // Any refusal fails the whole send, even though copies accepted by other queues will still
      // run.
      if (refused) return std::unexpected(FtsSendError{std::move(job), kClosedQueue});
      return {};
    }
    const std::size_t w = std::visit(
        [&](const auto& j) -> std::size_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(j)>, FtsRemoveBucketJob>) {
            return 0;
          } else {
            return route(j.bucket, j.key, queues_.size());
          }
        },
        job);
    // Counted before the push for the same reason as the bucket copies above.
    runtime_->add_queued(1);
    if (!queues_[w]->push(job)) {
      runtime_->remove_queued(1);
      return std::unexpected(FtsSendError{std::move(job), kClosedQueue});
    }
    return {};
  }

  Status shutdown() {
    std::lock_guard lock(shutdown_mutex_);
    // Repeated calls return the status of the first shutdown without repeating its work.
    if (shut_down_) return shutdown_status_;
    shut_down_ = true;
    // Closing and then joining lets each worker drain what was already queued before it exits.
    for (auto& q : queues_) q->close();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    {
      // The flusher is stopped only after the workers, so it can keep saving while they drain.
      std::lock_guard stop(stop_mutex_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    // Whatever the flusher has not saved yet is saved now, and the log is
    // folded into the whole file, which every reader of the directory knows;
    // from here on the index saves its own changes again.
    std::unique_lock write(index_->mutex);
    FtsIndex& ix = index_->index;
    // With final writing turned off, nothing is saved and deferred mode is left as it was.
    if (!write_at_shutdown_.load(std::memory_order_acquire)) return shutdown_status_;
    if (ix.dirty()) {
      shutdown_status_ = ix.save();
      if (shutdown_status_) ix.set_dirty(false);
    }
    // The log is folded into the whole file only if the save succeeded and the log has records.
    if (shutdown_status_ && ix.log_has_records()) shutdown_status_ = ix.persist();
    ix.set_deferred(false);
    return shutdown_status_;
  }

  std::size_t worker_count() const { return queues_.size(); }

  void set_write_at_shutdown(bool write) {
    write_at_shutdown_.store(write, std::memory_order_release);
  }

 private:
  void worker_loop(std::size_t i) {
    // Ends when pop returns nothing, meaning the queue is closed and empty.
    while (std::optional<FtsJob> job = queues_[i]->pop()) {
      std::visit([&](auto& j) { apply(i, j); }, *job);
    }
  }

  void apply(std::size_t i, FtsRemoveJob& job) {
    runtime_->start(i, job.bucket, job.key);
    runtime_->set_applying(i);
    std::unique_lock lock(index_->mutex);
    runtime_->finish(i, error_text(index_->index.remove_document(job.bucket, job.key)));
  }

  void apply(std::size_t i, FtsRemoveBucketJob& job) {
    runtime_->start(i, job.bucket, "");
    runtime_->set_applying(i);
    const std::size_t n = queues_.size();
    // Each worker removes only the keys that route to it, so together the copies cover the bucket
    // once, and each removal stays in order with that worker's other jobs for the same keys.
    const auto mine = [&](std::string_view key) { return route(job.bucket, key, n) == i; };
    std::unique_lock lock(index_->mutex);
    runtime_->finish(i, error_text(index_->index.remove_bucket(job.bucket, mine)));
  }

  void apply(std::size_t i, FtsIndexJob& job) {
    runtime_->start(i, job.bucket, job.key);
    std::optional<std::string> text;
    bool threw = false;
    try {
      // Extraction runs without the index mutex, so workers can extract in parallel.
      text = settings_.extract(job.data, job.content_type);
    } catch (...) {
      threw = true;
    }
    if (threw) {
      std::fprintf(stderr, "[fts] text extractor panicked on %s/%s \xE2\x80\x94 skipping\n",
                   job.bucket.c_str(), job.key.c_str());
    }
    runtime_->set_applying(i);
    std::unique_lock lock(index_->mutex);
    FtsIndex& ix = index_->index;
    if (threw || !text) {
      // The object's bytes no longer give its earlier text: drop that entry.
      std::string id = job.bucket;
      id.push_back('\t');
      id += job.key;
      // Removes the entry only if the object was indexed under the same "bucket<TAB>key" id that
      // route builds.
      if (ix.doc(id) != nullptr) (void)ix.remove_document(job.bucket, job.key);
      runtime_->finish(i, threw ? "text extractor panicked on malformed input"
                                : "no extractor for content type");
      return;
    }
    runtime_->finish(i, error_text(ix.index_document(job.bucket, job.key, *text)));
  }

  void flusher_loop() {
    const auto interval = std::chrono::milliseconds(settings_.flush_interval_ms);
    while (true) {
      {
        std::unique_lock lock(stop_mutex_);
        // wait_for returns true as soon as stop_ is set; otherwise it returns false after the
        // interval and a save is attempted.
        if (stop_cv_.wait_for(lock, interval, [&] { return stop_; })) return;
      }
      // The index mutex is held while saving and released at the end of each pass, including on
      // continue.
      std::unique_lock write(index_->mutex);
      FtsIndex& ix = index_->index;
      if (!ix.dirty()) continue;
      if (ix.save()) {  // a failure is retried at the next interval
        ix.set_dirty(false);
        // Only successful saves are counted, which is what wait_flush_writes waits on.
        runtime_->note_flush_write();
      }
    }
  }

  std::shared_ptr<SharedFtsIndex> index_;
  std::shared_ptr<FtsRuntime> runtime_;
  FtsSettings settings_;
  std::vector<std::unique_ptr<JobQueue>> queues_;
  std::vector<std::thread> workers_;
  std::thread flusher_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
  Status shutdown_status_;
  std::atomic<bool> write_at_shutdown_{true};
};

// ---- dispatcher ----------------------------------------------------------------

FtsDispatcher::FtsDispatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
FtsDispatcher::FtsDispatcher(FtsDispatcher&&) noexcept = default;
FtsDispatcher& FtsDispatcher::operator=(FtsDispatcher&&) noexcept = default;
FtsDispatcher::~FtsDispatcher() = default;

std::expected<void, FtsSendError> FtsDispatcher::send(FtsJob job) {
  return state_->send(std::move(job));
}

Status FtsDispatcher::shutdown() {
  return state_->shutdown();
}

void FtsDispatcher::set_write_at_shutdown(bool write) {
  state_->set_write_at_shutdown(write);
}

std::size_t FtsDispatcher::worker_count() const {
  return state_->worker_count();
}

std::size_t FtsDispatcher::worker_of(std::string_view bucket, std::string_view key) const {
  // Gives the worker that send would choose for this object.
  return route(bucket, key, state_->worker_count());
}

// ---- settings and setup --------------------------------------------------------

std::size_t fts::parse_worker_count(std::optional<std::string_view> value) {
  const auto n = value ? text_scan::unsigned_decimal(*value) : std::nullopt;
  // A missing, non-numeric or zero value gives one worker; larger values are capped at
  // kMaxWorkers.
  if (!n || *n == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxWorkers));
}

std::uint64_t fts::parse_flush_interval_ms(std::optional<std::string_view> value) {
  const auto n = value ? text_scan::unsigned_decimal(*value) : std::nullopt;
  // A missing or invalid value gives 1000 ms; an explicit 0 is kept and means no flusher runs.
  return n ? *n : 1000;
}

FtsSettings fts::settings_from_env() {
  FtsSettings s;
  s.workers = parse_worker_count(env_text("HALDEN_FTS_WORKERS"));
  s.flush_interval_ms = parse_flush_interval_ms(env_text("HALDEN_FTS_FLUSH_INTERVAL_MS"));
  return s;
}

Result<FtsWorkers> engine::setup_fts_workers(std::shared_ptr<SharedFtsIndex> index) {
  return setup_fts_workers(std::move(index), fts::settings_from_env());
}

Result<FtsWorkers> engine::setup_fts_workers(std::shared_ptr<SharedFtsIndex> index,
                                             FtsSettings settings) {
  // Keeps the worker count within 1..kMaxWorkers even when the settings did not come from
  // parse_worker_count.
  settings.workers = std::clamp<std::size_t>(settings.workers, 1, fts::kMaxWorkers);
  {
    // Deferred only when a flusher writes the changes; without one every
    // change writes the file itself.
    std::unique_lock lock(index->mutex);
    // Set before any worker starts, so no job runs in the wrong mode.
    index->index.set_deferred(settings.flush_interval_ms != 0);
  }
  auto runtime = std::make_shared<FtsRuntime>(settings.workers);
  auto state =
      std::make_unique<FtsDispatcher::State>(std::move(index), runtime, std::move(settings));
  // If start fails, the threads it had already started are stopped before the error comes back.
  HALDEN_CHECK(state->start());
  return FtsWorkers{FtsDispatcher(std::move(state)), std::move(runtime)};
}

}  // namespace halden
