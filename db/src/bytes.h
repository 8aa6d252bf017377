// Byte buffers and fixed-width integer encoding.
//
// File formats store integers little-endian; the stored document encoding
// stores them big-endian. These helpers are the one place that packs and
// unpacks them.
#pragma once

#include <cstdint>
#include <bit>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace halden {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views the string's characters as bytes without copying, so the view is valid only while the
// string's storage is.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

namespace le {

template <class T>
inline T load(const std::uint8_t* p) {
  // Loading by plain copy gives the stored little-endian order only on a little-endian host, so
  // any other host refuses to compile.
  static_assert(std::endian::native == std::endian::little);
  T v;
  // Copying through memcpy means p need not be aligned for T.
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
// Packs into a stack buffer and appends exactly sizeof(T) bytes: a uint32_t 1 appends 01 00 00 00.
template <class T>
inline void append(Bytes& out, T v) {
  std::uint8_t buf[sizeof(T)];
  store(buf, v);
  out.insert(out.end(), buf, buf + sizeof(T));
}

}  // namespace le

namespace be {

template <class T>
inline T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  // Reverses the bytes by width, so 00 00 00 01 read as uint32_t gives 1 on a little-endian host;
  // one-byte types pass unchanged.
  if constexpr (sizeof(T) == 2) v = static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(v)));
  if constexpr (sizeof(T) == 4) v = static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
  if constexpr (sizeof(T) == 8) v = static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
  return v;
}
template <class T>
inline void store(std::uint8_t* p, T v) {
  // Swaps before copying out, so a uint16_t 1 is written as 00 01.
  if constexpr (sizeof(T) == 2) v = static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(v)));
  if constexpr (sizeof(T) == 4) v = static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
  if constexpr (sizeof(T) == 8) v = static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
  std::memcpy(p, &v, sizeof v);
}
template <class T>
inline void append(Bytes& out, T v) {
  std::uint8_t buf[sizeof(T)];
  store(buf, v);
  out.insert(out.end(), buf, buf + sizeof(T));
}

}  // namespace be
}  // namespace halden
