#include "base/scan_pool.h"

#include <algorithm>
#include <atomic>

#if defined(__SANITIZE_THREAD__)
#include <thread>
#include <vector>
#else
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#endif

namespace halden::scan_pool {

void run(std::size_t n, FunctionRef<void(std::size_t)> fn) {
#if defined(__SANITIZE_THREAD__)
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  const std::size_t helpers =
      std::min<std::size_t>(n, std::max(1u, std::thread::hardware_concurrency())) - (n > 0 ? 1 : 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
#else
  // Isolated: while it waits, the calling thread runs only this call's work,
  // never another caller's, so a lock the caller holds across the call cannot
  // be taken a second time by a stranger's work on the same thread.
  tbb::this_task_arena::isolate(
      [&] { tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { fn(i); }); });
#endif
}

void run_in_runs(std::size_t n, std::size_t run, std::size_t min_runs,
                 FunctionRef<void(std::size_t begin, std::size_t end)> fn) {
  const std::size_t runs = (n + run - 1) / run;
  const auto one = [&](std::size_t r) { fn(r * run, std::min(n, (r + 1) * run)); };
  if (runs >= min_runs && runs >= 2) {
    scan_pool::run(runs, one);
  } else {
    for (std::size_t r = 0; r < runs; ++r) one(r);
  }
}

void run_beside(FunctionRef<void()> beside, FunctionRef<void()> here) {
#if defined(__SANITIZE_THREAD__)
  std::thread other([&] { beside(); });
  here();
  other.join();
#else
  tbb::this_task_arena::isolate([&] {
    tbb::task_group group;
    group.run([&] { beside(); });
    here();
    group.wait();
  });
#endif
}

namespace {
// Values handed to `release_later` and not yet destroyed.
std::atomic<std::size_t> pending_items{0};
}  // namespace

void release_erased(std::unique_ptr<Garbage> garbage, std::size_t items) {
#if defined(__SANITIZE_THREAD__)
  (void)items;
  garbage.reset();
#else
  if (pending_items.fetch_add(items, std::memory_order_relaxed) + items > kMaxPendingItems) {
    garbage.reset();
    pending_items.fetch_sub(items, std::memory_order_relaxed);
    return;
  }
  // The task destroys what it holds when the pool has run it.
  struct Drop {
    std::unique_ptr<Garbage> held;
    std::size_t items;
    Drop(std::unique_ptr<Garbage> g, std::size_t n) : held(std::move(g)), items(n) {}
    Drop(Drop&&) noexcept = default;  // the moved-from one holds nothing
    ~Drop() {
      if (held) {
        held.reset();
        pending_items.fetch_sub(items, std::memory_order_relaxed);
      }
    }
    void operator()() const noexcept {}
  };
  tbb::this_task_arena::enqueue(Drop(std::move(garbage), items));
#endif
}

bool stop_workers() {
#if defined(__SANITIZE_THREAD__)
  return true;  // every run joins its own threads
#else
  tbb::task_scheduler_handle handle{tbb::attach{}};
  return tbb::finalize(handle, std::nothrow);
#endif
}

}  // namespace halden::scan_pool
