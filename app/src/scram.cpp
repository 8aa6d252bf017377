/*
 * Implements the client side of a SCRAM-SHA-256 exchange on top of OpenSSL. Thin wrappers compute
 * the HMAC, SHA-256 and PBKDF2 digests and end the process if OpenSSL reports a failure, and
 * ScramClient chains them. client_first must be called first: it stores the bare first message in
 * client_first_bare_. client_final needs that stored message, parses the server-first reply,
 * derives the proof and the expected server signature, and then wipes the secrets it derived.
 * verify_server_final checks the server's last message against that signature.
 */
#include "scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/crypto.h"
#include "base64.h"
#include "debug_quoted.h"

namespace halden::app::scram {

namespace {

// The view shares s's storage without copying, so it is valid only while s's characters stay
// alive.
ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Wipes a secret held in a string, the spare capacity included, then empties it.
void wipe(std::string& s) noexcept {
  // clear keeps the capacity, so the wiped buffer is not released, and password_.empty()
  // afterwards is what password_wiped reports.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

void wipe(Digest& d) noexcept { OPENSSL_cleanse(d.data(), d.size()); }

// An unsigned 32-bit decimal number, with an optional leading "+".
std::expected<std::uint32_t, std::string> parse_u32(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Accumulates in 64 bits and clamps at the 32-bit maximum, so value * 10 + 9 never overflows.
  // For example, "4294967296" passes the limit only at its last digit and reports overflow, while
  // "99999999999x" reports the bad digit instead.
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      value = 0xFFFFFFFFull;  // keep scanning: a bad digit later wins
    }
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return static_cast<std::uint32_t>(value);
}

std::expected<Bytes, std::string> decode_b64(std::string_view text) {
  auto r = base64::decode(text);
  if (!r) return std::unexpected("base64: " + r.error());
  return r;
}

}  // namespace

Digest hmac256(ByteView key, ByteView message) {
  Digest out{};
  unsigned int len = 0;
  // The key length is passed as an int. A null result or an output length other than 32 bytes is
  // treated as failure and aborts.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    std::fputs("HMAC-SHA-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

Digest hmac256(ByteView key, std::string_view message) { return hmac256(key, bytes_of(message)); }

Digest sha256(ByteView data) {
  Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    std::fputs("SHA-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

Digest salted_password(std::string_view password, ByteView salt, std::uint32_t iterations) {
  Digest out{};
  // Requests exactly out.size() bytes, one SHA-256 block. Casting iterations to int is fine
  // because client_final caps the count at kMaxIterations.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    std::fputs("PBKDF2-HMAC-SHA-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

// Only '=' and ',' change, and every other byte passes through, so "a=b,c" becomes "a=3Db=2Cc".
std::string escape_username(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// ---- the client ---------------------------------------------------------------

ScramClient::ScramClient(std::string username, std::string_view password)
    : ScramClient(std::move(username), password, [] {
        std::uint8_t raw[16];
        // The process stops, giving this reason, if the source fails.
        crypto::random_bytes(raw, sizeof raw, "OS RNG available");
        return base64::encode(ByteView(raw, sizeof raw));
      }()) {}

ScramClient::ScramClient(std::string username, std::string_view password, std::string nonce)
    : username_(std::move(username)), password_(password), nonce_(std::move(nonce)) {}

ScramClient ScramClient::with_nonce(std::string username, std::string_view password,
                                    std::string nonce) {
  return ScramClient(std::move(username), password, std::move(nonce));
}

ScramClient::ScramClient(ScramClient&& other) noexcept
    : username_(std::move(other.username_)),
      password_(std::move(other.password_)),
      nonce_(std::move(other.nonce_)),
      client_first_bare_(std::move(other.client_first_bare_)) {
  other.wipe_password();  // a short password may stay behind in the source's inline buffer
}

ScramClient::~ScramClient() { wipe_password(); }

void ScramClient::wipe_password() noexcept { wipe(password_); }

std::string ScramClient::client_first() {
  // A repeated call rebuilds the same text, because the username and nonce never change after
  // construction.
  client_first_bare_ = "n=" + escape_username(username_) + ",r=" + nonce_;
  return "n,," + *client_first_bare_;
}

std::expected<ClientFinal, std::string> ScramClient::client_final(std::string_view server_first) {
  if (!client_first_bare_) return std::unexpected(std::string("client_final before client_first"));

  std::optional<std::string_view> server_nonce;
  std::optional<std::string_view> salt_text;
  std::optional<std::uint32_t> iterations;
  std::size_t start = 0;
  // The <= test lets a trailing empty part be visited. When no comma remains, end becomes the size
  // and start moves past it, which ends the loop. For example, "r=ab,s=QQ==,i=4096" yields three
  // parts. Parts shorter than two characters and unknown keys are skipped.
  while (start <= server_first.size()) {
    std::size_t end = server_first.find(',', start);
    if (end == std::string_view::npos) end = server_first.size();
    const std::string_view part = server_first.substr(start, end - start);
    if (part.size() >= 2) {
      const std::string_view rest = part.substr(2);
      if (part.starts_with("r=")) {
        server_nonce = rest;
      } else if (part.starts_with("s=")) {
        salt_text = rest;
      } else if (part.starts_with("i=")) {
        // A malformed i= fails at once, even if a later i= in the message would have parsed.
        auto n = parse_u32(rest);
        if (!n) return std::unexpected("bad i=: " + n.error());
        iterations = *n;
      }
    }
    start = end + 1;
  }
  if (!server_nonce || server_nonce->empty() || !salt_text || salt_text->empty() || !iterations ||
      *iterations < kMinIterations || *iterations > kMaxIterations) {
    return std::unexpected("malformed server-first: " + debug_quoted(server_first));
  }
  // Requires a strict extension: with client nonce "abc", "abcd" passes while "abc" and "xabcd"
  // fail.
  if (server_nonce->size() <= nonce_.size() || !server_nonce->starts_with(nonce_)) {
    return std::unexpected(std::string("server nonce does not extend client nonce — possible MITM"));
  }
  auto salt = decode_b64(*salt_text);
  if (!salt) return std::unexpected(std::move(salt).error());

  // The proof is the client key XORed with the HMAC of the auth message under the stored key. The
  // auth message is the bare client-first message, the server-first message verbatim and the
  // client-final message without proof, joined by commas.
  Digest salted = salted_password(password_, *salt, *iterations);
  Digest client_key = hmac256(salted, "Client Key");
  const Digest stored_key = sha256(client_key);
  const std::string without_proof = "c=biws,r=" + std::string(*server_nonce);
  const std::string auth_message =
      *client_first_bare_ + "," + std::string(server_first) + "," + without_proof;
  const Digest client_signature = hmac256(stored_key, auth_message);
  Digest proof{};
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ client_signature[i];
  Digest server_key = hmac256(salted, "Server Key");
  // The second field is the HMAC of the same auth message under the server key, which
  // verify_server_final compares against.
  ClientFinal out{without_proof + ",p=" + base64::encode(proof), hmac256(server_key, auth_message)};

  // These wipes run only on success. The early returns above come before any digest exists and
  // leave password_ for the destructor to wipe.
  wipe(salted);
  wipe(client_key);
  wipe(server_key);
  wipe(proof);
  wipe_password();
  return out;
}

std::expected<void, std::string> verify_server_final(std::string_view server_final,
                                                     const Digest& expected) {
  if (server_final.size() < 2 || !server_final.starts_with("v=")) {
    return std::unexpected(std::string("server-final must start with v="));
  }
  // The whole remainder after "v=" is decoded, so any trailing attribute makes the base64 decoding
  // fail.
  auto signature = decode_b64(server_final.substr(2));
  if (!signature) return std::unexpected(std::move(signature).error());
  // This length check must come first, because CRYPTO_memcmp reads expected.size() bytes from both
  // buffers.
  if (signature->size() != expected.size()) {
    return std::unexpected(std::string("server signature length mismatch"));
  }
  // Constant time: every byte is looked at, whatever the first difference.
  if (CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::unexpected(std::string("server signature mismatch — wrong password or MITM"));
  }
  return {};
}

}  // namespace halden::app::scram
