// The database handle `Halden`: one open data directory.
//
// The application opens one handle per data directory and shares it by
// reference count; dropping the last reference shuts the database down. The
// handle owns the collection registry (each `BTreeCollection` shared by
// reference count), the blob store, the commit log, the optional archive
// sequencer, the change-stream broker, the document-lock table and the links
// table, and offers the document, index and object operations. Every
// operation may run on any number of threads at once.
//
// ---- The data directory -------------------------------------------------------
//   <name>.btree / .bdat / .bopts      a collection's record store
//   <name>.bloc                        its saved location map (disk-first)
//   <name>.wal, <name>.wal.<n>         its log and sealed segments
//   <name>.idx, .idx.copy              its index metadata and its checked copy
//   <name>.fidx, .cidx, .vidx          its index caches
//   <name>.<field>.mfidx               its disk-mode field index files
//   <name>.worm, <name>.segmark        write-once locks, sealed-segment mark
//   <name>.acct                        the account of its record store
//   <name>.drop                        a drop in progress
//   <name>.dat                         the retired layout (refused at open)
//   _tx_commit_log  _txid  _blobs  _fts  _gsn  _links.json  _archive
//
// ---- Open (`open_internal`), in this order ------------------------------------
//  1. verbose: "[verbose] opening database at <path>";
//  2. create the directory and its parents, then take the directory lock (below);
//  3. the legacy check, unless HALDEN_ALLOW_LEGACY_DAT is exactly "1": a
//     non-empty regular file "<stem>.dat" without "<stem>.btree" refuses the
//     open ("legacy .dat collection files detected without matching .btree: [..]...");
//     then the links table read from "_links.json" (unreadable: refused);
//     then the drops a crash interrupted are found (below), not yet finished
//     (a "<name>.drop" that is not a regular file refuses the open);
//  4. the blob store read (`BlobStore::load`: "_blobs" read as it is, not
//     created; nothing removed, set aside or written, no thread started);
//  5. the full-text index read (`FtsIndex::read`: "_fts" read as it is, not
//     created; a corrupt index file left in place);
//  6. the commit log (its thread starts; "_tx_commit_log" not created, its
//     first write makes it) and its committed set; the transaction id
//     counter "_txid" (tx_ids.h; read only, the first transaction begun
//     writes it, and step 12 when the commit log held its floor; one of
//     fewer than 8 bytes beside data, a link or no regular file refuses);
//  7. the full-text workers and flusher (their shutdown writes the index only
//     once the open has finished);
//  8. the collections with pending log data (`collections_with_wal_data`; an
//     active log that is no regular file, a symbolic link included, or
//     cannot be examined, refuses the open);
//     the same listing gives every collection's open, at step 11 or later,
//     the sealed segments of its log (below); then every file the recovery
//     of each pending collection opens is judged and probed
//     (`collection_recovery::check_recovery_files`: its kind, and that it
//     opens for reading, or for writing where the recovery writes it in
//     place), so that such a refusal comes before anything is written; the
//     files the checks opened are what the recoveries read, within a bound
//     of descriptors (`fs::max_carried_files`), and the listing answers
//     the names it did not hold as missing (fs::LookOnce);
//  9. the archive sequencer when HALDEN_PITR is "1", or "on"/"true" in any
//     ASCII case (pitr.h: "_gsn" made whole by its first write; one that
//     holds no value starts from 1 unless numbers of the database exist,
//     then refuses): the first file the open writes;
// 10. the handle;
// 11. every pending collection opened and replayed, in byte order (those
//     with a drop found at step 3 left out);
// 12. when the commit log's set was not empty and step 11 replayed every
//     pending log, the id counter's floor made durable if "_txid" was below
//     it (`TxIdCounter::keep_floor`), before anything else the open writes
//     from here on; then, every check passed, the open goes on: "_blobs"
//     and "_fts" created when missing, the drops found at step 3 finished,
//     the blob store started (`BlobStore::start`: what its load found to
//     remove or set aside goes, its "settled" files are written, its
//     threads start), a corrupt full-text index file set aside, and last,
//     under the same condition as the floor, the commit log emptied;
// 13. every object that the blob store does not hold removed from the
//     full-text index (below).
// A failure ends the open with its error. Parts built before the failure are
// released in reverse order (their threads joined); from step 11 on, the
// assembled handle is released the same way without its shutdown (below):
// no log sealed, no archive pass, no checkpoint, the commit log not emptied,
// no index data saved and the full-text index not written, as a killed
// process would leave them. A refused open leaves only what its steps wrote
// before the failure: "_gsn" (step 9), the collections recovered at step 11
// before one was refused, and what the open had done once it went on.
// Every file of the handle that cannot be read or written refuses the open
// with a text that names it ("cannot read the commit log <path>: Is a
// directory (os error 21)"; likewise "the transaction id file", "the links
// table", "the full-text index folder", "file" and "log", "the object store
// folder", "the bucket folder" (also for an entry of "_blobs" that is not a
// folder), the bucket's "settled file", "object record" and "object data",
// "the archive sequence file", "the drop marker", "the write-ahead log" (an
// active log at step 8), "the legacy collection file" (a "<stem>.dat" the
// legacy check cannot examine), and "cannot write ..." for a failed write);
// a data directory that cannot be made or opened (a file in its place,
// permission denied) is "cannot open the data directory <path>: <cause>".
// An interrupted drop that cannot be finished names the file ("cannot
// remove the dropped collection's file <path>", "cannot remove the drop
// marker <path>", "cannot flush the data directory <path>").
//
// ---- Shutdown (the last reference dropped, the open finished), in order ----------
//  1. with archiving on: every registered collection's active log sealed into
//     its next segment (errors dropped), then the archive pass (archive.h;
//     a failure is reported as "[archiver] shutdown pass failed: <error>");
//  2. wait until every commit ticket handed out has settled;
//  3. unless the database failed (a commit's log flush or commit mark failed):
//     each collection's final checkpoint, and the commit log emptied when
//     every checkpoint succeeded and the open replayed every pending log;
//  4. each collection's index data saved;
//  5. the registry released, the blob store's threads joined, the full-text
//     workers drained and joined and the index written when it changed, the
//     commit log's thread stopped; the directory lock released last.
//
// ---- Decisions where the behaviour was open, and mended faults ------------------
// - Names become file names. Collection names and index field paths are
//   checked here, once, before any path is formed from them
//   (`engine::validate_collection_name`, `engine::validate_index_field`):
//   empty, containing "/", "\" or NUL, "." or "..", and a collection name
//   beginning with "." are refused with `Error::InvalidQuery`
//   ("invalid collection name: ../x", "invalid index field: a/b"). Names found
//   on disk that fail the check are never opened: the listing leaves them out
//   and the open's recovery passes over them (with a "[halden]" line, and
//   then keeps the commit log, whose marks their logs may still need).
// - One handle per data directory: the open takes an advisory `flock` on the
//   directory itself and holds it for the handle's life; a second open of a
//   locked directory (in this process or another) fails with `Error::Io`
//   "database directory <path> is already open in another handle". The lock
//   is released only after every thread of the handle has ended, so no thread
//   of a dropped handle ever writes into a directory a newer handle opened.
// - A directory listing or metadata failure during the open fails the open
//   (the legacy check and `collections_with_wal_data`), instead of reading as
//   "no pending data" and skipping a collection's recovery.
// - The full-text index never outlives the store's objects across a crash:
//   a deletion (of an object or a whole bucket) removes the objects from the
//   store before its full-text job runs, and the index reaches its file up
//   to a second later, so a crash in between would leave the index holding
//   objects the store no longer has. The open therefore ends by removing
//   from the index every object that the blob store, as just opened, does
//   not hold; they reach the index's file as the workers' changes do (none
//   when nothing goes), and a crash before that repeats the removal at the
//   next open.
// - A sealed segment names its collection by its file name with exactly one
//   ".wal" removed: the segments of a collection named "x.wal" are
//   "x.wal.wal.<n>" and belong to "x.wal".
// - Opening every collection (a count of each, say) costs in proportion to
//   the collections: the open's listing of step 8 also holds every sealed
//   segment of each collection's log, and a collection's first open in the
//   handle takes its segments from there instead of listing the directory.
//   Until then nothing but a drop changes them (an open collection's log
//   seals; the shutdown's archive pass runs after the last open): a drop
//   takes the name's segments away, and the name's later opens, or the open
//   after a refused one, list the directory themselves.
// - The commit log is emptied only after every collection with log data was
//   replayed (step 12 follows step 11, empties it only when step 11 replayed
//   every pending log, and is skipped after any failure).
// - A failed commit mark fails the database as a failed log flush does: the
//   shutdown then keeps every log and the commit log
//   (`TxCommitLog::mark_failed`, `Halden::await_commit_mark`), and until the
//   database is reopened every document write and commit fails with the first
//   failure's error (`Halden::refuse_if_failed`, engine_tx.cpp).
// - Transaction ids never repeat across opens ("_txid", tx_ids.h), and a
//   reservation of "_txid" or "_gsn" cut by a power failure inside its write
//   reads as the value before it or the value written (pitr.h).
// - A drop is whole or absent across a crash: it first writes the drop
//   marker "<name>.drop" durably, then removes the collection's files (the
//   index definitions last), flushes the directory and removes the marker.
//   The open finishes the drop of every collection whose marker it finds
//   once its checks have passed (step 12); until then nothing reads the
//   collection's files (its log is not recovered), and the marker of a
//   drop that failed is finished the same way before the name is opened
//   again; a collection with a marker is not listed. The marker is a
//   regular file, as the drop writes it: anything else by its name (a
//   folder, a link) refuses the open, naming it, and removes nothing.
// - `drop_collection` deletes only the collection's own files: its field
//   index files by the fields of its indexes (the registered collection's and
//   those listed in its ".idx"), never every file that shares its name as a
//   prefix; it also removes its ".segmark" and a left-over ".bdat.compact",
//   so a new collection of the same name never inherits a stale segment mark.
//   The removals are flushed (directory flush) before the drop returns.
//   `storage_bytes` sums the same files (without a retired ".dat").
// - A drop racing other calls on its collection: before it lists the files
//   it takes the commit lock, so a running compaction finishes first, and
//   retires the collection (`CollectionIndexes::retire`), which waits for a
//   running index build. A compaction, an index creation or drop, or a
//   commit that resolved the collection before the drop (a transaction
//   commits into the collection its first insert there resolved) and gets
//   to it only after fails with `Error::CollectionNotFound`, writing
//   nothing; the collection's log no longer seals (a seal renames by the
//   log's name, which may by then be the log of a collection created anew).
//   A single write
//   that resolved it before the drop may still land in its files, which the
//   drop removes: such a write is ordered before the drop.
// - A disk-first field index never shares its index file with another
//   collection's: "<collection>.<field>.mfidx" can be one name for two pairs
//   ("a" on "b.x", "a.b" on "x"), so a creation whose file name another
//   collection's field index (open, or listed in its ".idx") already has is
//   refused (`Error::InvalidQuery` naming both). The look and the creation
//   run under one mutex, taken before any collection lock.
// - The full-text index follows the objects: a put queues an index job, a
//   delete a removal, and `delete_bucket` a removal of the bucket's objects
//   (queued behind every job already sent for them), so a search never
//   returns an object of a deleted bucket. The index is written at shutdown
//   when it changed (the workers drain their queues first); a failed write
//   is reported as "[fts] failed to save the index at shutdown: <error>".
//
// ---- This header ----------------------------------------------------------------
// The handle's public surface: what the application and other callers use,
// with the few types its operations take and return (find options, index
// descriptions, object metadata). The parts the handle owns are only
// declared here; engine_internal.h defines them for the engine's own files,
// and the tests reach into a handle through `HaldenTestAccess`
// (db/tests/engine/engine_support.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reply.h"
#include "base/shared_mutex.h"
#include "blob/blob_metadata.h"
#include "collection/collection.h"
#include "collection/find_options.h"
#include "storage/wal.h"

