// The collection's sort comparator and its query test on stored bytes.
//
// These two functions belong to the collection module: the find sorts its
// matches with `compare_by_sort_spec` when no index supplies the order, and the
// parallel full scan asks `matches_query_partial_jsonb` about each stored
// document before deciding whether to decode it.
//
// ---- Sorting ----
// Each sort key's dotted path is read as a JSON Pointer ("a.b.0" is "/a/b/0"),
// so unlike query paths it enters arrays by index. "~0" and "~1" in a field are
// unescaped as JSON Pointer escapes, and a "/" inside a field separates tokens
// as well. A value found is compared as `IndexValue::from_json` of it; nothing
// found compares as Null. Missing fields therefore sort with nulls: first
// ascending, last descending. The first key that does not compare equal
// decides. `IndexValue::cmp` is not a strict weak ordering for integers beyond
// 2^53 meeting floats: sort with `std::stable_sort`, never `std::sort`.
//
// ---- Stored-bytes evaluation ----
// `matches_query_partial_jsonb` answers kNoMatch (0), kMatch (1) or
// kUndecided (2). Whenever it answers 0 or 1 the answer equals
// `query::matches_value` on the decoded document; a caller that receives 2
// decodes and matches. What it decides:
//   All: 1. Nor, Expr: 2. And: the first member giving 2 or 0 decides, else 1.
//   Or: the first member giving 1 decides; else 2 when any member gave 2,
//   else 0.
//   Field with "$eq", "$ne", "$in": always decided (a missing field gives
//   "$eq" 0, "$in" 0, "$ne" 1 unless its operand is null). "$gt", "$gte",
//   "$lt", "$lte": decided when the field is present, 2 when missing. Every
//   other operator: 2, without reading anything.
// The value at the path is located in the stored bytes without decoding the
// document: the path is followed through nested objects of the binary form
// (arrays never entered), and only the value found is converted (scalars
// straight from their bytes; an array or object value is decoded on its own to
// form its compact JSON text). So at most the value of the condition's path is
// decoded, never more than the value of its first segment. A condition on the
// empty path (the whole document, as in `matches_value`) gives 2; a value
// whose bytes are damaged counts as missing (such a document fails to decode
// anyway, and the caller drops it whatever the answer).
// It takes no locks and allocates only to convert the value found (a text
// longer than the string's inline capacity, or a container's text).
#pragma once

#include <compare>
#include <cstdint>

#include "base/bytes.h"
#include "base/json.h"
#include "collection/query.h"

namespace halden::btree_collection {

// The order of two documents under a sort list (see above).
std::weak_ordering compare_by_sort_spec(const SortSpec& sort, const Json& a, const Json& b);

inline constexpr std::uint8_t kNoMatch = 0;
inline constexpr std::uint8_t kMatch = 1;
inline constexpr std::uint8_t kUndecided = 2;

// Tests `q` on the stored bytes of one document (see above).
std::uint8_t matches_query_partial_jsonb(const Query& q, ByteView stored);

}  // namespace halden::btree_collection
