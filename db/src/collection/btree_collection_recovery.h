// Recovery of one collection at open, and the segment mark: the steps of
// `BTreeCollection::open_resolved` that bring the record store, the log and
// the write-once lock set to a consistent state before the collection is
// built over them (see btree_collection.h for how the parts fit).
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
// durably (temporary file, flush, rename, directory flush) after the
// snapshot that follows a replay or a checkpoint and after the index files
// written with it, and before the active log is emptied: a crash before the
// mark replays the segments above the old mark and then the whole active log
// again, which repeats the same puts and removes in the same order and makes
// that open rebuild every index (an index file written before a segment the
// mark covers would otherwise be trusted without it). A missing mark means no segment is
// held. A mark that cannot be read, or whose magic, version or CRC is wrong,
// fails the open (`Error::Io`, invalid data): replaying every segment over a
// newer store would revert documents. The segments the mark covers need not
// be in the directory (the close's archive pass deletes an empty segment it
// sealed, without archiving it), so the mark holds whichever segments are
// left and is never removed for want of segments; the open numbers new
// segments above the mark and above every segment present, so that each new
// one is replayed, after those before it.
//
// ---- Recovery at open (`open_resolved`) ----
// Nothing is created, written, cut, set aside or removed before every check
// that may refuse the open has passed: the index definitions (step 9) are
// read first, every other file the open reads is judged by `check_files`
// (the door of base/fs.h: a name that holds no regular file refuses the
// open, naming it), the log, its segments, the mark and the write-once lock
// set (step 14) are read as they are, and the record store's open checks its
// account before it changes a file.
// 1. create the directory; 3. (taken first) open the log (no key, and
// without creating it or setting a damaged one aside:
// `Wal::open_unchanged`) and attach the sequencer, and read which ids the
// entries of steps 4 and 5 set and which documents the entries they skip
// write (a read of the log or of a segment that fails, EIO say, is no end of
// it: it fails the open, naming the file, before the record store opens);
// 2. open the record store, telling the record file's open which records the
// log replays and which it holds as writes of transactions that did not
// commit (records behind its last sync mark are cut only when the log
// accounts for them, and those of transactions that did not commit go
// wherever they lie: storage.h). The store's account alone decides
// whether its file lost documents (storage/store_account.h): a snapshot or
// record file the account does not vouch for fails the open, naming both,
// and the open changes no file. Nothing else counts as evidence of loss:
// the log is replayed, and index files, maps and caches that do not agree
// with the store are rebuilt. Once the store is open, the log is created
// (or set aside and started again), and the segments an open of the log
// would set aside are set aside. The segments are opened for reading only
// (`Wal::open_sealed`): a link is followed, and a segment that cannot be read
// (a link to a missing file, a named pipe, a folder in its place) or a
// directory that cannot be listed fails the open, naming it, before the
// record store opens;
// 4. replay the sealed segments above the mark, in
// ascending number (the segments present are those of one listing of the
// directory: the caller's, the database's at its open, when it gives one,
// else the open's own), then 5. the active log, each entry applying when it has
// transaction id 0 or an id of the committed set (every entry when no set is
// given); 6. when anything applied, persist the store; 8. next id = the largest stored id +
// 1 (1 when empty); 9. the index definitions of "<name>.idx" and its copy,
// read before step 1 (`collection::read_index_definitions`: neither readable
// fails the open), mended (damage to one from the other); 10.-12. field,
// unique and composite indexes (btree_collection_indexes.h); 13. TTL
// definitions;
// 7. (after the indexes) record the highest sealed segment replayed in the
// mark; when anything applied or was skipped, empty the active log without a
// flush: an open that finds the log empty trusts the
// disk-mode index files, so the log goes only once those a replay made stale
// were written again (an open stopped before replays the log again);
// 14. the write-once lock set, read before step 2 (a lock file that cannot
// be read fails the open) and its file created when missing with the log;
// 15. the caches
// with their default capacities.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "collection/collection.h"
#include "collection/worm.h"
#include "storage/btree_storage.h"
#include "storage/storage_options.h"
#include "storage/tx_log.h"
#include "storage/wal.h"

namespace halden {

// What `replay_entries` did.
struct ReplayCounts {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const ReplayCounts&, const ReplayCounts&) = default;
};

