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
#include <type_traits>
#include <string_view>
#include <vector>

namespace halden {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

namespace detail {

// The value with its bytes in reverse order (any 1-, 2-, 4- or 8-byte
// trivially copyable type, floating point included).
template <class T>
inline T byteswap(T v) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
    U u;
    std::memcpy(&u, &v, sizeof u);
    if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
    if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
    if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
    std::memcpy(&v, &u, sizeof v);
    return v;
  }
}

// Loads and stores in native order (little-endian on every supported target)
// or reversed; `append` adds the stored form to a buffer.
template <bool kSwap>
struct Order {
  template <class T>
  static T load(const std::uint8_t* p) {
    static_assert(std::endian::native == std::endian::little);
    T v;
    std::memcpy(&v, p, sizeof v);
    return kSwap ? byteswap(v) : v;
  }
  template <class T>
  static void store(std::uint8_t* p, T v) {
    if (kSwap) v = byteswap(v);
    std::memcpy(p, &v, sizeof v);
  }
  template <class T>
  static void append(Bytes& out, T v) {
    std::uint8_t buf[sizeof(T)];
    store(buf, v);
    out.insert(out.end(), buf, buf + sizeof(T));
  }
};

}  // namespace detail

namespace le {
template <class T>
inline T load(const std::uint8_t* p) { return detail::Order<false>::load<T>(p); }
template <class T>
inline void store(std::uint8_t* p, T v) { detail::Order<false>::store(p, v); }
template <class T>
inline void append(Bytes& out, T v) { detail::Order<false>::append(out, v); }
}  // namespace le

namespace be {
template <class T>
inline T load(const std::uint8_t* p) { return detail::Order<true>::load<T>(p); }
template <class T>
inline void store(std::uint8_t* p, T v) { detail::Order<true>::store(p, v); }
template <class T>
inline void append(Bytes& out, T v) { detail::Order<true>::append(out, v); }
}  // namespace be
}  // namespace halden
