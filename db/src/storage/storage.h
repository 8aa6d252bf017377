// Storage: the record file ".bdat" of one disk-first collection, and the two
// stages (compression, sealing) of the payloads it stores.
//
// Owned by the record store (`BTreeStorage`), which alone calls it: appends,
// deletion marks and syncs under the store's backend lock, reads and walks
// from any thread. Nothing in a record is interpreted here except the "_id"
// that the rebuild (`for_each_active`) reads.
//
// ---- File format (integers little-endian) ----------------------------------
// No header; records follow one another from offset 0:
//   state  u8   0x00 live, 0x01 deleted (any byte other than 0x00 reads as deleted)
//   n      u32  length of the stored payload
//   bytes  n    the stored payload
// The file carries no checksum; the open-time walk and the rebuild trust the
// length words. A `DocLocation` is the offset of a record's state byte and the
// length of its stored payload, which starts 5 bytes further on.
//
// Sync marks: a deleted record (so every reader passes it over) whose 16-byte
// payload is "HLSY", the u64 offset of the mark itself and the u32 CRC-32 of
// those 12 bytes. A new or empty file starts with one; `sync` flushes the
// file, writes one behind the records appended since the last, and flushes
// again. A mark on disk therefore vouches that every byte before it was
// flushed. Records behind the last mark were never flushed: a power cut may
// have lost some of their pages and kept others (zeros, or parts of records
// that still decode), and since the format has no checksum the walk could
// not tell. Opening cuts them off with the torn tail when the owner's log
// replays them, holds them as writes of a transaction that did not commit, or
// knows nothing of them while no trace of a later mark vouches for them (see
// the failure rules). A file without any mark (written
// before marks existed) is trusted as a whole, as before; its first `sync`
// gives it one. Marks written before sync marks had a magic of their own
// begin with "HLSM" (the segment mark's magic) and are read alike.
//
// Token records: a deleted record (so every reader passes it over) whose
// 32-byte payload is "HLTK", the u64 offset of the record itself, a 16-byte
// random token (never all zeros) and the u32 CRC-32 of those 28 bytes. Each
// is written right before a sync mark, for a side file that describes the
// bytes up to that mark (see "Resuming the walk"); revoking one writes zeros
// over its token, leaving a deleted record that walks as before.
//
// Stored payload = seal(compress(document bytes)), both stages optional:
// - compression (when the compress flag is on): one zstd frame at level 3 with
//   the content size in its header, kept only when strictly shorter than the
//   document bytes; a compression error silently keeps the plain bytes.
//   Documents of up to 16 KiB keep their literals raw (repeats are still
//   coded as matches); frames of either kind read alike;
// - sealing (when the store has a key): `EncryptionKey::encrypt`.
// Reading unseals, then recognises the form by its first four bytes
// (little-endian): 0xFD2FB528 a zstd frame, 0x184D2204 an LZ4 frame (read,
// never written), anything else (or fewer than 4 bytes) the plain bytes.
// Decompression bounds: a zstd frame decodes into a buffer of the size its
// header declares, or, for frames without a declared size (written by
// streaming compressors), of max(16 x stored length, 65536); never more than
// 1 GiB. Output that does not fit is an I/O error of kind invalid data, as is
// a damaged frame. A declared size beyond 1 GiB, or beyond what the frame's
// blocks could possibly produce (each block header is at least 3 bytes and
// yields at most 128 KiB), is refused before any buffer is allocated.
//
// ---- Failure rules -----------------------------------------------------------
// - Opening walks the record headers from offset 0 and cuts a torn tail: a
//   record whose length runs past the end of the file, or fewer than 5 stray
//   bytes, and behind the last sync mark:
//   - without word of the owner's log: everything;
//   - with it: the records from the first one after which every readable
//     document is one to cut, and one at least is. A record is cut when the
//     log replays it, when the log holds it as a write of a transaction that
//     did not commit (a write no open ever applies, so that a transaction is
//     whole or absent), and when the log knows nothing of it and no trace of
//     a later sync mark follows it: nothing made it durable (its log entry
//     did not reach the disk either) and it may be part of a transaction
//     whose other records are lost. A trace of a mark is a record (or torn
//     record; a live one only of a mark's length) whose first payload bytes
//     hold a mark's magic, or the mark's own offset where a mark would hold
//     it: a mark with one damaged byte leaves one (and so does a token
//     record, flushed before its mark). Records the log knows nothing of
//     before such a trace, or before the end of the owner's resume point
//     when the file no longer matches it (its mark is gone, see "Resuming
//     the walk"), were flushed once (a clean shutdown whose last mark was
//     damaged) and stay; those behind them go.
//     When there is nothing to cut, only what does not walk goes: a torn
//     record, stray bytes, and everything from an empty live record (five
//     zero bytes) on, unless records walk exactly to the end of the file
//     again from an offset within 64 MiB behind the zeros: the bytes up to
//     there are copied to the side file below, named on standard error, and
//     passed over as one deleted record (its header written over the zeros).
//     A record of a transaction that did not commit that lies before the cut
//     is copied to a side file of its own (named as below), named on
//     standard error and marked deleted:
//       [halden] <path>: the record at byte <offset> (document <id> of a transaction
//         that did not commit) is kept in <path>.torn-<n> and marked deleted
//     Records kept behind the last mark are flushed and vouched for by a new
//     mark, with a line on standard error.
//   The cut bytes are first copied to a side file (n the first number not
//   taken), flushed with their directory entry; then one line on standard
//   error. When the log replays every record cut (the usual tail of a kill:
//   records appended since the last mark), the copy is a spare,
//   "<path>.torn-replayed-<n>", and the older spares of the file are removed,
//   so that at most the newest is kept:
//     [halden] <path>: truncating torn tail at byte <valid end> (file was <size> bytes);
//       the cut bytes are kept in <path>.torn-replayed-<n>; the log replays every
//       record in them, so older such copies are removed
//   Otherwise the copy is "<path>.torn-<n>", never removed, and the line
//   says why when the open found what it holds nowhere else (the documents
//   of the cut records the log knows nothing of, or writes of a transaction
//   that did not commit):
//     [halden] <path>: truncating torn tail at byte <valid end> (file was <size> bytes);
//       the cut bytes are kept in <path>.torn-<n>[ for good, as the open found them
//       nowhere else; documents lost with them: <ids>| for good: they hold writes of a
//       transaction that did not commit, found nowhere else]
//   An open that cannot keep the cut bytes fails and cuts nothing.
// - A failed append cuts the file back to the end offset, which stays where
//   it was. When that cut fails too, every later append is refused with an
//   I/O error of kind other until the file is reopened:
//     record file <path> has leftover bytes of a failed append past its end; reopen it
//   Deletion marks, reads, scans and flushes go on as before.
// - A payload longer than 4294967295 bytes, and a deletion mark at or past the
//   end offset, are refused.
// Every thread keeps its own zstd compression and decompression contexts;
// failing to create one ends the process ("failed to create zstd
// compressor"/"...decompressor").
//
// ---- Locking ------------------------------------------------------------------
// A writer mutex guards the end offset and the read-write handle (appends,
// deletion marks, flushes and the rebuild serialise on it); a reader-writer
// lock guards the current memory map, taken for writing only to swap in a new
// map. No operation holds both. Readers take no mutex: they read through the
// map or by positional read through the cached file (below). The map is made at
// open and refreshed by `sync`, and always covers exactly the records written
// up to that point, never bytes of an append still in flight. A reader holds
// the map by shared pointer, taken under the read lock and released before it
// decodes anything, so a remap never invalidates bytes a reader is looking at
// and never waits for a reader. The file is cut only at open (before mapping)
// and after a failed append (back to an end offset that no map exceeds).
//
// ---- Descriptors -------------------------------------------------------------------
// The file is opened through the door for writing in place (base/fs.h): a
// symbolic link, a pipe, a device or a folder under its name refuses the
// open, naming it, and a missing file is created exclusively. Once open it
// lives in the cache of open files (base/file_cache.h), which may close it
// between uses: every append, deletion mark, flush and positional read holds
// it open while it runs, and the next use after a close reopens it, for
// writing, refusing (naming the file) when another file has taken its name.
// The cache flushes (fsync) a file with writes not yet flushed before it
// closes it, and a failure of that flush fails every later use of the file;
// `sync` of a file closed since needs no descriptor. A failed flush of the
// file (`sync`, and the flushes of `issue_token`, `set_aside` and of a
// token's revocation) is kept: every later one fails with it, without
// flushing again, until the file is reopened:
//   an earlier flush of the record file <path> failed: <cause>; reopen it
// so that nothing written before it is taken as durable on the strength of
// a later flush that succeeded (the disk may have dropped those pages). Faults of the open and
// of a positional read name the file: "cannot open the record file <path>:
// <cause>", "cannot read the record file <path>: <cause>".
//
// ---- Vouched lengths -------------------------------------------------------------
// The owner's account (storage/store_account.h) may say the file held N
// documents in L bytes when last flushed, L the end of a sync mark. The open
// then checks, before it changes any byte, that the walk of the record
// headers from the start finds a sync mark ending exactly at L (below an
// accepted resume point, the mark is read where it must be; the owner
// compares its side file's count instead), and that the live records before
// L number N, or fewer by deletion marks of documents the log changes (any
// number up to N without word of the log: it replays every change since
// the last flush). Since the repair of a torn tail only ever cuts behind the
// last sync mark, a file that passes is never cut below L. A file that does
// not pass is refused by its owner, every file as it was, and so is one the
// account vouches for no length of; for both, the open names the documents
// that an open without the account would cut and the log knows nothing of.
//
// ---- Resuming the walk ----------------------------------------------------------
// The owner may keep what a walk of the file found in a side file of its own
// (the record store's saved location map) together with a `ResumePoint`: the
// end of a sync mark, CRC-32s of the 64 KiB at the start of the file and of
// the 64 KiB before that end, and the token of the token record right before
// that mark (`issue_token`). The token ties the side file to this file as
// it stood: it is random, so no other file holds it (another collection's
// file, a compacted or restored one), and the file revokes it before it
// changes any byte before it. An open given a resume point trusts the bytes
// before it when the file is at least that long, a sync mark ends exactly
// there, the token record before it holds the point's token, the two CRCs
// match, and walking on from there finds no later sync mark (a later flush
// would have brought a newer side file); it then walks only the records
// behind it (`resumed_from`): appends after the side file was made (records
// of a process that died before its next flush) are walked as ever.
// Otherwise it walks the whole file, as without. So a side file on disk is
// believed only while it describes the bytes it was made from, whatever copy
// of it is put back.
//
// Revoking. The file keeps the offsets of the tokens it has not revoked (the
// one `issue_token` wrote, those its open found in the part it walked, and
// the one of the resume point it accepted). Before it writes a deletion mark
// before any of them it writes zeros over every such token and flushes; the
// mark follows. `issue_token` revokes the earlier tokens in the same flush
// as the new one: should a power cut keep the new token and lose a
// revocation, the older token's point is followed by a sync mark, which
// refuses it. Appends, sync marks, and the cuts and set-asides of records of
// transactions that did not commit at open touch only bytes behind the last
// mark, which no accepted point precedes. A side file registered
// with `adopt_location_file` is removed (not flushed) at the first
// revocation; that only spares the next open reading it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/file_cache.h"
#include "base/fs.h"
#include "base/function_ref.h"
#include "base/mmap.h"

