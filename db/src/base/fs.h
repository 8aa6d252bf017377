// The file seam: every file operation of the engine that changes what is on
// disk, and the reads of an open file, behind one small interface, and the
// helpers built on it.
//
// ---- The interface ------------------------------------------------------------
//
// `FileSystem` has the operations that change the disk: open (creating or
// cutting a file), positional write, truncate, flush (fsync or fdatasync),
// rename, remove, make a directory and flush a directory, and one read: the
// positional read of a file it opened. `File` routes its writes, cuts,
// flushes and reads (`pread`, `pread_exact`) to the file system that opened
// it; the free functions below (`rename`, `remove`, `sync_dir`, the durable
// writer, the directory helper) go to the installed one. The read's default
// reads the real descriptor, and an implementation overrides it only to fail
// reads (a test's disk that fails them). The other reads (`read_file`,
// `exists`, directory listings) and memory maps use the real descriptors and
// paths directly: every implementation keeps the real files equal to what the
// page cache would hold, so a reader sees what a real machine would show.
//
// `RealFileSystem` is the default and makes the system calls. With it
// installed a `File` carries no seam pointer and calls the kernel directly
// (its reads as well), so production pays nothing for the seam.
// `UseFileSystem` installs another one for its lifetime (process-wide: tests
// install it before opening anything and remove it after closing everything).
//
// ---- Other implementations ------------------------------------------------------
//
// Tests install their own through the seam: the power-cut file system of the
// test support library (db/tests/support/fs_power_cut.h) and one that fails
// chosen operations, reads included (db/tests/failing_fs.h). Nothing in the
// engine names them.
//
// ---- Durability rules the helpers implement ------------------------------------
//
// A whole-file rewrite (`write_file_durable`) writes "<target>.tmp", flushes
// it, renames it over the target and flushes the directory; a failure at any
// step, the directory flush included, is the rewrite's error (the temporary
// file, once opened, is removed when the rename has not happened; what stands
// in its place when it cannot be opened, a folder say, is left as it is). A directory the engine
// creates (`create_directories`) has its parent flushed after it is made,
// before the call returns, so nothing written inside it can be acknowledged
// while its name may still vanish. All calls retry on EINTR and loop over
// short reads and writes; a write that makes no progress fails with EIO;
// failures are `Error::Io` with the operating system's text; those of the
// durable writer and of the side files name the file of the failed step
// ("cannot create /db/c.btree.tmp: Permission denied (os error 13)").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/function_ref.h"

