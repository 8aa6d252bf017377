/*
 * Exercises IndexValue from the outside: its two orders (cmp and the finer key_cmp), its hashing,
 * its conversion to and from JSON, date recognition and printing, its tagged little-endian binary
 * form, try_successor, and copy and move across kinds. Most tests are tables of cases checked in a
 * loop, and identical() is used wherever a cmp-equal value of another kind must not pass. PrintTo
 * gives gtest readable failure text for every value. A constexpr helper repeats the copy, move and
 * compare checks inside a static_assert, so the build itself fails if these operations read the
 * wrong payload.
 */
#include "storage/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <ostream>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "test_support.h"

namespace halden {

// Readable failure output.
void PrintTo(const IndexValue& v, std::ostream* os) {
  // kNames is indexed by tag(), so its order must match the tag numbers of the binary form (Null 0
  // up to String 5, as the ExactBytes table shows), and tag() must stay within 0..5.
  static const char* const kNames[] = {"Null", "Bool", "Int", "Float", "Date", "String"};
  *os << kNames[v.tag()] << "(";
  switch (v.kind()) {
    case IndexValue::Kind::Null: break;
    case IndexValue::Kind::Bool: *os << (v.as_bool() ? "true" : "false"); break;
    case IndexValue::Kind::Int: *os << v.as_int(); break;
    // Floats print both their JSON text and their raw bits in hex, so two NaNs, or infinities that
    // JSON prints alike, are still told apart in failure output; std::dec restores the base for
    // whatever the stream prints next.
    case IndexValue::Kind::Float: *os << json::write(Json(v.as_float())) << " bits " << std::hex
                                      << std::bit_cast<std::uint64_t>(v.as_float()) << std::dec;
      break;
    case IndexValue::Kind::Date: *os << v.as_date(); break;
    case IndexValue::Kind::String: *os << '"' << v.as_string() << '"'; break;
  }
  *os << ")";
}

namespace {

using IV = IndexValue;
using test::from_hex;
using test::parse_json;
using test::to_spaced_hex;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Negating a quiet NaN flips its sign bit, giving the NaN that sorts below -inf in the list below,
// while pos_nan sorts above +inf.
double neg_nan() { return -std::numeric_limits<double>::quiet_NaN(); }
double pos_nan() { return std::numeric_limits<double>::quiet_NaN(); }

// ---- order ----

TEST(ValueOrder, SortedListIsStrictlyAscending) {
  // Every value below is strictly less than the next one.
  const std::vector<IV> sorted = {
      IV::null(),
      IV::boolean(false),
      IV::boolean(true),
      IV::floating(neg_nan()),
      IV::floating(-kInf),
      IV::integer(kI64Min),
      IV::integer(-1),
      IV::floating(-0.0),
      IV::integer(0),
      IV::floating(0.5),
      IV::integer(1),
      IV::floating(kInf),
      IV::floating(pos_nan()),
      IV::date(kI64Min),
      IV::date(0),
      IV::string(""),
      IV::string("a"),
      IV::string("ab"),
      IV::string("b"),
      IV::string("\xC3\xA9"),  // bytes above 0x7F sort after ASCII
  };
  // Every ordered pair is compared, which covers reflexivity (i == j must give equal) and
  // antisymmetry. The list fixes the cross-kind order: null, then booleans, then numbers with ints
  // and floats interleaved by value (-0.0 just below int 0), then dates, then texts by bytes.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      // The expected result is the order of the positions, so entry 3 against entry 5 expects less
      // and entry 5 against entry 3 expects greater.
      const auto expect = i <=> j;
      EXPECT_EQ(sorted[i].cmp(sorted[j]), expect) << i << " vs " << j;
      EXPECT_EQ(sorted[i].key_cmp(sorted[j]), expect) << i << " vs " << j;
    }
  }
  // Shuffled and sorted back.
  std::vector<IV> shuffled(sorted.rbegin(), sorted.rend());
  // A fixed seed keeps the shuffle the same on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // identical, not cmp equality, is checked afterwards, so an int 1 cannot stand in for a float
  // 1.0 at the same position.
  value::sort_values(shuffled);
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_TRUE(shuffled[i].identical(sorted[i])) << i;
}

