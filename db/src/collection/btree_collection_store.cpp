// CollectionStore: construction and the point reads (see
// btree_collection_store.h).
#include "collection/btree_collection_store.h"

#include <algorithm>
#include <vector>

#include "storage/codec.h"

namespace halden {

// The two caches start at their default capacities; the id counter starts at 1 from its
// initializer.
CollectionStore::CollectionStore(std::string name, std::filesystem::path directory,
                                 std::unique_ptr<BTreeStorage> storage, std::unique_ptr<Wal> wal,
                                 std::unique_ptr<WormSet> worm, bool in_memory)
    : storage_(std::move(storage)),
      name_(std::move(name)),
      directory_(std::move(directory)),
      doc_cache_(doc_cache::default_capacity()),
      bytes_cache_(doc_bytes_cache::default_capacity()),
      wal_(std::move(wal)),
      worm_(std::move(worm)),
      in_memory_(in_memory) {}

CollectionStore::~CollectionStore() = default;

SharedDoc CollectionStore::decode_and_cache(std::uint64_t id, ByteView bytes,
                                            std::uint64_t stamp) const {
  // Undecodable bytes give nullptr and leave the cache untouched; otherwise the result is whatever
  // put_if_unwritten gives for the decoded document and the reader's stamp.
  auto decoded = codec::decode_doc(bytes);
  if (!decoded) return nullptr;
  return doc_cache_.put_if_unwritten(id, make_shared_doc(std::move(*decoded)), stamp);
}

Result<SharedDoc> CollectionStore::load_doc_arc(std::uint64_t id) const {
  if (SharedDoc hit = doc_cache_.get(id)) return hit;
  // Taken before the store read, so a writer that touches the id's shard while the read runs makes
  // the later put leave the cache alone.
  const std::uint64_t stamp = doc_cache_.write_stamp(id);
  const std::optional<Bytes> bytes = HALDEN_TRY(storage_->get(id));
  // A missing record is an empty document, not an error.
  if (!bytes) return SharedDoc();
  return decode_and_cache(id, *bytes, stamp);
}

void CollectionStore::prefetch_docs(const OrderedIds& ids, std::uint64_t at_most) const {
  // There is nothing to gain unless the store is disk-first and at least two documents may be
  // read.
  if (!storage_->is_disk_first() || ids.size() < 2 || at_most < 2) return;
  std::vector<std::uint64_t> wanted;
  // The walk stops once it has the smaller of at_most and kPrefetchDocs uncached ids, e.g. at_most
  // 1000 gives 256.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(at_most, kPrefetchDocs));
  for (auto it = ids.begin(); it != ids.end() && wanted.size() < limit; ++it) {
    if (!doc_cache_.peek(*it)) wanted.push_back(*it);
  }
  if (wanted.size() >= 2) storage_->prefetch_if_cold(wanted);
}

Result<std::optional<Json>> CollectionStore::read_doc(std::uint64_t id) const {
  SharedDoc doc = HALDEN_TRY(load_doc_arc(id));
  if (!doc) return std::optional<Json>();
  return owned_doc(std::move(doc));
}

Result<std::uint64_t> CollectionStore::get_version(std::uint64_t id) const {
  auto version_of = [](const Json& doc) -> std::uint64_t {
    const Json* v = doc.get("_version");
    if (v == nullptr || !v->is_number()) return 0;
    return v->as_u64().value_or(0);
  };
  // Unlike load_doc_arc, a store read here is decoded only for its version and never cached.
  if (SharedDoc hit = doc_cache_.get(id)) return version_of(*hit);
  const std::optional<Bytes> bytes = HALDEN_TRY(storage_->get(id));
  if (!bytes) return 0;
  auto doc = codec::decode_doc(*bytes);
  return doc ? version_of(*doc) : 0;
}

}  // namespace halden
