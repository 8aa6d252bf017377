// One open collection of JSON documents: `BTreeCollection`.
//
// A collection owns its record store (`BTreeStorage`), its write-ahead log
// (none for a collection that lives only in memory), its two document caches,
// its write-once lock set, its field, composite, text and vector indexes, the
// TTL index definitions, the id counter and the "_ttl" expiry schedule. The
// database handle opens every collection through `open_resolved` or
// `open_in_memory` and shares it by reference count.
//
// ---- Files in the database directory (each named after the collection) ----
//   <name>.wal, <name>.wal.<n>     the log and its sealed segments (wal.h)
//   <name>.btree / <name>.bdat     snapshot or record file (btree_storage.h)
//   <name>.bopts                   record-store settings
//   <name>.idx, <name>.idx.copy    index metadata and its checked copy
//                                  (collection.h)
//   <name>.fidx, <name>.cidx       field and composite index caches
//                                  (index_persist.h)
//   <name>.<field>.mfidx           disk-mode field index files
//   <name>.worm                    write-once lock records (worm.h)
//   <name>.segmark                 the sealed segments the store holds (below)
//
// ---- Segment mark "<name>.segmark" (integers little-endian) ----
//   0  4  magic "HLSM"
//   4  2  version u16 = 1
//   6  2  reserved u16, written 0, ignored on reading
//   8  8  segment number N
//   16 4  CRC-32 (IEEE) of bytes 0..15
// The record store (snapshot, or flushed record file) holds the effect of
// every entry of the sealed log segments numbered N and below. Open replays
// only the segments above N, then the active log. The mark is written
// durably (temporary file, flush, rename, directory flush) after every
// successful snapshot that follows a replay or a checkpoint, and before the
// active log is emptied, so a crash between the two replays the segments
// above the old mark and then the whole active log again, which repeats the
// same puts and removes in the same order. A missing mark means no segment is
// held. A mark that cannot be read, or whose magic, version or CRC is wrong,
// fails the open (`Error::Io`, invalid data): replaying every segment over a
// newer store would revert documents. When the log has no sealed segments at
// all (segment numbering starts again at 0), a mark left from earlier
// numbering is removed before anything is replayed.
//
// ---- Recovery at open (`open_resolved`) ----
// 1. create the directory; 3. (taken first) open the log (no key) and attach
// the sequencer, and read which ids the entries of steps 4 and 5 set;
// 2. open the record store, telling the record file's open which ids the log
// replays (records behind its last sync mark are cut only when the log
// replays them: storage.h). A record file that is missing or empty fails
// the open, naming it, when the files beside it say the store held
// documents: the log changes (updates or deletes) an id before it inserts
// it, an index cache (".fidx", ".cidx") was written for a record count above
// 0, or a disk-mode index file listed in "<name>.idx" holds entries;
// 4. replay the sealed segments above the mark, in
// ascending number, then 5. the active log, each entry applying when it has
// transaction id 0 or an id of the committed set (every entry when no set is
// given); 6. when anything applied, persist the store; then record the
// highest sealed segment in the mark; 7. when anything applied or was
// skipped, empty the active log without a flush; 8. next id = the largest
// stored id + 1 (1 when empty); 9. read the index definitions from
// "<name>.idx" and its copy (`collection::load_index_definitions`: damage to
// one is mended from the other; neither readable fails the open);
// 10.-12. field, unique and composite indexes (below); 13. TTL definitions;
// 14. the write-once lock set, whose failure fails the open; 15. the caches
// with their default capacities.
//
// Indexes at open. When the replay applied any entry, nothing written before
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
// ---- The document cache ----
// Writers put the new document (or remove the old one) after the store has
// changed. Readers (`load_doc_arc`, the parallel filter) put what they decoded
// only when no writer has touched the id's cache shard since they began to
// read the store (`ShardedIdCache::put_if_unwritten`), so a reader can never
// replace a newer document put by a writer, nor bring back one a writer
// removed. Sequential walks and streaming never fill the cache.
//
// ---- Reads: find, count, find one (btree_collection_find.cpp) ----
// All three plan and run the same way: under the field and composite locks
// (shared) the planner returns a plan value (`query::plan_read`: the way,
// the index or composite with its bounds or prefix, the direction, whether a
// match is still needed, where the walk stops, then sort, skip and limit),
// and one executor runs it. A find-one is a find with limit 1 (its first
// document); a count wants only the number of matches. The ways (`FindWay`):
//   MatchAllWalk        match-all, no sort: ascending ids, skip passed over
//                       undecoded, stop at the limit
//   IdWalkAsc/Desc      match-all, the one sort key "_id" (the record store's
//                       key: insert sets it to the id): the ids from 1 up, or
//                       from the counter's last id down, looked up one by one
//                       (skip passed over undecoded), stopping at the limit or
//                       once every stored record was seen; ids taken after the
//                       walk began are not visited
//   IndexWalkAsc/Desc   one sort key on a field index: the index in order,
//                       stopping after skip + limit documents
//   CompositeWalkAsc/Desc  one sort key S without a field index, a composite
//                       index (>= 2 fields) ending in S whose other fields
//                       all have equalities in the query: the prefix walk
//   LazyCandidates      a limit without sort or skip: planner candidates
//                       streamed until the limit
//   LimitedCandidateSet the same when the planner cannot stream (an "$or")
//   CandidateSet        the planner's candidate ids, then sort, skip, limit
//   LimitedScan         a limit without sort or skip, no candidates:
//                       ascending id walk until the limit
//   ParallelFilter      everything else: every record on the parallel scan
//                       pool, the query tried on the stored bytes first
//   IndexCount          a count the index counts answer (`query::count_indexed`)
// The ordered index walk passes over the index entries that the query's
// top-level conditions on the sort field exclude (a range or equality on S),
// without loading their documents, and matches no document when those
// conditions are the whole query; that changes no result.
// `count_matching` answers from the indexes when it can (index counts, or
// the size of a fully indexed candidate set: no document loaded). Otherwise
// it decides each candidate, or each stored document on the parallel scan
// pool, on its stored bytes where they decide (a match still counts only
// when it decodes) and decodes the undecided ones. Counting fills no cache:
// a count of a large collection would only push the documents readers use
// out of it.
// The equality-only shortcut of the ordered walk (membership in the indexes
// of the query's equalities instead of matching) applies only when the query
// consists of one equality per listed path and nothing else
// (`query::is_exact_eq_only_on`).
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

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/shared_mutex.h"
#include "collection/collection.h"
#include "collection/prepared_mutation.h"
#include "collection/query.h"
#include "collection/query_plan.h"
#include "collection/worm.h"
#include "base/function_ref.h"
#include "index/index.h"
#include "index/paged_field_index.h"
#include "index/text_index.h"
#include "index/vector.h"
#include "storage/btree_storage.h"
#include "storage/doc_bytes_cache.h"
#include "storage/doc_cache.h"
#include "storage/storage_options.h"
#include "storage/tx_log.h"
#include "storage/wal.h"

