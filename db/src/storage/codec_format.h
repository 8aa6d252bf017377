// The byte layout of stored documents (codec.h encodes and decodes it), and
// every rule by which it is read. The layout is a file format: record-file
// and snapshot payloads, write-ahead-log entries and the bytes scans hand out
// all hold it. All integers are big-endian; nothing is aligned.
//
//   header word (u32): bits 31..29 the kind, exactly one bit set:
//       0x80000000 array, 0x40000000 object, 0x20000000 scalar;
//       bits 28..0 the element/member count (0 for a scalar).
//   entry word (u32): bit 31 unused (written 0, ignored on reading);
//       bits 30..28 the type: 0x00000000 null, 0x10000000 string,
//       0x20000000 number, 0x30000000 false, 0x40000000 true,
//       0x50000000 container, 0x60000000 extension (read only);
//       0x70000000 is invalid; bits 27..0 the payload length in bytes.
//
//   array of n:   header, n entries, the n payloads in order.
//   object of n:  header, n key entries (strings), n value entries, the n key
//                 payloads, the n value payloads. Members are sorted by the
//                 unsigned bytes of their keys (a prefix first); keys unique.
//   scalar doc:   header 0x20000000, one entry, its payload.
//   A nested array or object is the payload of a container entry, with the
//   layout above; its entry length is its total size.
//
//   number payload: a tag byte, then
//       0x00 (alone)  the integer 0 (also "-0")
//       0x10/0x20/0x30 (alone)  NaN / +infinity / -infinity (read as null;
//                     no longer written, found in files of earlier versions)
//       0x40 + 1/2/4/8 bytes  a negative integer, two's complement, smallest width
//       0x50 + 1/2/4/8 bytes  a positive integer, smallest width
//       0x60 + 8 bytes        a finite double (IEEE-754 bits)
//       0x70 ...              a decimal, read only (below)
//   Integers are typed from the number's text: an integer text that fits i64
//   (negative) or u64 (otherwise) is an integer; everything else is the
//   nearest double. So 1.0 and 1E2 are doubles and 18446744073709551616
//   too. A text beyond the double range is refused by the encoder: what it
//   would store (an infinity tag) reads back as null, not as the number.
//
// Payloads whose first byte is '{' or '[' are JSON text; they are never
// written and are read with the JSON text reader.
//
// ---- Reading rules ----------------------------------------------------------
// - Strictness: null/false/true entries must have length 0; a nested
//   container must fill its entry length exactly; a number entry must have a
//   tag and width listed above. The unused bits (entry bit 31, the count bits
//   of a scalar header) are ignored. A top-level scalar whose entry is a
//   container (never written) reads as that container.
// - Strings are taken byte for byte; UTF-8 is not re-validated (the encoder
//   refuses invalid UTF-8; foreign or damaged payloads may still carry it).
// - Duplicate keys (only in damaged or foreign payloads): the later value
//   replaces the earlier one, which keeps its position, as the JSON text
//   reader does. `extract_field` stops at the first match.
// - Decimal numbers (tag 0x70): the unscaled value is a big-endian two's
//   complement integer; the last byte is the scale as a signed byte; the
//   value is unscaled x 10^-scale, rounded once to the nearest double; a
//   result that is not finite is null. The precision byte is ignored.
// - Extension entries become strings (sub-tag, then):
//     0x00 binary data      "\x" followed by lowercase hex of the bytes
//     0x10 date (i32 days since 1970-01-01)            "YYYY-MM-DD"
//     0x20 timestamp (i64 microseconds since 1970-01-01 UTC)
//                            "YYYY-MM-DDThh:mm:ss[.ffffff]Z"
//     0x30 timestamp with offset (the i64 instant as above, then i32 offset
//          seconds, or i8 offset hours): local time at that offset,
//                            "YYYY-MM-DDThh:mm:ss[.ffffff]+hh:mm" (":ss" is
//                            added when the offset has seconds)
//     0x40 interval (i32 months, i32 days, i64 microseconds)
//                            "P<months>M<days>DT<seconds>[.ffffff]S"
//   The fraction is written only when not zero. Years outside 0000..9999
//   get a sign and at least four digits. Any other sub-tag or length fails.
#pragma once

#include <cstdint>

namespace halden::codec {

// Header word.
inline constexpr std::uint32_t kKindMask = 0xE0000000;
inline constexpr std::uint32_t kKindArray = 0x80000000;
inline constexpr std::uint32_t kKindObject = 0x40000000;
inline constexpr std::uint32_t kKindScalar = 0x20000000;
inline constexpr std::uint32_t kCountMask = 0x1FFFFFFF;
// Largest element or member count a header word can carry.
inline constexpr std::uint32_t kMaxCount = kCountMask;

// Entry word.
inline constexpr std::uint32_t kTypeMask = 0x70000000;
inline constexpr std::uint32_t kLenMask = 0x0FFFFFFF;
inline constexpr std::uint32_t kTypeNull = 0x00000000;
inline constexpr std::uint32_t kTypeString = 0x10000000;
inline constexpr std::uint32_t kTypeNumber = 0x20000000;
inline constexpr std::uint32_t kTypeFalse = 0x30000000;
inline constexpr std::uint32_t kTypeTrue = 0x40000000;
inline constexpr std::uint32_t kTypeContainer = 0x50000000;
inline constexpr std::uint32_t kTypeExtension = 0x60000000;
inline constexpr std::uint32_t kTypeInvalid = 0x70000000;
// Largest payload length an entry word can carry.
inline constexpr std::uint32_t kMaxEntryLength = kLenMask;

// Number tags.
inline constexpr std::uint8_t kNumZero = 0x00;
inline constexpr std::uint8_t kNumNaN = 0x10;
inline constexpr std::uint8_t kNumPosInf = 0x20;
inline constexpr std::uint8_t kNumNegInf = 0x30;
inline constexpr std::uint8_t kNumNegInt = 0x40;
inline constexpr std::uint8_t kNumPosInt = 0x50;
inline constexpr std::uint8_t kNumDouble = 0x60;
inline constexpr std::uint8_t kNumDecimal = 0x70;

}  // namespace halden::codec
