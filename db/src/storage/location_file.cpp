// The saved location map's image: encoding and validation (see location_file.h).
#include "storage/location_file.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"

namespace halden::location_file {
namespace {

// The header CRC of an image whose header is `header` bytes long: over bytes
// 0..36, the token (when the header holds one) and the shard table.
std::uint32_t header_crc(ByteView image, std::size_t header, std::size_t shard_count) {
  // Bytes 36..40 hold this CRC itself, so the chain skips them: bytes 0..36 first, then the token
  // at 40..header (only when the header is 56 bytes, version 2), then the table of 8 bytes per
  // shard right after the header.
  std::uint32_t crc = crypto::crc32(image.subspan(0, 36));
  if (header > 40) crc = crypto::crc32(image.subspan(40, header - 40), crc);
  return crypto::crc32(image.subspan(header, 8 * shard_count), crc);
}

}  // namespace

Bytes encode(const Storage::ResumePoint& point, std::span<const std::vector<Entry>> shards) {
  std::uint64_t count = 0;
  for (const auto& shard : shards) count += shard.size();
  Bytes image;
  image.reserve(kHeaderBytes + 8 * shards.size() + kEntryBytes * count);
  image.insert(image.end(), kMagic, kMagic + sizeof kMagic);
  le::append<std::uint16_t>(image, kVersion);
  le::append<std::uint16_t>(image, 0);
  le::append<std::uint64_t>(image, point.end);
  le::append<std::uint32_t>(image, point.head_crc);
  le::append<std::uint32_t>(image, point.tail_crc);
  le::append<std::uint64_t>(image, count);
  le::append<std::uint32_t>(image, static_cast<std::uint32_t>(shards.size()));
  le::append<std::uint32_t>(image, 0);  // the header CRC, filled in below
  image.insert(image.end(), point.token.begin(), point.token.end());
  const std::size_t table = image.size();
  // The table is zero-filled here, and each row is stored once its shard's entries are appended,
  // because the row's CRC covers those bytes.
  image.resize(table + 8 * shards.size());
  for (std::size_t k = 0; k < shards.size(); ++k) {
    const std::size_t from = image.size();
    for (const Entry& e : shards[k]) {
      le::append<std::uint64_t>(image, e.id);
      le::append<std::uint64_t>(image, e.loc.offset);
      le::append<std::uint32_t>(image, e.loc.len);
    }
    // The view is taken after the appends, so growth of `image` during this shard's appends cannot
    // leave it dangling.
    const ByteView entries(image.data() + from, image.size() - from);
    // Row k holds the entry count at +0 and the entries' CRC at +4.
    le::store<std::uint32_t>(image.data() + table + 8 * k,
                             static_cast<std::uint32_t>(shards[k].size()));
    le::store<std::uint32_t>(image.data() + table + 8 * k + 4, crypto::crc32(entries));
  }
  // Stored last because the CRC covers the finished shard table; `encode` always writes the
  // version 2 header.
  le::store<std::uint32_t>(image.data() + 36, header_crc(image, kHeaderBytes, shards.size()));
  return image;
}

std::optional<Parsed> parse(ByteView image, std::size_t shard_count) {
  // These checks use only the first 40 bytes, which both versions share; the shard count at byte
  // 32 must equal the caller's.
  if (image.size() < kOldHeaderBytes || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0 ||
      le::load<std::uint32_t>(image.data() + 32) != shard_count) {
    return std::nullopt;
  }
  const std::uint16_t version = le::load<std::uint16_t>(image.data() + 4);
  if (version != kVersion && version != kOldVersion) return std::nullopt;
  const std::size_t header = version == kVersion ? kHeaderBytes : kOldHeaderBytes;
  const std::size_t table_bytes = 8 * shard_count;
  // Compared by subtraction so that `header + table_bytes` cannot overflow.
  if (image.size() < header || image.size() - header < table_bytes) return std::nullopt;
  if (header_crc(image, header, shard_count) != le::load<std::uint32_t>(image.data() + 36)) {
    return std::nullopt;
  }
  Parsed p;
  p.version = version;
  p.point.end = le::load<std::uint64_t>(image.data() + 8);
  p.point.head_crc = le::load<std::uint32_t>(image.data() + 16);
  p.point.tail_crc = le::load<std::uint32_t>(image.data() + 20);
  if (version == kVersion) std::memcpy(p.point.token.data(), image.data() + 40, p.point.token.size());
  p.count = le::load<std::uint64_t>(image.data() + 24);
  // The entries must fill the rest of the image exactly.
  std::size_t at = header + table_bytes;
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < shard_count; ++k) {
    const std::uint8_t* row = image.data() + header + 8 * k;
    const std::uint64_t n = le::load<std::uint32_t>(row);
    // The division keeps `n * kEntryBytes` from overflowing. For example, 100 bytes left admit at
    // most 5 entries, so a row claiming 6 rejects the image.
    if (n > (image.size() - at) / kEntryBytes) return std::nullopt;
    p.shards.push_back(image.subspan(at, n * kEntryBytes));
    p.shard_crcs.push_back(le::load<std::uint32_t>(row + 4));
    at += n * kEntryBytes;
    total += n;
  }
  // Bytes left over, or a header count that differs from the rows' sum, reject the image. Shard
  // CRCs are not checked here.
  if (at != image.size() || total != p.count) return std::nullopt;
  return p;
}

bool shard_intact(const Parsed& parsed, std::size_t k) {
  // Checked per shard, on request, so a caller can check a shard only when it uses it.
  return crypto::crc32(parsed.shards[k]) == parsed.shard_crcs[k];
}

}  // namespace halden::location_file