namespace halden {

// Stored documents, shared immutably (`SharedDoc`: prepared_mutation.h).
using SharedDocs = std::vector<SharedDoc>;

// What `replay_entries` did.
struct ReplayCounts {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const ReplayCounts&, const ReplayCounts&) = default;
};

class BTreeCollection {
 public:
  // Receives (document id, shared document); true continues, false stops, an
  // error ends the walk and becomes its result.
  using DocVisitor = FunctionRef<Result<bool>(std::uint64_t id, const SharedDoc& doc)>;

  // The segment mark file's layout.
  static constexpr char kSegmentMarkMagic[4] = {'H', 'L', 'S', 'M'};
  static constexpr std::uint16_t kSegmentMarkVersion = 1;
  static constexpr std::size_t kSegmentMarkBytes = 20;

  // ---- construction ----

  // Opens, or creates, the collection `name` in `directory` and recovers it
  // (see the header comment). `committed`: the committed transaction ids, or
  // nullptr to apply every logged entry.
  static Result<std::shared_ptr<BTreeCollection>> open_resolved(
      std::string name, std::filesystem::path directory,
      std::shared_ptr<const EncryptionKey> key, std::shared_ptr<WalSequencer> sequencer,
      std::optional<StorageOptions> options, const tx_log::IdSet* committed);

  // An empty collection that touches no file: no log, no lock set, no index.
  static std::shared_ptr<BTreeCollection> open_in_memory(std::string name);

  // Applies logged changes to a record store: an entry applies when there is
  // no committed set, or its transaction id is 0 or in the set; Insert and
  // Update store a copy of the document, Delete removes the id. Never fails
  // (the store's own failures are not reported).
  static ReplayCounts replay_entries(std::span<const WalEntry> entries, BTreeStorage& store,
                                     const tx_log::IdSet* committed);

