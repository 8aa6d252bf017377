// The strict base64 codec and the SCRAM-SHA-256 client's messages and checks.
#include <gtest/gtest.h>

// A generator that always fails is installed through OpenSSL's replaceable
// method table, which OpenSSL 3 marks deprecated but still honours.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "base64.h"
#include "debug_quoted.h"
#include "scram.h"

namespace halden::app {
namespace {

// Flattens a decode result into one comparable string: "error " plus the error text, or "ok " plus
// the decoded bytes, so empty input that decodes gives just "ok ".
std::string decode_outcome(std::string_view text) {
  auto r = base64::decode(text);
  if (!r) return "error " + r.error();
  return "ok " + std::string(r->begin(), r->end());
}

// Only the canonical form is accepted: a length that is a multiple of 4, "=" only at the end, and
// zero unused bits in the last symbol, so "QR==" fails where "QQ==" would not.
TEST(Base64, DecodesOnlyTheCanonicalForm) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"", "ok "},
      {"aGVsbG8=", "ok hello"},
      {"aGVsbA==", "ok hell"},
      {"aGVsbG8h", "ok hello!"},
      {"aGVsbG8", "error Invalid padding"},            // its "=" missing
      {"QQ", "error Invalid padding"},
      {"QQ=", "error Invalid padding"},
      {"QUI", "error Invalid padding"},
      {"aGVs!G8=", "error Invalid symbol 33, offset 4."},
      {"aGVsbG8=\n", "error Invalid symbol 10, offset 8."},  // a trailing newline
      {"aGVs bG8=", "error Invalid symbol 32, offset 4."},
      {"=", "error Invalid symbol 61, offset 0."},
      {"Q===", "error Invalid symbol 61, offset 1."},
      {"QQ==QQ==", "error Invalid symbol 61, offset 2."},  // padding inside the text
      {"QQ=A", "error Invalid symbol 61, offset 2."},      // a symbol after padding
      {"QQ===", "error Invalid symbol 61, offset 2."},
      {"Q", "error Invalid input length: 1"},
      {"aGVsbG8hQ", "error Invalid input length: 9"},
      {"QR==", "error Invalid last symbol 82, offset 1."},  // low bits of R are not zero
      {"QUJ=", "error Invalid last symbol 74, offset 2."},
      {"-_==", "error Invalid symbol 45, offset 0."},       // the URL alphabet is not ours
  };
  // Streaming the input names the failing case in the report.
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_outcome(text), expected) << text;
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> bytes;
  // Covers lengths 0 through 299, so every remainder of the length modulo 3 is tested many times.
  for (int n = 0; n < 300; ++n) {
    const std::string text = base64::encode(bytes);
    // Padded length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and 0 bytes give 0.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    auto back = base64::decode(text);
    // ASSERT stops the test here, so the dereference below never reads an error result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
    // 97 is odd, so n * 97 + 13 modulo 256 takes each of the 256 byte values once in any 256
    // steps; with 300 steps every byte value appears.
    bytes.push_back(static_cast<std::uint8_t>(n * 97 + 13));
  }
  EXPECT_EQ(base64::encode(std::string_view("\xff\xfe")), "//4=");
}

// RFC 7677, section 3: the example exchange.
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

