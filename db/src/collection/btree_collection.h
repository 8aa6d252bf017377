// One open collection of JSON documents: `BTreeCollection`.
//
// A collection owns its record store (`BTreeStorage`), its write-ahead log
// (none for a collection that lives only in memory), its two document caches,
// its write-once lock set, its field, composite, text and vector indexes, the
// TTL index definitions, the id counter and the "_ttl" expiry schedule. The
// database handle opens every collection through `open_resolved` or
// `open_in_memory` and shares it by reference count.
//
// ---- The parts, each with its header ----
// The collection is built in layers, each a class the next one extends:
//   btree_collection_store.h     CollectionStore: the record store, the log,
//                                the document caches, the write-once lock
//                                set, the id counter, the point reads
//   btree_collection_indexes.h   CollectionIndexes: the index set with its
//                                locks and the build gate; creating, listing
//                                and dropping indexes, "<name>.idx", and the
//                                indexes at open (btree_collection_index.cpp,
//                                btree_collection_index_load.cpp)
//   btree_collection_reader.h    CollectionReader: find, find one, count and
//                                the document walks: one plan (query_plan.h)
//                                and one executor (btree_collection_find.cpp,
//                                btree_collection_query.h)
//   btree_collection.h (here)    BTreeCollection: open, insert, update and
//                                delete, transactions, checkpoints, the
//                                expiry schedule (btree_collection.cpp,
//                                _write.cpp, _update.cpp, _tx.cpp,
//                                _checkpoint.cpp; shared write pieces in
//                                btree_collection_internal.h)
//   btree_collection_recovery.h  the recovery at open (replay, segment mark)
//                                that `open_resolved` runs before the
//                                collection is built over the store
//
// ---- Files in the database directory (each named after the collection) ----
//   <name>.wal, <name>.wal.<n>     the log and its sealed segments (wal.h)
//   <name>.btree / <name>.bdat     snapshot or record file (btree_storage.h)
//   <name>.bopts                   record-store settings
//   <name>.bloc                    the saved location map (disk-first)
//   <name>.idx, <name>.idx.copy    index metadata and its checked copy
//                                  (collection.h)
//   <name>.fidx, <name>.cidx       field and composite index caches
//                                  (index_persist.h)
//   <name>.<field>.mfidx           disk-mode field index files
//   <name>.worm                    write-once lock records (worm.h)
//   <name>.segmark                 the sealed segments the store holds
//                                  (btree_collection_recovery.h)
//
// ---- Writes (`insert`) ----
// Takes the next id (consumed even when the insert fails), sets "_id" and
// "_version" 1 (keeping a caller's key in place), encodes, then makes the log
// entry durable before anything becomes visible:
//   - with a unique index: under the field-index lock (exclusive), the unique
//     check, then the append and flush;
//   - without: the append and the log's group flush with no collection lock
//     held (concurrent inserters share flushes); then the field-index lock
//     exclusively and a second look for a unique index created meanwhile; a
//     violation then appends a compensating Delete (flushed). If that entry
//     cannot be written the log refuses every further append until reopened,
//     as after a failed flush, so nothing is ever acknowledged on top of a log
//     that still claims the refused document; a final checkpoint then drops
//     the refused insert with the rest of the log.
// With the log-sync-off flag set the entry is appended without a flush. The
// store, the indexes, the expiry schedule and the document cache are then
// updated under the field-index lock. The document cache and the indexes
// receive the stored form of the document (the form decoding gives: object
// keys in stored order, numbers as stored), so a query answers alike whether
// a document comes from the cache, from storage or after a reopen.
//
// ---- Update, delete, indexes, checkpoints, transactions ----
// btree_collection_update.cpp, btree_collection_index.cpp,
// btree_collection_checkpoint.cpp and btree_collection_tx.cpp describe each.
// Single-call inserts and updates check unique values against the unique
// indexes and against the values that prepared, unapplied transactional
// writes hold (prepared_mutation.h).
//
// ---- Locks, in order ----
// build gate -> field-index lock -> composite-index lock -> text-index lock
// -> vector-index lock -> TTL definitions -> expiry-schedule mutex ->
// unique holds -> document-cache shard.
// Finds and counts take the field and composite locks shared; insert takes
// the gate shared and the field-index lock exclusively for its whole
// application and the others one after another; update, delete and the
// transactional apply take the gate shared and the four index locks
// exclusively (`WriteLocks`); index builds take the gate exclusively, so no
// write changes the store while an index is built (btree_collection_index.cpp). The log's file mutex is taken inside the field-index lock by an
// insert with a unique index, and outside every collection lock otherwise.
// The field-index lock is a `std::shared_mutex` (readers may nest, as a
// pipeline's "$lookup" into the same collection does while it holds it).
//
// ---- Threads ----
// Every public operation may run on any thread at once. The parallel filter
// and the parallel count run on the shared oneTBB pool (one worker per
// processor, created on first use); their output is independent of the
// pool's scheduling: the work is cut into fixed chunks whose results are
// concatenated in chunk order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "collection/btree_collection_reader.h"
#include "collection/btree_collection_recovery.h"
#include "collection/prepared_mutation.h"
#include "storage/storage_options.h"
#include "storage/tx_log.h"
#include "storage/wal.h"

