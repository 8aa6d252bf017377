// Stored document encoding: the binary JSON that every stored or logged
// document is held in (record-file and snapshot payloads, write-ahead-log
// entries, the bytes handed out by scans).
//
// The layout is a file format. All integers are big-endian; nothing is aligned.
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
//       0x10/0x20/0x30 (alone)  NaN / +infinity / -infinity (read as null)
//       0x40 + 1/2/4/8 bytes  a negative integer, two's complement, smallest width
//       0x50 + 1/2/4/8 bytes  a positive integer, smallest width
//       0x60 + 8 bytes        a finite double (IEEE-754 bits)
//       0x70 ...              a decimal, read only (see decode_doc)
//   Integers are typed from the number's text: an integer text that fits i64
//   (negative) or u64 (otherwise) is an integer; everything else is the
//   nearest double, a text that overflows the double range being the
//   infinity tag. So 1.0 and 1E2 are doubles and 18446744073709551616 too.
//
// Payloads whose first byte is '{' or '[' are JSON text; they are never
// written and are read with the JSON text reader.
//
// Decisions taken here (the bytes above are fixed; these are the open points):
//   * Limits. A string or key of 268435456 bytes or more, a nested container of
//     that total size or more, or a container of more than 536870911 members
//     cannot be represented and fails to encode with `Error::Codec`. So does
//     nesting deeper than json::kMaxDepth (the JSON reader's limit, so that
//     whatever is stored can be read back), a duplicate key, and a string or
//     key that is not valid UTF-8 (the stored form is JSON; the text reader
//     refuses such strings, so they are refused before they are stored).
//   * Decoding never reads outside the payload, whatever its bytes, and nests
//     at most json::kMaxDepth containers (deeper fails with `Error::Codec`).
//   * Decoded strings are taken byte for byte; UTF-8 is not re-validated when
//     reading (our encoder refuses invalid UTF-8; foreign or damaged payloads
//     may still carry it through to the document).
//   * Strictness on reading: null/false/true entries must have length 0; a
//     nested container must fill its entry length exactly; a number entry must
//     have a tag and width listed above. The unused bits (entry bit 31, the
//     count bits of a scalar header) are ignored.
//   * Duplicate keys (only in damaged or foreign payloads): the later value
//     replaces the earlier one, which keeps its position, as the JSON text
//     reader does. `extract_field` stops at the first match.
//   * Decimal numbers (tag 0x70): the unscaled value is a big-endian two's
//     complement integer; the last byte is the scale as a signed byte; the
//     value is unscaled x 10^-scale, rounded once to the nearest double; a
//     result that is not finite is null. The precision byte is ignored.
//   * Extension entries become strings (sub-tag, then):
//       0x00 binary data      "\x" followed by lowercase hex of the bytes
//       0x10 date (i32 days since 1970-01-01)            "YYYY-MM-DD"
//       0x20 timestamp (i64 microseconds since 1970-01-01 UTC)
//                              "YYYY-MM-DDThh:mm:ss[.ffffff]Z"
//       0x30 timestamp with offset (the i64 instant as above, then i32 offset
//            seconds, or i8 offset hours): local time at that offset,
//                              "YYYY-MM-DDThh:mm:ss[.ffffff]+hh:mm" (":ss" is
//                              added when the offset has seconds)
//       0x40 interval (i32 months, i32 days, i64 microseconds)
//                              "P<months>M<days>DT<seconds>[.ffffff]S"
//     The fraction is written only when not zero. Years outside 0000..9999
//     get a sign and at least four digits. Any other sub-tag or length fails.
//
// Thread safety: all functions are pure; any thread may call them.
// Callers: the collection's writes (encode), every load/scan/replay path
// (decode), the query evaluator on stored bytes, index builds and the
// streaming group (extract_field and the raw navigation below).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"