namespace halden {

struct DocLocation {
  std::uint64_t offset = 0;  // of the record's state byte
  std::uint32_t len = 0;     // of the stored payload

  friend bool operator==(const DocLocation&, const DocLocation&) = default;
};

class Storage {
 public:
  static constexpr std::uint64_t kRecordHeaderBytes = 5;
  static constexpr std::uint8_t kStateLive = 0x00;
  static constexpr std::uint8_t kStateDeleted = 0x01;
  static constexpr std::uint32_t kZstdMagic = 0xFD2FB528;
  static constexpr std::uint32_t kLz4Magic = 0x184D2204;
  static constexpr int kZstdLevel = 3;
  // The largest document whose zstd frame keeps its literals raw.
  static constexpr std::size_t kRawLiteralsMaxBytes = 16 * 1024;
  static constexpr std::uint64_t kMaxDecompressedBytes = 1ull << 30;
  static constexpr char kSyncMarkMagic[4] = {'H', 'L', 'S', 'Y'};
  static constexpr char kOldSyncMarkMagic[4] = {'H', 'L', 'S', 'M'};  // read, never written
  static constexpr std::uint32_t kSyncMarkBytes = 16;

  // True when `payload`, the payload of a deleted record at `offset`, is a
  // sync mark.
  static bool is_sync_mark(ByteView payload, std::uint64_t offset);