namespace halden {

// The parts a handle owns, defined in the engine's internal headers.
class ArchiveSequencer;
class BTreeCollection;
class BlobStore;
class ChangeStreamBroker;
class DocLockManager;
class EncryptionKey;
class FtsDispatcher;
class FtsRuntime;
class LinksTable;
class LogFlusher;
class ObjectTurns;
class TxCommitLog;
class TxIdCounter;
struct ChangeEvent;
struct SharedFtsIndex;
struct Transaction;
enum class CommitStep;

namespace engine {

// Receives every verbose line of an open (after it went to standard error).
using LogSink = std::function<void(std::string_view line)>;

}  // namespace engine

class Halden {
 public:
  // Opens the database in `dir` (see the header comment).
  static Result<std::shared_ptr<Halden>> open(const std::filesystem::path& dir);
  // The same with an encryption key for every store, verbose lines and a
  // sink that receives them.
  static Result<std::shared_ptr<Halden>> open_internal(const std::filesystem::path& dir,
                                                       std::shared_ptr<const EncryptionKey> key,
                                                       bool verbose, engine::LogSink sink);

  // The collections with pending log data in `dir`, sorted by bytes, each
  // once: an active log longer than its 8-byte header, or any sealed segment.
  // A listing error, or an entry or a ".wal" file whose metadata cannot be
  // read, fails with `Error::Io`; a directory that does not exist has none.
  static Result<std::vector<std::string>> collections_with_wal_data(
      const std::filesystem::path& dir);
  // The stems of the entries whose last extension is exactly "wal", "dat",
  // "bdat" or "btree" and whose stem is valid UTF-8, each once, in no order.
  // A directory that does not exist has none; a listing error is `Error::Io`.
  static Result<std::vector<std::string>> discover_collection_names_on_disk(
      const std::filesystem::path& dir);