  BTreeCollection(const BTreeCollection&) = delete;
  BTreeCollection& operator=(const BTreeCollection&) = delete;
  ~BTreeCollection();

  // ---- writes and point reads ----

  // Inserts one document (a JSON object) and returns its id; durable when it
  // returns unless the log-sync-off flag is set. Errors: `Error::NotAnObject`,
  // the codec's error, `Error::UniqueViolation`, the log's error.
  Result<std::uint64_t> insert(Json document);

  // The shared document of `id`, from the cache or decoded from the store
  // (and cached); nullptr when missing or undecodable.
  SharedDoc load_doc_arc(std::uint64_t id) const;
  // An owned copy of what `load_doc_arc` gives.
  std::optional<Json> read_doc(std::uint64_t id) const;
  // The document's "_version" as an unsigned integer; 0 when missing,
  // undecodable, absent or not a non-negative integer. Does not fill the cache.
  std::uint64_t get_version(std::uint64_t id) const;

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
  Result<std::vector<PreparedMutation>> prepare_tx_update(const Json& query, const Json& update,
                                                          std::uint64_t tx_id,
                                                          PendingDocs& pending);
  Result<std::vector<PreparedMutation>> prepare_tx_delete(const Json& query, std::uint64_t tx_id);
  // Applies a commit's prepared writes, already in the log, in order.
  void apply_prepared(std::span<const PreparedMutation> mutations);

  // ---- finds and counts ----

  // The documents matching `query`, sorted, skipped and limited as `options`
  // say. `way`, when given, receives the way the find took.
  Result<SharedDocs> find_with_options_arcs(const Json& query, const FindOptions& options,
                                            FindWay* way = nullptr) const;
  // `find_with_options_arcs` without options, as owned documents.
  Result<std::vector<Json>> find(const Json& query) const;
  // The first matching document (index order for indexed queries, ascending
  // id otherwise).
  Result<std::optional<Json>> find_one(const Json& query) const;
  // The number of matching documents.
  Result<std::uint64_t> count_matching(const Json& query) const;

  // ---- document streaming ----

  // Every document in ascending id order, from the cache or freshly decoded
  // (not cached), until the visitor stops or fails. A record that does not
  // decode ends the walk with the codec's error.
  Status for_each_doc_arc_while(DocVisitor visit) const;
  // Every document in ascending id order, as the walk above gives them (the
  // same documents as a match-all find): cached ones shared from the cache,
  // the others decoded on the scan pool (not cached). A record that does not
  // decode fails the call with the codec's error (that of the lowest such id).
  Result<SharedDocs> all_documents() const;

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

  // The field indexes under the field-index lock held shared for the guard's
  // life (the pipeline's index-backed stages read them this way).
  class FieldIndexReader {
   public:
    const FieldIndexMap& indexes() const noexcept { return *indexes_; }

   private:
    friend class BTreeCollection;
    FieldIndexReader(std::shared_mutex& mu, const FieldIndexMap& indexes)
        : lock_(mu), indexes_(&indexes) {}
    std::shared_lock<std::shared_mutex> lock_;
    const FieldIndexMap* indexes_;
  };
  FieldIndexReader read_field_indexes() const { return FieldIndexReader(field_mu_, field_indexes_); }

  // Snapshots for listings and tests.
  std::vector<std::string> field_index_paths() const;
  std::vector<std::vector<std::string>> composite_index_fields() const;
  // The expiry schedule: expiry (ms since 1970) -> ids.
  std::map<std::uint64_t, std::vector<std::uint64_t>> expiry_schedule() const;

  // Makes the record store durable and then records in the segment mark that
  // it holds every sealed segment numbered below `next_segment_before`
  // (read from the log before the store was persisted). The checkpoints of
  // a shutdown and a compaction call it before they empty the log.
  Status persist_store_and_mark(std::uint64_t next_segment_before);

  // The segment mark's path, and the mark read from it (nothing: no mark).
  std::filesystem::path segment_mark_path() const;
  static Result<std::optional<std::uint64_t>> read_segment_mark(const std::filesystem::path& path);
  static Status write_segment_mark(const std::filesystem::path& path, std::uint64_t segment);

 private:
  friend struct BTreeCollectionTestAccess;

  BTreeCollection(std::string name, std::filesystem::path directory,
                  std::unique_ptr<BTreeStorage> storage, std::unique_ptr<Wal> wal,
                  std::unique_ptr<WormSet> worm, bool in_memory);