  // Where records walk again behind a run of zeros in `data`, a file of
  // records whose headers are `header_bytes` long and end with the u32
  // payload length (a header of zeros is no record): the first offset in
  // [from, from + 64 MiB) from which records walk exactly to the end of
  // `data`. The true record boundary behind the zeros is such an offset; a
  // false one inside a damaged record merges into the true records. Nothing
  // when there is none, or when more than 1 GiB follows `from`.
  static std::optional<std::uint64_t> resync(ByteView data, std::uint64_t from,
                                             std::size_t header_bytes);

  // Answer of a payload visitor: true to continue, false to stop, or an error
  // that ends the scan and becomes its result.
  using PayloadVisitor = FunctionRef<Result<bool>(std::size_t index, ByteView payload)>;
  // Receives each live record's document id and location during the rebuild.
  using ActiveSink = FunctionRef<void(std::uint64_t id, DocLocation loc)>;

  // What the owner's log says of the record that holds the decoded
  // `document` (whose "_id" is `id`, when it has one): nothing (`Not`); that
  // the open that follows replays it over whatever the file holds
  // (`Replayed`); or that it holds it only as a write of a transaction that
  // did not commit, which no open will ever apply (`Uncommitted`).
  enum class Logged : std::uint8_t { Not, Replayed, Uncommitted };
  using LogWord = FunctionRef<Logged(std::optional<std::uint64_t> id, ByteView document)>;

