// The update language: an update document of operators applied to one JSON
// document in place.
//
// An update is a JSON object whose keys are operator names and whose values
// are objects mapping dotted field paths to operands; both levels are applied
// in their stored key order. The collection's update and its transactional
// prepare call `apply_update` on a working copy of each matching document
// after refusing an update that is not an object or holds no operator; when
// it fails they discard the copy. "_id", "_version" and "_ttl" get no special
// treatment here (the collection overwrites "_version" afterwards).
//
// ---- Operators (per entry: path P, operand V) ----
//   "$set"         P receives a copy of V
//   "$unset"       `remove_field` (P); V ignored
//   "$inc" "$mul"  arithmetic below
//   "$min" "$max"  P missing: P receives V; otherwise P receives V only when
//                  IndexValue::cmp (V, current) is less (greater)
//   "$rename"      V must be a string (tested even when P is missing); P
//                  present: its value moves to the path V (`remove_field` P,
//                  then a write at V); P missing: nothing
//   "$currentDate" every P receives the same RFC 3339 text of the current UTC
//                  time, taken once per operator ("2024-05-01T10:00:00.5+00:00":
//                  a fraction only when not zero, 3, 6 or 9 digits, the fewest
//                  that show it exactly); V ignored
//   "$push" "$addToSet" "$pull" "$pop"  the array operators below
//
// ---- Paths ----
// Reading and writing go through the shared field paths of base/field_path.h:
// unlike query paths they enter arrays by decimal index. A write that cannot
// be placed (through a scalar, or a non-index segment into an array) is
// dropped silently. A write that would pad an array past 1,000,000 elements
// ("$set" of "a.99999999999" on {"a": []}) is refused with `Error::InvalidQuery`
// ("$set cannot write 'a.99999999999': an array may not grow past 1000000
// elements") instead of allocating without bound. `remove_field` removes an
// object member (the object's last member moves into its place) or sets an
// array element below the length to null; an absent path changes nothing.
//
// ---- Arithmetic of "$inc" and "$mul" ----
// V must be a number. P missing: "$inc" writes V, "$mul" writes the integer 0.
// A number counts as an integer when its text has neither fraction nor
// exponent and it fits a signed 64-bit value. Two integers: 64-bit signed
// arithmetic, an overflow refused. Otherwise both are taken as doubles (a
// current value that is not a number is refused); a result that is not finite
// is refused; a finite integral result of magnitude up to 2^63 is written as
// an integer (2^63 saturates to 2^63 - 1), any other result as a float. So
// {"a": 5.5} with "$inc" 0.5 becomes the integer 6.
//
// ---- Array operators ----
// "$push" and "$addToSet" take the values of `push_operand_values`: a plain
// operand is one value; {"$each": [..]} gives its elements (another key beside
// "$each" is refused); an object with a "$" key but no "$each" is refused; any
// other object is one value. P missing or null: P becomes the array of the
// values; P an array: the values are appended ("$addToSet": each only when no
// element of the array being built is `json_equal` to it, so duplicates inside
// the operand are dropped and duplicates already present stay); anything else
// is refused. "$pull": an object operand is a condition on each element
// (`query::parse_elem_match_inner`, matched with `query::matches_value`),
// any other operand removes the elements `json_equal` to it; P missing or null
// does nothing, a non-array is refused. "$pop": V must be the integer 1 (drop
// the last element) or -1 (the first); P missing, null or empty does nothing;
// a non-array is refused.
//
// ---- Errors ----
// Every failure is `Error::InvalidQuery` ("invalid query: " and the message);
// op is the operator as written, P the path, K the offending key:
//   "update must be an object"; op " value must be an object" (tested before
//   the name); "unknown update operator: " op; "$rename target for 'P' must be
//   a string"; op " value for 'P' must be numeric"; op " on 'P' overflows a
//   64-bit integer"; op " on 'P' produced a non-finite number"; op " cannot be
//   applied to non-numeric field 'P'"; op " $each for 'P' must be an array";
//   op " modifier 'K' for 'P' is not supported"; op " modifier 'K' for 'P'
//   requires $each"; op " requires field 'P' to be an array"; "$pop value for
//   'P' must be 1 or -1"; the query language's messages from a "$pull"
//   condition; the array growth refusal above.
// The first failure ends the whole update; the document may already hold the
// effects of the operators and fields applied before it.
//
// ---- Equality of "$addToSet" and a plain "$pull" ----
// `json_equal`: same kind and same content; objects whatever their key order;
// numbers only when both are integers of the same value or both floats of the
// same value (1 and 1.0 differ, 1.5 and 1.50 do not).
//
// Threads: pure functions over a document the caller owns; parsed "$pull"
// conditions are built per call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace halden::update {

// Applies the update document to `document` in place (see above).
Status apply_update(Json& document, const Json& update);

// Removes the value at `path` when there is one (see Paths above).
void remove_field(Json& document, std::string_view path);

// The values "$push" or "$addToSet" (`op`) adds for one operand.
Result<std::vector<Json>> push_operand_values(const Json& operand, std::string_view path,
                                              std::string_view op);

// One array operator over its object of paths and operands.
Status apply_push(Json& document, const JsonObject& fields);
Status apply_add_to_set(Json& document, const JsonObject& fields);
Status apply_pull(Json& document, const JsonObject& fields);
Status apply_pop(Json& document, const JsonObject& fields);

// The duplicate test of "$addToSet" and of a plain-value "$pull".
bool json_equal(const Json& a, const Json& b) noexcept;

// The "$currentDate" text of a time (RFC 3339, UTC, "+00:00").
std::string current_date_text(std::chrono::system_clock::time_point t);

}  // namespace halden::update
