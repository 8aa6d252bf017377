/*
 * Writes and reads the index cache container. write_cache_file optionally seals the payload with
 * an EncryptionKey, puts a 36-byte header in front of it and hands the whole image to the durable
 * writer. validate_cache_file undoes this, refusing on any mismatch in the magic, version, either
 * key, length or CRC. save_all and load_all frame a u32 count followed by each index's own record
 * encoding. The four public functions instantiate them for field and composite indexes, and a load
 * that fails for any reason answers nothing.
 */
#include "index/index_persist.h"

#include <cstdio>
#include <cstring>

#include "base/fs.h"
#include "storage/collection_files.h"

namespace halden::index_persist {

Status write_cache_file(const std::filesystem::path& path, ByteView payload, std::uint64_t key1,
                        std::uint64_t key2, const EncryptionKey* key) {
  // sealed owns the encrypted bytes, and payload is rebound to view them, so sealed must outlive
  // the CRC and the copy below.
  Bytes sealed;
  if (key != nullptr) {
    auto r = key->encrypt(payload);
    if (!r) return fail(Error::Io(IoKind::Other, r.error().to_string()));
    sealed = std::move(*r);
    payload = sealed;
  }
  std::uint8_t header[kCacheHeaderBytes];
  std::memcpy(header, "HLIX", 4);
  le::store<std::uint32_t>(header + 4, kCacheVersion);
  le::store<std::uint64_t>(header + 8, key1);
  le::store<std::uint64_t>(header + 16, key2);
  // The CRC and the length are taken after sealing, so both describe the bytes actually stored.
  le::store<std::uint32_t>(header + 24, crypto::crc32(payload));
  le::store<std::uint64_t>(header + 28, payload.size());

  // The header and payload go into one buffer so that a single durable write replaces the file
  // whole.
  Bytes image(header, header + sizeof header);
  image.insert(image.end(), payload.begin(), payload.end());
  return fs::write_file_durable(path, image);
}

std::optional<Bytes> validate_cache_file(ByteView file, std::uint64_t key1, std::uint64_t key2,
                                         const EncryptionKey* key) {
  // After this check every header load below stays in bounds, and file.size() - kCacheHeaderBytes
  // cannot wrap.
  if (file.size() < kCacheHeaderBytes) return std::nullopt;
  if (std::memcmp(file.data(), "HLIX", 4) != 0) return std::nullopt;
  if (le::load<std::uint32_t>(file.data() + 4) != kCacheVersion) return std::nullopt;
  if (le::load<std::uint64_t>(file.data() + 8) != key1) return std::nullopt;
  if (le::load<std::uint64_t>(file.data() + 16) != key2) return std::nullopt;
  const std::uint32_t crc = le::load<std::uint32_t>(file.data() + 24);
  const std::uint64_t len = le::load<std::uint64_t>(file.data() + 28);
  // Comparing against the bytes left, rather than adding len to the header size, cannot overflow:
  // a len of 2^64-1 is refused here.
  if (len > file.size() - kCacheHeaderBytes) return std::nullopt;
  ByteView stored = file.subspan(kCacheHeaderBytes, static_cast<std::size_t>(len));
  // The CRC is checked before decryption, so damaged sealed bytes never reach decrypt.
  if (crypto::crc32(stored) != crc) return std::nullopt;
  if (key != nullptr) {
    auto plain = key->decrypt(stored);
    if (!plain) return std::nullopt;
    return std::move(*plain);
  }
  return Bytes(stored.begin(), stored.end());
}

namespace {

template <class Index>
Status save_all(const std::filesystem::path& path, const std::vector<const Index*>& indexes,
                std::uint64_t key1, std::uint64_t key2, const EncryptionKey* key) {
  // An empty list deletes the cache; a failed removal is ignored and still reports success.
  if (indexes.empty()) {
    (void)fs::remove_if_exists(path);
    return {};
  }
  Bytes payload;
  le::append<std::uint32_t>(payload, static_cast<std::uint32_t>(indexes.size()));
  for (const Index* idx : indexes) idx->write_to(payload);
  return write_cache_file(path, payload, key1, key2, key);
}

template <class Index>
std::optional<std::vector<Index>> load_all(const std::filesystem::path& path,
                                           std::string_view doing, std::uint64_t key1,
                                           std::uint64_t key2, const EncryptionKey* key) {
  // An error and an absent file both answer nothing, so the caller rebuilds.
  auto file = fs::read_existing(path, doing);
  if (!file || !*file) return std::nullopt;
  auto payload = validate_cache_file(**file, key1, key2, key);
  if (!payload) return std::nullopt;
  le::Cursor cursor(*payload);
  auto count = cursor.read<std::uint32_t>();
  // A payload shorter than its 4-byte count is refused.
  if (!count) return std::nullopt;
  std::vector<Index> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto idx = Index::read_from(cursor);
    // One unreadable record discards the whole list.
    if (!idx) return std::nullopt;
    out.push_back(std::move(*idx));
  }
  return out;
}

}  // namespace

Status save_field_indexes(const std::filesystem::path& path,
                          const std::vector<const PagedFieldIndex*>& indexes, std::uint64_t key1,
                          std::uint64_t key2, const EncryptionKey* key) {
  return save_all(path, indexes, key1, key2, key);
}

std::optional<std::vector<PagedFieldIndex>> load_field_indexes(const std::filesystem::path& path,
                                                               std::uint64_t key1,
                                                               std::uint64_t key2,
                                                               const EncryptionKey* key) {
  // The doing text names this cache in the file layer's error messages.
  return load_all<PagedFieldIndex>(path, collection_files::kFieldIndexCache.doing, key1, key2, key);
}

Status save_composite_indexes(const std::filesystem::path& path,
                              const std::vector<const CompositeIndex*>& indexes,
                              std::uint64_t key1, std::uint64_t key2, const EncryptionKey* key) {
  return save_all(path, indexes, key1, key2, key);
}

std::optional<std::vector<CompositeIndex>> load_composite_indexes(
    const std::filesystem::path& path, std::uint64_t key1, std::uint64_t key2,
    const EncryptionKey* key) {
  return load_all<CompositeIndex>(path, collection_files::kCompositeIndexCache.doing, key1, key2, key);
}

}  // namespace halden::index_persist
