// The allocator's settings for a database process (see allocator_settings.h).
#include "base/allocator_settings.h"

#include <unistd.h>

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace halden {

namespace {
constexpr std::size_t kMiB = std::size_t{1} << 20;
}  // namespace

AllocatorSettings database_allocator_settings(std::uint64_t physical_bytes) {
  AllocatorSettings s;
  s.mmap_threshold = 32 * kMiB;
  s.trim_threshold = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(physical_bytes / 8, 64 * kMiB, 512 * kMiB));
  s.top_pad = 16 * kMiB;
  return s;
}

bool tune_allocator_for_database_process() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t physical = pages > 0 && page_size > 0
                                     ? static_cast<std::uint64_t>(pages) *
                                           static_cast<std::uint64_t>(page_size)
                                     : 0;
  const AllocatorSettings s = database_allocator_settings(physical);
  // mallopt gives 1 on success. The mapping threshold goes first: it ends the
  // adapting of the others.
  bool ok = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(s.mmap_threshold)) == 1;
  ok = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(s.trim_threshold)) == 1 && ok;
  ok = ::mallopt(M_TOP_PAD, static_cast<int>(s.top_pad)) == 1 && ok;
  return ok;
#else
  return false;
#endif
}

}  // namespace halden
