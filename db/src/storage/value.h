// IndexValue: the one scalar on which the engine orders, groups and indexes.
//
// Every single-field and composite index key, every range bound of a query,
// every sort key of a find and every index-derived group key is an
// `IndexValue`. It has six kinds; the enumerator value is the kind's tag in the
// binary form and its rank in the order:
//
//   0 Null, 1 Bool, 2 Int (i64), 3 Float (f64), 4 Date (i64 milliseconds since
//   1970-01-01T00:00:00 UTC), 5 String (UTF-8 text, owned).
//
// ---- The order (`cmp`) ----
// null < bool < number < date < text. Int and Float share one rank: two ints
// compare as signed integers, two floats by the IEEE-754 total order (negative
// NaN < -inf < negatives < -0.0 < +0.0 < positives < +inf < positive NaN; a NaN
// equals only a NaN with the same bits), and an int meets a float by rounding
// the int to the nearest double and comparing the two doubles by that total
// order (so 1 == 1.0 and 0 > -0.0). false < true; dates are signed; texts are
// compared byte by byte (unsigned), the shorter prefix first.
//
// CAUTION: `cmp` is NOT a strict weak ordering. Above 2^53 an int can equal a
// float that also equals a neighbouring int (9007199254740993 == 9007199254740992.0
// == 9007199254740992, but 9007199254740993 > 9007199254740992), so "equal" is
// not transitive there. Consequences for callers:
//   - Sort with `std::stable_sort` (or `value::sort_values`), never `std::sort`,
//     whenever the comparator involves `cmp` (`IndexValueLess`). std::sort may
//     read out of bounds with such a comparator; stable_sort never does.
//   - Key ordered containers (std::map, std::set, B-trees) with
//     `IndexValueKeyLess`, which uses `key_cmp`: a true total preorder that
//     refines `cmp` (whenever cmp says a < b, key_cmp says so too; when key_cmp
//     says equal, so does cmp). It differs from cmp only by telling apart an int
//     and a float that merely round to each other (9007199254740993 and
//     9007199254740992.0); 1 and 1.0 stay one key. A container keyed this way
//     never corrupts itself, whatever mix of values it holds.
//
// ---- Equality and hashing ----
// `operator==`, `operator<=>` follow `cmp` (so 1 == 1.0). `hash` feeds the tag
// (as a u64) and then the payload (one byte for a bool, the 8 bytes of the int,
// date or float bit pattern, a text's bytes followed by 0xFF) into
// `IndexValueHasher`, so an Int and a Float that are equal under `cmp` hash
// differently. Hashed containers must therefore compare keys by identity
// (`IndexValueIdentical`: same kind and same payload, float by bit pattern),
// which keeps 1 and 1.0 apart deterministically; `IndexValueSet` and
// `IndexValueMap` do exactly that. Do not use std::unordered_* with the default
// std::equal_to<IndexValue>: whether 1 and 1.0 then merge depends on a hash
// collision.
//
// ---- JSON ----
// `from_json` never fails: null and bools keep their kind; a number whose text
// is an integer that fits i64 is Int (so -0 is the Int 0), otherwise its double
// value when finite is Float (1.0 is a Float, 18446744073709551615 the Float
// 18446744073709551616.0), otherwise (overflow) Null; a text goes through
// `parse_string`; an array or object becomes the String of its compact JSON.
//
// `parse_string` recognises these dates, each only when it matches the whole
// text, tried in this order (anything else stays a String, unchanged):
//   a. RFC 3339 date-time with offset: YYYY-MM-DD, 'T'/'t'/' ', hh:mm:ss,
//      optional '.' and 1+ digits (digits past the 9th are ignored), then
//      'Z'/'z' or +hh:mm / -hh:mm (offset hours 00-23, minutes 00-59);
//   b. YYYY-MM-DDThh:mm:ss (UTC), c. YYYY-MM-DD hh:mm:ss (UTC),
//   d. YYYY-MM-DD (midnight UTC).
// Every field has exactly its full width of ASCII digits (no single-digit days,
// no signs, no blanks). Fields must be in range: month 01-12, a day that exists
// in that month (leap years included), hours 00-23, minutes and seconds 00-59
// (a leap second 60 is not accepted). The millisecond count is
// days*86400000 + seconds_of_day*1000 + fraction truncated to milliseconds,
// minus the offset.
//
// `to_json`: null, bool, int and text keep their JSON kind; a float becomes a
// JSON float (NaN and infinities give null); a date becomes the text
// "YYYY-MM-DDThh:mm:ss[.mmm]+00:00" (the fraction only when the milliseconds
// are not zero; seconds are floored, so -1 is 1969-12-31T23:59:59.999+00:00).
// The calendar range printed as a date is years 0000 to 9999, i.e. millisecond
// counts kMinPrintableDateMs..kMaxPrintableDateMs: exactly the range whose
// four-digit form `parse_string` reads back to the same count. A count outside
// it becomes the JSON integer of the count.
//
// ---- Binary form (little-endian, values back to back) ----
//   tag 0: nothing; 1: one byte (0 false, any other byte true); 2/3/4: 8 bytes
//   (int, float bit pattern, millisecond count); 5: u32 byte length + bytes.
// `read_from` fails with Error::Io(UnexpectedEof, "failed to fill whole buffer")
// when bytes are missing (a text's declared length is checked against what is
// left before anything is allocated), Error::Io(InvalidData, "unknown
// IndexValue tag: N") for a tag of 6 or above, and Error::Io(InvalidData,
// "invalid UTF-8 in IndexValue text") for text that is not valid UTF-8. On
// failure the cursor is left where it was. `write_to` of a text longer than
// 4294967295 bytes cannot be represented: such a text is never produced by the
// engine (documents are far smaller), and writing one aborts rather than
// storing a wrong length.
//
// ---- Successor ----
// `try_successor` gives the next value upward (the exclusive upper bound of a
// descending prefix scan): null -> false -> true -> Int min; Int n -> n+1 (none
// for i64 max; floats between n and n+1 are not considered, so callers filter);
// Float -> none; Date d -> d+1 (the empty text for i64 max); text t -> t + "\0".
//
// Thread safety: a value is a plain value; const access from many threads is
// safe. Comparing and hashing never allocate.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"

