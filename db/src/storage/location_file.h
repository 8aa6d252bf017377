// The saved location map "<name>.bloc" of a disk-first record store: the id
// -> `DocLocation` map as it stood when every record of the record file was
// flushed, so that an open loads it instead of walking and decoding every
// record, and walks only the records appended behind it.
//
// Written and read by the record store (`BTreeStorage`, disk-first mode) only.
// It is a cache: a missing, damaged or stale file costs the open its speed,
// never a document. A file that does not validate is not used (the open
// walks the whole record file, as without it) and is removed.
//
// ---- File format (integers little-endian) ----------------------------------
//    0  4  magic "HLLM"
//    4  2  version u16 = 2
//    6  2  reserved u16, written 0
//    8  8  resume point: the record file's length the map describes (the end
//          of its last sync mark)
//   16  4  CRC-32 of the record file's first min(length, 64 KiB) bytes
//   20  4  CRC-32 of its last min(length, 64 KiB) bytes before that length
//   24  8  number of entries
//   32  4  number of shards S (the map's, 64)
//   36  4  CRC-32 of bytes 0..36, of the token and of the shard table
//   40 16  the token: the random number of the token record that lies right
//          before the sync mark ending at the resume point (storage.h,
//          "Resuming the walk")
//   56 8S  the shard table: per shard, u32 entries and u32 CRC-32 of them
//   ..     the entries, shard after shard, 20 bytes each: id u64, record
//          offset u64, stored payload length u32
// Version 1 (written before the token existed) has no token: its shard table
// starts at byte 40 and its header CRC covers bytes 0..36 and the table. It
// parses, but the record store never loads it: nothing ties it to the record
// file.
// Each entry lies in the shard the map's hash puts its id in. The writer puts
// each shard's entries in ascending id order; a reader takes any order (files
// written before that hold the map's own order), but only shards in
// ascending order can be checked for an id held twice without loading them. With a key the
// whole image is sealed as one unit (`EncryptionKey::encrypt`). The file is
// written with the durable writer of fs.h (temporary sibling, flush, rename).
// What the record store checks before it trusts one: the header and table
// (magic, version 2, lengths, CRC), the resume point and its token against
// the record file (`Storage::ResumePoint`: the token record must hold this
// map's token, which the record file revokes before it changes any byte
// before it, and which no other record file holds), each shard's CRC and
// that each entry lies in its shard and before the resume point, that no id
// is held twice, and a few entries against the records they name (live, of
// that length, holding a document of that "_id").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "storage/storage.h"

namespace halden::location_file {

inline constexpr char kMagic[4] = {'H', 'L', 'L', 'M'};
inline constexpr std::uint16_t kVersion = 2;
inline constexpr std::uint16_t kOldVersion = 1;  // parsed, never loaded
inline constexpr std::size_t kHeaderBytes = 56;
inline constexpr std::size_t kOldHeaderBytes = 40;
inline constexpr std::size_t kEntryBytes = 20;

struct Entry {
  std::uint64_t id = 0;
  DocLocation loc;
};

// The image of a map whose shard k holds `shards[k]`.
Bytes encode(const Storage::ResumePoint& point, std::span<const std::vector<Entry>> shards);

// A read image: the header's values and each shard's entry bytes (views into
// the image).
struct Parsed {
  std::uint16_t version = kVersion;
  Storage::ResumePoint point;  // its token all zeros in a version 1 file
  std::uint64_t count = 0;
  std::vector<ByteView> shards;
  std::vector<std::uint32_t> shard_crcs;
};
// The header and shard table of `image`, when they validate and describe
// `shard_count` shards that fill the image exactly.
std::optional<Parsed> parse(ByteView image, std::size_t shard_count);
// True when shard `k`'s entries match their CRC.
bool shard_intact(const Parsed& parsed, std::size_t k);
// The `i`th entry of a shard's bytes (inline: the open and the loads go
// through every entry).
inline Entry entry_at(ByteView shard, std::size_t i) {
  const std::uint8_t* p = shard.data() + i * kEntryBytes;
  return Entry{le::load<std::uint64_t>(p),
               DocLocation{le::load<std::uint64_t>(p + 8), le::load<std::uint32_t>(p + 16)}};
}

}  // namespace halden::location_file