namespace halden::fs {

namespace stdfs = std::filesystem;

class FileSystem;

// fsync (data and metadata) or fdatasync (data and the size of a grown file).
enum class SyncMode : std::uint8_t { Full, Data };
// Whether a rename may replace an existing target.
enum class Replace : std::uint8_t { Yes, No };

// An owned file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  // Adopts a descriptor of the real file system.
  explicit File(int fd) : fd_(fd) {}
  // Adopts a descriptor opened by `seam`, which keeps `tag` to know the file.
  File(int fd, FileSystem* seam, std::uint64_t tag) : fd_(fd), seam_(seam), tag_(tag) {}
  File(File&& o) noexcept : fd_(o.fd_), seam_(o.seam_), tag_(o.tag_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens through the installed file system; open(2) flags, O_CLOEXEC added.
  // New files get mode 0666 less the process umask unless `mode` says otherwise.
  static Result<File> open(const stdfs::path& path, int flags, int mode = 0666);

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // The seam that opened the file (nullptr: the real file system) and its tag.
  FileSystem* seam() const noexcept { return seam_; }
  std::uint64_t tag() const noexcept { return tag_; }
  Status close();
  // A second descriptor of the same open file, known to the same seam.
  Result<File> duplicate() const;

  Result<std::uint64_t> size() const;
  // Reads up to n bytes at offset; fewer only at end of file.
  Result<std::size_t> pread(std::uint8_t* buf, std::size_t n, std::uint64_t offset) const;
  // Reads exactly n bytes at offset, or fails with an UnexpectedEof I/O error
  // "failed to fill whole buffer".
  Status pread_exact(std::uint8_t* buf, std::size_t n, std::uint64_t offset) const;
  // Asks the kernel to start reading [offset, offset + n) into the OS cache
  // without waiting (n 0: to the end of the file), so that reads of several
  // places asked for in a row are served by the device together. Only a hint.
  void prefetch(std::uint64_t offset, std::uint64_t n) const noexcept;
  Status pwrite_all(ByteView data, std::uint64_t offset) const;
  // Writes the parts one after the other from `offset` (one gathering write
  // call where the parts fit one).
  Status pwrite_all(std::span<const ByteView> parts, std::uint64_t offset) const;
  Status pwrite_all(std::initializer_list<ByteView> parts, std::uint64_t offset) const {
    return pwrite_all(std::span<const ByteView>(parts.begin(), parts.size()), offset);
  }
  // Writes all bytes at the current position and moves it past them.
  Status write_all(ByteView data) const;
  Status truncate(std::uint64_t size) const;
  Status fsync() const;
  Status fdatasync() const;

 private:
  int fd_ = -1;
  FileSystem* seam_ = nullptr;
  std::uint64_t tag_ = 0;
};

// The operations that change the disk. Implementations must be thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<File> open(const stdfs::path& path, int flags, int mode) = 0;
  // Writes every byte of `parts`, in order, from `offset`.
  virtual Status write(const File& file, std::span<const ByteView> parts,
                       std::uint64_t offset) = 0;
  virtual Status truncate(const File& file, std::uint64_t size) = 0;
  virtual Status sync(const File& file, SyncMode mode) = 0;
  // Fails with EEXIST (os error) when `replace` is No and `to` exists.
  virtual Status rename(const stdfs::path& from, const stdfs::path& to, Replace replace) = 0;
  // Removes a file or an empty directory.
  virtual Status remove(const stdfs::path& path) = 0;
  // Makes one directory (mode 0777 less the umask); EEXIST when it exists.
  virtual Status make_dir(const stdfs::path& path) = 0;
  virtual Status sync_dir(const stdfs::path& dir) = 0;
  // Reads up to n bytes of `file` (one it opened) at offset; fewer only at
  // end of file. The default reads the real descriptor.
  virtual Result<std::size_t> read(const File& file, std::uint8_t* buf, std::size_t n,
                                   std::uint64_t offset);
};

// The system calls, with the retry and progress rules above.
class RealFileSystem final : public FileSystem {
 public:
  static RealFileSystem& instance();

  Result<File> open(const stdfs::path& path, int flags, int mode) override;
  Status write(const File& file, std::span<const ByteView> parts, std::uint64_t offset) override;
  Status truncate(const File& file, std::uint64_t size) override;
  Status sync(const File& file, SyncMode mode) override;
  Status rename(const stdfs::path& from, const stdfs::path& to, Replace replace) override;
  Status remove(const stdfs::path& path) override;
  Status make_dir(const stdfs::path& path) override;
  Status sync_dir(const stdfs::path& dir) override;
};

// The installed file system (the real one unless a `UseFileSystem` is alive).
FileSystem& file_system();