namespace halden {

// A streaming 64-bit hasher into which `IndexValue::hash_into` feeds a value.
// Several values (a composite key) may be fed into one hasher in turn.
class IndexValueHasher {
 public:
  void write_u64(std::uint64_t v) noexcept { mix(v); }
  void write_u8(std::uint8_t v) noexcept { mix(0x100u | v); }
  void write_bytes(std::string_view bytes) noexcept;
  std::uint64_t finish() const noexcept;

 private:
  void mix(std::uint64_t v) noexcept {
    state_ = (state_ ^ v) * 0x9E3779B97F4A7C15ull;
    state_ ^= state_ >> 29;
  }
  std::uint64_t state_ = 0x243F6A8885A308D3ull;
};

class IndexValue {
 public:
  enum class Kind : std::uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, Date = 4, String = 5 };

  // Millisecond counts that `to_json` prints as a date (0000-01-01T00:00:00.000
  // to 9999-12-31T23:59:59.999 UTC).
  static constexpr std::int64_t kMinPrintableDateMs = -62167219200000;
  static constexpr std::int64_t kMaxPrintableDateMs = 253402300799999;

  // ---- construction ----
  IndexValue() noexcept : kind_(Kind::Null), i_(0) {}
  static IndexValue null() noexcept { return IndexValue(); }
  static IndexValue boolean(bool b) noexcept;
  static IndexValue integer(std::int64_t n) noexcept;
  static IndexValue floating(double d) noexcept;
  static IndexValue date(std::int64_t ms) noexcept;
  static IndexValue string(std::string s) noexcept;
  static IndexValue string(std::string_view s) { return string(std::string(s)); }
  static IndexValue string(const char* s) { return string(std::string(s)); }