  // Where a walk of the file may start again (see "Resuming the walk").
  using Token = std::array<std::uint8_t, 16>;
  struct ResumePoint {
    std::uint64_t end = 0;        // the end of a sync mark
    std::uint32_t head_crc = 0;   // CRC-32 of the first min(end, 64 KiB) bytes
    std::uint32_t tail_crc = 0;   // CRC-32 of the last min(end, 64 KiB) bytes before `end`
    Token token{};                // of the token record before the mark (all zeros: none)
    friend bool operator==(const ResumePoint&, const ResumePoint&) = default;
  };
  static constexpr char kTokenMagic[4] = {'H', 'L', 'T', 'K'};
  static constexpr std::uint32_t kTokenRecordBytes = 32;
  // The token of `payload`, the payload of a deleted record at `offset`, when
  // it is an unrevoked token record.
  static std::optional<Token> token_of(ByteView payload, std::uint64_t offset);
  static constexpr std::uint64_t kResumeCheckBytes = 64 * 1024;

  // What the owner's account says the file held when last flushed, for the
  // open to check before it changes any byte (see "Vouched lengths").
  struct Vouched {
    std::uint64_t length = 0;     // the end of a sync mark
    std::uint64_t documents = 0;  // the live records before it
  };
  struct VouchCheck {
    // In: the states to check (each of documents, the file at least that
    // long); `refuse`: none vouches for the file, only `lost` is wanted;
    // `optional`: another state vouches for the file whatever it holds.
    std::vector<Vouched> states;
    bool refuse = false;
    bool optional = false;
    // Out: the state the file holds, with the live records the walk found
    // before its length (nothing: none; or not walked, the resume point
    // taken); what the walk found when none holds; and, when refused, the
    // documents of records an open without the account would cut that the
    // log knows nothing of.
    std::optional<std::size_t> held;
    std::optional<std::uint64_t> live_before;
    std::string found;
    std::vector<std::uint64_t> lost;
  };

  // Opens (creating it and its directories if missing) the record file at
  // `path`, cutting a torn tail with a one-line report on standard error (see
  // the failure rules). `log`: what the owner's log says of the records; null
  // when the log replays every record appended since the last flush.
  // `resume`: a point the walk may start from when the file still matches it.
  // `vouch`: what an account says of the file; when it is to be refused, or
  // no state it checks holds (and none vouches regardless), the answer is
  // null and no byte of any file was changed.
  static Result<std::shared_ptr<Storage>> open_with_options(
      const std::filesystem::path& path, std::shared_ptr<const EncryptionKey> key, bool compress,
      const LogWord* log = nullptr, const ResumePoint* resume = nullptr,
      VouchCheck* vouch = nullptr);

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() = default;

