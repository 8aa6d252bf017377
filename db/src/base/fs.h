// File helpers shared by every module that writes files that must survive.
//
// Durability rule: a whole-file rewrite writes a sibling temporary file,
// flushes it, renames it over the target and flushes the directory. Flushes are
// fsync/fdatasync. All functions retry on EINTR and loop over short reads and
// writes; failures are `Error::Io` with the operating system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace halden::fs {

namespace stdfs = std::filesystem;

// An owned file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // open(2) with O_CLOEXEC added.
  // New files get mode 0666 less the process umask unless `mode` says otherwise.
  static Result<File> open(const stdfs::path& path, int flags, int mode = 0666);

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  Status close();

  Result<std::uint64_t> size() const;
  // Reads up to n bytes at offset; fewer only at end of file.
  Result<std::size_t> pread(std::uint8_t* buf, std::size_t n, std::uint64_t offset) const;
  // Reads exactly n bytes at offset, or fails with an UnexpectedEof I/O error
  // "failed to fill whole buffer".
  Status pread_exact(std::uint8_t* buf, std::size_t n, std::uint64_t offset) const;
  Status pwrite_all(ByteView data, std::uint64_t offset) const;
  // Writes all bytes at the current position.
  Status write_all(ByteView data) const;
  Status truncate(std::uint64_t size) const;
  Status fsync() const;
  Status fdatasync() const;

 private:
  int fd_ = -1;
};

// Flushes a directory's entries to stable storage.
Status sync_dir(const stdfs::path& dir);
// Reads a whole file.
Result<Bytes> read_file(const stdfs::path& path);
// Writes a whole file durably: the temporary file `tmp` (default: the target's
// name followed by ".tmp"), flush, rename over `path`, directory flush. On
// failure the temporary file is removed and the target is left as it was.
Status write_file_durable(const stdfs::path& path, ByteView data, const stdfs::path& tmp = {});
// Same, without the directory flush (for caches that may be rebuilt).
Status write_file_atomic(const stdfs::path& path, ByteView data, const stdfs::path& tmp = {});
// The target's name followed by ".tmp".
stdfs::path temp_sibling(const stdfs::path& path);
// exists(), without throwing; errors other than "not found" are returned.
Result<bool> exists(const stdfs::path& path);
// remove(), ignoring a missing file.
Status remove_if_exists(const stdfs::path& path);

}  // namespace halden::fs
