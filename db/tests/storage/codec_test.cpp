// Tests of the stored document encoding: byte-exact layouts, number typing,
// decoding of foreign forms (JSON text, decimals, extensions), damaged bytes,
// field extraction, raw navigation, random round trips and a fixed-seed fuzz
// run over mutated payloads.
#include "storage/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

using test::from_hex;
using test::parse_json;
using test::to_spaced_hex;

// ---- helpers ---------------------------------------------------------------

Bytes enc(const Json& doc) {
  // Returns an empty buffer when encoding fails, after a non-fatal failure that prints the codec's
  // message. The test goes on, and any byte comparison against the result then fails as well.
  auto r = codec::encode_doc(doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : Bytes();
}

// Returns a null Json on failure, with the error text and the input's bytes in hex attached to the
// non-fatal failure. A case that expects null therefore cannot pass through a failed decode
// unnoticed, because the EXPECT itself fails.
Json dec(ByteView b) {
  auto r = codec::decode_doc(b);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string()) << " for " << to_spaced_hex(b);
  return r ? *r : Json();
}

// A payload that unexpectedly decodes yields "decoded: " and its JSON text rather than an error. A
// comparison against an expected message then fails and shows what came out. A real failure must
// be of kind Codec, and its full text (with the "codec error: " prefix) is returned.
std::string decode_error(ByteView b) {
  auto r = codec::decode_doc(b);
  if (r) return "decoded: " + json::write(*r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Codec);
  return r.error().to_string();
}

// Lists keys in the order the object holds them, so tests can pin stored order and not just
// membership.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& m : obj.as_object()) out.push_back(m.key);
  return out;
}

// Every object at every level lists its keys strictly ascending by bytes.
bool keys_sorted(const Json& v) {
  // Walks every array element and object member recursively, so a nested object out of order
  // anywhere makes the whole value fail.
  if (v.is_array()) {
    for (const Json& e : v.as_array()) {
      if (!keys_sorted(e)) return false;
    }
  } else if (v.is_object()) {
    const JsonObject& o = v.as_object();
    for (std::size_t i = 0; i < o.size(); ++i) {
      // The comparison is strict, so a repeated key also fails. std::string_view compares through
      // char_traits<char>, which orders as unsigned char, so 0xC3 sorts above 'z'.
      if (i > 0 && !(std::string_view(o.member(i - 1).key) < std::string_view(o.member(i).key))) return false;
      if (!keys_sorted(o.member(i).value)) return false;
    }
  }
  return true;
}

// A scalar document's bytes: header, entry of `type` and the payload.
Bytes scalar_doc(std::uint32_t type, const Bytes& payload) {
  // A scalar header is the word 0x20000000 with a count of zero. It is followed by one entry word
  // and its payload.
  Bytes b = from_hex("20000000");
  // The type must have its low bits clear, because the payload length is ORed into them. For
  // example, scalar_doc(0x20000000, {0x50, 0x07}) gives 20 00 00 00 20 00 00 02 50 07, the same
  // bytes the "7" case below expects.
  be::append<std::uint32_t>(b, type | static_cast<std::uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// ---- layouts ---------------------------------------------------------------

TEST(CodecTest, WorkedExampleIsByteExact) {
  // Members are set as "b" then "a", so the check at the end proves the stored order is by key,
  // not by insertion.
  Json doc = Json::object();
  doc.set("b", Json(1));
  doc.set("a", Json(JsonArray{Json(true), Json("x")}));
  Bytes b = enc(doc);
  // Object header with count 2. Then the key entries for "a" and "b" (type 1, length 1). Then the
  // value entries: the array as a container of 13 bytes and the integer as a number of 2 bytes.
  // Then the key bytes "ab", the array (header, count 2; true with no payload; a string of length
  // 1, then "x"), and last the number payload 50 01.
  EXPECT_EQ(to_spaced_hex(b),
            "40 00 00 02 10 00 00 01 10 00 00 01 50 00 00 0D 20 00 00 02 61 62 "
            "80 00 00 02 40 00 00 00 10 00 00 01 78 50 01");
  // 37 = 4 header + 16 for four entry words + 2 key bytes + 13 array bytes + 2 number bytes.
  EXPECT_EQ(b.size(), 37u);
  Json back = dec(b);
  EXPECT_EQ(keys_of(back), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back, doc);
}

TEST(CodecTest, SmallDocumentsAreByteExact) {
  struct Case {
    const char* json;
    const char* hex;
  } cases[] = {
      {"null", "20 00 00 00 00 00 00 00"},
      {"{}", "40 00 00 00"},
      {"[]", "80 00 00 00"},
      {"true", "20 00 00 00 40 00 00 00"},
      {"false", "20 00 00 00 30 00 00 00"},
      {"\"hi\"", "20 00 00 00 10 00 00 02 68 69"},
      {"7", "20 00 00 00 20 00 00 02 50 07"},
      {"[null,{}]", "80 00 00 02 00 00 00 00 50 00 00 04 40 00 00 00"},
      {"[[]]", "80 00 00 01 50 00 00 04 80 00 00 00"},
      {"{\"k\":\"\"}", "40 00 00 01 10 00 00 01 10 00 00 00 6B"},
  };
  // Scalars carry the 4-byte scalar header before their one entry word, while a top-level
  // container has no entry word. For example, "[null,{}]" is a count-2 header, a null entry with
  // no payload, a 4-byte container entry and then the empty object's header.
  for (const auto& c : cases) {
    Json doc = parse_json(c.json);
    Bytes b = enc(doc);
    EXPECT_EQ(to_spaced_hex(b), c.hex) << c.json;
    EXPECT_EQ(json::write(dec(b)), c.json);
  }
}

TEST(CodecTest, KeysAreStoredInByteOrder) {
  Json doc = Json::object();
  for (const char* k : {"b", "a", "B", "ab"}) doc.set(k, Json(k));
  Bytes b = enc(doc);
  Json back = dec(b);
  // 'B' (0x42) sorts before 'a' (0x61), and "a" comes before its extension "ab", which comes
  // before "b".
  EXPECT_EQ(keys_of(back), (std::vector<std::string>{"B", "a", "ab", "b"}));
  // Key payloads follow the 4 + 8 entry words in that order.
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 41), "Baabb");
  EXPECT_EQ(back, doc);

  // Non-ASCII bytes sort above ASCII (unsigned comparison); a prefix first.
  Json wide = parse_json(R"({"\u00e9":1,"z":2,"":3,"zz":4,"z\u0000":5})");
  // The empty key sorts first. "z" precedes "z\0", which is longer with the same prefix, and "z\0"
  // precedes "zz" because 0x00 < 'z'. The two-byte é starts with 0xC3, above every ASCII byte.
  EXPECT_EQ(keys_of(dec(enc(wide))),
            (std::vector<std::string>{"", "z", std::string("z\0", 2), "zz", "\xC3\xA9"}));

  // Keys that share their first eight bytes and more.
  Json shared = parse_json(R"({"abcdefgi":1,"abcdefgh\u00e9":2,"abcdefghij":3,"abcdefghi\u0000":4,"abcdefghi":5,"abcdefgh":6})");
  // Every key agrees through byte 7, so the order is decided at byte 8 or later. "abcdefgh" is a
  // prefix of all the others except "abcdefgi". "abcdefgh\xC3\xA9" follows "abcdefghij" because
  // 0xC3 > 'i'. "abcdefgi" is last because 'i' > 'h' at byte 7.
  EXPECT_EQ(keys_of(dec(enc(shared))),
            (std::vector<std::string>{"abcdefgh", "abcdefghi", std::string("abcdefghi\0", 10), "abcdefghij",
                                      "abcdefgh\xC3\xA9", "abcdefgi"}));
}

TEST(CodecTest, IntegerWidths) {
  struct Case {
    const char* text;
    const char* payload;
  } cases[] = {
      {"0", "00"},
      {"255", "50 FF"},
      {"256", "50 01 00"},
      {"65535", "50 FF FF"},
      {"65536", "50 00 01 00 00"},
      {"4294967295", "50 FF FF FF FF"},
      {"4294967296", "50 00 00 00 01 00 00 00 00"},
      {"18446744073709551615", "50 FF FF FF FF FF FF FF FF"},
      {"-1", "40 FF"},
      {"-128", "40 80"},
      {"-129", "40 FF 7F"},
      {"-32768", "40 80 00"},
      {"-32769", "40 FF FF 7F FF"},
      {"-2147483648", "40 80 00 00 00"},
      {"-2147483649", "40 FF FF FF FF 7F FF FF FF"},
      {"-9223372036854775808", "40 80 00 00 00 00 00 00 00"},
  };
  // Each case pins the payload after the 8-byte scalar prefix. Unsigned values (tag 0x50) take the
  // smallest of 1, 2, 4 or 8 big-endian bytes. Negatives (tag 0x40) take the same widths in two's
  // complement. Zero is a lone 00 tag. Example: -129 is below -128, so it takes two bytes, FF 7F.
  // -32769 jumps to four bytes, FF FF 7F FF.
  for (const auto& c : cases) {
    Json doc = parse_json(c.text);
    Bytes b = enc(doc);
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(to_spaced_hex(ByteView(b).subspan(8)), c.payload) << c.text;
    // The entry word's low bits hold the payload size. For example, "256" has the 3-byte payload
    // 50 01 00, so the word must read 0x20000003.
    EXPECT_EQ(be::load<std::uint32_t>(b.data() + 4), 0x20000000u | (b.size() - 8)) << c.text;
    Json back = dec(b);
    // Every value in the table, up to 2^64 - 1 and down to -2^63, must come back as an integer and
    // write back as exactly its own text.
    EXPECT_TRUE(back.is_integer()) << c.text;
    EXPECT_EQ(json::write(back), c.text);
  }
}

