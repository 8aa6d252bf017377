// Row chunks: the stages' per-document work spread over the scan pool.
//
// A list of n rows is cut into consecutive chunks of `kChunkRows` (the last
// one shorter); `for_each_chunk` runs a function once per chunk, on the
// collections' scan pool (base/scan_pool.h) when there are at least two
// chunks, on the calling thread otherwise. Callers keep the result independent
// of the scheduling: each chunk writes only its own rows' output slots (or its
// own per-chunk slot), and whatever is combined afterwards is combined in
// chunk order. So a stage gives the same documents in the same order, and the
// same first error, as the one-thread loop it replaces.
//
// `for_each_chunk_until_error` is for work that can fail: each chunk stops at
// its first failure, and the result is the failure of the lowest failing chunk,
// which is the failure of the lowest failing row: the one a loop in row order
// would have stopped at.
//
// The work of a chunk must only read shared state (documents, compiled
// stages); the functions return when every chunk has run.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/function_ref.h"

namespace halden::pipeline {

inline constexpr std::size_t kChunkRows = 2048;

// The number of chunks of n rows.
constexpr std::size_t chunk_count(std::size_t n) noexcept {
  return (n + kChunkRows - 1) / kChunkRows;
}

// Calls fn(chunk, begin, end) for every chunk [begin, end) of the rows [0, n).
void for_each_chunk(std::size_t n,
                    FunctionRef<void(std::size_t chunk, std::size_t begin, std::size_t end)> fn);

// The same for work that can fail (see above).
Status for_each_chunk_until_error(std::size_t n,
                                  FunctionRef<Status(std::size_t begin, std::size_t end)> fn);

}  // namespace halden::pipeline
