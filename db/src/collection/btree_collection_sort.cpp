// The sort order of a find's matches.
#include <algorithm>

#include "collection/btree_collection_query.h"
#include "storage/value.h"

namespace halden::btree_collection {

// Returns at the first key whose values differ, so earlier keys outrank later ones; a missing
// field compares as null, and all keys equal (or no keys) gives equivalent.
std::weak_ordering compare_by_sort_spec(const SortSpec& sort, const Json& a, const Json& b) {
  std::string pointer;
  for (const SortKey& key : sort) {
    // "a.b.0" becomes the JSON Pointer "/a/b/0".
    pointer.assign(1, '/');
    pointer += key.field;
    std::replace(pointer.begin() + 1, pointer.end(), '.', '/');
    const Json* va = a.pointer(pointer);
    const Json* vb = b.pointer(pointer);
    const IndexValue ia = va != nullptr ? IndexValue::from_json(*va) : IndexValue::null();
    const IndexValue ib = vb != nullptr ? IndexValue::from_json(*vb) : IndexValue::null();
    std::weak_ordering c = ia.cmp(ib);
    // Reversing swaps less and greater and keeps equivalent, so Desc flips only that key.
    if (key.order == SortOrder::Desc) c = 0 <=> c;
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

}  // namespace halden::btree_collection