  // Prepares and appends one live record; returns its location. Not flushed.
  // Refused once a failed append could not be cut back (see above).
  Result<DocLocation> append_no_sync(ByteView payload);
  // `append_no_sync` of each payload in turn, all records in one write;
  // returns their locations in the same order. A failure appends none.
  Result<std::vector<DocLocation>> append_many_no_sync(std::span<const ByteView> payloads);
  // The same for payloads already prepared for this file's options
  // (`prepare_payload`), written as they are.
  Result<std::vector<DocLocation>> append_prepared_many_no_sync(std::span<const ByteView> stored);
  // Overwrites the state byte at `offset` with 0x01. Not flushed. Refused
  // (invalid data) at or past the end offset.
  Status mark_deleted_no_sync(std::uint64_t offset);
  // Reads and decodes one record's payload, through the map when it covers
  // the record, else by positional read. Takes no mutex.
  Result<Bytes> read_lockfree(DocLocation loc) const;
  // The same for a record read on its own (a lookup by id): always by
  // positional read. A page fault on the map would read the device's whole
  // read-ahead window around the record (megabytes on some devices) when the
  // file is not in memory, and costs more than the read itself where page
  // faults are slow (some virtual machines take a hundred microseconds for
  // one); the walks, which read many records per fault, keep the map.
  // Separates the cases as `record_view` does: nothing when the record's
  // bytes fail their check or do not decode (or its location overflows); an
  // error only when the file cannot be read.
  Result<std::optional<Bytes>> read_point(DocLocation loc) const;
  // Starts reading the records at `locs` from the device, all together,
  // without waiting: point reads of them that follow find them in memory.
  // Only a hint.
  void prefetch(std::span<const DocLocation> locs) const;
  // `prefetch` when the first record of `locs` is not in the OS cache (a
  // read that would wait for the device), else nothing: one non-blocking
  // read tells a cold file from a cached one.
  void prefetch_if_cold(std::span<const DocLocation> locs) const;
  // The same into `out`, whose capacity is reused: a walk decodes every
  // record into one buffer instead of allocating one per record.
  Status read_into(DocLocation loc, Bytes& out) const;
  // Visits the payloads at `locs` in list order. Plain payloads inside the map
  // are handed out in place (no copy); others are read into one reused
  // buffer and/or decoded.
  Status for_each_payload(std::span<const DocLocation> locs, PayloadVisitor visit) const;
  // The map of the moment (null when none), for a walk that reads many
  // records through one map: views into it stay valid while it is held.
  std::shared_ptr<const MemoryMap> map_for_walk() const { return current_map(); }
  // One record's document bytes: in place in `map` when it covers a plain
  // payload; otherwise read into `buf` and/or decoded into `plain` (both
  // reused across calls). The view lives as long as `map` and the buffers.
  Result<ByteView> payload_view(const MemoryMap* map, DocLocation loc, Bytes& buf,
                                Bytes& plain) const;
  // `payload_view` for a walk that passes over damaged records: nothing when
  // the record's bytes fail their check or do not decode (or its location
  // overflows); an error only when the file cannot be read, which ends the
  // walk, so that it never comes back short.
  Result<std::optional<ByteView>> record_view(const MemoryMap* map, DocLocation loc, Bytes& buf,
                                              Bytes& plain) const;
  // Walks the whole file and hands every live record whose payload decodes to
  // a document with an unsigned integer "_id" to `sink`, in file order (a
  // later record of an id follows an earlier one). A payload that fails to
  // unseal ends the walk with that error; one that fails to decompress, an
  // undecodable document, or one without an unsigned "_id", is passed over
  // with a line on
  // standard error naming its bytes (one line for a run of them):
  //   [halden] <path>: <k> live record(s) at bytes <from>..<to> hold(s) no
  //     readable document with an id; passed over
  // The
  // caller keeps the last location of each id and counts its live bytes.
  // `unread`, when given, receives the locations of the records passed over.
  // `from`: the offset of a record boundary to start at (`resumed_from`).
  Status for_each_active(ActiveSink sink, std::vector<DocLocation>* unread = nullptr,
                         std::uint64_t from = 0) const;
  // The offset the open's walk started from: the resume point it accepted,
  // or 0 when it walked the whole file.
  std::uint64_t resumed_from() const noexcept { return resumed_from_; }
  // The resume point of the file as it stands and the number of deletion
  // marks written so far, when the last sync mark ends the file (every
  // record is flushed and vouched for); nothing otherwise.
  struct Covered {
    ResumePoint point;
    std::uint64_t marks = 0;
  };
  Result<std::optional<Covered>> resume_point() const;
  // When the last sync mark ends the file: revokes every token the file
  // knows, appends a token record of a fresh token, flushes, appends a sync
  // mark, flushes again, and returns the resume point at the new end (with that token) and the
  // deletion marks written so far. Nothing when the file does not end with
  // a mark or refuses appends.
  Result<std::optional<Covered>> issue_token();
  // Registers `side`, a side file just written from the state `covered`
  // describes, as the one to remove at the first revocation. When a deletion
  // mark was written since, `side` is removed instead and false returned.
  Result<bool> adopt_location_file(const std::filesystem::path& side, const Covered& covered);
  // Removes the registered side file, if any.
  Status drop_location_file();
  // The resume point of the registered side file (0: none).
  std::uint64_t location_file_covers() const;
  // The unsigned integer "_id" of a stored document's bytes, or nothing when
  // they do not decode or have no such member.
  static std::optional<std::uint64_t> document_id(ByteView document);
  // True when the record at `loc` is live and holds a payload of `loc.len` bytes.
  Result<bool> is_live_record(DocLocation loc) const;
  // Copies each record (header and payload) to its own side file
  // "<path>.torn-<n>", names it on standard error, and marks it deleted;
  // then flushes. The records must lie before the end offset.
  Status set_aside(std::span<const DocLocation> records);
  // Flushes the file to stable storage (fsync); writes a sync mark behind the
  // records appended since the last one and flushes again; then marks the
  // records at `deletions` deleted (marks that must not reach the disk before
  // the records appended so far are vouched for) and flushes again. Maps any
  // records appended since the last map.
  Status sync(std::span<const std::uint64_t> deletions = {});
  // Keeps the file's descriptor for as long as this `Storage` lives, out of
  // the cache of open files (`CachedFile::keep_open`): for a file whose name
  // is about to pass to another file (a compaction's rename) while reads
  // still hold it, and for the file a compaction writes, which the cache
  // would otherwise close (after a flush) again and again under it. Call
  // while the path still names the file.
  Status keep_descriptor() const { return file_->keep_open(); }

