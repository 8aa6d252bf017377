/*
 * Tests StorageOptions end to end: its exact JSON form and round trip, which option files the
 * parser accepts or refuses and with what message, the parsers that turn environment variable text
 * into options, and that environment values are read once per process. The environment readers
 * cache what they read, so tests that depend on a clean cache run in a fresh run of the test
 * program, and tests that only change the environment run in a forked child.
 */
#include "storage/storage_options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "test_support.h"

namespace halden {
namespace {

// Wraps the text as bytes so each case can be written as a string literal.
Result<StorageOptions> parse(std::string_view text) { return StorageOptions::parse(as_bytes(text)); }

TEST(StorageOptions, WritesTheOptionsFileExactly) {
  // The writer emits keys in a fixed order, so the whole text can be compared as one string;
  // 4194304 is 4 MiB.
  EXPECT_EQ(StorageOptions{}.to_json(),
            "{\"disk_first\":false,\"compress\":true,\"auto_compact\":true,"
            "\"compact_min_bytes\":4194304,\"compact_dead_ratio\":0.5}");
  StorageOptions disk;
  disk.disk_first = true;
  EXPECT_EQ(disk.to_json(),
            "{\"disk_first\":true,\"compress\":true,\"auto_compact\":true,"
            "\"compact_min_bytes\":4194304,\"compact_dead_ratio\":0.5}");

  // Brace initialisation follows field order: disk_first, compress, auto_compact,
  // compact_min_bytes, compact_dead_ratio, as the expected texts show. The ratios cover the
  // exponent form (1e-07), a whole number kept as a float (2.0), and 1/3 written with 16
  // significant digits.
  struct Case {
    StorageOptions o;
    const char* text;
  } cases[] = {
      {{true, false, false, 0, 0.25},
       "{\"disk_first\":true,\"compress\":false,\"auto_compact\":false,"
       "\"compact_min_bytes\":0,\"compact_dead_ratio\":0.25}"},
      {{true, true, true, UINT64_MAX, 0.1},
       "{\"disk_first\":true,\"compress\":true,\"auto_compact\":true,"
       "\"compact_min_bytes\":18446744073709551615,\"compact_dead_ratio\":0.1}"},
      {{true, true, true, 1, 1e-7},
       "{\"disk_first\":true,\"compress\":true,\"auto_compact\":true,"
       "\"compact_min_bytes\":1,\"compact_dead_ratio\":1e-07}"},
      {{true, true, true, 1, 2.0},
       "{\"disk_first\":true,\"compress\":true,\"auto_compact\":true,"
       "\"compact_min_bytes\":1,\"compact_dead_ratio\":2.0}"},
      {{true, true, true, 1, 1.0 / 3},
       "{\"disk_first\":true,\"compress\":true,\"auto_compact\":true,"
       "\"compact_min_bytes\":1,\"compact_dead_ratio\":0.3333333333333333}"},
  };
  // Each case must both write the exact text and parse back to an equal value, so the written
  // digits must round-trip.
  for (const auto& c : cases) {
    EXPECT_EQ(c.o.to_json(), c.text);
    auto back = parse(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.o) << c.text;
  }
  // Not finite: written as null, which does not read back.
  StorageOptions inf;
  inf.compact_dead_ratio = std::numeric_limits<double>::infinity();
  // Yet "1e400" in ReadsValidFiles reads as an infinite ratio: the parser takes an overflowing
  // number but not the null the writer emits for it.
  EXPECT_FALSE(parse(inf.to_json()).has_value());
}

// Missing fields keep their defaults, and unknown keys are ignored even when repeated or nested.
// An integer is taken for the ratio, and an escaped key is matched after unescaping.
TEST(StorageOptions, ReadsValidFiles) {
  StorageOptions only_disk;
  only_disk.disk_first = true;
  StorageOptions ratio;
  ratio.compact_dead_ratio = 5.0;
  StorageOptions huge_ratio;
  huge_ratio.compact_dead_ratio = std::numeric_limits<double>::infinity();
  StorageOptions minus_zero_bytes;
  // Set explicitly because the default is 4194304, so this case shows "-0" reads as 0.
  minus_zero_bytes.compact_min_bytes = 0;
  StorageOptions escaped;
  escaped.compress = false;
  struct Case {
    const char* text;
    StorageOptions want;
  } cases[] = {
      {"{\"disk_first\":true}", only_disk},
      {" \t\r\n{ \"disk_first\" : true } \n", only_disk},
      {"{}", StorageOptions{}},
      {"{\"disk_first\":true,\"extra\":{\"nested\":[1,2,{\"x\":null}],\"s\":\"\\u00e9\\ud83d\\ude00\"}}",
       only_disk},
      {"{\"extra\":1,\"extra\":2}", StorageOptions{}},
      {"{\"Disk_First\":true}", StorageOptions{}},  // keys are case-sensitive: ignored
      {"{\"compact_dead_ratio\":5}", ratio},
      {"{\"compact_dead_ratio\":5e0}", ratio},
      {"{\"compact_dead_ratio\":1e400}", huge_ratio},
      {"{\"compact_min_bytes\":-0}", minus_zero_bytes},
      {"{\"compr\\u0065ss\":false}", escaped},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // The streamed message is evaluated only when the assertion fails, so r.error() is called only
    // when there is an error.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(StorageOptions, RefusesInvalidFiles) {
  // Unlike unknown keys, a known field given twice is refused. Numbers must also be valid JSON (no
  // ".5" or "01"), and the byte count must be a non-negative integer without fraction or exponent
  // that fits 64 bits.
  const char* cases[] = {
      "",
      "   ",
      "null",
      "[]",
      "{\"disk_first\":true} x",
      "{\"disk_first\":true}{}",
      "{\"disk_first\":1}",
      "{\"disk_first\":null}",
      "{\"disk_first\":\"true\"}",
      "{\"disk_first\":true,\"disk_first\":true}",
      "{\"compress\":false,\"compress\":false}",
      "{\"compact_min_bytes\":-1}",
      "{\"compact_min_bytes\":1.5}",
      "{\"compact_min_bytes\":1.0}",
      "{\"compact_min_bytes\":1e6}",
      "{\"compact_min_bytes\":18446744073709551616}",
      "{\"compact_min_bytes\":\"5\"}",
      "{\"compact_dead_ratio\":\"0.5\"}",
      "{\"compact_dead_ratio\":null}",
      "{\"compact_dead_ratio\":.5}",
      "{\"compact_dead_ratio\":01}",
      "{\"disk_first\":true,}",
      "{\"disk_first\" true}",
      "{\"extra\":[1,}",
      "{\"extra\":\"\\x\"}",
      "{\"extra\":\"\\ud800\"}",
      "{\"extra\":\"tab\there\"}",
      "{\"extra\":\"\xff\"}",
      "{\"disk_first\":tru}",
  };
  for (const char* c : cases) {
    auto r = parse(c);
    EXPECT_FALSE(r.has_value()) << c;
    // EXPECT_FALSE does not stop the loop, so the error is only read when parsing did fail.
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Json);
    }
  }
  // What each refusal names.
  struct Text {
    const char* text;
    const char* error;
  } texts[] = {
      {"{\"disk_first\":true,\"disk_first\":true}", "duplicate field `disk_first`"},
      {"{\"compress\":1}", "invalid type for field `compress`: expected a boolean"},
      {"{\"compact_min_bytes\":1.0}",
       "invalid type for field `compact_min_bytes`: expected an unsigned 64-bit integer"},
      {"[]", "invalid type: expected an object"},
      {"{\"disk_first\":tru}", "expected ident at line 1 column 18"},
  };
  for (const auto& t : texts) {
    auto r = parse(t.text);
    ASSERT_FALSE(r.has_value()) << t.text;
    EXPECT_EQ(r.error().text(), t.error) << t.text;
  }
  // Deep nesting in an ignored value is refused, not followed down the stack.
  std::string deep = "{\"extra\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse(deep).has_value());
}

// A null pointer stands for an unset variable. Only "true", "on" and "1" in any case count as set,
// and "yes", "01", "1 " and "" do not. compress is the inverse of that test, and auto_compact
// turns off only for "off", "false" or "0".
TEST(StorageOptions, EnvironmentRules) {
  using namespace storage_options;
  struct BoolCase {
    const char* value;
    bool disk_first, compress, auto_compact;
  } bools[] = {
      {nullptr, false, true, true},
      {"TRUE", true, false, true},
      {"true", true, false, true},
      {"On", true, false, true},
      {"1", true, false, true},
      {"yes", false, true, true},
      {"01", false, true, true},
      {"1 ", false, true, true},
      {"", false, true, true},
      {"OFF", false, true, false},
      {"False", false, true, false},
      {"0", false, true, false},
      {"no", false, true, true},
      {"\xff", false, true, true},  // not UTF-8: unset
  };
  for (const auto& c : bools) {
    const std::string shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(parse_disk_first(c.value), c.disk_first) << shown;
    EXPECT_EQ(parse_compress(c.value), c.compress) << shown;
    EXPECT_EQ(parse_auto_compact(c.value), c.auto_compact) << shown;
  }

  // Only decimal digits with at most one leading '+' are taken, leading zeros included, up to
  // UINT64_MAX. Anything else falls back to 4194304, including UINT64_MAX + 1, spaces, hex and
  // exponents.
  struct BytesCase {
    const char* value;
    std::uint64_t want;
  } sizes[] = {
      {nullptr, 4194304}, {"+100", 100}, {"100", 100}, {"0", 0}, {"007", 7},
      {"18446744073709551615", UINT64_MAX}, {"-1", 4194304}, {"1e6", 4194304}, {" 5", 4194304},
      {"5 ", 4194304}, {"18446744073709551616", 4194304}, {"+", 4194304}, {"", 4194304},
      {"++1", 4194304}, {"0x10", 4194304},
  };
  for (const auto& c : sizes) {
    EXPECT_EQ(parse_compact_min_bytes(c.value), c.want) << (c.value ? c.value : "(unset)");
  }

  // Only ratios strictly between 0 and 1 are kept, so 0, 1 and 1.5 fall back to 0.5. A leading '+'
  // or '.' and an exponent are accepted, while nan, inf, hex floats, spaces, a comma and the
  // underflowing 1e-400 fall back.
  struct RatioCase {
    const char* value;
    double want;
  } ratios[] = {
      {nullptr, 0.5}, {"0.25", 0.25}, {"5e-1", 0.5}, {"+0.75", 0.75}, {".1", 0.1}, {"2.5E-1", 0.25},
      {"0", 0.5},     {"1", 0.5},     {"1.5", 0.5},  {"-0.3", 0.5},  {"nan", 0.5}, {"inf", 0.5},
      {"-inf", 0.5},  {" 0.2", 0.5},  {"0.2 ", 0.5}, {"0,2", 0.5},   {"1e-400", 0.5}, {"", 0.5},
      {"0x0.1p0", 0.5}, {"1e", 0.5}, {".", 0.5},
  };
  for (const auto& c : ratios) {
    EXPECT_EQ(parse_compact_dead_ratio(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

// Runs `body` in a forked child and returns what it printed.
std::string in_child(const std::function<std::string()>& body) {
  // The parent closes its copy of the write end before reading. Otherwise read would never see end
  // of file and the loop would block after the child exits.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = test::fork_alone();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    // A short write makes the child exit 1, which fails the check on the exit status below. _exit
    // keeps the child from running the test program's exit handlers.
    const ssize_t w = ::write(fds[1], out.data(), out.size());
    ::_exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// The stream has no boolalpha, so the flags print as 0 or 1, and the ratio prints with default
// precision, e.g. 0.25 as "0.25".
std::string describe(const StorageOptions& o) {
  std::ostringstream s;
  s << o.disk_first << ' ' << o.compress << ' ' << o.auto_compact << ' ' << o.compact_min_bytes << ' '
    << o.compact_dead_ratio;
  return s.str();
}

// All five are unset before each body, so the test runner's own environment cannot leak into the
// results.
const char* kVars[] = {"HALDEN_DISK_FIRST", "HALDEN_DISK_UNCOMPRESSED", "HALDEN_AUTO_COMPACT",
                       "HALDEN_COMPACT_MIN_BYTES", "HALDEN_COMPACT_DEAD_RATIO"};

// Runs `body` in a new run of the test program, where no earlier test has
// read the environment yet (a forked child would inherit what the readers
// already hold), and checks what it returns.
void expect_fresh_process_gives(std::string (*body)(), const std::string& want) {
  // The body returns an empty string when the values match and a message naming both otherwise.
  test::expect_in_fresh_process([&]() -> std::string {
    const std::string got = body();
    return got == want ? std::string() : "got \"" + got + "\", want \"" + want + "\"";
  });
}

TEST(StorageOptions, EnvironmentIsReadOncePerProcess) {
  expect_fresh_process_gives([]() -> std::string {
    for (const char* v : kVars) ::unsetenv(v);
    ::setenv("HALDEN_DISK_FIRST", "on", 1);
    ::setenv("HALDEN_DISK_UNCOMPRESSED", "1", 1);
    ::setenv("HALDEN_AUTO_COMPACT", "off", 1);
    ::setenv("HALDEN_COMPACT_MIN_BYTES", "+100", 1);
    ::setenv("HALDEN_COMPACT_DEAD_RATIO", "0.25", 1);
    // "on", "1" for uncompressed, "off", "+100" and "0.25" give "1 0 0 100 0.25". The two later
    // reads repeat it after the variables change to "garbage" and are then unset, so the values
    // are cached.
    const std::string first = describe(StorageOptions::from_environment());
    for (const char* v : kVars) ::setenv(v, "garbage", 1);
    const std::string second = describe(StorageOptions::from_environment());
    for (const char* v : kVars) ::unsetenv(v);
    return first + " | " + second + " | " + describe(StorageOptions::from_environment());
  }, "1 0 0 100 0.25 | 1 0 0 100 0.25 | 1 0 0 100 0.25");
}

TEST(StorageOptions, EachVariableIsReadOnFirstUse) {
  // A reader not yet called sees the environment as it is at its first call.
  expect_fresh_process_gives([]() -> std::string {
    for (const char* v : kVars) ::unsetenv(v);
    // Reading disk_first before setenv leaves it 0, while the ratio, first read after setenv, sees
    // 0.75: each variable is cached on its own.
    const bool disk_first = btree_storage::default_disk_first();
    ::setenv("HALDEN_DISK_FIRST", "1", 1);
    ::setenv("HALDEN_COMPACT_DEAD_RATIO", "0.75", 1);
    std::ostringstream s;
    s << disk_first << ' ' << btree_storage::default_disk_first() << ' '
      << btree_storage::default_compact_dead_ratio();
    return s.str();
  }, "0 0 0.75");
}

TEST(StorageOptions, UnsetEnvironmentGivesTheFixedDefaults) {
  // Run in a forked child so that the unsetenv calls leave the test program's environment as it
  // was.
  const std::string out = in_child([] {
    for (const char* v : kVars) ::unsetenv(v);
    return describe(StorageOptions::from_environment());
  });
  EXPECT_EQ(out, describe(StorageOptions{}));
}

}  // namespace
}  // namespace halden
