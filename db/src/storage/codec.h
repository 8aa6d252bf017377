// codec: the binary JSON that every stored or logged document is held in
// (record-file and snapshot payloads, write-ahead-log entries, the bytes
// handed out by scans). Its byte layout and every reading rule are in
// codec_format.h.
//
// Callers: the collection's writes (encode), every load, scan and replay path
// (decode), the query evaluator on stored bytes, index builds and the
// streaming group (`extract_field` and the raw navigation below). All
// functions are pure; any thread may call them.
//
// Contract:
// - Limits. A string or key of 268435456 bytes or more, a nested container of
//   that total size or more, or a container of more than 536870911 members
//   cannot be represented and fails to encode with `Error::Codec`. So does
//   nesting deeper than json::kMaxDepth (the JSON reader's limit, so that
//   whatever is stored can be read back), a duplicate key, and a string or
//   key that is not valid UTF-8 (the stored form is JSON; the text reader
//   refuses such strings, so they are refused before they are stored).
// - Numbers. A number whose text lies beyond the range of a double (1e400,
//   -1e400, an integer of more than 308 digits) fails to encode with
//   `Error::Codec` "number in field 'a.b.2' is beyond the range of a double:
//   1e400" (the dotted path of its first such number in document order, array
//   positions as segments; the number when its text has at most 32 bytes):
//   the stored form has no such value, and storing one as null would change
//   the document. Infinity tags that earlier versions wrote still decode as
//   null.
// - Decoding never reads outside the payload, whatever its bytes, and nests
//   at most json::kMaxDepth containers (deeper fails with `Error::Codec`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "storage/codec_format.h"

namespace halden::codec {

// The binary encoding of `doc`. Fails with `Error::Codec` for the documents
// beyond the limits above.
Result<Bytes> encode_doc(const Json& doc);
// `encode_doc` that also sets `decoded` to what `decode_doc` gives for the
// encoding, built in the same pass rather than by decoding the bytes again.
// On failure `decoded` is left as it was.
Result<Bytes> encode_doc(const Json& doc, Json& decoded);
// `encode_doc` that turns `doc` itself into what `decode_doc` gives for the
// encoding (members in stored order, numbers as stored), for a caller that
// no longer needs the document as it was: the decoded form takes over the
// document's strings and containers instead of copying them. Containers that
// `doc` shares with other values (`Json::share`) stay shared when nothing in
// them changes, and get a level of their own before anything does, so the
// other values never see the turn. On failure `doc` is left as it was.
// With `set`, `doc` must be an object (else `Error::Codec`): it is encoded
// and turned with those members set, each taking the place of a member of
// the same key or added, as a document given an id and version before it is
// stored. `set` is only read.
Result<Bytes> encode_doc_in_place(Json& doc, std::span<const JsonMember> set = {});
// Appends the encoding of `doc` to `out` (which keeps its capacity, for
// callers that reuse a buffer). On failure `out` is left as it was.
Status encode_doc_into(const Json& doc, Bytes& out);
// The refusal `encode_doc` gives for a number beyond the range of a double
// within `doc`, without encoding it; success when there is none. For callers
// that refuse a whole batch of documents before storing any.
Status check_numbers_fit(const Json& doc);

// The document held in a stored payload (binary JSON or JSON text). Objects
// list their keys in stored order. Numbers come back canonical: integers as
// i64/u64, others as doubles; NaN, infinities and non-finite decimals as null.
// Failure: `Error::Codec` ("empty payload", the JSON reader's message, or a
// message naming the fault and its byte offset).
Result<Json> decode_doc(ByteView payload);

// `decode_doc` keeping only the top-level members whose names are in `names`
// (an object's other members are bounds-checked but not decoded, so damage
// inside them goes unnoticed). A payload that is not a binary object, JSON
// text included, decodes whole. For readers that look at a few top-level
// fields of each document.
Result<Json> decode_doc_members(ByteView payload, std::span<const std::string_view> names);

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

// `find_field_raw` of several keys at once, over object after object:
// `find(container, out)` sets `out[k]` to what `find_field_raw(container,
// keys[k])` gives, in one walk of the object's entries. Objects of one shape
// (records of one collection mostly are) have byte for byte the same key
// entries and key bytes: when a container's are those of the last one whose
// keys were all strings, the keys are not compared again, only the value
// entries before the members are summed. One finder per thread: `find`
// remembers the last shape.
class MemberFinder {
 public:
  explicit MemberFinder(std::span<const std::string_view> keys);
  MemberFinder(MemberFinder&&) noexcept = default;
  MemberFinder& operator=(MemberFinder&&) noexcept = default;

  std::size_t size() const noexcept { return keys_.size(); }
  // `out` holds `size()` values.
  void find(ByteView container, std::span<std::optional<RawValue>> out);

 private:
  struct Found {
    std::uint64_t entry;  // the member's entry
    std::size_t key;      // the key's position in `keys_`
  };
  // Compares the object's key entries with the keys: the members found go
  // to `found_` in entry order and the object's shape is kept. False when
  // each key must be looked up on its own (a key given as an extension);
  // nothing when no key can be found (a key entry that is neither a string
  // nor an extension, or key bytes that do not fit).
  std::optional<bool> match_keys(const std::uint8_t* entries, const std::uint8_t* data,
                                 std::uint64_t n, std::uint64_t avail);

  std::vector<std::string> keys_;
  std::uint64_t lengths_ = 0;  // bit l set: some key is l bytes long (keys under 64 bytes)
  bool long_keys_ = false;     // some key is 64 bytes or longer, or there are many keys
  // The last shape: its member count, key entries then key bytes, and the
  // members found in it.
  bool have_shape_ = false;
  std::uint64_t shape_members_ = 0;
  std::uint64_t shape_key_bytes_ = 0;
  Bytes shape_;
  std::vector<Found> found_;
};

// The element `index` of the array encoded in `container`. Nothing when
// `container` is not an array, the index is out of range, or the bytes are
// damaged.
std::optional<RawValue> element_raw(ByteView container, std::uint64_t index) noexcept;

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
