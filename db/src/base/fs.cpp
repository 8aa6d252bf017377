#include "base/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halden::fs {

namespace {

std::atomic<FileSystem*> g_installed{nullptr};

// pwrite(2) of one part, pwritev(2) of several, until every byte is written.
// The vectors go out in runs of up to IOV_MAX from an array on the stack, so
// a write of thousands of parts allocates nothing.
Status write_parts(int fd, std::span<const ByteView> parts, std::uint64_t offset) {
  constexpr std::size_t kRun = IOV_MAX < 1024 ? IOV_MAX : 1024;
  iovec iov[kRun];
  std::size_t next = 0;  // the first part not wholly written
  std::size_t done = 0;  // bytes of parts[next] already written
  for (;;) {
    std::size_t cnt = 0;
    for (std::size_t i = next; i < parts.size() && cnt < kRun; ++i) {
      const std::size_t from = i == next ? done : 0;
      if (parts[i].size() == from) continue;
      iov[cnt++] = {const_cast<std::uint8_t*>(parts[i].data() + from), parts[i].size() - from};
    }
    if (cnt == 0) return {};
    const ssize_t r =
        cnt == 1 ? ::pwrite(fd, iov[0].iov_base, iov[0].iov_len, static_cast<off_t>(offset))
                 : ::pwritev(fd, iov, static_cast<int>(cnt), static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::IoFromErrno());
    }
    if (r == 0) return fail(Error::Io(EIO));  // no progress: never spin
    offset += static_cast<std::uint64_t>(r);
    for (std::size_t left = static_cast<std::size_t>(r); left > 0;) {
      const std::size_t step = std::min(left, parts[next].size() - done);
      done += step;
      left -= step;
      if (done == parts[next].size()) {
        ++next;
        done = 0;
      }
    }
  }
}

// pread(2) until n bytes are read or the file ends.
Result<std::size_t> pread_fd(int fd, std::uint8_t* buf, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::IoFromErrno());
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

Status truncate_fd(int fd, std::uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::IoFromErrno());
  return {};
}

Status sync_fd(int fd, SyncMode mode) {
  const int rc = mode == SyncMode::Full ? ::fsync(fd) : ::fdatasync(fd);
  if (rc != 0) return fail(Error::IoFromErrno());
  return {};
}

// `file_error` of a file named as the caller names it (with a link's target,
// say).
Error named_error(std::string_view doing, const std::string& named, Error cause) {
  if (!cause.is(ErrorKind::Io) ||
      (cause.io_kind() != IoKind::Os && cause.io_kind() != IoKind::UnexpectedEof)) {
    return cause;
  }
  return Error::Io(IoKind::Other, std::string(doing) + " " + named + ": " + cause.io_text());
}