  // Runs the shutdown, then releases everything in order (header comment).
  ~Halden();
  Halden(const Halden&) = delete;
  Halden& operator=(const Halden&) = delete;

  // ---- collections ----

  // The registered collection, or the collection opened (created when it has
  // no files) and registered now. Two callers asking for one unregistered
  // name at once open it once.
  Result<std::shared_ptr<BTreeCollection>> get_or_create_collection(std::string_view name);
  // Opens and registers a collection that is not registered yet;
  // `Error::CollectionAlreadyExists` for a registered name.
  Status create_collection(std::string_view name);
  // Registered names united with the names found on disk (valid names only),
  // sorted by bytes. Opens nothing; never fails.
  std::vector<std::string> list_collections() const;
  // Unregisters the collection and deletes its files (header comment). A
  // name without files succeeds; the first failed deletion is `Error::Io`.
  Status drop_collection(std::string_view name);
  // The bytes of the collection's own files (header comment), the retired
  // ".dat" file left out: what the collection takes on disk. Opens nothing.
  Result<std::uint64_t> storage_bytes(std::string_view name) const;
  // `storage_bytes` of each name, in order, listing the data folder once for
  // all of them (the dashboard sizes every collection).
  std::vector<Result<std::uint64_t>> storage_bytes_each(const std::vector<std::string>& names) const;

