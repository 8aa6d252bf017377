// SipHash-1-3: the 64-bit keyed hash of the group keys (group.h), one
// compression round per 8-byte word and three finalisation rounds, as
// published by Aumasson and Bernstein with c = 1 and d = 3. Group keys hash with
// both 64-bit keys 0, so a key's hash is the same in every run and process.
//
// `SipHasher` is streaming: the bytes of one message may be written in pieces
// of any size (`write`, `write_u64` little-endian, `write_u8`) and the hash is
// the same as for the concatenated message. The round counts are template
// parameters only so that the tests can check the word handling against the
// published SipHash-2-4 vectors; the engine uses `SipHasher13`.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace halden::pipeline {

template <int CompressionRounds, int FinalRounds>
class SipHasher {
 public:
  explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ull),
        v1_(k1 ^ 0x646f72616e646f6dull),
        v2_(k0 ^ 0x6c7967656e657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  void write(const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += n;
    if (tail_len_ != 0) {
      while (n > 0 && tail_len_ < 8) {
        tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_++);
        --n;
      }
      if (tail_len_ < 8) return;
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
    for (; n >= 8; n -= 8, p += 8) compress(load_le(p));
    while (n > 0) {
      tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_++);
      --n;
    }
  }
  void write(std::string_view bytes) noexcept { write(bytes.data(), bytes.size()); }
  void write_u64(std::uint64_t v) noexcept {
    if (tail_len_ == 0) {
      length_ += 8;
      compress(v);
      return;
    }
    unsigned char b[8];
    store_le(b, v);
    write(b, 8);
  }
  void write_u8(std::uint8_t v) noexcept { write(&v, 1); }

  // The hash of everything written so far (the hasher is not changed).
  std::uint64_t finish() const noexcept {
    SipHasher s = *this;
    const std::uint64_t last = (static_cast<std::uint64_t>(length_ & 0xFF) << 56) | s.tail_;
    s.compress(last);
    s.v2_ ^= 0xFF;
    for (int i = 0; i < FinalRounds; ++i) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  static std::uint64_t load_le(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }
  static void store_le(unsigned char* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(p, &v, 8);
  }
  void round() noexcept {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // the bytes of an unfinished word, little-endian
  std::size_t tail_len_ = 0;  // how many (0..7)
  std::uint64_t length_ = 0;  // bytes written in all
};

using SipHasher13 = SipHasher<1, 3>;

}  // namespace halden::pipeline