// Reads the whole of `file` from its start, and what it grew by while read.
Result<Bytes> read_whole(const File& file) {
  const std::uint64_t size = HALDEN_TRY(file.size());
  Bytes out(static_cast<std::size_t>(size));
  const std::size_t got = HALDEN_TRY(file.pread(out.data(), out.size(), 0));
  out.resize(got);
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t n = HALDEN_TRY(file.pread(chunk, sizeof chunk, out.size()));
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- one look

namespace {

// Looks up a name held as a string by a string_view, allocating nothing.
// Not declared noexcept, so that the standard library keeps each name's hash
// beside it: a lookup in a table of thousands of names then compares hashes
// and reads a name only when its hash matches, rather than hashing the names
// it passes.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

// The names of one listed folder, each with whether it was a regular file,
// in a table built for asking about names it mostly does not hold: one array
// of 8-byte slots (a 32-bit tag of the name's hash and the name's place),
// linear probing, at most half full. A name that is not there is answered
// from the slots alone (a name is read only where its tag matches); a folder
// of thousands of files keeps its slots in a few hundred kilobytes. Names are
// added or changed, never removed.
class ListedNames {
 public:
  void assign(std::vector<std::pair<std::string, bool>> names) {
    names_ = std::move(names);
    rehash(names_.size());
  }
  // Whether `name` was a regular file, or nullopt when it is not listed.
  std::optional<bool> find(std::string_view name) const {
    const std::size_t at = slot_of(name, hash_of(name));
    if (slots_.empty() || slots_[at].index == kFree) return std::nullopt;
    return names_[slots_[at].index].second;
  }
  void set(std::string_view name, bool regular) {
    const std::uint64_t hash = hash_of(name);
    if (!slots_.empty()) {
      const std::size_t at = slot_of(name, hash);
      if (slots_[at].index != kFree) {
        names_[slots_[at].index].second = regular;
        return;
      }
    }
    names_.emplace_back(std::string(name), regular);
    if (names_.size() * 2 > slots_.size()) {
      rehash(names_.size());
      return;
    }
    const std::size_t at = slot_of(name, hash);
    slots_[at] = Slot{tag_of(hash), static_cast<std::uint32_t>(names_.size() - 1)};
  }

 private:
  static constexpr std::uint32_t kFree = ~std::uint32_t{0};
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = kFree;  // into `names_`
  };
  static std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  // The slot that holds `name`, or the free slot where it would go.
  std::size_t slot_of(std::string_view name, std::uint64_t hash) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.index == kFree) return i;
      if (slot.tag == tag && names_[slot.index].first == name) return i;
    }
  }
  void rehash(std::size_t count) {
    slots_.assign(std::max<std::size_t>(16, std::bit_ceil(count * 2 + 1)), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < names_.size(); ++k) {
      const std::uint64_t hash = hash_of(names_[k].first);
      std::size_t i = hash & mask;
      while (slots_[i].index != kFree) i = (i + 1) & mask;
      slots_[i] = Slot{tag_of(hash), static_cast<std::uint32_t>(k)};
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::vector<std::pair<std::string, bool>> names_;
};

// The files kept by the `LookOnce` scopes of one thread.
struct Looks {
  struct Kept {
    // Null: nothing under the name. Shared with the reads in progress of
    // this thread (`read_existing`), so that one being forgotten meanwhile
    // is closed once they end.
    std::shared_ptr<const File> file;
    Access access;
    std::uint64_t serial = 0;  // told apart from a file kept under the name later
    // What a read through the file found, for a small file kept for reading
    // only (`read_existing`): a later read of it in the scope is answered
    // from it. A writer opening the name through this layer replaces the
    // entry, and a change of the name forgets it.
    std::shared_ptr<const Bytes> read;
  };
  std::unordered_map<std::string, Kept, NameHash, std::equal_to<>> kept;
  // The folder listed (`LookOnce::know_listing`), as "<dir>/", and the names
  // it held, with those this layer changed since: a name of the folder not
  // among them is missing.
  std::string listed_prefix;
  // Each name, and whether it was a regular file when listed (false once
  // this layer changed it).
  ListedNames listed;
  // The names of the files (not the names found missing) kept by each
  // scope nested in the outermost one, innermost last.
  std::vector<std::vector<std::string>> nested;
};

// Every thread's table while it lives, so that a change made on any thread
// forgets the name everywhere.
struct AllLooks {
  std::mutex mu;
  std::vector<Looks*> tables;
};
AllLooks& all_looks() {
  static AllLooks* all = new AllLooks;  // never destroyed: threads may end late
  return *all;
}
std::atomic<int> g_looking{0};
std::atomic<std::uint64_t> g_look_serial{0};
thread_local Looks* t_looks = nullptr;

// The name of `path` within the folder `t` listed, or nullopt when `path` is
// not directly in it (or no folder was listed).
std::optional<std::string_view> listed_name(const Looks& t, const stdfs::path& path) {
  if (t.listed_prefix.empty()) return std::nullopt;
  const std::string& p = path.native();
  if (p.size() <= t.listed_prefix.size() || p.compare(0, t.listed_prefix.size(), t.listed_prefix) != 0) {
    return std::nullopt;
  }
  const std::string_view name = std::string_view(p).substr(t.listed_prefix.size());
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  return name;
}

// Whether the listing of `t` shows nothing under `path`.
bool listed_missing(const Looks& t, const stdfs::path& path) {
  const auto name = listed_name(t, path);
  return name && !t.listed.find(*name);
}

// Whether the listing of this thread's table shows a regular file under
// `path`, unchanged by this layer since.
bool listed_regular(const stdfs::path& path) {
  if (t_looks == nullptr) return false;
  std::lock_guard lock(all_looks().mu);
  const auto name = listed_name(*t_looks, path);
  if (!name) return false;
  return t_looks->listed.find(*name).value_or(false);
}

// Forgets what every table keeps under `path`: a name of a listed folder is
// looked at again.
void forget_look(const stdfs::path& path) {
  if (g_looking.load(std::memory_order_acquire) == 0) return;
  AllLooks& all = all_looks();
  std::lock_guard lock(all.mu);
  for (Looks* t : all.tables) {
    if (const auto it = t->kept.find(path.native()); it != t->kept.end()) t->kept.erase(it);
    if (const auto name = listed_name(*t, path)) t->listed.set(*name, false);
  }
}

// What this thread's table knows of `path` for `access`: the file kept
// there (shared, not a second descriptor), or null inside when nothing is
// under the name (found missing, or not in the folder's listing); nullopt
// when it knows nothing usable (then the name is looked at). A file kept for
// reading does not serve a writer, which is judged again.
std::optional<std::shared_ptr<const File>> known_look(const stdfs::path& path, Access access) {
  if (t_looks == nullptr) return std::nullopt;
  std::lock_guard lock(all_looks().mu);
  // The listing first: most names asked for are not in the folder, and a
  // name this layer made or changed since is among the listed ones, so one
  // the listing lacks is kept under no file either.
  if (listed_missing(*t_looks, path)) return std::shared_ptr<const File>();
  const auto it = t_looks->kept.find(path.native());
  if (it == t_looks->kept.end()) return std::nullopt;
  if (it->second.file && access == Access::Write && it->second.access != Access::Write) {
    return std::nullopt;
  }
  return it->second.file;
}

// What this thread's table keeps under `path` for `access`: a second
// descriptor of the file kept, or nullopt inside when nothing is under the
// name; nullopt when it keeps nothing usable (then the name is looked at).
std::optional<std::optional<File>> kept_look(const stdfs::path& path, Access access) {
  const auto known = known_look(path, access);
  if (!known) return std::nullopt;
  if (!*known) return std::optional<File>();
  auto again = (*known)->duplicate();
  if (!again) return std::nullopt;
  return std::optional<File>(std::move(*again));
}

// Keeps `file` (null: nothing there) under `path` in this thread's table;
// returns what it keeps.
std::shared_ptr<const File> keep_look(const stdfs::path& path, Access access,
                                      std::optional<File> file) {
  std::shared_ptr<const File> kept;
  if (file) kept = std::make_shared<const File>(std::move(*file));
  if (t_looks == nullptr) return kept;
  AllLooks& all = all_looks();
  std::lock_guard lock(all.mu);
  if (kept && !t_looks->nested.empty()) t_looks->nested.back().push_back(path.string());
  t_looks->kept.insert_or_assign(
      path.string(),
      Looks::Kept{kept, access, g_look_serial.fetch_add(1, std::memory_order_relaxed) + 1});
  return kept;
}

}  // namespace

