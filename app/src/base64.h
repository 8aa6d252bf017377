// Base64 in the standard alphabet of RFC 4648, section 4 ("A-Z", "a-z",
// "0-9", "+", "/"), padded with "=": object data on the command bridge, the
// file commands, and the salt and verifier of the SCRAM login.
//
// Encoding pads to a multiple of four characters; the empty input encodes as
// the empty text.
//
// Decoding is strict and accepts only that form: no white space or line
// breaks, "=" only at the end and exactly as many as the last group needs,
// and the low bits of the last symbol that carry no data zero. A refusal is
// one of four descriptions (positions count bytes from 0):
//
//   "Invalid symbol <byte>, offset <position>."       a byte outside the
//       alphabet, or an "=" where it may not stand
//   "Invalid input length: <length>"                  a last group of one
//       symbol, which no encoding produces
//   "Invalid last symbol <byte>, offset <position>."  a last symbol whose
//       unused low bits are not zero
//   "Invalid padding"                                 "=" missing where the
//       last group needs it, or too many
//
// The input is read in groups of four. A byte outside the alphabet in a group
// before the last is reported at once (an "=" there too); then the last group
// (one to four bytes) is examined: a lone trailing byte outside the alphabet
// first, then its bytes in order, then its length, its padding and its last
// symbol.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace halden::app::base64 {

std::string encode(ByteView bytes);
inline std::string encode(std::string_view bytes) {
  return encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The decoded bytes, or the description of the fault.
std::expected<Bytes, std::string> decode(std::string_view text);

}  // namespace halden::app::base64
