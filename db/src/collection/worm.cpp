#include "collection/worm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/bytes.h"

namespace halden {

std::filesystem::path WormSet::file_path(const std::filesystem::path& collection_path) {
  std::filesystem::path p = collection_path;
  p.replace_filename(collection_path.filename().string() + ".worm");
  return p;
}

namespace {

// A failure to open or read the lock file, naming it.
Error lock_file_error(const std::filesystem::path& path, const Error& cause) {
  return Error::Io(IoKind::Other, "cannot read the write-once lock file " + path.string() + ": " +
                                      cause.io_text());
}

}  // namespace

Result<std::unique_ptr<WormSet>> WormSet::open(const std::filesystem::path& collection_path) {
  const std::filesystem::path path = file_path(collection_path);
  auto opened = fs::File::open(path, O_RDWR);
  if (!opened && opened.error().io_kind() == IoKind::Os &&
      (opened.error().os_error() == EACCES || opened.error().os_error() == EROFS)) {
    // A read-only file or file system: the set never writes, so a lock file
    // that can be read is opened read-only and its locks still load.
    if (auto ro = fs::File::open(path, O_RDONLY)) opened = std::move(ro);
  }
  if (!opened && opened.error().io_kind() == IoKind::Os && opened.error().os_error() == ENOENT) {
    // No lock file: no locks. `create_if_missing` creates it once the open
    // goes on.
    return std::unique_ptr<WormSet>(new WormSet(path, fs::File(), {}));
  }
  if (!opened) return fail(lock_file_error(path, opened.error()));
  fs::File file = std::move(*opened);

  std::unordered_map<std::uint64_t, std::uint64_t> locks;
  std::uint8_t rec[kRecordBytes];
  for (;;) {
    ssize_t got;
    do {
      got = ::read(file.fd(), rec, sizeof rec);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(lock_file_error(path, Error::IoFromErrno()));
    if (static_cast<std::size_t>(got) < kRecordBytes) break;
    const std::uint64_t id = le::load<std::uint64_t>(rec + 1);
    if (rec[0] == kTagLock) {
      locks[id] = le::load<std::uint64_t>(rec + 9);
    } else if (rec[0] == kTagUnlock) {
      locks[id] = 0;
    } else {
      break;
    }
  }
  return std::unique_ptr<WormSet>(new WormSet(path, std::move(file), std::move(locks)));
}

Status WormSet::create_if_missing() {
  if (file_.valid()) return {};
  auto created = fs::File::open(path_, O_RDWR | O_CREAT, 0666);
  if (!created) return fail(lock_file_error(path_, created.error()));
  file_ = std::move(*created);
  return {};
}

bool WormSet::is_locked(std::uint64_t doc_id, std::uint64_t now_us) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = locks_.find(doc_id);
  if (it == locks_.end()) return false;
  const std::uint64_t expiry = it->second;
  if (expiry == kForever) return true;
  if (expiry == 0) return false;
  return expiry > now_us;
}

std::optional<std::uint64_t> WormSet::locked_until(std::uint64_t doc_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = locks_.find(doc_id);
  if (it == locks_.end() || it->second == 0) return std::nullopt;
  return it->second;
}

std::size_t WormSet::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return locks_.size();
}

}  // namespace halden