TEST(ValueOrder, NumberPairs) {
  struct Case {
    IV a, b;
    int cmp;      // sign of a.cmp(b)
    int key_cmp;  // sign of a.key_cmp(b)
  };
  // Worked cases: int 0 sits above -0.0 in both orders, yet equals 0.0. kI64Max converts to the
  // float 2^63, so cmp calls them equal while key_cmp puts the int one below; kI64Min is exactly
  // -2^63, so both orders agree on equal.
  const std::vector<Case> cases = {
      {IV::integer(1), IV::floating(1.0), 0, 0},
      {IV::integer(0), IV::floating(-0.0), 1, 1},
      {IV::integer(0), IV::floating(0.0), 0, 0},
      {IV::floating(-0.0), IV::floating(0.0), -1, -1},
      {IV::integer(-1), IV::floating(-0.0), -1, -1},
      // Above 2^53 an int rounds to a float that the key order tells apart.
      {IV::integer(9007199254740993), IV::floating(9007199254740992.0), 0, 1},
      {IV::integer(9007199254740992), IV::floating(9007199254740992.0), 0, 0},
      {IV::integer(9007199254740993), IV::integer(9007199254740992), 1, 1},
      {IV::integer(kI64Max), IV::floating(9223372036854775808.0), 0, -1},
      {IV::integer(kI64Min), IV::floating(-9223372036854775808.0), 0, 0},
      {IV::integer(2), IV::floating(2.5), -1, -1},
      {IV::integer(-3), IV::floating(-2.5), -1, -1},
      {IV::integer(kI64Min), IV::floating(-kInf), 1, 1},
      {IV::integer(kI64Max), IV::floating(kInf), -1, -1},
      {IV::integer(kI64Max), IV::floating(pos_nan()), -1, -1},
      {IV::integer(kI64Min), IV::floating(neg_nan()), 1, 1},
      {IV::floating(pos_nan()), IV::floating(pos_nan()), 0, 0},
      {IV::floating(1e300), IV::integer(kI64Max), 1, 1},
  };
  // Each case is also run with its operands swapped; flipping the sign with 0 <=> c.cmp turns an
  // expected -1 into greater.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(c.a.cmp(c.b), c.cmp <=> 0);
    EXPECT_EQ(c.b.cmp(c.a), 0 <=> c.cmp);
    EXPECT_EQ(c.a.key_cmp(c.b), c.key_cmp <=> 0);
    EXPECT_EQ(c.b.key_cmp(c.a), 0 <=> c.key_cmp);
  }
}

// Both bit patterns are quiet NaNs that differ only in payload; the order compares them by bits,
// so the smaller payload sorts first and the two are neither equal nor identical.
TEST(ValueOrder, NaNsWithDifferentBitsDiffer) {
  const IV a = IV::floating(std::bit_cast<double>(std::uint64_t{0x7FF8000000000001}));
  const IV b = IV::floating(std::bit_cast<double>(std::uint64_t{0x7FF8000000000002}));
  EXPECT_LT(a, b);
  EXPECT_FALSE(a.identical(b));
}

// The operators follow cmp, not identical: int 1 == float 1.0 holds although they are not
// identical, any date sorts above even +inf, and a date never equals the int with the same count.
TEST(ValueOrder, OperatorsFollowCmp) {
  EXPECT_EQ(IV::integer(1), IV::floating(1.0));
  EXPECT_FALSE(IV::integer(1).identical(IV::floating(1.0)));
  EXPECT_LT(IV::string("a"), IV::string("ab"));
  EXPECT_GT(IV::date(0), IV::floating(kInf));
  EXPECT_NE(IV::date(5), IV::integer(5));
}

