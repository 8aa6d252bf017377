// The write-ahead log of one collection.
//
// An append-only file of CRC-framed entries, each one logged change
// (`WalEntry`). The collection appends every change here before it changes its
// record store, replays the log at open and then empties it. Owned by the
// collection; the database handle also takes the file mutex to seal logs at
// shutdown and calls `sync_shared` after a transaction commit.
//
// File layout (integers little-endian):
//   header  "HLWA", u16 version 2, u16 reserved (written 0, ignored on read)
//   frames  u32 CRC-32 of the payload, u32 payload length n, n payload bytes
// A file without the magic is the older headerless layout: frames from
// offset 0. Payload: u8 kind (1 insert, 2 update, 3 delete; | 0x80 when the
// sequence pair follows; | 0x40 when more frames of the same batch follow),
// u64 transaction id, u64 document id, [u64 global sequence number, u64
// wall-clock microseconds], then for inserts and updates the encoded document
// (sealed with the log's key when it has one).
//
// Batches (version 2): the frames of one append form one batch, and a batch
// is replayed whole or not at all. Every frame of a batch of several entries
// but its last carries the 0x40 flag; a frame without it closes its batch,
// so a batch of one entry is a plain frame and costs nothing. A reader takes
// the frames of a batch only once it has read the frame that closes it: when
// the log ends (damaged frame, zero tail, end of file) inside a batch, the
// frames of that batch read so far are dropped, with a "[wal]" line naming
// the batch. The log's end (below) is the end of the last closed batch, so
// the rest of a torn batch is cut off by the next append like any torn tail.
// The flag costs no space and leaves each frame's own layout (and the place
// of its sequence pair) unchanged.
//
// Versions: version 1 (and the headerless layout before it) never set the
// flag; every frame of such a file is a batch of its own, and a 0x40 flag in
// it is an unknown kind that ends the log, as any unknown kind does. Such a
// file replays as before. The flag appears only in files whose header says
// version 2: a new or emptied log starts with a version 2 header, while a
// log in an older layout that still holds frames is appended to in its own
// layout (one batch per frame, as the older binaries wrote it) until a
// checkpoint or a seal empties it; the collection empties every log it
// replayed at open, so its logs are all version 2 from their first append.
// A version 1 header without a whole frame behind it (an older binary's
// first batch was torn) is replaced by a version 2 header in the write of the
// next batch. Older binaries refuse a version 2 log at open (unsupported
// version) instead of misreading it.
//
// Sealed segments: the active file moved to "<active name>.<n>" in the same
// directory, content unchanged (header and frames). A segment is only read
// after that (`open_sealed`), never written, except that a damaged one is set
// aside whole (renamed to "<path>.corrupt-<n>") and an empty file made under
// its name (`finish_open`).
//
// Durability and failure rules:
// - One write call per batch at the log's end; the header of an empty file
//   goes out in the same write as the batch's frames.
// - Zero tail: a batch that reaches past the file's size carries zero bytes
//   in the same write, growing the file by its own size (at least 64 KiB, at
//   most 4 MiB, in whole 64 KiB units). Later batches then overwrite blocks that already
//   exist, so their flush does not also commit a new file size to the file
//   system journal; that is what makes a flushed single write cost one device
//   flush. The log's end is therefore tracked apart from the file size: at
//   open it is the end of the last frame that `scan` reads past (valid length
//   and CRC, payload of at least 17 bytes, 33 with the pair flag, known kind)
//   and that closes its batch, and appends go there, so a new batch is never stranded behind a frame
//   that ends the replay. A zero frame head reads as CRC 0 over an empty
//   payload and ends `scan` quietly, so the tail needs no reader of its own.
//   What a crash leaves behind the log's end (the rest of a torn batch, frames
//   behind a damaged one) could be read again as frames following the next
//   batch, so the first append after open cuts the file back to the log's end
//   unless only zeros follow it. The seal threshold is compared with the
//   log's end, not with the file size. Sealing and checkpoints cut the tail
//   off: a sealed segment holds exactly the header and frames. When a padded
//   write fails (disk full, file size limit), the batch is written again
//   without padding.
// - A log whose first 8 bytes are zeros (a tail whose header never reached the
//   disk), or a file of fewer than 8 bytes that begin the header (a torn first
//   write), is treated as empty. A log that is neither a log with a valid
//   header nor one whose first frame is valid (a flipped byte in the magic, a
//   damaged start of a headerless log) is never cut: open renames it to
//   "<path>.corrupt-<n>" (n the first number not taken), writes one line on
//   standard error
//     [wal] <path> is neither a log with a valid header nor one whose first
//     frame is valid; set aside as <path>.corrupt-<n>, a new log starts
//   and starts a new, empty log (its directory is flushed before the first
//   flush of the log is acknowledged).
// - A read that fails (an error of the system, EIO say) is never taken for the
//   log's end, which only a damaged frame or the end of the file make: the
//   open or the scan fails with the error, and nothing is cut or set aside,
//   so no acknowledged entry behind it is dropped.
// - A batch whose write fails is cut back to the file's previous length, so a
//   partly written batch never strands later batches behind a damaged frame.
//   If the cut itself fails, the log refuses further appends.
// - After a failed flush the data on disk can no longer be trusted (the
//   kernel may have dropped the dirty pages and will report later flushes as
//   successful), so the log refuses every further append, group flush and
//   seal until it is reopened. Checkpoints and scans still work.
// - A seal that fails after the batch was written (and flushed, when asked)
//   does not fail the append: the failure is reported on standard error as one
//   "[wal]" line and sealing is tried again after the next append. A failed
//   rename gives its segment number back, so the next seal tries it again; a
//   sealed segment is never replaced (a name already taken is skipped). If
//   the active file cannot be reopened after the rename, the rename is
//   undone.
// - Segment numbers are not dense, and any of them, 0 included, may be
//   missing while higher ones exist: a name already taken is skipped, the
//   archive pass deletes empty segments, and the collection's open numbers
//   new segments above its segment mark and above the highest segment
//   present. Whoever looks for segments lists the directory: the log's own
//   open (`open_with_encryption`) lists it once, and the collection's open
//   takes the segments from its own listing, or from the database's listing
//   at its open (`open_unchanged` lists nothing).
// - The directory is flushed when the log creates its file and after a seal;
//   if that directory flush fails (or was put off when the file was created)
//   it is made before the next batch is written, and a failure refuses that
//   batch with nothing written, so a new active file's name is durable before
//   any write in it is acknowledged.
// - A batch once written is acknowledged after nothing but its flush: the
//   group flush shares the active file's handle instead of opening or
//   duplicating one, so it cannot fail to start (for want of a descriptor)
//   and leave a batch that answered an error in the file for a reopen.
// - Flushes are fdatasync (which on Linux also flushes the device cache and the
//   file size of an appended file).
// - Descriptors: the active file lives in the cache of open files
//   (base/file_cache.h), which may close it between uses. An append, a
//   flush, a seal, a checkpoint or a scan holds it open (a pin) while it
//   runs; the next use after a close reopens it through the door, for
//   writing, and refuses, naming the log, when another file has taken its
//   name. The cache closes a file with batches not yet flushed only after
//   flushing it; should that flush fail, the log refuses appends as after a
//   failed flush of its own, and a group flush of a closed file has nothing
//   left to flush (so it needs no descriptor either).
// - The active file is opened through the door for writing in place
//   (base/fs.h): a symbolic link, a named pipe, a device or a folder under
//   its name refuses the open, naming the log; a new active file (the first,
//   one after a seal, one after a damaged log was set aside) is created
//   exclusively, never through a link.
//
// Group flush: one flush runs at a time; callers arriving meanwhile wait for it
// together and are woken together, so those it covered return at once (no
// convoy through a mutex) and one of the others starts the next flush.
// A flush starts as soon as the previous one ends, without waiting for more
// batches: on the devices measured, holding a flush back to gather more
// callers raised the batches per flush but lowered the rate of acknowledged
// writes.
//
// Lock order: the file mutex before the archive sequencer's file mutex. The
// flush mutex is held only to start or end a group flush, never while the file
// mutex is taken or a flush runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/file_cache.h"
#include "base/fs.h"
#include "base/function_ref.h"
#include "storage/collection_files.h"