  // The two payload stages (see the header comment).
  Result<Bytes> prepare_payload(ByteView plain) const;
  // The payload a file of these options stores for `plain`.
  static Result<Bytes> prepare_payload(ByteView plain, bool compress, const EncryptionKey* key);
  // Whether stored payloads differ from the plain ones (compressed or sealed).
  bool prepares_payloads() const noexcept { return compress_ || key_ != nullptr; }
  Result<Bytes> decode_payload(ByteView stored) const;
  static Result<Bytes> maybe_decompress(ByteView stored);

  // Test seam: when set, every decode of a stored payload calls it on the
  // decoding thread before it unseals or decompresses anything. Null outside
  // tests.
  static void set_decode_hook_for_testing(void (*hook)()) noexcept;

  // The append position: the length of the valid file.
  std::uint64_t end_offset() const;
  // The end of the last sync mark. Right after a successful `sync` every
  // byte before it is durable.
  std::uint64_t last_mark_end() const;
  // The length the current map covers (0 without a map).
  std::uint64_t mapped_len() const;
  const std::filesystem::path& path() const noexcept { return path_; }
  bool compress() const noexcept { return compress_; }

 private:
  // The writer state, guarded by `write_mu_`.
  // The writes take the file's descriptor, pinned in the cache of open
  // files, as `rw`.
  struct StorageInner {
    std::uint64_t end = 0;
    // Set when a failed append could not be cut back: the file may hold bytes
    // of it past `end`, and appends are refused until the file is reopened.
    bool failed_tail = false;
    // Appends one record (state `state`) with the given stored payload at `end`;
    // returns (offset, length). On a failed write (an error, or a write that
    // writes nothing) the file is cut back to `end`; when that cut fails,
    // `failed_tail` is set.
    Result<std::pair<std::uint64_t, std::uint32_t>> write_record(const fs::CachedFile::Pin& rw,
                                                                 ByteView stored,
                                                                 std::uint8_t state);
    // `write_record` of each payload in turn, in one write; a failure writes
    // none (as for one record).
    Result<std::vector<DocLocation>> write_records(const fs::CachedFile::Pin& rw,
                                                   std::span<const ByteView> stored,
                                                   std::uint8_t state);
    // The end of the last sync mark (0: none yet).
    std::uint64_t mark_end = 0;
    // Appends a sync mark at `end`.
    Status write_sync_mark(const fs::CachedFile::Pin& rw);
    // Deletion marks written since the open.
    std::uint64_t marks = 0;
    // The registered side file and the resume point it covers (0: none).
    std::filesystem::path side;
    std::uint64_t side_covers = 0;
    // Offsets of the token records not revoked (see "Resuming the walk").
    std::vector<std::uint64_t> tokens;
    // Writes zeros over every token of `tokens` and forgets them (not flushed).
    Status revoke_tokens(const fs::CachedFile::Pin& rw);
    // The failure of a flush, kept (see "Descriptors").
    std::optional<Error> flush_failed;
  };