// The key order is a total preorder even across the 2^53 region where cmp's
// equality is not transitive: an ordered map built from those values finds
// every key it holds.
TEST(ValueOrder, KeyOrderKeepsOrderedMapsConsistent) {
  // Floats near 2^53 are spaced two apart, so the floats step by 2 while the ints step by 1; for
  // example ints 2^53 and 2^53+1 both cmp-equal the float 2^53 yet differ from each other, which
  // is the case where cmp's equality is not transitive.
  std::vector<IV> vals;
  for (std::int64_t d = -3; d <= 3; ++d) {
    vals.push_back(IV::integer(9007199254740992 + d));
    vals.push_back(IV::floating(9007199254740992.0 + static_cast<double>(2 * d)));
    vals.push_back(IV::integer(-9007199254740992 + d));
    vals.push_back(IV::floating(-9007199254740992.0 + static_cast<double>(2 * d)));
  }
  // The three zeros add the case where int 0 equals 0.0 under cmp but is greater than -0.0.
  vals.push_back(IV::floating(-0.0));
  vals.push_back(IV::integer(0));
  vals.push_back(IV::floating(0.0));
  // Transitivity of the key order on every triple.
  for (const auto& a : vals)
    for (const auto& b : vals)
      for (const auto& c : vals) {
        // With 31 values this loop checks 29791 triples; ASSERT stops at the first failing triple
        // instead of flooding the output.
        if (a.key_cmp(b) <= 0 && b.key_cmp(c) <= 0) {
          ASSERT_TRUE(a.key_cmp(c) <= 0);
        }
        // Refinement: cmp's strict answers are kept.
        if (a.cmp(b) < 0) {
          ASSERT_TRUE(a.key_cmp(b) < 0);
        }
      }
  IndexValueOrderedMap<int> m;
  for (std::size_t i = 0; i < vals.size(); ++i) m.emplace(vals[i], static_cast<int>(i));
  // Lookup must succeed for each of the 31 values, including ints that cmp calls equal to the same
  // float.
  for (const auto& v : vals) EXPECT_TRUE(m.contains(v)) << ::testing::PrintToString(v);
  // is_sorted with a strict cmp predicate passes when no later key is cmp-less than an earlier
  // one, so iteration order agrees with cmp, with ties allowed.
  EXPECT_TRUE(std::is_sorted(m.begin(), m.end(), [](const auto& x, const auto& y) {
    return x.first.cmp(y.first) < 0;
  }));
}

// ---- hashing ----

TEST(ValueHash, EqualIntAndFloatHashApartAndSetsKeepThemApart) {
  // The kind takes part in the hash, so cmp-equal int 1 and float 1.0 hash apart, and so do int 5
  // and date 5; an empty text and one holding a single NUL byte also differ.
  EXPECT_NE(IV::integer(1).hash(), IV::floating(1.0).hash());
  EXPECT_NE(IV::integer(5).hash(), IV::date(5).hash());
  EXPECT_NE(IV::null().hash(), IV::boolean(false).hash());
  EXPECT_NE(IV::string("").hash(), IV::string(std::string(1, '\0')).hash());
  // The hash depends only on the bytes, not on whether the text came from a literal or a
  // std::string.
  EXPECT_EQ(IV::string("abcdefghij").hash(), IV::string(std::string("abcdefghij")).hash());
  // The set keeps int 1 and float 1.0 as two entries and drops the repeated int 1, so its equality
  // is kind-aware rather than cmp's.
  IndexValueSet set;
  set.insert(IV::integer(1));
  set.insert(IV::floating(1.0));
  set.insert(IV::integer(1));
  EXPECT_EQ(set.size(), 2u);
  // std::hash<IndexValue> must give the same number as hash(), so standard containers and the
  // value's own hash agree.
  EXPECT_EQ(std::hash<IV>{}(IV::string("x")), IV::string("x").hash());
}

TEST(ValueHash, CompositeKeysFeedOneHasher) {
  // hash_into feeds several values into one running hasher for a composite key, and finish yields
  // the combined hash; without a separator both hashers would see the bytes "abc".
  IndexValueHasher a, b;
  IV::string("a").hash_into(a);
  IV::string("bc").hash_into(a);
  IV::string("ab").hash_into(b);
  IV::string("c").hash_into(b);
  EXPECT_NE(a.finish(), b.finish());  // the 0xFF terminator separates texts
}

