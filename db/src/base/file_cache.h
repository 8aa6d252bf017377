// The cache of open files: the files of a data folder that the engine writes
// for as long as a collection is open (its write-ahead log, its record file)
// hold a descriptor only while the cache keeps them open, so the descriptors
// the engine holds stay bounded however many collections are open.
//
// ---- The bound ----------------------------------------------------------------
//
// Process-wide, over every handle, and decided once, at the first use of
// the bound (the first file the cache takes, which is the first open of a
// collection's log or record file by any handle). At that moment the
// process raises its soft limit of descriptors (RLIMIT_NOFILE) toward its
// hard limit, up to 65,536 (never lowering it), as servers and language
// runtimes do at start, so that a desktop user with a few hundred or a few
// thousand collections keeps every file open. The bound is then
// HALDEN_MAX_OPEN_FILES when it is set to a whole number of at least 1, else
// a quarter of the soft limit so raised, at least 16 and at most 16,384 (a
// hard limit of 1,024 gives 256; one of 65,536 or more gives 16,384; 256
// when the limit is unlimited or cannot be read). A limit changed later by
// the process does not move the bound. Files in use at the moment (pinned,
// or being opened) may take the cache past the bound: it never waits for a
// descriptor to come free.
//
// ---- Use ---------------------------------------------------------------------------
//
// The owner opens its file through the door (base/fs.h) and hands it to
// `CachedFile::adopt`, which records what the file is (device and inode).
// Every use goes through a `Pin` taken by `use()`: while a pin lives the
// descriptor stays open, so a write, a read or a flush in progress never
// loses it. When the file is needed again after the cache has closed it, it
// is reopened through the door (`open_existing` with the access it was
// adopted for, so the kind is judged again and a symbolic link refuses a
// writer) and must be the same file as before: one removed, or replaced by
// another file behind the engine's back, refuses the use, naming it:
//   cannot reopen <what> <path>: it was removed since it was opened
//   cannot reopen <what> <path>: another file has taken its place since it was opened
// Nothing is created on a reopen.
//
// Closing first the least recently used: when a file is opened (adopted or
// reopened) and the cache holds as many open files as its bound, it closes
// the one whose last use lies furthest back, among those not in use.
//
// ---- Flushes and closing --------------------------------------------------------
//
// A pin that wrote (or cut) the file says so (`Pin::wrote`) before it goes.
// The cache closes a file with writes not yet flushed only after flushing
// it itself (fsync or fdatasync, as adopted), on the thread that needs the
// descriptor, holding no lock across the flush; a use of that file waits for
// the close to end. This is the safe form on Linux: an fsync on a new
// descriptor of the same inode does write the pages written through an
// earlier, closed one, but a write-back error that happened while no
// descriptor was open may never be reported to it (the error is reported
// once, to whichever descriptor asks first, and is gone with the inode when
// the kernel drops it from memory). A flush before the close is the one that
// learns of the error, and it is kept: every later `use` and `sync` of the
// file fails with it ("an earlier flush of <path> failed: <cause>; reopen
// it"), so that nothing is acknowledged as durable on top of writes the disk
// may have dropped, and the owner treats it as its own failed flush.
//
// `sync` flushes every write made through pins before the call: through the
// open descriptor, or, when the cache has closed the file since, by nothing
// at all, since that close flushed it (or kept its failure, returned here).
// So a flush never needs a descriptor that is not already open, and a batch
// written cannot fail to be flushed for want of one.
//
// ---- Kept open --------------------------------------------------------------------
//
// `keep_open` takes a file out of the cache for good, for a file whose name
// is about to pass to another file (a rename over it, or of it) while it is
// still read or written: reopened at once when the cache has closed it, it
// then holds its descriptor until the `CachedFile` goes, is never closed to
// make room and never reopened by its path, and no longer counts toward the
// bound (like a pinned file, it may take the descriptors past it).
//
// ---- Threads -------------------------------------------------------------------------
//
// Any thread may use, flush and pin a file. Taking a pin of an open file
// costs two atomic operations and takes no lock; a reopen or a close takes
// the file's own mutex and, briefly, the cache's. A pin must not outlive its
// `CachedFile`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace halden::fs {

// The bound on open files of the cache (see above).
std::size_t max_open_files();
// How many descriptors an open of a data folder may keep from the checks of
// its collections' files to the recoveries that read them (fs::LookOnce::
// hand_on), outside the cache: half the soft limit of descriptors, as raised
// with the bound above, at least 16 and at most 32,768 (512 when the limit
// is unlimited or cannot be read). With the cache's quarter, a quarter of the
// limit stays for the rest of the process. Read once, at the first call.
std::size_t max_carried_files();
// Sets the bound for the rest of the process, over the environment and the
// limit (0: back to them), and returns the one set before (0: none). For
// tests that make the cache close files all the time.
std::size_t set_max_open_files_for_testing(std::size_t bound);
// The descriptors the cache holds now (files open, pinned or not).
std::size_t cached_open_files();

class CachedFile {
 public:
  // The file's state, shared with the cache (internal).
  struct State;

  // Keeps the descriptor open while it lives. Movable, not copyable.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
    Pin& operator=(Pin&& o) noexcept;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin() { release(); }

    const File& file() const noexcept;
    const File& operator*() const noexcept { return file(); }
    const File* operator->() const noexcept { return &file(); }
    // Says that the file was written or cut through this pin since the last
    // flush: a close by the cache flushes it first. Call after the write.
    void wrote() const noexcept;
    // Flushes the file through this pin's descriptor; what it covers counts
    // as flushed.
    Status sync(SyncMode mode) const;
    void release() noexcept;

   private:
    friend class CachedFile;
    explicit Pin(State* state) : state_(state) {}
    State* state_ = nullptr;
  };

  // Takes `file`, opened through the door at `path` for `access`, into the
  // cache. `what` names the file in the errors of a reopen ("the
  // write-ahead log"); `flush` is how the cache flushes the file before it
  // closes it with writes not yet flushed. Fails, naming the file, when its
  // identity cannot be read.
  static Result<std::unique_ptr<CachedFile>> adopt(File file, std::filesystem::path path,
                                                   Access access, std::string what,
                                                   SyncMode flush);
  ~CachedFile();
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // The file, open while the pin lives: reopened through the door when the
  // cache has closed it (refused, naming it, when it is no longer the file
  // adopted), or the failure of the flush its close made.
  Result<Pin> use() const;
  // Flushes every write made through pins so far (see above).
  Status sync(SyncMode mode) const;
  // Takes the file out of the cache for good (see "Kept open"); fails as
  // `use` does when the file cannot be reopened. Call while its path still
  // names it.
  Status keep_open() const;

  const std::filesystem::path& path() const noexcept;
  // Whether the file holds a descriptor now.
  bool is_open() const noexcept;
  // Whether a flush made by the cache's close failed (`use` and `sync`
  // then fail with it).
  bool flush_lost() const noexcept;

 private:
  explicit CachedFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace halden::fs