// Installs `fs` for its lifetime and puts the previous one back afterwards.
class UseFileSystem {
 public:
  explicit UseFileSystem(FileSystem& fs);
  ~UseFileSystem();
  UseFileSystem(const UseFileSystem&) = delete;
  UseFileSystem& operator=(const UseFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// ---- helpers on the installed file system ----

Status rename(const stdfs::path& from, const stdfs::path& to, Replace replace = Replace::Yes);
Status remove(const stdfs::path& path);
// remove(), ignoring a missing file.
Status remove_if_exists(const stdfs::path& path);
// Flushes a directory's entries to stable storage ("." for an empty path).
Status sync_dir(const stdfs::path& dir);
// Makes `dir` and its missing parents, flushing the parent of every directory
// made before returning. Succeeds at once when `dir` exists.
Status create_directories(const stdfs::path& dir);
// Writes a whole file durably: "<path>.tmp", flush, rename over `path`,
// directory flush. On failure the target is left as it was, or (when only the
// directory flush failed) already replaced but perhaps not durably.
Status write_file_durable(const stdfs::path& path, ByteView data);
// The same for a file whose bytes are produced piece by piece, so that a large
// file never sits in memory whole: `fill` hands each piece, in order, to the
// `put` it is given, which writes it at once. An error from `put` or from
// `fill` fails the rewrite as a failed write would (the target stays as it
// was).
using PutBytes = std::function<Status(ByteView)>;
// `before_rename`, when given, runs once the temporary file is flushed and
// before the rename: a step that must be durable before the new content can
// replace the old (its failure fails the rewrite, the target left as it was).
Status write_file_durable(const stdfs::path& path,
                          const std::function<Status(const PutBytes& put)>& fill,
                          const std::function<Status()>& before_rename = {});
Status write_file_durable(const stdfs::path& path, ByteView data,
                          const std::function<Status()>& before_rename);
// Side files: what an open gives up is kept under the first free name
// "<path><tag><n>" (n = 0, 1, ...), never destroyed.
// `rename_aside` renames `path` itself there; `copy_aside` copies `len` bytes
// of `from`, starting at `offset`, into a new file there, flushes it and the
// directory, and only then returns (a failure removes the partial copy).
// Both return the name taken.
Result<stdfs::path> rename_aside(const stdfs::path& path, std::string_view tag);
Result<stdfs::path> copy_aside(const stdfs::path& path, std::string_view tag, const File& from,
                               std::uint64_t offset, std::uint64_t len);
// The same for bytes held in memory.
Result<stdfs::path> copy_aside(const stdfs::path& path, std::string_view tag, ByteView data);
// Whether the durable writer could remove a stale temporary at `tmp`, judged
// without removing it: a folder that holds anything refuses as the writer
// would ("cannot remove the stale temporary file <tmp>: Directory not empty
// (os error 39)"); anything else, or nothing, passes.
Status check_stale(const stdfs::path& tmp);
// The temporary name of the durable writer: the target's name followed by ".tmp".
stdfs::path temp_sibling(const stdfs::path& path);
// The directory that holds `path` ("." for a bare name).
stdfs::path parent_dir(const stdfs::path& path);
// A failure of the system or a short read on `path`, as an error that names
// the file: `Error::Io` "<doing> <path>: <cause>" ("cannot read the commit
// log /db/_tx_commit_log: Is a directory (os error 21)"). An error the engine
// raised with a message of its own (damaged data, a refusal) comes back as
// it is.
Error file_error(std::string_view doing, const stdfs::path& path, Error cause);

// ---- the door: the files of a data folder ------------------------------------------
//
// Every file of a data folder (and of an archive folder) is opened, created,
// read and replaced through the calls of this section, so that one set of
// rules holds for all of them. A data folder is outside input: what stands
// under a name may be anything.
//
// - Read (`Access::Read`): a regular file, or a symbolic link to one, is read
//   as that file. A link to a missing file, a named pipe, a socket, a device
//   or a folder refuses, naming the file (and, for a link, its target), before
//   the caller writes anything. The kind is judged before the open (stat) and
//   again on the descriptor (fstat), and the open itself never waits nor acts
//   on a device (O_NONBLOCK, O_NOCTTY): a pipe swapped in between is refused,
//   never waited on.
// - Write in place (`Access::Write`): the same, and the name must not be a
//   link at all: the engine never writes through a link, so a link refuses,
//   naming it and its target. The open does not follow a link at the last
//   component (O_NOFOLLOW), so one swapped in after the check fails the open.
//   Nor may the file have a second name (a hard link: more than one link,
//   judged before the open and again on the descriptor): a write in place
//   would change what that name shows too, so it refuses, naming the file
//   and saying to open a real copy of the folder (`cp -a`, not `cp -al`).
// - Create: a missing file is created exclusively and without following a
//   link (O_CREAT | O_EXCL | O_NOFOLLOW): a link standing in its place, even
//   one to a missing file, is never followed, so nothing is made outside the
//   folder.
// - Whole-file rewrite (`write_file_durable`): a stale temporary is removed
//   first, whatever it is (a file, a link, a pipe, an empty folder; a folder
//   that holds anything refuses, naming it), the new temporary is created as
//   above, and the rename replaces the name itself: a target that is a link
//   is replaced by the new file, and the file it led to is never written,
//   renamed over or removed.
// - Every refusal names its file: "<doing> <path>: <cause>", with
//   " (a link to <target>)" after the path of a link. An open for writing
//   that fails says so: "cannot read the write-ahead log" becomes
//   "cannot open the write-ahead log <path> for writing: <cause>".
//
// Opens and creates go through the installed file system, so a test's disk
// sees them; the kind checks read the real paths.

// What the caller will do with a file: only read it, or write it in place.
enum class Access : std::uint8_t { Read, Write };

// Opens the existing file `path`; nullopt when no file of that name exists
// (neither a file nor a link). Refuses, naming the file, whatever the rules
// above refuse; `doing` begins every error ("cannot read the commit log").
Result<std::optional<File>> open_existing(const stdfs::path& path, Access access,
                                          std::string_view doing);
// Creates `path`, which must not exist, open for reading and writing (mode
// 0666 less the umask unless `mode` says otherwise). A name taken meanwhile
// fails with EEXIST, named.
Result<File> create_new(const stdfs::path& path, std::string_view doing, int mode = 0666);
// `open_existing(path, Access::Write)`, or `create_new` when the name is free
// (and `open_existing` again when another creates it in between).
Result<File> open_or_create(const stdfs::path& path, std::string_view doing);
// Reads the whole existing file `path` through `open_existing`; nullopt when
// it does not exist.
Result<std::optional<Bytes>> read_existing(const stdfs::path& path, std::string_view doing);
// Calls `use` with the existing file `path`, opened as `open_existing` opens
// it, without handing the file out: within a `LookOnce` the descriptor kept
// is lent (no second one is made), otherwise the file is closed once `use`
// returns. Whether the file exists; a failure of `use` is passed on.
Result<bool> with_existing(const stdfs::path& path, Access access, std::string_view doing,
                           FunctionRef<Status(const File&)> use);
// Judges `path` as `open_existing` would, and opens it to learn that it can be
// opened (for writing too with `Access::Write`), then closes it: nothing is
// created, cut or written. Whether the file exists. This is how an open checks
// every file it will use before the first write of its recovery.
Result<bool> check_existing(const stdfs::path& path, Access access, std::string_view doing);
// One look per file: while a `LookOnce` lives on a thread, every file that
// `check_existing` or `open_existing` opens there (or finds missing) is kept,
// open, and a later `open_existing` or `check_existing` of the same name on
// that thread, for the same access or a lesser one, is answered from it (a
// second descriptor of the file kept, or "missing") without judging or
// opening the name again. So an open that checks every file before its first
// write reads each through the descriptor its check opened: one look, and
// what was judged is what is read. A small file that `read_existing` reads
// again there is answered from what its first read found, until a writer
// opens the name through this layer or the layer changes it. A change this layer makes to a name on
// any thread while it is kept (created, cut, renamed to or from, removed)
// forgets it, so nothing stale is handed out. Scopes on one thread nest: an
// inner one shares what the outer ones keep, closes the files it opened when
// it ends, and leaves the names it found missing known to the outer ones. So
// an outer scope over the open of many collections, each opened inside a
// scope of its own, holds the descriptors of one collection at a time and
// looks up a missing name once. The outermost scope closes the rest.
// A nested scope may hand its files on (`hand_on`): they stay kept, for the
// scopes of the thread that follow, until the `Carried` it returns is
// dropped. So the check of a collection's files before an open's first write
// and the collection's recovery after it look at each file once, the caller
// deciding how many descriptors it carries between the two.
class LookOnce {
 public:
  // Files handed on by a scope; dropping it closes those still kept.
  class Carried {
   public:
    Carried() = default;
    Carried(Carried&& o) noexcept;
    Carried& operator=(Carried&& o) noexcept;
    Carried(const Carried&) = delete;
    Carried& operator=(const Carried&) = delete;
    ~Carried();
    // How many descriptors it holds (at most).
    std::size_t size() const { return files_.size(); }

   private:
    friend class LookOnce;
    void release() noexcept;
    // Each file by its name and the serial number it was kept under, so
    // that a file kept again under the name since is left alone.
    std::vector<std::pair<std::string, std::uint64_t>> files_;
  };

  LookOnce();
  ~LookOnce();
  LookOnce(const LookOnce&) = delete;
  LookOnce& operator=(const LookOnce&) = delete;
  // The files this scope opened are not closed when it ends: they stay kept
  // (a change to a name still forgets it) until the result is dropped. The
  // outermost scope hands on nothing: it closes every file at its end.
  Carried hand_on();
  // For the outermost scope (the thread's outermost, whichever is called):
  // `names` are every entry the folder `dir` held when it was listed, just
  // now, each with whether it was a regular file (no link). Until the
  // outermost scope ends, a name in `dir` not among them is answered as
  // missing without a look (as a name found missing is), and one listed as a
  // regular file is opened without a look first (never through a link; the
  // opened file is still judged, and anything else found looked at as
  // always), unless this layer has made, cut, renamed or removed the name
  // since. So an open that lists its folder once does not look up, one by
  // one, the many optional files of each collection that are not there.
  void know_listing(const std::filesystem::path& dir,
                    std::vector<std::pair<std::string, bool>> names);

 private:
  bool outermost_;
};
// Reads the whole of `file` (opened through the door, at `path`) from its
// start; a fault names the file: "<doing> <path>: <cause>".
Result<Bytes> read_opened(const File& file, const stdfs::path& path, std::string_view doing);
// Creates `path` as `create_new` does, after removing what stands under the
// name, whatever it is (a file, a link, never what it leads to, a pipe, an
// empty folder; a folder that holds anything refuses, naming it): for a name
// that no live file may hold (a fresh number, say), where anything found is
// left over from before.
Result<File> create_fresh(const stdfs::path& path, std::string_view doing);
// `path` as refusals name it: the path, and for a symbolic link
// " (a link to <target>)".
std::string named_path(const stdfs::path& path);
// The refusal of a name that holds no regular file (`mode` from stat):
// "<doing> <named>: a named pipe, not a regular file"; a folder is
// "<doing> <named>: Is a directory (os error 21)".
Error not_a_regular_file(std::string_view doing, const stdfs::path& path, unsigned int mode);

// ---- the door: folders ----
//
// A folder the engine makes and writes in, inside the data folder (`_blobs`
// and its bucket folders, `_fts`, `_archive` where it is the default, its
// `segments`), must be a real folder: a symbolic link there (even one to a
// folder) would lead the writes outside the data folder, and anything else
// (a file, a pipe) is no folder. An archive folder the user names is theirs
// and may be reached through a link, but must lead to a folder.

// Whether a link at the folder's own name is followed.
enum class FolderLink : std::uint8_t { Refuse, Follow };

// Whether the folder `dir` exists (false: nothing under the name, nor a
// link). Refuses, naming it, a name that holds no folder:
// "<doing> <named>: Not a directory (os error 20)" for a file, "...: a named
// pipe, not a folder" (a socket, a device), and with `FolderLink::Refuse`
// "<doing> <dir> (a link to <target>): a symbolic link, not a folder made
// by the engine"; a followed link to nothing is "...: No such file or
// directory (os error 2)".
Result<bool> check_folder(const stdfs::path& dir, std::string_view doing,
                          FolderLink link = FolderLink::Refuse);
// Makes the folder `dir` when missing (its parent must exist; the parent is
// flushed before the call returns), after `check_folder` with
// `FolderLink::Refuse`: an existing real folder is taken as it is.
Status create_folder(const stdfs::path& dir, std::string_view doing);

// ---- reads (real paths) ----

// Reads a whole file, for tests and tools: the engine reads the files of a
// data folder through `read_existing` (a check in the tests keeps it so).
Result<Bytes> read_file(const stdfs::path& path);
// `File::prefetch` of the whole file at `path`, opened as `open_existing`
// opens it for reading (so never waiting, and never a device); one that
// cannot be opened is passed over (only a hint).
void prefetch_file(const stdfs::path& path) noexcept;
// exists(), without throwing; errors other than "not found" are returned.
Result<bool> exists(const stdfs::path& path);

}  // namespace halden::fs
