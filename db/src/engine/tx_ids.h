// Transaction ids that never repeat across opens of a database.
//
// A transaction's records reach the collections' logs before its commit is
// marked, and a record whose transaction never got its mark can stay in a
// sealed log segment (and in the archive) for good. Were ids to restart with
// every open, a later run could commit the same id and its mark would make
// recovery apply the old, never-committed records. `TxIdCounter` therefore
// hands out ids that keep increasing across opens and crashes.
//
// Durable reservation, the file "_txid" in the database directory, in the
// layout of a reservation file (pitr.h: the value the file was created with,
// then two checksummed slots written in turn, so that a power cut inside a
// write leaves the value before it or the new one). Every id handed out to a
// commit's records is below the stored value, which is raised (and flushed)
// before such an id is used, in blocks of `kReserveStep`; the next open
// resumes at the stored value. A fresh database starts at 1.
//
// What the open does when the file holds no value:
// - Missing: the file is made by the first transaction of a database, so a
//   database where none ever ran has none (and neither has one made before
//   the file existed). The ids start above every id of the commit log, and
//   the open that empties that log first makes the floor durable
//   (`keep_floor`, below). Once a clean close has emptied the commit log, no
//   file of the folder holds the highest id handed out: a "_txid" removed
//   by hand then cannot be told from a database where no transaction ran,
//   and the ids start at 1 again.
// - Fewer than 8 bytes (empty too): a file was made, so ids may have been
//   handed out under it. In a folder that holds anything else (a "data"
//   folder: any entry besides "_txid" and "_txid.tmp") the open fails with
//   an invalid-data error naming it and saying how to recover ("<path> is
//   truncated (<n> bytes) in a folder that holds data; refusing to restart
//   the transaction ids, which would repeat ids handed out before —
//   restore the file, or delete it ONLY if no transaction has ever run in
//   this folder"), every file left as it is. In a folder that holds nothing
//   else it is the first write of an earlier version (which wrote the base
//   in place) cut short by a crash, before any id was handed out: the ids
//   start at 1 (or above the commit log's) and the first reservation writes
//   over it. This version writes the base whole or not at all
//   (pitr::write_first_reservation: a temporary file renamed into place),
//   so no crash leaves such a file.
// - A symbolic link (to a missing file, a device, even a regular file), a
//   named pipe, a device or a folder: the file is written in place, so the
//   open refuses it through the file layer's door, naming it (and a link's
//   target); nothing outside the directory is ever written, created,
//   renamed or removed.
// A file that cannot be opened or read fails the open ("cannot read the
// transaction id file <path>: <cause>"), and one that cannot be written
// fails the reservation ("cannot write the transaction id file <path>:
// <cause>"); a first reservation that fails before its rename leaves no
// file.
//
// The open only reads the file: the first `reserve` of a session creates it
// when missing and writes the first reservation, so that an open (of a
// database that is then refused, or that begins no transaction) changes no
// file. One exception: an open that goes on and empties a commit log whose
// ids are not below the stored value (a file missing, torn, or left behind
// by a restore) first makes its floor durable (`keep_floor`), as the log
// held the only record of those ids.
//
// `next` never fails: it only takes a number. `reserve` makes an id safe to
// log: the commit calls it before anything of the transaction is written, and
// fails when the reservation cannot be made durable. `begin_transaction`
// calls it too, as it hands the id out, so that an id a caller holds is not
// handed out again after a reopen.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/fs.h"
#include "engine/pitr.h"

namespace halden {

class TxIdCounter {
 public:
  static constexpr std::uint64_t kReserveStep = 1 << 16;
  static constexpr const char* kFileName = "_txid";

  // Reads "_txid" in `db_dir` (missing: none; fewer than 8 bytes beside
  // data: refused, above); `floor` is the first id a database without the
  // file may use.
  static Result<std::unique_ptr<TxIdCounter>> open(const std::filesystem::path& db_dir,
                                                   std::uint64_t floor);

  TxIdCounter(const TxIdCounter&) = delete;
  TxIdCounter& operator=(const TxIdCounter&) = delete;

  // Takes the next id.
  std::uint64_t next() noexcept { return next_.fetch_add(1, std::memory_order_acq_rel); }
  // Makes `id` (one `next` gave) safe to write to a log: the stored value is
  // above it when this succeeds. `Error::Io` when a new reservation cannot
  // be written and flushed.
  Status reserve(std::uint64_t id);

  // Makes the id this open resumes at durable when the stored value is
  // below it (the floor came from the commit log): called before that log is
  // emptied. Writes nothing when the stored value already covers the floor.
  Status keep_floor();

  std::uint64_t reserved() const noexcept { return reserved_.load(std::memory_order_acquire); }

 private:
  TxIdCounter(pitr::CounterFile counter, std::uint64_t next, bool stored_covers)
      : next_(next),
        reserved_(next),
        start_(next),
        stored_covers_(stored_covers),
        counter_(std::move(counter)) {}

  std::atomic<std::uint64_t> next_;
  std::atomic<std::uint64_t> reserved_;
  const std::uint64_t start_;  // the first id of this open
  const bool stored_covers_;   // the stored value was the first id (not below the floor)
  std::mutex file_mu_;  // one reservation write at a time; guards the file below
  // "_txid": its file is not open until the first reservation when it was
  // missing; `stored` is what it holds.
  pitr::CounterFile counter_;
};

}  // namespace halden