namespace halden {

// The kind of one logged change; the value is the payload's kind byte.
enum class WalOp : std::uint8_t { Insert = 1, Update = 2, Delete = 3 };

// One global sequence number and the wall-clock time taken right after it.
struct GsnStamp {
  std::uint64_t gsn = 0;
  std::uint64_t wall_time_us = 0;
};

// The source of global sequence numbers that a log stamps on every record
// while point-in-time archiving is on (the database's archive sequencer,
// engine/pitr.h). The log calls `next()` once per framed record while it holds
// its file mutex, and seals its active file once it reaches
// `segment_threshold()` bytes.
class WalSequencer {
 public:
  virtual ~WalSequencer() = default;
  virtual Result<GsnStamp> next() = 0;
  virtual std::uint64_t segment_threshold() const noexcept = 0;
};

// Sealed segments of a log: (segment number, path) pairs.
using SealedSegments = std::vector<std::pair<std::uint64_t, std::filesystem::path>>;

// One change to log.
struct WalEntry {
  WalOp op = WalOp::Insert;
  std::uint64_t doc_id = 0;
  std::uint64_t tx_id = 0;  // 0 outside a transaction
  Bytes doc;                // the encoded document (insert, update); empty for delete

  static WalEntry insert(std::uint64_t doc_id, std::uint64_t tx_id, Bytes doc) {
    return WalEntry{WalOp::Insert, doc_id, tx_id, std::move(doc)};
  }
  static WalEntry update(std::uint64_t doc_id, std::uint64_t tx_id, Bytes doc) {
    return WalEntry{WalOp::Update, doc_id, tx_id, std::move(doc)};
  }
  static WalEntry remove(std::uint64_t doc_id, std::uint64_t tx_id) {
    return WalEntry{WalOp::Delete, doc_id, tx_id, {}};
  }
  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

// One entry read back by `Wal::scan`.
struct WalRecord {
  WalOp op = WalOp::Insert;
  std::uint64_t doc_id = 0;
  std::uint64_t tx_id = 0;
  Bytes doc;                      // unsealed document bytes; empty for deletes
  std::uint64_t gsn = 0;          // 0 when the entry carries no sequence pair
  std::uint64_t wall_time_us = 0; // 0 when the entry carries no sequence pair

