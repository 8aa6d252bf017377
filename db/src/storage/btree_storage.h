// BTreeStorage: the record store of one collection, document id (u64) ->
// stored document bytes. The store never interprets the bytes.
//
// Owned by the collection (`BTreeCollection`), which calls it from any number
// of threads; its write-ahead log carries the changes the store has not made
// durable yet. Two concurrent writes of one id are not ordered: the last map
// update wins.
//
// Modes, fixed at open:
// - memory mode: every value lives in a sharded map whose values are packed
//   into large chunks (`MemoryRecords`, storage/memory_records.h); the
//   snapshot "<name>.btree" is rewritten whole by `persist`, and the
//   collection's write-ahead log carries the changes made since;
// - disk-first mode: values live in the record file "<name>.bdat" (`Storage`);
//   memory holds only id -> `DocLocation`;
// - the store without files (`new_in_memory`): memory mode, no directory.
// Despite the name there is no tree: both maps are hash maps, and the walks
// that need id order order the ids (placed by id when they are dense, as
// counter-made ids are; sorted otherwise).
//
// Files in the collection directory: "<name>.btree" (snapshot),
// "<name>.btree.tmp" (its temporary file), "<name>.bdat" (record file),
// "<name>.bdat.compact" (compaction target), "<name>.bopts" (options),
// "<name>.bloc" (the saved location map, storage/location_file.h),
// "<name>.acct" (the account, storage/store_account.h).
//
// ---- The account ---------------------------------------------------------------
// Every open first reads the account "<name>.acct" and refuses a snapshot or
// record file that none of its states vouches for (missing, cut short, or a
// snapshot of another length), with the text of `store_account::refusal`,
// before anything reads, creates or cuts the file; then the contents, with
// the text of `store_account::mismatch`: a snapshot's checksum before it is
// unsealed or loaded, and that it loads whole with the state's documents
// before any byte is set aside; a record file's sync mark at the state's
// length and its live records before it, checked by the record file's open
// before it cuts anything (`Storage::VouchCheck`), then, when the whole file
// was walked, that each of them reads as a document of its own id, before
// any is set aside (a torn tail behind the last sync mark may have been cut
// by then, kept beside the file as ever). A record file's refusal names the
// documents an open without the account would cut that the log does not
// hold. Without an account it opens as ever. `persist` and `compact` write it as store_account.h says,
// from the state the store knows durable: the state its account vouched
// with at open, then each one it wrote. Nothing else (maps, index files, the
// log) is taken as evidence that the store lost documents.
//
// ---- The saved location map (disk-first) ---------------------------------------
// `persist_with_locations` (the owner's checkpoint) writes the id -> location
// map to "<name>.bloc" once the record file is flushed and ends with a sync
// mark, unless the one on disk already describes the file as it stands. The
// open loads a valid one (shards in parallel) instead of walking the record
// file, checks a few entries against their records, and walks only the
// records behind the point it describes (`Storage::ResumePoint`); any doubt
// (the file missing, damaged, sealed with another key, written before maps
// carried a token, made from other bytes, or older than the last flush)
// makes the open walk the whole record file as without it, and removes the
// file. Each map is tied to the record file by a token: before taking the
// map, `persist_with_locations` has the record file write a fresh random
// token (a token record before a new sync mark), and the map names it. The
// record file revokes its tokens before it changes any byte before them (a
// deletion mark: a remove, an update's superseded record, a record set
// aside), so a map whose token the record file no longer holds, or never
// held (another collection's map, a map of the file before a compaction or
// of another copy of it), is never believed, whatever was put back on disk.
// The record file also removes the registered map at its first revocation,
// and a compaction removes it before its rename.
//
// ---- Snapshot format (integers little-endian) --------------------------------
//   0  4  magic "HLBT"
//   4  2  version u16 = 1
//   6  2  reserved u16, written 0, ignored on reading
//   8  .. records: id u64, length n u32, n bytes (the value as held)
// Records follow the map's iteration order, which is no particular order. A
// file that does not begin with the magic is read as the older headerless
// layout (records from offset 0). With a key the whole image is sealed as one
// unit (`EncryptionKey::encrypt`) and unsealed before parsing. A cut-short
// last record loads every earlier record and reports the partial load on
// standard error; so do zeros from a record header on (pages that never
// reached the disk), unless records walk exactly to the end again from an
// offset behind them (`Storage::resync`): the load then goes on there. The
// bytes not loaded are first copied to "<name>.btree.torn-<n>" (n the first
// number not taken; a sealed snapshot whole), with a line naming that file,
// since the next persist drops them. 1 to 11 stray bytes at the end are
// ignored. `persist`
// rewrites the snapshot with the durable writer of fs.h.
//
// ---- Failure rules -----------------------------------------------------------
// - Opening fails, rather than opening empty, when the options file, the
//   record file or the snapshot cannot be read for a reason other than its
//   absence, when the snapshot cannot be unsealed with the store's key
//   (`Error::Decryption`), and when it (unsealed) holds 1 to 7 bytes, fewer
//   than its header (I/O error of kind invalid data naming the file; the
//   file is left as it is).
// - A write that fails leaves the store as it was: a failed disk-first append
//   leaves the location map untouched, a failed deletion mark keeps the id.
// - A disk-first record replaced by `insert` is marked deleted by the next
//   `persist`, once the new record is durable (until then the rebuild at open
//   prefers the later record); `remove` marks the id's earlier records first.
//   `remove_marked_at_persist` leaves the marks of all of them to the next
//   `persist` (until then the rebuild at open finds the id again, and the
//   replay of the removal, when it is durable, removes it again).
// - A compaction whose directory flush fails after the rename fails, and so
//   does every later write (`insert`, `remove`, `persist`) until a retried
//   directory flush succeeds.
// - The live-byte counter is the sum over what the store holds: each id
//   counts once, however many records of it a file holds.
//
// ---- Locks, in order -----------------------------------------------------------
// The persist mutex (one persist at a time); the disk backend lock; a shard
// lock of a map; the record file's own locks. The backend lock is shared by
// every disk-first read, write, persist and walk and exclusive only in
// `compact`, which swaps the record file. It is a writer-preferring lock
// (base/shared_mutex.h), so a compaction is not starved by a steady stream of
// readers, and therefore not recursive: a visitor of a disk-first
// `scan_part` or `for_each_value` must not call back into the store. The
// snapshot walks, the disk-first `scan_parallel` and `read_each_while` hold no
// store lock while their visitor runs. `count` and `contains_key` take no
// backend lock. Memory mode: a shard lock of the records, then their slab
// pool's mutex; the reclaimer's mutex is taken alone (memory_records.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "base/shared_mutex.h"
#include "base/striped_map.h"
#include "storage/location_map.h"
#include "storage/memory_records.h"
#include "storage/storage.h"
#include "storage/storage_options.h"
#include "storage/store_account.h"

