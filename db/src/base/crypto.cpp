// AES-256-GCM sealing over OpenSSL 3's EVP interface, the secure random
// source, and CRC-32 (carry-less multiplication where the processor has it,
// zlib's tables otherwise).
//
// Every call builds its own cipher context, so one key serves any number of
// threads without a lock. The cipher's error text that follows the fixed
// prefixes is OpenSSL's own message when its error queue holds one; GCM tag
// failures leave the queue empty, so for those (and for a value too short to
// hold a tag) the text names the check that failed. The queue is cleared on
// entry, so an error left there by unrelated earlier work never stands in for
// the message.
#include "base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace halden {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Drains this thread's OpenSSL error queue into one text; `fallback` when it
// is empty. Draining keeps stale errors from leaking into a later message.
std::string openssl_error(const char* fallback) {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

// EVP lengths are ints: payloads beyond INT_MAX are refused rather than cut.
constexpr std::size_t kMaxCipherLen = static_cast<std::size_t>(INT_MAX);

}  // namespace

Result<Bytes> EncryptionKey::encrypt(ByteView plain) const {
  auto failed = [](const char* what) {
    return fail(Error::Encryption("encryption failed: " + openssl_error(what)));
  };
  // Errors left on this thread's queue by earlier work are not ours to report.
  ERR_clear_error();
  if (plain.size() > kMaxCipherLen) return failed("plaintext too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed("cannot allocate cipher context");

  Bytes out(kNonceBytes + plain.size() + kTagBytes);
  std::uint8_t* nonce = out.data();
  std::uint8_t* body = out.data() + kNonceBytes;
  crypto::random_bytes(nonce, kNonceBytes);

  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) != 1) {
    return failed("cipher initialisation failed");
  }
  int len = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
    return failed("cipher update failed");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1) return failed("cipher final failed");
  if (static_cast<std::size_t>(len) + static_cast<std::size_t>(tail) != plain.size()) {
    return failed("unexpected ciphertext length");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          body + plain.size()) != 1) {
    return failed("cannot read authentication tag");
  }
  return out;
}

Result<Bytes> EncryptionKey::decrypt(ByteView sealed) const {
  if (sealed.size() < kNonceBytes) return fail(Error::Decryption("sealed data too short"));
  auto failed = [](const char* what) {
    return fail(Error::Decryption("decryption failed: " + openssl_error(what)));
  };
  ERR_clear_error();
  const std::size_t rest = sealed.size() - kNonceBytes;
  if (rest < kTagBytes) return failed("sealed data shorter than the authentication tag");
  const std::size_t n = rest - kTagBytes;
  if (n > kMaxCipherLen) return failed("ciphertext too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed("cannot allocate cipher context");

  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* body = sealed.data() + kNonceBytes;
  // OpenSSL takes the expected tag through a non-const pointer; copy it.
  std::uint8_t tag[kTagBytes];
  std::memcpy(tag, body + n, kTagBytes);

  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) != 1) {
    return failed("cipher initialisation failed");
  }
  Bytes out(n);
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(n)) != 1) {
    return failed("cipher update failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    return failed("cannot set authentication tag");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    return failed("authentication tag mismatch");
  }
  if (static_cast<std::size_t>(len) + static_cast<std::size_t>(tail) != n) {
    return failed("unexpected plaintext length");
  }
  return out;
}

namespace crypto {

void random_bytes(std::uint8_t* out, std::size_t n, std::string_view reason) {
  while (n > 0) {
    const int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(reason.size()), reason.data());
      std::abort();
    }
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

namespace {

std::uint32_t crc32_table(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(
      ::crc32_z(static_cast<uLong>(crc), p, static_cast<z_size_t>(n)));
}

#if defined(__x86_64__)
// CRC-32 by carry-less multiplication: the register holding 64 bytes is folded
// forward over the next 64 (each 128-bit lane multiplied by x^(512±32) mod P
// and added to the lane 64 bytes on), then the four lanes into one, then
// 128 bits reduced to 32 by two more folds and a Barrett reduction. All
// constants are for the bit-reflected IEEE polynomial (0xEDB88320), and the
// running value is the raw register (zlib's value inverted). `n` is a
// multiple of 16 and at least 64. About ten times zlib's table speed, which
// matters for the log: every committed byte passes through here once.
#define HALDEN_CLMUL __attribute__((target("pclmul,sse4.1")))

HALDEN_CLMUL inline __m128i load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Folds lane `x` forward by d bits (`k`: x^(d-32), x^(d+32) mod P, reflected).
HALDEN_CLMUL inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

HALDEN_CLMUL std::uint32_t crc32_fold(std::uint32_t state, const std::uint8_t* p, std::size_t n) {
  const __m128i k512 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);  // u', P'
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load(p));
    x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
  }
  x0 = _mm_xor_si128(fold(x0, k128), x1);
  x0 = _mm_xor_si128(fold(x0, k128), x2);
  x0 = _mm_xor_si128(fold(x0, k128), x3);
  for (; n >= 16; p += 16, n -= 16) x0 = _mm_xor_si128(fold(x0, k128), load(p));

  // 128 -> 64 bits (appending 32 zero bits), then 64 -> 32.
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(k128, x0, 0x01), _mm_srli_si128(x0, 8));
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), k64, 0x00),
                     _mm_srli_si128(x0, 4));
  // Barrett reduction to the 32-bit remainder.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
}

bool has_clmul() {
  static const bool yes = [] {
    __builtin_cpu_init();  // may run before the library's own initialiser
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return yes;
}
#undef HALDEN_CLMUL
#endif

}  // namespace

std::uint32_t crc32(ByteView data, std::uint32_t crc) {
  // zlib answers 0 for a null buffer whatever the running value: keep it.
  if (data.empty()) return crc;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
#if defined(__x86_64__)
  // Short inputs stay with the table: the folding needs 64 bytes to start.
  if (n >= 128 && has_clmul()) {
    const std::size_t body = n & ~std::size_t{15};
    crc = ~crc32_fold(~crc, p, body);
    p += body;
    n -= body;
    if (n == 0) return crc;
  }
#endif
  return crc32_table(crc, p, n);
}

namespace {

// The byte-at-a-time table of the bit-reflected Castagnoli polynomial.
const std::array<std::uint32_t, 256>& crc32c_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw(std::uint32_t state,
                                                         const std::uint8_t* p, std::size_t n) {
  std::uint64_t c = state;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

bool has_sse42() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
  }();
  return yes;
}
#endif

}  // namespace

std::uint32_t crc32c(ByteView data, std::uint32_t crc) {
  std::uint32_t state = ~crc;
#if defined(__x86_64__)
  if (has_sse42()) return ~crc32c_hw(state, data.data(), data.size());
#endif
  const auto& table = crc32c_table();
  for (const std::uint8_t b : data) state = table[(state ^ b) & 0xFF] ^ (state >> 8);
  return ~state;
}

}  // namespace crypto
}  // namespace halden
