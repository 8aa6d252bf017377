// The index set of one collection: `CollectionIndexes`, the part of
// `BTreeCollection` that holds the field, composite, text and vector indexes
// and the TTL definitions, each with its lock, the build gate, and the files
// they are kept in (see btree_collection.h for how the parts fit).
//
// Index builds, listings and drops are described in
// btree_collection_index.cpp; this header describes what open does.
//
// ---- Indexes at open (`load_indexes`, btree_collection_index_load.cpp) ----
// Steps 9-13 of the recovery at open (btree_collection_recovery.h): the
// index definitions of "<name>.idx" and its copy, read before the open
// changes any file (`collection::read_index_definitions`: neither readable
// fails the open), are mended (damage to one from the other,
// `collection::mend_index_definitions`), then field, unique and composite
// indexes and the TTL definitions.
// When the replay applied any entry, nothing written before
// it is trusted: the field cache ".fidx", the composite cache ".cidx" and the
// ".mfidx" files may predate replayed changes (an update in place leaves the
// cache keys equal), so every index is rebuilt from the records. Otherwise:
// memory mode takes the field indexes from ".fidx" when it is valid for the
// record count and next id; disk-first mode opens each ".mfidx" file and
// uses it only when `MmapFieldIndex::find_damage` finds nothing (the field
// path and unique flag of the metadata entry, the header, key order, ids
// within [1, next id) and no more of them than records, a spread of ids
// checked against their records); a file that does not open or disagrees is
// named on standard error with the reason. A field or unique entry of the
// metadata without a usable cache or file is rebuilt from the records (a
// disk-mode rebuild writes its ".mfidx" file, a failure of that write
// ignored); an entry without a field is passed over. In disk-first mode, an
// index whose file name is also that of another collection's listed index
// ("a" on "b.x" and "a.b" on "x": "a.b.x.mfidx", left by an earlier version)
// reads no file: the shared file is removed, the index is rebuilt without a
// file, and one line on standard error names both. Composite
// indexes come from ".cidx" when it is valid; every composite entry of the
// metadata that the cache does not hold is rebuilt from the records and
// appended in metadata order, so an index definition is never lost silently.
// Text and vector indexes are never rebuilt at open.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/function_ref.h"
#include "base/shared_mutex.h"
#include "collection/btree_collection_store.h"
#include "collection/collection.h"
#include "collection/query_plan.h"
#include "index/index.h"
#include "index/paged_field_index.h"
#include "index/text_index.h"
#include "index/vector.h"

namespace halden {

class CollectionIndexes : public CollectionStore {
 public:
  // ---- index management (btree_collection_index.cpp) ----

  Status create_index(const std::string& field);
  Status create_unique_index(const std::string& field);
  // Returns the index's name, the fields joined with "_".
  Result<std::string> create_composite_index(const std::vector<std::string>& fields);
  Status create_text_index(const std::vector<std::string>& fields);
  std::vector<IndexInfo> list_indexes() const;
  Status drop_index(std::string_view name);
  // Rewrites "<name>.idx" from `list_indexes`.
  Status save_index_metadata() const;

  // The field indexes under the field-index lock held shared for the guard's
  // life (the pipeline's index-backed stages read them this way).
  class FieldIndexReader {
   public:
    const FieldIndexMap& indexes() const noexcept { return *indexes_; }

   private:
    friend class CollectionIndexes;
    FieldIndexReader(std::shared_mutex& mu, const FieldIndexMap& indexes)
        : lock_(mu), indexes_(&indexes) {}
    std::shared_lock<std::shared_mutex> lock_;
    const FieldIndexMap* indexes_;
  };
  FieldIndexReader read_field_indexes() const { return FieldIndexReader(field_mu_, field_indexes_); }

  // Ends the collection's use of its file names, for a drop that is about
  // to remove its files while callers may still hold it: waits for a
  // running index build and metadata rewrite, then makes every later build,
  // index creation or drop and metadata rewrite fail with
  // `Error::CollectionNotFound`, and stops the log from sealing its active
  // file into a segment (a seal renames by path and would take a file of a
  // collection created later under the same name). Writes of documents
  // still go to the files already open, which the drop removes.
  void retire();
  bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }

  // Snapshots for listings and tests.
  std::vector<std::string> field_index_paths() const;
  std::vector<std::vector<std::string>> composite_index_fields() const;

 protected:
  using CollectionStore::CollectionStore;

