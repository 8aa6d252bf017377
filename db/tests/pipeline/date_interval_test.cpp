/*
 * Exercises interval parsing and bucket arithmetic. `DateInterval::parse` turns a text into a
 * fixed span in seconds, a month or a year. `bucket_start_ms`, `next_bucket_ms` and
 * `bucket_date_label` then floor an instant in milliseconds to its bucket, step to the next bucket
 * and print it. `value_to_epoch_millis` reads the instants those functions take from JSON. The
 * expected labels are checked against the date library's formatting and against stepping between
 * buckets, as well as against fixed cases.
 */
#include "pipeline/date_interval.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <limits>
#include <string>

#include "storage/value.h"
#include "test_support.h"

namespace halden::pipeline {
namespace {

using test::parse_json;

// The instant of a date text (the test's own reading, through IndexValue).
std::int64_t at(std::string_view text) {
  const IndexValue v = IndexValue::parse_string(text);
  EXPECT_TRUE(v.is_date()) << text;
  return v.as_date();
}

// Maps a parse result to a short text so that the case tables below can hold expected results as
// plain strings: "none" for a refusal, the span in seconds for a fixed interval, or
// "month"/"year".
std::string describe(std::optional<DateInterval> iv) {
  if (!iv) return "none";
  switch (iv->kind()) {
    case DateInterval::Kind::Fixed: return std::to_string(iv->seconds()) + "s";
    case DateInterval::Kind::Month: return "month";
    case DateInterval::Kind::Year: return "year";
  }
  // Only reached if `kind()` holds a value outside the three enumerators handled above.
  return "?";
}

TEST(DateIntervalTest, ParsesNamesAndCountedUnits) {
  // Surrounding white space is trimmed, including Unicode spaces, but a space between count and
  // unit ("1 m") is refused. A count of zero is refused even with leading zeros. Months and years
  // take only a count of 1. Only M, y and Y mark calendar units, so "1m" is a minute while "1M" is
  // a month. The overflow rows show the limit: 307445734561825860 × 60 = 18446744073709551600 fits
  // in 64 bits, but one more minute gives 18446744073709551660, which exceeds 2^64 − 1.
  const std::pair<const char*, const char*> cases[] = {
      {"second", "1s"}, {"seconds", "1s"}, {"minute", "60s"}, {"hours", "3600s"},
      {"day", "86400s"}, {"weeks", "604800s"}, {"month", "month"}, {"years", "year"},
      {" \t15m\n", "900s"}, {"\u00a0\u30001h\u2029", "3600s"},  // Unicode white space
      {"1d", "86400s"}, {"05m", "300s"}, {"30s", "30s"}, {"2w", "1209600s"},
      {"1M", "month"}, {"1y", "year"}, {"1Y", "year"},
      {"18446744073709551615s", "18446744073709551615s"},
      // Refused.
      {"15", "none"}, {"m15", "none"}, {"+5m", "none"}, {"1.5h", "none"}, {"1ms", "none"},
      {"", "none"}, {"   ", "none"}, {"0s", "none"}, {"00m", "none"}, {"2M", "none"},
      {"12M", "none"}, {"5y", "none"}, {"1H", "none"}, {"1D", "none"}, {"1W", "none"},
      {"1S", "none"}, {"Day", "none"}, {"DAYS", "none"}, {"Weeks", "none"}, {"days ", "86400s"},
      {"1 m", "none"}, {"1é", "none"},
      // 2^64 and beyond, and products that overflow 64 bits.
      {"18446744073709551616s", "none"}, {"307445734561825861m", "none"},
      {"307445734561825860m", "18446744073709551600s"}, {"30500568904943664w", "none"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(describe(DateInterval::parse(text)), expected);
  }
  // The named and counted forms of a day compare equal as values, not just in their description.
  EXPECT_EQ(DateInterval::parse("1d"), DateInterval::parse("day"));
}

TEST(DateIntervalTest, SplitsTheLeadingDigits) {
  using P = std::pair<std::string_view, std::string_view>;
  // The split keeps leading zeros ("007") and places no limit on what follows the digits, so "1é"
  // splits here and is only refused later, at the unit lookup.
  EXPECT_EQ(split_interval_token("15m"), (P{"15", "m"}));
  EXPECT_EQ(split_interval_token("1é"), (P{"1", "é"}));
  EXPECT_EQ(split_interval_token("007days"), (P{"007", "days"}));
  // Both parts must be non-empty, so digits alone, a unit alone and the empty text give no split.
  EXPECT_EQ(split_interval_token("15"), std::nullopt);
  EXPECT_EQ(split_interval_token("m15"), std::nullopt);
  EXPECT_EQ(split_interval_token(""), std::nullopt);
}

TEST(DateIntervalTest, FixedUnitsAreSingularNamesOnly) {
  // Unit lengths come back in milliseconds as doubles. Only singular lower-case names are known
  // here, even though `parse` accepts plurals such as "weeks" and short forms such as "m".
  EXPECT_EQ(fixed_unit_ms("millisecond"), 1.0);
  EXPECT_EQ(fixed_unit_ms("second"), 1000.0);
  EXPECT_EQ(fixed_unit_ms("minute"), 60000.0);
  EXPECT_EQ(fixed_unit_ms("hour"), 3600000.0);
  EXPECT_EQ(fixed_unit_ms("day"), 86400000.0);
  EXPECT_EQ(fixed_unit_ms("week"), 604800000.0);
  for (const char* refused : {"weeks", "ms", "Week", "month", "year", ""}) {
    EXPECT_EQ(fixed_unit_ms(refused), std::nullopt) << refused;
  }
}

TEST(DateIntervalTest, InstantsFromJson) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Fractions truncate toward zero (1.9 → 1, −1.9 → −1). Numbers beyond int64 saturate at its ends
  // rather than failing, even 1e400. Date strings honour their offsets, read a space as the
  // date/time separator, and cut sub-millisecond digits (.1239 → .123). Impossible dates, words,
  // booleans, null, arrays and objects give no instant.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1700000000000", 1700000000000},
      {"-5", -5},
      {"1.9", 1},
      {"-1.9", -1},
      {"1e3", 1000},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"1e400", kMax},
      {R"("2024-01-01")", at("2024-01-01T00:00:00Z")},
      {R"("2024-01-01T01:00:00+01:00")", at("2024-01-01T00:00:00Z")},
      {R"("2024-01-01 10:00:00")", at("2024-01-01T10:00:00Z")},
      {R"("2024-01-01T10:00:00.1239Z")", at("2024-01-01T10:00:00.123Z")},
      {R"("yesterday")", std::nullopt},
      {R"("2024-02-30")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(value_to_epoch_millis(parse_json(text)), expected) << text;
  }
}

TEST(DateIntervalTest, LabelsOfBucketStarts) {
  const std::int64_t t = at("2024-03-17T13:45:10.250Z");
  // Every start is floored, not truncated. −1 ms belongs to 1969-12-31 and its second 23:59:59,
  // and −1001 ms floors to −2 s, so 23:59:58. Calendar buckets also hold at the ends of the
  // printable range and on a leap day.
  const std::tuple<std::int64_t, const char*, const char*> cases[] = {
      {t, "1h", "2024-03-17T13:00:00Z"},
      {t, "1M", "2024-03-01T00:00:00Z"},
      {t, "1y", "2024-01-01T00:00:00Z"},
      {t, "1w", "2024-03-14T00:00:00Z"},  // the Thursday on or before
      {t, "15m", "2024-03-17T13:45:00Z"},
      {t, "1s", "2024-03-17T13:45:10Z"},
      {t, "7s", "2024-03-17T13:45:07Z"},  // 1710683107 = 7 × 244383301
      {-1, "1d", "1969-12-31T00:00:00Z"},
      {-1, "1s", "1969-12-31T23:59:59Z"},
      {-1000, "1s", "1969-12-31T23:59:59Z"},
      {-1001, "1s", "1969-12-31T23:59:58Z"},
      {-1, "1M", "1969-12-01T00:00:00Z"},
      {0, "1y", "1970-01-01T00:00:00Z"},
      {at("0000-01-01"), "1y", "0000-01-01T00:00:00Z"},
      {at("9999-12-31T23:59:59.999Z"), "1M", "9999-12-01T00:00:00Z"},
      {at("2024-02-29T12:00:00Z"), "1M", "2024-02-01T00:00:00Z"},
  };
  for (const auto& [ms, interval, label] : cases) {
    SCOPED_TRACE(std::to_string(ms) + " " + interval);
    EXPECT_EQ(bucket_date_label(ms, *DateInterval::parse(interval)), label);
  }
  // Outside the calendar, or a fixed bucket whose start falls before year 0.
  EXPECT_EQ(bucket_date_label(IndexValue::kMinPrintableDateMs - 1, DateInterval::year()),
            std::nullopt);
  EXPECT_EQ(bucket_date_label(IndexValue::kMaxPrintableDateMs + 1, DateInterval::fixed(1)),
            std::nullopt);
  EXPECT_EQ(bucket_date_label(at("0000-01-01T00:00:05Z"), DateInterval::fixed(604800)),
            std::nullopt);
  // A bucket of 2^64 − 1 seconds floors every non-negative instant to epoch 0. For −1 its start
  // lies that span earlier, far before year 0.
  EXPECT_EQ(bucket_date_label(-1, DateInterval::fixed(18446744073709551615ull)), std::nullopt);
  EXPECT_EQ(bucket_date_label(5, DateInterval::fixed(18446744073709551615ull)),
            "1970-01-01T00:00:00Z");
}

// The labels agree with the date library's "%Y-%m-%dT%H:%M:%SZ" across the
// whole calendar.
TEST(DateIntervalTest, LabelsMatchTheDateLibrary) {
  std::mt19937_64 rng(15);
  std::uniform_int_distribution<std::int64_t> instant(IndexValue::kMinPrintableDateMs,
                                                      IndexValue::kMaxPrintableDateMs);
  const DateInterval intervals[] = {DateInterval::fixed(1), DateInterval::fixed(3600),
                                    DateInterval::month(), DateInterval::year()};
  for (int i = 0; i < 20000; ++i) {
    // The first two rounds pin the exact ends of the printable range; the rest draw instants from
    // a fixed seed, so a failure repeats.
    const std::int64_t ms = i < 2 ? (i == 0 ? IndexValue::kMinPrintableDateMs
                                            : IndexValue::kMaxPrintableDateMs)
                                  : instant(rng);
    for (const DateInterval iv : intervals) {
      const std::int64_t start = *bucket_start_ms(ms, iv);
      // Dividing by 1000 is exact because every start of these four intervals is a whole second,
      // so truncation toward zero cannot shift negative starts.
      const std::chrono::sys_seconds at{std::chrono::seconds{start / 1000}};
      ASSERT_EQ(bucket_date_label(ms, iv), date::format("%Y-%m-%dT%H:%M:%SZ", at)) << ms;
    }
  }
}

TEST(DateIntervalTest, NextBucketStarts) {
  const auto month = DateInterval::month();
  const auto year = DateInterval::year();
  // Month steps land on the first of the next month whatever day they start from, cross year ends,
  // and step from −1 ms to the epoch.
  EXPECT_EQ(next_bucket_ms(at("2024-01-31"), month), at("2024-02-01"));
  EXPECT_EQ(next_bucket_ms(at("2024-12-01"), month), at("2025-01-01"));
  EXPECT_EQ(next_bucket_ms(at("2024-03-17T13:45:10Z"), month), at("2024-04-01"));
  EXPECT_EQ(next_bucket_ms(-1, month), at("1970-01-01"));
  EXPECT_EQ(next_bucket_ms(at("2024-07-04"), year), at("2025-01-01"));
  // A fixed step adds the span to the bucket start: 0 + 60 s = 61000 ms here, since 1000 ms lies
  // in the bucket starting at 0.
  EXPECT_EQ(next_bucket_ms(1000, DateInterval::fixed(60)), 61000);
  // A step whose result would leave the printable calendar gives none.
  EXPECT_EQ(next_bucket_ms(at("9999-12-01"), month), std::nullopt);
  EXPECT_EQ(next_bucket_ms(at("9999-01-01"), year), std::nullopt);
  EXPECT_EQ(next_bucket_ms(IndexValue::kMaxPrintableDateMs - 999, DateInterval::fixed(1)),
            std::nullopt);
  EXPECT_EQ(next_bucket_ms(IndexValue::kMaxPrintableDateMs + 1, DateInterval::fixed(1)),
            std::nullopt);
  // 9223372036854775 s × 1000 = 9223372036854775000 ms still fits in int64 but is refused all the
  // same. One second more overflows int64, and that is refused as well.
  EXPECT_EQ(next_bucket_ms(0, DateInterval::fixed(9223372036854775ull)), std::nullopt);
  EXPECT_EQ(next_bucket_ms(0, DateInterval::fixed(9223372036854776ull)), std::nullopt);

  // From a bucket start, repeated steps visit every bucket start in order.
  for (const char* text : {"1M", "1y", "1w", "6h"}) {
    const auto iv = *DateInterval::parse(text);
    // Starting in 1968 makes the 200 steps cross the epoch, so negative and positive instants are
    // both covered.
    std::int64_t cur = *bucket_start_ms(at("1968-11-15T05:00:00Z"), iv);
    for (int i = 0; i < 200; ++i) {
      const auto next = next_bucket_ms(cur, iv);
      ASSERT_TRUE(next) << text;
      ASSERT_GT(*next, cur);
      EXPECT_EQ(bucket_start_ms(*next, iv), *next) << text;
      // The millisecond before each next start must belong to the current bucket, which proves
      // that no bucket was skipped between the two.
      EXPECT_EQ(bucket_start_ms(*next - 1, iv), cur) << text;
      cur = *next;
    }
  }
}

}  // namespace
}  // namespace halden::pipeline
