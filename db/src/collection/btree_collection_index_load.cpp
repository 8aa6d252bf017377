// CollectionIndexes: the indexes at open, rebuilt or read from their files,
// and the snapshots of the index set (see btree_collection_indexes.h).
#include <algorithm>
#include <cstdio>

#include "base/fs.h"
#include "collection/btree_collection_indexes.h"
#include "index/index_persist.h"
#include "index/mmap_field_index.h"
#include "storage/codec.h"

namespace halden {

// Only field and unique entries with at least one field name a disk index file, keyed by their
// first field; an entry whose field yields no file path is passed over, and each prefetch is only
// a hint.
void CollectionIndexes::prefetch_index_files(const std::filesystem::path& dir,
                                             const std::string& name,
                                             const std::vector<IndexInfo>& entries) {
  for (const IndexInfo& e : entries) {
    if ((e.index_type != "field" && e.index_type != "unique") || e.fields.empty()) continue;
    if (auto path = mmap_field_index::index_file_path(dir, name, e.fields.front())) {
      fs::prefetch_file(*path);
    }
  }
}

Status CollectionIndexes::load_indexes(bool replayed, collection::IndexDefinitions definitions) {
  // The definitions read at the start of the open are mended against "<name>.idx" and its copy; an
  // empty result returns success and loads nothing, leaving the TTL definitions as they were.
  const std::vector<IndexInfo> entries =
      collection::mend_index_definitions(directory_ / (name_ + ".idx"), std::move(definitions));
  if (entries.empty()) return {};
  // The record count and next id are what the ".fidx" and ".cidx" caches must match to be used.
  const std::uint64_t count = storage_->count();
  const std::uint64_t next = next_id_.load(std::memory_order_acquire);
  const bool disk_first = storage_->is_disk_first();

  // Field and unique indexes. Caches and index files written before a replay
  // may miss replayed changes and are not trusted then.
  std::optional<std::vector<PagedFieldIndex>> cached;
  // Only memory mode without a replay reads ".fidx"; otherwise `cached` stays empty and every
  // entry goes through the loop below.
  if (!disk_first && !replayed) {
    cached = index_persist::load_field_indexes(directory_ / (name_ + ".fidx"), count, next);
  }
  if (cached) {
    // When the cache loads, the metadata entries are not consulted for field indexes: the map gets
    // exactly what the cache holds.
    for (PagedFieldIndex& idx : *cached) {
      std::string field = idx.field();
      field_indexes_.insert_or_assign(std::move(field), std::move(idx));
    }
  } else {
    for (const IndexInfo& e : entries) {
      if ((e.index_type != "field" && e.index_type != "unique") || e.fields.empty()) continue;
      const std::string& field = e.fields.front();
      std::optional<PagedFieldIndex> idx;
      // Stays true unless the file is shared, so a rebuild in disk-first mode normally writes its
      // ".mfidx" file.
      bool with_file = true;
      if (disk_first) {
        if (auto other = collection::index_file_shared_with(directory_, name_, field)) {
          // Neither collection can tell whose content the file holds.
          with_file = false;
          auto path = mmap_field_index::index_file_path(directory_, name_, field);
          // A failure to remove the shared file is ignored; the index is rebuilt without a file
          // either way.
          if (path) (void)fs::remove_if_exists(*path);
          std::fprintf(stderr,
                       "[index] collection '%s' index '%s' and collection '%s' index '%s' share "
                       "the index file %s: neither reads it, and this index is rebuilt in memory "
                       "at every open until one of the two indexes is dropped\n",
                       name_.c_str(), field.c_str(), other->first.c_str(), other->second.c_str(),
                       path ? path->filename().c_str() : "");
        } else if (!replayed) {
          // An error here (a name that holds no regular file) fails the whole load; nothing
          // returned means a missing or damaged file, rebuilt below.
          idx = HALDEN_TRY(open_index_file(field, e.unique));
        }
      }
      // Reached in memory mode, after a replay, for a shared file, or when the disk file was
      // unusable.
      if (!idx) {
        auto built = rebuild_field_index(field, e.unique, with_file);
        if (!built) {
          // A field path that cannot name an index file has no disk index.
          if (built.error().is(ErrorKind::InvalidQuery)) continue;
          return fail(std::move(built).error());
        }
        idx.emplace(std::move(*built));
      }
      // A second entry for the same first field replaces the earlier index.
      field_indexes_.insert_or_assign(field, std::move(*idx));
    }
  }

  // Composite indexes: the cache, then every listed index it lacks.
  if (!replayed) {
    // The cache replaces the whole composite list; with a replay it is never read and the list is
    // filled only by rebuilds.
    if (auto loaded =
            index_persist::load_composite_indexes(directory_ / (name_ + ".cidx"), count, next)) {
      composite_indexes_ = std::move(*loaded);
    }
  }
  for (const IndexInfo& e : entries) {
    if (e.index_type != "composite" || e.fields.empty()) continue;
    // Field lists must match in order: a cached index on ["a","b"] does not stand for an entry on
    // ["b","a"], which is rebuilt.
    const bool present = std::any_of(composite_indexes_.begin(), composite_indexes_.end(),
                                     [&](const CompositeIndex& c) { return c.fields() == e.fields; });
    if (!present) composite_indexes_.push_back(HALDEN_TRY(rebuild_composite_index(e.fields)));
  }

  // Taken from the mended entries whatever came from the caches.
  ttl_configs_ = collection::ttl_configs_from_metadata(entries);
  return {};
}

Result<std::optional<PagedFieldIndex>> CollectionIndexes::open_index_file(const std::string& field,
                                                                          bool unique) const {
  using Opened = std::optional<PagedFieldIndex>;
  auto path = mmap_field_index::index_file_path(directory_, name_, field);
  // A field path that names no file gives nothing, with no line on standard error, so the caller
  // rebuilds.
  if (!path) return Opened();
  auto say = [&](const std::string& why) {
    std::fprintf(stderr, "[index] %s: %s; the index is rebuilt from the records\n", path->c_str(),
                 why.c_str());
  };
  // A name that holds no regular file refuses the open, naming it (the door
  // of base/fs.h); a missing file is rebuilt.
  if (!HALDEN_TRY(fs::check_existing(*path, fs::Access::Read, mmap_field_index::kReadingFile))) {
    return Opened();
  }
  auto opened = PagedFieldIndex::open_disk(*path);
  if (!opened) {
    say(opened.error().to_string());
    return Opened();
  }
  // A record file that cannot be read fails the load: the index is not
  // judged damaged for what could not be read.
  std::optional<Error> unread;
  // Checks that record `id` still holds `value` at `field`; after the first failed read it answers
  // false without reading, and a missing record counts as a mismatch.
  auto holds = [&](std::uint64_t id, const IndexValue& value) {
    if (unread) return false;
    Result<std::optional<Bytes>> bytes = storage_->get(id);
    if (!bytes) unread = std::move(bytes).error();
    if (!bytes || !*bytes) return false;
    const auto v = btree_collection::extract_raw_index_value(**bytes, field);
    return v && index::key_equal(*v, value);
  };
  auto prefetch = [&](std::span<const std::uint64_t> ids) { storage_->prefetch(ids); };
  // The check uses the next id and record count read now, not those read by `load_indexes`.
  const std::optional<std::string> damage = opened->disk()->find_damage(
      {field, unique, next_id_.load(std::memory_order_acquire), storage_->count(), holds, prefetch});
  // A read failure outranks any damage found, since the damage may come only from the unread
  // record.
  if (unread) return fail(std::move(*unread));
  if (damage) {
    say(*damage);
    return Opened();
  }
  return Opened(std::move(*opened));
}

Result<PagedFieldIndex> CollectionIndexes::rebuild_field_index(const std::string& field, bool unique,
                                                             bool with_file) const {
  if (storage_->is_disk_first()) {
    std::filesystem::path path;
    // Without a file the path stays empty for `new_disk`.
    if (with_file) path = HALDEN_TRY(mmap_field_index::index_file_path(directory_, name_, field));
    PagedFieldIndex idx = PagedFieldIndex::new_disk(field, unique, path);
    // The record's key is the id (an update may have rewritten "_id").
    HALDEN_CHECK(storage_->scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
      // A record that does not decode is left out of the index without error.
      if (auto doc = codec::decode_doc(bytes)) idx.insert_value(id, *doc);
      return true;
    }));
    // A failed write of the index file is ignored; the in-memory index is still returned.
    if (MmapFieldIndex* disk = idx.disk()) (void)disk->persist();
    return idx;
  }
  // Memory mode collects (value, id) pairs; a document without a value at `field` gets no entry.
  std::vector<std::pair<IndexValue, std::uint64_t>> pairs;
  HALDEN_CHECK(storage_->scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
    auto doc = codec::decode_doc(bytes);
    if (!doc) return true;
    if (const Json* v = index::resolve_value_field(*doc, field)) {
      pairs.emplace_back(IndexValue::from_json(*v), id);
    }
    return true;
  }));
  // The stable sort keeps scan order among equal keys: pairs scanned as (5,7), (3,9), (5,2) become
  // (3,9), (5,7), (5,2).
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.cmp(b.first) < 0; });
  PagedFieldIndex idx = PagedFieldIndex::new_memory(field, unique);
  idx.build_from_sorted(std::move(pairs));
  return idx;
}

Result<CompositeIndex> CollectionIndexes::rebuild_composite_index(
    const std::vector<std::string>& fields) const {
  CompositeIndex idx(fields);
  // Every decodable record is offered to the index, which decides from its own fields what to
  // keep.
  HALDEN_CHECK(storage_->scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
    if (auto doc = codec::decode_doc(bytes)) idx.insert_value(id, *doc);
    return true;
  }));
  return idx;
}

// ---------------------------------------------------------------- snapshots

std::vector<std::string> CollectionIndexes::field_index_paths() const {
  std::shared_lock lock(field_mu_);
  std::vector<std::string> out;
  for (const auto& [path, idx] : field_indexes_) out.push_back(path);
  // Sorted so the listing does not depend on the map's iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::vector<std::string>> CollectionIndexes::composite_index_fields() const {
  std::shared_lock lock(composite_mu_);
  std::vector<std::vector<std::string>> out;
  // Kept in stored order: cached indexes first, then rebuilt ones in metadata order.
  for (const CompositeIndex& c : composite_indexes_) out.push_back(c.fields());
  return out;
}

}  // namespace halden