  // ---- index upkeep (btree_collection_index.cpp) ----
  // Which index locks a writer holds exclusively beside the field-index lock:
  // the composite, text and vector locks too (`All`), or none of them.
  enum class HeldLocks : std::uint8_t { FieldOnly, All };
  // The one place where a document change reaches the indexes, for every
  // write (insert, update, delete, a transaction's apply): every field and
  // unique, composite, text and vector index of the collection is brought
  // from `old` (the document before; nullptr: none) to `fresh` (after;
  // nullptr: removed) for the document `id`. A field index whose value did
  // not change is left alone. The caller holds the build gate shared and the
  // field-index lock exclusively, and the other three as `held` says; those
  // it does not hold are taken here one after another. Cannot fail: a
  // document whose vector does not fit a vector index is simply not in it.
  void apply_to_indexes(std::uint64_t id, const Json* old, const Json* fresh, HeldLocks held);

  // ---- open (btree_collection_index_load.cpp) ----
  // Asks the kernel to start reading the disk index files that the
  // definitions `entries` of collection `name` in `dir` list (the look over
  // each reads it whole), so that the device reads them while the record
  // store opens. Only a hint.
  static void prefetch_index_files(const std::filesystem::path& dir, const std::string& name,
                                   const std::vector<IndexInfo>& entries);
  // Steps 9-13: the index definitions (as read at the start of the open),
  // mended, and the indexes they list.
  Status load_indexes(bool replayed, collection::IndexDefinitions definitions);
  // The disk-mode index on `field` from its file, when the file opens and
  // `find_damage` finds nothing; otherwise nothing, and (unless the file is
  // missing) one line on standard error. A name that holds no regular file
  // fails, naming it (base/fs.h, the door).
  Result<std::optional<PagedFieldIndex>> open_index_file(const std::string& field,
                                                         bool unique) const;
  // Without `with_file` a disk-mode index is built without an index file and
  // never writes one.
  Result<PagedFieldIndex> rebuild_field_index(const std::string& field, bool unique,
                                              bool with_file = true) const;
  Result<CompositeIndex> rebuild_composite_index(const std::vector<std::string>& fields) const;

  // ---- index builds (btree_collection_index.cpp) ----
  Status create_field_index(const std::string& field, bool unique);
  // A field index over the stored records (build gate held exclusively).
  Result<PagedFieldIndex> build_field_index(const std::string& field, bool unique) const;
  // Runs `install` (adding an index) and rewrites "<name>.idx"; when the
  // rewrite fails, runs `undo` and answers the write's error, so the index
  // list in memory stays what the files hold.
  Status install_index(FunctionRef<void()> install, FunctionRef<void()> undo);
  // Writes `indexes` as the definitions (metadata_mu_ held; nothing in memory).
  Status write_index_definitions(std::vector<IndexInfo> indexes) const;
  // Whether an index of any family is listed under `name` (takes the five
  // index locks shared; the caller holds none of them).
  bool name_taken(std::string_view name) const;
  // The name under which the text index is listed and dropped.
  static constexpr std::string_view kTextIndexName = "_text";

  mutable std::shared_mutex field_mu_;
  FieldIndexMap field_indexes_;  // guarded by field_mu_
  mutable std::shared_mutex composite_mu_;
  std::vector<CompositeIndex> composite_indexes_;  // guarded by composite_mu_
  mutable std::shared_mutex text_mu_;
  std::optional<CollectionTextIndex> text_index_;  // guarded by text_mu_
  mutable std::shared_mutex vector_mu_;
  std::unordered_map<std::string, VectorIndex> vector_indexes_;  // guarded by vector_mu_

  // Writers of the store hold it shared from their store change to the end
  // of their index changes; index builds hold it exclusively, so a build
  // reads a store no write changes and installs an index no write missed.
  // Order: before the field-index lock.
  mutable WriterPreferringSharedMutex build_gate_;
  mutable std::mutex metadata_mu_;  // one metadata rewrite at a time

  mutable std::shared_mutex ttl_mu_;
  std::vector<TtlIndexConfig> ttl_configs_;  // guarded by ttl_mu_

  // Set once by `retire` under the build gate and the metadata lock.
  std::atomic<bool> retired_{false};
  // `Error::CollectionNotFound` once retired (build gate or metadata lock
  // held, so that `retire` cannot pass in between).
  Status refuse_if_retired() const;

  // Test seam: runs inside an index build, after the records were read and
  // before the index is installed (tests start writers there).
  std::function<void()> during_build_for_tests_;
};

namespace btree_collection {

// Reading one value of a stored payload without decoding the document (binary
// JSON; a payload held as JSON text, or empty, is decoded):
// `extract_raw_u64` the top-level member `key` when it is a non-negative
// integer; `extract_raw_index_value` the value at a dotted path followed
// through objects only (arrays never entered), as `IndexValue::from_json`
// gives it. Nothing when absent or when the bytes cannot be read.
std::optional<std::uint64_t> extract_raw_u64(ByteView payload, std::string_view key);
std::optional<IndexValue> extract_raw_index_value(ByteView payload, std::string_view path);

}  // namespace btree_collection
}  // namespace halden
