// DocCache: each open collection's cache from document id to the shared,
// immutable decoded document.
//
// Reads look a document up here and put it here after decoding it; writes put
// the new document or remove the old one. The shape (16 shards by id & 15, an
// LRU per shard created on first insertion, per-shard capacity capacity / 16,
// or 1 below 32) is `ShardedIdCache` in lru.h. Any thread may call any
// operation.
//
// The default capacity comes from the environment variable
// HALDEN_DOC_CACHE_SIZE, read once per process on the first call of
// `doc_cache::default_capacity` (a later change has no effect). It must be an
// unsigned decimal integer, optionally preceded by one '+', that fits in 64
// bits and is at least 16; anything else (absent, empty, blanks, a minus sign,
// hexadecimal, overflow, below 16) gives the default 32768.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/lru.h"

namespace halden {

using DocCache = ShardedIdCache<Json>;

namespace doc_cache {

inline constexpr std::uint64_t kDefaultCapacity = 32768;
inline constexpr const char* kEnvVar = "HALDEN_DOC_CACHE_SIZE";

// The capacity a cache-size variable asks for: `text` (nothing when the
// variable is absent) read by the rule above, else `fallback`.
std::uint64_t parse_capacity(std::optional<std::string_view> text, std::uint64_t fallback) noexcept;

// The capacity that environment variable `var` asks for by that rule, else
// `fallback`; read now. The one reader of both document caches' settings.
std::uint64_t capacity_from_environment(const char* var, std::uint64_t fallback) noexcept;

// HALDEN_DOC_CACHE_SIZE read on the first call, remembered afterwards.
std::uint64_t default_capacity();

}  // namespace doc_cache
}  // namespace halden
