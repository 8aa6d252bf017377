// BTreeCollection: construction and open (see btree_collection.h; the
// recovery itself is btree_collection_recovery.cpp).
#include "collection/btree_collection.h"
#include "collection/btree_collection_internal.h"

#include <algorithm>

namespace halden {

BTreeCollection::BTreeCollection(std::string name, std::filesystem::path directory,
                                 std::unique_ptr<BTreeStorage> storage, std::unique_ptr<Wal> wal,
                                 std::unique_ptr<WormSet> worm, bool in_memory)
    : CollectionReader(std::move(name), std::move(directory), std::move(storage), std::move(wal),
                       std::move(worm), in_memory),
      holds_(std::make_shared<UniqueHolds>()) {}

BTreeCollection::~BTreeCollection() = default;

std::shared_ptr<BTreeCollection> BTreeCollection::open_in_memory(std::string name) {
  auto storage = BTreeStorage::new_in_memory(name);
  return std::shared_ptr<BTreeCollection>(
      new BTreeCollection(std::move(name), {}, std::move(storage), nullptr, nullptr, true));
}

// ---------------------------------------------------------------- open

Result<std::shared_ptr<BTreeCollection>> BTreeCollection::open_resolved(
    std::string name, std::filesystem::path directory, std::shared_ptr<const EncryptionKey> key,
    std::shared_ptr<WalSequencer> sequencer, std::optional<StorageOptions> options,
    const tx_log::IdSet* committed, std::optional<SealedSegments> sealed, bool files_checked) {
  // Each file is looked at once: its check opens it, and its reader reads
  // what the check opened.
  fs::LookOnce look;
  // 9. (read first) The index definitions: when neither "<name>.idx" nor its
  // copy can be read, the open is refused before it changes any file. What
  // they need mended is mended with the indexes.
  collection::IndexDefinitions definitions =
      HALDEN_TRY(collection::read_index_definitions(directory / (name + ".idx")));
  // Every file the open reads is judged before anything is written (unless
  // the caller judged them already): the index files and caches are read
  // only after the recovery has written.
  if (!files_checked) {
    HALDEN_CHECK(collection_recovery::check_files(directory, name, definitions.entries));
  }
  // The index files are read whole after the record store opens: the device
  // starts on them now.
  prefetch_index_files(directory, name, definitions.entries);
  const bool archiving = sequencer != nullptr;
  // 1.-7. and 14.: the record store, the log and the lock set recovered.
  collection_recovery::RecoveredStore recovered =
      HALDEN_TRY(collection_recovery::recover_store(name, directory, std::move(key),
                                                    std::move(sequencer), std::move(options),
                                                    committed, std::move(sealed)));
  std::shared_ptr<BTreeCollection> c(new BTreeCollection(
      std::move(name), std::move(directory), std::move(recovered.storage),
      std::move(recovered.wal), std::move(recovered.worm), false));

  // 8. The id counter continues after the largest stored id.
  c->next_id_.store(c->storage_->largest_key() + 1, std::memory_order_release);

  // 9.-13. Index metadata and indexes.
  HALDEN_CHECK(c->load_indexes(recovered.replayed, std::move(definitions)));

  // 7. The segment mark and the active log, once the index files a replay
  // made stale are written again.
  if (recovered.mark) {
    HALDEN_CHECK(collection_recovery::write_segment_mark(c->segment_mark_path(), *recovered.mark));
  }
  if (recovered.log_to_empty) {
    if (archiving) {
      // With archiving on, the replayed log is sealed into a segment (which
      // the next archive pass takes) rather than emptied, and the mark then
      // covers it: the store holds its records, so no open replays it again.
      // Emptied, its records would never reach the archive.
      Wal::FileLock held = c->wal_->lock();
      HALDEN_CHECK(c->wal_->seal_locked(held));
      HALDEN_CHECK(c->mark_sealed_segments(c->wal_->next_segment()));
    } else {
      HALDEN_CHECK(c->wal_->checkpoint_no_sync());
    }
  }
  return c;
}

std::map<std::uint64_t, std::vector<std::uint64_t>> BTreeCollection::expiry_schedule() const {
  std::lock_guard lock(schedule_mu_);
  return expiry_schedule_;
}

}  // namespace halden
