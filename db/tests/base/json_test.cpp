/*
 * Tests for the `Json` value and the `json` functions around it: parsing, compact and pretty
 * writing, number text, equality, error messages, duplicate-key reporting, JSON Pointer lookup and
 * typed field reads. Parsed numbers keep their spelling, so writing reproduces the input, while
 * numbers built from C++ values get one canonical text. Objects keep insertion order, replace a
 * repeated key in place, and on removal move the last member into the freed slot. `share()` gives
 * a copy whose storage is shared until a mutable access detaches it, and the later tests check
 * that copy-on-write from both sides, across threads, and when a value is assigned from a part of
 * itself.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

using test::parse_json;

// Every text is already compact and in the writer's form, so parse-then-write must return it byte
// for byte, including number spellings such as `1.50`, `1E2`, `-0` and `1e400` that a double could
// not reproduce.
TEST(JsonTest, RoundTripsCompactText) {
  const char* texts[] = {
      "null", "true", "false", "0", "-1", "1.5", "\"\"", "[]", "{}",
      R"({"b":1,"a":[true,"x"],"c":{"d":null}})",
      R"(["a\"b\\c\n\t\r\b\f\u0001\u001f"])",
      R"("é€𝄞")",
      "[1.50,1E2,-0,1e400,-1e400,18446744073709551616,0.1,1e-7]",
  };
  for (const char* t : texts) EXPECT_EQ(json::write(parse_json(t)), t);
}

TEST(JsonTest, AcceptsWhiteSpaceAndEscapesAndWritesThemCanonically) {
  // Covers all four whitespace characters, the `\/` escape and a surrogate pair; the expected
  // output shows the writer emits raw UTF-8 and does not escape `/`.
  Json v = parse_json(" {\n\t\"a\" : [ 1 , 2 ] ,\r\"\\u00e9\\/\" : \"\\ud834\\udd1e\" } ");
  EXPECT_EQ(json::write(v), "{\"a\":[1,2],\"é/\":\"𝄞\"}");
}

// One row per numeric text; an empty optional means that accessor must refuse the value.
struct NumberCase {
  const char* text;
  bool integer;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
  double f64;
};

// The integer kind follows the text's grammar, not its value: `10.0` is not an integer while `-0`
// is one. `9223372036854775808` fits `u64` but not `i64`, and `18446744073709551616` fits neither
// yet stays an integer. `as_f64` rounds, so `18446744073709551615` reads as 2^64.
TEST(JsonTest, NumbersKeepTheirTextAndKind) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {"0", true, 0, 0, 0.0},
      {"-0", true, 0, 0, 0.0},
      {"10", true, 10, 10, 10.0},
      {"10.0", false, std::nullopt, std::nullopt, 10.0},
      {"-1.0", false, std::nullopt, std::nullopt, -1.0},
      {"1.50", false, std::nullopt, std::nullopt, 1.5},
      {"1E2", false, std::nullopt, std::nullopt, 100.0},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min(), std::nullopt,
       -9223372036854775808.0},
      {"9223372036854775808", true, std::nullopt, 9223372036854775808ull, 9223372036854775808.0},
      {"18446744073709551615", true, std::nullopt, 18446744073709551615ull, 18446744073709551616.0},
      {"18446744073709551616", true, std::nullopt, std::nullopt, 18446744073709551616.0},
      {"-9223372036854775809", true, std::nullopt, std::nullopt, -9223372036854775808.0},
      {"1e400", false, std::nullopt, std::nullopt, inf},
      {"-1e400", false, std::nullopt, std::nullopt, -inf},
      {"1e-400", false, std::nullopt, std::nullopt, 0.0},
      {"123456789012345678901234567890e-10", false, std::nullopt, std::nullopt, 1.2345678901234568e19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json n = parse_json(c.text);
    ASSERT_TRUE(n.is_number());
    EXPECT_EQ(n.is_integer(), c.integer);
    EXPECT_EQ(n.as_i64(), c.i64);
    EXPECT_EQ(n.as_u64(), c.u64);
    EXPECT_EQ(n.as_f64(), c.f64);
    // Whatever the kind, the text handed back is exactly the input.
    EXPECT_EQ(n.number_text(), c.text);
  }
}

// Doubles are written with a fractional part (`2.0`), in the shortest digits that read back the
// same (`0.30000000000000004`), and large ones with an `e+` exponent. NaN and infinity become
// null. A parsed number keeps text only when it differs from that canonical form: `2.0` and `0.1`
// do not, `2.00` does.
TEST(JsonTest, ProducedNumbersHaveCanonicalText) {
  EXPECT_EQ(json::write(Json(2.0)), "2.0");
  EXPECT_EQ(json::write(Json(-0.0)), "-0.0");
  EXPECT_EQ(json::write(Json(0.1 + 0.2)), "0.30000000000000004");
  EXPECT_EQ(json::write(Json(1e21)), "1e+21");
  EXPECT_EQ(json::write(Json(std::int64_t{-42})), "-42");
  EXPECT_EQ(json::write(Json(std::uint64_t{18446744073709551615ull})), "18446744073709551615");
  EXPECT_TRUE(Json(std::nan("")).is_null());
  EXPECT_TRUE(Json(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_FALSE(parse_json("2.0").has_number_text());
  EXPECT_FALSE(parse_json("0.1").has_number_text());
  EXPECT_TRUE(parse_json("2.00").has_number_text());
}

// Equality compares number texts rather than values: `1` and `1.0`, `-0` and `0`, `1E2` and
// `100.0` differ. `parse_json("1.0")` equals `Json(1.0)` because both have the text `1.0`.
TEST(JsonTest, NumberEqualityComparesTexts) {
  struct Case {
    Json a, b;
    bool equal;
  };
  const Case cases[] = {
      {parse_json("1"), Json(1), true},
      {parse_json("1"), parse_json("1.0"), false},
      {parse_json("1.0"), Json(1.0), true},
      {parse_json("1.5"), parse_json("1.50"), false},
      {parse_json("1.50"), parse_json("1.50"), true},
      {parse_json("-0"), parse_json("0"), false},
      {Json(-0.0), Json(0.0), false},
      {parse_json("1E2"), parse_json("100.0"), false},
      {parse_json("9223372036854775808"), Json(std::uint64_t{9223372036854775808ull}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << json::write(c.a) << " vs " << json::write(c.b);
  }
}

TEST(JsonTest, NumberFromTextValidatesGrammar) {
  // The whole string must match the JSON number grammar, so a trailing blank, a leading zero, a
  // plus sign or hex digits are each refused.
  for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "1e+", "+1", "0x10", "1 "}) {
    auto r = Json::number_from_text(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    // Guards the `error()` call so a wrongly accepted text fails only the check above.
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Json);
    }
  }
  // A valid text is stored with its spelling unchanged.
  EXPECT_EQ(Json::number_from_text("-12.5e3")->number_text(), "-12.5e3");
}

// Columns count from 1 and name where reading stopped. In `{"a":1,}` column 8 is the closing brace
// that follows the comma. In `01` the value `0` is complete, so the `1` at column 2 is reported as
// trailing characters.
TEST(JsonTest, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "json error: EOF while parsing a value at line 1 column 1"},
      {"nul", "json error: EOF while parsing a value at line 1 column 4"},
      {"{\"a\":1,}", "json error: trailing comma at line 1 column 8"},
      {"[1,]", "json error: trailing comma at line 1 column 4"},
      {"[1 2]", "json error: expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "json error: expected `:` at line 1 column 6"},
      {"{1:2}", "json error: key must be a string at line 1 column 2"},
      {"{\n  \"a\": tru\n}", "json error: expected ident at line 2 column 11"},
      {"[1]x", "json error: trailing characters at line 1 column 4"},
      {"\"abc", "json error: EOF while parsing a string at line 1 column 5"},
      {"\"a\nb\"", "json error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "json error: invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "json error: lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "json error: lone trailing surrogate in hex escape at line 1 column 8"},
      {"01", "json error: trailing characters at line 1 column 2"},
      {"-x", "json error: invalid number at line 1 column 2"},
      {"1.e5", "json error: invalid number at line 1 column 3"},
      {"'a'", "json error: expected value at line 1 column 1"},
      {"\"\xff\"", "json error: invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "json error: invalid UTF-8 in string at line 1 column 2"},
      {"{\"a\":1", "json error: EOF while parsing an object at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
}

TEST(JsonTest, NestingBeyondTheLimitIsRefusedNotOverflowed) {
  // Exactly `kMaxDepth` nested arrays must still parse.
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  // 100000 open brackets must fail with the depth error rather than exhaust the stack.
  std::string deep(100000, '[');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("recursion limit exceeded"), std::string::npos);
  std::string objs;
  // Builds `kMaxDepth + 1` nested opening objects, one level past the accepted depth.
  for (int i = 0; i <= json::kMaxDepth; ++i) objs += "{\"a\":";
  EXPECT_FALSE(json::parse(objs + "1").has_value());
}

TEST(JsonTest, DuplicateKeyReplacesValueInEarlierPosition) {
  // The last value wins but keeps the position of the first occurrence, so `a` stays ahead of `b`
  // with value 3.
  EXPECT_EQ(json::write(parse_json(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

// Each repeat after the first gives one entry, so three `a` give two. In the third case `k` under
// `/x/1` is reported while the first `x` is read, the repeated `x` when its key is read, and `q`
// afterwards inside the second value. The key `a/b~` appears in its pointer as `a~1b~0`.
TEST(JsonTest, DuplicateKeysAreReportedWhereTheyRepeat) {
  using D = json::DuplicateKey;
  struct Case {
    const char* text;
    std::vector<D> want;
  } cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2,"a":3})", {{"", "a"}, {"", "a"}}},
      // In text order; the object is named by its JSON Pointer, with "~" and
      // "/" of keys escaped, and keys compared unescaped.
      {R"({"x":[0,{"k":1,"k":2}],"x":{"a/b~":{"q":0,"q":1}}})",
       {{"/x/1", "k"}, {"", "x"}, {"/x/a~1b~0", "q"}}},
      {R"([{"":1,"":2}])", {{"/0", ""}}},
  };
  for (const auto& c : cases) {
    std::vector<D> got;
    auto v = json::parse(c.text, {.duplicates = &got});
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
    // Recording duplicates must not change the value that parsing yields.
    EXPECT_EQ(*v, parse_json(c.text)) << c.text;  // the reading is unchanged
  }
}

// Removing `x` moves the last member `w` into its slot, so the order becomes w, y, z. `remove`
// returns the removed value, or nothing for a missing key. `operator[]` with a new key appends it
// at the end.
TEST(JsonTest, ObjectsKeepInsertionOrderAndRemoveMovesLastKey) {
  Json o = Json::object();
  o.set("x", 1);
  o.set("y", 2);
  o.set("z", 3);
  o.set("w", 4);
  o.set("y", 20);  // existing key keeps its place
  EXPECT_EQ(json::write(o), R"({"x":1,"y":20,"z":3,"w":4})");
  EXPECT_EQ(o.as_object().remove("x"), Json(1));
  EXPECT_EQ(json::write(o), R"({"w":4,"y":20,"z":3})");
  EXPECT_FALSE(o.as_object().remove("nope").has_value());
  o["new"] = "v";
  EXPECT_EQ(json::write(o), R"({"w":4,"y":20,"z":3,"new":"v"})");
  // Equality ignores member order.
  EXPECT_EQ(o, parse_json(R"({"new":"v","z":3,"y":20,"w":4})"));
  EXPECT_NE(o, parse_json(R"({"new":"v","z":3,"y":20,"w":5})"));
}

TEST(JsonTest, WideObjectsStayCorrectThroughInsertsAndRemovals) {
  Json o = Json::object();
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back("key" + std::to_string(i));
    o.set(keys.back(), i);
    // `i / 2` is never above `i`, so the looked-up key is always already inserted.
    ASSERT_NE(o.get(keys[static_cast<std::size_t>(i) / 2]), nullptr);  // lookups build the index mid-way
  }
  // Removes keys 0, 3, ..., 297: 100 keys, leaving 200.
  for (int i = 0; i < 300; i += 3) ASSERT_TRUE(o.as_object().remove(keys[static_cast<std::size_t>(i)]));
  for (int i = 0; i < 300; ++i) {
    const Json* v = o.get(keys[static_cast<std::size_t>(i)]);
    if (i % 3 == 0) {
      EXPECT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(v->as_i64(), i);
    }
  }
  Json copy = o;  // the copy builds its own index
  EXPECT_EQ(copy, o);
  EXPECT_EQ(copy.get("key1")->as_i64(), 1);
  // A moved object takes its index along, and it stays right through changes.
  JsonObject moved(std::move(o.as_object()));
  moved.set("key1", Json(-1));
  ASSERT_TRUE(moved.remove("key2"));
  moved.set("added", Json(7));
  EXPECT_EQ(moved.find("key1")->as_i64(), -1);
  EXPECT_EQ(moved.find("key2"), nullptr);
  EXPECT_EQ(moved.find("added")->as_i64(), 7);
  EXPECT_EQ(moved.find("key299")->as_i64(), 299);
  // `moved` lost `key2` and gained `added`, so 200 - 1 + 1 equals the copy's 200 members.
  EXPECT_EQ(moved.size(), copy.as_object().size());
}

// Eight threads look up all 64 keys of one const object at once; the wide-object test shows
// lookups can build an index, and every lookup here must still find the right value.
TEST(JsonTest, ConcurrentReadersOfASharedWideObjectAgree) {
  Json o = Json::object();
  for (int i = 0; i < 64; ++i) o.set("k" + std::to_string(i), i);
  // The object is moved into a pointer to const, so the threads can only read it.
  auto shared = std::make_shared<const Json>(std::move(o));
  std::vector<std::thread> threads;
  std::atomic<int> misses{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 64; ++i) {
        const Json* v = shared->get("k" + std::to_string(i));
        if (v == nullptr || v->as_i64() != i) ++misses;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST(JsonTest, StringsInlineAndOnTheHeapCopyAndCompare) {
  // Lengths on both sides of 22 exercise the inline and the heap storage that the test name refers
  // to, through copy, move and comparison.
  for (std::size_t len : {0u, 1u, 21u, 22u, 23u, 200u}) {
    std::string s(len, 'q');
    Json a(s);
    Json b = a;
    Json c = std::move(b);
    EXPECT_EQ(a.as_string(), s);
    EXPECT_EQ(c.as_string(), s);
    EXPECT_EQ(a, c);
    // A moved-from `Json` is left null.
    EXPECT_TRUE(b.is_null());
    // A string one byte longer must compare unequal.
    c = Json(std::string(len + 1, 'q'));
    EXPECT_NE(a, c);
  }
  // Strings are byte strings: an embedded NUL survives.
  Json z(std::string_view("a\0b", 3));
  EXPECT_EQ(z.as_string().size(), 3u);
  EXPECT_EQ(json::write(z), "\"a\\u0000b\"");
}

TEST(JsonTest, WriterReplacesBytesThatAreNotUtf8) {
  // Values built from damaged stored bytes may hold such bytes; the writer
  // must still produce valid JSON.
  struct Case {
    std::string_view in;
    const char* out;
  };
  // Each bad sequence becomes U+FFFD (`EF BF BD`): a stray `FF`, a truncated two-byte lead, and a
  // stray continuation byte after a valid three-byte character each give one. A surrogate encoded
  // in three bytes gives one per byte.
  const Case cases[] = {
      {"ok \xC3\xA9", "\"ok \xC3\xA9\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x82\xAC\x80", "\"\xE2\x82\xAC\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string text = json::write(Json(c.in));
    EXPECT_EQ(text, c.out);
    // Whatever the input bytes, the output must parse again.
    EXPECT_TRUE(json::parse(text).has_value());
  }
}

TEST(JsonTest, PointerFollowsRfc6901) {
  // Keys hold the characters that pointer syntax treats specially (`/`, `~`) and some it does not,
  // so only `~1` and `~0` are unescaped.
  Json doc = parse_json(R"({"foo":["bar","baz"],"":0,"a/b":1,"c%d":2,"e^f":3,"g|h":4,"i\\j":5,
                        "k\"l":6," ":7,"m~n":8,"o":{"p":[10,{"q":11}]}})");
  struct Case {
    const char* ptr;
    const char* expected;  // nullptr: nothing there
  };
  // `/` names the empty key. An index that has a leading zero, is past the end or is `-`, a
  // pointer without a leading slash, and the unknown escape `~2` all find nothing.
  const Case cases[] = {
      {"", nullptr}, {"/foo", R"(["bar","baz"])"}, {"/foo/0", "\"bar\""}, {"/", "0"},
      {"/a~1b", "1"}, {"/c%d", "2"}, {"/e^f", "3"}, {"/g|h", "4"}, {"/i\\j", "5"},
      {"/k\"l", "6"}, {"/ ", "7"}, {"/m~0n", "8"}, {"/o/p/1/q", "11"},
      {"/foo/2", nullptr}, {"/foo/01", nullptr}, {"/foo/-", nullptr}, {"foo", nullptr},
      {"/m~2n", nullptr}, {"/o/p/0/x", nullptr}, {"/missing", nullptr},
  };
  for (const auto& c : cases) {
    const Json* v = doc.pointer(c.ptr);
    // The empty pointer must return the document itself, checked by address.
    if (std::string_view(c.ptr).empty()) {
      EXPECT_EQ(v, &doc);
    } else if (c.expected == nullptr) {
      EXPECT_EQ(v, nullptr) << c.ptr;
    } else {
      ASSERT_NE(v, nullptr) << c.ptr;
      EXPECT_EQ(json::write(*v), c.expected) << c.ptr;
    }
  }
}

TEST(JsonTest, PrettyWriterUsesTwoSpacesAndColonBlank) {
  Json v = parse_json(R"({"format_version":1,"segments":[],"x":{},"y":[1,{"z":true}]})");
  // Indentation is two spaces per level, members are separated by `: `, and empty arrays and
  // objects stay on one line.
  EXPECT_EQ(json::write_pretty(v),
            "{\n  \"format_version\": 1,\n  \"segments\": [],\n  \"x\": {},\n  \"y\": [\n    1,\n"
            "    {\n      \"z\": true\n    }\n  ]\n}");
  // A scalar is written as in compact form.
  EXPECT_EQ(json::write_pretty(Json(5)), "5");
}

// `field_*` return an error naming the field, either missing or of the wrong type; `get_*` return
// only an empty optional. An integer reads as a double (`count` gives 3.0), but 0.5 does not read
// as an integer.
TEST(JsonTest, TypedFieldReading) {
  Json rec = parse_json(R"({"name":"ix","count":3,"neg":-1,"ratio":0.5,"on":true,"list":[1],"obj":{}})");
  EXPECT_EQ(json::field_string(rec, "name").value(), "ix");
  EXPECT_EQ(json::field_u64(rec, "count").value(), 3u);
  EXPECT_EQ(json::field_i64(rec, "neg").value(), -1);
  EXPECT_EQ(json::field_f64(rec, "ratio").value(), 0.5);
  EXPECT_TRUE(json::field_bool(rec, "on").value());
  EXPECT_EQ(json::field_array(rec, "list").value()->size(), 1u);
  EXPECT_TRUE(json::field_object(rec, "obj").has_value());
  EXPECT_EQ(json::field_string(rec, "nope").error().to_string(), "json error: missing field `nope`");
  EXPECT_EQ(json::field_u64(rec, "neg").error().to_string(),
            "json error: invalid type for field `neg`: expected an unsigned 64-bit integer");
  EXPECT_EQ(json::field_i64(rec, "ratio").error().to_string(),
            "json error: invalid type for field `ratio`: expected a signed 64-bit integer");
  EXPECT_EQ(rec.get_string("name"), "ix");
  EXPECT_EQ(rec.get_i64("ratio"), std::nullopt);
  EXPECT_EQ(rec.get_f64("count"), 3.0);
}

TEST(JsonTest, CopyIsDeepAndIndependent) {
  // The heap-length string and the spelled number `1.50` must both survive in `a` after `b` is
  // changed.
  Json a = parse_json(R"({"arr":[1,{"s":"a long string that lives on the heap"}],"n":1.50})");
  Json b = a;
  b.get("arr")->as_array()[1].set("s", "changed");
  b.set("n", 2);
  EXPECT_EQ(json::write(a), R"({"arr":[1,{"s":"a long string that lives on the heap"}],"n":1.50})");
  EXPECT_EQ(json::write(b), R"({"arr":[1,{"s":"changed"}],"n":2})");
}

// `share()` copies cheaply; each change below takes a different mutable path and must detach only
// the changed value. In the `remove` case the last member `n` moves into the freed first slot,
// giving `n` before `o`. In the move-out case the moved-from `q` is left null.
TEST(JsonTest, ASharedCopyReadsLikeACopyAndChangesAloneWhatItChanges) {
  const char* kText =
      R"({"arr":[1,{"s":"a long string that lives on the heap"}],"o":{"p":{"q":[2]}},"n":1.50})";
  // Each change goes through another mutable access; the other copy, and a
  // deep copy taken before, keep the original text.
  const struct {
    const char* name;
    void (*change)(Json&);
    const char* after;
  } cases[] = {
      {"set at the top", [](Json& v) { v.set("n", 2); },
       R"({"arr":[1,{"s":"a long string that lives on the heap"}],"o":{"p":{"q":[2]}},"n":2})"},
      {"set two levels down",
       [](Json& v) { v.get("arr")->as_array()[1].set("s", "changed"); },
       R"({"arr":[1,{"s":"changed"}],"o":{"p":{"q":[2]}},"n":1.50})"},
      {"push through a pointer",
       [](Json& v) { v.pointer("/o/p/q")->push_back(3); },
       R"({"arr":[1,{"s":"a long string that lives on the heap"}],"o":{"p":{"q":[2,3]}},"n":1.50})"},
      {"operator[] adds",
       [](Json& v) { v["o"]["p"]["r"] = Json("x"); },
       R"({"arr":[1,{"s":"a long string that lives on the heap"}],"o":{"p":{"q":[2],"r":"x"}},"n":1.50})"},
      {"remove",
       [](Json& v) { (void)v.as_object().remove("arr"); },
       R"({"n":1.50,"o":{"p":{"q":[2]}}})"},
      {"move a part out",
       [](Json& v) { Json taken = std::move(v.get("o")->as_object().find("p")->as_object()["q"]); },
       R"({"arr":[1,{"s":"a long string that lives on the heap"}],"o":{"p":{"q":null}},"n":1.50})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs each change once on the share and once on the original, since detaching must work from
    // either holder.
    for (const bool change_the_share : {true, false}) {
      Json original = parse_json(kText);
      Json shared = original.share();
      // A deep copy taken before the change must also keep the original text.
      const Json deep = original;
      EXPECT_EQ(shared, original);
      Json& changed = change_the_share ? shared : original;
      const Json& kept = change_the_share ? original : shared;
      c.change(changed);
      EXPECT_EQ(json::write(changed), c.after);
      EXPECT_EQ(json::write(kept), kText);
      EXPECT_EQ(json::write(deep), kText);
    }
  }
}

// Only the level that `share()` was called on counts as shared; its members do not. Once the share
// is destroyed the value is single-owned again.
TEST(JsonTest, IsSharedWhileAnotherValueHoldsThePart) {
  Json original = parse_json(R"({"a":[1],"s":"a long string that lives on the heap","n":1})");
  const Json& read = original;
  EXPECT_FALSE(read.is_shared());
  {
    const Json shared = original.share();
    EXPECT_TRUE(read.is_shared());
    EXPECT_TRUE(shared.is_shared());
    EXPECT_FALSE(read.get("a")->is_shared());  // only the top level is counted twice
  }
  EXPECT_FALSE(read.is_shared());
  const Json part = read.get("a")->share();
  const Json text = read.get("s")->share();
  EXPECT_TRUE(read.get("a")->is_shared());
  EXPECT_TRUE(read.get("s")->is_shared());
  // `n` was never shared, so it stays unshared.
  EXPECT_FALSE(read.get("n")->is_shared());
  original.get("a")->push_back(2);  // a mutable access gives it its own
  EXPECT_FALSE(read.get("a")->is_shared());
  // After the mutable access detached the original's array, `part` is the only holder of the old
  // one and reads `[1]`.
  EXPECT_FALSE(part.is_shared());
  EXPECT_EQ(json::write(part), "[1]");
}

// A part shared out of a document must stay readable and changeable after that document is
// destroyed.
TEST(JsonTest, ASharedPartOutlivesItsFirstOwner) {
  Json shared;
  {
    const Json original =
        parse_json(R"({"a":["a long string that lives on the heap",{"b":[1.50]}]})");
    shared = original.get("a")->share();
    Json again = shared.share();
    EXPECT_EQ(again, shared);
  }
  EXPECT_EQ(json::write(shared), R"(["a long string that lives on the heap",{"b":[1.50]}])");
  shared.as_array()[1]["b"].push_back(2);
  EXPECT_EQ(json::write(shared), R"(["a long string that lives on the heap",{"b":[1.50,2]}])");
}

// Eight threads each share the same const document twice and change one copy. The other copy must
// keep the source text, the changed inner array must grow from 2 to exactly 3 elements, and the
// source must end unchanged.
TEST(JsonTest, ThreadsShareAndChangeCopiesOfOneConstantDocument) {
  const auto source = std::make_shared<const Json>(
      parse_json(R"({"a":{"b":["a long string that lives on the heap",[1,2]]},"c":3})"));
  const std::string text = json::write(*source);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Json mine = source->share();
        Json other = mine.share();
        mine["a"]["b"].as_array()[1].push_back(t);
        if (json::write(other) != text) ++wrong;
        if (mine.get("a")->get("b")->as_array()[1].size() != 3) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(json::write(*source), text);
}

// The assigned value lives inside the target, so it must be kept, whether moved or copied, while
// the target's old contents are released; the last block does the same on `JsonObject`.
TEST(JsonTest, AssigningFromAPartOfItselfKeepsThePart) {
  const char* kText = R"({"a":{"b":["a long string that lives on the heap",{"c":1.50}],"d":2}})";
  {
    Json v = parse_json(kText);
    v = std::move(*v.get("a"));
    EXPECT_EQ(json::write(v), R"({"b":["a long string that lives on the heap",{"c":1.50}],"d":2})");
    v = std::move(v.get("b")->as_array()[0]);
    EXPECT_EQ(v.as_string(), "a long string that lives on the heap");
  }
  {
    Json v = parse_json(kText);
    v = *v.get("a");  // copy
    EXPECT_EQ(json::write(v), R"({"b":["a long string that lives on the heap",{"c":1.50}],"d":2})");
  }
  {
    Json v = parse_json(kText);
    JsonObject& outer = v.as_object();
    outer = std::move(outer.find("a")->as_object());
    EXPECT_EQ(json::write(v), R"({"b":["a long string that lives on the heap",{"c":1.50}],"d":2})");
    // Copy-assigns an object from one nested inside itself; only `{"c":1.50}` may remain.
    outer = outer.find("b")->as_array()[1].as_object();  // copy
    EXPECT_EQ(json::write(v), R"({"c":1.50})");
  }
}

}  // namespace
}  // namespace halden
