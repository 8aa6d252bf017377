// The whole-collection "$sort" + "$limit" over stored records (see
// record_sort.h).
#include "pipeline/record_sort.h"

#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/raw_field.h"
#include "pipeline/row_chunks.h"
#include "storage/codec.h"

namespace halden::pipeline {

namespace {

// Appends the key of a binary record read from its bytes; false (with `out`
// as it was) when the document itself must give it.
bool append_raw_sort_key(ByteView bytes, const SortList& list, std::vector<IndexValue>& out) {
  if (bytes.empty() || codec::is_json_text(bytes)) return false;
  const std::size_t mark = out.size();
  for (const SortKey& entry : list) {
    const std::optional<RawField> v = find_raw_field(bytes, entry.field);
    if (!v) {
      out.push_back(IndexValue::null());
      continue;
    }
    std::optional<IndexValue> key;
    if (v->type != codec::RawType::Container) key = raw_to_index_value(*v);
    if (!key) {
      out.resize(mark);
      return false;
    }
    out.push_back(std::move(*key));
  }
  return true;
}

Result<SharedDoc> document_of(const BTreeCollection& c, std::uint64_t id, ByteView bytes) {
  if (SharedDoc hit = c.doc_cache().get(id)) return hit;
  return std::make_shared<const Json>(HALDEN_TRY(codec::decode_doc(bytes)));
}

}  // namespace

Result<SharedDocs> first_records_in_order(const BTreeCollection& collection, const SortList& list,
                                          std::size_t n) {
  const BTreeStorage::RecordSnapshot records = collection.storage().ordered_records();
  const std::size_t total = records.size();
  // Each chunk of positions keeps its own first n, by (key, id): ids ascend
  // with positions, so the id serves as the input position.
  std::vector<FirstInOrder> parts(chunk_count(total), FirstInOrder(list, 0, 0));
  HALDEN_CHECK(for_each_chunk_until_error(total, [&](std::size_t begin, std::size_t end) -> Status {
    FirstInOrder& first = parts[begin / kChunkRows];
    first = FirstInOrder(list, n, end - begin);
    std::vector<IndexValue> key;
    key.reserve(list.size());
    return records.visit(begin, end, [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
      key.clear();
      if (!append_raw_sort_key(bytes, list, key)) {
        const SharedDoc doc = HALDEN_TRY(document_of(collection, id, bytes));
        append_sort_key(*doc, list, key);
      }
      first.offer(static_cast<std::size_t>(id), key);
      return true;
    });
  }));
  FirstInOrder all(list, n, total);
  for (FirstInOrder& part : parts) part.drain_into(all);

  SharedDocs out;
  const std::vector<std::size_t> kept = all.positions();
  out.reserve(kept.size());
  for (const std::size_t kept_id : kept) {
    const auto id = static_cast<std::uint64_t>(kept_id);
    if (SharedDoc hit = collection.doc_cache().get(id)) {
      out.push_back(std::move(hit));
      continue;
    }
    // Decoded from the bytes the walk read (the snapshot's position of the id).
    std::size_t lo = 0, hi = total;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (records.id(mid) < id) lo = mid + 1; else hi = mid;
    }
    HALDEN_CHECK(records.visit(lo, lo + 1, [&](std::uint64_t, ByteView bytes) -> Result<bool> {
      out.push_back(std::make_shared<const Json>(HALDEN_TRY(codec::decode_doc(bytes))));
      return true;
    }));
  }
  return out;
}

}  // namespace halden::pipeline
