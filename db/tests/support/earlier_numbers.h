// Stored documents as earlier versions wrote them, for tests of the readers
// of such files: a number beyond the range of a double (1e400, -1e400), which
// the encoder now refuses, was stored as the infinity tag of its sign and
// reads back as null.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "base/bytes.h"
#include "base/json.h"
#include "storage/codec.h"

namespace halden::test {

namespace earlier_numbers_detail {

// One-byte strings that stand in for such numbers while encoding: they take
// the room of the tag, so the bytes around them are already those of the
// earlier encoding.
inline constexpr char kPositive = '\x01';
inline constexpr char kNegative = '\x02';

inline Json marked(const Json& v) {
  if (v.is_number() && v.has_number_text() && !std::isfinite(v.as_f64())) {
    return Json(std::string(1, v.as_f64() > 0 ? kPositive : kNegative));
  }
  if (v.is_array()) {
    JsonArray a;
    for (const Json& e : v.as_array()) a.push_back(marked(e));
    return Json(std::move(a));
  }
  if (v.is_object()) {
    JsonObject o;
    for (const JsonMember& m : v.as_object()) o.set(m.key, marked(m.value));
    return Json(std::move(o));
  }
  return v;
}

// Turns the value entry at `entry` (its payload at `payload`) and, within a
// container, every value entry below it.
inline void unmark(Bytes& b, std::size_t entry, std::size_t payload) {
  const std::uint32_t word = be::load<std::uint32_t>(b.data() + entry);
  const std::uint32_t type = word & codec::kTypeMask;
  const std::uint32_t len = word & codec::kLenMask;
  if (type == codec::kTypeString && len == 1 &&
      (b[payload] == kPositive || b[payload] == kNegative)) {
    be::store<std::uint32_t>(b.data() + entry, codec::kTypeNumber | 1);
    b[payload] = b[payload] == kPositive ? codec::kNumPosInf : codec::kNumNegInf;
    return;
  }
  if (type != codec::kTypeContainer) return;
  const std::uint32_t header = be::load<std::uint32_t>(b.data() + payload);
  const std::size_t n = header & codec::kCountMask;
  const bool object = (header & codec::kKindMask) == codec::kKindObject;
  const std::size_t entries = payload + 4;
  std::size_t data = entries + (object ? 8 : 4) * n;
  if (object) {  // the keys' payloads come first
    for (std::size_t i = 0; i < n; ++i) {
      data += be::load<std::uint32_t>(b.data() + entries + 4 * i) & codec::kLenMask;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = entries + 4 * ((object ? n : 0) + i);
    unmark(b, at, data);
    data += be::load<std::uint32_t>(b.data() + at) & codec::kLenMask;
  }
}

}  // namespace earlier_numbers_detail

// The stored bytes earlier versions wrote for `doc`. Precondition: `doc`
// holds no string of one byte 0x01 or 0x02 of its own.
inline Bytes encode_as_earlier_versions(const Json& doc) {
  namespace d = earlier_numbers_detail;
  auto encoded = codec::encode_doc(d::marked(doc));
  EXPECT_TRUE(encoded.has_value()) << encoded.error().to_string();
  if (!encoded) return {};
  Bytes b = std::move(*encoded);
  const std::uint32_t header = be::load<std::uint32_t>(b.data());
  if ((header & codec::kKindMask) == codec::kKindScalar) {
    d::unmark(b, 4, 8);
  } else {
    // The whole payload is a container: read it as the payload of an entry.
    Bytes framed(4);
    be::store<std::uint32_t>(framed.data(), codec::kTypeContainer | static_cast<std::uint32_t>(b.size()));
    framed.insert(framed.end(), b.begin(), b.end());
    d::unmark(framed, 0, 4);
    b.assign(framed.begin() + 4, framed.end());
  }
  return b;
}

}  // namespace halden::test
