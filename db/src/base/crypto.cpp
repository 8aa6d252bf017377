// AES-256-GCM sealing over OpenSSL 3's EVP interface, the secure random
// source, and CRC-32 over zlib.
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

std::uint32_t crc32(ByteView data, std::uint32_t crc) {
  // zlib answers 0 for a null buffer whatever the running value: keep it.
  if (data.empty()) return crc;
  return static_cast<std::uint32_t>(
      ::crc32_z(static_cast<uLong>(crc), data.data(), static_cast<z_size_t>(data.size())));
}

}  // namespace crypto
}  // namespace halden
