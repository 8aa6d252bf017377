// Global sequence numbers for point-in-time archiving.
//
// While archiving is on, every record any collection writes to its
// write-ahead log carries a global sequence number and a wall-clock time, so
// that archived log segments of different collections can be ordered against
// each other. `ArchiveSequencer` hands these numbers out. The database handle
// opens it once per database open and shares it (by reference count) with
// every collection's `Wal`; the log calls `next()` once per framed record while
// it holds its own file mutex.
//
// Durable reservation, the file "_gsn" in the database directory, in the
// layout of a reservation file (below). A number is handed out only while it
// is below the reservation, and the reservation is raised only after its new
// value is on stable storage, so the stored value is always greater than every
// number handed out. After a restart numbering resumes at the stored value + 1:
// numbers are unique and strictly increase across restarts and crashes, with
// gaps. The reservation grows in blocks of `kReserveStep`, so the file is
// written and flushed once per 10000 numbers in the steady state.
//
// A "_gsn" that holds no value, missing or of fewer than 8 bytes, starts
// the numbering at 1, its first write making the file whole: a database's
// first open with archiving on finds none, and 1 to 7 bytes (or none) are
// what an earlier version, which wrote the base in place, left when a crash
// cut that first write short, before any number was handed out (the base is
// now written whole or not at all, a temporary file renamed into place, so
// no crash leaves such a file). Unless numbers of this database were handed
// out all the same, under a file since removed or damaged: a sealed log
// segment in the database directory (non-empty segments stay there after
// they are archived), an active log holding a record that carries a number
// (its records are read for that only here), or a segment in the archive.
// The archive counts when it is the database's own ("_archive" in its
// directory), and for a file of fewer than 8 bytes wherever it is; an
// archive named by HALDEN_ARCHIVE_DIR may be shared with other databases,
// whose numbers are their own, so that a database's first open beside one
// that holds segments starts at 1. Then the open fails with an invalid-data
// error naming the file and what holds the numbers, and says how to
// recover, the file left as it is ("<path> is missing while the sealed log
// segment <segment> exists; refusing to restart the GSN sequence, which
// would repeat numbers handed out before — restore the file from a copy
// of this folder (the folder opens with archiving off)"; "<path> is
// truncated (<n> bytes) while archive segments exist in <folder>; ...
// restore the file, or delete it ONLY if no segment or log holds numbers of
// this database"): restarting would repeat numbers already logged or
// archived, and refusing is simpler than reading every segment for its
// greatest number. (A "_gsn" removed together with every sealed segment and
// log of the database, beside an archive elsewhere, cannot be told from a
// first open.)
// A stored reservation so close to 2^64 that the numbering would wrap (above
// 2^64 - 1 - 2 * 10000) fails the open with an invalid-data error too.
// The file is opened through the file layer's door for a file written in
// place (base/fs.h): a symbolic link (to a missing file, a device or even a
// regular file), a named pipe, a device or a folder refuses the open, naming
// it (and a link's target), and nothing is ever written, created, renamed or
// removed outside the database directory. A file that cannot be opened,
// read or written fails with "cannot read (write) the archive sequence file
// <path>: <cause>", the path being "_gsn.tmp" when the temporary file of the
// first write is what could not be written.
//
// ---- Reservation files ("_gsn", and "_txid" of tx_ids.h) ----------------------
// Integers little-endian:
//    0   8  base     a u64: the first value written into the file (earlier
//                    versions rewrote it in place with every reservation)
//    8  16  slot 0   "HLRV", a u64 value, the CRC-32C of those 12 bytes
//   24  16  slot 1   the same
// The file holds the greatest of the base and of each whole slot whose magic
// and CRC are right (a slot cut short, or bytes that are no slot, count for
// nothing); fewer than 8 bytes hold no value. The first write of a file that
// holds none writes the base, as a whole new file renamed into place
// (`write_first_reservation`); every later one writes the new value into the
// slot that does not hold the current value (slot 0 when the base holds it)
// and flushes it, and only then does the value count. A power cut inside a
// write therefore leaves the value before it in the base or the other slot,
// and the torn slot fails its CRC: the file reads as the old value or the
// new one, never as a mix of their bytes. Files of earlier versions (the
// base alone) read as they did, and bytes past the slots are ignored and
// kept.
//
// The sequencer also carries the size at which a log seals its active file
// into a segment, read from HALDEN_WAL_SEGMENT_BYTES at every open.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fs.h"
#include "storage/wal.h"

