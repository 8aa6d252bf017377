// BTreeCollection: index persistence and checkpoints (see btree_collection.h).
//
// ---- persist_disk_indexes ----
// Memory mode: nothing. Disk-first: under the field-index lock (exclusive),
// every disk-mode field index writes its merged entries as a new ".mfidx" file
// and maps it (`MmapFieldIndex::persist`); an index whose write fails keeps
// working from its previous file and overlay.
//
// ---- final_checkpoint ----
// 1. The record store made durable (snapshot, or flushed record file); a
//    failure is returned and nothing else is touched.
// 2. `persist_disk_indexes`. An index whose file could not be written would
//    leave a file that misses the changes the log is about to drop, and the
//    next open trusts an index file when the log is empty: that file is
//    deleted (the open then rebuilds the index), and when it cannot be
//    deleted the checkpoint fails before the log is emptied.
// 3. When the collection changed since its last checkpoint (the dirty flag),
//    the caches ".fidx" and ".cidx" are deleted (directory flushed): they
//    describe an older state, and the keys they carry (record count, next id)
//    do not change when a document is updated in place, so once the log is
//    emptied nothing would tell the next open that they are stale.
//    `save_index_data` writes them afresh.
// 4. The segment mark written (`mark_sealed_segments`): the store holds the
//    sealed segments. It comes after the index files for the same reason as
//    the log's emptying: past it no open replays those segments, and a crash
//    before it replays them again, which makes the next open rebuild every
//    index.
// 5. The dirty flag cleared; the log emptied and flushed (without the flush
//    when the log-sync-off flag is set).
// A failure or a crash before step 5 leaves every change in the log or its
// sealed segments, and the next open replays it. Concurrent writes of the collection must not run
// during the checkpoint (the handle's shutdown runs it when nothing else
// holds the database).
//
// ---- save_index_data ----
// Nothing for a collection without a directory. The keys (record count, next
// id) are read first. When the collection is not dirty (its store and log were
// checkpointed and nothing changed since), the field cache is written from
// every field index (write buffers flushed; disk-mode indexes as records
// without entries) under the field-index lock (exclusive), then the composite
// cache under the composite lock (shared); with no index of a family the
// family's cache file is deleted. When the collection is dirty, the log
// holds changes the caches cannot be told apart from, so both caches are
// deleted instead of written: a cache file only ever describes the state of a
// checkpointed store and an empty log. Failures are ignored (a missing cache
// only makes the next open rebuild).
#include "base/fs.h"
#include "collection/btree_collection_internal.h"
#include "index/index_persist.h"
#include "index/mmap_field_index.h"

namespace halden {

namespace {

std::filesystem::path cache_path(const std::filesystem::path& dir, const std::string& name,
                                 const char* ext) {
  return dir / (name + ext);
}

}  // namespace

Status BTreeCollection::remove_index_caches(const std::filesystem::path& directory,
                                            const std::string& name) {
  bool removed = false;
  for (const char* ext : {".fidx", ".cidx"}) {
    const std::filesystem::path p = cache_path(directory, name, ext);
    if (HALDEN_TRY(fs::exists(p))) {
      HALDEN_CHECK(fs::remove(p));
      removed = true;
    }
  }
  if (removed) HALDEN_CHECK(fs::sync_dir(directory));
  return {};
}

std::vector<std::filesystem::path> BTreeCollection::write_disk_index_files() {
  std::vector<std::filesystem::path> failed;
  if (!storage_->is_disk_first()) return failed;
  std::unique_lock lock(field_mu_);
  for (auto& [path, idx] : field_indexes_) {
    MmapFieldIndex* disk = idx.disk();
    if (disk == nullptr) continue;
    if (!disk->persist()) failed.push_back(disk->path());
  }
  return failed;
}

void BTreeCollection::persist_disk_indexes() { (void)write_disk_index_files(); }

Status BTreeCollection::final_checkpoint() {
  const std::uint64_t next_segment = wal_ ? wal_->next_segment() : 0;
  HALDEN_CHECK(storage_->persist_with_locations());
  const std::vector<std::filesystem::path> stale = write_disk_index_files();
  for (const std::filesystem::path& p : stale) HALDEN_CHECK(fs::remove_if_exists(p));
  if (!stale.empty()) HALDEN_CHECK(fs::sync_dir(directory_));
  if (is_dirty() && !in_memory_ && !directory_.empty()) {
    HALDEN_CHECK(remove_index_caches(directory_, name_));
  }
  HALDEN_CHECK(mark_sealed_segments(next_segment));
  dirty_.store(false, std::memory_order_release);
  if (!wal_) return {};
  return log_sync_off() ? wal_->checkpoint_no_sync() : wal_->checkpoint();
}

void BTreeCollection::save_index_data() {
  if (in_memory_ || directory_.empty()) return;
  const std::uint64_t count = storage_->count();
  const std::uint64_t next = next_id_.load(std::memory_order_acquire);
  if (is_dirty()) {
    (void)remove_index_caches(directory_, name_);
    return;
  }
  {
    std::unique_lock lock(field_mu_);
    std::vector<const PagedFieldIndex*> fields;
    for (auto& [path, idx] : field_indexes_) {
      idx.flush_write_buffer();
      fields.push_back(&idx);
    }
    (void)index_persist::save_field_indexes(cache_path(directory_, name_, ".fidx"), fields, count,
                                            next);
  }
  {
    std::shared_lock lock(composite_mu_);
    std::vector<const CompositeIndex*> composites;
    for (const CompositeIndex& c : composite_indexes_) composites.push_back(&c);
    (void)index_persist::save_composite_indexes(cache_path(directory_, name_, ".cidx"), composites,
                                                count, next);
  }
}

}  // namespace halden