  WalEntry to_entry() const& { return WalEntry{op, doc_id, tx_id, doc}; }
  WalEntry to_entry() && { return WalEntry{op, doc_id, tx_id, std::move(doc)}; }
  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

namespace wal {

inline constexpr std::uint8_t kMagic[4] = {'H', 'L', 'W', 'A'};
inline constexpr std::uint16_t kVersion = 2;         // written
inline constexpr std::uint16_t kOldestVersion = 1;   // read as well (no batch flags)
inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kFrameHeadBytes = 8;
inline constexpr std::uint8_t kPairFlag = 0x80;
inline constexpr std::uint8_t kBatchFlag = 0x40;  // more frames of this batch follow
// The start of the refusal of a sealed segment that cannot be read.
inline constexpr const char* kReadingSealed = "cannot read the sealed log segment";
// The same for the active log.
inline constexpr const char* kReadingLog = collection_files::kLog.doing;

}  // namespace wal

class Wal {
 public:
  // Header state values.
  static constexpr std::uint8_t kNoHeader = 0;    // empty file, header not yet written
  static constexpr std::uint8_t kHeader = 1;      // "HLWA" header present
  static constexpr std::uint8_t kHeaderless = 2;  // older layout without header

  // Holds the log's file mutex; `seal_locked` and `maybe_seal_locked` need it.
  class FileLock {
   public:
    FileLock(FileLock&&) = default;

   private:
    friend class Wal;
    FileLock(Wal* wal, std::unique_lock<std::mutex> lock) : wal_(wal), lock_(std::move(lock)) {}
    Wal* wal_;
    std::unique_lock<std::mutex> lock_;
  };