// ---- from_json ----

TEST(ValueFromJson, Kinds) {
  struct Case {
    const char* json;
    IV expect;
  };
  // Integer literals that fit int64 become Int, and "-0" loses its sign, while "-0.0" stays a
  // negative float. 2^63 overflows int64 and becomes a float, 2^64-1 rounds up to the float 2^64,
  // and 1e400 overflows to null rather than infinity. A fraction or exponent always gives a float,
  // even when the value is whole.
  const std::vector<Case> cases = {
      {"null", IV::null()},
      {"true", IV::boolean(true)},
      {"false", IV::boolean(false)},
      {"0", IV::integer(0)},
      {"-0", IV::integer(0)},
      {"-9223372036854775808", IV::integer(kI64Min)},
      {"9223372036854775807", IV::integer(kI64Max)},
      {"9223372036854775808", IV::floating(9223372036854775808.0)},
      {"18446744073709551615", IV::floating(18446744073709551616.0)},
      {"1.0", IV::floating(1.0)},
      {"-0.0", IV::floating(-0.0)},
      {"1e2", IV::floating(100.0)},
      {"2.5", IV::floating(2.5)},
      {"1e400", IV::null()},
      {"-1e400", IV::null()},
      {"\"true\"", IV::string("true")},
      {"\"2024-01-15\"", IV::date(1705276800000)},
      {"\"hello\"", IV::string("hello")},
      {"[1,2]", IV::string("[1,2]")},
      {"[ 1 , 2 ]", IV::string("[1,2]")},
      {"{ \"b\" : 1, \"a\" : [true, null] }", IV::string("{\"b\":1,\"a\":[true,null]}")},
      {"[]", IV::string("[]")},
  };
  // A quoted text that reads as a date becomes Date; arrays and objects become a String holding
  // their compact JSON text, with blanks dropped and key order kept.
  for (const auto& c : cases) {
    const IV got = IV::from_json(parse_json(c.json));
    EXPECT_TRUE(got.identical(c.expect))
        << c.json << " gave " << ::testing::PrintToString(got);
  }
}

// ---- dates ----

TEST(ValueDates, RecognisedForms) {
  struct Case {
    const char* text;
    std::int64_t ms;
  };
  // An offset is subtracted to reach UTC: 10:30 at +02:00 is 7200000 ms below 10:30 with no
  // offset, and -01:30 adds 5400000. Digits past the third fraction digit are dropped, not
  // rounded, and ".5" counts as 500 ms. At the epoch, +23:59 gives -(23*3600 + 59*60)*1000 =
  // -86340000.
  const std::vector<Case> cases = {
      {"2024-01-15", 1705276800000},
      {"2024-01-15T10:30:00+02:00", 1705307400000},
      {"2024-01-15 10:30:00", 1705314600000},
      {"2024-01-15T10:30:00", 1705314600000},
      {"2024-01-15t10:30:00Z", 1705314600000},
      {"2024-01-15 10:30:00z", 1705314600000},
      {"2024-01-15T10:30:00-01:30", 1705314600000 + 5400000},
      {"2024-01-15T10:30:00.123Z", 1705314600123},
      {"2024-01-15T10:30:00.5Z", 1705314600500},
      {"2024-01-15T10:30:00.123999999999Z", 1705314600123},
      {"1970-01-01", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"0000-01-01", IV::kMinPrintableDateMs},
      {"9999-12-31T23:59:59.999Z", IV::kMaxPrintableDateMs},
      {"2024-02-29", 1709164800000},
      {"2000-02-29", 951782400000},
      {"1970-01-01T00:00:00+23:59", -86340000},
  };
  // parse_string decides between Date and String from the text alone.
  for (const auto& c : cases) {
    const IV v = IV::parse_string(c.text);
    EXPECT_TRUE(v.identical(IV::date(c.ms))) << c.text << " gave " << ::testing::PrintToString(v);
  }
}

