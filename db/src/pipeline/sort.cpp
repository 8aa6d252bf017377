// Document sorting (see sort.h).
#include "pipeline/sort.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>

#include "base/field_path.h"
#include "pipeline/expression.h"

namespace halden::pipeline {

Result<SortList> parse_sort(const Json& spec) {
  if (!spec.is_object()) return fail(Error::InvalidPipeline("$sort must be an object"));
  SortList list;
  list.reserve(spec.size());
  for (const JsonMember& m : spec.as_object()) {
    // Only the integer 1 is ascending and only -1 descending; any other direction fails the whole
    // spec, so {"a": 1, "b": 0} fails at "b" with nothing returned.
    const bool ascending = is_integer_value(m.value, 1);
    if (!ascending && !is_integer_value(m.value, -1)) {
      return fail(Error::InvalidPipeline("sort direction must be 1 or -1"));
    }
    list.push_back(SortKey{m.key, ascending ? SortOrder::Asc : SortOrder::Desc});
  }
  return list;
}

void write_sort_key(const Json& doc, const SortList& list, IndexValue* out) {
  for (const SortKey& entry : list) {
    // A path that reaches nothing gives Null, which is why a missing field and an explicit null
    // sort together.
    const Json* found = resolve_field_ref(doc, entry.field);
    *out++ = found ? IndexValue::from_json(*found) : IndexValue::null();
  }
}

void append_sort_key(const Json& doc, const SortList& list, std::vector<IndexValue>& out) {
  const std::size_t at = out.size();
  // The key is written in place into the grown tail, so `out` gains exactly list.size() values
  // after what it already held.
  out.resize(at + list.size());
  write_sort_key(doc, list, out.data() + at);
}

std::vector<IndexValue> shared_sort_keys(const std::shared_ptr<const Json>& doc,
                                         const SortList& list) {
  std::vector<IndexValue> key;
  key.reserve(list.size());
  append_sort_key(*doc, list, key);
  return key;
}

std::weak_ordering compare_by_sort_spec(std::span<const IndexValue> a,
                                        std::span<const IndexValue> b, const SortList& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::weak_ordering c = a[i].cmp(b[i]);
    // A descending entry flips the comparison: keys 1 and 2 give less ascending but greater
    // descending. The first unequal entry decides and later entries are not read.
    if (c != 0) return list[i].order == SortOrder::Desc ? 0 <=> c : c;
  }
  return std::weak_ordering::equivalent;
}

namespace {

// Sorts the positions 0..n-1 by their keys (`width` values each in `keys`).
// Positions are sorted rather than the keys themselves: moving an
// `IndexValue` costs more than the comparisons save by walking memory in
// order. 32-bit positions keep the merges' working set small.
template <class Pos>
std::vector<std::size_t> order_positions(std::span<const IndexValue> keys, const SortList& list) {
  const std::size_t width = list.size();
  // One position per document: 6 keys with width 2 give positions 0, 1 and 2.
  std::vector<Pos> order(keys.size() / width);
  std::iota(order.begin(), order.end(), Pos{0});
  // With a single entry each document's key is keys[x] itself, so the comparator indexes directly
  // instead of building subspans for compare_by_sort_spec.
  if (width == 1) {
    const bool desc = list[0].order == SortOrder::Desc;
    std::stable_sort(order.begin(), order.end(), [&keys, desc](Pos x, Pos y) {
      const std::weak_ordering c = keys[x].cmp(keys[y]);
      return desc ? c > 0 : c < 0;
    });
  } else {
    // `keys` is a span, captured by value; its position x covers keys [x*width, x*width+width).
    std::stable_sort(order.begin(), order.end(), [keys, &list, width](Pos x, Pos y) {
      return compare_by_sort_spec(keys.subspan(x * width, width), keys.subspan(y * width, width),
                                  list) < 0;
    });
  }
  // The positions are widened back to size_t whatever type they were sorted as.
  return std::vector<std::size_t>(order.begin(), order.end());
}

}  // namespace

std::vector<std::size_t> sorted_order(std::span<const IndexValue> keys, const SortList& list) {
  // The document count picks the position type: 32-bit when every position fits, else size_t.
  if (keys.size() / list.size() <= std::numeric_limits<std::uint32_t>::max()) {
    return order_positions<std::uint32_t>(keys, list);
  }
  return order_positions<std::size_t>(keys, list);
}

std::vector<Json> exec_sort(std::vector<Json> docs, const SortList& list) {
  // The view is the document itself; the sorted vector is returned by move.
  sort_documents(docs, list, [](const Json& doc) -> const Json& { return doc; });
  return docs;
}

void sort_shared(std::vector<std::shared_ptr<const Json>>& docs, const SortList& list) {
  // Only the shared pointers move; the documents they point to are read, never copied or changed.
  sort_documents(docs, list,
                 [](const std::shared_ptr<const Json>& doc) -> const Json& { return *doc; });
}

}  // namespace halden::pipeline