namespace halden {

class BTreeStorage {
 public:
  // Answer of a `scan_all_while` visitor: true continues, false stops, an
  // error ends the walk and becomes its result.
  using WhileVisitor = FunctionRef<Result<bool>(std::uint64_t id, ByteView bytes)>;
  using KeyVisitor = FunctionRef<void(std::uint64_t id)>;
  using ValueVisitor = FunctionRef<void(std::uint64_t id, ByteView bytes)>;

  struct CompactResult {
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    friend bool operator==(const CompactResult&, const CompactResult&) = default;
  };

  // The fixed defaults of `create` and `new_in_memory` (not the environment).
  static StorageOptions fixed_default_options() { return StorageOptions{}; }

  // A memory-mode store on `directory` with the fixed default options, empty.
  // Reads and creates nothing.
  static std::unique_ptr<BTreeStorage> create(std::string name, std::filesystem::path directory,
                                              std::shared_ptr<const EncryptionKey> key);
  // The store without files: memory mode, no directory, no key.
  static std::unique_ptr<BTreeStorage> new_in_memory(std::string name);
  // Opens with the options of "<name>.bopts" when it reads and parses;
  // otherwise with the environment defaults, disk-first when "<name>.bdat"
  // exists, memory mode when "<name>.btree" exists, else as HALDEN_DISK_FIRST
  // says. Fails with the I/O error when a file's metadata cannot be read.
  static Result<std::unique_ptr<BTreeStorage>> open(std::string name,
                                                    std::filesystem::path directory,
                                                    std::shared_ptr<const EncryptionKey> key);
  // The options `open` would open with.
  static Result<StorageOptions> resolve_options(const std::string& name,
                                                const std::filesystem::path& directory);
  // Opens in the mode that `options.disk_first` names. `log`: what the
  // owner's log says of the records, for the record file's open (`Storage`);
  // null when the log replays every record appended since the last persist.
  static Result<std::unique_ptr<BTreeStorage>> open_with_options(
      std::string name, std::filesystem::path directory,
      std::shared_ptr<const EncryptionKey> key, StorageOptions options,
      const Storage::LogWord* log = nullptr);