namespace halden {

namespace pitr {

// The log size at which the active log is sealed when HALDEN_WAL_SEGMENT_BYTES
// is unset, not parsable or 0.
inline constexpr std::uint64_t kDefaultSegmentBytes = 16777216;

// HALDEN_WAL_SEGMENT_BYTES as an unsigned decimal (optional leading "+", then
// digits only, no overflow); anything else, or 0, gives kDefaultSegmentBytes.
std::uint64_t env_segment_threshold();

// The same rule applied to a given text (what the environment holds).
std::uint64_t parse_segment_threshold(const char* text);

// The current wall-clock time in whole microseconds since 1970-01-01 UTC; 0
// when the clock reads earlier than that.
std::uint64_t now_micros();

// What a reservation file holds (layout above).
struct Reservation {
  std::optional<std::uint64_t> value;  // none: fewer than 8 bytes
  int slot = -1;                       // the slot that holds `value`; -1: the base (or no value)
};

// Reads the reservation of `file` (opened for reading).
Result<Reservation> read_reservation(const fs::File& file);

// Makes `value`, greater than what `held` says the file holds, the file's
// reservation durably: written into the slot that does not hold the current
// value, then flushed (fdatasync). `held` becomes the new value once it is
// flushed. The file holds a value: its first is written by
// `write_first_reservation`.
Status write_reservation(const fs::File& file, Reservation& held, std::uint64_t value);

// The first write of the reservation file `path` when `held` says it holds no
// value (missing, empty, or 1 to 7 bytes): the base is written whole or not
// at all, as a whole-file rewrite (fs::write_file_durable: "<path>.tmp",
// flush, rename, directory flush), so that a power cut leaves the file as it
// was or holding the base, never 1 to 7 bytes of it. A temporary file a cut
// left behind is removed first, whatever it is (a link is removed, never
// what it leads to), and the new one is made without following a link; the
// rename replaces the name itself. `file` is then the new file, open for the
// slot writes that follow. On failure `held` is unchanged, and the error
// names the file that could not be written: "cannot write the <what>
// <path>.tmp: <cause>" when the temporary file could not be made, written or
// flushed, else "... <path>: ...".
Status write_first_reservation(const std::filesystem::path& path, fs::File& file,
                               Reservation& held, std::uint64_t value, std::string_view what);

// A counter file ("_gsn", "_txid") as an open finds it.
struct CounterFile {
  std::filesystem::path path;
  fs::File file;       // not open when the file is missing
  Reservation stored;  // no value: the file is missing or holds fewer than 8 bytes
};

// Opens `name` in `db_dir` through the door for a file written in place
// (fs::open_existing with Access::Write: a link, a pipe, a device or a
// folder refuses, naming it) and reads the value it holds; a missing file
// is not made here (the first reservation writes it whole), so that reading
// changes nothing. A file that cannot be opened or read fails with "cannot
// read the <what> <path>: <cause>".
Result<CounterFile> open_counter_file(const std::filesystem::path& db_dir, const char* name,
                                      std::string_view what);

// A reservation of the counter file written durably: `write_first_reservation`
// for a file that holds no value (its name made durable with it: without that
// a power cut could drop the file and restart the counter below values
// already handed out), else `write_reservation`. A failure names the file
// ("cannot write the <what> <path>: <cause>", as above).
Status write_counter_file(CounterFile& counter, std::uint64_t value, std::string_view what);

}  // namespace pitr

class ArchiveSequencer final : public WalSequencer {
 public:
  static constexpr std::uint64_t kReserveStep = 10000;
  static constexpr const char* kFileName = "_gsn";

  // Opens "_gsn" in `db_dir`, resumes the numbering after the stored
  // reservation (or refuses a file that holds none, as above) and writes a
  // fresh reservation durably (the file made by that write when missing).
  static Result<std::shared_ptr<ArchiveSequencer>> open(const std::filesystem::path& db_dir);

  ArchiveSequencer(const ArchiveSequencer&) = delete;
  ArchiveSequencer& operator=(const ArchiveSequencer&) = delete;

  // The next sequence number with the current wall-clock time. Thread-safe:
  // concurrent callers get distinct numbers. Fails with `Error::Io` when a new
  // reservation cannot be written or flushed; the number taken is then used
  // up and never handed out.
  Result<GsnStamp> next() override;

  // The next number that `next()` would hand out (for the verbose open line).
  std::uint64_t next_number() const noexcept { return next_.load(std::memory_order_acquire); }
  // Every number below this may be handed out; equal to the durable value.
  std::uint64_t reserved() const noexcept { return reserved_.load(std::memory_order_acquire); }
  // Active-log size in bytes at which a `Wal` seals it into a segment.
  std::uint64_t segment_threshold() const noexcept override { return segment_threshold_; }

 private:
  ArchiveSequencer(pitr::CounterFile counter, std::uint64_t next, std::uint64_t reserved,
                   std::uint64_t threshold)
      : next_(next),
        reserved_(reserved),
        counter_(std::move(counter)),
        segment_threshold_(threshold) {}

  std::atomic<std::uint64_t> next_;
  std::atomic<std::uint64_t> reserved_;
  std::mutex file_mu_;  // guards the writes of counter_
  pitr::CounterFile counter_;
  const std::uint64_t segment_threshold_;
};

}  // namespace halden
