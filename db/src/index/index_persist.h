// The index cache files of a collection: "<name>.fidx" (field indexes) and
// "<name>.cidx" (composite indexes). The collection loads them at open to
// skip rebuilding its indexes, and saves them when it persists.
//
// Container (integers little-endian):
//   0  4  magic "HLIX"
//   4  4  version, u32: 1
//   8  8  key 1, u64 (the collection's record count)
//   16 8  key 2, u64 (the collection's next document id)
//   24 4  CRC-32 (IEEE) of the stored payload
//   28 8  payload length L, u64
//   36 L  stored payload; bytes after it are ignored
// Payloads: u32 count, then that many field-index records (paged_field_index.h)
// or composite-index records (index.h). With an `EncryptionKey` the stored
// payload is the sealed payload (CRC and length cover the sealed bytes); the
// collection passes none.
//
// Writing: the payload is built whole in memory and written with the header by
// the durable writer of fs.h ("<path>.tmp", so the two caches of a collection
// never share a temporary file; flush, rename, directory flush). Saving an
// empty list deletes the file.
//
// Loading never fails: a missing, short, foreign, stale (keys differ),
// truncated or damaged (CRC) file, a payload that cannot be unsealed, or any
// record that cannot be read answers nothing, and the caller rebuilds. The
// file is opened through the file layer's door (base/fs.h), so a name that
// holds no regular file is never opened nor waited on (the collection's open
// refuses such a name before it writes anything: check_files of
// collection/btree_collection_recovery.h). The
// header and the CRC are verified over the whole stored payload before any
// record is parsed; a length that points past the end of the file (huge values
// included) is refused without reading beyond it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/error.h"
#include "index/index.h"
#include "index/paged_field_index.h"

namespace halden::index_persist {

inline constexpr std::uint32_t kCacheVersion = 1;
inline constexpr std::size_t kCacheHeaderBytes = 36;

Status write_cache_file(const std::filesystem::path& path, ByteView payload, std::uint64_t key1,
                        std::uint64_t key2, const EncryptionKey* key = nullptr);
// The payload (unsealed with a key), or nothing when any check fails.
std::optional<Bytes> validate_cache_file(ByteView file, std::uint64_t key1, std::uint64_t key2,
                                         const EncryptionKey* key = nullptr);

Status save_field_indexes(const std::filesystem::path& path,
                          const std::vector<const PagedFieldIndex*>& indexes, std::uint64_t key1,
                          std::uint64_t key2, const EncryptionKey* key = nullptr);
std::optional<std::vector<PagedFieldIndex>> load_field_indexes(const std::filesystem::path& path,
                                                               std::uint64_t key1,
                                                               std::uint64_t key2,
                                                               const EncryptionKey* key = nullptr);

Status save_composite_indexes(const std::filesystem::path& path,
                              const std::vector<const CompositeIndex*>& indexes,
                              std::uint64_t key1, std::uint64_t key2,
                              const EncryptionKey* key = nullptr);
std::optional<std::vector<CompositeIndex>> load_composite_indexes(
    const std::filesystem::path& path, std::uint64_t key1, std::uint64_t key2,
    const EncryptionKey* key = nullptr);

}  // namespace halden::index_persist