TEST(Scram, ReproducesTheExampleOfRfc7677) {
  // A fixed client nonce makes both client messages deterministic, so they can match the published
  // exchange exactly.
  auto client = scram::ScramClient::with_nonce("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  EXPECT_EQ(client.client_first(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  // The result carries the client-final message and the server signature that a later server-final
  // must match.
  auto final = client.client_final(kServerFirst);
  ASSERT_TRUE(final) << final.error();
  EXPECT_EQ(final->message,
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
            "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_TRUE(client.password_wiped());
  // The server's v= value from the same exchange must match the signature computed during
  // client_final.
  EXPECT_TRUE(scram::verify_server_final("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",
                                         final->server_signature));
}

TEST(Scram, ServerFirstRules) {
  // The client's nonce is "cn"; "s=QQ==" is a valid salt.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"r=cnX,s=QQ==,i=+4096", "ok"},
      {"r=bad,r=cnX,s=QQ==,i=4096,x=ignored", "ok"},  // the last "r=" counts
      {"r=cnX,s=QQ==,i=0", R"(malformed server-first: "r=cnX,s=QQ==,i=0")"},
      {"r=cnX,s=QQ==", R"(malformed server-first: "r=cnX,s=QQ==")"},
      {"r=,s=QQ==,i=4096", R"(malformed server-first: "r=,s=QQ==,i=4096")"},
      {"r=cnX,s=,i=4096", R"(malformed server-first: "r=cnX,s=,i=4096")"},
      // The iteration count must lie in [4096, 10,000,000].
      {"r=cnX,s=QQ==,i=4095", R"(malformed server-first: "r=cnX,s=QQ==,i=4095")"},
      {"r=cnX,s=QQ==,i=10000001", R"(malformed server-first: "r=cnX,s=QQ==,i=10000001")"},
      {"r=cnX,s=QQ==,i=4294967295", R"(malformed server-first: "r=cnX,s=QQ==,i=4294967295")"},
      {"x=\t\"\\\x01,r=cnX,s=QQ==", R"(malformed server-first: "x=\t\"\\\u{1},r=cnX,s=QQ==")"},
      {"r=cnX,s=QQ==,i=", "bad i=: cannot parse integer from empty string"},
      {"r=cnX,s=QQ==,i=+", "bad i=: invalid digit found in string"},
      {"r=cnX,s=QQ==,i=-1", "bad i=: invalid digit found in string"},
      {"r=cnX,s=QQ==,i=4096x", "bad i=: invalid digit found in string"},
      {"r=cnX,s=QQ==,i=4294967296", "bad i=: number too large to fit in target type"},
      // The server nonce must extend the client's: begin with it and be longer.
      {"r=cn,s=QQ==,i=4096", "server nonce does not extend client nonce — possible MITM"},
      {"r=xcn,s=QQ==,i=4096", "server nonce does not extend client nonce — possible MITM"},
      {"r=c,s=QQ==,i=4096", "server nonce does not extend client nonce — possible MITM"},
      {"r=cnX,s=QQ=,i=4096", "base64: Invalid padding"},
  };
  for (const auto& [server_first, expected] : cases) {
    // Each case gets a fresh client, since client_final wipes the password and cannot be repeated
    // on the same client.
    auto client = scram::ScramClient::with_nonce("u", "p", "cn");
    // Without this call client_final fails with "client_final before client_first", as a later
    // test shows.
    client.client_first();
    auto final = client.client_final(server_first);
    // Collapses success to "ok" so successes and errors compare against one expected string.
    EXPECT_EQ(final ? std::string("ok") : final.error(), expected) << server_first;
    // The password is wiped once the proof is computed, and only then.
    EXPECT_EQ(client.password_wiped(), final.has_value()) << server_first;
  }
}

TEST(DebugQuoted, EscapesWhatDoesNotPrint) {
  EXPECT_EQ(debug_quoted("r=a,\"b\"\\ é\u00a0\u0301\n"), R"("r=a,\"b\"\\ é\u{a0}\u{301}\n")");
  // The explicit length of 4 keeps the embedded NUL, which the literal alone would end at; the
  // byte 0xff, invalid as UTF-8, becomes \x{ff}.
  EXPECT_EQ(debug_quoted(std::string_view("x\0\xff\x7f", 4)), R"("x\0\x{ff}\u{7f}")");
}

TEST(Scram, ClientFinalBeforeClientFirstKeepsThePassword) {
  auto client = scram::ScramClient::with_nonce("u", "p", "cn");
  // Calling client_final first must fail without touching the password.
  auto final = client.client_final("r=cnX,s=QQ==,i=4096");
  ASSERT_FALSE(final);
  EXPECT_EQ(final.error(), "client_final before client_first");
  EXPECT_FALSE(client.password_wiped());
}

TEST(Scram, UserNameIsEscapedAndNonceIsFresh) {
  auto client = scram::ScramClient::with_nonce("a=b,c", "p", "N");
  // In the user name "=" becomes "=3D" and "," becomes "=2C", so neither can be taken for a field
  // separator.
  EXPECT_EQ(client.client_first(), "n,,n=a=3Db=2Cc,r=N");
  scram::ScramClient a("u", "p"), b("u", "p");
  // A generated nonce of 24 characters ending in "==" is base64 of 16 bytes: (16 + 2) / 3 * 4 =
  // 24.
  EXPECT_EQ(a.nonce().size(), 24u);
  EXPECT_TRUE(a.nonce().ends_with("=="));
  EXPECT_NE(a.nonce(), b.nonce());
}

// Makes OpenSSL's generator fail from now on (for a death test's child).
void break_random_source() {
  // Static so the table outlives this call, because OpenSSL keeps the pointer; byte requests and
  // the status query all report failure.
  static RAND_METHOD failing = {
      .seed = nullptr,
      .bytes = [](unsigned char*, int) { return 0; },
      .cleanup = nullptr,
      .add = nullptr,
      .pseudorand = [](unsigned char*, int) { return 0; },
      .status = [] { return 0; },
  };
  RAND_set_rand_method(&failing);
}

TEST(Scram, FailingRandomSourceStopsWithItsReason) {
  // The threadsafe style runs the child as a fresh run of the test binary, so it does not inherit
  // the parent's threads in a forked state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the child breaks its generator; constructing a client there must abort with a message
  // containing "OS RNG available".
  EXPECT_DEATH(
      {
        break_random_source();
        scram::ScramClient client("u", "p");
      },
      "OS RNG available");
}

TEST(Scram, ServerFinalChecks) {
  auto client = scram::ScramClient::with_nonce("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  client.client_first();
  auto final = client.client_final(kServerFirst);
  ASSERT_TRUE(final);
  const std::string good = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
  std::string flipped = good;
  // Changing one base64 character inside the signature alters its bytes but keeps valid base64 and
  // the same length, so only the comparison can fail.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good, "ok"},
      {"e=invalid-proof", "server-final must start with v="},
      {"v", "server-final must start with v="},
      {"", "server-final must start with v="},
      {good + ",x=1", "base64: Invalid symbol 61, offset 43."},
      {"v=" + base64::encode(std::string(31, 'x')), "server signature length mismatch"},
      {"v=", "server signature length mismatch"},
      {flipped, "server signature mismatch — wrong password or MITM"},
  };
  for (const auto& [message, expected] : cases) {
    // Every message is checked against the signature from the published exchange computed above.
    auto r = scram::verify_server_final(message, final->server_signature);
    EXPECT_EQ(r ? std::string("ok") : r.error(), expected) << message;
  }
}

}  // namespace
}  // namespace halden::app