namespace halden::codec {

// Largest payload length an entry word can carry.
inline constexpr std::uint32_t kMaxEntryLength = 0x0FFFFFFF;
// Largest element or member count a header word can carry.
inline constexpr std::uint32_t kMaxCount = 0x1FFFFFFF;

// The binary encoding of `doc`. Fails with `Error::Codec` for the documents
// listed under "Limits" above.
Result<Bytes> encode_doc(const Json& doc);
// Appends the encoding of `doc` to `out` (which keeps its capacity, for
// callers that reuse a buffer). On failure `out` is left as it was.
Status encode_doc_into(const Json& doc, Bytes& out);

// The document held in a stored payload (binary JSON or JSON text). Objects
// list their keys in stored order. Numbers come back canonical: integers as
// i64/u64, others as doubles; NaN, infinities and non-finite decimals as null.
// Failure: `Error::Codec` ("empty payload", the JSON reader's message, or a
// message naming the fault and its byte offset).
Result<Json> decode_doc(ByteView payload);

// The value of the top-level member `name` (case-sensitive) of the object in
// `payload`, without decoding the rest; nothing when the payload is empty or
// not an object, the member is missing, or the bytes on the way are damaged.
std::optional<Json> extract_field(ByteView payload, std::string_view name);

// ---- raw navigation of binary payloads ------------------------------------
// Views into stored bytes; nothing is copied. Every function is bounds-checked
// and gives nothing on damaged bytes. These work on binary payloads only: a
// JSON-text payload (`is_json_text`) must be decoded.

// True when the payload is JSON text ('{' or '[' as its first byte).
bool is_json_text(ByteView payload) noexcept;

enum class RawType : std::uint8_t { Null, String, Number, False, True, Container, Extension };

// One value inside a binary payload: its type and its payload bytes (a
// string's bytes; a number's tag and value bytes; an extension's sub-tag and
// bytes; a container's whole encoding, header included; empty for null and
// booleans).
struct RawValue {
  RawType type = RawType::Null;
  ByteView bytes;

  // Container whose header is of kind object / array.
  bool is_object() const noexcept;
  bool is_array() const noexcept;
};

// The top-level value of a binary payload: a top-level array or object as a
// container spanning the whole payload, or the value of a scalar document.
// Nothing for an empty, JSON-text or malformed payload.
std::optional<RawValue> root_raw(ByteView payload) noexcept;

// The member `key` of the object encoded in `container` (a container's bytes,
// header included, e.g. `RawValue::bytes` or a whole payload). Nothing when
// `container` is not an object, the key is missing, or the bytes are damaged.
// A linear walk of the key entries; the first match wins.
std::optional<RawValue> find_field_raw(ByteView container, std::string_view key) noexcept;

// Follows a dotted path ("a.b.c") through nested objects, starting at the
// top-level object of a binary payload. Arrays are never entered; a segment
// that meets anything but an object, or a missing member, gives nothing.
std::optional<RawValue> find_path_raw(ByteView payload, std::string_view dotted_path) noexcept;

// Scalar probes: the value when `v` has that type and valid bytes, else nothing.
std::optional<std::string_view> raw_string(const RawValue& v) noexcept;  // String only
std::optional<bool> raw_bool(const RawValue& v) noexcept;

// A decoded number, without building a Json.
struct RawNumber {
  enum class Kind : std::uint8_t {
    Unsigned,   // `u` (tags 0x00 and 0x50)
    Signed,     // `i` (tag 0x40)
    Float,      // `f`, finite (tag 0x60, or a decimal that is finite)
    NonFinite,  // NaN, infinities, non-finite decimals: decodes as null
  };
  Kind kind = Kind::NonFinite;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};
std::optional<RawNumber> raw_number(const RawValue& v) noexcept;

// Decodes one raw value on its own (a container must fill its bytes exactly),
// as `decode_doc` would decode it in place. Failure: `Error::Codec`.
Result<Json> decode_raw(const RawValue& v);

}  // namespace halden::codec
