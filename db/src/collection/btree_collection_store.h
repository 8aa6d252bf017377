// The stored documents of one collection: `CollectionStore`, the innermost
// part of `BTreeCollection` (see btree_collection.h for how the parts fit).
//
// It owns the record store (`BTreeStorage`), the write-ahead log (none for a
// collection that lives only in memory), the two document caches, the
// write-once lock set, the id counter and the collection's flags, and gives
// the point reads over them. It takes no collection lock.
//
// ---- The document cache ----
// Writers put the new document (or remove the old one) after the store has
// changed. Readers (`load_doc_arc`, the parallel filter) put what they decoded
// only when no writer has touched the id's cache shard since they began to
// read the store (`ShardedIdCache::put_if_unwritten`), so a reader can never
// replace a newer document put by a writer, nor bring back one a writer
// removed. Sequential walks and streaming never fill the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "collection/prepared_mutation.h"
#include "collection/worm.h"
#include "index/index.h"
#include "storage/btree_storage.h"
#include "storage/doc_bytes_cache.h"
#include "storage/doc_cache.h"
#include "storage/wal.h"

namespace halden {

// Stored documents, shared immutably (`SharedDoc`: prepared_mutation.h).
using SharedDocs = std::vector<SharedDoc>;

class CollectionStore {
 public:
  CollectionStore(const CollectionStore&) = delete;
  CollectionStore& operator=(const CollectionStore&) = delete;

  // ---- point reads ----

  // The shared document of `id`, from the cache or decoded from the store
  // (and cached); nullptr when missing or undecodable. Fails when the record
  // file cannot be read (see `BTreeStorage::get`).
  Result<SharedDoc> load_doc_arc(std::uint64_t id) const;
  // An owned copy of what `load_doc_arc` gives.
  Result<std::optional<Json>> read_doc(std::uint64_t id) const;
  // Before `load_doc_arc` of each of `ids` in turn: when the records of the
  // first of them (at most `kPrefetchDocs`) that the cache lacks are not in
  // the OS cache either, they are asked for from the device together, so
  // that a cold record file costs one wait rather than one per document.
  static constexpr std::size_t kPrefetchDocs = 256;
  void prefetch_docs(const OrderedIds& ids, std::uint64_t at_most) const;
  // The document's "_version" as an unsigned integer; 0 when missing,
  // undecodable, absent or not a non-negative integer; fails when the record
  // file cannot be read. Does not fill the cache.
  Result<std::uint64_t> get_version(std::uint64_t id) const;

  // ---- the parts the database handle uses ----

  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& directory() const noexcept { return directory_; }
  BTreeStorage& storage() noexcept { return *storage_; }
  const BTreeStorage& storage() const noexcept { return *storage_; }
  // The log; nullptr for a collection that lives only in memory.
  Wal* wal() noexcept { return wal_.get(); }
  DocCache& doc_cache() const noexcept { return doc_cache_; }
  DocBytesCache& bytes_cache() const noexcept { return bytes_cache_; }
  bool is_in_memory() const noexcept { return in_memory_; }

  // Takes the next document id (atomic fetch-and-add): the handle's
  // transactional insert reserves its ids here.
  std::uint64_t take_next_id() noexcept { return next_id_.fetch_add(1, std::memory_order_acq_rel); }
  // The id the next insert will take.
  std::uint64_t peek_next_id() const noexcept { return next_id_.load(std::memory_order_acquire); }

  void set_log_sync_off(bool off) noexcept { log_sync_off_.store(off, std::memory_order_release); }
  bool log_sync_off() const noexcept { return log_sync_off_.load(std::memory_order_acquire); }
  bool is_dirty() const noexcept { return dirty_.load(std::memory_order_acquire); }

  // Records in the segment mark that the record store holds every sealed
  // segment numbered below `next_segment_before` (read from the log before
  // the store was persisted). A checkpoint calls it once the store and the
  // index files are durable, just before it empties the log: past the mark
  // no open replays those segments, so nothing would tell it that an index
  // file written before them is stale (btree_collection_recovery.cpp).
  Status mark_sealed_segments(std::uint64_t next_segment_before);
  // The segment mark's path.
  std::filesystem::path segment_mark_path() const;

 protected:
  CollectionStore(std::string name, std::filesystem::path directory,
                  std::unique_ptr<BTreeStorage> storage, std::unique_ptr<Wal> wal,
                  std::unique_ptr<WormSet> worm, bool in_memory);
  ~CollectionStore();

  // A reader's decode of `bytes` for `id`, put in the cache unless a writer
  // touched the id's shard since `stamp` was taken.
  SharedDoc decode_and_cache(std::uint64_t id, ByteView bytes, std::uint64_t stamp) const;

  std::unique_ptr<BTreeStorage> storage_;
  const std::string name_;
  const std::filesystem::path directory_;  // empty: lives only in memory
  mutable DocCache doc_cache_;
  mutable DocBytesCache bytes_cache_;
  std::unique_ptr<Wal> wal_;
  std::unique_ptr<WormSet> worm_;

  std::atomic<std::uint64_t> next_id_{1};
  const bool in_memory_;
  std::atomic<bool> dirty_{false};
  std::atomic<bool> log_sync_off_{false};
};

}  // namespace halden
