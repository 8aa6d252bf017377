// Date intervals and bucket labels: the date helpers of the pipeline's
// time-series stages ("$dateHistogram", "$ohlcv", "$densify", "$fill") and of
// range windows. Pure functions; no state, no locks; every time is UTC and no
// time zone or daylight-saving rule is ever applied.
//
// ---- Instants ----
// An instant is a signed count of milliseconds since 1970-01-01T00:00:00Z, the
// unit of `IndexValue` dates. The calendar these helpers work in spans the
// years 0000 to 9999, the instants IndexValue::kMinPrintableDateMs to
// kMaxPrintableDateMs: every label is then a four-digit-year text that reads
// back as a date, and an instant outside that span has no bucket start, label
// or next bucket.
//
// ---- Intervals ----
// `DateInterval` is a fixed width of a whole number of seconds (at least 1),
// one calendar month, or one calendar year. `DateInterval::parse` reads:
//   - after trimming Unicode White_Space at both ends, the exact lower-case
//     names second(s) 1 s, minute(s) 60 s, hour(s) 3600 s, day(s) 86400 s,
//     week(s) 604800 s, month(s), year(s);
//   - otherwise n followed by exactly one unit byte, n a decimal number of at
//     least 1 that fits 64 bits (leading zeros allowed): s seconds, m minutes,
//     h hours, d days, w weeks (n × unit seconds, refused when that overflows
//     64 bits), and for n = 1 only M (a month) and y or Y (a year).
// Anything else is no interval: "15" (no unit), "m15", "+5m", "1.5h", "1ms",
// "2M", "5y", "Day", "".
//
// ---- Buckets ----
// A bucket is the half-open span from one bucket start to the next. Fixed
// widths are aligned to the epoch (the starts are whole multiples of the width
// from 1970-01-01T00:00:00Z, so weekly buckets begin on Thursdays; instants
// before 1970 fall in the bucket whose start is at or before them); months
// start at 00:00:00Z on the 1st, years at 00:00:00Z on January 1st. A bucket
// start of a fixed width whose start falls before year 0000 has none. A label
// is the bucket start as "%Y-%m-%dT%H:%M:%SZ" (2024-03-01T00:00:00Z), without
// a fraction of a second.
//
// `next_bucket_ms` gives the start of the bucket after the one an instant is
// in for months and years (any instant of March gives April 1st) and the
// instant plus the width for fixed widths; repeated from a bucket start it
// visits every following bucket start in order, which the filling stages rely
// on. It has none when the instant or the result is outside the calendar.
//
// ---- Instants from JSON (`value_to_epoch_millis`) ----
// An integer number within the signed 64-bit range is the instant itself; any
// other number is truncated toward zero and saturates at the ends of the
// signed 64-bit range; a text is an instant when `IndexValue::from_json` reads
// it as a date (RFC 3339 with any offset, "%Y-%m-%dT%H:%M:%S",
// "%Y-%m-%d %H:%M:%S" or "%Y-%m-%d", the last three as UTC); null, booleans,
// arrays and objects are none.
//
// Every helper reports failure as an absent result; the caller decides what
// that means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace halden::pipeline {

class DateInterval {
 public:
  enum class Kind : std::uint8_t { Fixed, Month, Year };

  // Precondition: seconds >= 1.
  static constexpr DateInterval fixed(std::uint64_t seconds) noexcept {
    return DateInterval(Kind::Fixed, seconds);
  }
  static constexpr DateInterval month() noexcept { return DateInterval(Kind::Month, 0); }
  static constexpr DateInterval year() noexcept { return DateInterval(Kind::Year, 0); }

  // The interval a text names, or nothing (see Intervals above).
  static std::optional<DateInterval> parse(std::string_view text);

  constexpr Kind kind() const noexcept { return kind_; }
  // The width of a fixed interval in seconds (0 for a month or a year).
  constexpr std::uint64_t seconds() const noexcept { return seconds_; }

  friend constexpr bool operator==(const DateInterval&, const DateInterval&) = default;

 private:
  constexpr DateInterval(Kind kind, std::uint64_t seconds) noexcept
      : kind_(kind), seconds_(seconds) {}

  Kind kind_;
  std::uint64_t seconds_;
};

// The leading run of ASCII digits of `text` and the rest, or nothing when the
// text does not begin with a digit or is digits only.
std::optional<std::pair<std::string_view, std::string_view>> split_interval_token(
    std::string_view text) noexcept;

// The length in milliseconds of a fixed unit named exactly (singular, lower
// case): millisecond, second, minute, hour, day, week; nothing otherwise.
std::optional<double> fixed_unit_ms(std::string_view unit) noexcept;

// The instant a JSON value stands for, or nothing.
std::optional<std::int64_t> value_to_epoch_millis(const Json& value);

// The start of the bucket that holds `ms`, in milliseconds, or nothing when
// `ms` or the start is outside the calendar.
std::optional<std::int64_t> bucket_start_ms(std::int64_t ms, DateInterval interval) noexcept;

// The label of the bucket that holds `ms`, or nothing when it has no start.
std::optional<std::string> bucket_date_label(std::int64_t ms, DateInterval interval);

// The next bucket start after `ms` (see Buckets above), or nothing.
std::optional<std::int64_t> next_bucket_ms(std::int64_t ms, DateInterval interval) noexcept;

}  // namespace halden::pipeline
