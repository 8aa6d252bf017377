// Text extraction: the plain text of a blob object, chosen by its content
// type, for the full-text index.
//
// `extract_text` lowercases the content type (full Unicode mapping; not
// trimmed, parameters kept) and takes the first rule that applies:
//   1 begins with "text/html"         bytes decoded as UTF-8, each maximal
//                                     invalid sequence becoming U+FFFD, then
//                                     `strip_html_tags`; always a text
//   2 exactly "text/xml" or
//     "application/xml"               as rule 1
//   3 begins with "text/"             the bytes when they are valid UTF-8
//                                     (possibly empty), else nothing
//   4 exactly "application/pdf"       `extract_pdf`
//   5 exactly "application/json"      the strings of the JSON value (member
//                                     names not included), depth first,
//                                     joined with " "; nothing when the bytes
//                                     are not one JSON value or hold no string
//   6 exactly the word-processing
//     document type (docx)            `extract_docx`
//   7 exactly the spreadsheet type
//     (xlsx)                          `extract_xlsx`
//   8 anything else                   nothing
// `strip_html_tags` drops "<" and everything up to the next ">", and writes
// one space for every ">" (inside a tag or not); entities stay as written.
//
// Hostile input: no extractor reports an error, and none may crash or run
// away on malformed bytes. PDF text comes from poppler-cpp (its diagnostics
// are silenced; anything it throws gives nothing). Zip entries are read by
// libarchive from memory through the archive's central directory (stored,
// deflate, bzip2, LZMA and xz entries); an entry is read in pieces and
// refused as soon as its uncompressed size passes `kMaxZipEntryBytes`, so a
// decompression bomb costs at most that much memory and never more time than
// producing that many bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"

namespace halden::fts {

// The largest uncompressed zip entry an extractor reads (64 MiB).
inline constexpr std::size_t kMaxZipEntryBytes = std::size_t{64} << 20;

inline constexpr std::string_view kDocxType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
inline constexpr std::string_view kXlsxType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

std::optional<std::string> extract_text(ByteView data, std::string_view content_type);

std::string strip_html_tags(std::string_view text);
std::optional<std::string> extract_pdf(ByteView data);
void extract_json_strings(const Json& value, std::vector<std::string>& out);
std::optional<std::string> extract_docx(ByteView data);
std::optional<std::string> extract_xlsx(ByteView data);

// The bytes decoded as UTF-8 with each maximal invalid subsequence replaced
// by U+FFFD.
std::string decode_utf8_lossy(ByteView data);

// The whole uncompressed content of the first entry named `name` of a zip
// archive held in memory; nothing when the bytes are not a readable zip
// archive, the entry is absent or cannot be read, or it is larger than
// `max_bytes`.
std::optional<std::string> read_zip_entry(ByteView zip, std::string_view name,
                                          std::size_t max_bytes = kMaxZipEntryBytes);

}  // namespace halden::fts
