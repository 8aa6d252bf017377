#include "base/allocator_settings.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(AllocatorSettingsTest, TrimThresholdFollowsThePhysicalMemoryWithinItsBounds) {
  struct Case {
    std::uint64_t physical;
    std::size_t trim;
  };
  const Case cases[] = {
      {0, 64 * kMiB},                           // unknown memory: the floor
      {256 * kMiB, 64 * kMiB},                  // small machine: the floor
      {1024 * kMiB, 128 * kMiB},                // an eighth
      {std::uint64_t{4} << 30, 512 * kMiB},     // an eighth, at the cap
      {std::uint64_t{256} << 30, 512 * kMiB},   // large machine: the cap
  };
  for (const Case& c : cases) {
    const AllocatorSettings s = database_allocator_settings(c.physical);
    EXPECT_EQ(s.trim_threshold, c.trim) << c.physical;
    EXPECT_EQ(s.mmap_threshold, 32 * kMiB) << c.physical;
    EXPECT_EQ(s.top_pad, 16 * kMiB) << c.physical;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
TEST(AllocatorSettingsTest, KeepsFreedMemoryForReuseAndMapsOnlyLargeBlocks) {
  EXPECT_FALSE(tune_allocator_for_database_process());
  GTEST_SKIP() << "the sanitizers bring their own allocator";
}
#else
// `std::malloc(n)`, kept from the compiler, which may otherwise drop an
// allocation whose memory it sees unused.
void* allocate(std::size_t n) {
  void* p = std::malloc(n);
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Allocates `total` bytes in 4 KiB blocks, writes every block, frees them all
// and returns the page faults it took.
long faults_of_a_round(std::size_t total) {
  constexpr std::size_t kBlock = 4096;
  std::vector<char*> blocks;
  blocks.reserve(total / kBlock);
  const long before = minor_faults();
  for (std::size_t i = 0; i < total / kBlock; ++i) {
    auto* p = static_cast<char*>(allocate(kBlock));
    for (std::size_t b = 0; b < kBlock; b += 512) p[b] = static_cast<char>(i + b);
    blocks.push_back(p);
  }
  const long faults = minor_faults() - before;
  unsigned sum = 0;
  for (char* p : blocks) {
    sum += static_cast<unsigned char>(p[512]);
    std::free(p);
  }
  testing::Test::RecordProperty("checksum", static_cast<int>(sum));
  return faults;
}

// In a child: the settings change the whole process.
TEST(AllocatorSettingsTest, KeepsFreedMemoryForReuseAndMapsOnlyLargeBlocks) {
  const std::string failure = test::failure_in_child([]() -> std::string {
    if (!tune_allocator_for_database_process()) return "the settings were refused";
    // A block below 32 MiB comes from the heap; a larger one that the heap's
    // free top cannot hold (the process has freed nothing large yet) is
    // mapped alone and returned when freed.
    const std::size_t mapped_before = mallinfo2().hblkhd;
    void* heap_block = allocate(16 * kMiB);
    const std::size_t mapped_with_heap_block = mallinfo2().hblkhd;
    void* large = allocate(48 * kMiB);
    const std::size_t mapped_with_large = mallinfo2().hblkhd;
    std::free(large);
    std::free(heap_block);
    if (mapped_with_heap_block != mapped_before) return "a 16 MiB block was mapped";
    if (mapped_with_large < mapped_before + 48 * kMiB) return "a 48 MiB block was not mapped";
    if (mallinfo2().hblkhd != mapped_before) return "a freed 48 MiB block stayed mapped";
    // 64 MiB freed stays with the process: a second round of the same
    // allocations touches no fresh page (4 KiB pages: 16384 faults if it did).
    constexpr std::size_t kRound = 64 * kMiB;
    (void)faults_of_a_round(kRound);
    if (mallinfo2().keepcost < kRound / 2) {
      return "the freed top of the heap was handed back: " + std::to_string(mallinfo2().keepcost);
    }
    for (int round = 0; round < 3; ++round) {
      const long again = faults_of_a_round(kRound);
      if (again > 1000) return "round " + std::to_string(round) + " faulted " + std::to_string(again);
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}
#endif

}  // namespace
}  // namespace halden
