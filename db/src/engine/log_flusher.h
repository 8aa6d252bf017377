// LogFlusher: starts collection log flushes ahead of the commits that wait
// for them, so that a long commit's flush runs while the commit applies its
// writes.
//
// A commit logs its records, applies them to the store, indexes and caches,
// and then waits until its log is flushed (`Wal::sync_shared`). For a commit
// of many writes the apply takes about as long as the device flush, and the
// two need nothing of each other: the records are written to the log before
// the apply starts, and the acknowledgement waits for both. `start` hands the
// collection to the flusher's thread, which calls `sync_shared` on its log;
// the commit's own `sync_shared` afterwards finds that flush running (or
// done) and waits for it instead of starting another. A flush the thread
// starts late, or finds nothing left to, returns at once; one that fails
// leaves the log failed, so the commit's own call reports the error. Nothing
// here decides durability: the commit still acknowledges only after its own
// call returns.
//
// The thread is started on the first `start` and ended by `stop` (or the
// destructor), which waits for the flush in progress and drops the rest.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace halden {

class BTreeCollection;

class LogFlusher {
 public:
  LogFlusher() = default;
  LogFlusher(const LogFlusher&) = delete;
  LogFlusher& operator=(const LogFlusher&) = delete;
  ~LogFlusher() { stop(); }

  // Flushes the log of `collection` soon, on the flusher's thread. After
  // `stop`, does nothing (the commit flushes for itself).
  void start(std::shared_ptr<BTreeCollection> collection);
  // Ends the thread once the flush in progress returns; queued ones are
  // dropped.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<BTreeCollection>> queue_;  // guarded by mu_
  bool stopped_ = false;                                // guarded by mu_
  std::thread thread_;
};

}  // namespace halden