LookOnce::LookOnce() : outermost_(t_looks == nullptr) {
  if (!outermost_) {
    std::lock_guard lock(all_looks().mu);
    t_looks->nested.emplace_back();
    return;
  }
  auto* table = new Looks;
  AllLooks& all = all_looks();
  std::lock_guard lock(all.mu);
  all.tables.push_back(table);
  t_looks = table;
  g_looking.fetch_add(1, std::memory_order_acq_rel);
}

LookOnce::~LookOnce() {
  if (!outermost_) {
    // The files this scope opened are closed; what it found missing stays
    // known to the outer scope.
    std::vector<std::shared_ptr<const File>> closing;
    {
      std::lock_guard lock(all_looks().mu);
      for (const std::string& name : t_looks->nested.back()) {
        const auto it = t_looks->kept.find(name);
        if (it == t_looks->kept.end() || !it->second.file) continue;
        closing.push_back(std::move(it->second.file));
        t_looks->kept.erase(it);
      }
      t_looks->nested.pop_back();
    }
    return;
  }
  Looks* table = t_looks;
  {
    AllLooks& all = all_looks();
    std::lock_guard lock(all.mu);
    std::erase(all.tables, table);
    t_looks = nullptr;
    g_looking.fetch_sub(1, std::memory_order_acq_rel);
  }
  delete table;
}

void LookOnce::know_listing(const stdfs::path& dir,
                            std::vector<std::pair<std::string, bool>> names) {
  std::string prefix = dir.native();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) return;
  prefix += '/';
  std::lock_guard lock(all_looks().mu);
  t_looks->listed_prefix = std::move(prefix);
  // The files kept while it lives are mostly names of the folder: room is
  // made for them at once rather than as they come.
  t_looks->kept.reserve(t_looks->kept.size() + names.size());
  t_looks->listed.assign(std::move(names));
}

LookOnce::Carried LookOnce::hand_on() {
  Carried carried;
  if (outermost_) return carried;
  std::lock_guard lock(all_looks().mu);
  for (std::string& name : t_looks->nested.back()) {
    const auto it = t_looks->kept.find(name);
    if (it == t_looks->kept.end() || !it->second.file) continue;
    carried.files_.emplace_back(std::move(name), it->second.serial);
  }
  t_looks->nested.back().clear();
  return carried;
}

LookOnce::Carried::Carried(Carried&& o) noexcept : files_(std::move(o.files_)) { o.files_.clear(); }

LookOnce::Carried& LookOnce::Carried::operator=(Carried&& o) noexcept {
  if (this != &o) {
    release();
    files_ = std::move(o.files_);
    o.files_.clear();
  }
  return *this;
}

LookOnce::Carried::~Carried() { release(); }

void LookOnce::Carried::release() noexcept {
  if (files_.empty()) return;
  std::vector<std::shared_ptr<const File>> closing;
  {
    std::lock_guard lock(all_looks().mu);
    if (t_looks != nullptr) {
      for (const auto& [name, serial] : files_) {
        const auto it = t_looks->kept.find(name);
        if (it == t_looks->kept.end() || it->second.serial != serial || !it->second.file) continue;
        closing.push_back(std::move(it->second.file));
        t_looks->kept.erase(it);
      }
    }
  }
  files_.clear();
}

// ---------------------------------------------------------------- File

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    seam_ = o.seam_;
    tag_ = o.tag_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::open(const stdfs::path& path, int flags, int mode) {
  if ((flags & (O_CREAT | O_TRUNC)) != 0) forget_look(path);
  return file_system().open(path, flags, mode);
}

Status File::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return fail(Error::IoFromErrno());
  return {};
}

Result<File> File::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(Error::IoFromErrno());
  return File(fd, seam_, tag_);
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(Error::IoFromErrno());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> File::pread(std::uint8_t* buf, std::size_t n, std::uint64_t offset) const {
  if (seam_ != nullptr) return seam_->read(*this, buf, n, offset);
  return pread_fd(fd_, buf, n, offset);
}

