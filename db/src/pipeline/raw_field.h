// Raw-record field access: the group key and the accumulator inputs of a
// stored record read straight from its binary bytes (storage/codec.h), so a
// scan does not decode every document in full. The streaming group
// (streaming_group.h) feeds decoded and raw records into one group table, so
// every operation here gives exactly what the same operation gives on the
// decoded document:
//   - a path reaches the value `resolve_field_ref` reaches: segments split at
//     every "." (empty segments included); in an object the member named byte
//     for byte; in an array an index segment (digits, optionally after one
//     "+") below the length; anything else reaches nothing;
//   - conversions give what the codec's full decode and `IndexValue::from_json`
//     give for the decoded value;
//   - the hash appends the bytes `hash_json_value` (group.h) appends.
// Damaged bytes read as nothing (absent, JSON null or "not hashed"); nothing
// here fails, keeps state or locks. JSON-text records never reach these
// operations: the streaming group parses those.
//
// `RawField` is a view into the record's bytes (valid while they are); the
// streaming group uses it without copying. `RawOwned` is the standalone copy
// for callers that keep a value past the record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "pipeline/siphash.h"
#include "storage/codec.h"
#include "storage/value.h"

namespace halden::pipeline {

using RawField = codec::RawValue;

// One sub-value of a record, copied out of it.
struct RawOwned {
  codec::RawType type = codec::RawType::Null;
  Bytes bytes;

  RawField view() const noexcept { return RawField{type, ByteView(bytes)}; }
};

// The sub-value at a dotted path of a binary record, as a view; nothing when
// the path reaches nothing or the bytes on the way are damaged.
std::optional<RawField> find_raw_field(ByteView record, std::string_view path) noexcept;
// The same, copied out.
std::optional<RawOwned> extract_raw_field(ByteView record, std::string_view path);

// Several dotted paths read from each record together: `read` gives, for
// every path in the order given, what `find_raw_field(record, path)` gives.
// The paths are split into segments once, each object on the way is walked
// once for all the paths through it, and objects of one shape are walked
// without comparing their keys again (`codec::MemberFinder`). Used by one
// thread at a time.
class RawPaths {
 public:
  RawPaths() = default;
  explicit RawPaths(std::span<const std::string_view> paths);

  std::size_t size() const noexcept { return paths_; }
  // `out` holds `size()` values.
  void read(ByteView record, std::span<std::optional<RawField>> out);

 private:
  struct Node {
    std::optional<std::uint64_t> index;          // the segment as an array index
    std::vector<std::size_t> ends;               // the paths ending here
    std::vector<std::size_t> children;           // node positions
    codec::MemberFinder members{{}};             // the children's segments
    std::vector<std::optional<RawField>> found;  // per child, scratch
  };
  void walk(Node& node, const RawField& value, std::span<std::optional<RawField>> out);

  std::vector<Node> nodes_;  // [0] is the record's root
  std::size_t paths_ = 0;
};

// The value decoded in full; JSON null when it does not decode.
Json raw_owned_to_value(const RawField& value);
inline Json raw_owned_to_value(const RawOwned& value) { return raw_owned_to_value(value.view()); }

// The value's `IndexValue`; nothing when it does not decode.
std::optional<IndexValue> raw_to_index_value(const RawField& value);

// The number at a path as a double; nothing when the path reaches anything
// else (or nothing).
std::optional<double> raw_field_f64(ByteView record, std::string_view path) noexcept;
// The same of a value already found.
std::optional<double> raw_f64(const RawField& value) noexcept;

// Appends the value's group-hash bytes to `hasher`; false (nothing appended)
// when it does not decode.
bool hash_raw_owned(const RawField& value, SipHasher13& hasher);
inline bool hash_raw_owned(const RawOwned& value, SipHasher13& hasher) {
  return hash_raw_owned(value.view(), hasher);
}

}  // namespace halden::pipeline
