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
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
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

namespace value::detail {

// Rank of a kind tag in the order: Int (2) and Float (3) share the number rank.
constexpr int rank(std::uint8_t tag) noexcept {
  constexpr int kRanks[] = {0, 1, 2, 2, 3, 4};
  return tag < 6 ? kRanks[tag] : 5;
}

// The IEEE-754 total order as a signed integer key: a negative bit pattern has
// its 63 low bits inverted so that more negative numbers come first.
constexpr std::int64_t total_order_key(double d) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

constexpr std::weak_ordering float_cmp(double a, double b) noexcept {
  return total_order_key(a) <=> total_order_key(b);
}

}  // namespace value::detail

class IndexValue {
 public:
  enum class Kind : std::uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, Date = 4, String = 5 };

  // Millisecond counts that `to_json` prints as a date (0000-01-01T00:00:00.000
  // to 9999-12-31T23:59:59.999 UTC).
  static constexpr std::int64_t kMinPrintableDateMs = -62167219200000;
  static constexpr std::int64_t kMaxPrintableDateMs = 253402300799999;

  // ---- construction ----
  // The payload lives in a union; every operation reads only the member of
  // the value's kind (`b_` Bool, `i_` Int and Date, `f_` Float, `s_` String;
  // `i_` = 0 for Null), so copies, moves and comparisons never reinterpret
  // one kind's bytes as another's. The lifecycle, `cmp` and `identical` are
  // constexpr so that constant evaluation, which rejects any read of an
  // inactive member, can check them on the scalar kinds (value_test.cpp does;
  // GCC 12 cannot yet destroy a moved-from std::string in a constant
  // expression, so texts are checked at run time only).
  constexpr IndexValue() noexcept : kind_(Kind::Null), i_(0) {}
  static constexpr IndexValue null() noexcept { return IndexValue(); }
  static constexpr IndexValue boolean(bool b) noexcept {
    IndexValue v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
  }
  static constexpr IndexValue integer(std::int64_t n) noexcept {
    IndexValue v;
    v.kind_ = Kind::Int;
    v.i_ = n;
    return v;
  }
  static constexpr IndexValue floating(double d) noexcept {
    IndexValue v;
    v.kind_ = Kind::Float;
    v.f_ = d;
    return v;
  }
  static constexpr IndexValue date(std::int64_t ms) noexcept {
    IndexValue v;
    v.kind_ = Kind::Date;
    v.i_ = ms;
    return v;
  }
  static IndexValue string(std::string s) noexcept {
    IndexValue v;
    v.kind_ = Kind::String;
    std::construct_at(&v.s_, std::move(s));
    return v;
  }
  static IndexValue string(std::string_view s) { return string(std::string(s)); }
  static IndexValue string(const char* s) { return string(std::string(s)); }

  constexpr IndexValue(const IndexValue& other) : kind_(other.kind_) { init_payload(other); }
  constexpr IndexValue(IndexValue&& other) noexcept : kind_(other.kind_) {
    init_payload(std::move(other));
  }
  constexpr IndexValue& operator=(const IndexValue& other) {
    if (this == &other) return *this;
    if (kind_ == Kind::String && other.kind_ == Kind::String) {
      s_ = other.s_;
      return *this;
    }
    IndexValue copy(other);
    return *this = std::move(copy);
  }
  constexpr IndexValue& operator=(IndexValue&& other) noexcept {
    if (this == &other) return *this;
    if (kind_ == Kind::String && other.kind_ == Kind::String) {
      s_ = std::move(other.s_);
      return *this;
    }
    destroy();
    kind_ = other.kind_;
    init_payload(std::move(other));
    return *this;
  }
  constexpr ~IndexValue() { destroy(); }

  // ---- kind and payload (accessors: precondition, the kind matches) ----
  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(kind_); }
  constexpr bool is_null() const noexcept { return kind_ == Kind::Null; }
  constexpr bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  constexpr bool is_int() const noexcept { return kind_ == Kind::Int; }
  constexpr bool is_float() const noexcept { return kind_ == Kind::Float; }
  constexpr bool is_number() const noexcept { return kind_ == Kind::Int || kind_ == Kind::Float; }
  constexpr bool is_date() const noexcept { return kind_ == Kind::Date; }
  constexpr bool is_string() const noexcept { return kind_ == Kind::String; }
  constexpr bool as_bool() const noexcept { return b_; }
  constexpr std::int64_t as_int() const noexcept { return i_; }
  constexpr double as_float() const noexcept { return f_; }
  constexpr std::int64_t as_date() const noexcept { return i_; }
  constexpr const std::string& as_string() const noexcept { return s_; }

  // ---- order ----
  // The order described above. Not a strict weak ordering near 2^53.
  constexpr std::weak_ordering cmp(const IndexValue& other) const noexcept {
    using value::detail::float_cmp;
    const Kind a = kind_, b = other.kind_;
    if (a == b) {
      switch (a) {
        case Kind::Null: return std::weak_ordering::equivalent;
        case Kind::Bool: return b_ <=> other.b_;
        case Kind::Int:
        case Kind::Date: return i_ <=> other.i_;
        case Kind::Float: return float_cmp(f_, other.f_);
        // Unsigned bytes: char_traits<char>::compare compares as unsigned char.
        case Kind::String: return std::string_view(s_) <=> std::string_view(other.s_);
      }
    }
    if (a == Kind::Int && b == Kind::Float) return float_cmp(static_cast<double>(i_), other.f_);
    if (a == Kind::Float && b == Kind::Int) return float_cmp(f_, static_cast<double>(other.i_));
    return value::detail::rank(tag()) <=> value::detail::rank(other.tag());
  }
  // A total preorder that refines `cmp`; for keys of ordered containers.
  std::weak_ordering key_cmp(const IndexValue& other) const noexcept;
  // Same kind and same payload (floats by bit pattern): the equality that
  // matches `hash`.
  constexpr bool identical(const IndexValue& other) const noexcept {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
      case Kind::Null: return true;
      case Kind::Bool: return b_ == other.b_;
      case Kind::Int:
      case Kind::Date: return i_ == other.i_;
      case Kind::Float:
        return std::bit_cast<std::uint64_t>(f_) == std::bit_cast<std::uint64_t>(other.f_);
      case Kind::String: return s_ == other.s_;
    }
    return false;
  }

  friend constexpr bool operator==(const IndexValue& a, const IndexValue& b) noexcept {
    return a.cmp(b) == 0;
  }
  friend constexpr std::weak_ordering operator<=>(const IndexValue& a,
                                                  const IndexValue& b) noexcept {
    return a.cmp(b);
  }

  // ---- hashing ----
  void hash_into(IndexValueHasher& h) const noexcept;
  std::uint64_t hash() const noexcept;

  // ---- JSON ----
  static IndexValue from_json(const Json& value);
  static IndexValue parse_string(std::string_view text);
  // `parse_string(text).cmp(other)`, without building the value (a filter
  // over stored records compares every record's text this way).
  static std::weak_ordering cmp_parsed_string(std::string_view text,
                                              const IndexValue& other) noexcept;
  Json to_json() const;

  // ---- binary form ----
  void write_to(Bytes& out) const;
  // Reads one value at `cursor` and advances it past the value.
  static Result<IndexValue> read_from(le::Cursor& cursor);

  // ---- successor ----
  std::optional<IndexValue> try_successor() const;

 private:
  constexpr void destroy() noexcept {
    if (kind_ == Kind::String) std::destroy_at(&s_);
  }
  // Starts the payload member of `kind_` (already set to `other`'s kind) as a
  // copy of `other`'s, reading only that member. No payload may be live.
  constexpr void init_payload(const IndexValue& other) {
    switch (kind_) {
      case Kind::Null: i_ = 0; break;
      case Kind::Bool: b_ = other.b_; break;
      case Kind::Int:
      case Kind::Date: i_ = other.i_; break;
      case Kind::Float: f_ = other.f_; break;
      case Kind::String: std::construct_at(&s_, other.s_); break;
    }
  }
  constexpr void init_payload(IndexValue&& other) noexcept {
    if (kind_ == Kind::String) {
      std::construct_at(&s_, std::move(other.s_));
    } else {
      init_payload(static_cast<const IndexValue&>(other));
    }
  }

  Kind kind_;
  union {
    bool b_;
    std::int64_t i_;  // Int and Date; 0 for Null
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
