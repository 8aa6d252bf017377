/*
 * Runs queued log flushes on one lazily started background thread. `start` queues a collection
 * under `mu_`, and `run` pops it and calls `sync_shared` without holding the lock. `stop` sets
 * `stopped_` and joins the thread, then clears the queue.
 */
#include "engine/log_flusher.h"

#include <pthread.h>

#include <utility>

#include "collection/btree_collection.h"

namespace halden {

void LogFlusher::start(std::shared_ptr<BTreeCollection> collection) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(collection));
    if (!thread_.joinable()) {
      // No notify is needed here: the new thread checks the queue before it first waits.
      thread_ = std::thread([this] { run(); });
      return;
    }
  }
  cv_.notify_one();
}

void LogFlusher::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The thread is taken out under the lock but joined after it, since `run` needs `mu_` to
    // finish.
    thread = std::move(thread_);
  }
  cv_.notify_one();
  if (thread.joinable()) thread.join();
  std::deque<std::shared_ptr<BTreeCollection>> dropped;
  std::lock_guard lock(mu_);
  // `dropped` is destroyed after the lock, so the queued collections are released with `mu_` free.
  dropped.swap(queue_);
}

void LogFlusher::run() {
  ::pthread_setname_np(::pthread_self(), "halden-flush");
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    std::shared_ptr<BTreeCollection> c = std::move(queue_.front());
    queue_.pop_front();
    // Flushing without `mu_` keeps `start` from blocking behind a slow device.
    lock.unlock();
    // Its outcome is the waiting commit's to report (see the header).
    if (Wal* wal = c->wal()) (void)wal->sync_shared();
    // The reference is dropped before relocking, so a last release never runs under `mu_`.
    c.reset();
    lock.lock();
  }
}

}  // namespace halden