TEST(ValueDates, TextsThatStayTexts) {
  // These show the accepted grammar: a four-digit year and two-digit month and day forming a real
  // calendar day (century years are leap only when divisible by 400), seconds required, a fraction
  // or a lower-case t only with an offset, offsets exactly ±HH:MM within range, and nothing before
  // or after.
  const char* const cases[] = {
      "2024-01-15T10:30:00.123",    // a fraction needs an offset
      "2024-1-15",                  // single-digit month
      "2024-01-5",                  // too short
      "2024-01-5 10:30:00",         // single-digit day
      "2024-13-01",                 // month 13
      "2024-00-10",
      "2024-02-30",
      "2023-02-29",                 // not a leap year
      "1900-02-29",
      "2024-01-00",
      "2024-01-15T24:00:00",
      "2024-01-15T10:60:00",
      "2024-01-15T10:30:60",        // no leap seconds
      "2024-01-15t10:30:00",        // lower-case t only with an offset
      "2024-01-15T10:30",
      "2024-01-15T10:30:00.Z",      // a point without digits
      "2024-01-15T10:30:00+02",
      "2024-01-15T10:30:00+0200",
      "2024-01-15T10:30:00+24:00",
      "2024-01-15T10:30:00+02:60",
      "2024-01-15T10:30:00Z ",      // trailing blank
      " 2024-01-15",
      "2024-01-15 ",
      "2024-01-15x",
      "2024-01-15T10:30:00ZZ",
      "2024-01-15T10:30:00+02:00:00",
      "2024/01/15",
      "+2024-01-15",
      "20240-01-15",
      "abcd-01-15",
      "",
      "2024-01-1\xC3\xA9",
  };
  // Matching IV::string(text) with identical proves a rejected text is kept byte for byte, the
  // empty and non-ASCII ones included.
  for (const char* text : cases) {
    const IV v = IV::parse_string(text);
    EXPECT_TRUE(v.identical(IV::string(text))) << "'" << text << "' gave " << ::testing::PrintToString(v);
  }
}

TEST(ValueDates, ToJsonText) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // Printing is always UTC with an explicit +00:00, and milliseconds appear only when non-zero,
  // padded to three digits (7 ms gives ".007"). Negative counts round down to the earlier day:
  // -86399999 is one millisecond after -86400000, the start of the previous day.
  const std::vector<Case> cases = {
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {0, "1970-01-01T00:00:00+00:00"},
      {1500, "1970-01-01T00:00:01.500+00:00"},
      {1705307400000, "2024-01-15T08:30:00+00:00"},
      {1705307400007, "2024-01-15T08:30:00.007+00:00"},
      {-86400000, "1969-12-31T00:00:00+00:00"},
      {-86399999, "1969-12-31T00:00:00.001+00:00"},
      {951782400000, "2000-02-29T00:00:00+00:00"},
      {IV::kMinPrintableDateMs, "0000-01-01T00:00:00+00:00"},
      {IV::kMaxPrintableDateMs, "9999-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    const Json j = IV::date(c.ms).to_json();
    ASSERT_TRUE(j.is_string()) << c.ms;
    EXPECT_EQ(j.as_string(), c.text) << c.ms;
    // The printed text reads back to the same instant.
    EXPECT_TRUE(IV::from_json(j).identical(IV::date(c.ms))) << c.text;
  }
}

// Outside the years 0000 to 9999 a date cannot be printed in the four-digit form, so to_json gives
// the raw millisecond count as a JSON integer, right out to both int64 extremes.
TEST(ValueDates, OutsidePrintableRangeGivesTheCount) {
  const std::int64_t cases[] = {IV::kMinPrintableDateMs - 1, IV::kMaxPrintableDateMs + 1, kI64Min,
                                kI64Max};
  for (const std::int64_t ms : cases) {
    const Json j = IV::date(ms).to_json();
    ASSERT_TRUE(j.is_number()) << ms;
    EXPECT_EQ(j.as_i64(), ms);
  }
}

