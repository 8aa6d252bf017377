/*
 * Converts between bytes and standard Base64 text with "=" padding. Encoding emits whole
 * four-symbol groups and pads the last one; decoding is strict, checking every group but the last
 * for alphabet symbols and then checking the last group's padding placement, length and unused
 * bits. Every rejection comes back as error text naming the symbol and its offset, or the length
 * or padding fault.
 */
#include "base64.h"

#include <array>

#include "command_args.h"

namespace halden::app::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Built at compile time: each alphabet symbol maps to its six-bit value, every other byte to
// kInvalid, so a lookup needs no range checks.
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  return t;
}();

std::uint8_t value_of(char c) { return kDecodeTable[static_cast<std::uint8_t>(c)]; }

std::string invalid_symbol(std::size_t offset, char c) {
  return text_concat("Invalid symbol ", static_cast<unsigned>(static_cast<std::uint8_t>(c)),
                     ", offset ", offset, ".");
}

}  // namespace

std::string encode(ByteView bytes) {
  std::string out;
  // Every started three-byte group becomes four symbols: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte fills two symbols (its 8 bits plus four zero bits) and two pads; two
  // leftover bytes fill three symbols and one pad.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kPad;
  }
  return out;
}

std::expected<Bytes, std::string> decode(std::string_view text) {
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  // A lone trailing byte outside the alphabet (a newline, say) is named as
  // such rather than as a length fault.
  if (rem == 1 && text.back() != kPad && value_of(text.back()) == kInvalid) {
    return std::unexpected(invalid_symbol(len - 1, text.back()));
  }
  // Every group but the last holds four symbols of the alphabet.
  std::size_t body = len - rem;
  // With an exact multiple of four the last group is held back for the stricter checks below:
  // length 8 gives body 4. Unpadded input such as length 10 keeps body 8 and leaves two symbols
  // for the tail.
  if (rem == 0) body = len >= 4 ? len - 4 : 0;

  Bytes out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::uint8_t v = value_of(text[i + j]);
      if (v == kInvalid) return std::unexpected(invalid_symbol(i + j, text[i + j]));
      n = (n << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }

  // The last group: up to four bytes, symbols first and then padding.
  std::uint8_t symbols[4] = {0, 0, 0, 0};
  std::size_t n_symbols = 0;
  std::size_t n_pad = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const char c = text[body + k];
    if (c == kPad) {
      // Padding after fewer than two symbols of the group.
      if (k < 2) return std::unexpected(invalid_symbol(body + k, c));
      if (n_pad == 0) first_pad = k;
      ++n_pad;
      continue;
    }
    // A symbol after padding: the first "=" is out of place.
    if (n_pad > 0) return std::unexpected(invalid_symbol(body + first_pad, kPad));
    const std::uint8_t v = value_of(c);
    if (v == kInvalid) return std::unexpected(invalid_symbol(body + k, c));
    symbols[n_symbols++] = v;
    last_symbol = c;
  }
  // Empty input passes every check below and decodes to no bytes.
  if (len != 0 && n_symbols < 2) {
    return std::unexpected(text_concat("Invalid input length: ", body + n_symbols));
  }
  // A tail of symbols and padding must fill a whole group, so unpadded "QQ" is rejected here.
  if ((n_pad + n_symbols) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // Four symbols give 3 bytes, three give 2 and two give 1.
  const std::size_t n_bytes = n_symbols * 6 / 8;
  // The symbols are packed from the top of the word so output byte b is bits 31-8b down to 24-8b,
  // and the low eight bits stay zero.
  const std::uint32_t packed = (std::uint32_t{symbols[0]} << 26) | (std::uint32_t{symbols[1]} << 20) |
                               (std::uint32_t{symbols[2]} << 14) | (std::uint32_t{symbols[3]} << 8);
  // Bits of the group that no output byte takes must be zero.
  const std::uint32_t unused = n_bytes == 0 ? ~0u : (~0u >> (n_bytes * 8));
  if ((packed & unused) != 0) {
    return std::unexpected(
        text_concat("Invalid last symbol ", static_cast<unsigned>(static_cast<std::uint8_t>(last_symbol)),
                    ", offset ", body + n_symbols - 1, "."));
  }
  for (std::size_t b = 0; b < n_bytes; ++b) {
    out.push_back(static_cast<std::uint8_t>(packed >> (24 - 8 * b)));
  }
  return out;
}

}  // namespace halden::app::base64