  // ---- documents ----

  Result<std::uint64_t> insert(std::string_view collection, Json document);
  Result<std::vector<Json>> find_with_options(std::string_view collection, const Json& query,
                                              const FindOptions& options);
  Result<std::optional<Json>> find_one(std::string_view collection, const Json& query);
  // The number of documents changed, or removed ("delete" in the command's
  // terms). Both hold the commit lock shared.
  Result<std::uint64_t> update(std::string_view collection, const Json& query,
                               const Json& update);
  Result<std::uint64_t> remove(std::string_view collection, const Json& query);
  // {} counts the stored records without a query; any other value is a query.
  Result<std::uint64_t> count(std::string_view collection, const Json& query);
  // An aggregation pipeline over the collection (engine_aggregate.cpp). A
  // leading "$group" (after an optional "$match") is answered from a field
  // index without reading documents when it can, else by streaming the
  // stored records through the group; a pipeline that starts with "$sort" +
  // "$limit" keeps the first documents by the stored records' sort keys and
  // materialises only those; any other pipeline fetches the leading
  // "$match"'s shared documents and runs the executor over them (a "$group"
  // reached over the whole collection may be answered by the index then). A
  // last "$out" appends copies of the results (without "_id" and "_version")
  // to its collection after the stages have run. `path` (optional) tells
  // which input path ran.
  enum class AggregatePath : std::uint8_t { IndexCount, Streaming, General, GeneralIndexGroup };
  Result<std::vector<Json>> aggregate(std::string_view collection, const Json& pipeline,
                                      AggregatePath* path = nullptr);

