// The parallel scan pool: one shared pool of worker threads (one per
// processor, created on first use) for full-scan finds, counts and index
// builds of every collection, pipeline stages over many rows, and the
// encoding and compression of commits that write many documents.
//
// `scan_pool::run(n, fn)` calls `fn(i)` once for every i in [0, n), spread
// over the pool, and returns when every call has returned; the calling thread
// takes part. Callers make their results independent of the scheduling by
// giving each index its own output slot and combining the slots in index
// order. While it waits, the calling thread runs only the call's own work
// (never another caller's), so a caller may hold a lock across `run` that
// other callers' work takes.
//
// The pool is oneTBB's (`tbb::parallel_for` in the shared arena). Builds with
// ThreadSanitizer run the same calls on plain threads instead: the oneTBB
// library is not instrumented, so the sanitizer cannot see its
// synchronisation and would report its hand-offs as races, hiding real ones.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/function_ref.h"

namespace halden::scan_pool {

void run(std::size_t n, FunctionRef<void(std::size_t)> fn);

// Calls `fn(begin, end)` once for each run of `run` consecutive positions of
// [0, n) (the last one shorter): on the pool as `run` does when there are at
// least `min_runs` runs, else one after another on the calling thread.
void run_in_runs(std::size_t n, std::size_t run, std::size_t min_runs,
                 FunctionRef<void(std::size_t begin, std::size_t end)> fn);

// Runs `beside` on the pool while the calling thread runs `here`; returns
// when both have returned. For a writer whose next step needs nothing of some
// parallel work (`beside`, which may itself call `run`): the two overlap
// instead of following each other. While it waits, the calling thread runs
// only this call's work, as in `run`.
void run_beside(FunctionRef<void()> beside, FunctionRef<void()> here);

// What `release_later` holds until a pool thread destroys it.
struct Garbage {
  virtual ~Garbage() = default;
};

// Destroys `garbage`, which holds `items` values, soon on one of the pool's
// threads instead of the caller's. For a writer that drops many values at
// once (the documents a long commit evicts from a cache, the byte strings it
// has copied into the store): freeing them is most of the cost of dropping
// them, and none of it has to happen before the writer answers. When more
// than `kMaxPendingItems` values already wait, the caller destroys its own,
// so a writer that outruns the pool holds back instead of piling up memory.
// Builds with ThreadSanitizer destroy on the caller (see above).
inline constexpr std::size_t kMaxPendingItems = std::size_t{1} << 16;
void release_erased(std::unique_ptr<Garbage> garbage, std::size_t items);

template <class T>
void release_later(T&& value, std::size_t items) {
  struct Held final : Garbage {
    explicit Held(T&& v) : value(std::move(v)) {}
    T value;
  };
  static_assert(!std::is_lvalue_reference_v<T>, "release_later takes the value over");
  release_erased(std::make_unique<Held>(std::move(value)), items);
}

// Ends the pool's worker threads and waits until they are gone; the next
// `run` starts them again. For a process about to fork: a child forked while
// a worker runs inherits every lock that worker held at that moment (the
// memory allocator's among them) and can hang on it. False when the workers
// could not be ended, for instance while a `run` is in progress.
bool stop_workers();

}  // namespace halden::scan_pool