namespace halden {

class BTreeCollection : public CollectionReader {
 public:
  // ---- construction ----

  // Opens, or creates, the collection `name` in `directory` and recovers it
  // (btree_collection_recovery.h). `committed`: the committed transaction ids, or
  // nullptr to apply every logged entry. `sealed`: the sealed segments of its
  // log that the caller's listing of `directory` found (every one present);
  // without it the open lists the directory once. `files_checked`: the
  // caller judged every file this open reads (collection_recovery::
  // check_recovery_files) before anything was written, so the open does not
  // judge them again before its first write (each is still judged as it is
  // opened).
  static Result<std::shared_ptr<BTreeCollection>> open_resolved(
      std::string name, std::filesystem::path directory,
      std::shared_ptr<const EncryptionKey> key, std::shared_ptr<WalSequencer> sequencer,
      std::optional<StorageOptions> options, const tx_log::IdSet* committed,
      std::optional<SealedSegments> sealed = std::nullopt, bool files_checked = false);

  // An empty collection that touches no file: no log, no lock set, no index.
  static std::shared_ptr<BTreeCollection> open_in_memory(std::string name);

  BTreeCollection(const BTreeCollection&) = delete;
  BTreeCollection& operator=(const BTreeCollection&) = delete;
  ~BTreeCollection();

  // ---- writes ----

  // Inserts one document (a JSON object) and returns its id; durable when it
  // returns unless the log-sync-off flag is set. Errors: `Error::NotAnObject`,
  // the codec's error, `Error::UniqueViolation`, the log's error.
  Result<std::uint64_t> insert(Json document);

  // The unique check against `indexes` (the caller holds the field-index
  // lock): the first unique index, in map order, that already holds the
  // document's value at its path for another id than `exclude` gives
  // `Error::UniqueViolation` naming its path. A missing path never violates;
  // null is a value like any other.
  static Status check_unique_constraints_with(const FieldIndexMap& indexes, const Json& document,
                                              std::optional<std::uint64_t> exclude);
  // The same under the field-index lock (shared).
  Status check_unique_constraints(const Json& document, std::optional<std::uint64_t> exclude) const;

  // ---- update and delete (btree_collection_update.cpp) ----

  // Applies the update document to every document the query selects (at
  // most `limit`) and returns the changed ids in processing order; durable
  // when it returns unless the log-sync-off flag is set. Errors (nothing
  // changed): `Error::InvalidQuery` ("update must be an object", "update must
  // contain at least one operator", the query's and the update language's
  // messages), `Error::WormLocked`, the codec's error,
  // `Error::UniqueViolation`, the log's error.
  Result<std::vector<std::uint64_t>> update(const Json& query, const Json& update,
                                            std::optional<std::uint64_t> limit = std::nullopt);
  // Removes every document the query selects (at most `limit`) and returns
  // the removed ids ("delete"). Errors as for `update`.
  Result<std::vector<std::uint64_t>> remove(const Json& query,
                                            std::optional<std::uint64_t> limit = std::nullopt);

  // ---- index persistence and checkpoints (btree_collection_checkpoint.cpp) ----

  // Rewrites the index file of every disk-mode field index (failures leave
  // that index on its previous file and overlay).
  void persist_disk_indexes();
  // The record store made durable, the disk index files written, the log
  // emptied. Runs with no write of this collection in flight (the handle's
  // shutdown).
  Status final_checkpoint();
  // Writes the ".fidx" and ".cidx" caches (failures ignored).
  void save_index_data();

  // ---- transactions (btree_collection_tx.cpp) ----

  Result<PreparedMutation> prepare_tx_insert(Json document, std::uint64_t tx_id,
                                             std::optional<std::uint64_t> id);
  // The encoding of an insert's prepare, which needs nothing of the
  // collection: a commit of many inserts makes them on the scan pool and
  // hands each to the prepare below. Fails as `prepare_tx_insert` would
  // (`Error::NotAnObject`, the codec's errors).
  static Result<EncodedInsert> encode_tx_insert(Json document, std::uint64_t id);
  // Whether the store writes payloads other than the plain bytes (a
  // disk-first store that compresses or seals its records).
  bool prepares_stored_payloads() const;
  // For a store that `prepares_stored_payloads`: sets the stored payload of
  // every mutation that writes a document, on the scan pool, so that the
  // apply does not prepare them; takes no lock and reads only the mutations'
  // log entries. When one cannot be prepared, none is kept, and the apply
  // prepares them (and reports that failure) itself.
  void prepare_stored_payloads(std::span<PreparedMutation> mutations) const;
  // `prepare_tx_insert` of a document encoded for the id `id`: the unique
  // check and the log entry.
  Result<PreparedMutation> prepare_tx_insert(EncodedInsert encoded, std::uint64_t tx_id,
                                             std::uint64_t id);
  Result<std::vector<PreparedMutation>> prepare_tx_update(const Json& query, const Json& update,
                                                          std::uint64_t tx_id,
                                                          PendingDocs& pending);
  Result<std::vector<PreparedMutation>> prepare_tx_delete(const Json& query, std::uint64_t tx_id);
  // Applies a commit's prepared writes, already in the log, in order; each
  // one's stored bytes move into the store (left empty).
  void apply_prepared(std::span<PreparedMutation> mutations);

