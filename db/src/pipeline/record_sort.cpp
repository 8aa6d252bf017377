// The whole-collection "$sort" + "$limit" over stored records (see
// record_sort.h).
#include "pipeline/record_sort.h"

#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/raw_field.h"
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
  FirstInOrder first(list, n, static_cast<std::size_t>(collection.storage().count()));
  std::vector<std::uint64_t> ids;  // by walk position
  std::vector<IndexValue> key;
  key.reserve(list.size());
  HALDEN_CHECK(collection.storage().scan_all_while(
      [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
        key.clear();
        if (!append_raw_sort_key(bytes, list, key)) {
          const SharedDoc doc = HALDEN_TRY(document_of(collection, id, bytes));
          append_sort_key(*doc, list, key);
        }
        first.offer(ids.size(), key);
        ids.push_back(id);
        return true;
      }));
  SharedDocs out;
  out.reserve(n);
  for (const std::size_t pos : first.positions()) {
    const std::uint64_t id = ids[pos];
    if (SharedDoc hit = collection.doc_cache().get(id)) {
      out.push_back(std::move(hit));
      continue;
    }
    // A record removed since the walk read it is passed over.
    const std::optional<Bytes> bytes = collection.storage().get(id);
    if (!bytes) continue;
    out.push_back(std::make_shared<const Json>(HALDEN_TRY(codec::decode_doc(*bytes))));
  }
  return out;
}

}  // namespace halden::pipeline
