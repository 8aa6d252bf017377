#include "collection/worm.h"

#include "base/bytes.h"
#include "storage/collection_files.h"

namespace halden {

std::filesystem::path WormSet::file_path(const std::filesystem::path& collection_path) {
  std::filesystem::path p = collection_path;
  p.replace_filename(collection_path.filename().string() + ".worm");
  return p;
}

namespace {

constexpr const char* kReadingLocks = collection_files::kLocks.doing;
constexpr const char* kCreatingLocks = "cannot create the write-once lock file";

}  // namespace

Result<std::unique_ptr<WormSet>> WormSet::open(const std::filesystem::path& collection_path) {
  const std::filesystem::path path = file_path(collection_path);
  // Read whole through the door and closed: nothing writes the file after
  // this, so it holds no descriptor for the life of the set. A link to a
  // regular file is read there; a link to a missing file, a pipe, a device
  // or a folder refuses, naming the file, so that no open runs without
  // locks that may exist. A read-only file (or file system) still loads.
  const std::optional<Bytes> bytes = HALDEN_TRY(fs::read_existing(path, kReadingLocks));
  // No lock file: no locks. `create_if_missing` creates it once the open
  // goes on.
  if (!bytes) return std::unique_ptr<WormSet>(new WormSet(path, false, {}));

  std::unordered_map<std::uint64_t, std::uint64_t> locks;
  for (std::size_t at = 0; bytes->size() - at >= kRecordBytes; at += kRecordBytes) {
    const std::uint8_t* rec = bytes->data() + at;
    const std::uint64_t id = le::load<std::uint64_t>(rec + 1);
    if (rec[0] == kTagLock) {
      locks[id] = le::load<std::uint64_t>(rec + 9);
    } else if (rec[0] == kTagUnlock) {
      locks[id] = 0;
    } else {
      break;
    }
  }
  return std::unique_ptr<WormSet>(new WormSet(path, true, std::move(locks)));
}

Status WormSet::create_if_missing() {
  if (exists_) return {};
  // Created exclusively, never through a link, and closed at once.
  HALDEN_TRY(fs::create_new(path_, kCreatingLocks));
  exists_ = true;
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
