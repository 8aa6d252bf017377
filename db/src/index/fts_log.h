// The change log of the full-text index, "<database>/_fts/index.log": the
// changes made since "index.json" was last written whole, appended as they are
// saved, so that saving costs the size of the changes rather than the size of
// the index.
//
// File: a 24-byte header, then records.
//   header  "HFTSLOG" 0x01, u64 LE the byte size of the "index.json" the log
//           continues, u32 LE the CRC-32 of that file's bytes (size 0 and CRC
//           0: no file), u32 LE the CRC-32 of the 20 bytes before it
//   record  u32 LE payload length, u32 LE CRC-32 of the payload, the payload
// Payloads (numbers are unsigned LEB128 varints, texts a varint byte length
// and the UTF-8 bytes):
//   1 bucket key text_bytes total_terms term_count
//     then per distinct term, ascending by bytes: the term, its frequency and
//     its positions ascending (the first as it is, each later one as the
//     difference to the one before)
//                                     the object's entry is replaced
//   2 bucket key                      the object leaves the index
// A log whose header is unreadable or names another "index.json" than the one
// read is ignored (that file was written by a writer that did not know the
// log, or whole after the log). Reading stops at the first record that is cut
// short or fails its CRC: it and everything after it were never acknowledged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halden::fts_log {

inline constexpr std::size_t kHeaderBytes = 24;

// The "index.json" a log continues: its size and CRC-32 (both 0: none).
struct Base {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  friend bool operator==(const Base&, const Base&) = default;
};

Base base_of(std::string_view json_text);
std::string header(Base base);
// The base a header names; nothing when `bytes` do not begin with a header.
std::optional<Base> read_header(std::string_view bytes);

// One record as read back. Views point into the log's bytes.
struct Record {
  bool remove = false;
  std::string_view bucket;
  std::string_view key;
  std::uint64_t text_bytes = 0;
  std::uint32_t total_terms = 0;
  std::vector<std::string_view> terms;
  std::vector<std::uint32_t> frequency;
  // The positions of every term, in term order (frequency[i] of them each).
  std::vector<std::uint32_t> positions;
};

// Appends an entry record: `terms` ascending, `positions` grouped as above.
void append_entry(std::string& out, std::string_view bucket, std::string_view key,
                  std::uint64_t text_bytes, std::uint32_t total_terms,
                  const std::vector<std::string>& terms, const std::vector<std::uint32_t>& frequency,
                  const std::vector<std::uint32_t>& positions);
void append_removal(std::string& out, std::string_view bucket, std::string_view key);

// Reads the record at `at` and moves `at` past it; false (with `at` unmoved)
// when the bytes there are not a whole, intact record.
bool read_record(std::string_view log, std::size_t& at, Record& out);

}  // namespace halden::fts_log
