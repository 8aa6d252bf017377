// Byte buffers, fixed-width integer encoding, and the reading cursor of the
// file formats.
//
// File formats store integers little-endian; the stored document encoding
// stores them big-endian. These helpers are the one place that packs and
// unpacks them: `le::load`/`store`/`append` and `be::...` at a known place,
// and `le::Cursor` for reading a format front to back with bounds checks.
// Any module may use them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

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

// Reads a little-endian format front to back. Every read takes its bytes off
// the front of what is left; a read that finds too few bytes fails with
// `Error::UnexpectedEof()` ("failed to fill whole buffer") and leaves the
// cursor where it was. A reader of a whole record that must leave the cursor
// untouched on failure works on a copy and assigns it back on success. Length
// words are checked against the bytes left before anything is allocated.
class Cursor {
 public:
  Cursor() noexcept = default;
  explicit Cursor(ByteView bytes) noexcept : rest_(bytes) {}

  // One fixed-width value: an integer or floating-point type of 1, 2, 4 or 8
  // bytes.
  template <class T>
  Result<T> read() {
    if (rest_.size() < sizeof(T)) return fail(Error::UnexpectedEof());
    const T v = load<T>(rest_.data());
    rest_ = rest_.subspan(sizeof(T));
    return v;
  }
  // The next `n` bytes, viewed in place.
  Result<ByteView> take(std::uint64_t n) {
    if (rest_.size() < n) return fail(Error::UnexpectedEof());
    const ByteView out = rest_.first(static_cast<std::size_t>(n));
    rest_ = rest_.subspan(static_cast<std::size_t>(n));
    return out;
  }
  // A u32 byte length and that much UTF-8 text. Text that is not UTF-8 fails
  // with `utf8_error(what, offset)`.
  Result<std::string> text(std::string_view what);

  // What is left.
  ByteView rest() const noexcept { return rest_; }
  std::size_t size() const noexcept { return rest_.size(); }
  bool empty() const noexcept { return rest_.empty(); }

 private:
  ByteView rest_;
};
}  // namespace le

// The invalid-data error for text that is not UTF-8, naming `what` and the
// offset of the first bad byte: "invalid UTF-8 in <what> at byte offset <n>".
Error utf8_error(std::string_view what, std::size_t offset);

namespace be {
template <class T>
inline T load(const std::uint8_t* p) { return detail::Order<true>::load<T>(p); }
template <class T>
inline void store(std::uint8_t* p, T v) { detail::Order<true>::store(p, v); }
template <class T>
inline void append(Bytes& out, T v) { detail::Order<true>::append(out, v); }
}  // namespace be
}  // namespace halden