  Storage(std::filesystem::path path, std::shared_ptr<const EncryptionKey> key, bool compress)
      : path_(std::move(path)), key_(std::move(key)), compress_(compress) {}

  // ---- open ----
  // The open of the file `rw` (opened or created at `path`), with the
  // arguments of `open_with_options`.
  static Result<std::shared_ptr<Storage>> open_file(const std::filesystem::path& path,
                                                    fs::File rw,
                                                    std::shared_ptr<const EncryptionKey> key,
                                                    bool compress, const LogWord* log,
                                                    const ResumePoint* resume, VouchCheck* vouch);
  // Receives the location of each live record walked whose payload decodes,
  // its document's id (none when it has no unsigned "_id" or does not decode
  // as a document) and its decoded bytes.
  using LiveVisitor =
      FunctionRef<void(DocLocation loc, std::optional<std::uint64_t> id, ByteView document)>;
  // Checks `vouch` against the walk (see "Vouched lengths"): fills its
  // `held` and `found`. `mark_at[i]` and `live_before[i]`: whether the walk
  // from the start found a sync mark ending at state i's length, and the
  // live records before it (nothing: not walked from the start).
  Status check_vouched(const fs::File& f, VouchCheck& vouch, const std::vector<bool>& mark_at,
                       const std::vector<std::uint64_t>* live_before, std::uint64_t size,
                       std::uint64_t walked_to, const LogWord* log) const;
  // What is wrong with the live records before `end`: one that does not
  // read as a document with an id, or two of one id ("" when none).
  Result<std::string> unreadable_before(const fs::File& f, std::uint64_t end) const;
  // The documents of the deleted records before `end` that `log` changes,
  // each once.
  Result<std::uint64_t> logged_deletions(const fs::File& f, std::uint64_t end,
                                         LogWord log) const;
  // The documents of the live records of [from, size) the log knows nothing
  // of (every one without a log), in file order.
  Result<std::vector<std::uint64_t>> unlogged_documents(const fs::File& f, std::uint64_t from,
                                                        std::uint64_t size,
                                                        const LogWord* log) const;

