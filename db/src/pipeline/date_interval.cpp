// Date intervals and bucket labels (see date_interval.h).
#include "pipeline/date_interval.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/text_scan.h"
#include "index/fts.h"
#include "storage/value.h"

namespace halden::pipeline {

namespace {

namespace chr = std::chrono;

constexpr std::int64_t kMinMs = IndexValue::kMinPrintableDateMs;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxMs = IndexValue::kMaxPrintableDateMs;  // 9999-12-31T23:59:59.999Z
constexpr std::int64_t kMsPerDay = 86'400'000;

// These assertions tie the IndexValue date bounds to the chrono calendar: day 0000-01-01, and the
// day after 9999-12-31.
static_assert(kMinMs == chr::sys_days(chr::year{0} / 1 / 1).time_since_epoch().count() * kMsPerDay);
static_assert(kMaxMs + 1 ==
              chr::sys_days(chr::year{10000} / 1 / 1).time_since_epoch().count() * kMsPerDay);

constexpr bool in_calendar(std::int64_t ms) noexcept { return ms >= kMinMs && ms <= kMaxMs; }

// C++ division truncates toward zero, so this steps the quotient down when the remainder is
// nonzero and the signs differ. floor_div(-1500, 1000) gives -2, not -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The UTC year and month of an instant inside the calendar.
chr::year_month year_month_of(std::int64_t ms) noexcept {
  // Flooring to whole days sends a pre-1970 instant, such as -1 ms, to the previous day
  // (1969-12-31).
  const chr::year_month_day ymd{chr::sys_days{chr::days{floor_div(ms, kMsPerDay)}}};
  return ymd.year() / ymd.month();
}

std::int64_t first_day_ms(chr::year_month ym) noexcept {
  return chr::sys_days(ym / 1).time_since_epoch().count() * kMsPerDay;
}

struct NamedInterval {
  std::string_view singular;
  DateInterval interval;
};

// Names are tried in this order. Each matches exactly as singular or with a single trailing 's'.
constexpr std::array<NamedInterval, 7> kNames = {{
    {"second", DateInterval::fixed(1)},
    {"minute", DateInterval::fixed(60)},
    {"hour", DateInterval::fixed(3600)},
    {"day", DateInterval::fixed(86400)},
    {"week", DateInterval::fixed(604800)},
    {"month", DateInterval::month()},
    {"year", DateInterval::year()},
}};

}  // namespace

std::optional<DateInterval> DateInterval::parse(std::string_view text) {
  // Only the trimmed text is compared, so " days " matches but "Days" and "dayss" do not.
  const std::string_view t = fts::trim_unicode_space(text);
  for (const NamedInterval& n : kNames) {
    if (t == n.singular ||
        (t.size() == n.singular.size() + 1 && t.starts_with(n.singular) && t.back() == 's')) {
      return n.interval;
    }
  }
  const auto token = split_interval_token(t);
  // The unit must be exactly one byte after the digits, so "1ms" and "5min" are refused here.
  if (!token || token->second.size() != 1) return std::nullopt;
  const auto n = text_scan::decimal_u64(token->first);
  // Zero is refused because a fixed width must be at least one second.
  if (!n || *n == 0) return std::nullopt;
  std::uint64_t unit_seconds = 0;
  switch (token->second.front()) {
    case 's': unit_seconds = 1; break;
    case 'm': unit_seconds = 60; break;
    case 'h': unit_seconds = 3600; break;
    case 'd': unit_seconds = 86400; break;
    case 'w': unit_seconds = 604800; break;
    // Case matters: "1M" is a month and "1m" is one minute; any other count with M or y is
    // refused.
    case 'M': return *n == 1 ? std::optional(month()) : std::nullopt;
    case 'y':
    case 'Y': return *n == 1 ? std::optional(year()) : std::nullopt;
    default: return std::nullopt;
  }
  std::uint64_t seconds = 0;
  // The product is checked for 64-bit overflow. For example, 18446744073709551615 weeks is refused
  // rather than wrapping.
  if (__builtin_mul_overflow(*n, unit_seconds, &seconds)) return std::nullopt;
  return fixed(seconds);
}

std::optional<std::pair<std::string_view, std::string_view>> split_interval_token(
    std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Digits are ASCII, so the first other byte begins a character.
  if (i == 0 || i == text.size()) return std::nullopt;
  return std::pair{text.substr(0, i), text.substr(i)};
}

std::optional<double> fixed_unit_ms(std::string_view unit) noexcept {
  if (unit == "millisecond") return 1.0;
  if (unit == "second") return 1000.0;
  if (unit == "minute") return 60000.0;
  if (unit == "hour") return 3600000.0;
  if (unit == "day") return 86400000.0;
  if (unit == "week") return 604800000.0;
  return std::nullopt;
}

std::optional<std::int64_t> value_to_epoch_millis(const Json& value) {
  if (value.is_number()) {
    if (value.is_integer()) {
      // as_i64 yields nothing for integers outside the signed range, so those fall through to the
      // double path.
      if (const auto i = value.as_i64()) return *i;
    }
    // Floats, integers beyond the signed range and texts that overflow a
    // double: truncate toward zero, saturating at the ends.
    const double d = std::trunc(value.as_f64());
    // 2^63 is the first double at or above the int64 range, and the cast is defined only below it.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const IndexValue v = IndexValue::parse_string(value.as_string());
    // Strings that do not read as a date yield nothing.
    if (v.is_date()) return v.as_date();
  }
  return std::nullopt;
}

std::optional<std::int64_t> bucket_start_ms(std::int64_t ms, DateInterval interval) noexcept {
  if (!in_calendar(ms)) return std::nullopt;
  switch (interval.kind()) {
    case DateInterval::Kind::Fixed: {
      // Whole seconds, then the multiple of the width at or before them. The
      // width may exceed every instant, so the product is taken in 128 bits.
      const __int128 s = floor_div(ms, 1000);
      const __int128 w = interval.seconds();
      __int128 q = s / w;
      // The width is positive, so only a negative s needs the floor step. For a week and s = -1, q
      // = -1 and the start is -604800000 ms, the Thursday 1969-12-25.
      if (s % w != 0 && s < 0) --q;
      const __int128 start = q * w * 1000;
      // A very wide width can floor the start below year 0000. The start never exceeds ms, so no
      // upper check is needed.
      if (start < kMinMs) return std::nullopt;
      return static_cast<std::int64_t>(start);
    }
    case DateInterval::Kind::Month: return first_day_ms(year_month_of(ms));
    case DateInterval::Kind::Year: return first_day_ms(year_month_of(ms).year() / 1);
  }
  return std::nullopt;
}

std::optional<std::string> bucket_date_label(std::int64_t ms, DateInterval interval) {
  const auto start = bucket_start_ms(ms, interval);
  if (!start) return std::nullopt;
  // "%Y-%m-%dT%H:%M:%SZ" written digit by digit: the label is a per-document
  // group key of the date histogram, and formatting through a stream costs
  // about a microsecond. Inside the calendar every field has a fixed width
  // (the tests hold this against the date library's format).
  const std::int64_t days = floor_div(*start, kMsPerDay);
  // The bucket start is in the calendar, so second_of_day is 0..86399 and the year is 0..9999,
  // which fits the fixed widths below.
  const auto second_of_day = static_cast<unsigned>((*start - days * kMsPerDay) / 1000);
  const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  // Exactly 20 characters with no terminator; the string takes the whole buffer.
  char buf[20];
  const auto put = [&buf](std::size_t at, unsigned value, std::size_t width) {
    // Digits are written right to left and zero-padded to the width, so year 0 becomes "0000".
    for (std::size_t i = width; i-- > 0; value /= 10) buf[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  buf[4] = '-';
  put(5, static_cast<unsigned>(ymd.month()), 2);
  buf[7] = '-';
  put(8, static_cast<unsigned>(ymd.day()), 2);
  buf[10] = 'T';
  put(11, second_of_day / 3600, 2);
  buf[13] = ':';
  put(14, second_of_day / 60 % 60, 2);
  buf[16] = ':';
  put(17, second_of_day % 60, 2);
  buf[19] = 'Z';
  return std::string(buf, sizeof buf);
}

std::optional<std::int64_t> next_bucket_ms(std::int64_t ms, DateInterval interval) noexcept {
  if (!in_calendar(ms)) return std::nullopt;
  std::int64_t next = 0;
  switch (interval.kind()) {
    case DateInterval::Kind::Fixed: {
      std::int64_t width_ms = 0;
      // Widths above the int64 maximum are refused before the cast, which would otherwise change
      // their sign.
      if (interval.seconds() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
          __builtin_mul_overflow(static_cast<std::int64_t>(interval.seconds()), std::int64_t{1000},
                                 &width_ms) ||
          __builtin_add_overflow(ms, width_ms, &next)) {
        return std::nullopt;
      }
      break;
    }
    // Chrono month arithmetic carries December into January of the next year.
    case DateInterval::Kind::Month: next = first_day_ms(year_month_of(ms) + chr::months{1}); break;
    case DateInterval::Kind::Year:
      next = first_day_ms((year_month_of(ms).year() + chr::years{1}) / 1);
      break;
  }
  // The bucket after December 9999 starts in year 10000, which is outside the calendar, so there
  // is none.
  if (!in_calendar(next)) return std::nullopt;
  return next;
}

}  // namespace halden::pipeline