  // Opens or creates the log at `path` (creating the parent directories), setting
  // a damaged log aside (see above): `open_unchanged`, then the directory
  // listed for the segments present (`skip_segments_below` the one after the
  // highest; a directory that cannot be listed counts as holding none), then
  // `finish_open`. Fails with `Error::Io`; a header of a version other than 1
  // or 2 fails with an invalid-data error naming the version and the path.
  static Result<std::unique_ptr<Wal>> open_with_encryption(
      const std::filesystem::path& path, std::shared_ptr<const EncryptionKey> key = nullptr);
  // The same open without changing any file, for an open that may still be
  // refused: a missing log is not created and a damaged one not set aside
  // (`scan` reads no entry from either) until `finish_open`, which must come
  // before anything else but `scan` and the inspection below. A read of the
  // log that fails (an error of the system, not a file that ends early)
  // fails the open, naming the log:
  //   cannot read the write-ahead log <path>: <cause>
  // It does not list the directory: new segments are numbered from 0 until
  // `skip_segments_below` says otherwise, which a caller that lets the log
  // seal calls with the number after the highest segment it listed.
  static Result<std::unique_ptr<Wal>> open_unchanged(
      const std::filesystem::path& path, std::shared_ptr<const EncryptionKey> key = nullptr);
  // Opens the sealed segment at `path` for reading only, for an open that may
  // still be refused: nothing is created, written, cut or set aside, and the
  // directory is not listed (`next_segment` is 0). Symbolic links are
  // followed, and what they lead to must be a regular file: a segment moved
  // to another disk behind a link is read there. Anything else fails with
  // an `Error::Io` that names the segment (with the target of a link), so
  // that no open takes it for an empty segment and moves its mark past it:
  //   cannot read the sealed log segment <path>[ (a link to <target>)]: <cause>
  // where the cause is the system's for a link to a missing file (whether or
  // not its folder exists) or a file that cannot be opened or read, "Is a
  // directory (os error 21)" for a folder, and "a named pipe (a socket, a
  // character device, a block device), not a regular file" for the others,
  // which are never opened (a named pipe would wait for a writer). A header
  // of another version fails as for `open_unchanged`. A damaged segment (one
  // that an open of the log sets aside) reads as empty and leaves
  // `open_unfinished` true; `finish_open` then sets it aside by renaming it,
  // which needs no permission on the segment itself, so a read-only segment
  // is set aside as any other, its bytes kept whole and never written, and
  // an empty file takes its place. Only `scan`, the inspection and (for a
  // damaged segment) `finish_open` may be called on the log returned.
  static Result<std::unique_ptr<Wal>> open_sealed(
      const std::filesystem::path& path, std::shared_ptr<const EncryptionKey> key = nullptr);
  // Creates the file of a log that `open_unchanged` found missing (and its
  // parent directories), or sets a damaged one aside and starts a new one;
  // nothing when neither is due.
  Status finish_open();
  // Whether `finish_open` has a file to create or to set aside.
  bool open_unfinished();

  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  ~Wal();

  // Attaches (or, with nullptr, detaches) the archive sequencer, replacing
  // the one the log had.
  void set_sequencer(std::shared_ptr<WalSequencer> sequencer);

  // Writes a batch of entries with one write call at the end of the file;
  // with `flush` the batch is on stable storage when this returns success.
  // A batch comes back from a crash whole or not at all (see "Batches").
  // Takes the file mutex itself. An empty batch touches nothing.
  Status append_entries_locked(std::span<const WalEntry> entries, bool flush);
  // The same for entries held elsewhere (`entries[i]` is the i-th).
  Status append_held_entries_locked(std::span<const WalEntry* const> entries, bool flush);

  // Makes every batch written so far durable; concurrent callers share one
  // flush, and a caller whose batches another flush already covered returns
  // without flushing. After a failed flush every caller not yet covered gets
  // an error.
  Status sync_shared();
  // The error every append now meets (a failed flush, or `refuse_appends`);
  // success while the log takes appends.
  Status refuse_if_failed() const;

  // Empty the active file (with / without a flush).
  Status checkpoint();
  Status checkpoint_no_sync();

  // Takes the file mutex.
  FileLock lock();
  // Seals the active file into the next segment now, when it holds at least
  // one entry. An empty active file (nothing appended since the last seal or
  // checkpoint) stays as it is: its segment would hold nothing for the
  // archive, which deletes such segments, and the seal would cost two
  // flushes, a rename and a directory flush for nothing.
  Status seal_locked(FileLock& held);
  // Seals when a sequencer is attached and the active file has reached its
  // segment threshold.
  Status maybe_seal_locked(FileLock& held);

  // Reads back the entries of the active file up to `limit` bytes (every
  // caller passes the largest u64). Stops at the first damaged frame, with
  // the "[wal]" message that names the damage on standard error, and drops
  // the frames of a batch the log ends inside (another "[wal]" line). A
  // read that fails is no end of the log: it fails the scan with the
  // system's error (the caller names the file).
  Result<std::vector<WalRecord>> scan(std::uint64_t limit = UINT64_MAX);
  // The same reading of a whole log file held in memory (a sealed segment the
  // archiver copies), without opening it as a log: nothing is created, cut
  // or set aside. A header of a version other than 1 or 2 is an
  // invalid-data error.
  static Result<std::vector<WalRecord>> scan_bytes(ByteView bytes, const EncryptionKey* key);