TEST(CodecTest, NumbersAreTypedByTheirText) {
  struct Case {
    const char* text;
    const char* payload;
    const char* decoded;  // compact JSON of the decoded value
  } cases[] = {
      {"-0", "00", "0"},
      {"1.50", "60 3F F8 00 00 00 00 00 00", "1.5"},
      {"1E2", "60 40 59 00 00 00 00 00 00", "100.0"},
      {"1.0", "60 3F F0 00 00 00 00 00 00", "1.0"},
      {"-0.0", "60 80 00 00 00 00 00 00 00", "-0.0"},
      {"0.1", "60 3F B9 99 99 99 99 99 9A", "0.1"},
      {"-9223372036854775809", "60 C3 E0 00 00 00 00 00 00", "-9223372036854775808.0"},
      {"18446744073709551616", "60 43 F0 00 00 00 00 00 00", "18446744073709551616.0"},
      {"123456789012345678901234567890", "60 45 F8 EE 90 FF 6C 37 3E", "1.2345678901234568e+29"},
      {"1.7976931348623157e308", "60 7F EF FF FF FF FF FF FF", "1.7976931348623157e+308"},
      {"1.7976931348623158e308", "60 7F EF FF FF FF FF FF FF", "1.7976931348623157e+308"},
      {"1e-400", "60 00 00 00 00 00 00 00 00", "0.0"},
      {"-1e-400", "60 80 00 00 00 00 00 00 00", "-0.0"},
      {"4.9e-324", "60 00 00 00 00 00 00 00 01", "5e-324"},
  };
  // Texts without '.', 'e' or 'E' that fit 64 bits become integers, so "-0" stores as integer zero
  // and loses its sign. Any fraction or exponent, and integers beyond the 64-bit ranges, become
  // doubles. For example, "1E2" writes back as "100.0". "1e-400" underflows to zero and "-1e-400"
  // keeps its sign as -0.0.
  for (const auto& c : cases) {
    Json doc = parse_json(c.text);
    Bytes b = enc(doc);
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(to_spaced_hex(ByteView(b).subspan(8)), c.payload) << c.text;
    Json back = dec(b);
    EXPECT_EQ(json::write(back), c.decoded) << c.text;
    EXPECT_FALSE(back.has_number_text()) << c.text;  // decoded numbers are canonical
  }
  // The same numbers inside containers type identically.
  Json arr = parse_json("[1.50,-0,5e-324,18446744073709551616]");
  // 1.50 loses its kept text, -0 becomes integer 0, and 2^64 becomes a double, exactly as for
  // scalars.
  EXPECT_EQ(json::write(dec(enc(arr))), "[1.5,0,5e-324,18446744073709551616.0]");
}

// A number whose text lies beyond the range of a double has no stored form
// that reads back as it: every encoding refuses it, naming the first such
// field in document order, and leaves what it was given as it was.
TEST(CodecTest, NumbersBeyondADoubleAreRefused) {
  // The text is -1 followed by 400 zeros. It has no fraction, so it is typed as an integer,
  // overflows 64 bits and also lies beyond a double. The expected message for it ends without a
  // copy of the text.
  const std::string huge = "-1" + std::string(400, '0');
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"1e400", "number is beyond the range of a double: 1e400"},
      {R"({"f":1e400})", "number in field 'f' is beyond the range of a double: 1e400"},
      {R"({"f":-1E309})", "number in field 'f' is beyond the range of a double: -1E309"},
      {R"({"f":1.7976931348623159e308})",
       "number in field 'f' is beyond the range of a double: 1.7976931348623159e308"},
      {R"({"f":)" + huge + "}", "number in field 'f' is beyond the range of a double"},
      {R"({"z":1,"a":{"b":[0,{"c":2},[3,1e999]]},"y":-1e999})",
       "number in field 'a.b.2.1' is beyond the range of a double: 1e999"},
      {R"({"":{"x.y":[1e400]}})", "number in field '.x.y.0' is beyond the range of a double: 1e400"},
      {"[0,[1,-1e400]]", "number in field '1.1' is beyond the range of a double: -1e400"},
  };
  // Five entry points are checked against one expected message: plain encoding, encoding with a
  // decoded form, turning in place, appending into a buffer and checking alone. Each output they
  // were handed must come out unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json doc = parse_json(c.text);
    // Field paths join keys and array indexes with dots, unescaped. That is why an empty key gives
    // the leading dot in '.x.y.0', and "x.y" reads as if it were two keys.
    const std::string want = std::string("codec error: ") + c.error;
    auto plain = codec::encode_doc(doc);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().to_string(), want);
    Json built("left as it was");
    auto with_decoded = codec::encode_doc(doc, built);
    ASSERT_FALSE(with_decoded);
    EXPECT_EQ(with_decoded.error().to_string(), want);
    EXPECT_EQ(built, Json("left as it was"));
    Json turned = doc;
    auto in_place = codec::encode_doc_in_place(turned);
    ASSERT_FALSE(in_place);
    EXPECT_EQ(in_place.error().to_string(), want);
    // Written text is compared rather than values, so the kept number text and the original member
    // order are both shown to be untouched.
    EXPECT_EQ(json::write(turned), json::write(doc));
    // The buffer starts non-empty, so a partial append would show even if the call cleared it
    // first.
    Bytes out = {1, 2};
    auto into = codec::encode_doc_into(doc, out);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().to_string(), want);
    EXPECT_EQ(out, (Bytes{1, 2}));
    auto checked = codec::check_numbers_fit(doc);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), want);
  }
  // DBL_MAX itself and a text that underflows to zero both fit, so only overflow is refused.
  EXPECT_TRUE(codec::check_numbers_fit(parse_json(R"({"a":[1.7976931348623157e308,1e-400]})")));

  // Members set beside the document's own: a set member is named by its key,
  // and a member it replaces is never looked at.
  Json doc = parse_json(R"({"a":1,"b":1e400})");
  // The set member replaces "b", so the out-of-range 1e400 in the document is never examined and
  // the turn succeeds.
  const JsonMember fine[] = {{"b", Json(2)}};
  Json turned = doc;
  auto replaced = codec::encode_doc_in_place(turned, fine);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  // The result is sorted, with "a" before "b", and the replacement value 2 stands where the
  // refused number was.
  EXPECT_EQ(json::write(turned), R"({"a":1,"b":2})");
  const JsonMember unfit[] = {{"_v", parse_json("[1e400]")}};
  turned = parse_json(R"({"a":1})");
  auto refused = codec::encode_doc_in_place(turned, unfit);
  ASSERT_FALSE(refused);
  // The failing path starts at the set member's key "_v", and index 0 names the array element. The
  // document itself is left as {"a":1}.
  EXPECT_EQ(refused.error().to_string(),
            "codec error: number in field '_v.0' is beyond the range of a double: 1e400");
  EXPECT_EQ(json::write(turned), R"({"a":1})");
}

TEST(CodecTest, StringsAreStoredAsRawBytes) {
  // Quotes, backslashes, control characters, a multi-byte character and an embedded NUL (added
  // after construction, since a literal would end at it) are all stored without any escaping.
  std::string s = "say \"hi\"\nback\\slash\ttab \xE2\x82\xAC";
  s.push_back('\0');
  s += "end";
  Bytes b = enc(Json(s));
  // The payload starts after the 4-byte scalar header and the 4-byte entry word, and must equal
  // the string byte for byte.
  EXPECT_EQ(std::string(b.begin() + 8, b.end()), s);
  EXPECT_EQ(dec(b).as_string(), s);
}

// ---- encoder refusals ------------------------------------------------------

TEST(CodecTest, InvalidUtf8IsRefusedAsTheTextReaderRefusesIt) {
  // The bad inputs are: a lone continuation byte, an overlong encoding of NUL, a cut 2-byte
  // sequence, a cut 3-byte sequence, an encoded surrogate, a code point above U+10FFFF, a 5-byte
  // lead, and an invalid byte after eight valid ones.
  const char* bad[] = {"\x80", "\xC0\x80", "\xC2", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                       "\xF8\x88\x80\x80\x80", "abcdefgh\xFF"};
  for (const char* s : bad) {
    auto r = codec::encode_doc(Json(s));
    ASSERT_FALSE(r.has_value()) << to_spaced_hex(as_bytes(s));
    EXPECT_EQ(r.error().to_string(), "codec error: invalid UTF-8 in string");
    // The text reader must refuse each of the same byte strings when it is quoted as a JSON
    // string, so both paths accept one language.
    EXPECT_FALSE(json::parse(std::string("\"") + s + "\"").has_value());
    Json obj = Json::object();
    obj.set(s, Json(1));
    auto k = codec::encode_doc(obj);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().to_string(), "codec error: invalid UTF-8 in key");
  }
  // These are the boundaries that must still pass: 2-, 3- and 4-byte sequences, U+FFFF and
  // U+10FFFF, the highest code point.
  for (const char* s : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(codec::encode_doc(Json(s)).has_value()) << to_spaced_hex(as_bytes(s));
  }
}

