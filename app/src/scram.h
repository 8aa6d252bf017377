// The client side of SCRAM-SHA-256 (RFC 5802 with the hash of RFC 7677) for
// the login to a remote server. This module only builds and checks the
// messages; `DbBackend::authenticate` (remote.cpp) carries them.
//
// Calling order: `ScramClient` (fresh nonce), `client_first`, `client_final`
// with the server-first message, then `verify_server_final` with the
// server-final message and the signature `client_final` returned.
//
// Messages:
//   client-first   "n,,n=<user>,r=<client nonce>"  (no channel binding, no
//                  authorisation identity; "=" and "," in the user name are
//                  escaped as "=3D" and "=2C")
//   server-first   "r=<nonce>,s=<salt, base64>,i=<iterations>"; other
//                  attributes are ignored, a repeated one replaces the earlier
//   client-final   "c=biws,r=<nonce>,p=<proof, base64>"
//   server-final   "v=<server signature, base64>" and nothing else
// The password is used as UTF-8 bytes, unchanged (no normalisation). The
// client nonce is 16 random bytes in padded base64 (24 characters).
//
// What a server may ask is bounded, since the server is not trusted until it
// has proved that it knows the password:
// - the iteration count must lie in [4096, 10,000,000]: fewer would make a
//   captured proof cheap to attack, more would keep the application busy
//   for minutes;
// - the server nonce must begin with the client nonce and be strictly longer
//   (the server must contribute to it).
//
// Errors (texts, exactly):
//   "client_final before client_first"
//   "bad i=: <number parser message>"   ("cannot parse integer from empty
//       string", "invalid digit found in string", "number too large to fit in
//       target type"; a leading "+" is accepted)
//   "malformed server-first: <the message, quoted (debug_quoted.h)>"   nonce or salt missing
//       or empty, iteration count missing or outside the bounds
//   "server nonce does not extend client nonce — possible MITM"
//   "base64: <decoder message>"          salt or verifier (base64.h)
//   "server-final must start with v="   (also a server error "e=...")
//   "server signature length mismatch"
//   "server signature mismatch — wrong password or MITM"
// The server signature is compared in constant time. The client's copy of the
// password is wiped as soon as the proof has been computed, and when the
// client is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace halden::app::scram {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::uint32_t kMinIterations = 4096;
inline constexpr std::uint32_t kMaxIterations = 10'000'000;

// HMAC-SHA-256.
Digest hmac256(ByteView key, ByteView message);
Digest hmac256(ByteView key, std::string_view message);
Digest sha256(ByteView data);
// PBKDF2-HMAC-SHA-256 with one block of output: the salted password.
Digest salted_password(std::string_view password, ByteView salt, std::uint32_t iterations);
// The user name as a SCRAM attribute value: "=" as "=3D", "," as "=2C".
std::string escape_username(std::string_view name);

struct ClientFinal {
  std::string message;
  Digest server_signature;
};

class ScramClient {
 public:
  // A client with a fresh nonce (the process stops if the system's random
  // source fails).
  // The password is copied once, into the client, which wipes its copy.
  ScramClient(std::string username, std::string_view password);
  // A client with the given nonce (the test vectors of RFC 7677).
  static ScramClient with_nonce(std::string username, std::string_view password, std::string nonce);

  ScramClient(ScramClient&&) noexcept;
  ScramClient& operator=(ScramClient&&) = delete;
  ScramClient(const ScramClient&) = delete;
  ScramClient& operator=(const ScramClient&) = delete;
  ~ScramClient();

  // "n,," + the bare message; remembers the bare message.
  std::string client_first();
  // The client-final message and the expected server signature; wipes the
  // password on success.
  std::expected<ClientFinal, std::string> client_final(std::string_view server_first);

  const std::string& nonce() const noexcept { return nonce_; }
  // Whether the password has been wiped (the proof was computed).
  bool password_wiped() const noexcept { return password_.empty(); }

 private:
  ScramClient(std::string username, std::string_view password, std::string nonce);
  void wipe_password() noexcept;

  std::string username_;
  std::string password_;
  std::string nonce_;
  std::optional<std::string> client_first_bare_;
};

// Checks the server-final message against the signature `client_final`
// computed.
std::expected<void, std::string> verify_server_final(std::string_view server_final,
                                                     const Digest& expected);

}  // namespace halden::app::scram
