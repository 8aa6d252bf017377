// Dotted field paths: the engine's one definition of what "a.b.0.c" names
// inside a document. The aggregation pipeline (sort keys, expressions,
// projection, grouping, windows, time-series stages) and the update language
// of the collections read and write fields only through these functions, so
// they live here, below both, in namespace `halden::pipeline`.
//
// ---- Paths ----
// A path is split at every "." into segments, empty segments included: "a..b"
// is a, "" and b; "a." ends with an empty segment; "" is one empty segment.
// There is no escaping (a key holding a "." cannot be reached) and no leading
// "$" (the expression language strips it first).
//
// An index segment is one or more ASCII digits, optionally after a single "+",
// with a value below 2^64 ("007" is 7, "+3" is 3). "-1", "+", " 1", "1 " and ""
// are not. Index segments count only where the current value is an array;
// inside an object every segment, digits included, is a key.
//
// ---- Reading ----
// `resolve_field_ref` walks from the document: in an array the segment must be
// an index segment below the length and selects that element; in an object it
// selects the member with exactly that key; a scalar, a missing key or a bad
// index gives nothing. Arrays are never searched element by element
// ("items.price" finds nothing in an array of objects; "items.0.price" reads
// the first one). A stored null is found (present); only the walk failing gives
// nothing. `resolve_field` is a deep copy of what is found, JSON null for
// nothing.
//
// ---- Writing ----
// `set_field` walks the same way. For every segment but the last: in an array
// the segment must be an index segment (else the write is dropped); an index at
// or beyond the length first pads the array with nulls and puts a new empty
// object at the index; the element is entered whatever it holds (an existing
// scalar element drops the write at the next step). In an object a missing key
// gets a new empty object appended, a key holding a scalar (null included) has
// it replaced by an empty object in place, an array or object stays; the member
// is entered. At a scalar the write is dropped. At the last segment an array
// takes the value at the index (padding with nulls first), an object sets the
// key (an existing key keeps its position, a new key is appended), a scalar
// drops the write. No array is ever created: "a.0" on {} writes {"a": {"0": v}}.
//
// A write is dropped only on structure that existed before the call (everything
// the walk creates is an empty object, which accepts any key), so a dropped or
// refused write leaves the document exactly as it was.
//
// ---- The array growth limit ----
// A write never makes an array longer than `kMaxArrayLength` (1,000,000)
// elements: a write whose index would pad an array beyond that ("a.99999999999"
// on {"a": []}) is refused with `SetFieldOutcome::ArrayTooLong`, the document
// unchanged, instead of allocating without bound. Writes inside an array's
// current length are never refused, whatever its length. Callers turn the
// refusal into their own error with `array_growth_message`: the pipeline's
// "$addFields" and "$project" as `Error::InvalidPipeline`, the update language
// as `Error::InvalidQuery`.
//
// ---- Threads and cost ----
// Pure functions; no state, no locks. The readers only read and may run on any
// number of threads over a shared document; `resolve_field_ref` never copies or
// allocates. `set_field` needs the document exclusively and allocates only the
// keys and containers it inserts (and the nulls of padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace halden::pipeline {

// The longest an array may become through `set_field`.
inline constexpr std::size_t kMaxArrayLength = 1'000'000;

// What `set_field` did.
enum class SetFieldOutcome : std::uint8_t {
  Written,       // the value is in place
  Dropped,       // the path cannot be placed here (scalar on the way, non-index
                 // segment into an array): the document is unchanged
  ArrayTooLong,  // the write would pad an array past kMaxArrayLength elements:
                 // refused, the document is unchanged
};

// The value of an index segment, or nothing when `segment` is not one.
std::optional<std::uint64_t> parse_index_segment(std::string_view segment) noexcept;

// The value at `path` inside `doc`, borrowed: valid while `doc` is neither
// changed nor released. nullptr when the path finds nothing.
const Json* resolve_field_ref(const Json& doc, std::string_view path) noexcept;
// The same value for changing in place: the walk goes through the mutable
// accessors, so every level it enters is `doc`'s own (see `Json::share`).
Json* resolve_field_mut(Json& doc, std::string_view path) noexcept;

// A deep copy of the value at `path`, or JSON null when nothing is there.
Json resolve_field(const Json& doc, std::string_view path);

// Writes `value` at `path` inside `doc` (see Writing above). On `Dropped` and
// `ArrayTooLong` the document is unchanged and the value discarded.
[[nodiscard]] SetFieldOutcome set_field(Json& doc, std::string_view path, Json value);

// The text of a refused write, for the caller's error: `who` names the writer
// ("$addFields", "$set", ...). For "$addFields" and "a.99999999999":
//   $addFields cannot write 'a.99999999999': an array may not grow past 1000000 elements
std::string array_growth_message(std::string_view who, std::string_view path);

}  // namespace halden::pipeline