  BTreeStorage(const BTreeStorage&) = delete;
  BTreeStorage& operator=(const BTreeStorage&) = delete;
  ~BTreeStorage();

  // Makes the store durable on its own: memory mode rewrites the snapshot,
  // disk-first flushes the record file with a sync mark (`Storage::sync`),
  // marking the records replaced before it deleted only once their
  // replacements are vouched for (the first failure is returned); the store
  // without files does nothing.
  Status persist();
  // `persist`, then (disk-first) the saved location map written when the one
  // on disk does not describe the record file as it now stands. Failing to
  // write it costs the next open its speed only and is not an error.
  Status persist_with_locations();

  // Stores or replaces the value of `id`. Memory mode returns the replaced
  // value (nothing when `want_old` is false, which spares a copy while
  // readers are open) and cannot fail; disk-first returns nothing, or the
  // append's error (then nothing changed).
  Result<std::optional<Bytes>> insert(std::uint64_t id, Bytes bytes, bool want_old = true);
  // `insert` of each (id, bytes) in order, the replaced values not wanted;
  // disk-first appends all the records in one write, and on failure nothing
  // changed. `prepared`, when given, holds each record's payload as
  // `prepare_record` made it, so that the write does not prepare it again.
  Status insert_many(std::span<std::pair<std::uint64_t, Bytes>> records,
                     std::span<const Bytes> prepared = {});
  // The record-file payload of `plain`, for a store that `prepares_records`
  // (a disk-first store that compresses or seals its records; the others
  // keep `plain` as it is). Takes no lock: a writer prepares its payloads
  // ahead of its write.
  Result<Bytes> prepare_record(ByteView plain) const;
  bool prepares_records() const noexcept {
    return disk_ != nullptr && (options_.compress || key_ != nullptr);
  }
  // A copy of the value; nothing when absent or (disk-first) when its bytes
  // fail their check or do not decode. Disk-first fails when the record file
  // cannot be read, naming it: a read never takes that for a missing record.
  Result<std::optional<Bytes>> get(std::uint64_t id) const;
  // Disk-first: starts reading the records of `ids` from the device, all
  // together, so that the `get`s that follow wait for the device once rather
  // than once per record. Only a hint; memory mode has nothing to read.
  void prefetch(std::span<const std::uint64_t> ids) const;
  // The same when the record file is not in the OS cache (`Storage::
  // prefetch_if_cold`): costs one non-blocking read of a byte when it is.
  void prefetch_if_cold(std::span<const std::uint64_t> ids) const;
  // The bytes of each id of `ids`, in the order given, without copying: the
  // view is valid during the call, and no store lock is held while the
  // visitor runs. The records are read as they stand when the call reaches
  // them in runs of many ids (so a write made by the visitor may not be
  // seen by later visits). Ids not stored (or, disk-first, whose records do
  // not decode) are passed over; the visitor's answer is that of
  // `scan_all_while`.
  Status read_each_while(std::span<const std::uint64_t> ids, WhileVisitor visit) const;
  // Removes `id`; memory mode returns the removed value (nothing when
  // `want_old` is false, as for `insert`) and cannot fail; disk-first returns
  // nothing, or the error of marking the id's records deleted (then the id
  // and its document stay).
  Result<std::optional<Bytes>> remove(std::uint64_t id, bool want_old = true);
  // Removes `id` as `remove` does, except that disk-first leaves its records
  // live in the record file until the next `persist` marks them deleted, as
  // it marks replaced records: for a removal that must not reach the disk
  // before its log entry is durable and committed (a transaction's, whose
  // commit mark is still to come). Cannot fail.
  void remove_marked_at_persist(std::uint64_t id);
  bool contains_key(std::uint64_t id) const;
  std::uint64_t count() const;