// The object holds "b" twice with "a" between them. The refusal quotes the repeated key.
TEST(CodecTest, DuplicateKeysAreRefused) {
  JsonObject o;
  o.push_back_unique("b", Json(1));
  o.push_back_unique("a", Json(2));
  o.push_back_unique("b", Json(3));
  auto r = codec::encode_doc(Json(std::move(o)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "codec error: duplicate key in object: \"b\"");
}

// A depth of 1 is a single empty array, and each further level wraps the previous value once.
Json nested_arrays(int depth) {
  Json v = Json::array();
  for (int i = 1; i < depth; ++i) v = Json(JsonArray{std::move(v)});
  return v;
}

// The bytes of `depth` arrays nested in one another (m levels take 8m - 4
// bytes), written from the outside in.
Bytes nested_array_bytes(int depth) {
  // Each outer level writes an array header of count 1 and a container entry sized to everything
  // nested inside. The innermost level is an empty array header. For example, depth 2 gives 80 00
  // 00 01, 50 00 00 04 and 80 00 00 00, which is 12 bytes = 8·2 - 4.
  Bytes out;
  out.reserve(static_cast<std::size_t>(depth) * 8);
  for (int levels = depth; levels > 1; --levels) {
    be::append<std::uint32_t>(out, 0x80000001u);
    // For a given level, the levels below it number levels - 1, and those take 8·(levels-1) - 4
    // bytes. That value is the length this entry must carry.
    be::append<std::uint32_t>(out, 0x50000000u | static_cast<std::uint32_t>(8 * (levels - 1) - 4));
  }
  be::append<std::uint32_t>(out, 0x80000000u);
  return out;
}

TEST(CodecTest, NestingIsLimitedLikeTheTextReader) {
  Json ok = nested_arrays(json::kMaxDepth);
  Bytes b = enc(ok);
  // The encoder's output at the limit must match the hand-built bytes, which also checks the
  // length arithmetic of the helper.
  EXPECT_EQ(b, nested_array_bytes(json::kMaxDepth));
  EXPECT_EQ(dec(b), ok);
  EXPECT_TRUE(json::parse(json::write(ok)).has_value());

  Json deep = nested_arrays(json::kMaxDepth + 1);
  EXPECT_FALSE(json::parse(json::write(deep)).has_value());
  auto r = codec::encode_doc(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "codec error: nesting deeper than 512 levels");
  // Each accepted level takes a 4-byte header and a 4-byte entry, so the header one past the
  // 512-level limit starts at 512 × 8 = 4096.
  EXPECT_EQ(decode_error(nested_array_bytes(json::kMaxDepth + 1)),
            "codec error: nesting too deep at offset 4096");
  // Hostile depth far beyond the limit fails cleanly instead of exhausting the stack.
  Bytes hostile = nested_array_bytes(100000);
  // The reported offset is the same 4096, so the decoder stops at the limit without first walking
  // the rest of the 100000 levels.
  EXPECT_EQ(decode_error(hostile), "codec error: nesting too deep at offset 4096");
  // Extraction over the same bytes must also give nothing rather than fail in some other way.
  EXPECT_FALSE(codec::extract_field(hostile, "x").has_value());
}

TEST(CodecTest, SizesBeyondTheEntryWordsAreRefused) {
  // This is one more than the largest length the 28-bit field of an entry word can hold, and the
  // messages show it as 268435456.
  const std::size_t too_long = std::size_t{codec::kMaxEntryLength} + 1;
  // One buffer serves every case: each value is copied from it once, and no
  // value is copied again on its way into its document (a few copies of
  // 256 MiB are what this test costs, on a loaded machine too).
  const std::string source(too_long, 'a');
  const std::string_view all(source);
  {
    JsonArray items;
    // The string is an array element, so its own entry word must refuse the length.
    items.push_back(Json(all));
    auto r = codec::encode_doc(Json(std::move(items)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "codec error: string of 268435456 bytes exceeds the limit of 268435455 bytes");
  }
  {
    Json obj = Json::object();
    // An oversized key is refused with its own message, naming a key rather than a string.
    obj.set(all, Json());
    auto r = codec::encode_doc(obj);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "codec error: key of 268435456 bytes exceeds the limit of 268435455 bytes");
  }
  {
    // Two strings that fit on their own, in a nested array that does not:
    // 4 + 8 + 2 * 2^27 bytes.
    JsonArray inner;
    // Each half is 2^27 bytes, which fits an entry on its own. Only their container, as a member
    // value, overflows its entry, with the message's 268435468 bytes.
    inner.push_back(Json(all.substr(0, std::size_t{1} << 27)));
    inner.push_back(Json(all.substr(std::size_t{1} << 27, std::size_t{1} << 27)));
    Json doc = Json::object();
    doc.set("big", Json(std::move(inner)));
    // A one-byte prefix shows that the failed append leaves even the bytes before it untouched.
    Bytes out = from_hex("AA");
    auto st = codec::encode_doc_into(doc, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(),
              "codec error: nested container of 268435468 bytes exceeds the limit of 268435455 bytes");
    EXPECT_EQ(out, from_hex("AA"));  // a failed encode leaves the buffer as it was
  }
}

TEST(CodecTest, EncodeIntoAppendsToTheBuffer) {
  Bytes out = from_hex("01 02");
  ASSERT_TRUE(codec::encode_doc_into(parse_json("[1]"), out).has_value());
  // The new document follows the existing 01 02. It is an array header of count 1, a number entry
  // of length 2 and the payload 50 01.
  EXPECT_EQ(to_spaced_hex(out), "01 02 80 00 00 01 20 00 00 02 50 01");
}

// ---- decoding --------------------------------------------------------------

TEST(CodecTest, JsonTextPayloadsAreRead) {
  // A first byte of '{' selects the JSON text reader. The result keeps the text's member order and
  // the number text "2.50", which the binary form would not.
  Json obj = dec(as_bytes(R"({"b":1,"a":[2.50,"x"]})"));
  EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"b", "a"}));  // text order kept
  EXPECT_EQ(json::write(obj), R"({"b":1,"a":[2.50,"x"]})");
  // Only the first byte decides: a leading blank makes it a (bad) binary payload.
  EXPECT_EQ(decode_error(as_bytes(" [1] ")), "codec error: data ended inside an entry at offset 4");
}