  // (bytes before, bytes after, documents kept).
  struct CompactStats {
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    std::uint64_t docs_kept = 0;
    friend bool operator==(const CompactStats&, const CompactStats&) = default;
  };
  // Compacts the collection's record store. Holds new commits back (the
  // commit lock) and waits for those in flight to settle, their commit marks
  // written, so that no write of a transaction without its durable mark
  // becomes durable with it. `Error::CollectionNotFound` when a drop of the
  // collection got the commit lock first.
  Result<CompactStats> compact(std::string_view collection);

  // ---- indexes ----

  Status create_index(std::string_view collection, std::string_view field);
  // Holds the commit lock shared while it builds, so that it is ordered with
  // every transaction's prepare and apply (engine_registry.cpp).
  Status create_unique_index(std::string_view collection, std::string_view field);
  // The index's name: the fields joined with "_".
  Result<std::string> create_composite_index(std::string_view collection,
                                             const std::vector<std::string>& fields);
  Status create_text_index(std::string_view collection, const std::vector<std::string>& fields);
  Result<std::vector<IndexInfo>> list_indexes(std::string_view collection);
  Status drop_index(std::string_view collection, std::string_view index);

  // ---- buckets, objects, full-text search ----

  Status create_bucket(std::string_view bucket);
  std::vector<std::string> list_buckets() const;
  Status delete_bucket(std::string_view bucket);
  // The stored object's record as JSON.
  Result<Json> put_object(std::string_view bucket, std::string_view key, ByteView data,
                          std::string_view content_type, blob::Metadata metadata);
  // The bytes and the record as JSON.
  struct ObjectWithMeta {
    Bytes data;
    Json meta;
  };
  Result<ObjectWithMeta> get_object(std::string_view bucket, std::string_view key) const;
  Status delete_object(std::string_view bucket, std::string_view key);
  Result<std::vector<Json>> list_objects(std::string_view bucket,
                                         std::optional<std::string_view> prefix,
                                         std::optional<std::uint64_t> limit) const;
  // Hits {"bucket", "key", "score"}, best first, at most `limit`. Never fails.
  std::vector<Json> search(std::string_view query, std::optional<std::string_view> bucket,
                           std::size_t limit) const;

  // ---- transactions (engine_tx.cpp) ----

  // A new transaction's id; ids never repeat across opens. Never fails.
  std::uint64_t begin_transaction();
  // Adds an insert to the transaction and returns the document id it takes
  // now (used up even when the transaction never commits). The collection is
  // opened or created first. `Error::TransactionNotFound` for an id that is
  // not open. A document given by reference is not copied: the transaction,
  // and then the stored document, share its arrays, objects and longer
  // strings (`Json::share`). The caller's document stays as it is and may be
  // kept, reused or changed (a change gives it its own copy of what it
  // changes); only a mutable reference into it taken before the call must
  // not be written through after it.
  Result<std::uint64_t> tx_insert(std::uint64_t tx_id, std::string_view collection,
                                  const Json& document);
  Result<std::uint64_t> tx_insert(std::uint64_t tx_id, std::string_view collection,
                                  Json&& document);
  // Validates, prepares, logs and applies the transaction's writes, flushes
  // the logs and records the commit durably, in ticket order (engine_tx.cpp).
  // The transaction is gone afterwards, whatever the outcome.
  Status commit_transaction(std::uint64_t tx_id);
  // Drops the transaction and everything it collected; an unknown id is fine.
  void rollback_transaction(std::uint64_t tx_id);