  // ---- open ----
  // Steps 9-13: the index metadata and the indexes it lists.
  Status load_indexes(bool replayed);
  // The disk-mode index on `field` from its file, when the file opens and
  // `find_damage` finds nothing; otherwise nothing, and (unless the file is
  // missing) one line on standard error.
  std::optional<PagedFieldIndex> open_index_file(const std::string& field, bool unique) const;
  // Without `with_file` a disk-mode index is built without an index file and
  // never writes one.
  Result<PagedFieldIndex> rebuild_field_index(const std::string& field, bool unique,
                                              bool with_file = true) const;
  Result<CompositeIndex> rebuild_composite_index(const std::vector<std::string>& fields) const;

  // ---- insert ----
  // Appends one entry and makes it durable (group flush) unless sync is off.
  Status log_durably(const WalEntry& entry);
  // Logs the Delete that undoes a logged insert the collection refused; when
  // it cannot be written the log refuses every further append.
  void undo_logged_insert(std::uint64_t id);
  bool has_unique_index_locked() const;
  // The index, schedule and cache part of an insert (field-index lock held
  // exclusively; cannot fail).
  void apply_insert_indexes_locked(std::uint64_t id, const SharedDoc& doc);
  void schedule_expiry(std::uint64_t id, const Json& doc);

  // ---- reads ----
  // A reader's decode of `bytes` for `id`, put in the cache unless a writer
  // touched the id's shard since `stamp` was taken.
  SharedDoc decode_and_cache(std::uint64_t id, ByteView bytes, std::uint64_t stamp) const;

  // The find path (btree_collection_find.cpp): `read` plans a find, find
  // one or count under the index locks (`query::plan_read`) and runs the
  // plan; the walks below are its sources.
  struct Matches;
  Result<Matches> read(const Query& q, const FindOptions& options, query::ReadGoal goal,
                       FindWay* way) const;
  Status walk_match_all(const query::ReadPlan& plan, Matches& m) const;
  Status walk_ids(const query::ReadPlan& plan, Matches& m) const;
  void walk_field_index(const query::ReadPlan& plan, const Matches& m, query::IdVisitor take) const;
  SharedDocs parallel_filter(const Query& q) const;
  // Whether the document stored as `bytes` counts as a match: decided on the
  // stored bytes where they decide (a match counts only when it decodes),
  // else on the cached or freshly decoded document (not cached).
  bool counts_as_match(const Query& q, std::uint64_t id, ByteView bytes) const;
  std::uint64_t parallel_count(const Query& q) const;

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
  // Appends a batch and makes it durable (group flush) unless sync is off.
  Status log_batch_durably(std::span<const WalEntry> entries);
  // A single-call batch, logged: applied in order (WriteLocks held); a store
  // failure undoes the batch and is returned. The changed ids.
  struct BatchWrite;
  Result<std::vector<std::uint64_t>> apply_batch_locked(std::span<BatchWrite> batch);
  void undo_batch_locked(std::span<BatchWrite> batch, std::size_t applied);

  // Removes "<name>.fidx" and "<name>.cidx" and flushes the directory when
  // one was there (btree_collection_checkpoint.cpp).
  static Status remove_index_caches(const std::filesystem::path& directory,
                                    const std::string& name);
  // `persist_disk_indexes`, giving the index files that could not be written.
  std::vector<std::filesystem::path> write_disk_index_files();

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

  // ---- members, in the order of the data model ----
  std::unique_ptr<BTreeStorage> storage_;
  const std::string name_;
  const std::filesystem::path directory_;  // empty: lives only in memory
  mutable DocCache doc_cache_;
  mutable DocBytesCache bytes_cache_;
  std::unique_ptr<Wal> wal_;
  std::unique_ptr<WormSet> worm_;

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
  std::shared_ptr<UniqueHolds> holds_;
  mutable std::mutex metadata_mu_;  // one metadata rewrite at a time

  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex schedule_mu_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> expiry_schedule_;  // guarded by schedule_mu_
  mutable std::shared_mutex ttl_mu_;
  std::vector<TtlIndexConfig> ttl_configs_;  // guarded by ttl_mu_

  const bool in_memory_;
  std::atomic<bool> dirty_{false};
  std::atomic<bool> log_sync_off_{false};

  // Test seam: runs after an insert's log entry is durable and before the
  // field-index lock is taken (tests create a unique index there).
  std::function<void()> after_log_for_tests_;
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