  // ---- the expiry schedule ----

  // The expiry schedule: expiry (ms since 1970) -> ids.
  std::map<std::uint64_t, std::vector<std::uint64_t>> expiry_schedule() const;

  // Removes "<name>.fidx" and "<name>.cidx" and flushes the directory when
  // one was there (btree_collection_checkpoint.cpp; the recovery at open
  // calls it too).
  static Status remove_index_caches(const std::filesystem::path& directory,
                                    const std::string& name);

 private:
  friend struct BTreeCollectionTestAccess;

  BTreeCollection(std::string name, std::filesystem::path directory,
                  std::unique_ptr<BTreeStorage> storage, std::unique_ptr<Wal> wal,
                  std::unique_ptr<WormSet> worm, bool in_memory);

  // ---- insert ----
  // Appends one entry and makes it durable (group flush) unless sync is off.
  Status log_durably(const WalEntry& entry);
  // Logs the Delete that undoes a logged insert the collection refused; when
  // it cannot be written the log refuses every further append.
  void undo_logged_insert(std::uint64_t id);
  bool has_unique_index_locked() const;
  // The index (`apply_to_indexes`), schedule and cache part of an insert
  // (field-index lock held exclusively; cannot fail).
  void apply_insert_indexes_locked(std::uint64_t id, const SharedDoc& doc);
  void schedule_expiry(std::uint64_t id, const Json& doc);

  // ---- writes (btree_collection_update.cpp, btree_collection_tx.cpp) ----
  struct WriteLocks;  // the build gate and the four index locks (exclusive)
  class UniqueHolds;  // unique values held by prepared, unapplied writes
  // Ids the query selects, at most `limit`, under shared locks.
  Result<std::vector<std::uint64_t>> select_candidates(const Query& q,
                                                       std::optional<std::uint64_t> limit) const;
  // The write-once check of `ids` at the current time.
  Status check_worm(std::span<const std::uint64_t> ids) const;
  // The opening of an update or delete: the candidates `q` selects, refused
  // as a whole when any of them is write-once locked now.
  Result<std::vector<std::uint64_t>> writable_candidates(const Query& q,
                                                         std::optional<std::uint64_t> limit) const;
  class CallUniqueTable;  // the unique values one single-call batch gives out
  // What a unique check does beside the indexes and the held values.
  struct UniqueCheck {
    std::optional<std::uint64_t> id;  // the document's own id, excluded; none: a new insert
    // A single-call batch: no two of its documents take one value.
    CallUniqueTable* call = nullptr;
    // A prepared write of this transaction: its values are held (see
    // prepared_mutation.h).
    std::optional<std::uint64_t> hold_for_tx;
  };
  // The unique check of a document about to be stored as `how.id` (field-index
  // lock held; shared is enough for a prepared write). In this order, the
  // first conflict giving `Error::UniqueViolation` naming its path: the
  // unique indexes (the own id excluded), then the values prepared writes
  // hold for other ids, then, with `how.call`, the values other documents of
  // the batch took (the document takes its own there). With `how.hold_for_tx`
  // the document's unique values are then held until the returned token
  // drops; otherwise, and for a document without unique values, the token is
  // null.
  Result<std::shared_ptr<const void>> check_unique_locked(const Json& document,
                                                          const UniqueCheck& how);
  // One change applied to the store, the indexes and the caches (WriteLocks
  // held). `old`: the document replaced or removed (nullptr: none); `fresh`:
  // the new stored document (nullptr: a removal). A store failure changes
  // nothing and is returned.
  Status apply_change_locked(std::uint64_t id, const Json* old, const SharedDoc& fresh,
                             Bytes bytes);
  // `apply_change_locked` after the store: the indexes (`apply_to_indexes`)
  // and the caches.
  void apply_to_indexes_locked(std::uint64_t id, const Json* old, const SharedDoc& fresh);
  // Appends a batch and makes it durable (group flush) unless sync is off.
  Status log_batch_durably(std::span<const WalEntry> entries);
  // A single-call batch, logged: applied in order (WriteLocks held); a store
  // failure undoes the batch and is returned. The changed ids.
  struct BatchWrite;
  Result<std::vector<std::uint64_t>> apply_batch_locked(std::span<BatchWrite> batch);
  void undo_batch_locked(std::span<BatchWrite> batch, std::size_t applied);

  // `persist_disk_indexes`, giving the index files that could not be written.
  std::vector<std::filesystem::path> write_disk_index_files();

  // ---- members (the others are the parts') ----
  std::shared_ptr<UniqueHolds> holds_;
  mutable std::mutex schedule_mu_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> expiry_schedule_;  // guarded by schedule_mu_

  // Test seam: runs after an insert's log entry is durable and before the
  // field-index lock is taken (tests create a unique index there).
  std::function<void()> after_log_for_tests_;
};

}  // namespace halden