  // ---- the rest of the handle ----

  const std::filesystem::path& directory() const noexcept { return dir_; }
  // The change streams of the handle's writes (engine/change_stream.h).
  ChangeStreamBroker& broker() noexcept { return *broker_; }
  const LinksTable& links() const noexcept { return *links_; }
  bool pitr_enabled() const noexcept { return sequencer_ != nullptr; }
  // True once a commit's log flush or commit mark failed: the shutdown then
  // writes no checkpoint and keeps every log.
  bool failed() const noexcept;

 private:
  friend struct HaldenTestAccess;  // the tests' access (engine_support.h)

  class DirLock;  // the advisory lock on the directory (engine_open.cpp)

  Halden();

  // Nothing while the database works; after a failed commit the original
  // error, which every write then fails with until the database is reopened.
  Status refuse_if_failed() const;

  // Blocks until every commit ticket handed out before the call has settled
  // and every commit mark issued for them has its answer from the commit log
  // (written and flushed, or failed: then `refuse_if_failed` refuses).
  void wait_marks_settled();
  // Saves every registered collection's index data (errors ignored).
  void flush_indexes();

  // Shutdown steps 1-4 (the destructor runs them, then releases the parts).
  void shutdown();
  // One collection's final checkpoint.
  Status final_checkpoint(BTreeCollection& collection);

  // Waits for a commit mark's outcome; a failure marks the database failed.
  Status await_commit_mark(reply::Receiver<Status>& mark);
  // Marks the database failed with `cause` (the first cause is kept).
  void fail_database(const Error& cause);

  struct OwnFile {
    std::filesystem::path path;
    bool retired = false;  // the ".dat" file of the retired layout
  };
  // The files of collection `name` in `dir` that exist (`open`: the
  // registered collection, if any), in the order a drop removes them: the
  // index definitions last, since they name the index files.
  // `segments`: the names of its sealed segments, from a listing the caller
  // made; the folder is listed when none are given.
  static std::vector<OwnFile> own_files(const std::filesystem::path& dir, const std::string& name,
                                        const BTreeCollection* open,
                                        const std::vector<std::string>* segments = nullptr);
  // Removes `files` (the collection's), flushes the directory, then removes
  // the drop marker of `name` and flushes again.
  static Status remove_dropped(const std::filesystem::path& dir, const std::string& name,
                               const std::vector<OwnFile>& files);
  // The valid collection names of `dir` whose drop marker is there (drops a
  // crash interrupted), read without changing anything; the open finishes
  // them with `finish_drops` once its checks have passed. Only a regular
  // file is a marker: anything else by a marker's name fails ("cannot read
  // the drop marker <path>: Is a directory (os error 21)", "...: not a
  // regular file" for a link).
  static Result<std::vector<std::string>> interrupted_drops(const std::filesystem::path& dir);
  // Finishes the drop of each of `names` (`remove_dropped` of its own files).
  static Status finish_drops(const std::filesystem::path& dir,
                             const std::vector<std::string>& names);