namespace collection_recovery {

// The segment mark file's layout.
inline constexpr char kSegmentMarkMagic[4] = {'H', 'L', 'S', 'M'};
inline constexpr std::uint16_t kSegmentMarkVersion = 1;
inline constexpr std::size_t kSegmentMarkBytes = 20;

// The mark read from `path` (nothing: no mark), and its durable write.
Result<std::optional<std::uint64_t>> read_segment_mark(const std::filesystem::path& path);
Status write_segment_mark(const std::filesystem::path& path, std::uint64_t segment);

// Judges the files of the collection `name` in `directory` that its open
// reads (every file of storage/collection_files.h that is only read: the
// account, the settings, the snapshot, the saved location map, the segment
// mark, the index definitions and their copy, the index caches, the
// write-once lock file; and the ".mfidx" file of each field or unique index
// `definitions` list) as their readers open them, through the file layer's
// door (base/fs.h): a name that holds no regular file (a link to a missing
// file, a named pipe, a socket, a device, a folder), or a file that cannot be
// opened, fails naming it. Creates, opens for writing and writes nothing: the
// open calls it before its first write, whatever files this open will go on
// to read. Within a `fs::LookOnce` (the collection's open holds one) the
// files it opens are the ones their readers then read.
Status check_files(const std::filesystem::path& directory, const std::string& name,
                   std::span<const IndexInfo> definitions);

// Applies logged changes to a record store: an entry applies when there is
// no committed set, or its transaction id is 0 or in the set; Insert and
// Update store a copy of the document, Delete removes the id. Never fails
// (the store's own failures are not reported).
ReplayCounts replay_entries(std::span<const WalEntry> entries, BTreeStorage& store,
                            const tx_log::IdSet* committed);

// What steps 1-6 and 14 leave for the collection to be built over.
struct RecoveredStore {
  std::unique_ptr<BTreeStorage> storage;
  std::unique_ptr<Wal> wal;
  std::unique_ptr<WormSet> worm;
  bool replayed = false;  // an entry applied: no index file or cache is trusted
  bool log_to_empty = false;  // an entry applied or was skipped: step 7 empties the log
  // The highest sealed segment the store now holds, for step 7 to record in
  // the mark, once the index files are written again.
  std::optional<std::uint64_t> mark;
};

// Steps 1-6 and 14 of the recovery above for the collection `name` in
// `directory`. `committed`: the committed transaction ids, or nullptr to
// apply every logged entry. `sealed`: the sealed segments of the collection's
// log that the caller's listing of `directory` found, every one present (in
// directory order); without it the directory is listed here.
Result<RecoveredStore> recover_store(const std::string& name,
                                     const std::filesystem::path& directory,
                                     std::shared_ptr<const EncryptionKey> key,
                                     std::shared_ptr<WalSequencer> sequencer,
                                     std::optional<StorageOptions> options,
                                     const tx_log::IdSet* committed,
                                     std::optional<SealedSegments> sealed = std::nullopt);

// Judges and probes every file the recovery of `name` in `directory` would
// open (fs::check_existing: its kind, and that it opens for what the
// recovery does with it), creating, cutting and writing nothing, so that an
// open that recovers several collections finds such a refusal before the
// first of them writes: every file `check_files` judges, then, probed for
// writing, the files of storage/collection_files.h that the store's mode
// writes in place (the active log; the record file in disk-first mode), the
// stale temporaries of those the recovery rewrites whole (fs::check_stale: a
// folder that holds anything under "<file>.tmp" refuses, as the rewrite
// would), and, only read, the sealed segments the mark does not hold
// (`sealed`, as the caller's listing found them). What decides which files
// those are is read first, each file judged before it is read: the options
// (the mode), the index definitions (the fields with index files) and the
// segment mark (the segments replayed), so that their contents refuse here
// as the recovery would. A refusal names the file ("cannot read the
// write-ahead log <path>: Permission denied (os error 13)"). The contents of
// the others are checked by the recovery itself. Each file is looked at once
// (fs::LookOnce). Within a scope of the caller's, the files it opened are
// handed on (fs::LookOnce::hand_on): the recovery that follows reads them,
// and dropping the result closes them; outside one, every descriptor is
// closed before it returns.
Result<fs::LookOnce::Carried> check_recovery_files(const std::string& name,
                                                   const std::filesystem::path& directory,
                                                   const SealedSegments& sealed);

}  // namespace collection_recovery
}  // namespace halden
