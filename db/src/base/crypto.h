// Cryptographic and checksum primitives over OpenSSL 3 and zlib.
//
// `EncryptionKey` seals stored payloads with AES-256-GCM: 12 random nonce
// bytes, the ciphertext (as long as the plain bytes), the 16-byte tag; no
// associated data. A key is immutable and may be used from any number of
// threads at once. `crypto::crc32` frames the write-ahead log, the sync marks
// of the record file and the index caches; `crypto::crc32c` checks the
// memory-mode snapshot against its account. Any module may use them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace halden {

class EncryptionKey {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 12;
  static constexpr std::size_t kTagBytes = 16;

  explicit EncryptionKey(const std::array<std::uint8_t, kKeyBytes>& key) : key_(key) {}

  // Seals `plain` under a fresh random nonce. Failure: `Error::Encryption`
  // "encryption failed: <cipher text>".
  Result<Bytes> encrypt(ByteView plain) const;
  // Opens a sealed value. Fewer than 12 bytes: `Error::Decryption` "sealed data
  // too short"; any other failure: "decryption failed: <cipher text>".
  Result<Bytes> decrypt(ByteView sealed) const;

 private:
  std::array<std::uint8_t, kKeyBytes> key_;
};

namespace crypto {

// Fills `out` from the cryptographically secure generator (OpenSSL's, seeded
// from the operating system). Aborts the process if the generator fails,
// writing `reason` (one line) to standard error first.
void random_bytes(std::uint8_t* out, std::size_t n,
                  std::string_view reason = "random number generator failed");
// CRC-32 (IEEE polynomial, as zlib's crc32), optionally continuing from `crc`.
std::uint32_t crc32(ByteView data, std::uint32_t crc = 0);
// CRC-32C (Castagnoli polynomial, as iSCSI and ext4 use it), optionally
// continuing from `crc`; by the processor's CRC instruction where it has one.
std::uint32_t crc32c(ByteView data, std::uint32_t crc = 0);

}  // namespace crypto
}  // namespace halden