TEST(CodecTest, JsonTextFailuresCarryTheReadersMessage) {
  // Both texts must be identical, so a caller sees the text reader's line and column message
  // unchanged, wrapped only in the Codec kind.
  for (std::string_view text : {"{", "[1,", "{\"a\":tru}", "[1] x"}) {
    auto r = codec::decode_doc(as_bytes(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Codec);
    EXPECT_EQ(r.error().text(), json::parse(text).error().text()) << text;
  }
  // 0x7B is '{' alone, so it takes the JSON path and fails with the reader's end-of-input message.
  EXPECT_EQ(decode_error(from_hex("7B")), "codec error: EOF while parsing an object at line 1 column 2");
}

TEST(CodecTest, DamagedBinaryFailsWithANamedFault) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"", "codec error: empty payload"},
      {"40 00 00 00 00", "codec error: trailing bytes at offset 4"},
      {"20 00 00 00 00 00 00 00 00", "codec error: trailing bytes at offset 8"},
      {"40 00 00", "codec error: data ended inside a header at offset 0"},
      {"20 00 00 00 00 00", "codec error: data ended inside an entry at offset 4"},
      {"80 00 00 02 00 00 00 00", "codec error: data ended inside an entry at offset 8"},
      {"80 FF FF FF", "codec error: data ended inside an entry at offset 4"},
      {"40 00 00 01 10 00 00 01", "codec error: data ended inside an entry at offset 8"},
      {"80 00 00 01 10 00 00 05 61", "codec error: data ended inside a payload at offset 8"},
      {"40 00 00 01 10 00 00 05 00 00 00 00 61", "codec error: data ended inside a payload at offset 13"},
      {"20 00 00 00 10 00 00 01", "codec error: data ended inside a payload at offset 8"},
      {"00 00 00 00", "codec error: invalid header kind at offset 0"},
      {"C0 00 00 00", "codec error: invalid header kind at offset 0"},
      {"E0 00 00 00", "codec error: invalid header kind at offset 0"},
      {"80 00 00 01 50 00 00 08 20 00 00 00 00 00 00 00", "codec error: invalid header kind at offset 8"},
      {"80 00 00 01 70 00 00 00", "codec error: invalid entry type at offset 4"},
      {"20 00 00 00 F0 00 00 00", "codec error: invalid entry type at offset 4"},
      {"40 00 00 01 10 00 00 01 70 00 00 00 61", "codec error: invalid entry type at offset 8"},
      {"80 00 00 01 20 00 00 00", "codec error: invalid number at offset 8"},
      {"80 00 00 01 20 00 00 01 01", "codec error: invalid number at offset 8"},
      {"80 00 00 01 20 00 00 01 80", "codec error: invalid number at offset 8"},
      {"80 00 00 01 20 00 00 02 00 00", "codec error: invalid number at offset 8"},
      {"80 00 00 01 20 00 00 02 20 00", "codec error: invalid number at offset 8"},
      {"80 00 00 01 20 00 00 04 50 00 00 01", "codec error: invalid number at offset 8"},
      {"80 00 00 01 20 00 00 01 40", "codec error: invalid number at offset 8"},
      {"80 00 00 01 20 00 00 05 60 00 00 00 00", "codec error: invalid number at offset 8"},
      {"80 00 00 01 20 00 00 0B 70 00 00 00 00 00 00 00 00 00 00", "codec error: invalid number at offset 8"},
      {"40 00 00 01 20 00 00 02 00 00 00 00 50 01", "codec error: object key is not a string at offset 4"},
      {"40 00 00 01 50 00 00 04 00 00 00 00 80 00 00 00", "codec error: object key is not a string at offset 4"},
      {"80 00 00 01 00 00 00 01 00", "codec error: null or boolean entry with a payload at offset 8"},
      {"80 00 00 01 40 00 00 01 00", "codec error: null or boolean entry with a payload at offset 8"},
      {"80 00 00 01 50 00 00 05 80 00 00 00 00", "codec error: container length does not match its contents at offset 8"},
      {"80 00 00 01 50 00 00 02 80 00", "codec error: data ended inside a header at offset 8"},
      {"80 00 00 01 60 00 00 02 10 00", "codec error: invalid extension value at offset 8"},
      {"80 00 00 01 60 00 00 00", "codec error: invalid extension value at offset 8"},
      {"40 00 00 01 60 00 00 01 00 00 00 00 50", "codec error: invalid extension value at offset 12"},
  };
  // In the single-element arrays, offset 8 is where that element's payload starts (4-byte header
  // plus one entry word). "80 FF FF FF" announces a huge count but fails at the first missing
  // entry word. Number faults cover a bare 0x20 tag (+infinity in the foreign table) followed by
  // another byte, a zero tag with extra bytes, a width of 3 bytes and a tag with no bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(from_hex(c.hex)), c.error) << c.hex;
  }
}

TEST(CodecTest, UnusedBitsAreIgnoredOnReading) {
  // Bit 31 of an entry word, and the count bits of a scalar header.
  EXPECT_EQ(json::write(dec(from_hex("80 00 00 01 90 00 00 01 78"))), "[\"x\"]");
  // The scalar header's count of 5 is ignored, and C0 without bit 31 is the true entry.
  EXPECT_EQ(json::write(dec(from_hex("20 00 00 05 C0 00 00 00"))), "true");
  // A scalar header wrapping a container reads the container.
  EXPECT_EQ(json::write(dec(from_hex("20 00 00 00 50 00 00 09 80 00 00 01 20 00 00 01 00"))), "[0]");
  // One extra byte is counted in the length, 10 instead of 9. It is reported as a mismatch against
  // the container's contents, not as trailing bytes.
  EXPECT_EQ(decode_error(from_hex("20 00 00 00 50 00 00 0A 80 00 00 01 20 00 00 01 00 FF")),
            "codec error: container length does not match its contents at offset 8");
}