  // Memory mode: `persist`, and the live-byte counter twice. Disk-first:
  // rewrites the live records into a fresh record file and swaps it in;
  // returns the record file's length before and after.
  Result<CompactResult> compact();

  // ---- walks ----
  class RecordSnapshot;
  // Every record as it stands now, in ascending id order, its bytes left in
  // place (see RecordSnapshot). Takes each shard lock (memory mode) or the
  // backend lock (disk-first) only while it is built.
  RecordSnapshot ordered_records() const;
  // Every record as (id, bytes) in ascending id order until the visitor
  // stops or fails; its error is the result. A walk over `ordered_records`:
  // the bytes are a view valid during the call, no store lock is held while
  // the visitor runs, and disk-first passes over records whose bytes fail
  // their check or do not decode. A record file that cannot be read (not
  // even the one a compaction replaced since: the snapshot keeps its
  // descriptor) fails the walk.
  Status scan_all_while(WhileVisitor visit) const;
  // The same walk (kept apart for the index builds).
  Status scan_bytes_while(WhileVisitor visit) const;
  // Every id in the map's internal order, each shard read-locked while its
  // ids are visited. No backend lock.
  void scan_keys(KeyVisitor visit) const;
  // The largest id stored (0 when none); disk-first without loading the
  // location map's deferred shards.
  std::uint64_t largest_key() const;
  // Copies of every value, in map order, without ids; disk-first passes over
  // records whose bytes fail their check or do not decode, and fails when the
  // record file cannot be read.
  Result<std::vector<Bytes>> values_as_slices() const;
  // The id space cut into `kScanParts` parts (by the map's shards): visiting
  // every part in ascending order visits the ids in `scan_keys` order, and the
  // parts may be visited from different threads at once. Memory mode hands
  // out the held bytes in place under the part's shard lock (shared); a
  // visitor must not write to the store. Disk-first holds the backend lock
  // shared, reads the part's locations and then each readable record, and
  // fails when the record file cannot be read.
  static constexpr std::size_t kScanParts = 64;
  Status scan_part(std::size_t part, ValueVisitor visit) const;
  // Every record, read in parallel for a walk that needs no order (the index
  // builds). `run(n, piece)` calls `piece(k)` once for each k in [0, n), from
  // any threads, and returns when all have returned. The records are cut into
  // `kScanParts` pieces; `visit(k, id, bytes)` sees the records of piece k,
  // one call at a time per piece. Memory mode: the pieces are the parts of
  // `scan_part`. Disk-first: the records of an `ordered_records` snapshot
  // (what it holds, with no store lock held while the pieces run), cut into
  // consecutive stretches of the record file, each read front to back
  // (reading records in the map's order jumps about the file); records whose
  // bytes do not decode are passed over, and a record file that cannot be
  // read fails the walk.
  using Runner = FunctionRef<void(std::size_t n, FunctionRef<void(std::size_t)> piece)>;
  using PieceVisitor = FunctionRef<void(std::size_t piece, std::uint64_t id, ByteView bytes)>;
  Status scan_parallel(Runner run, PieceVisitor visit) const;
  // `scan_parallel` over the records whose ids lie in [lo, hi] only: memory
  // mode passes over the others of each part's table without reading their
  // bytes (so that the records visited are still read in the part's order,
  // the one a reopened store lays them out in); disk-first cuts the stretch
  // of the ordering that holds those ids into its pieces.
  Status scan_parallel_between(std::uint64_t lo, std::uint64_t hi, Runner run,
                               PieceVisitor visit) const;
  // Every record, without copying where possible: memory mode hands out the
  // held bytes under their shard's lock, in map order; disk-first reads in
  // record-file order and ends with the first record that cannot be read or
  // decoded.
  Status for_each_value(ValueVisitor visit) const;

  // ---- description ----
  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& directory() const noexcept { return directory_; }
  const StorageOptions& options() const noexcept { return options_; }
  bool is_disk_first() const noexcept { return disk_ != nullptr; }
  // Memory mode: the sum of the held values' lengths; disk-first: the sum of
  // the live records' stored payload lengths.
  std::uint64_t live_bytes() const noexcept {
    const std::int64_t v = live_bytes_.load(std::memory_order_acquire);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }

  std::filesystem::path snapshot_path() const { return file_path(".btree"); }
  std::filesystem::path snapshot_tmp_path() const { return fs::temp_sibling(snapshot_path()); }
  std::filesystem::path record_file_path() const { return file_path(".bdat"); }
  std::filesystem::path compact_path() const { return file_path(".bdat.compact"); }
  std::filesystem::path options_path() const { return file_path(".bopts"); }
  std::filesystem::path location_file_path() const { return file_path(".bloc"); }
  std::filesystem::path account_path() const { return file_path(".acct"); }
  // The record file offset the disk-first open walked from: the point of
  // the saved location map it loaded, or 0 when it walked the whole file
  // (and always in memory mode).
  std::uint64_t open_walked_from() const noexcept { return open_walked_from_; }

  static constexpr char kSnapshotMagic[4] = {'H', 'L', 'B', 'T'};
  static constexpr std::uint16_t kSnapshotVersion = 1;
  static constexpr std::size_t kSnapshotHeaderBytes = 8;
  static constexpr std::size_t kSnapshotRecordHeaderBytes = 12;

 private:
  // The id -> location map of a disk-first store (see location_map.h).
  static_assert(LocationMap::shard_count() == kScanParts);

  void prefetch_records(std::span<const std::uint64_t> ids, bool if_cold) const;

  // The locations in ascending id order, as a walk of the disk-first store
  // reads them, kept between walks while the map does not change.
  struct OrderedLocations {
    std::vector<std::uint64_t> ids;
    std::vector<DocLocation> locations;
    // The record file they point into; not held, so that a record file a
    // compaction replaced is released when its last walk ends.
    std::weak_ptr<const Storage> file;
    std::uint64_t changes = 0;            // the map's change count they match
    // One bit per position, set once a walk has read that record: a record's
    // bytes never change at its location, so it stays readable, and a later
    // skip over it need not decode it again (see `RecordSnapshot::skip`).
    std::unique_ptr<std::atomic<std::uint64_t>[]> readable;
    bool known_readable(std::size_t i) const noexcept {
      return (readable[i / 64].load(std::memory_order_relaxed) >> (i % 64) & 1) != 0;
    }
    void mark_readable(std::size_t i) const noexcept {
      readable[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_relaxed);
    }
    // Whether the 64 positions of word `w` are all known to be readable.
    bool word_readable(std::size_t w) const noexcept {
      return readable[w].load(std::memory_order_relaxed) == ~std::uint64_t{0};
    }
  };

  // The records' ids and bytes in ascending id order, as a memory-mode walk
  // visits them, kept between walks while no write begins (see
  // `MemoryRecords::writes_begun`).
  struct OrderedValues {
    std::vector<std::uint64_t> ids;
    std::vector<ByteView> values;
    std::uint64_t writes = 0;  // the writes begun (and ended) when it was made
  };

  struct DiskBackend {
    LocationMap locations;
    // The last ordering made by `ordered_records`; guarded by `ordered_mu`.
    std::mutex ordered_mu;
    std::shared_ptr<const OrderedLocations> ordered;
    // Shared by record reads, writes, flushes and walks; exclusive in compact.
    mutable WriterPreferringSharedMutex mu;
    // Guarded by `mu`.
    std::shared_ptr<Storage> file;

    // Offsets of superseded records still live in `file`, by id (see the
    // header comment). Changed with `mu` held at least shared, emptied with
    // it exclusive.
    std::mutex unmarked_mu;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> unmarked;  // guarded by unmarked_mu
    // The number of offsets in `unmarked`, readable without its mutex.
    std::atomic<std::size_t> unmarked_count{0};

    // Set when a compaction renamed its file into place but the directory
    // flush failed; every write retries that flush first and fails with it.
    std::atomic<bool> dir_flush_owed{false};

    // (id, offset) of superseded records.
    using Superseded = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    void remember_unmarked(std::uint64_t id, std::uint64_t offset);
    // Takes the remembered records of `id`, or of every id when absent.
    Superseded take_unmarked(std::optional<std::uint64_t> id);
    // Remembers records[from..] again.
    void put_back(const Superseded& records, std::size_t from);
    // Marks taken records deleted; the ones not marked are remembered again.
    // Needs `mu` held at least shared.
    Status mark_taken(const Superseded& records);
    void forget_unmarked();
    // Retries an owed directory flush.
    Status settle_directory(const std::filesystem::path& dir);
  };