Status File::pread_exact(std::uint8_t* buf, std::size_t n, std::uint64_t offset) const {
  std::size_t got = HALDEN_TRY(pread(buf, n, offset));
  if (got != n) return fail(Error::UnexpectedEof());
  return {};
}

void File::prefetch(std::uint64_t offset, std::uint64_t n) const noexcept {
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n),
                        POSIX_FADV_WILLNEED);
}

Status File::pwrite_all(ByteView data, std::uint64_t offset) const {
  return pwrite_all(std::span<const ByteView>(&data, 1), offset);
}

Status File::pwrite_all(std::span<const ByteView> parts, std::uint64_t offset) const {
  if (seam_ != nullptr) return seam_->write(*this, parts, offset);
  return write_parts(fd_, parts, offset);
}

Status File::write_all(ByteView data) const {
  if (seam_ == nullptr) {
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
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return fail(Error::IoFromErrno());
  HALDEN_CHECK(seam_->write(*this, std::span<const ByteView>(&data, 1),
                            static_cast<std::uint64_t>(at)));
  if (::lseek(fd_, at + static_cast<off_t>(data.size()), SEEK_SET) < 0) {
    return fail(Error::IoFromErrno());
  }
  return {};
}

Status File::truncate(std::uint64_t size) const {
  if (seam_ != nullptr) return seam_->truncate(*this, size);
  return truncate_fd(fd_, size);
}

Status File::fsync() const {
  if (seam_ != nullptr) return seam_->sync(*this, SyncMode::Full);
  return sync_fd(fd_, SyncMode::Full);
}

Status File::fdatasync() const {
  if (seam_ != nullptr) return seam_->sync(*this, SyncMode::Data);
  return sync_fd(fd_, SyncMode::Data);
}

// ---------------------------------------------------------------- FileSystem

Result<std::size_t> FileSystem::read(const File& file, std::uint8_t* buf, std::size_t n,
                                     std::uint64_t offset) {
  return pread_fd(file.fd(), buf, n, offset);
}

// ---------------------------------------------------------------- RealFileSystem

RealFileSystem& RealFileSystem::instance() {
  static RealFileSystem real;
  return real;
}

Result<File> RealFileSystem::open(const stdfs::path& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::IoFromErrno());
  return File(fd);
}

Status RealFileSystem::write(const File& file, std::span<const ByteView> parts,
                             std::uint64_t offset) {
  return write_parts(file.fd(), parts, offset);
}

Status RealFileSystem::truncate(const File& file, std::uint64_t size) {
  return truncate_fd(file.fd(), size);
}

Status RealFileSystem::sync(const File& file, SyncMode mode) { return sync_fd(file.fd(), mode); }

Status RealFileSystem::rename(const stdfs::path& from, const stdfs::path& to, Replace replace) {
  if (replace == Replace::Yes) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::IoFromErrno());
    return {};
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::IoFromErrno());
  // The file system does not support the flag: check, then rename.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return fail(Error::Io(EEXIST));
  if (errno != ENOENT) return fail(Error::IoFromErrno());
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::IoFromErrno());
  return {};
}

Status RealFileSystem::remove(const stdfs::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  if (errno != EISDIR) return fail(Error::IoFromErrno());
  if (::rmdir(path.c_str()) != 0) return fail(Error::IoFromErrno());
  return {};
}

Status RealFileSystem::make_dir(const stdfs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return fail(Error::IoFromErrno());
  return {};
}

Status RealFileSystem::sync_dir(const stdfs::path& dir) {
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::IoFromErrno());
  const File d(fd);
  return sync_fd(d.fd(), SyncMode::Full);
}

// ---------------------------------------------------------------- installation

FileSystem& file_system() {
  FileSystem* fs = g_installed.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : RealFileSystem::instance();
}

UseFileSystem::UseFileSystem(FileSystem& fs)
    : previous_(g_installed.exchange(&fs, std::memory_order_acq_rel)) {}

UseFileSystem::~UseFileSystem() { g_installed.store(previous_, std::memory_order_release); }

// ---------------------------------------------------------------- helpers

Status rename(const stdfs::path& from, const stdfs::path& to, Replace replace) {
  forget_look(from);
  forget_look(to);
  return file_system().rename(from, to, replace);
}

Status remove(const stdfs::path& path) {
  forget_look(path);
  return file_system().remove(path);
}

Status remove_if_exists(const stdfs::path& path) {
  Status st = fs::remove(path);
  if (!st && st.error().io_kind() == IoKind::Os && st.error().os_error() == ENOENT) return {};
  return st;
}

Status sync_dir(const stdfs::path& dir) { return file_system().sync_dir(dir); }

stdfs::path parent_dir(const stdfs::path& path) {
  stdfs::path dir = path.parent_path();
  return dir.empty() ? stdfs::path(".") : dir;
}

Error file_error(std::string_view doing, const stdfs::path& path, Error cause) {
  return named_error(doing, path.string(), std::move(cause));
}

