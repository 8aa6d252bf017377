// Row chunks (see row_chunks.h).
#include "pipeline/row_chunks.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/scan_pool.h"

namespace halden::pipeline {

void for_each_chunk(std::size_t n,
                    FunctionRef<void(std::size_t chunk, std::size_t begin, std::size_t end)> fn) {
  // Chunks start at multiples of kChunkRows, so begin / kChunkRows is the chunk's index: with
  // 2048-row chunks, rows [4096, 6144) are chunk 2.
  scan_pool::run_in_runs(n, kChunkRows, 2, [&](std::size_t begin, std::size_t end) {
    fn(begin / kChunkRows, begin, end);
  });
}

Status for_each_chunk_until_error(std::size_t n,
                                  FunctionRef<Status(std::size_t begin, std::size_t end)> fn) {
  // One slot per chunk, so each chunk writes only its own slot and concurrent chunks need no lock.
  std::vector<std::optional<Error>> failures(chunk_count(n));
  for_each_chunk(n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    if (Status st = fn(begin, end); !st) failures[chunk] = std::move(st).error();
  });
  // Scanning in chunk order returns the lowest failing chunk's error, whatever order the chunks
  // finished in.
  for (std::optional<Error>& f : failures) {
    if (f) return fail(std::move(*f));
  }
  return {};
}

}  // namespace halden::pipeline
