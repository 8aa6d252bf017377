// The whole-collection "$sort" + "$limit" over stored records (see
// record_sort.h).
#include "pipeline/record_sort.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/scan_pool.h"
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
  if (SharedDoc hit = c.doc_cache().peek(id)) return hit;
  return make_shared_doc(HALDEN_TRY(codec::decode_doc(bytes)));
}

}  // namespace

Result<SharedDocs> first_records_in_order(const BTreeCollection& collection, const SortList& list,
                                          std::size_t n) {
  const BTreeStorage& store = collection.storage();
  constexpr std::size_t kParts = BTreeStorage::kScanParts;
  const auto rows = static_cast<std::size_t>(store.count());
  // Each part of the store keeps its own first n by (key, id), the id serving
  // as the input position: the stable order of the whole-collection walk is
  // ascending id order.
  std::vector<FirstInOrder> parts(kParts, FirstInOrder(list, 0, 0));
  std::vector<std::optional<std::pair<std::uint64_t, Error>>> failures(kParts);
  scan_pool::run(kParts, [&](std::size_t part) {
    FirstInOrder& first = parts[part];
    first = FirstInOrder(list, n, rows / kParts + 1);
    std::optional<std::pair<std::uint64_t, Error>>& failed = failures[part];
    std::vector<IndexValue> key;
    key.reserve(list.size());
    Status walked = store.scan_part(part, [&](std::uint64_t id, ByteView bytes) {
      key.clear();
      if (!append_raw_sort_key(bytes, list, key)) {
        Result<SharedDoc> doc = document_of(collection, id, bytes);
        if (!doc) {
          if (!failed || id < failed->first) failed.emplace(id, std::move(doc).error());
          return;
        }
        append_sort_key(**doc, list, key);
      }
      first.offer(static_cast<std::size_t>(id), key);
    });
    // A part whose record file cannot be read fails before any record of it.
    if (!walked) failed.emplace(0, std::move(walked).error());
  });
  // The failure of the lowest id, as a walk in id order would meet it first.
  std::optional<std::pair<std::uint64_t, Error>>* lowest = nullptr;
  for (auto& f : failures) {
    if (f && (lowest == nullptr || f->first < (*lowest)->first)) lowest = &f;
  }
  if (lowest != nullptr) return fail(std::move((*lowest)->second));
  FirstInOrder all(list, n, rows);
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
    // A record removed since its part was read is passed over.
    const std::optional<Bytes> bytes = HALDEN_TRY(store.get(id));
    if (!bytes) continue;
    out.push_back(make_shared_doc(HALDEN_TRY(codec::decode_doc(*bytes))));
  }
  return out;
}

}  // namespace halden::pipeline