Status create_directories(const stdfs::path& dir) {
  if (dir.empty() || HALDEN_TRY(fs::exists(dir))) return {};
  // The missing levels, deepest first.
  std::vector<stdfs::path> missing;
  for (stdfs::path d = dir.lexically_normal(); !d.empty(); d = d.parent_path()) {
    if (d.filename().empty()) {  // a trailing separator
      d = d.parent_path();
      if (d.empty()) break;
    }
    if (HALDEN_TRY(fs::exists(d))) break;
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  FileSystem& fs = file_system();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    forget_look(*it);
    Status made = fs.make_dir(*it);
    // Made meanwhile by someone else: its parent is flushed all the same.
    if (!made && !(made.error().io_kind() == IoKind::Os && made.error().os_error() == EEXIST)) {
      return made;
    }
    HALDEN_CHECK(fs.sync_dir(parent_dir(*it)));
  }
  return {};
}

stdfs::path temp_sibling(const stdfs::path& path) {
  stdfs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

namespace {

// Removes whatever stands at `tmp` (a stale temporary): a file, a link (never
// what it leads to), a pipe, a device node or an empty folder. A folder that
// holds anything is not the engine's to remove: the rewrite fails naming it.
Status remove_stale(const stdfs::path& tmp,
                    std::string_view doing = "cannot remove the stale temporary file") {
  struct stat st;
  if (::lstat(tmp.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(file_error(doing, tmp, Error::IoFromErrno()));
  }
  Status removed = fs::remove(tmp);
  if (!removed && !(removed.error().io_kind() == IoKind::Os &&
                    removed.error().os_error() == ENOENT)) {
    return fail(file_error(doing, tmp, std::move(removed).error()));
  }
  return {};
}

// `step`, a fault of it naming `file`: "<doing> <file>: <cause>".
Status named_step(std::string_view doing, const stdfs::path& file, Status step) {
  if (!step) return fail(file_error(doing, file, std::move(step).error()));
  return step;
}

}  // namespace

Status check_stale(const stdfs::path& tmp) {
  constexpr std::string_view kDoing = "cannot remove the stale temporary file";
  if (t_looks != nullptr) {
    std::lock_guard lock(all_looks().mu);
    if (listed_missing(*t_looks, tmp)) return {};
  }
  struct stat st;
  if (::lstat(tmp.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(file_error(kDoing, tmp, Error::IoFromErrno()));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  const bool empty = stdfs::is_empty(tmp, ec);
  if (ec) return fail(file_error(kDoing, tmp, Error::Io(ec.value())));
  if (!empty) return fail(file_error(kDoing, tmp, Error::Io(ENOTEMPTY)));
  return {};
}

Status write_file_durable(const stdfs::path& path, ByteView data) {
  return write_file_durable(path, [&](const PutBytes& put) { return put(data); });
}

Status write_file_durable(const stdfs::path& path, ByteView data,
                          const std::function<Status()>& before_rename) {
  return write_file_durable(path, [&](const PutBytes& put) { return put(data); }, before_rename);
}

Status write_file_durable(const stdfs::path& path,
                          const std::function<Status(const PutBytes& put)>& fill,
                          const std::function<Status()>& before_rename) {
  const stdfs::path tmp = temp_sibling(path);
  // A temporary left by an earlier rewrite is removed first, whatever it is:
  // the new one is then created exclusively, never through a link.
  HALDEN_CHECK(remove_stale(tmp));
  // Only a temporary file this rewrite created is removed on failure: what
  // takes its name meanwhile is not its own.
  bool opened = false;
  // Each step's fault names the file it was working on; an error of `fill`
  // or `before_rename` comes back as they gave it.
  auto attempt = [&]() -> Status {
    auto created = File::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!created) return fail(file_error("cannot create", tmp, std::move(created).error()));
    File f = std::move(*created);
    opened = true;
    std::uint64_t end = 0;
    const PutBytes put = [&](ByteView piece) -> Status {
      HALDEN_CHECK(named_step("cannot write", tmp, f.pwrite_all(piece, end)));
      end += piece.size();
      return {};
    };
    HALDEN_CHECK(fill(put));
    HALDEN_CHECK(named_step("cannot flush", tmp, f.fsync()));
    HALDEN_CHECK(named_step("cannot write", tmp, f.close()));
    if (before_rename) HALDEN_CHECK(before_rename());
    return named_step("cannot rename " + tmp.string() + " to", path, fs::rename(tmp, path));
  };
  if (Status st = attempt(); !st) {
    if (opened) (void)fs::remove_if_exists(tmp);
    return st;
  }
  const stdfs::path dir = parent_dir(path);
  return named_step("cannot flush the folder", dir, fs::sync_dir(dir));
}

// ---------------------------------------------------------------- side files

namespace {

// Hands "<path><tag><n>" to `take` for n = 0, 1, ... until a call does not
// fail with EEXIST; returns the name it took.
template <class Take>
Result<stdfs::path> take_free_name(const stdfs::path& path, std::string_view tag, Take&& take) {
  for (std::uint64_t n = 0;; ++n) {
    stdfs::path name = path;
    name += std::string(tag) + std::to_string(n);
    Status taken = take(name);
    if (taken) return name;
    const Error& e = taken.error();
    if (e.io_kind() != IoKind::Os || e.os_error() != EEXIST) return fail(std::move(taken).error());
  }
}

// A new file under the first free side name, filled by `fill`, then flushed
// with its directory entry. A fault names the side file (a read of the
// source is named by `fill`).
template <class Fill>
Result<stdfs::path> write_aside(const stdfs::path& path, std::string_view tag, Fill&& fill) {
  File out;
  stdfs::path tried;
  auto taken = take_free_name(path, tag, [&](const stdfs::path& p) -> Status {
    tried = p;
    auto created = File::open(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!created) return fail(std::move(created).error());
    out = std::move(*created);
    return {};
  });
  if (!taken) return fail(file_error("cannot create", tried, std::move(taken).error()));
  const stdfs::path name = std::move(*taken);
  auto written = [&]() -> Status {
    HALDEN_CHECK(named_step("cannot write", name, fill(out)));
    HALDEN_CHECK(named_step("cannot flush", name, out.fsync()));
    HALDEN_CHECK(named_step("cannot write", name, out.close()));
    return named_step("cannot flush the folder", parent_dir(name), sync_dir(parent_dir(name)));
  }();
  if (!written) {
    (void)remove_if_exists(name);
    return fail(std::move(written).error());
  }
  return name;
}

}  // namespace

Result<stdfs::path> rename_aside(const stdfs::path& path, std::string_view tag) {
  stdfs::path tried;
  auto taken = take_free_name(path, tag, [&](const stdfs::path& p) {
    tried = p;
    return fs::rename(path, p, Replace::No);
  });
  if (!taken) {
    return fail(file_error("cannot rename " + path.string() + " to", tried,
                           std::move(taken).error()));
  }
  return taken;
}

Result<stdfs::path> copy_aside(const stdfs::path& path, std::string_view tag, const File& from,
                               std::uint64_t offset, std::uint64_t len) {
  return write_aside(path, tag, [&](const File& out) -> Status {
    constexpr std::uint64_t kChunk = 1 << 20;
    Bytes buf(static_cast<std::size_t>(std::min(len, kChunk)));
    for (std::uint64_t done = 0; done < len;) {
      const auto n = static_cast<std::size_t>(std::min(len - done, kChunk));
      if (Status read = from.pread_exact(buf.data(), n, offset + done); !read) {
        return fail(file_error("cannot read", path, std::move(read).error()));
      }
      HALDEN_CHECK(out.pwrite_all(ByteView(buf.data(), n), done));
      done += n;
    }
    return {};
  });
}

Result<stdfs::path> copy_aside(const stdfs::path& path, std::string_view tag, ByteView data) {
  return write_aside(path, tag, [&](const File& out) { return out.pwrite_all(data, 0); });
}

// ---------------------------------------------------------------- the door

namespace {

bool is_os(const Error& e, int code) { return e.io_kind() == IoKind::Os && e.os_error() == code; }

// What a file that is no regular file is, in a refusal.
const char* kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file of another kind";
}

// A file written in place must have no other name: a hard link elsewhere (a
// folder copied with `cp -al`, a hard-link backup) shares its bytes, and a
// write here would change what that name shows too.
Status check_single_name(const struct stat& st, const stdfs::path& path, std::string_view doing) {
  if (st.st_nlink <= 1) return {};
  return fail(Error::Io(
      IoKind::Other,
      std::string(doing) + " " + path.string() + ": the file has " + std::to_string(st.st_nlink) +
          " names (hard links) and is written in place, which would change the other names "
          "too; open a real copy of the folder instead (made with `cp -a`, not `cp -al` or a "
          "hard-link backup)"));
}

// What the name holds, judged without opening it: nullopt when nothing is
// there; a refusal when it is nothing the door opens for `access`.
Result<std::optional<struct stat>> judge(const stdfs::path& path, Access access,
                                         std::string_view doing) {
  struct stat link;
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return fail(named_error(doing, path.string(), Error::IoFromErrno()));
  }
  if (S_ISLNK(link.st_mode) && access == Access::Write) {
    return fail(Error::Io(IoKind::Other, std::string(doing) + " " + named_path(path) +
                                             ": a symbolic link, which is never written through"));
  }
  struct stat st = link;
  if (S_ISLNK(link.st_mode) && ::stat(path.c_str(), &st) != 0) {
    return fail(named_error(doing, named_path(path), Error::IoFromErrno()));
  }
  if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file(doing, path, st.st_mode));
  if (access == Access::Write) HALDEN_CHECK(check_single_name(st, path, doing));
  return std::optional<struct stat>(st);
}

int open_flags(Access access) {
  return (access == Access::Write ? O_RDWR | O_NOFOLLOW : O_RDONLY) | O_NONBLOCK | O_NOCTTY;
}

// The fault of an open. One for writing says so: a file that reads but
// cannot be opened for writing (read-only, say) was not "cannot read ...":
// "cannot open <what> <path> for writing: <cause>".
Error open_failed(std::string_view doing, const stdfs::path& path, Access access, Error cause) {
  constexpr std::string_view kRead = "cannot read ";
  if (access == Access::Write && doing.starts_with(kRead)) {
    return named_error("cannot open " + std::string(doing.substr(kRead.size())),
                       named_path(path) + " for writing", std::move(cause));
  }
  return named_error(doing, named_path(path), std::move(cause));
}

// The checks after the open: the descriptor holds a regular file (with no
// other name when it is to be written in place).
Status check_opened(const File& file, const stdfs::path& path, Access access,
                    std::string_view doing) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) {
    return fail(named_error(doing, named_path(path), Error::IoFromErrno()));
  }
  if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file(doing, path, st.st_mode));
  if (access == Access::Write) HALDEN_CHECK(check_single_name(st, path, doing));
  return {};
}

}  // namespace

