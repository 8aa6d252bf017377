#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace halden::fs {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::open(const stdfs::path& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::IoFromErrno());
  return File(fd);
}

Status File::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return fail(Error::IoFromErrno());
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(Error::IoFromErrno());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> File::pread(std::uint8_t* buf, std::size_t n, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::IoFromErrno());
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

Status File::pread_exact(std::uint8_t* buf, std::size_t n, std::uint64_t offset) const {
  std::size_t got = HALDEN_TRY(pread(buf, n, offset));
  if (got != n) return fail(Error::Io(IoKind::UnexpectedEof, "failed to fill whole buffer"));
  return {};
}

Status File::pwrite_all(ByteView data, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::IoFromErrno());
    }
    if (r == 0) return fail(Error::Io(EIO));  // no progress: never spin
    done += static_cast<std::size_t>(r);
  }
  return {};
}

Status File::write_all(ByteView data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::write(fd_, data.data() + done, data.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::IoFromErrno());
    }
    if (r == 0) return fail(Error::Io(EIO));  // no progress: never spin
    done += static_cast<std::size_t>(r);
  }
  return {};
}

Status File::truncate(std::uint64_t size) const {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::IoFromErrno());
  return {};
}

Status File::fsync() const {
  if (::fsync(fd_) != 0) return fail(Error::IoFromErrno());
  return {};
}

Status File::fdatasync() const {
  if (::fdatasync(fd_) != 0) return fail(Error::IoFromErrno());
  return {};
}

Status sync_dir(const stdfs::path& dir) {
  File d = HALDEN_TRY(File::open(dir.empty() ? stdfs::path(".") : dir, O_RDONLY | O_DIRECTORY));
  return d.fsync();
}

Result<Bytes> read_file(const stdfs::path& path) {
  File f = HALDEN_TRY(File::open(path, O_RDONLY));
  std::uint64_t size = HALDEN_TRY(f.size());
  Bytes out(size);
  std::size_t got = HALDEN_TRY(f.pread(out.data(), out.size(), 0));
  out.resize(got);
  // A file that grew while being read: read the rest too.
  std::uint8_t chunk[65536];
  for (;;) {
    std::size_t n = HALDEN_TRY(f.pread(chunk, sizeof chunk, out.size()));
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

stdfs::path temp_sibling(const stdfs::path& path) {
  stdfs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

namespace {

Status write_via_temp(const stdfs::path& path, ByteView data, const stdfs::path& tmp_in,
                      bool sync_directory) {
  const stdfs::path tmp = tmp_in.empty() ? temp_sibling(path) : tmp_in;
  auto attempt = [&]() -> Status {
    File f = HALDEN_TRY(File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    HALDEN_CHECK(f.write_all(data));
    HALDEN_CHECK(f.fsync());
    HALDEN_CHECK(f.close());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::IoFromErrno());
    return {};
  };
  Status st = attempt();
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (sync_directory) return sync_dir(path.parent_path());
  return {};
}

}  // namespace

Status write_file_durable(const stdfs::path& path, ByteView data, const stdfs::path& tmp) {
  return write_via_temp(path, data, tmp, true);
}

Status write_file_atomic(const stdfs::path& path, ByteView data, const stdfs::path& tmp) {
  return write_via_temp(path, data, tmp, false);
}

Result<bool> exists(const stdfs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(Error::IoFromErrno());
}

Status remove_if_exists(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::IoFromErrno());
  return {};
}

}  // namespace halden::fs
