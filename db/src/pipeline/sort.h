// Document sorting: the one sort specification and comparator of the
// pipeline, used by "$sort" (over shared or owned documents), the "sortBy" of
// "$setWindowFields" and of "$fill".
//
// ---- Sort specifications (`parse_sort`) ----
// An object whose members, in order, are (dotted path, direction): the integer
// 1 ascending, -1 descending. Checked in this order:
//   not an object                        "$sort must be an object"
//   a direction other than 1 or -1       "sort direction must be 1 or -1"
//     (1.0, 2, "1", true and null included)
// both carried by `Error::InvalidPipeline`. An empty object is a valid, empty
// list that sorts nothing.
//
// ---- Sort keys and order ----
// The sort key of a document is one `IndexValue` per entry: the value that
// `resolve_field_ref` finds at the entry's path, converted with
// `IndexValue::from_json`, or Null when the path finds nothing. Two keys compare
// entry by entry with `IndexValue::cmp` (reversed for a descending entry); the
// first entry that is not equal decides. So a missing field and a null sort
// together, first in ascending order, then booleans, numbers (1 and 1.0 equal),
// date texts, other texts, and arrays and objects by their JSON text.
//
// Sorting computes every document's key once, before the sort, never inside a
// comparison (in row chunks over the scan pool, row_chunks.h, each key into
// its own slot), and then sorts with `std::stable_sort` (`IndexValue::cmp` is not
// a strict weak ordering near 2^53, which std::sort does not tolerate); equal
// keys keep their input order. Shared documents are read in place, never
// copied.
//
// Sorting never fails; it runs on the caller's thread and only reads the
// documents' values.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "collection/query.h"
#include "pipeline/row_chunks.h"
#include "storage/value.h"

namespace halden::pipeline {

// (dotted path, `SortOrder`) entries in specification order; the query
// module's `SortKey` list, read here with the pipeline's path rules.
using SortList = SortSpec;

Result<SortList> parse_sort(const Json& spec);

// Appends the sort key of `doc` (list.size() values) to `out`.
void append_sort_key(const Json& doc, const SortList& list, std::vector<IndexValue>& out);
// Writes the sort key of `doc` to out[0, list.size()).
void write_sort_key(const Json& doc, const SortList& list, IndexValue* out);
// The sort keys of the documents `doc_at(i)` (a `const Json&`) for i in
// [0, n), one after the other (list.size() values each), computed in row
// chunks.
template <class DocAt>
std::vector<IndexValue> sort_keys_of(std::size_t n, const SortList& list, DocAt&& doc_at) {
  const std::size_t width = list.size();
  std::vector<IndexValue> keys(n * width);
  for_each_chunk(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) write_sort_key(doc_at(i), list, &keys[i * width]);
  });
  return keys;
}
// The sort key of a shared document, read through the shared reference.
std::vector<IndexValue> shared_sort_keys(const std::shared_ptr<const Json>& doc,
                                         const SortList& list);

// Compares two sort keys of list.size() values each.
std::weak_ordering compare_by_sort_spec(std::span<const IndexValue> a,
                                        std::span<const IndexValue> b, const SortList& list);

// The stable sorted order of the documents whose keys stand one after the
// other in `keys` (list.size() values per document): the input positions in
// their new order. Precondition: list is not empty.
std::vector<std::size_t> sorted_order(std::span<const IndexValue> keys, const SortList& list);

// Sorts `docs` stably by the keys of the documents `view(doc)` gives (a
// `const Json&`), computing each key once.
template <class Doc, class View>
void sort_documents(std::vector<Doc>& docs, const SortList& list, View&& view) {
  if (list.empty() || docs.size() < 2) return;
  const std::vector<IndexValue> keys =
      sort_keys_of(docs.size(), list, [&](std::size_t i) -> const Json& { return view(docs[i]); });
  const std::vector<std::size_t> order = sorted_order(keys, list);
  std::vector<Doc> sorted;
  sorted.reserve(docs.size());
  for (const std::size_t i : order) sorted.push_back(std::move(docs[i]));
  docs = std::move(sorted);
}

// Owned documents in sorted order.
std::vector<Json> exec_sort(std::vector<Json> docs, const SortList& list);
// Shared documents sorted in place of the list (the documents are not copied).
void sort_shared(std::vector<std::shared_ptr<const Json>>& docs, const SortList& list);

}  // namespace halden::pipeline