std::string named_path(const stdfs::path& path) {
  std::string named = path.string();
  struct stat link;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    const stdfs::path target = stdfs::read_symlink(path, ec);
    if (!ec) named += " (a link to " + target.string() + ")";
  }
  return named;
}

Error not_a_regular_file(std::string_view doing, const stdfs::path& path, unsigned int mode) {
  if (S_ISDIR(mode)) return named_error(doing, named_path(path), Error::Io(EISDIR));
  return Error::Io(IoKind::Other, std::string(doing) + " " + named_path(path) + ": " +
                                      kind_of_file(mode) + ", not a regular file");
}

namespace {
Result<std::optional<File>> open_existing_looking(const stdfs::path& path, Access access,
                                                  std::string_view doing);
}  // namespace

Result<std::optional<File>> open_existing(const stdfs::path& path, Access access,
                                          std::string_view doing) {
  if (auto kept = kept_look(path, access)) return std::move(*kept);
  auto opened = open_existing_looking(path, access, doing);
  if (opened && t_looks != nullptr) {
    std::optional<File> copy;
    if (*opened) {
      auto again = (*opened)->duplicate();
      if (again) copy = std::move(*again);
    }
    if (copy || !*opened) (void)keep_look(path, access, std::move(copy));
  }
  return opened;
}

