// DocBytesCache: each open collection's cache from document id to shared
// stored bytes: `ShardedIdCache` of lru.h, the template of `DocCache` too (16
// shards by id & 15, an LRU per shard created on first insertion, per-shard
// capacity capacity / 16, or 1 below 32). Each collection holds one; nothing
// stores into it yet, so it stays empty.
//
// The default capacity comes from HALDEN_DOC_BYTES_CACHE_SIZE, read once per
// process on the first call of `doc_bytes_cache::default_capacity`, by the same
// rule as HALDEN_DOC_CACHE_SIZE (see doc_cache.h); its default is 174762
// (0x2AAAA, 10922 per shard).
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/lru.h"

namespace halden {

using DocBytesCache = ShardedIdCache<Bytes>;

namespace doc_bytes_cache {

inline constexpr std::uint64_t kDefaultCapacity = 0x2AAAA;
inline constexpr const char* kEnvVar = "HALDEN_DOC_BYTES_CACHE_SIZE";

// HALDEN_DOC_BYTES_CACHE_SIZE read on the first call, remembered afterwards.
std::uint64_t default_capacity();

}  // namespace doc_bytes_cache
}  // namespace halden
