// The expression language's views of values, its number rule and date parts
// (see expression.h).
#include "pipeline/expression.h"

#include <cmath>

namespace halden::pipeline {

namespace {

// Two bytes as a month-like part: two digits, or "+" and one digit.
std::optional<std::uint32_t> two_byte_part(char a, char b) noexcept {
  // The second byte must be a digit; "+5" gives 5, "07" gives 7, "12" gives 12, and "5+" is
  // rejected.
  if (b < '0' || b > '9') return std::nullopt;
  if (a == '+') return static_cast<std::uint32_t>(b - '0');
  if (a < '0' || a > '9') return std::nullopt;
  return static_cast<std::uint32_t>((a - '0') * 10 + (b - '0'));
}

// Four bytes as a year: four digits, or a sign and three digits.
std::optional<std::int32_t> year_part(std::string_view t) noexcept {
  // The caller guarantees at least 10 bytes, so bytes 0-3 are readable: "-044" gives -44, and
  // "+999" gives 999.
  std::int32_t v = 0;
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  for (; i < 4; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return negative ? -v : v;
}

bool is_ascii(char c) noexcept { return (static_cast<unsigned char>(c) & 0x80) == 0; }

// Zeller's congruence with truncating division: 1 Sunday .. 7 Saturday.
std::uint32_t zeller_day_of_week(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  std::int64_t m = month;
  std::int64_t y = year;
  // January and February count as months 13 and 14 of the previous year.
  if (month < 3) {
    m = month + 12;
    y = year - 1;
  }
  const std::int64_t k = y % 100;
  // Example for 2024-03-01: m 3, y 2024, k 24, giving 1 + 52/5 (10) + 24 + 6 + 5 - 40 = 6, which
  // is a Friday; a remainder of 0 is Saturday and maps to 7.
  std::int64_t h = (day + (13 * (m + 1)) / 5 + k + k / 4 + y / 400 - 2 * (y / 100)) % 7;
  // Truncating % on a negative year can give a negative remainder, which is brought into 0..6.
  if (h < 0) h += 7;
  return h == 0 ? 7 : static_cast<std::uint32_t>(h);
}

}  // namespace

std::optional<double> numeric_view(const Json& value) noexcept {
  if (!value.is_number()) return std::nullopt;
  // An integer is read as a double, so integers beyond 2^53 lose precision in this view.
  const double d = value.as_f64();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool append_value_text(const Json& value, std::string& out) {
  switch (value.kind()) {
    case Json::Kind::Null: return false;
    case Json::Kind::Bool: out += value.as_bool() ? "true" : "false"; return true;
    case Json::Kind::Number: value.append_number_text(out); return true;
    case Json::Kind::String: out += value.as_string(); return true;
    case Json::Kind::Array:
    case Json::Kind::Object: json::write_to(value, out); return true;
  }
  return false;
}

std::optional<std::string> value_to_string(const Json& value) {
  // A text is copied directly rather than appended into an empty buffer.
  if (value.is_string()) return std::string(value.as_string());
  std::string out;
  if (!append_value_text(value, out)) return std::nullopt;
  return out;
}

bool is_truthy(const Json& value) noexcept {
  switch (value.kind()) {
    case Json::Kind::Null: return false;
    case Json::Kind::Bool: return value.as_bool();
    case Json::Kind::Number: {
      const auto n = numeric_view(value);
      return n && *n != 0;
    }
    case Json::Kind::String: return !value.as_string().empty();
    case Json::Kind::Array:
    case Json::Kind::Object: return true;
  }
  return false;
}

bool is_integer_value(const Json& value, std::int64_t n) noexcept {
  // `is_integer` rejects 1.0 and 1e0; `as_i64` can still give nothing, and then the answer is
  // false.
  if (!value.is_number() || !value.is_integer()) return false;
  const auto i = value.as_i64();
  return i && *i == n;
}

Json number_to_value(double x) {
  if (!std::isfinite(x)) return Json();
  // [-2^63, 2^63): every integral double here converts exactly; 2^63 itself
  // does not fit and stays a float.
  if (std::trunc(x) == x && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
    return Json(static_cast<std::int64_t>(x));
  }
  return Json(x);
}

std::optional<DateParts> parse_date_parts(const Json& value) noexcept {
  if (!value.is_string()) return std::nullopt;
  const std::string_view t = value.as_string();
  if (t.size() < 10) return std::nullopt;
  // Positions past the end of a short text are skipped, so a 10-byte date needs only bytes 4, 5, 7
  // and 8 to be ASCII.
  for (const std::size_t pos : {4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19}) {
    if (pos < t.size() && !is_ascii(t[pos])) return std::nullopt;
  }
  const auto year = year_part(t);
  const auto month = two_byte_part(t[5], t[6]);
  const auto day = two_byte_part(t[8], t[9]);
  if (!year || !month || !day) return std::nullopt;
  DateParts parts{*year, *month, *day, 0, 0, 0, 0};
  // Byte 10 must be "T": "2024-01-01 10:00:00", written with a space, reads as midnight.
  if (t.size() >= 19 && t[10] == 'T') {
    parts.hour = two_byte_part(t[11], t[12]).value_or(0);
    parts.minute = two_byte_part(t[14], t[15]).value_or(0);
    parts.second = two_byte_part(t[17], t[18]).value_or(0);
  }
  parts.day_of_week = zeller_day_of_week(parts.year, parts.month, parts.day);
  return parts;
}

}  // namespace halden::pipeline