namespace {

Result<std::optional<File>> open_existing_looking(const stdfs::path& path, Access access,
                                                  std::string_view doing) {
  // Listed as a regular file just now: opened without a look first, never
  // through a link, and judged once open. Anything else (a link or another
  // file put there since, a fault) is looked at as below.
  if (listed_regular(path)) {
    auto opened = File::open(path, open_flags(access) | O_NOFOLLOW);
    if (opened && check_opened(*opened, path, access, doing)) {
      return std::optional<File>(std::move(*opened));
    }
  }
  const auto judged = HALDEN_TRY(judge(path, access, doing));
  if (!judged) return std::optional<File>();
  auto opened = File::open(path, open_flags(access));
  if (!opened) {
    // Removed since it was judged: as missing.
    if (is_os(opened.error(), ENOENT) && !HALDEN_TRY(judge(path, access, doing))) {
      return std::optional<File>();
    }
    return fail(open_failed(doing, path, access, std::move(opened).error()));
  }
  HALDEN_CHECK(check_opened(*opened, path, access, doing));
  return std::optional<File>(std::move(*opened));
}

}  // namespace

Result<File> create_new(const stdfs::path& path, std::string_view doing, int mode) {
  auto created = File::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode);
  if (!created) return fail(named_error(doing, named_path(path), std::move(created).error()));
  return created;
}

Result<File> open_or_create(const stdfs::path& path, std::string_view doing) {
  for (int attempt = 0;; ++attempt) {
    if (auto existing = HALDEN_TRY(open_existing(path, Access::Write, doing))) {
      return std::move(*existing);
    }
    auto created = create_new(path, doing);
    // Made by another in between: open that one (once).
    if (created || attempt > 0) return created;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return created;
  }
}

Result<Bytes> read_opened(const File& file, const stdfs::path& path, std::string_view doing) {
  auto read = read_whole(file);
  if (!read) return fail(named_error(doing, named_path(path), std::move(read).error()));
  return read;
}

namespace {

// The largest file whose bytes a `LookOnce` keeps once read: the marks,
// settings and accounts an open's check reads before its recovery reads
// them again.
constexpr std::size_t kKeptReadBytes = 64 * 1024;

// The bytes read before through `file`, kept in this thread's table under
// `path`, or null.
std::shared_ptr<const Bytes> kept_read(const stdfs::path& path, const std::shared_ptr<const File>& file) {
  std::lock_guard lock(all_looks().mu);
  const auto it = t_looks->kept.find(path.native());
  if (it == t_looks->kept.end() || it->second.file != file) return nullptr;
  return it->second.read;
}

// Keeps `read`, read through `file`, for a later read of `path` in the scope:
// only while `file` is what the table keeps there, for reading only.
void keep_read(const stdfs::path& path, const std::shared_ptr<const File>& file, const Bytes& read) {
  if (read.size() > kKeptReadBytes) return;
  std::lock_guard lock(all_looks().mu);
  const auto it = t_looks->kept.find(path.native());
  if (it == t_looks->kept.end() || it->second.file != file || it->second.access != Access::Read) {
    return;
  }
  it->second.read = std::make_shared<const Bytes>(read);
}

// What this thread's table keeps under `path` for `access`, opened, judged
// and kept first when it keeps nothing yet; null when nothing is there.
Result<std::shared_ptr<const File>> kept_or_opened(const stdfs::path& path, Access access,
                                                   std::string_view doing) {
  if (auto kept = known_look(path, access)) return std::move(*kept);
  return keep_look(path, access, HALDEN_TRY(open_existing_looking(path, access, doing)));
}

}  // namespace