  // ---- commits (engine_tx.cpp) ----
  struct TxSlot;      // one open transaction behind its own mutex
  class TicketGuard;  // settles a commit ticket on every path
  struct Prepared;    // a commit's prepared groups
  // `tx_insert` of a document the transaction owns (moved in or shared).
  Result<std::uint64_t> tx_insert_owned(std::uint64_t tx_id, std::string_view collection,
                                        Json document);
  // Removes the transaction from the table (nullptr when it is not there).
  std::shared_ptr<TxSlot> take_transaction(std::uint64_t tx_id);
  // Steps 3 to 8 of a commit (engine_tx.cpp), under the commit lock:
  // returns the ticket.
  Result<std::uint64_t> prepare_log_apply(Transaction& tx, Prepared& prepared,
                                          std::vector<ChangeEvent>& events);
  // A commit's mark waiting for its turn: the transaction id, the logs it
  // wrote with their batch counts after its records (the mark may go out
  // once each log's flushed count reaches them), the error that stops it
  // (a failed flush; then no mark is issued), and where the outcome goes.
  // `flush_started`: the commit handed its log's flush to the flusher before
  // its apply (`LogFlusher`).
  struct LoggedTo {
    std::shared_ptr<BTreeCollection> collection;
    std::uint64_t batches = 0;
    bool flush_started = false;
  };
  // `alone`: the commit wrote one collection's log and needs no mark (its
  // records carry transaction id 0, engine_tx.cpp); its turn acknowledges it
  // once its log is flushed.
  struct PendingMark {
    std::uint64_t tx_id = 0;
    std::vector<LoggedTo> logs;
    std::optional<Error> failed;
    reply::Sender<Status> reply;
    bool alone = false;
  };
  // Registers the mark of `ticket`, which is issued by a later `issue_marks`
  // (engine_tx.cpp). Every ticket is registered exactly once.
  void register_mark(std::uint64_t ticket, PendingMark mark);
  // Issues, in ticket order, every registered mark whose turn has come and
  // whose records are flushed (or whose commit failed), handing them to the
  // commit log together; first records `failure` for a ticket still waiting.
  void issue_marks(std::optional<std::pair<std::uint64_t, Error>> failure = std::nullopt);
  // Whether a commit that writes only `collection` may go without a mark
  // (engine_tx.cpp); asked under the commit lock.
  bool may_commit_alone(BTreeCollection& collection);
  void commit_hook(CommitStep step, std::uint64_t ticket) const;

  // What the open's one listing of the directory found (engine_open.cpp):
  // the collections with pending log data, as `collections_with_wal_data`
  // gives them, and every sealed segment of each collection's log, as the
  // log's own listing would find them (storage/wal.h).
  struct LogListing {
    std::vector<std::string> pending;
    std::unordered_map<std::string, SealedSegments> sealed;
    // Every entry of the folder, as listed, and whether it was a regular
    // file.
    std::vector<std::pair<std::string, bool>> names;
  };
  static Result<LogListing> list_logs(const std::filesystem::path& dir);
  // The sealed segments the open's listing found for `name`, taken by the
  // name's first open or drop in this handle; nothing after that (the
  // directory is listed anew).
  std::optional<SealedSegments> take_listed_segments(const std::string& name);
  // Whether the open judged the files of `name` before its first write; true
  // once, for the name's first open.
  bool take_checked_at_open(const std::string& name);

  std::shared_ptr<std::mutex> open_lock_for(const std::string& name);
  Result<std::shared_ptr<BTreeCollection>> open_collection(const std::string& name);
  std::shared_ptr<BTreeCollection> registered(const std::string& name) const;
  // Creates a field or unique index (engine_registry.cpp).
  Status create_field_index(BTreeCollection& c, const std::string& field, bool unique);
  // Another collection's field index whose disk index file would have the
  // name of `collection`'s index on `field`: (its collection, its field).
  std::optional<std::pair<std::string, std::string>> index_file_owner(
      const std::string& collection, const std::string& field) const;

  // Verbose logging (open only).
  void log(std::string_view line) const;