TEST(CodecTest, ForeignNumberFormsDecode) {
  struct Case {
    const char* payload;  // a number entry's payload
    const char* decoded;
  } cases[] = {
      {"10", "null"},                                           // NaN
      {"20", "null"},                                           // +infinity (earlier versions)
      {"30", "null"},                                           // -infinity (earlier versions)
      {"60 7F F8 00 00 00 00 00 00", "null"},                   // NaN bits as a double
      {"60 7F F0 00 00 00 00 00 00", "null"},                   // infinity bits
      {"40 05", "5"},                                           // signed tag, positive value
      {"50 00 00 00 00 00 00 00 00", "0"},                      // zero in eight bytes
      {"40 80 00 00 00", "-2147483648"},
      // decimals: unscaled value, [precision], scale
      {"70 00 00 00 00 00 00 00 96 02", "1.5"},                 // 150e-2
      {"70 FF FF FF FF FF FF FF FF 00", "-1.0"},                // -1
      {"70 00 00 00 00 00 00 00 0C FF", "120.0"},               // 12e1 (scale -1)
      {"70 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 7F", "1e-127"},
      {"70 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 26 00", "-1.0"},  // with precision
      {"70 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "-1.7014118346046923e+38"},
      {"70 7F FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
       "FF FF FF FF 03",
       "5.78960446186581e+73"},
      {"70 7F FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
       "FF FF FF FF 4C 80",
       "5.78960446186581e+204"},  // the largest magnitude: (2^255 - 1) x 10^128
      {"70 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 05",
       "0.0"},
  };
  // Each payload is wrapped as the entry of a scalar document with the number type. The decimal
  // forms give the unscaled integer at 8, 16 or 32 bytes, then an optional precision byte, then a
  // signed scale byte. The value is unscaled × 10^(-scale), so 0x96 = 150 with scale 2 gives 1.5.
  for (const auto& c : cases) {
    Bytes b = scalar_doc(0x20000000, from_hex(c.payload));
    EXPECT_EQ(json::write(dec(b)), c.decoded) << c.payload;
  }
}

TEST(CodecTest, ExtensionEntriesDecodeAsText) {
  struct Case {
    const char* payload;
    const char* text;
  } cases[] = {
      {"00 DE AD BE", "\\xdeadbe"},
      {"00", "\\x"},
      {"10 00 00 00 00", "1970-01-01"},
      {"10 FF FF FF FF", "1969-12-31"},
      {"10 00 00 4D 0B", "2024-01-01"},
      {"10 7F FF FF FF", "+5881580-07-11"},
      {"10 80 00 00 00", "-5877641-06-23"},
      {"20 00 00 00 00 00 00 00 00", "1970-01-01T00:00:00Z"},
      {"20 00 00 00 00 00 00 00 01", "1970-01-01T00:00:00.000001Z"},
      {"20 FF FF FF FF FF FF FF FF", "1969-12-31T23:59:59.999999Z"},
      {"20 7F FF FF FF FF FF FF FF", "+294247-01-10T04:00:54.775807Z"},
      {"20 80 00 00 00 00 00 00 00", "-290308-12-21T19:59:05.224192Z"},
      {"30 00 00 00 00 00 00 00 00 00 00 0E 10", "1970-01-01T01:00:00+01:00"},
      {"30 00 00 00 00 00 00 00 00 FE", "1969-12-31T22:00:00-02:00"},
      {"30 00 00 00 00 00 00 00 00 00 00 15 1F", "1970-01-01T01:30:07+01:30:07"},
      {"40 00 00 00 0E 00 00 00 03 00 00 00 00 00 16 E3 60", "P14M3DT1.500000S"},
      {"40 FF FF FF FF 00 00 00 00 FF FF FF FF FF FF FF FF", "P-1M0DT-0.000001S"},
      {"40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "P0M0DT0S"},
  };
  for (const auto& c : cases) {
    // Each payload's first byte selects the form. Dates count days from 1970-01-01 as a signed
    // 32-bit number, so 0x4D0B = 19723 days gives 2024-01-01. Timestamps count microseconds.
    // Intervals hold 4-byte months, 4-byte days and 8-byte microseconds: 0x0E months = 14, 3 days,
    // and 0x16E360 µs = 1.5 s.
    Bytes b = scalar_doc(0x60000000, from_hex(c.payload));
    EXPECT_EQ(dec(b), Json(c.text)) << c.payload;
  }
  // Each bad payload is either a tag with no valid form (50) or a known tag followed by too few
  // bytes for its form.
  for (const char* bad : {"50", "10 00 00 00", "20 00", "30 00 00 00 00 00 00 00 00 00 00", "40 00"}) {
    EXPECT_EQ(decode_error(scalar_doc(0x60000000, from_hex(bad))), "codec error: invalid extension value at offset 8")
        << bad;
  }
  // An extension key becomes the text of its value.
  Bytes obj = from_hex("40 00 00 01 60 00 00 05 20 00 00 02 10 00 00 00 00 50 09");
  Json back = dec(obj);
  EXPECT_EQ(json::write(back), "{\"1970-01-01\":9}");
  // Extraction matches against the key's decoded text, so the date's text finds the member.
  EXPECT_EQ(codec::extract_field(obj, "1970-01-01"), Json(9));
}

TEST(CodecTest, DuplicateAndUnorderedKeysInDamagedPayloads) {
  // Keys "a", "a": the later value replaces the earlier one in its position;
  // extraction stops at the first match.
  Bytes dup = from_hex("40 00 00 02 10 00 00 01 10 00 00 01 20 00 00 02 20 00 00 02 61 61 50 01 50 02");
  // Full decoding lets the later duplicate win while keeping the first position. Extraction below
  // instead returns the first stored value.
  EXPECT_EQ(json::write(dec(dup)), "{\"a\":2}");
  EXPECT_EQ(codec::extract_field(dup, "a"), Json(1));
  // Keys "b", "a", "b": unordered, then a duplicate of the first.
  Bytes mixed = from_hex("40 00 00 03 10 00 00 01 10 00 00 01 10 00 00 01 20 00 00 02 20 00 00 02 20 00 00 02 "
                  "62 61 62 50 01 50 02 50 03");
  // The third member repeats "b", so its 3 replaces the 1 in b's first slot. The unordered "a"
  // keeps its place after it.
  EXPECT_EQ(json::write(dec(mixed)), "{\"b\":3,\"a\":2}");
}

// ---- field extraction and raw navigation ------------------------------------

TEST(CodecTest, ExtractFieldFindsTopLevelMembers) {
  Json doc = parse_json(R"({"name":"Ada","age":36,"tags":["x","y"],"addr":{"city":"Oslo"},"n":null,"Name":1.5})");
  Bytes b = enc(doc);
  EXPECT_EQ(codec::extract_field(b, "name"), Json("Ada"));
  EXPECT_EQ(codec::extract_field(b, "Name"), parse_json("1.5"));
  EXPECT_EQ(codec::extract_field(b, "age"), Json(36));
  EXPECT_EQ(codec::extract_field(b, "tags"), parse_json(R"(["x","y"])"));
  EXPECT_EQ(codec::extract_field(b, "addr"), parse_json(R"({"city":"Oslo"})"));
  EXPECT_EQ(codec::extract_field(b, "n"), Json());
  // Matching is exact and case-sensitive. Neither a different case nor a prefix of a key matches.
  EXPECT_FALSE(codec::extract_field(b, "NAME").has_value());
  EXPECT_FALSE(codec::extract_field(b, "nam").has_value());
  // Only top-level members are searched, so "city" inside "addr" is not found.
  EXPECT_FALSE(codec::extract_field(b, "city").has_value());
  // JSON text payloads.
  EXPECT_EQ(codec::extract_field(as_bytes(R"({"a":1.50})"), "a"), parse_json("1.50"));
  // A text that fails to parse yields nothing rather than the member seen before the failure.
  EXPECT_FALSE(codec::extract_field(as_bytes(R"({"a":1)"), "a").has_value());
  EXPECT_FALSE(codec::extract_field(as_bytes(R"([{"a":1}])"), "a").has_value());
}

TEST(CodecTest, ExtractFieldGivesNothingWhereThereIsNoObject) {
  struct Case {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"empty payload", {}},
      {"array", enc(parse_json(R"([{"a":1}])"))},
      {"scalar", enc(Json("a"))},
      {"scalar-wrapped object", from_hex("20 00 00 00 50 00 00 0E 40 00 00 01 10 00 00 01 00 00 00 00 61")},
      {"empty object", enc(parse_json("{}"))},
      {"short", from_hex("40 00 00")},
      {"invalid kind", from_hex("60 00 00 01")},
      {"entries cut", from_hex("40 00 00 01 10 00 00 01")},
      {"key beyond the end", from_hex("40 00 00 01 10 00 00 05 00 00 00 00 61")},
      {"value beyond the end", from_hex("40 00 00 01 10 00 00 01 10 00 00 05 61 62")},
      {"invalid entry before it", from_hex("40 00 00 02 10 00 00 01 10 00 00 01 70 00 00 00 00 00 00 00 61 62")},
      {"invalid value entry", from_hex("40 00 00 01 10 00 00 01 70 00 00 00 61")},
      {"non-string key", from_hex("40 00 00 01 20 00 00 01 00 00 00 00 00")},
      {"damaged value", from_hex("40 00 00 01 10 00 00 01 20 00 00 01 61 01")},
      {"container that does not fill its entry",
       from_hex("40 00 00 01 10 00 00 01 50 00 00 05 61 80 00 00 00 00")},
  };
  // Each payload lacks a top-level object, or has damage that the search reaches. In every such
  // case the result is empty rather than an error.
  for (const auto& c : cases) {
    EXPECT_FALSE(codec::extract_field(c.payload, "a").has_value()) << c.name;
  }
  // Intact neighbours of the damaged cases above do extract.
  EXPECT_EQ(codec::extract_field(from_hex("40 00 00 02 10 00 00 01 10 00 00 01 00 00 00 00 00 00 00 00 61 62"), "b"),
            Json());
}

TEST(CodecTest, RawNavigation) {
  Json doc = parse_json(R"({"_id":42,"a":{"b":{"c":"deep"},"n":-3,"f":2.5,"t":true},"arr":[{"x":1}],"s":"str"})");
  Bytes b = enc(doc);

  auto root = codec::root_raw(b);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->is_object());
  EXPECT_FALSE(root->is_array());
  // For an object document, the root view spans the whole payload, header included.
  EXPECT_EQ(root->bytes.size(), b.size());

  auto id = codec::find_field_raw(b, "_id");
  ASSERT_TRUE(id.has_value());
  // The smallest non-negative integer form is reported as the Unsigned kind with its value in u.
  auto idn = codec::raw_number(*id);
  ASSERT_TRUE(idn.has_value());
  EXPECT_EQ(idn->kind, codec::RawNumber::Kind::Unsigned);
  EXPECT_EQ(idn->u, 42u);

  auto deep = codec::find_path_raw(b, "a.b.c");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(codec::raw_string(*deep), "deep");
  // A string's bytes are not read as a number: the probe gives nothing rather than converting.
  EXPECT_FALSE(codec::raw_number(*deep).has_value());

  auto n = codec::raw_number(*codec::find_path_raw(b, "a.n"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->kind, codec::RawNumber::Kind::Signed);
  EXPECT_EQ(n->i, -3);
  auto f = codec::raw_number(*codec::find_path_raw(b, "a.f"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, codec::RawNumber::Kind::Float);
  EXPECT_EQ(f->f, 2.5);
  EXPECT_EQ(codec::raw_bool(*codec::find_path_raw(b, "a.t")), true);

  auto ab = codec::find_path_raw(b, "a.b");
  ASSERT_TRUE(ab.has_value());
  EXPECT_TRUE(ab->is_object());
  // A nested object's raw view decodes on its own into the same value as the document subtree.
  EXPECT_EQ(codec::decode_raw(*ab).value(), parse_json(R"({"c":"deep"})"));

  auto arr = codec::find_field_raw(b, "arr");
  ASSERT_TRUE(arr.has_value());
  EXPECT_TRUE(arr->is_array());
  EXPECT_FALSE(codec::find_path_raw(b, "arr.0").has_value());  // arrays are never entered
  EXPECT_FALSE(codec::find_path_raw(b, "arr.x").has_value());
  EXPECT_FALSE(codec::find_path_raw(b, "s.x").has_value());
  EXPECT_FALSE(codec::find_path_raw(b, "a.missing").has_value());
  // An empty path names no field and finds nothing.
  EXPECT_FALSE(codec::find_path_raw(b, "").has_value());
  // Raw navigation works only on the binary form. A JSON text payload gives nothing here even
  // though extract_field reads it.
  EXPECT_FALSE(codec::find_path_raw(as_bytes(R"({"a":1})"), "a").has_value());  // JSON text

  // A scalar document's root is its value.
  Bytes s = enc(Json(-200));
  auto sr = codec::root_raw(s);
  ASSERT_TRUE(sr.has_value());
  EXPECT_EQ(sr->type, codec::RawType::Number);
  EXPECT_EQ(codec::raw_number(*sr)->i, -200);
  // The entry announces 2 bytes, but only one follows.
  EXPECT_FALSE(codec::root_raw(from_hex("20 00 00 00 10 00 00 02 61")).has_value());     // cut short
  // The entry covers one byte, so the second is trailing, and the root is refused just as a full
  // decode would refuse it.
  EXPECT_FALSE(codec::root_raw(from_hex("20 00 00 00 10 00 00 01 61 62")).has_value());  // trailing
  EXPECT_FALSE(codec::root_raw(from_hex("")).has_value());

  // Non-finite numbers probe as such and decode as null.
  Bytes inf_bytes = from_hex("20");
  // A raw value is built directly from a type and a bare payload, with no header or entry word
  // around it.
  codec::RawValue inf{codec::RawType::Number, inf_bytes};
  EXPECT_EQ(codec::raw_number(inf)->kind, codec::RawNumber::Kind::NonFinite);
  EXPECT_EQ(codec::decode_raw(inf).value(), Json());
}

// ---- random documents ------------------------------------------------------

class RandomDocs {
 public:
  // `canonical_only`: numbers only from values (no kept texts, no overflow),
  // so a decoded document equals the original.
  explicit RandomDocs(std::uint64_t seed, bool canonical_only = false)
      : rng_(seed), canonical_only_(canonical_only) {}

  // A third of documents are any value (which may still be a container); the rest are objects at
  // the top.
  Json doc() { return pick(3) == 0 ? value(0) : object(0); }

  std::string key() {
    static const char* kPieces[] = {"a", "b", "ab", "B", "_id", "name", "z", "\xC3\xA9", "\xE2\x82\xAC", "k1", "k10", ""};
    std::string k;
    // Keys are 1 to 3 pieces, and a piece may be empty. Keys can therefore be empty, repeat each
    // other, share prefixes or contain multi-byte characters.
    int n = static_cast<int>(pick(3)) + 1;
    for (int i = 0; i < n; ++i) k += kPieces[pick(std::size(kPieces))];
    return k;
  }

  // Numbers from their texts, so that kept texts, big integers and overflows
  // are all exercised.
  Json number() {
    // (Texts that overflow are left out: they decode as null, so they cannot
    // round-trip; the number table covers them.)
    static const char* kTexts[] = {"0", "-0", "1.50", "1E2", "1e-400", "-0.0", "-1e-400",
                                   "18446744073709551616", "-9223372036854775809", "1.0", "2.5e-3",
                                   "123456789012345678901234567890", "9007199254740993", "0.1"};
    // Canonical mode draws from cases 0 to 4 only, so texts that would lose their kept form on
    // decoding are never made.
    switch (pick(canonical_only_ ? 5 : 6)) {
      case 0: return Json(static_cast<long long>(rng_()));
      case 1: return Json(static_cast<unsigned long long>(rng_()));
      // Shifting right by 0 to 63 bits spreads magnitudes across every signed width.
      case 2: return Json(static_cast<long long>(static_cast<std::int64_t>(rng_()) >> pick(64)));
      case 3: {
        double d;
        // Random bit patterns cover subnormals, negative zero and extreme exponents. The loop
        // redraws only infinities and NaNs, since those have no finite form.
        do {
          std::uint64_t bits = rng_();
          std::memcpy(&d, &bits, 8);
        } while (!std::isfinite(d));
        return Json(d);
      }
      // Multiples of 1/8 between -125 and 125 are exact in binary. They include whole values such
      // as 1.0 that must stay doubles.
      case 4: return Json(static_cast<double>(static_cast<std::int64_t>(rng_() % 2001) - 1000) / 8);
      default: return Json::number_from_text(kTexts[pick(std::size(kTexts))]).value();
    }
  }

  std::string str() {
    using namespace std::string_view_literals;
    static const std::string_view kPieces[] = {
        "x"sv, "hello"sv, "\""sv, "\\"sv, "\n"sv, "\t"sv, "\0"sv, "\xC3\xA9"sv, "\xF0\x9F\x98\x80"sv,
        "a longer piece of text that does not fit inline"sv};
    std::string s;
    int n = static_cast<int>(pick(5));
    for (int i = 0; i < n; ++i) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  Json value(int depth) {
    // From depth 4 on only cases 0 to 4 are drawn, all scalars, which bounds the nesting.
    std::size_t k = pick(depth >= 4 ? 5 : 8);
    switch (k) {
      case 0: return Json();
      case 1: return Json(pick(2) == 0);
      case 2:
      case 3: return number();
      case 4: return Json(str());
      case 5: {
        JsonArray a;
        std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return Json(std::move(a));
      }
      default: return object(depth);
    }
  }

  Json object(int depth) {
    Json o = Json::object();
    // Top-level objects get up to 39 members so wide objects occur; deeper ones get up to 7.
    std::size_t n = pick(depth == 0 ? 40 : 8);
    for (std::size_t i = 0; i < n; ++i) o.set(key(), value(depth + 1));
    return o;
  }

  // n must be nonzero. The modulo bias is negligible for these small ranges.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::uint64_t next() { return rng_(); }

 private:
  std::mt19937_64 rng_;
  bool canonical_only_;
};

// The encoding by the route the format was first described with: write the
// document as JSON text, read the text back, sort each object's members by
// key bytes, and type every number from its text.
Bytes reference_encode(const Json& doc);

// Big-endian, like every word of the format.
void ref_append_u32(Bytes& b, std::uint32_t v) { be::append<std::uint32_t>(b, v); }

// Returns the entry word and appends the payload.
std::uint32_t ref_value(const Json& v, Bytes& out);

// The head collects the header and entry words, and the data collects payloads in the same order.
// For objects, every key entry comes before any value entry, and key bytes come before value
// payloads, as the worked example lays out.
Bytes ref_container(const Json& v) {
  Bytes head, data;
  if (v.is_array()) {
    ref_append_u32(head, 0x80000000u | static_cast<std::uint32_t>(v.size()));
    for (const Json& e : v.as_array()) ref_append_u32(head, ref_value(e, data));
  } else {
    std::vector<const JsonMember*> members;
    for (const auto& m : v.as_object()) members.push_back(&m);
    // std::string's < compares bytes as unsigned, giving the byte order the codec must match.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
    ref_append_u32(head, 0x40000000u | static_cast<std::uint32_t>(members.size()));
    for (const JsonMember* m : members) {
      ref_append_u32(head, 0x10000000u | static_cast<std::uint32_t>(m->key.size()));
      data.insert(data.end(), m->key.begin(), m->key.end());
    }
    for (const JsonMember* m : members) ref_append_u32(head, ref_value(m->value, data));
  }
  // Payload offsets are implied, never stored, so the payloads must directly follow the last entry
  // word.
  head.insert(head.end(), data.begin(), data.end());
  return head;
}

// The number is typed from its text as the codec does. Integer texts that overflow 64 bits set
// errno to ERANGE and fall through to the double path.
Bytes ref_number(const std::string& t) {
  Bytes p;
  bool integer = t.find_first_of(".eE") == std::string::npos;
  if (integer) {
    errno = 0;
    if (t[0] == '-') {
      long long i = std::strtoll(t.c_str(), nullptr, 10);
      if (errno == 0) {
        // Zero in either sign, including "-0", is the lone 00 tag.
        if (i == 0) return {0x00};
        // Picks the smallest of 1, 2, 4 or 8 bytes holding the signed value. For example, -129
        // fails the first test and takes 2.
        int w = i >= -128 ? 1 : i >= -32768 ? 2 : i >= INT32_MIN ? 4 : 8;
        p.push_back(0x40);
        // Converting to unsigned keeps two's complement bits, so shifting out big-endian bytes of
        // -129 gives FF 7F.
        for (int k = w - 1; k >= 0; --k) p.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(i) >> (8 * k)));
        return p;
      }
    } else {
      unsigned long long u = std::strtoull(t.c_str(), nullptr, 10);
      if (errno == 0) {
        if (u == 0) return {0x00};
        int w = u < 256 ? 1 : u < 65536 ? 2 : u < 4294967296ULL ? 4 : 8;
        p.push_back(0x50);
        for (int k = w - 1; k >= 0; --k) p.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
        return p;
      }
    }
  }
  double d = std::strtod(t.c_str(), nullptr);
  // An overflowing text gets the bare infinity tag. The random documents never feed such texts
  // here.
  if (std::isinf(d)) return {static_cast<std::uint8_t>(d > 0 ? 0x20 : 0x30)};
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  p.push_back(0x60);
  be::append<std::uint64_t>(p, bits);
  return p;
}

std::uint32_t ref_value(const Json& v, Bytes& out) {
  Bytes p;
  std::uint32_t type = 0;
  switch (v.kind()) {
    // A null entry is the zero word and has no payload; booleans likewise carry none.
    case Json::Kind::Null: return 0;
    case Json::Kind::Bool: return v.as_bool() ? 0x40000000u : 0x30000000u;
    case Json::Kind::String:
      type = 0x10000000u;
      p.assign(v.as_string().begin(), v.as_string().end());
      break;
    case Json::Kind::Number:
      type = 0x20000000u;
      p = ref_number(v.number_text());
      break;
    default:
      type = 0x50000000u;
      p = ref_container(v);
  }
  out.insert(out.end(), p.begin(), p.end());
  // The payload length fills the low bits under the 4-bit type.
  return type | static_cast<std::uint32_t>(p.size());
}

Bytes reference_encode(const Json& doc) {
  // Writing the document and reading it back gives the tree a text reader would produce, with
  // numbers carrying their texts.
  Json tree = json::parse(json::write(doc)).value();
  if (tree.is_array() || tree.is_object()) return ref_container(tree);
  // A scalar gets the scalar header word, one entry and its payload.
  Bytes out{0x20, 0, 0, 0};
  Bytes payload;
  ref_append_u32(out, ref_value(tree, payload));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(CodecTest, DecodeOfChosenMembersKeepsOnlyThoseAtTheTop) {
  const std::vector<std::string_view> names{"a", "", "z", "n"};
  struct Case {
    const char* name;
    Bytes payload;
    const char* want;  // JSON text, or the start of the error text
  } cases[] = {
      {"object", enc(parse_json(R"({"z":{"a":1,"b":2},"b":[1],"a":"x","c":3,"":null})")),
       R"({"":null,"a":"x","z":{"a":1,"b":2}})"},
      {"none named", enc(parse_json(R"({"b":1,"c":{"a":1}})")), "{}"},
      {"array", enc(parse_json(R"([{"a":1,"b":2}])")), R"([{"a":1,"b":2}])"},
      {"scalar", enc(Json("s")), R"("s")"},
      {"JSON text", Bytes(std::string_view(R"({"b":1,"a":2})").begin(), std::string_view(R"({"b":1,"a":2})").end()),
       R"({"b":1,"a":2})"},
      // Keys "a", "a" (damaged): the later value replaces the earlier one.
      {"duplicate named key",
       from_hex("40 00 00 02 10 00 00 01 10 00 00 01 20 00 00 02 20 00 00 02 61 61 50 01 50 02"),
       R"({"a":2})"},
      // Keys "b", "a" with "b" a damaged number: not read, not noticed.
      {"damage outside the named members",
       from_hex("40 00 00 02 10 00 00 01 10 00 00 01 20 00 00 01 20 00 00 02 62 61 01 50 07"),
       R"({"a":7})"},
      {"damage inside a named member",
       from_hex("40 00 00 02 10 00 00 01 10 00 00 01 20 00 00 01 20 00 00 02 61 62 01 50 07"),
       "invalid number"},
      {"value beyond the end", from_hex("40 00 00 01 10 00 00 01 10 00 00 05 62 63"),
       "data ended inside a payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = codec::decode_doc_members(c.payload, names);
    // An error is reduced to its text without the prefix, so a case can expect the start of the
    // message.
    const std::string got = r ? json::write(*r) : r.error().text();
    // rfind with a start of 0 looks only at position 0, so this is a prefix test.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
  }
  // Every named member of random documents comes back as the full decode
  // gives it.
  RandomDocs gen(0x5eed0003);
  for (int i = 0; i < 300; ++i) {
    const Json doc = gen.doc();
    const Bytes b = enc(doc);
    const Json full = dec(b);
    auto partial = codec::decode_doc_members(b, names);
    ASSERT_TRUE(partial.has_value());
    // Arrays and scalars come back whole, the same as a full decode.
    if (!full.is_object()) {
      EXPECT_EQ(*partial, full);
      continue;
    }
    std::size_t kept = 0;
    for (const JsonMember& m : full.as_object()) {
      const bool named = std::find(names.begin(), names.end(), m.key) != names.end();
      const Json* got = partial->get(m.key);
      // Each member of the full decode must be present in the partial result exactly when it is
      // named.
      ASSERT_EQ(got != nullptr, named) << m.key;
      if (named) {
        EXPECT_EQ(*got, m.value);
      }
      kept += named;
    }
    // The partial result has nothing beyond the named members found.
    EXPECT_EQ(partial->size(), kept);
  }
}

TEST(CodecTest, RandomDocumentsRoundTrip) {
  RandomDocs gen(0x5eed0001);
  for (int i = 0; i < 2000; ++i) {
    Json doc = gen.doc();
    Bytes b1 = enc(doc);
    // The bytes must equal the independent reference built from the document's text, sorting and
    // number typing.
    ASSERT_EQ(b1, reference_encode(doc)) << json::write(doc);
    Json back = dec(b1);
    ASSERT_TRUE(keys_sorted(back)) << json::write(back);
    // Re-encoding the decoded form gives the same bytes, so decoding loses nothing the encoding
    // uses.
    ASSERT_EQ(enc(back), b1) << json::write(doc);
    if (doc.is_object()) {
      for (const auto& m : doc.as_object()) {
        auto f = codec::extract_field(b1, m.key);
        ASSERT_TRUE(f.has_value()) << m.key;
        // The original's keys are looked up in the decoded form, since kept number texts can make
        // the original differ from what extraction returns.
        ASSERT_EQ(*f, *back.get(m.key));
      }
    }
  }
}

TEST(CodecTest, CanonicalDocumentsDecodeEqual) {
  RandomDocs gen(0x5eed0002, /*canonical_only=*/true);
  for (int i = 0; i < 500; ++i) {
    Json doc = gen.doc();
    Json back = dec(enc(doc));
    // Canonical numbers and sorted keys are all that decoding changes, so the values must match
    // exactly.
    ASSERT_EQ(back, doc) << json::write(doc);
    ASSERT_TRUE(keys_sorted(back));
  }
  // Documents whose numbers are already canonical come back equal.
  Json doc = parse_json(R"({"s":"t","i":-5,"u":18446744073709551615,"f":2.5,"z":0,"neg0":-0.0,
                  "o":{"k":[1,2.0,{"x":null}]},"b":false})");
  Json back = dec(enc(doc));
  EXPECT_EQ(back, doc);
  // The decoded keys must come out in byte order.
  EXPECT_EQ(keys_of(back), (std::vector<std::string>{"b", "f", "i", "neg0", "o", "s", "u", "z"}));
}

// Encoding with the decoded form built alongside, or turned in place from the
// document itself (alone or sharing its containers with the original), gives
// the same bytes and the same document, keys in the same order, as encoding
// and then decoding.
TEST(CodecTest, DecodedFormBuiltWhileEncodingEqualsTheDecoding) {
  std::vector<Json> docs;
  for (const char* text : {
           R"({"b":1,"a":{"z":[1.50,-0,1e-400,-5e-324,18446744073709551616],"y":"s"},"":null})",
           R"([true,false,null,"x",{},[],-9223372036854775808,18446744073709551615])",
           "1.0", "-0.0", "1e-400", "123456789012345678901234567890", "\"t\"", "null", "{}"}) {
    docs.push_back(parse_json(text));
  }
  // Wide objects, in reverse key order, whose key index was built by a lookup
  // before the encoding: one reordered where it stands, one through a new list.
  for (const int width : {40, 100}) {
    Json wide = Json::object();
    for (int i = width; i > 0; --i) wide.set("key" + std::to_string(i), Json(i));
    // The lookup is made here, before encoding, so each wide object enters the encoder with its
    // key index already built.
    ASSERT_NE(wide.get("key7"), nullptr);
    docs.push_back(std::move(wide));
  }
  RandomDocs gen(0x5eed0003);
  for (int i = 0; i < 500; ++i) docs.push_back(gen.doc());
  for (const Json& doc : docs) {
    // The starting value is a marker, so failing to replace it would show.
    Json built("left as it was");
    auto r = codec::encode_doc(doc, built);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(*r, enc(doc)) << json::write(doc);
    Json back = dec(*r);
    // Written text also compares member order and number text, which equality alone may not
    // separate.
    ASSERT_EQ(json::write(built), json::write(back)) << json::write(doc);
    ASSERT_EQ(built, back) << json::write(doc);

    Json turned = doc;
    auto in_place = codec::encode_doc_in_place(turned);
    ASSERT_TRUE(in_place.has_value()) << in_place.error().to_string();
    // Turning in place must produce the same bytes as the plain encoding.
    ASSERT_EQ(*in_place, *r) << json::write(doc);
    ASSERT_EQ(json::write(turned), json::write(back)) << json::write(doc);
    // Every member is found where it now stands.
    if (turned.is_object()) {
      for (const JsonMember& m : turned.as_object()) {
        // Looking up each key must return the address of the member as it now stands, so any key
        // index agrees with the new order.
        ASSERT_EQ(turned.get(m.key), &m.value) << m.key;
      }
    }

    // Turned while sharing its containers with the original: the original
    // reads as before, member order and number texts included.
    const std::string original = json::write(doc);
    // The shared copy starts on the original's containers. Turning it must not write through to
    // them.
    Json shared = doc.share();
    auto turned_shared = codec::encode_doc_in_place(shared);
    ASSERT_TRUE(turned_shared.has_value()) << turned_shared.error().to_string();
    ASSERT_EQ(*turned_shared, *r) << original;
    ASSERT_EQ(json::write(shared), json::write(back)) << original;
    // The original still writes its first text, with its member order and number texts intact.
    ASSERT_EQ(json::write(doc), original);
  }
  // A document that cannot be encoded leaves the output untouched.
  Json bad = Json::object();
  // The member is added directly to the object, and its value is an invalid single byte, so
  // encoding must fail.
  bad.as_object().push_back_unique("k", Json(std::string_view("\xff")));
  Json built("kept");
  EXPECT_FALSE(codec::encode_doc(bad, built).has_value());
  EXPECT_EQ(built, Json("kept"));
}

// The in-place turn of a document that shares its containers: containers
// with nothing to change stay shared, the others get a level of their own;
// a document that cannot be encoded is left as it was.
TEST(CodecTest, InPlaceTurnKeepsUnchangedContainersShared) {
  const Json doc = parse_json(R"({"b":{"x":1,"y":[1,"long enough for the heap, shared"]},
                                  "a":{"k":1.50},"c":[{"z":1,"w":2}]})");
  Json turned = doc.share();
  ASSERT_TRUE(codec::encode_doc_in_place(turned).has_value());
  // A const reference reads through the shared containers without forcing a private copy.
  const Json& t = turned;  // read without unsharing
  EXPECT_EQ(json::write(turned), R"({"a":{"k":1.5},"b":{"x":1,"y":[1,"long enough for the heap, shared"]},"c":[{"w":2,"z":1}]})");
  // Keys x and y are already in order and hold only canonical values, so "b" keeps the very object
  // the original holds.
  EXPECT_EQ(&t.get("b")->as_object(), &doc.get("b")->as_object());
  // "a" holds the kept text 1.50, which turns into 1.5, so it needs its own level.
  EXPECT_NE(&t.get("a")->as_object(), &doc.get("a")->as_object());
  // The array itself has nothing to change, but its object's keys z, w must be reordered, so the
  // array gets its own level too.
  EXPECT_NE(&t.get("c")->as_array(), &doc.get("c")->as_array());
  EXPECT_EQ(json::write(doc), R"({"b":{"x":1,"y":[1,"long enough for the heap, shared"]},"a":{"k":1.50},"c":[{"z":1,"w":2}]})");

  // "b" would need reordering and "y" a new number form before the invalid key fails the turn. The
  // text check shows none of that work remains.
  Json bad = parse_json(R"({"b":{"y":1.50,"x":1},"a":1})");
  bad.as_object().push_back_unique("k", Json(std::string_view("\xff")));
  const std::string before = json::write(bad);
  EXPECT_FALSE(codec::encode_doc_in_place(bad).has_value());
  EXPECT_EQ(json::write(bad), before);
}

// Members set while turning in place come out as if set on the document
// before its encoding (replacing a member of the same key or added), whether
// the document is its own or shares its object with the original, which
// keeps its text.
TEST(CodecTest, InPlaceTurnWithMembersSet) {
  const JsonMember set[] = {{"_id", Json(7)}, {"_version", Json(1)}};
  RandomDocs gen(0x5eed0004);
  std::vector<Json> docs;
  for (const char* text : {"{}", R"({"_version":9,"b":{"y":1.50,"x":[2,1]},"_id":"old","a":1})",
                           R"({"z":1,"_id":3})"}) {
    docs.push_back(parse_json(text));
  }
  for (int i = 0; i < 200; ++i) {
    Json d = gen.doc();
    if (d.is_object()) docs.push_back(std::move(d));
  }
  for (const Json& doc : docs) {
    Json stamped = doc;
    // The expected result comes from setting the members on a copy first, replacing an existing
    // "_id" or "_version", and then encoding.
    for (const JsonMember& m : set) stamped.set(m.key, m.value);
    const Bytes expected = enc(stamped);
    const std::string decoded = json::write(dec(expected));
    const std::string original = json::write(doc);
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(original + (shared ? " (shared)" : ""));
      // Each document is turned once as its own copy and once sharing the original's containers.
      Json turned = shared ? doc.share() : doc;
      auto r = codec::encode_doc_in_place(turned, set);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, expected);
      EXPECT_EQ(json::write(turned), decoded);
      // In both modes the original must still write its original text.
      EXPECT_EQ(json::write(doc), original);
    }
  }
  Json not_an_object = parse_json("[1]");
  // Members can be set only on an object, so an array is refused and left unchanged.
  EXPECT_FALSE(codec::encode_doc_in_place(not_an_object, set).has_value());
  EXPECT_EQ(json::write(not_an_object), "[1]");
}