  BTreeStorage(std::string name, std::filesystem::path directory,
               std::shared_ptr<const EncryptionKey> key, StorageOptions options);

  std::filesystem::path file_path(const char* ext) const {
    std::filesystem::path p = directory_;
    p /= name_ + ext;
    return p;
  }

  struct AccountAtOpen;
  static Result<std::unique_ptr<BTreeStorage>> open_disk_first(
      std::string name, std::filesystem::path directory,
      std::shared_ptr<const EncryptionKey> key, StorageOptions options,
      const Storage::LogWord* log, AccountAtOpen& account);
  static Result<std::unique_ptr<BTreeStorage>> open_memory(
      std::string name, std::filesystem::path directory,
      std::shared_ptr<const EncryptionKey> key, StorageOptions options,
      AccountAtOpen& account);
  // [from, to) of a file.
  using Span = std::pair<std::size_t, std::size_t>;
  // Parses a snapshot image (already unsealed) into the memory map; returns
  // the spans it did not load (a record cut short and what follows, zeros
  // and what follows them up to where records walk again), each reported.
  Result<std::vector<Span>> load_snapshot(ByteView image);
  Status persist_memory();
  Result<CompactResult> compact_disk();
  // The saved location map, when the file holds one that unseals and parses
  // (nullptr otherwise: a cache). A name that holds no regular file, or a
  // file that cannot be opened or read, fails naming it (fs.h, the door).
  struct SavedLocations;
  static Result<std::shared_ptr<const SavedLocations>> read_saved_locations(
      const std::filesystem::path& path, const EncryptionKey* key);
  // Fills `disk.locations` from `saved` (on demand, when its shards hold
  // ascending ids), adding the lengths to `live`; false (the map left empty)
  // when a shard or a checked entry does not hold.
  static bool load_saved_locations(DiskBackend& disk, std::shared_ptr<const SavedLocations> saved,
                                   std::int64_t& live);
  // Writes the saved location map (see above); errors are dropped.
  void save_locations();

  // What the account at open says of the store's file (see
  // store_account.h): the account (nothing without one), where it and the
  // file are, the file's size (nothing: missing), the states of documents
  // that vouch for that size (the contents are checked by the mode's open),
  // whether a state of no documents vouches (then nothing is refused), and
  // the state the open found the file to hold.
  struct AccountAtOpen {
    std::optional<store_account::Account> account;
    std::filesystem::path path;
    std::filesystem::path file;
    std::optional<std::uint64_t> size;
    std::vector<store_account::State> vouching;
    bool unconditional = false;
    std::optional<store_account::State> held;
    // Whether no state vouches for the file at all.
    bool refused() const { return account && vouching.empty() && !unconditional; }
  };
  static Result<AccountAtOpen> check_account(const std::string& name,
                                             const std::filesystem::path& directory);
  // The refusal of a file whose contents do not hold what its account says.
  Error account_mismatch(const AccountAtOpen& account, const std::string& found,
                         const std::string& cost = {}) const;
  // Writes the account with `states` (of this store's kind) unless the one
  // on disk says the same; with `persist_mu_` held.
  Status record_account(std::vector<store_account::State> states);
  // The state the account's first entry gets while a file is replaced: the
  // state known durable, or (0, 0), which vouches for anything, when none is.
  store_account::State known_or_any() const {
    return known_.value_or(store_account::State{});
  }

  const std::string name_;
  const std::filesystem::path directory_;  // empty: the store without files
  const std::shared_ptr<const EncryptionKey> key_;
  const StorageOptions options_;

  // Disk-first, under the store's lock: `id` now lives at `loc`; the record
  // it replaces, if any, is remembered to be marked deleted.
  void place_locked(std::uint64_t id, DocLocation loc);