  // ---- members, in the order they are released after the shutdown ----
  std::filesystem::path dir_;
  mutable std::shared_mutex registry_mu_;
  std::map<std::string, std::shared_ptr<BTreeCollection>, std::less<>> registry_;
  std::unique_ptr<BlobStore> blobs_;
  std::shared_ptr<SharedFtsIndex> fts_;
  std::unique_ptr<FtsDispatcher> fts_dispatcher_;
  std::shared_ptr<FtsRuntime> fts_runtime_;
  std::unique_ptr<TxCommitLog> tx_log_;
  std::unordered_set<std::uint64_t> committed_;  // tx_log::IdSet
  std::shared_ptr<ArchiveSequencer> sequencer_;
  std::shared_ptr<const EncryptionKey> key_;
  std::unique_ptr<ChangeStreamBroker> broker_;
  std::unique_ptr<DocLockManager> doc_locks_;
  // Starts the log flushes of long commits before their apply.
  std::unique_ptr<LogFlusher> log_flusher_;
  // Held by an object's write from its store operation until its full-text
  // job is queued (object_turns.h).
  std::unique_ptr<ObjectTurns> object_turns_;
  // The commit lock guards no data: shared around single-call updates and
  // deletes and around unique index builds, exclusive while a transaction is
  // validated, logged and applied and while a compaction runs. Writer
  // preferring: a commit or compaction waiting for it goes before shared
  // lockers that arrive after it, so a stream of overlapping updates cannot
  // hold commits back for ever. No shared holder takes it again (it is not
  // recursive for readers): the holders call into their collection only.
  WriterPreferringSharedMutex commit_mu_;
  // Commit tickets: handed out (submitted) and settled, in ticket order.
  std::atomic<std::uint64_t> marks_submitted_{0};
  std::mutex marks_mu_;
  std::condition_variable marks_cv_;
  std::uint64_t marks_settled_ = 0;  // guarded by marks_mu_
  std::map<std::uint64_t, PendingMark> pending_marks_;  // by ticket; guarded by marks_mu_
  // Commits registered and not yet known durable (guarded by marks_mu_):
  // those waiting for their commit-log mark, and those that need none, by
  // the collection whose log they wrote. Failed commits never leave them.
  std::uint64_t marks_in_flight_ = 0;
  std::map<const BTreeCollection*, std::uint64_t> alone_in_flight_;
  // Commits acknowledged without a commit-log mark (statistics, tests).
  std::atomic<std::uint64_t> commits_alone_{0};
  std::mutex open_locks_mu_;
  // Held from the look for another owner of an index file name to the end
  // of the disk-first index creation that claims it.
  std::mutex index_files_mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> open_locks_;
  // The sealed log segments the open's listing found, by collection. While
  // the handle holds the directory only an open collection seals segments,
  // and only a drop removes those of one that is not open (the shutdown's
  // archive pass comes after every open), so a name's entry holds until the
  // name's first open or drop takes it; from then on an open of the name
  // lists the directory itself. Names whose entry was taken (or whose drop
  // the open found) are in `listing_taken_`. Both guarded by `listed_mu_`,
  // taken under the name's open mutex and with no other lock.
  std::mutex listed_mu_;
  std::unordered_map<std::string, SealedSegments> listed_segments_;
  std::unordered_set<std::string> listing_taken_;
  // The collections whose files the open judged before its first write
  // (`check_recovery_files`), until their open at step 11 takes the name:
  // that open does not judge them again. Guarded by `listed_mu_`.
  std::unordered_set<std::string> checked_at_open_;
  std::shared_ptr<LinksTable> links_;
  // Open transactions, and their ids.
  std::shared_mutex tx_mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TxSlot>> tx_table_;  // guarded by tx_mu_
  std::unique_ptr<TxIdCounter> tx_ids_;
  mutable std::mutex fatal_mu_;
  std::optional<Error> fatal_error_;  // guarded by fatal_mu_; the first failure
  // Test seam: runs at each step of a commit (with its ticket from Applied on).
  std::function<void(CommitStep, std::uint64_t)> commit_hook_for_tests_;

  std::uint64_t doc_cache_capacity_ = 0;
  std::atomic<bool> fatal_{false};
  // Whether the open replayed every collection with pending log data; only
  // then may a shutdown empty the commit log.
  bool recovered_all_ = false;
  // Whether the open finished (returned the handle); only then does the
  // destructor run the shutdown.
  bool opened_ = false;
  bool verbose_ = false;
  engine::LogSink sink_;
  std::unique_ptr<DirLock> dir_lock_;  // released last
};

}  // namespace halden
