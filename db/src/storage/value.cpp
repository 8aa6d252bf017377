// IndexValue: order, hashing, JSON conversion, dates, binary form, successor.
#include "storage/value.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <date/date.h>

#include "base/text_scan.h"

namespace halden {

namespace {

// Milliseconds in one civil day (24 * 3600 * 1000); the date arithmetic has no leap seconds, so
// every day has exactly this many.
constexpr std::int64_t kMsPerDay = 86400000;

// ---- hashing ----

inline std::uint64_t fmix64(std::uint64_t k) noexcept {
  // Final step of `IndexValueHasher::finish`. Each xor-shift and each multiplication by an odd
  // constant can be undone modulo 2^64, so two different streaming states always give two
  // different results.
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

// ---- order helpers ----

// An int against a float by exact value, with -0.0 placed just below every
// zero and above every negative number (so that it refines `cmp`, which
// compares the int rounded to a double). NaNs sit at the ends by their sign.
std::weak_ordering exact_int_float(std::int64_t i, double f) noexcept {
  // NaNs sit at the ends of the total order. A negative NaN is below every int, so the int is
  // greater; a positive NaN is above every int.
  if (std::isnan(f)) return std::signbit(f) ? std::weak_ordering::greater : std::weak_ordering::less;
  // -0.0 lies between the negatives and the int 0. So i = 0 is greater and i = -1 is less, which
  // agrees with `cmp`'s 0 > -0.0.
  if (f == 0.0 && std::signbit(f)) return i >= 0 ? std::weak_ordering::greater : std::weak_ordering::less;
  // 2^63 is exactly representable as a double. Any f at or above it exceeds INT64_MAX. f equal to
  // -2^63 is not caught below and converts exactly to INT64_MIN.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (f >= kTwo63) return std::weak_ordering::less;      // includes +inf
  if (f < -kTwo63) return std::weak_ordering::greater;   // includes -inf
  // Compares whole parts first, then the fraction. For i = 3 and f = 3.5: ti = 3, f > t, so less.
  // For i = 9007199254740993 and f = 9007199254740992.0: i > ti, so greater, where `cmp` says
  // equal.
  const double t = std::trunc(f);
  const auto ti = static_cast<std::int64_t>(t);  // exact: t is integral and in range
  if (i != ti) return i <=> ti;
  if (f > t) return std::weak_ordering::less;
  if (f < t) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// ---- dates ----

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  // Integer division in C++ truncates toward zero, so the quotient is lowered when there is a
  // remainder and the signs differ: -1 / 1000 gives 0 and becomes -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view t, std::size_t pos, std::size_t n, int& out) noexcept {
  // Checks the bounds before any index, so `t[pos + k]` never reads past the text.
  if (pos + n > t.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = t[pos + k];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 to a valid civil date, or nothing when the date does
// not exist (month 13, 31 February, 29 February of a common year).
std::optional<std::int64_t> civil_days(int y, int m, int d) noexcept {
  // The fields come from fixed-width digit reads, so they are never negative. `ok()` rejects month
  // 00 or 13 and above, day 00, and a day past the month's end in that year.
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<std::int64_t>(date::sys_days(ymd).time_since_epoch().count());
}

// The millisecond count of a recognised date text, or nothing.
std::optional<std::int64_t> parse_date(std::string_view t) noexcept {
  int y = 0, mo = 0, d = 0;
  // The size check makes `t[4]` and `t[7]` readable. Texts shorter than ten characters are never
  // dates.
  if (t.size() < 10 || !read_digits(t, 0, 4, y) || t[4] != '-' || !read_digits(t, 5, 2, mo) ||
      t[7] != '-' || !read_digits(t, 8, 2, d))
    return std::nullopt;
  const auto days = civil_days(y, mo, d);
  if (!days) return std::nullopt;
  // Example: 1970-01-02 gives 1 day, which is 86400000 ms.
  const std::int64_t day_ms = *days * kMsPerDay;
  if (t.size() == 10) return day_ms;  // YYYY-MM-DD

  const char sep = t[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  int h = 0, mi = 0, s = 0;
  // `read_digits` at 11 proves the size is at least 13. The `< 19` test then guards `t[13]`,
  // `t[16]` and the second digits. The order of these tests matters.
  if (!read_digits(t, 11, 2, h) || t.size() < 19 || t[13] != ':' || !read_digits(t, 14, 2, mi) ||
      t[16] != ':' || !read_digits(t, 17, 2, s))
    return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Example: 01:02:03 is 3723 s, which adds 3723000 ms.
  const std::int64_t base = day_ms + (std::int64_t{h} * 3600 + mi * 60 + s) * 1000;

  std::size_t pos = 19;
  // Without a fraction or offset, only 'T' and ' ' are separators. A lowercase 't' is accepted
  // only in the RFC 3339 form.
  if (pos == t.size()) {
    // YYYY-MM-DDThh:mm:ss or YYYY-MM-DD hh:mm:ss, read as UTC.
    return sep == 't' ? std::nullopt : std::optional<std::int64_t>(base);
  }

  // RFC 3339: optional fraction, then a mandatory offset.
  std::int64_t frac_ms = 0;
  if (t[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    while (pos < t.size() && is_digit(t[pos])) {
      // Only the first three digits count, and later digits are skipped, so the fraction is
      // truncated, not rounded: ".123456" gives 123.
      if (pos - first < 3) frac_ms = frac_ms * 10 + (t[pos] - '0');
      ++pos;
    }
    const std::size_t n = pos - first;
    // A '.' with no digit after it is not a date.
    if (n == 0) return std::nullopt;
    // Scales a short fraction to milliseconds: ".5" gives 5, then 500.
    for (std::size_t k = n; k < 3; ++k) frac_ms *= 10;
  }
  // After a fraction, or after seconds followed by anything else, an offset must follow.
  if (pos >= t.size()) return std::nullopt;
  const char z = t[pos];
  if (z == 'Z' || z == 'z') {
    if (pos + 1 != t.size()) return std::nullopt;
    return base + frac_ms;
  }
  if (z != '+' && z != '-') return std::nullopt;
  int oh = 0, om = 0;
  // The offset is exactly "+hh:mm" or "-hh:mm" and must end the text.
  if (pos + 6 != t.size() || !read_digits(t, pos + 1, 2, oh) || t[pos + 3] != ':' ||
      !read_digits(t, pos + 4, 2, om))
    return std::nullopt;
  if (oh > 23 || om > 59) return std::nullopt;
  const std::int64_t offset_ms = (std::int64_t{oh} * 3600 + om * 60) * 1000;
  // Subtracting a '+' offset gives UTC. 2000-01-01T01:00:00+01:00 becomes midnight UTC; a '-'
  // offset adds instead.
  return base + frac_ms - (z == '+' ? offset_ms : -offset_ms);
}

void put_digits(std::string& out, unsigned v, int width) {
  // Writes the low `width` decimal digits, padded with zeros. Callers pass widths 2 to 4 with
  // values that fit.
  char buf[8];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// "YYYY-MM-DDThh:mm:ss[.mmm]+00:00". Precondition: within the printable range.
std::string format_date(std::int64_t ms) {
  // Floor division keeps `millis` and `sod` non-negative before 1970. For ms = -1: secs = -1,
  // millis = 999, days = -1, sod = 86399, which is 1969-12-31T23:59:59.999.
  const std::int64_t secs = floor_div(ms, 1000);
  const auto millis = static_cast<unsigned>(ms - secs * 1000);
  const std::int64_t days = floor_div(secs, 86400);
  const auto sod = static_cast<unsigned>(secs - days * 86400);
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  std::string out;
  // 29 is the longest output: 19 for date and time, 4 for ".mmm", 6 for "+00:00".
  out.reserve(29);
  // By the precondition the year is 0 to 9999, so the unsigned cast and four digits are exact.
  put_digits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  put_digits(out, sod / 3600, 2);
  out.push_back(':');
  put_digits(out, sod / 60 % 60, 2);
  out.push_back(':');
  put_digits(out, sod % 60, 2);
  if (millis != 0) {
    out.push_back('.');
    put_digits(out, millis, 3);
  }
  out.append("+00:00");
  return out;
}

}  // namespace

// Sanity of the printable range against the date library's civil arithmetic.
static_assert(IndexValue::kMinPrintableDateMs ==
              date::sys_days(date::year{0} / 1 / 1).time_since_epoch().count() * kMsPerDay);
// The maximum is the last millisecond before 10000-01-01.
static_assert(IndexValue::kMaxPrintableDateMs + 1 ==
              date::sys_days(date::year{10000} / 1 / 1).time_since_epoch().count() * kMsPerDay);

// ---- IndexValueHasher ----

void IndexValueHasher::write_bytes(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  // Whole 8-byte words are loaded in host byte order.
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    mix(w);
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  // The 0 to 7 leftover bytes are zero-padded. The top bits carry their count, so "ab" and "ab\0"
  // mix different words. An empty text still mixes one word.
  std::memcpy(&tail, p, n);
  mix(tail ^ (std::uint64_t{n} << 59));
}

// `finish` is const and leaves the state alone.
std::uint64_t IndexValueHasher::finish() const noexcept { return fmix64(state_); }

// ---- order ----

std::weak_ordering IndexValue::key_cmp(const IndexValue& other) const noexcept {
  // Only a mixed Int/Float pair differs from `cmp`. `0 <=> r` reverses the result when the float
  // is on the left.
  if (kind_ == Kind::Int && other.kind_ == Kind::Float) return exact_int_float(i_, other.f_);
  if (kind_ == Kind::Float && other.kind_ == Kind::Int) return 0 <=> exact_int_float(other.i_, f_);
  return cmp(other);
}

// ---- hashing ----

void IndexValue::hash_into(IndexValueHasher& h) const noexcept {
  // The tag comes first, so Int 5, Date 5 and Float 5.0 feed different streams.
  h.write_u64(tag());
  switch (kind_) {
    case Kind::Null: break;
    case Kind::Bool: h.write_u8(b_ ? 1 : 0); break;
    case Kind::Int:
    case Kind::Date: h.write_u64(static_cast<std::uint64_t>(i_)); break;
    // Hashes the bit pattern, so 0.0 and -0.0 differ, just as `identical` tells them apart.
    case Kind::Float: h.write_u64(std::bit_cast<std::uint64_t>(f_)); break;
    case Kind::String:
      h.write_bytes(s_);
      // Closes the text in the stream, so the values of a composite key fed in turn keep their
      // boundaries.
      h.write_u8(0xFF);
      break;
  }
}

std::uint64_t IndexValue::hash() const noexcept {
  IndexValueHasher h;
  hash_into(h);
  return h.finish();
}

// ---- JSON ----

IndexValue IndexValue::from_json(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null: return null();
    case Json::Kind::Bool: return boolean(value.as_bool());
    case Json::Kind::Number: {
      if (value.is_integer()) {
        // An integer that does not fit i64 gives no value here and falls through to its double
        // value.
        if (const auto n = value.as_i64()) return integer(*n);
      }
      const double d = value.as_f64();
      // Infinities from overflow become Null, never a Float.
      return std::isfinite(d) ? floating(d) : null();
    }
    case Json::Kind::String: return parse_string(value.as_string());
    case Json::Kind::Array:
    // Arrays and objects are stored as their JSON text and order as text.
    case Json::Kind::Object: return string(json::write(value));
  }
  return null();
}

IndexValue IndexValue::parse_string(std::string_view text) {
  // The date reading wins: a text in a recognised date form can never be a String value.
  if (const auto ms = parse_date(text)) return date(*ms);
  return string(text);
}

std::weak_ordering IndexValue::cmp_parsed_string(std::string_view text,
                                                 const IndexValue& other) noexcept {
  // Gives the same result as `parse_string(text).cmp(other)` without copying the text into a
  // String value.
  if (const auto ms = parse_date(text)) return date(*ms).cmp(other);
  if (other.kind_ == Kind::String) return text <=> std::string_view(other.s_);
  // A non-date text against another kind compares by rank. Against a Date it is greater, because
  // text ranks above dates.
  return value::detail::rank(static_cast<std::uint8_t>(Kind::String)) <=>
         value::detail::rank(other.tag());
}

Json IndexValue::to_json() const {
  switch (kind_) {
    case Kind::Null: return Json();
    case Kind::Bool: return Json(b_);
    case Kind::Int: return Json(static_cast<long long>(i_));
    case Kind::Float: return Json(f_);  // NaN and infinities become null
    case Kind::Date:
      // An unprintable count is written as a JSON integer, which `from_json` reads back as an Int,
      // not a Date.
      if (i_ < kMinPrintableDateMs || i_ > kMaxPrintableDateMs) {
        return Json(static_cast<long long>(i_));
      }
      return Json(format_date(i_));
    case Kind::String: return Json(std::string_view(s_));
  }
  return Json();
}

// ---- binary form ----

void IndexValue::write_to(Bytes& out) const {
  // The tag byte leads, and `read_from` switches on it.
  out.push_back(tag());
  switch (kind_) {
    case Kind::Null: break;
    case Kind::Bool: out.push_back(b_ ? 1 : 0); break;
    case Kind::Int:
    // Int and Date share the same 8-byte layout; only the tag tells them apart.
    case Kind::Date: le::append<std::int64_t>(out, i_); break;
    case Kind::Float: le::append<std::uint64_t>(out, std::bit_cast<std::uint64_t>(f_)); break;
    case Kind::String: {
      // The length word cannot describe a longer text; storing a truncated
      // length would corrupt every value after it, so refuse outright.
      if (s_.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();
      le::append<std::uint32_t>(out, static_cast<std::uint32_t>(s_.size()));
      out.insert(out.end(), s_.begin(), s_.end());
      break;
    }
  }
}

Result<IndexValue> IndexValue::read_from(le::Cursor& cursor) {
  // Reads through a copy of the cursor. The caller's cursor moves only at the end, so any failure
  // leaves it untouched.
  le::Cursor in = cursor;
  const auto t = HALDEN_TRY(in.read<std::uint8_t>());
  IndexValue v;
  switch (t) {
    case 0: break;
    case 1:
      // Any nonzero byte reads as true, so writing the value back may change that byte to 1.
      v = boolean(HALDEN_TRY(in.read<std::uint8_t>()) != 0);
      break;
    case 2:
      v = integer(HALDEN_TRY(in.read<std::int64_t>()));
      break;
    case 3:
      v = floating(HALDEN_TRY(in.read<double>()));
      break;
    case 4:
      v = date(HALDEN_TRY(in.read<std::int64_t>()));
      break;
    case 5: {
      const auto len = HALDEN_TRY(in.read<std::uint32_t>());
      const std::string_view text = as_chars(HALDEN_TRY(in.take(len)));
      // The bytes are checked before the owned string is built from them.
      if (!text_scan::valid_utf8(text)) {
        return fail(Error::InvalidData("invalid UTF-8 in IndexValue text"));
      }
      v = string(std::string(text));
      break;
    }
    default:
      return fail(Error::InvalidData("unknown IndexValue tag: " + std::to_string(t)));
  }
  cursor = in;
  return v;
}

// ---- successor ----

std::optional<IndexValue> IndexValue::try_successor() const {
  switch (kind_) {
    // Successors step across ranks: Null to false, then true to the smallest Int.
    case Kind::Null: return boolean(false);
    case Kind::Bool:
      if (!b_) return boolean(true);
      return integer(std::numeric_limits<std::int64_t>::min());
    case Kind::Int:
      // Without this guard, `i_ + 1` would overflow.
      if (i_ == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
      return integer(i_ + 1);
    case Kind::Float: return std::nullopt;
    case Kind::Date:
      // The last date is followed by the smallest text, the empty one.
      if (i_ == std::numeric_limits<std::int64_t>::max()) return string(std::string());
      return date(i_ + 1);
    case Kind::String: {
      std::string s;
      // Reserves the extra byte so the `push_back` below never reallocates.
      s.reserve(s_.size() + 1);
      s.append(s_);
      // Appending a zero byte gives the least text above `s_`: zero is the lowest unsigned byte,
      // and a prefix sorts first, so "ab" gives "ab\0".
      s.push_back('\0');
      return string(std::move(s));
    }
  }
  return std::nullopt;
}

}  // namespace halden
