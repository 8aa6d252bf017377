// The C library allocator's settings for a long-running database process.
//
// Halden's own programs (the desktop application, the browser tests' host and
// the benchmark programs) call `tune_allocator_for_database_process()` first
// thing in main, before any thread starts. The engine library never calls it:
// a program that embeds the engine keeps its allocator as it set it.
//
// Why: glibc's defaults suit short programs that should hand memory back at
// once. A database process builds results of hundreds of megabytes, frees
// them, and builds the next ones a moment later. With the defaults, the freed
// top of the heap above 128 KiB is handed back to the kernel on every free
// that leaves it there, and blocks above the (adapting) mapping threshold are
// each mapped and unmapped, so every query touches its memory afresh: one page
// fault per 4 KiB, which on virtual machines costs far more than the work done
// in the page. The settings keep freed memory for the next query, up to a
// bound, and still return what lies beyond it:
//
//   M_MMAP_THRESHOLD  32 MiB, glibc's largest: a block below it comes from the
//                     heap and is reused after it is freed; a larger one (a
//                     snapshot read whole, say) is mapped alone and returned
//                     when freed. Setting it also ends glibc's adapting of the
//                     thresholds, so the values below stay as set.
//   M_TRIM_THRESHOLD  an eighth of the physical memory, at least 64 MiB and at
//                     most 512 MiB: the free top of a heap is kept until it
//                     grows past this, then handed back down to the pad. The
//                     memory kept after a large query is bounded by it; it
//                     does not grow from query to query, since freed memory
//                     is what the next query uses.
//   M_TOP_PAD         16 MiB: the heap grows, and is cut back, in steps of
//                     this much beyond the request, instead of a system call
//                     every 128 KiB.
//
// Huge pages are left alone: glibc turns them on for its heap only through
// the GLIBC_TUNABLES variable read when the process starts, which a process
// cannot set for itself short of starting itself again; an operator who wants
// them sets `GLIBC_TUNABLES=glibc.malloc.hugetlb=1` before starting Halden.
//
// Under another allocator (the sanitizers', or a C library other than glibc)
// nothing is changed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halden {

struct AllocatorSettings {
  std::size_t mmap_threshold = 0;
  std::size_t trim_threshold = 0;
  std::size_t top_pad = 0;
};

// The settings for a machine with `physical_bytes` of memory.
AllocatorSettings database_allocator_settings(std::uint64_t physical_bytes);

// Applies `database_allocator_settings` for this machine's memory. Returns
// false when the allocator is not glibc's or refused a setting (the process
// then runs with the allocator's defaults, which is only slower).
bool tune_allocator_for_database_process();

}  // namespace halden