  IndexValue(const IndexValue& other);
  IndexValue(IndexValue&& other) noexcept;
  IndexValue& operator=(const IndexValue& other);
  IndexValue& operator=(IndexValue&& other) noexcept;
  ~IndexValue() { destroy(); }

  // ---- kind and payload (accessors: precondition, the kind matches) ----
  Kind kind() const noexcept { return kind_; }
  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(kind_); }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_number() const noexcept { return kind_ == Kind::Int || kind_ == Kind::Float; }
  bool is_date() const noexcept { return kind_ == Kind::Date; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool as_bool() const noexcept { return b_; }
  std::int64_t as_int() const noexcept { return i_; }
  double as_float() const noexcept { return f_; }
  std::int64_t as_date() const noexcept { return i_; }
  const std::string& as_string() const noexcept { return s_; }

  // ---- order ----
  // The order described above. Not a strict weak ordering near 2^53.
  std::weak_ordering cmp(const IndexValue& other) const noexcept;
  // A total preorder that refines `cmp`; for keys of ordered containers.
  std::weak_ordering key_cmp(const IndexValue& other) const noexcept;
  // Same kind and same payload (floats by bit pattern): the equality that
  // matches `hash`.
  bool identical(const IndexValue& other) const noexcept;

  friend bool operator==(const IndexValue& a, const IndexValue& b) noexcept {
    return a.cmp(b) == 0;
  }
  friend std::weak_ordering operator<=>(const IndexValue& a, const IndexValue& b) noexcept {
    return a.cmp(b);
  }

  // ---- hashing ----
  void hash_into(IndexValueHasher& h) const noexcept;
  std::uint64_t hash() const noexcept;

  // ---- JSON ----
  static IndexValue from_json(const Json& value);
  static IndexValue parse_string(std::string_view text);
  Json to_json() const;

  // ---- binary form ----
  void write_to(Bytes& out) const;
  // Reads one value at `cursor` and advances it past the value.
  static Result<IndexValue> read_from(le::Cursor& cursor);

  // ---- successor ----
  std::optional<IndexValue> try_successor() const;

 private:
  void destroy() noexcept {
    if (kind_ == Kind::String) s_.~basic_string();
  }

  Kind kind_;
  union {
    bool b_;
    std::int64_t i_;  // Int and Date
    double f_;
    std::string s_;
  };
};

// cmp-based "less"; for std::stable_sort and for searching sorted ranges.
struct IndexValueLess {
  bool operator()(const IndexValue& a, const IndexValue& b) const noexcept {
    return a.cmp(b) < 0;
  }
};

// key_cmp-based "less"; a strict weak ordering, for ordered containers.
struct IndexValueKeyLess {
  bool operator()(const IndexValue& a, const IndexValue& b) const noexcept {
    return a.key_cmp(b) < 0;
  }
};

struct IndexValueHash {
  std::size_t operator()(const IndexValue& v) const noexcept { return v.hash(); }
};

// The equality for hashed containers (consistent with `hash`).
struct IndexValueIdentical {
  bool operator()(const IndexValue& a, const IndexValue& b) const noexcept {
    return a.identical(b);
  }
};

template <class V>
using IndexValueMap = std::unordered_map<IndexValue, V, IndexValueHash, IndexValueIdentical>;
using IndexValueSet = std::unordered_set<IndexValue, IndexValueHash, IndexValueIdentical>;
template <class V>
using IndexValueOrderedMap = std::map<IndexValue, V, IndexValueKeyLess>;
using IndexValueOrderedSet = std::set<IndexValue, IndexValueKeyLess>;

namespace value {

// Sorts values ascending by `cmp`, keeping the input order of equal values.
inline void sort_values(std::span<IndexValue> values) {
  std::stable_sort(values.begin(), values.end(), IndexValueLess{});
}

}  // namespace value
}  // namespace halden

template <>
struct std::hash<halden::IndexValue> {
  std::size_t operator()(const halden::IndexValue& v) const noexcept { return v.hash(); }
};