  // Memory mode's records (empty in disk-first mode).
  MemoryRecords memory_;
  // Memory mode: the last ordering made by `ordered_records`; guarded by
  // `memory_ordered_mu_`.
  mutable std::mutex memory_ordered_mu_;
  mutable std::shared_ptr<const OrderedValues> memory_ordered_;
  static_assert(kScanParts == MemoryRecords::kShards, "a scan part is a shard of the records");
  // Signed: an addition and the subtraction of a concurrent removal of the
  // same value may land in either order, and a momentary negative sum must
  // not wrap around. Read through `live_bytes()`.
  std::atomic<std::int64_t> live_bytes_{0};
  std::mutex persist_mu_;
  // Guarded by `persist_mu_`: the account as it stands on disk, and the
  // state of the store's file known durable (nothing: none known).
  std::optional<store_account::Account> account_;
  std::optional<store_account::State> known_;
  std::unique_ptr<DiskBackend> disk_;  // present exactly in disk-first mode
  std::uint64_t open_walked_from_ = 0;
};

// The records of a store at one moment, in ascending id order, visited in
// place: memory mode hands out the held values, disk-first the record file's
// mapped bytes (or one record decoded into a per-call buffer when its payload
// is compressed, sealed or not yet mapped). Built by `ordered_records`.
//
// What it holds: every record present when its part of the store was read
// (memory mode shard by shard, disk-first the location map at once). A record
// written or removed later is still visited with the bytes it had; one
// inserted later is not visited.
//
// Why the bytes stay valid with no lock held: memory mode never writes over a
// value's bytes, and keeps the chunks a shard drops while a snapshot is open
// until no snapshot open at that moment is left (see memory_records.h); disk-first
// holds the record file by shared pointer (a compaction swaps in a new file,
// but the held one stays readable at the held locations: before its rename
// the compaction takes the replaced file out of the cache of open files, so
// it keeps its descriptor and is never reopened by a path that names
// another file by then).
//
// Visiting is const and may run on several threads at once (each over its
// own range, or the same). A visitor may call anything, the store included.
// The snapshot must not outlive its store.
class BTreeStorage::RecordSnapshot {
 public:
  RecordSnapshot(RecordSnapshot&& other) noexcept;
  RecordSnapshot& operator=(RecordSnapshot&&) = delete;
  RecordSnapshot(const RecordSnapshot&) = delete;
  ~RecordSnapshot();

  std::size_t size() const noexcept { return ids_.size(); }
  // The id at position `i` (ascending in `i`).
  std::uint64_t id(std::size_t i) const noexcept { return ids_[i]; }
  // Visits positions [begin, end) in order (`end` is clamped to `size()`);
  // the answer and the error are those of `scan_all_while`.
  Status visit(std::size_t begin, std::size_t end, WhileVisitor visit) const {
    return visit_in(begin, end, false, visit);
  }
  // The same from position `end` - 1 down to `begin`, in descending id order.
  Status visit_back(std::size_t begin, std::size_t end, WhileVisitor visit) const {
    return visit_in(begin, end, true, visit);
  }
  // The position after the first `n` records a visit from the start would
  // hand out (`size()` when there are fewer): memory mode holds only
  // readable records; disk-first passes over records that do not decode,
  // as a visit does, reading each record not yet known to be readable, and
  // fails as a visit does when the file cannot be read.
  Result<std::size_t> skip(std::uint64_t n) const;
  // The same from the end, for a visit in descending order: the records at
  // positions at or above the answer are the last `n` a visit would hand
  // out (and any unreadable ones among them); 0 when there are fewer.
  Result<std::size_t> skip_back(std::uint64_t n) const;

 private:
  friend class BTreeStorage;
  explicit RecordSnapshot(const BTreeStorage& store) : store_(&store) {}
  Status visit_in(std::size_t begin, std::size_t end, bool backwards, WhileVisitor visit) const;
  // Disk-first: whether a visit hands out the record at position `i`; a
  // record not yet known to be readable is read (and remembered when it is).
  Result<bool> handed_out(std::size_t i, const MemoryMap* map, Bytes& buf, Bytes& plain) const;

  const BTreeStorage* store_;
  std::span<const std::uint64_t> ids_;                   // into `memory_ordered_` or `ordered_`
  std::shared_ptr<const OrderedValues> memory_ordered_;  // memory mode, shared between walks
  std::span<const ByteView> values_;                     // memory mode, by position
  std::span<const DocLocation> locations_;  // disk-first, by position
  std::shared_ptr<const OrderedLocations> ordered_;  // disk-first, shared between walks
  std::shared_ptr<const Storage> file_;     // disk-first
  std::optional<std::uint64_t> epoch_;      // memory mode: the reclaimer's registration
};

}  // namespace halden