  // "<path>.<n>".
  static std::filesystem::path sealed_segment_path(const std::filesystem::path& path,
                                                   std::uint64_t n);
  // What a file name says when it names a sealed segment of a collection's
  // log, "<collection>.wal.<n>" (exactly one ".wal" before the last point,
  // so "x.wal.wal.3" is a segment of "x.wal"), n an optional "+" and one or
  // more decimal digits: the collection, and n when it fits 64 bits (none
  // beyond: a file of the collection, which no log reads as a segment);
  // nothing for any other name. The one rule: the log's own listing, the
  // database's open, a drop and sizing, and the archive's sources read names
  // by it.
  struct SegmentName {
    std::string_view collection;
    std::optional<std::uint64_t> number;
  };
  static std::optional<SegmentName> parse_sealed_segment_name(std::string_view file_name);
  // (segment number, path) pairs in directory order: every "<path>.<n>" in
  // the directory, whichever numbers are missing (0 included). None when the
  // directory cannot be listed.
  static SealedSegments scan_sealed_segments(const std::filesystem::path& path);
  // The same, failing with an `Error::Io` that names the directory when it
  // cannot be listed (a missing directory holds no segment).
  static Result<SealedSegments> read_sealed_segments(const std::filesystem::path& path);
  // This log's sealed segments in ascending segment number.
  std::vector<std::filesystem::path> list_sealed_segments() const;

  // ---- inspection ----
  const std::filesystem::path& path() const noexcept { return path_; }
  // The log's end: header and whole frames, without the zero tail.
  std::uint64_t log_bytes();
  std::uint64_t written_count() const noexcept { return written_.load(std::memory_order_acquire); }
  std::uint64_t flushed_count() const noexcept { return flushed_.load(std::memory_order_acquire); }
  std::uint8_t header_state() const noexcept { return header_state_.load(std::memory_order_acquire); }
  std::uint64_t next_segment() const noexcept { return next_segment_.load(std::memory_order_acquire); }
  // Gives no new segment a number below `n`. The open of a collection calls
  // it with the number after its segment mark: a segment the mark covers may
  // be gone (the close's archive pass deletes an empty segment without
  // archiving it, and archived segments may be removed by hand), and a new
  // segment under one of their numbers would be taken as held by the store
  // and never replayed.
  void skip_segments_below(std::uint64_t n) noexcept {
    std::uint64_t now = next_segment_.load(std::memory_order_acquire);
    while (now < n && !next_segment_.compare_exchange_weak(now, n, std::memory_order_acq_rel)) {
    }
  }
  // True when the next batch of several entries comes back from a crash whole
  // or not at all (the active file is, or its next append starts, a version 2
  // log). Once true it stays true.
  bool writes_whole_batches() const noexcept { return batch_flags_.load(std::memory_order_acquire); }
  // How many flushes of the log file (appends with flush, group flushes,
  // seals and checkpoints) were made.
  std::uint64_t flush_count() const noexcept { return flushes_.load(std::memory_order_relaxed); }
  // True once a failed flush (or an unrecoverable failed write) made the log
  // refuse appends until it is reopened.
  bool refuses_appends() const noexcept { return failed_.load(std::memory_order_acquire); }
  // Makes the log refuse every further append, group flush and seal until it
  // is reopened, as a failed flush does; the refusal's text says "after
  // <after> (<cause>)". The collection calls it when an entry that undoes an
  // earlier one cannot be written, so that nothing is acknowledged on top of
  // a log whose content it can no longer correct.
  void refuse_appends(std::string_view after, const Error& cause);

  // One payload (`serialize_entry`) appended to `out`; `stamp` present when
  // the entry carries a sequence pair.
  static Status serialize_entry(Bytes& out, const WalEntry& entry,
                                const std::optional<GsnStamp>& stamp, const EncryptionKey* key);

 private:
  // What `finish_open` has left to do.
  enum class Unfinished : std::uint8_t { None, Create, SetAside };