  // Walks the records of [from, size) of `f` as the open does behind the last
  // sync mark: a record running past `size` ends the walk, and so does an
  // empty live record (five zero bytes) with `stop_at_empty`. Returns where
  // it ended. `trace`, when given, receives the offset of the last record
  // (or torn record) walked that holds what is left of a sync mark
  // (`is_mark_trace`), and keeps its value when there is none.
  Result<std::uint64_t> walk_tail(const fs::File& f, std::uint64_t from, std::uint64_t size,
                                  bool stop_at_empty, LiveVisitor live,
                                  std::uint64_t* trace = nullptr) const;
  // True when `payload`, the first bytes (up to 16) of the payload of a
  // record at `offset`, are what a sync mark there with one damaged byte at
  // most leaves: its magic, or its own offset.
  static bool is_mark_trace(ByteView payload, std::uint64_t offset);
  // What the open does behind the last sync mark with word of the log.
  struct Tail {
    // Where it cuts.
    std::uint64_t end = 0;
    // Runs [from, to) that start with zeros and behind which records walk
    // to the end of the file again: each is passed over as one deleted record.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    // Records before `end` that the log holds as writes of transactions that
    // did not commit, with their documents' ids: each is set aside.
    struct Uncommitted {
      DocLocation loc;
      std::optional<std::uint64_t> id;
    };
    std::vector<Uncommitted> uncommitted;
  };
  // The tail behind the last sync mark (ending at `mark_end`) with what `log`
  // says of its records: the cut starts at the first record after which
  // every readable document is one the log accounts for (replays it, or
  // holds it as a write of a transaction that did not commit) or one that
  // nothing vouches for (no trace of a later mark, and it ends past
  // `flushed`, where a resume point says a mark once ended), and one at
  // least is; otherwise wherever the walk ends. The walk goes on behind
  // zeros (an empty live record) where `resync` finds records again.
  Result<Tail> tail_end(const fs::File& f, std::uint64_t size, std::uint64_t mark_end,
                        std::uint64_t flushed, LogWord log) const;
  // Copies the record at `loc` of `rw` to a side file of its own and names
  // it on standard error (`what`, when not empty, says what it holds).
  Status keep_record_aside(const fs::File& rw, DocLocation loc, const std::string& what) const;
  // Keeps each of `records` (before the end of `rw`) aside, names it as a
  // write of a transaction that did not commit, and marks it deleted; then
  // flushes the file.
  Status set_aside_uncommitted(const fs::File& rw,
                               std::span<const Tail::Uncommitted> records) const;
  // Copies [from, to) of `rw` to a side file, reports it, and writes a
  // deleted record's header over its start, so that every reader passes it
  // over; then flushes the file.
  Status pass_over_gap(const fs::File& rw, std::uint64_t from, std::uint64_t to) const;
  // Copies [valid_end, size) of `rw` to a side file, reports it (with the
  // documents of the cut records the log knows nothing of, when `log` is
  // given), then cuts the file to `valid_end` and flushes it. A tail whose
  // every record the log replays goes to a spare side file
  // ("<path>.torn-replayed-<n>"), and the older spares of the file are
  // removed; any other tail goes to "<path>.torn-<n>", kept for good.
  Status cut_tail(const fs::File& rw, std::uint64_t valid_end, std::uint64_t size,
                  const LogWord* log) const;
  static constexpr const char* kSpareTornTag = ".torn-replayed-";
  // Removes the spare side files of this record file other than `newest`.
  void remove_older_spares(const std::filesystem::path& newest) const;

  // These three with `write_mu_` held.
  Status drop_location_file_locked();
  Status refuse_if_failed_tail() const;
  Status mark_deleted_locked(const fs::CachedFile::Pin& rw, std::uint64_t offset);
  // Flushes the file (through `rw`, or the cached file when null), unless an
  // earlier flush failed; a failure is kept.
  Status flush_locked(const fs::CachedFile::Pin* rw);
  // Reads exactly `n` bytes at `offset` through the cached file; a fault
  // names the file.
  Status read_at(std::uint8_t* buf, std::size_t n, std::uint64_t offset) const;
  // The stored bytes of [start, start + len): in place in `map` when it
  // covers them, else read into `buf`.
  Result<ByteView> stored_view(const MemoryMap* map, std::uint64_t start, std::uint32_t len,
                               Bytes& buf) const;
  std::shared_ptr<const MemoryMap> current_map() const;
  // decode_payload into a buffer whose capacity is reused.
  Status decode_into(ByteView stored, Bytes& out) const;
  // decode_payload as a view: into the front of `scratch` (grown when too
  // small, never shrunk, so a walk allocates it once), or wherever
  // `decode_into` leaves it. Valid until `scratch` is next used.
  Result<ByteView> decode_view(ByteView stored, Bytes& scratch) const;
  // decode_payload for a buffer the caller owns: plain bytes are moved, not copied.
  Result<Bytes> decode_owned(Bytes&& stored) const;
  // True when `stored` can be handed out as it is (no key, no compression magic).
  bool is_plain(ByteView stored) const noexcept;

  static std::atomic<void (*)()> decode_hook_;

  const std::filesystem::path path_;
  mutable std::mutex write_mu_;
  StorageInner inner_;
  // The file in the cache of open files: every append, mark, flush and
  // positional read pins it for its own length (see base/file_cache.h).
  std::unique_ptr<fs::CachedFile> file_;
  mutable std::shared_mutex map_mu_;
  std::shared_ptr<const MemoryMap> map_;
  const std::shared_ptr<const EncryptionKey> key_;
  const bool compress_;
  std::uint64_t resumed_from_ = 0;  // set by the open
};

}  // namespace halden
