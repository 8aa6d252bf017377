// Settings of one collection's record store, their options file ".bopts" and
// their environment defaults. The record store reads and writes the file and
// asks for the defaults; the collection reads the settings back.
//
// Only `disk_first` and `compress` change behaviour; the three compaction
// settings are read, written and read back, and nothing consults them.
//
// The options file is one compact JSON object with the five keys in field
// order, no blanks and no final line break:
//   {"disk_first":true,"compress":true,"auto_compact":true,"compact_min_bytes":4194304,"compact_dead_ratio":0.5}
// The ratio is written as the shortest text that reads back as the same
// double, with ".0" added to an integral value; a ratio that is not finite
// cannot be written as JSON and is written as null (which then fails to read,
// so the store falls back to the environment as for any unreadable file).
//
// Reading is strict: one JSON object with optional white space around it;
// keys matched exactly; unknown keys ignored (their values must still be valid
// JSON); a missing key takes its fixed default; one of the five keys given
// twice, a value of the wrong JSON type, or a "compact_min_bytes" that is
// negative, fractional, written with an exponent or above 2^64-1 fails the
// whole reading. "compact_dead_ratio" takes any JSON number (one too large for
// a double reads as an infinity). Strings must be valid UTF-8. The file is
// read by `json::parse` (whose texts report syntax errors), a repeated key is
// "duplicate field `<key>`", a wrong value the text of `json::field_*`. Failure
// texts are never shown to users; they name the fault for tests and logs.
//
// Environment defaults: each of the five readers in `btree_storage` reads its
// variable at most once per process (on first use, from any thread) and keeps
// the answer, so later changes of the environment have no effect. An unset
// variable, or one whose value is not valid UTF-8, gives the default.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace halden {

struct StorageOptions {
  static constexpr std::uint64_t kDefaultCompactMinBytes = 4194304;
  static constexpr double kDefaultCompactDeadRatio = 0.5;

  bool disk_first = false;
  bool compress = true;
  bool auto_compact = true;
  std::uint64_t compact_min_bytes = kDefaultCompactMinBytes;
  double compact_dead_ratio = kDefaultCompactDeadRatio;

  // Reads the content of an options file. Failure: `Error::Json`.
  static Result<StorageOptions> parse(ByteView text);
  // The options file's text.
  std::string to_json() const;
  // All five settings from the environment defaults below (the record store
  // then decides `disk_first` from the collection's existing files).
  static StorageOptions from_environment();

  friend bool operator==(const StorageOptions&, const StorageOptions&) = default;
};

namespace btree_storage {

// HALDEN_DISK_FIRST: true for "true"/"on" in any ASCII case or exactly "1".
bool default_disk_first();
// HALDEN_DISK_UNCOMPRESSED: compression off for "true"/"on" in any ASCII
// case or exactly "1"; on otherwise.
bool default_compress();
// HALDEN_AUTO_COMPACT: false for "false"/"off" in any ASCII case or exactly
// "0"; true otherwise (the empty value included).
bool default_auto_compact();
// HALDEN_COMPACT_MIN_BYTES: an optional "+" then decimal digits only, at most
// 2^64-1; anything else gives 4194304.
std::uint64_t default_compact_min_bytes();
// HALDEN_COMPACT_DEAD_RATIO: a decimal floating-point number (optional sign,
// digits with an optional point, optional exponent, or the words for infinity
// and not-a-number), no blanks; kept only when strictly between 0 and 1;
// anything else gives 0.5.
double default_compact_dead_ratio();

}  // namespace btree_storage

namespace storage_options {

// The parsing rules of the readers above, applied to a given value (nothing:
// the variable is unset). Exposed so that the rules are testable without
// environment variables; the readers call them once.
bool parse_disk_first(const char* value);
bool parse_compress(const char* value);
bool parse_auto_compact(const char* value);
std::uint64_t parse_compact_min_bytes(const char* value);
double parse_compact_dead_ratio(const char* value);

}  // namespace storage_options
}  // namespace halden
