// Helpers of the record store's tests: small documents and keys.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/json.h"
#include "storage/codec.h"

namespace halden::test {

// The binary document {"_id": id, "v": v}.
inline Bytes doc(std::uint64_t id, const std::string& v) {
  Json d = Json::object();
  d.set("_id", Json(static_cast<unsigned long long>(id)));
  d.set("v", Json(v));
  auto r = codec::encode_doc(d);
  if (!r) std::abort();
  return std::move(*r);
}

// A key of 32 bytes of `fill`.
inline std::shared_ptr<const EncryptionKey> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, EncryptionKey::kKeyBytes> k;
  k.fill(fill);
  return std::make_shared<const EncryptionKey>(k);
}

}  // namespace halden::test