Result<std::optional<Bytes>> read_existing(const stdfs::path& path, std::string_view doing) {
  // Within a `LookOnce` the file is read through the descriptor kept (opened
  // and kept first when it is not yet): one open however often it is read,
  // and a small file read again is answered from what its first read found.
  if (t_looks != nullptr) {
    const std::shared_ptr<const File> kept = HALDEN_TRY(kept_or_opened(path, Access::Read, doing));
    if (!kept) return std::optional<Bytes>();
    if (const auto before = kept_read(path, kept)) return std::optional<Bytes>(*before);
    Bytes read = HALDEN_TRY(read_opened(*kept, path, doing));
    keep_read(path, kept, read);
    return std::optional<Bytes>(std::move(read));
  }
  auto file = HALDEN_TRY(open_existing(path, Access::Read, doing));
  if (!file) return std::optional<Bytes>();
  return std::optional<Bytes>(HALDEN_TRY(read_opened(*file, path, doing)));
}

Result<bool> with_existing(const stdfs::path& path, Access access, std::string_view doing,
                           FunctionRef<Status(const File&)> use) {
  if (t_looks != nullptr) {
    const std::shared_ptr<const File> kept = HALDEN_TRY(kept_or_opened(path, access, doing));
    if (!kept) return false;
    HALDEN_CHECK(use(*kept));
    return true;
  }
  const std::optional<File> file = HALDEN_TRY(open_existing(path, access, doing));
  if (!file) return false;
  HALDEN_CHECK(use(*file));
  return true;
}

Result<File> create_fresh(const stdfs::path& path, std::string_view doing) {
  HALDEN_CHECK(remove_stale(path, doing));
  return create_new(path, doing);
}

Result<bool> check_existing(const stdfs::path& path, Access access, std::string_view doing) {
  // Within a `LookOnce` the file is opened as its reader opens it, and kept
  // (itself: nothing is handed out here).
  if (t_looks != nullptr) return HALDEN_TRY(kept_or_opened(path, access, doing)) != nullptr;
  const auto judged = HALDEN_TRY(judge(path, access, doing));
  if (!judged) return false;
  // The real file system: a probe that creates, cuts and writes nothing is
  // no change a test's disk need see.
  auto opened = RealFileSystem::instance().open(path, open_flags(access), 0);
  if (!opened) return fail(open_failed(doing, path, access, std::move(opened).error()));
  HALDEN_CHECK(check_opened(*opened, path, access, doing));
  return true;
}

// ---------------------------------------------------------------- the door: folders

Result<bool> check_folder(const stdfs::path& dir, std::string_view doing, FolderLink link) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(named_error(doing, dir.string(), Error::IoFromErrno()));
  }
  if (S_ISLNK(st.st_mode)) {
    if (link == FolderLink::Refuse) {
      return fail(
          Error::Io(IoKind::Other, std::string(doing) + " " + named_path(dir) +
                                       ": a symbolic link, not a folder made by the engine"));
    }
    if (::stat(dir.c_str(), &st) != 0) {
      return fail(named_error(doing, named_path(dir), Error::IoFromErrno()));
    }
  }
  if (S_ISDIR(st.st_mode)) return true;
  if (S_ISREG(st.st_mode)) return fail(named_error(doing, named_path(dir), Error::Io(ENOTDIR)));
  return fail(Error::Io(IoKind::Other, std::string(doing) + " " + named_path(dir) + ": " +
                                           kind_of_file(st.st_mode) + ", not a folder"));
}

Status create_folder(const stdfs::path& dir, std::string_view doing) {
  if (HALDEN_TRY(check_folder(dir, doing))) return {};
  FileSystem& fs = file_system();
  forget_look(dir);
  Status made = fs.make_dir(dir);
  if (!made) {
    // Made meanwhile: taken when it is a real folder.
    if (is_os(made.error(), EEXIST) && HALDEN_TRY(check_folder(dir, doing))) return {};
    return fail(named_error(doing, dir.string(), std::move(made).error()));
  }
  if (Status flushed = fs.sync_dir(parent_dir(dir)); !flushed) {
    return fail(named_error(doing, dir.string(), std::move(flushed).error()));
  }
  return {};
}

// ---------------------------------------------------------------- reads

Result<Bytes> read_file(const stdfs::path& path) {
  const File f = HALDEN_TRY(RealFileSystem::instance().open(path, O_RDONLY, 0));
  return read_whole(f);
}

void prefetch_file(const stdfs::path& path) noexcept {
  // Never waits: a pipe or a device is refused before it is opened.
  auto opened = open_existing(path, Access::Read, "cannot prefetch");
  if (opened && *opened) (*opened)->prefetch(0, 0);
}

Result<bool> exists(const stdfs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(Error::IoFromErrno());
}

}  // namespace halden::fs
