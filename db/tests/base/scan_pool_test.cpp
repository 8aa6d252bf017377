#include "base/scan_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace halden {
namespace {

// Counts its live instances.
struct Counted {
  static std::atomic<int> alive;
  Counted() { ++alive; }
  Counted(const Counted&) { ++alive; }
  Counted(Counted&&) noexcept { ++alive; }
  ~Counted() { --alive; }
};
std::atomic<int> Counted::alive{0};

bool all_released_within(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Counted::alive.load() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What is handed over is destroyed, by the pool soon or by the caller at
// once when more than the bound already waits; either way nothing is kept.
TEST(ScanPool, ReleaseLaterDestroysWhatItIsGiven) {
  for (int round = 0; round < 50; ++round) {
    std::vector<Counted> batch(100);
    scan_pool::release_later(std::move(batch), 100);
  }
  EXPECT_TRUE(all_released_within(std::chrono::seconds(30))) << Counted::alive.load();

  // Over the bound: the caller's thread destroys its own before returning.
  std::vector<Counted> huge(10);
  scan_pool::release_later(std::move(huge), scan_pool::kMaxPendingItems + 1);
  EXPECT_EQ(Counted::alive.load(), 0);
}

}  // namespace
}  // namespace halden