  Wal(std::filesystem::path path, std::shared_ptr<fs::CachedFile> file,
      std::shared_ptr<const EncryptionKey> key, std::uint8_t header_state, bool dir_sync_needed,
      std::uint64_t end, std::uint64_t file_size, bool batch_flags,
      Unfinished unfinished = Unfinished::None);
  // A log that `finish_open` creates or sets aside; it holds nothing yet.
  static std::unique_ptr<Wal> unfinished_log(const std::filesystem::path& path,
                                             std::shared_ptr<const EncryptionKey> key,
                                             Unfinished what);
  // The log at `path` read from its open `file`: its header and end, or, when
  // it is damaged, a log to set aside.
  // (`access`: how the cache reopens it: for writing the active file, for
  // reading a sealed segment.)
  static Result<std::unique_ptr<Wal>> read_open_file(const std::filesystem::path& path,
                                                     fs::File file,
                                                     std::shared_ptr<const EncryptionKey> key,
                                                     fs::Access access);

  // Both `append_entries_locked`: the i-th entry is `entry(i)`, i < n.
  Status append_impl(std::size_t n, FunctionRef<const WalEntry&(std::size_t)> entry, bool flush);
  // Writes `parts`, one after another, at the log's end of `file` (the
  // active file, pinned) (padded with the zero tail when they reach past
  // the file's size, append_tail.h, whose parts are appended to `parts`),
  // first cutting off a stale tail left from before open; a failed write is
  // cut back. File mutex held.
  Status write_at_end(const fs::File& file, std::vector<ByteView>& parts);

  Status require_open_file() const;
  // The active file's descriptor (file mutex held): the cache reopens it
  // when it has closed it. A failed flush of the cache's close fails it and
  // makes the log refuse appends, as a failed flush of its own does.
  Result<fs::CachedFile::Pin> use_file();
  // Whether the active file holds an entry (file mutex held).
  bool holds_entries() const;
  // Flushes `file` (the active file, or one a seal has replaced since); a
  // failure makes the log refuse appends.
  Status flush_file(const fs::CachedFile& file);
  Status sync_dir_if_needed();
  // Both with the file mutex held.
  Status seal_impl();
  Status maybe_seal_impl();
  Status checkpoint_impl(bool sync);
  void raise_flushed(std::uint64_t value);
  void mark_failed(const Error& cause, std::string_view after = "a failed flush");

  const std::filesystem::path path_;
  const std::shared_ptr<const EncryptionKey> key_;

  std::mutex flush_mu_;  // guards flush_running_; never held across a flush
  std::condition_variable flush_cv_;  // signalled when a group flush ends
  bool flush_running_ = false;        // a sync_shared flush is in progress
  std::mutex file_mu_;   // guards file_ and sequencer_
  // A batch's frame heads and fixed fields, its frames, and its parts to
  // write; kept from one append to the next, so that appends do not allocate
  // (file mutex).
  Bytes heads_;
  std::vector<ByteView> parts_;
  // Each frame of the batch being written: where its head and own bytes lie
  // in `heads_`, and its document: copied into the last of those bytes, or
  // written from elsewhere right after them.
  struct Frame {
    std::size_t head;
    std::size_t end;
    ByteView doc;
    bool copied;
  };
  std::vector<Frame> frames_;
  // The active file in the cache of open files, shared with a group flush
  // running outside the file mutex; null only after a seal that could not
  // be rolled back, or before `finish_open` creates it.
  std::shared_ptr<fs::CachedFile> file_;
  Unfinished unfinished_;  // (file mutex)
  std::shared_ptr<WalSequencer> sequencer_;
  std::uint64_t end_;        // the log's end (file mutex)
  std::uint64_t file_size_;  // the file's size, zero tail included (file mutex)
  bool tail_checked_;        // nothing but zeros after end_ (file mutex)
  // The active file is (or its next append starts) a version 2 log, whose
  // batches of several entries carry the batch flag (changed under the file
  // mutex, only ever from false to true; read without it by
  // `writes_whole_batches`).
  std::atomic<bool> batch_flags_;
  mutable std::mutex failure_mu_;  // guards failure_text_ (innermost lock)
  std::string failure_text_;       // why the log refuses appends

  // New segments are numbered from 0 until `skip_segments_below`.
  std::atomic<std::uint64_t> next_segment_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> flushed_{0};
  std::atomic<std::uint8_t> header_state_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> dir_sync_needed_;
  std::atomic<std::uint64_t> flushes_{0};
};

}  // namespace halden