// ---- fuzz ------------------------------------------------------------------

// Decoding and extraction over mutated payloads: no read outside the bytes
// (the payload is copied into an allocation of exactly its size, so the
// address sanitizer sees any overrun), no crash, and whatever decodes is
// consistent with extraction and re-encodes stably.
TEST(CodecTest, FuzzMutatedPayloads) {
  RandomDocs gen(0xf022c0dec);
  std::vector<Bytes> corpus;
  // The random documents are joined by hand-made forms the encoder never makes: an extension key,
  // the widest decimal, a timestamp with offset and a 20-level nesting.
  for (int i = 0; i < 60; ++i) corpus.push_back(enc(gen.doc()));
  corpus.push_back(from_hex("40 00 00 01 60 00 00 05 20 00 00 02 10 00 00 00 00 50 09"));
  corpus.push_back(scalar_doc(0x20000000, from_hex("70 7F FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
                                             "FF FF FF FF FF FF FF FF FF FF FF FF FF 4C 03")));
  corpus.push_back(scalar_doc(0x60000000, from_hex("30 00 00 00 00 00 00 00 00 00 00 0E 10")));
  corpus.push_back(nested_array_bytes(20));

  int decoded = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    Bytes p = corpus[gen.pick(corpus.size())];
    // Each payload takes 1 to 4 mutations, mixing small damage with compound damage.
    int mutations = static_cast<int>(gen.pick(4)) + 1;
    for (int m = 0; m < mutations; ++m) {
      std::size_t at = p.empty() ? 0 : gen.pick(p.size());
      switch (gen.pick(7)) {
        case 0:
          if (!p.empty()) p[at] ^= static_cast<std::uint8_t>(1u << gen.pick(8));
          break;
        case 1:
          if (!p.empty()) p[at] = static_cast<std::uint8_t>(gen.next());
          break;
        // Truncates to any length from 0 to the full size.
        case 2: p.resize(gen.pick(p.size() + 1)); break;
        case 3: p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(gen.next())); break;
        case 4:
          if (!p.empty()) p.erase(p.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 5:
          // Overwrite an aligned word with an entry or header word whose
          // length or count is near the payload size or huge.
          if (p.size() >= 4) {
            // The word offset is a multiple of 4 within the payload; p.size() is at least 4 here,
            // so pick gets a nonzero bound.
            std::size_t w = gen.pick(p.size() / 4) * 4;
            std::uint32_t kinds[] = {0x10000000, 0x20000000, 0x50000000, 0x60000000, 0x70000000,
                                     0x80000000, 0x40000000, 0x20000000};
            // Lengths include zero, one, the whole payload, what remains from this word, the
            // largest 28-bit value and a small random value.
            std::uint32_t lens[] = {0, 1, static_cast<std::uint32_t>(p.size()),
                                    static_cast<std::uint32_t>(p.size() - w), 0x0FFFFFFF,
                                    static_cast<std::uint32_t>(gen.pick(64))};
            be::store<std::uint32_t>(p.data() + w, kinds[gen.pick(8)] | lens[gen.pick(6)]);
          }
          break;
        default:
          p.insert(p.end(), gen.pick(3), static_cast<std::uint8_t>(gen.next()));
          break;
      }
    }
    // The copy has exactly the payload's size, with one byte allocated when it is empty. The view
    // stays at length 0 in that case.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[p.size() ? p.size() : 1]);
    if (!p.empty()) std::memcpy(exact.get(), p.data(), p.size());
    ByteView view(exact.get(), p.size());

    auto d = codec::decode_doc(view);
    if (!d) {
      // Any refusal must be a codec error, never another kind.
      ASSERT_EQ(d.error().kind(), ErrorKind::Codec);
    }
    // These probes check only that extraction and raw navigation return on damaged bytes. Their
    // results are discarded.
    for (std::string_view name : {"a", "b", "ab", "_id", "name", "1970-01-01", "", "zz"}) {
      auto f = codec::extract_field(view, name);
      if (auto r = codec::find_path_raw(view, name)) {
        (void)codec::raw_number(*r);
        (void)codec::raw_string(*r);
        (void)codec::decode_raw(*r);
      }
      (void)f;
    }
    if (auto r = codec::root_raw(view)) {
      (void)codec::decode_raw(*r);
      (void)codec::raw_number(*r);
    }
    // Only binary payloads that decoded go on, since the header checks below read binary words.
    if (!d || codec::is_json_text(view)) continue;
    ++decoded;
    // Whatever decodes re-encodes stably (or is refused for invalid UTF-8
    // that the damage introduced).
    auto again = codec::encode_doc(*d);
    if (again) {
      auto d2 = codec::decode_doc(*again);
      ASSERT_TRUE(d2.has_value());
      ASSERT_EQ(*d2, *d);
      ASSERT_EQ(codec::encode_doc(*d2).value(), *again);
    } else {
      // Damage can turn bytes into invalid UTF-8 that the decoder passed through but the encoder
      // refuses. That is the only refusal allowed.
      ASSERT_EQ(again.error().text().rfind("invalid UTF-8", 0), 0u) << again.error().text();
    }
    // Without duplicate keys, extraction agrees with the decoded document.
    std::uint32_t header = be::load<std::uint32_t>(view.data());
    // The object header kind and a stored count equal to the decoded size rule out duplicate keys,
    // because duplicates would shrink the decoded object. Only then must extraction, which stops
    // at the first match, agree with every member.
    if (d->is_object() && (header & 0xE0000000) == 0x40000000 && (header & 0x1FFFFFFF) == d->size()) {
      for (const auto& m : d->as_object()) {
        auto f = codec::extract_field(view, m.key);
        ASSERT_TRUE(f.has_value()) << to_spaced_hex(view);
        ASSERT_EQ(*f, m.value) << to_spaced_hex(view);
      }
    }
  }
  // The mutations leave a fair share of payloads decodable, so the
  // consistency checks above did run.
  EXPECT_GT(decoded, 1000);
}

}  // namespace
}  // namespace halden
