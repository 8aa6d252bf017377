/*
 * Checks le::Cursor, which reads little-endian values, raw byte spans and length-prefixed text
 * from a borrowed buffer, front to back. A read either consumes exactly its bytes or fails with
 * UnexpectedEof and consumes nothing.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace halden {
namespace {

using test::from_hex;

TEST(LeCursor, ReadsFixedWidthValuesFrontToBack) {
  // Each value is stored low byte first, so "3412" reads as 0x1234, and eight FF bytes read as -1
  // once taken as int64_t.
  const Bytes in = from_hex("7F 3412 78563412 efcdab8967452301 000000000000F03F FFFFFFFFFFFFFFFF");
  le::Cursor c(in);
  EXPECT_EQ(*c.read<std::uint8_t>(), 0x7F);
  EXPECT_EQ(*c.read<std::uint16_t>(), 0x1234);
  EXPECT_EQ(*c.read<std::uint32_t>(), 0x12345678u);
  EXPECT_EQ(*c.read<std::uint64_t>(), 0x0123456789ABCDEFull);
  EXPECT_EQ(*c.read<double>(), 1.0);
  EXPECT_EQ(*c.read<std::int64_t>(), -1);
  EXPECT_TRUE(c.empty());
}

// A read that finds too few bytes fails and leaves the cursor where it was,
// so the caller can report the record without losing its place.
TEST(LeCursor, ShortReadsFailAndKeepThePosition) {
  const Bytes in = from_hex("01 020304");
  le::Cursor c(in);
  ASSERT_TRUE(c.read<std::uint8_t>());
  for (auto r : {c.read<std::uint32_t>().error(), c.read<std::uint64_t>().error(),
                 c.take(4).error(), c.take(~std::uint64_t{0}).error()}) {
    EXPECT_EQ(r, Error::UnexpectedEof());
  }
  EXPECT_EQ(c.size(), 3u);
  const ByteView taken = *c.take(3);
  EXPECT_EQ(taken.data(), in.data() + 1);  // viewed in place
  EXPECT_TRUE(c.empty());
}

TEST(LeCursor, LengthPrefixedText) {
  struct Case {
    const char* hex;
    std::optional<std::string> text;
    std::string error;  // when no text
  } cases[] = {
      {"02000000 6162", "ab", ""},
      {"00000000", "", ""},
      {"03000000 6162", std::nullopt, "io error: failed to fill whole buffer"},
      {"FFFFFFFF 61", std::nullopt, "io error: failed to fill whole buffer"},
      {"020000", std::nullopt, "io error: failed to fill whole buffer"},
      {"03000000 61 C0 80", std::nullopt, "io error: invalid UTF-8 in path at byte offset 1"},
  };
  for (const auto& k : cases) {
    const Bytes in = from_hex(k.hex);
    le::Cursor c(in);
    // text() reads a 4-byte length and then that many bytes, which must be valid UTF-8. Its
    // argument names the value in the error, as in "invalid UTF-8 in path".
    auto r = c.text("path");
    if (k.text) {
      ASSERT_TRUE(r) << k.hex;
      EXPECT_EQ(*r, *k.text);
      EXPECT_TRUE(c.empty());
    } else {
      ASSERT_FALSE(r) << k.hex;
      EXPECT_EQ(r.error().to_string(), k.error) << k.hex;
      // On any failure the length prefix stays unread as well.
      EXPECT_EQ(c.size(), in.size()) << k.hex;
    }
  }
}

}  // namespace
}  // namespace halden
