// Power-cut test loops on the file seam (support/fs_power_cut.h). Header-only; a
// test file includes it as "power_cut.h".
//
//   test::for_each_power_cut(
//       [&](const stdfs::path& dir) { model = {}; ... write, noting what is acknowledged ... },
//       [&](const stdfs::path& dir) { ... reopen, check every acknowledged write ... });
//
// The workload runs once with power on to count its changes, then once per
// cut point (every point, or `max_points` of them spread evenly; or a shard
// of them, `PowerCutOptions::shard`), each with `seeds` seeds, every run in a
// fresh temporary directory with the power-cut file system installed. After
// the cut every change fails with EIO, so the workload must stop at its first
// failure and note as acknowledged only what succeeded. Its objects must be
// gone when it returns: then the disk restarts as the cut left it and `check`
// runs (with power on). A failure names the cut point, the seed and what the
// restart kept; the loop stops at the first run that fails.
// HALDEN_POWER_CUT_SEEDS=<n>, when set, gives every loop n seeds per cut
// point (a deeper search than the tests' own setting).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/fs_power_cut.h"
#include "test_support.h"

namespace halden::test {

struct PowerCutOptions {
  std::uint64_t seeds = 3;         // seeds per cut point
  std::uint64_t max_points = 300;  // cut points at most (spread evenly)
  std::uint64_t first_seed = 0;
  // What a cut keeps of the changes not flushed; with anything but a random
  // choice one seed per cut point says all there is to say.
  fs::PowerCutFileSystem::Loss loss = fs::PowerCutFileSystem::Loss::Random;
  // When given, asked after the run without a cut: the first cut point (the
  // points before it are covered elsewhere).
  std::function<std::uint64_t()> first_point;
  // Of the cut points the loop would try, only every `shards`-th from the
  // `shard`-th on (0-based), each with the seeds the whole loop gives it: a
  // long loop split over `shards` tests that ctest runs apart, which
  // together try every point and seed the loop does. Spread over the
  // workload, the shards take about as long as each other.
  std::uint64_t shard = 0;
  std::uint64_t shards = 1;
};

// The name of shard `shard` (0-based) of `shards` in a generated test name:
// "Shard1of4".
inline std::string shard_name(std::uint64_t shard, std::uint64_t shards) {
  return "Shard" + std::to_string(shard + 1) + "of" + std::to_string(shards);
}

// The seeds a power-cut loop runs per cut point: `usual`, or the value of
// HALDEN_POWER_CUT_SEEDS when it is set.
inline std::uint64_t power_cut_seeds(std::uint64_t usual) {
  const char* seeds = std::getenv("HALDEN_POWER_CUT_SEEDS");
  return seeds == nullptr ? usual : std::max<std::uint64_t>(1, std::strtoull(seeds, nullptr, 10));
}

// Returns the number of cut points the workload has.
inline std::uint64_t for_each_power_cut(
    const std::function<void(const std::filesystem::path& dir)>& write,
    const std::function<void(const std::filesystem::path& dir)>& check,
    PowerCutOptions options = {}) {
  options.seeds = options.loss == fs::PowerCutFileSystem::Loss::Random
                      ? power_cut_seeds(options.seeds)
                      : 1;
  std::uint64_t points = 0;
  {
    TempDir dir;
    fs::PowerCutFileSystem disk(options.first_seed);
    fs::UseFileSystem use(disk);
    write(dir.path());
    points = disk.changes();
    EXPECT_FALSE(disk.is_cut());
    EXPECT_TRUE(disk.restart().has_value());
    {
      SCOPED_TRACE("without a cut");
      check(dir.path());
    }
    if (::testing::Test::HasFailure()) return points;
  }
  const std::uint64_t first = options.first_point ? std::min(options.first_point(), points) : 0;
  const std::uint64_t count = points + 1 - first;
  const std::uint64_t runs = std::min(count, options.max_points);
  for (std::uint64_t i = options.shard; i < runs; i += std::max<std::uint64_t>(options.shards, 1)) {
    const std::uint64_t point = first + (runs == count ? i : i * count / runs);
    for (std::uint64_t k = 0; k < options.seeds; ++k) {
      const std::uint64_t seed = options.first_seed + point * options.seeds + k + 1;
      TempDir dir;
      fs::PowerCutFileSystem disk(seed);
      disk.set_loss(options.loss);
      fs::UseFileSystem use(disk);
      disk.cut_after(point);
      write(dir.path());
      const auto restarted = disk.restart();
      EXPECT_TRUE(restarted.has_value()) << restarted.error().to_string();
      SCOPED_TRACE("power cut after change " + std::to_string(point) + " of " +
                   std::to_string(points) + ", seed " + std::to_string(seed) +
                   "; the restart kept:\n" + disk.last_restart());
      check(dir.path());
      if (::testing::Test::HasFailure()) return points;
    }
  }
  return points;
}

}  // namespace halden::test
