// Halden: names, the collection registry, listing and dropping collections.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <set>

#include "base/fs.h"
#include "engine/engine_internal.h"
#include "index/mmap_field_index.h"

namespace halden {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kReadingMarker = "cannot read the drop marker";

// The file whose presence says that collection `name` is being dropped.
stdfs::path drop_marker(const stdfs::path& dir, const std::string& name) {
  return dir / (name + ".drop");
}

}  // namespace

namespace engine {

namespace {

// The rules shared by every name that becomes part of a file name.
bool unsafe_in_file_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

}  // namespace

Status validate_collection_name(std::string_view name) {
  if (unsafe_in_file_name(name) || name.front() == '.') {
    return fail(Error::InvalidQuery("invalid collection name: " + std::string(name)));
  }
  return {};
}

Status validate_index_field(std::string_view field) {
  if (unsafe_in_file_name(field)) {
    return fail(Error::InvalidQuery("invalid index field: " + std::string(field)));
  }
  return {};
}

}  // namespace engine

std::shared_ptr<std::mutex> Halden::open_lock_for(const std::string& name) {
  std::lock_guard lock(open_locks_mu_);
  auto& slot = open_locks_[name];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::shared_ptr<BTreeCollection> Halden::registered(const std::string& name) const {
  std::shared_lock lock(registry_mu_);
  const auto it = registry_.find(name);
  return it == registry_.end() ? nullptr : it->second;
}

std::optional<SealedSegments> Halden::take_listed_segments(const std::string& name) {
  std::lock_guard lock(listed_mu_);
  if (!listing_taken_.insert(name).second) return std::nullopt;
  const auto it = listed_segments_.find(name);
  if (it == listed_segments_.end()) return SealedSegments{};
  SealedSegments segments = std::move(it->second);
  listed_segments_.erase(it);
  return segments;
}

bool Halden::take_checked_at_open(const std::string& name) {
  std::lock_guard lock(listed_mu_);
  return checked_at_open_.erase(name) > 0;
}

// Opens (or creates) the collection from its files with the handle's
// parameters; the caller holds the name's open mutex.
Result<std::shared_ptr<BTreeCollection>> Halden::open_collection(const std::string& name) {
  std::optional<SealedSegments> sealed = take_listed_segments(name);
  bool files_checked = take_checked_at_open(name);
  // A drop that failed part-way is finished before the name is used again
  // (its segments gone: the open lists the directory anew).
  if (HALDEN_TRY(fs::exists(drop_marker(dir_, name)))) {
    sealed.reset();
    files_checked = false;
    HALDEN_CHECK(remove_dropped(dir_, name, own_files(dir_, name, nullptr)));
  }
  std::shared_ptr<BTreeCollection> collection = HALDEN_TRY(BTreeCollection::open_resolved(
      name, dir_, key_, sequencer_, std::nullopt, &committed_, std::move(sealed), files_checked));
  collection->set_log_sync_off(false);
  collection->doc_cache().resize(doc_cache_capacity_);
  return collection;
}

Result<std::shared_ptr<BTreeCollection>> Halden::get_or_create_collection(std::string_view name) {
  HALDEN_CHECK(engine::validate_collection_name(name));
  const std::string key(name);
  if (auto found = registered(key)) return found;

  const std::shared_ptr<std::mutex> open_mu = open_lock_for(key);
  std::lock_guard open_lock(*open_mu);
  if (auto found = registered(key)) return found;

  std::shared_ptr<BTreeCollection> opened = HALDEN_TRY(open_collection(key));
  std::unique_lock lock(registry_mu_);
  auto [it, inserted] = registry_.try_emplace(key, opened);
  return it->second;
}

Status Halden::create_collection(std::string_view name) {
  HALDEN_CHECK(engine::validate_collection_name(name));
  const std::string key(name);
  if (registered(key)) return fail(Error::CollectionAlreadyExists(key));

  const std::shared_ptr<std::mutex> open_mu = open_lock_for(key);
  std::lock_guard open_lock(*open_mu);
  if (registered(key)) return fail(Error::CollectionAlreadyExists(key));

  std::shared_ptr<BTreeCollection> opened = HALDEN_TRY(open_collection(key));
  std::unique_lock lock(registry_mu_);
  if (!registry_.try_emplace(key, std::move(opened)).second) {
    return fail(Error::CollectionAlreadyExists(key));
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> Halden::index_file_owner(
    const std::string& collection, const std::string& field) const {
  for (auto& [other, other_field] : mmap_field_index::same_file_name_pairs(collection, field)) {
    if (!engine::validate_collection_name(other)) continue;
    bool owns = false;
    if (const auto open = registered(other)) {
      const std::vector<std::string> paths = open->field_index_paths();
      owns = std::ranges::find(paths, other_field) != paths.end();
    } else {
      owns = collection::lists_field_index(dir_, other, other_field);
    }
    if (owns) return std::pair(std::move(other), std::move(other_field));
  }
  return std::nullopt;
}

Status Halden::create_field_index(BTreeCollection& c, const std::string& field, bool unique) {
  // A unique build holds the commit lock shared. A transaction checks its
  // unique values at its prepare and reaches the store only at its apply, both
  // under the commit lock held exclusively; a build between the two would read
  // the store without the transaction's documents, pass, and then take them
  // in at the apply: two equal values under a unique index. Ordered by the
  // lock, the build comes either before the prepare, which then checks
  // against it, or after the apply, and refuses the value held twice.
  // Single-call writes check and apply under the index lock and need no such
  // order. The commit lock is taken first, before the collection's build
  // gate, as a commit takes it before the locks of its collections.
  std::shared_lock<WriterPreferringSharedMutex> commits;
  if (unique) commits = std::shared_lock(commit_mu_);
  auto create = [&] { return unique ? c.create_unique_index(field) : c.create_index(field); };
  if (!c.storage().is_disk_first()) return create();
  std::lock_guard lock(index_files_mu_);
  const std::vector<std::string> own = c.field_index_paths();
  if (std::ranges::find(own, field) == own.end()) {
    if (auto owner = index_file_owner(c.name(), field)) {
      return fail(Error::InvalidQuery("the index on '" + field + "' of collection '" + c.name() +
                                      "' would use the index file '" + c.name() + "." + field +
                                      ".mfidx' of the index on '" + owner->second +
                                      "' of collection '" + owner->first + "'"));
    }
  }
  return create();
}

std::vector<std::string> Halden::list_collections() const {
  std::set<std::string> names;
  {
    std::shared_lock lock(registry_mu_);
    for (const auto& [name, collection] : registry_) names.insert(name);
  }
  if (auto on_disk = discover_collection_names_on_disk(dir_)) {
    for (std::string& n : *on_disk) {
      if (!engine::validate_collection_name(n) || names.contains(n)) continue;
      // A collection whose drop failed part-way is gone.
      if (fs::exists(drop_marker(dir_, n)).value_or(false)) continue;
      names.insert(std::move(n));
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

namespace {

// The field paths whose ".mfidx" files belong to the collection: those of
// its open field indexes and those its metadata file lists.
std::set<std::string> own_index_fields(const BTreeCollection* open, const stdfs::path& idx_path) {
  std::set<std::string> fields;
  if (open != nullptr) {
    for (std::string& f : open->field_index_paths()) fields.insert(std::move(f));
  }
  if (auto listed = collection::read_index_definitions(idx_path)) {
    for (const IndexInfo& info : listed->entries) {
      if (info.index_type != "field" && info.index_type != "unique") continue;
      for (const std::string& f : info.fields) fields.insert(f);
    }
  }
  return fields;
}

// The collection whose sealed segment `entry` is, when it names one
// (`Wal::parse_sealed_segment_name`): "c.wal.+3" too, so that a drop never
// leaves a segment the next collection of the name would replay, and a
// number beyond 64 bits as well.
std::optional<std::string_view> sealed_segment_owner(std::string_view entry) {
  const auto segment = Wal::parse_sealed_segment_name(entry);
  if (!segment) return std::nullopt;
  return segment->collection;
}

bool present(const stdfs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The collection's own files that exist: its field index files (".mfidx")
// and sealed log segments (left out when the directory cannot be listed),
// "<name>.<ext>" for each of its extensions ("<name>.btree" a file or a
// directory), and its index definitions last.
std::vector<Halden::OwnFile> Halden::own_files(const stdfs::path& dir, const std::string& name,
                                               const BTreeCollection* open,
                                               const std::vector<std::string>* segments) {
  std::vector<OwnFile> out;
  const auto file = [&](std::string_view ext) { return dir / (name + "." + std::string(ext)); };
  // Read before anything is deleted: the metadata file is one of the files.
  for (const std::string& field : own_index_fields(open, file("idx"))) {
    if (!engine::validate_index_field(field)) continue;  // never a path from a bad name
    const stdfs::path p = dir / (name + "." + field + ".mfidx");
    if (present(p)) out.push_back({p, false});
  }
  if (segments) {
    for (const std::string& s : *segments) out.push_back({dir / s, false});
  } else if (auto entries = blob::list_dir(dir)) {
    for (const blob::DirEntry& e : *entries) {
      if (sealed_segment_owner(e.name) == name) out.push_back({dir / e.name, false});
    }
  }
  for (std::string_view ext : {"dat", "wal", "fidx", "cidx", "vidx", "bdat", "bopts", "bloc",
                               "worm", "segmark", "bdat.compact", "btree", "acct", "idx.copy",
                               "idx"}) {
    if (present(file(ext))) out.push_back({file(ext), ext == "dat"});
  }
  return out;
}

Status Halden::remove_dropped(const stdfs::path& dir, const std::string& name,
                              const std::vector<OwnFile>& files) {
  // Each failure names the file it was about.
  const auto named = [](std::string_view doing, const stdfs::path& path, Status st) -> Status {
    if (!st) return fail(fs::file_error(doing, path, std::move(st).error()));
    return {};
  };
  for (const OwnFile& f : files) {
    struct stat st;
    if (::lstat(f.path.c_str(), &st) != 0) continue;
    HALDEN_CHECK(named("cannot remove the dropped collection's file", f.path,
                       S_ISDIR(st.st_mode) ? blob::remove_tree(f.path) : fs::remove(f.path)));
  }
  // The removals are durable before the marker goes, and the marker's
  // removal before the drop is acknowledged, so a dropped collection does
  // not come back after a crash.
  HALDEN_CHECK(named("cannot flush the data directory", dir, fs::sync_dir(dir)));
  const stdfs::path marker = drop_marker(dir, name);
  HALDEN_CHECK(named("cannot remove the drop marker", marker, fs::remove_if_exists(marker)));
  return named("cannot flush the data directory", dir, fs::sync_dir(dir));
}

Result<std::vector<std::string>> Halden::interrupted_drops(const stdfs::path& dir) {
  auto entries = blob::list_dir(dir);
  if (!entries) {
    const Error& e = entries.error();
    if (e.io_kind() == IoKind::Os && e.os_error() == ENOENT) return std::vector<std::string>{};
    return fail(std::move(entries).error());
  }
  std::vector<std::string> names;
  for (const blob::DirEntry& e : *entries) {
    if (!e.name.ends_with(".drop")) continue;
    std::string name = e.name.substr(0, e.name.size() - 5);
    if (!engine::validate_collection_name(name)) continue;  // never a path from a bad name
    // Only a regular file is a marker (a drop writes one): a folder or a
    // link by that name refuses the open, naming it, rather than have the
    // collection's files removed.
    const stdfs::path marker = dir / e.name;
    struct stat st;
    if (::lstat(marker.c_str(), &st) != 0) {
      return fail(fs::file_error(kReadingMarker, marker, Error::IoFromErrno()));
    }
    if (S_ISLNK(st.st_mode)) {
      return fail(Error::Io(IoKind::Other, std::string(kReadingMarker) + " " +
                                               fs::named_path(marker) +
                                               ": a symbolic link, not a regular file"));
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(fs::not_a_regular_file(kReadingMarker, marker, st.st_mode));
    }
    names.push_back(std::move(name));
  }
  return names;
}

Status Halden::finish_drops(const stdfs::path& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    HALDEN_CHECK(remove_dropped(dir, name, own_files(dir, name, nullptr)));
  }
  return {};
}

Status Halden::drop_collection(std::string_view name) {
  HALDEN_CHECK(engine::validate_collection_name(name));
  const std::string key(name);
  const std::shared_ptr<std::mutex> open_mu = open_lock_for(key);
  std::lock_guard open_lock(*open_mu);

  std::shared_ptr<BTreeCollection> open;
  {
    std::unique_lock lock(registry_mu_);
    if (auto it = registry_.find(key); it != registry_.end()) {
      open = std::move(it->second);
      registry_.erase(it);
    }
  }
  // Callers that resolved the collection before it left the registry may
  // still hold it. Under the commit lock no compaction and no commit's
  // prepare-to-apply is running: one that started waits for the drop and
  // then finds the collection retired (and fails), one that ran is over, its
  // files written. Retiring waits for index builds and stops the log's seals,
  // so nothing of this collection writes a file by its name from here on,
  // and the files listed below are all there is to remove.
  if (open) {
    std::unique_lock commit(commit_mu_);
    open->retire();
  }
  // The open's listing no longer tells this name's segments.
  (void)take_listed_segments(key);
  const std::vector<OwnFile> files = own_files(dir_, key, open.get());
  // The registry's reference goes now; a caller still holding the collection
  // keeps it alive.
  open.reset();
  // The marker first: from here on a crash leaves a drop the next open
  // finishes, never a collection with some of its files gone.
  HALDEN_CHECK(fs::write_file_durable(drop_marker(dir_, key), ByteView()));
  return remove_dropped(dir_, key, files);
}

namespace {

// The bytes of a file, or of every regular file below a directory. A file
// or directory that goes between the listing and the read of its size (a
// drop or compaction of its collection running meanwhile) counts nothing.
Result<std::uint64_t> bytes_of(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return fail(Error::IoFromErrno());
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link counts what it points to.
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return 0;
      return fail(Error::IoFromErrno());
    }
    return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  auto entries = blob::list_dir(path);
  if (!entries) {
    if (entries.error().os_error() == ENOENT) return 0;
    return fail(std::move(entries).error());
  }
  std::uint64_t total = 0;
  for (const blob::DirEntry& e : *entries) total += HALDEN_TRY(bytes_of(path / e.name));
  return total;
}

}  // namespace

Result<std::uint64_t> Halden::storage_bytes(std::string_view name) const {
  return std::move(storage_bytes_each({std::string(name)}).front());
}

// The data folder is listed once for all the names, and each entry that is
// a sealed segment goes to the one collection it belongs to, so the cost
// grows in proportion to the names. A folder that cannot be listed gives
// no segments, as for `own_files`.
std::vector<Result<std::uint64_t>> Halden::storage_bytes_each(
    const std::vector<std::string>& names) const {
  std::unordered_map<std::string, std::vector<std::string>> segments;
  if (auto entries = blob::list_dir(dir_)) {
    for (blob::DirEntry& e : *entries) {
      if (const auto owner = sealed_segment_owner(e.name)) {
        segments[std::string(*owner)].push_back(std::move(e.name));
      }
    }
  }
  static const std::vector<std::string> kNone;
  std::vector<Result<std::uint64_t>> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    out.push_back([&]() -> Result<std::uint64_t> {
      HALDEN_CHECK(engine::validate_collection_name(name));
      const std::shared_ptr<BTreeCollection> open = registered(name);
      const auto it = segments.find(name);
      std::uint64_t total = 0;
      for (const OwnFile& f :
           own_files(dir_, name, open.get(), it == segments.end() ? &kNone : &it->second)) {
        if (!f.retired) total += HALDEN_TRY(bytes_of(f.path));
      }
      return total;
    }());
  }
  return out;
}

}  // namespace halden