// ---- to_json of the other kinds ----

TEST(ValueToJson, Kinds) {
  struct Case {
    IV v;
    const char* json;
  };
  // Floats always print with a fraction part, so 2.0 reads back as a float; -0.0 keeps its sign,
  // and infinities and NaN become null because JSON has no such numbers. A text holding JSON stays
  // a quoted, escaped string.
  const std::vector<Case> cases = {
      {IV::null(), "null"},
      {IV::boolean(true), "true"},
      {IV::integer(-7), "-7"},
      {IV::integer(kI64Min), "-9223372036854775808"},
      {IV::floating(2.0), "2.0"},
      {IV::floating(0.1), "0.1"},
      {IV::floating(-0.0), "-0.0"},
      {IV::floating(kInf), "null"},
      {IV::floating(-kInf), "null"},
      {IV::floating(pos_nan()), "null"},
      {IV::string("a\"b"), "\"a\\\"b\""},
      {IV::string("[1,2]"), "\"[1,2]\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.v.to_json()), c.json) << ::testing::PrintToString(c.v);
  }
  // A whole-valued float must still be a non-integer JSON number, or from_json would read it back
  // as Int.
  EXPECT_TRUE(IV::floating(2.0).to_json().is_number());
  EXPECT_FALSE(IV::floating(2.0).to_json().is_integer());
}

// ---- binary form ----

TEST(ValueBinary, ExactBytes) {
  struct Case {
    IV v;
    const char* hex;
  };
  // Layout: one tag byte, then a little-endian payload of one byte for Bool, eight for Int, Float
  // and Date, and for String a four-byte length followed by the raw bytes with no terminator. For
  // example 258 is 0x0102, so after tag 02 come 02 01 and six zero bytes, and 1.0 has bits
  // 0x3FF0000000000000, written lowest byte first.
  const std::vector<Case> cases = {
      {IV::null(), "00"},
      {IV::boolean(false), "01 00"},
      {IV::boolean(true), "01 01"},
      {IV::integer(-2), "02 FE FF FF FF FF FF FF FF"},
      {IV::integer(258), "02 02 01 00 00 00 00 00 00"},
      {IV::floating(1.0), "03 00 00 00 00 00 00 F0 3F"},
      {IV::floating(-0.0), "03 00 00 00 00 00 00 00 80"},
      {IV::date(1705276800000), "04 00 FC 6A 0A 8D 01 00 00"},
      {IV::string("ab"), "05 02 00 00 00 61 62"},
      {IV::string(""), "05 00 00 00 00"},
  };
  for (const auto& c : cases) {
    Bytes out;
    c.v.write_to(out);
    EXPECT_EQ(to_spaced_hex(out), c.hex) << ::testing::PrintToString(c.v);
    // read_from must take exactly the bytes write_to produced; the empty cursor afterwards shows
    // nothing was left over.
    le::Cursor cursor(out);
    auto back = IV::read_from(cursor);
    ASSERT_TRUE(back.has_value()) << c.hex;
    EXPECT_TRUE(back->identical(c.v)) << c.hex;
    EXPECT_TRUE(cursor.empty());
  }
}

// Each encoding carries its own kind and length, so values can be concatenated with no separators
// and read back in order.
TEST(ValueBinary, ValuesBackToBack) {
  const std::vector<IV> vals = {IV::string("x"), IV::null(), IV::floating(pos_nan()),
                                IV::date(-5), IV::boolean(true), IV::integer(kI64Min)};
  Bytes out;
  for (const auto& v : vals) v.write_to(out);
  le::Cursor cursor(out);
  for (const auto& v : vals) {
    auto r = IV::read_from(cursor);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->identical(v)) << ::testing::PrintToString(v);
  }
  EXPECT_TRUE(cursor.empty());
  // Reading at the end gives an error instead of a value.
  EXPECT_FALSE(IV::read_from(cursor).has_value());
}

