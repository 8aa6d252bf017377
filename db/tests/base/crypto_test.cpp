/*
 * Tests the sealing and checksum helpers. EncryptionKey seals data into a 12-byte nonce, the
 * ciphertext and a 16-byte tag, and it opens such values. When a value fails to open, the error
 * has kind Decryption and its text names the cause. crypto::random_bytes fills buffers.
 * crypto::crc32 computes CRC-32 and continues from an earlier value when one is passed, and its
 * results for long inputs are checked against zlib's crc32_z.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

using test::from_hex;

EncryptionKey zero_key() { return EncryptionKey(std::array<std::uint8_t, 32>{}); }

// The bytes are 1, 8, 15 and so on (i * 7 + 1), giving a key other than zero_key(), so a value
// sealed under one must not open under the other.
EncryptionKey counting_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return EncryptionKey(k);
}

// Published AES-256-GCM vectors (all-zero key and nonce): the sealed layout is
// nonce || ciphertext || tag, so a hand-built value must open to the plain text.
TEST(Crypto, DecryptsKnownAnswerVectors) {
  struct Case {
    const char* sealed_hex;
    const char* plain_hex;
  } cases[] = {
      {"000000000000000000000000"
       "530f8afbc74536b9a963b4f1c4cb738b",
       ""},
      {"000000000000000000000000"
       "cea7403d4d606b6e074ec5d3baf39d18"
       "d0d1c8a799996bf0265b98b5d48ab919",
       "00000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    auto plain = zero_key().decrypt(from_hex(c.sealed_hex));
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    EXPECT_EQ(*plain, from_hex(c.plain_hex));
  }
}

TEST(Crypto, SealingUsesAFreshNonceAndRoundTrips) {
  const EncryptionKey key = counting_key();
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i);
    auto a = key.encrypt(plain);
    auto b = key.encrypt(plain);
    ASSERT_TRUE(a && b);
    // The overhead is 28 bytes: the 12-byte nonce in front and the 16-byte tag behind, for every n
    // including 0.
    EXPECT_EQ(a->size(), n + 28);
    EXPECT_NE(*a, *b) << "two sealings of " << n << " bytes must differ";
    // The first 12 bytes are the nonces, and they must differ between sealings under one key.
    EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
    EXPECT_EQ(*key.decrypt(*a), plain);
    EXPECT_EQ(*key.decrypt(*b), plain);
  }
}

TEST(Crypto, EveryFlippedByteFailsToOpen) {
  const EncryptionKey key = counting_key();
  const Bytes sealed = *key.encrypt(as_bytes("a small document"));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    // Flipping one bit in the nonce, the ciphertext or the tag must fail the tag check rather than
    // yield altered plain text.
    bad[i] ^= 0x01;
    auto r = key.decrypt(bad);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().kind(), ErrorKind::Decryption);
    EXPECT_EQ(r.error().text(), "decryption failed: authentication tag mismatch");
  }
}

TEST(Crypto, RefusesShortOrForeignValues) {
  const EncryptionKey key = counting_key();
  struct Case {
    Bytes sealed;
    std::string text;
  } cases[] = {
      {Bytes(0), "sealed data too short"},
      {Bytes(11), "sealed data too short"},
      {Bytes(12), "decryption failed: sealed data shorter than the authentication tag"},
      {Bytes(27), "decryption failed: sealed data shorter than the authentication tag"},
      {Bytes(28), "decryption failed: authentication tag mismatch"},
      {*zero_key().encrypt(as_bytes("sealed under another key")),
       "decryption failed: authentication tag mismatch"},
  };
  // The sizes trace the layout. Under 12 bytes there is no whole nonce, 12 to 27 bytes leave less
  // than the 16-byte tag, and 28 bytes make a complete value with empty ciphertext whose tag
  // cannot match.
  for (const auto& c : cases) {
    auto r = key.decrypt(c.sealed);
    ASSERT_FALSE(r.has_value()) << c.sealed.size();
    EXPECT_EQ(r.error().kind(), ErrorKind::Decryption);
    EXPECT_EQ(r.error().text(), c.text);
    // An error that earlier OpenSSL work left on this thread's queue must not
    // take the place of the message.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    auto stale = key.decrypt(c.sealed);
    ASSERT_FALSE(stale.has_value()) << c.sealed.size();
    EXPECT_EQ(stale.error().text(), c.text);
    // Cleared so that the queued error does not reach the first decrypt of the next case.
    ERR_clear_error();
  }
  // to_string() puts the kind's prefix, "decryption error: ", before text().
  EXPECT_EQ(key.decrypt(Bytes(11)).error().to_string(), "decryption error: sealed data too short");
}

TEST(Crypto, RandomBytesFillTheBuffer) {
  std::uint8_t a[64] = {}, b[64] = {};
  crypto::random_bytes(a, sizeof a);
  crypto::random_bytes(b, sizeof b);
  // If the two 64-byte draws matched, the buffer was most likely not filled at all.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  crypto::random_bytes(nullptr, 0);  // nothing to fill is fine
}

TEST(Crypto, Crc32MatchesTheIeeeCheckValueAndContinues) {
  // 0xCBF43926 is the CRC-32 of "123456789", and the empty input gives 0.
  EXPECT_EQ(crypto::crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crypto::crc32(as_bytes("")), 0u);
  const std::uint32_t head = crypto::crc32(as_bytes("12345"));
  // Passing the CRC of a prefix continues it: "12345" and then "6789" give the value of the whole
  // string.
  EXPECT_EQ(crypto::crc32(as_bytes("6789"), head), 0xCBF43926u);
  EXPECT_EQ(crypto::crc32(ByteView{}, head), head);
}

// Long inputs take the folding path: it must agree with zlib's tables at every
// length around its block sizes, at every alignment, and continuing any value.
TEST(Crypto, Crc32AgreesWithZlibAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> data(70000);
  // A 32-bit xorshift generator fills the buffer with the same bytes on every run.
  std::uint32_t x = 0x9E3779B9u;
  for (std::uint8_t& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  const auto zlib = [&](std::size_t at, std::size_t n, std::uint32_t crc) {
    return static_cast<std::uint32_t>(::crc32_z(crc, data.data() + at, n));
  };
  for (std::size_t n = 0; n < 600; ++n) {
    for (std::size_t at : {0, 1, 7, 15}) {
      ASSERT_EQ(crypto::crc32(ByteView(data.data() + at, n)), zlib(at, n, 0)) << n << " at " << at;
    }
  }
  // Lengths on each side of 4096 and 65536 are read from offset 3, staying within the 70000-byte
  // buffer. Each is checked with several starting CRCs, all ones included.
  for (std::size_t n : {4095, 4096, 4097, 65536, 69999 - 3}) {
    for (std::uint32_t crc : {0u, 1u, 0xFFFFFFFFu, 0xCBF43926u}) {
      ASSERT_EQ(crypto::crc32(ByteView(data.data() + 3, n), crc), zlib(3, n, crc)) << n;
    }
  }
  // Split anywhere, continued.
  const std::uint32_t whole = crypto::crc32(ByteView(data.data(), 5000));
  // The cuts fall on and beside 64 and 128 bytes, and near both ends.
  for (std::size_t cut : {1, 63, 64, 127, 128, 129, 2500, 4999}) {
    const std::uint32_t head = crypto::crc32(ByteView(data.data(), cut));
    EXPECT_EQ(crypto::crc32(ByteView(data.data() + cut, 5000 - cut), head), whole) << cut;
  }
}

}  // namespace
}  // namespace halden