TEST(ValueBinary, AnyNonZeroBoolByteIsTrue) {
  // Any non-zero bool byte reads as true, while write_to always writes 01, so this input does not
  // round-trip byte for byte.
  const Bytes in = from_hex("01 7F");
  le::Cursor cursor(in);
  auto r = IV::read_from(cursor);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->identical(IV::boolean(true)));
}

TEST(ValueBinary, ReadErrors) {
  struct Case {
    const char* hex;
    IoKind kind;
    const char* text;
  };
  // Short input of any kind gives UnexpectedEof. The declared length 0xFFFFFFFF is checked against
  // the bytes left before any buffer is made. Tags above 5 give InvalidData naming the tag in
  // decimal, and text must be valid UTF-8: a stray FF, an overlong encoding, a surrogate, a code
  // point above U+10FFFF and a cut-off sequence are all refused.
  const std::vector<Case> cases = {
      {"", IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {"02 01 02 03", IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {"01", IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {"03 00 00 00 00 00 00 F0", IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {"04", IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {"05 02 00 00", IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {"05 03 00 00 00 61 62", IoKind::UnexpectedEof, "failed to fill whole buffer"},
      // A huge declared length fails before anything is allocated.
      {"05 FF FF FF FF 61", IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {"09", IoKind::InvalidData, "unknown IndexValue tag: 9"},
      {"06 00", IoKind::InvalidData, "unknown IndexValue tag: 6"},
      {"FF", IoKind::InvalidData, "unknown IndexValue tag: 255"},
      {"05 01 00 00 00 FF", IoKind::InvalidData, "invalid UTF-8 in IndexValue text"},
      {"05 02 00 00 00 C0 80", IoKind::InvalidData, "invalid UTF-8 in IndexValue text"},
      {"05 03 00 00 00 ED A0 80", IoKind::InvalidData, "invalid UTF-8 in IndexValue text"},
      {"05 04 00 00 00 F4 90 80 80", IoKind::InvalidData, "invalid UTF-8 in IndexValue text"},
      {"05 02 00 00 00 E2 82", IoKind::InvalidData, "invalid UTF-8 in IndexValue text"},
  };
  for (const auto& c : cases) {
    const Bytes in = from_hex(c.hex);
    le::Cursor cursor(in);
    auto r = IV::read_from(cursor);
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_TRUE(r.error().is(ErrorKind::Io)) << c.hex;
    EXPECT_EQ(r.error().io_kind(), c.kind) << c.hex;
    EXPECT_EQ(r.error().text(), c.text) << c.hex;
    // A failed read consumes nothing: the cursor keeps its full length, so the caller still sits
    // at the start of the bad value.
    EXPECT_EQ(cursor.size(), in.size()) << "cursor moved on failure: " << c.hex;
  }
}

TEST(ValueBinary, ValidUtf8TextReads) {
  // The length 9 is 2 + 3 + 4, so one two-byte, one three-byte and one four-byte UTF-8 sequence
  // are all accepted together.
  const Bytes in = from_hex("05 09 00 00 00 C3 A9 E2 82 AC F0 9F 98 80");
  le::Cursor cursor(in);
  auto r = IV::read_from(cursor);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->as_string(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// ---- successor ----

TEST(ValueSuccessor, Table) {
  struct Case {
    IV v;
    std::optional<IV> next;
  };
  // Ints and dates step by one, the largest int and any float have no successor, the largest date
  // steps to the empty text, and a text steps by appending one NUL byte.
  const std::vector<Case> cases = {
      {IV::null(), IV::boolean(false)},
      {IV::boolean(false), IV::boolean(true)},
      {IV::boolean(true), IV::integer(kI64Min)},
      {IV::integer(-1), IV::integer(0)},
      {IV::integer(kI64Max - 1), IV::integer(kI64Max)},
      {IV::integer(kI64Max), std::nullopt},
      {IV::floating(2.5), std::nullopt},
      {IV::floating(kInf), std::nullopt},
      {IV::date(-1), IV::date(0)},
      {IV::date(kI64Max), IV::string("")},
      {IV::string(""), IV::string(std::string(1, '\0'))},
      {IV::string("ab"), IV::string(std::string("ab\0", 3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.v));
    const auto got = c.v.try_successor();
    ASSERT_EQ(got.has_value(), c.next.has_value());
    if (!got) continue;
    EXPECT_TRUE(got->identical(*c.next)) << ::testing::PrintToString(*got);
    // Whatever try_successor returns must compare strictly greater than its input under operator>.
    EXPECT_GT(*got, c.v);
  }
}

// ---- value semantics ----

TEST(ValueCopy, CopiesAndMovesAcrossKinds) {
  // A 100-character text is overwritten by an int and restored, copied and moved, so each change
  // of kind in both directions is exercised on a heap-sized text.
  IV a = IV::string(std::string(100, 'x'));
  IV b = a;
  EXPECT_TRUE(b.identical(a));
  b = IV::integer(3);
  EXPECT_TRUE(b.identical(IV::integer(3)));
  b = a;
  EXPECT_TRUE(b.identical(a));
  IV c = std::move(b);
  EXPECT_TRUE(c.identical(a));
  c = IV::floating(1.5);
  a = std::move(c);
  EXPECT_TRUE(a.identical(IV::floating(1.5)));
  std::vector<IV> v;
  // Odd positions hold texts and even positions ints, so copying the vector copies both kinds side
  // by side.
  for (int i = 0; i < 100; ++i) v.push_back(i % 2 ? IV::string(std::to_string(i)) : IV::integer(i));
  std::vector<IV> w = v;
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(v[i].identical(w[i]));
}

// Every copy, move, assignment and comparison between two of `all` (pairwise
// distinct values), each checked to keep the payload and the order.
constexpr bool payload_operations_hold(std::span<const IV> all) {
  // For each value a, a copy is moved from, and then every value b is assigned over a copy of a
  // both by copy and by move, covering every kind-to-kind transition.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const IV& a = all[i];
    IV copy = a;
    IV moved = std::move(copy);
    if (!moved.identical(a) || moved != a) return false;
    for (std::size_t j = 0; j < all.size(); ++j) {
      const IV& b = all[j];
      IV x = a;
      x = b;
      if (!x.identical(b)) return false;
      IV y = b;
      IV z = a;
      z = std::move(y);
      if (!z.identical(b)) return false;
      // The entries are pairwise distinct, so cmp may report equal only on the diagonal, and
      // swapping the operands must flip the answer.
      if ((a.cmp(b) == 0) != (i == j) || a.cmp(b) != (0 <=> b.cmp(a))) return false;
      if (a.identical(b) != (i == j)) return false;
    }
  }
  return true;
}

// kScalars holds no texts, which are added at run time below; being constexpr, it lets the
// static_assert run every operation on these kinds at compile time.
constexpr IV kScalars[] = {IV::null(),        IV::boolean(true),  IV::boolean(false),
                           IV::integer(-7),   IV::floating(-0.0), IV::floating(2.5),
                           IV::date(86400000)};

// In a constant expression, reading a union member other than the one last
// written is an error, so this stops the build if a copy, move, assignment or
// comparison reads the payload of another kind (a bool's or a float's bytes
// read as the int).
static_assert(payload_operations_hold(kScalars));

TEST(ValueCopy, PayloadOperationsHoldForEveryKind) {
  std::vector<IV> all(std::begin(kScalars), std::end(kScalars));
  // At run time a long text and the empty text are added, so text payloads go through the same
  // copy, move and compare checks.
  all.push_back(IV::string("a text longer than any inline buffer"));
  all.push_back(IV::string(""));
  EXPECT_TRUE(payload_operations_hold(all));
  // Hashing reads the same members: a copy hashes as its original.
  for (const IV& v : all) {
    const IV copy = v;
    // A copy must hash exactly as its original, or a copied key would be lost in a hashed set.
    EXPECT_EQ(copy.hash(), v.hash()) << ::testing::PrintToString(v);
  }
}

}  // namespace
}  // namespace halden
