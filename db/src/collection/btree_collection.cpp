// BTreeCollection: construction, recovery at open, the segment mark, and the
// index rebuilds of open (see btree_collection.h).
#include "collection/btree_collection.h"
#include "collection/btree_collection_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unordered_set>

#include "base/bytes.h"
#include "base/fs.h"
#include "collection/collection.h"
#include "index/index_persist.h"
#include "index/mmap_field_index.h"
#include "storage/codec.h"

namespace halden {

BTreeCollection::BTreeCollection(std::string name, std::filesystem::path directory,
                                 std::unique_ptr<BTreeStorage> storage, std::unique_ptr<Wal> wal,
                                 std::unique_ptr<WormSet> worm, bool in_memory)
    : storage_(std::move(storage)),
      name_(std::move(name)),
      directory_(std::move(directory)),
      doc_cache_(doc_cache::default_capacity()),
      bytes_cache_(doc_bytes_cache::default_capacity()),
      wal_(std::move(wal)),
      worm_(std::move(worm)),
      holds_(std::make_shared<UniqueHolds>()),
      in_memory_(in_memory) {}

BTreeCollection::~BTreeCollection() = default;

std::shared_ptr<BTreeCollection> BTreeCollection::open_in_memory(std::string name) {
  auto storage = BTreeStorage::new_in_memory(name);
  return std::shared_ptr<BTreeCollection>(
      new BTreeCollection(std::move(name), {}, std::move(storage), nullptr, nullptr, true));
}

ReplayCounts BTreeCollection::replay_entries(std::span<const WalEntry> entries,
                                             BTreeStorage& store,
                                             const tx_log::IdSet* committed) {
  ReplayCounts counts;
  for (const WalEntry& e : entries) {
    if (committed != nullptr && e.tx_id != 0 && !committed->contains(e.tx_id)) {
      ++counts.skipped;
      continue;
    }
    if (e.op == WalOp::Delete) {
      (void)store.remove(e.doc_id);
    } else {
      (void)store.insert(e.doc_id, e.doc);
    }
    ++counts.applied;
  }
  return counts;
}

// ---------------------------------------------------------------- segment mark

std::filesystem::path BTreeCollection::segment_mark_path() const {
  return directory_ / (name_ + ".segmark");
}

Result<std::optional<std::uint64_t>> BTreeCollection::read_segment_mark(
    const std::filesystem::path& path) {
  if (!HALDEN_TRY(fs::exists(path))) return std::optional<std::uint64_t>();
  const Bytes b = HALDEN_TRY(fs::read_file(path));
  auto damaged = [&](const char* what) {
    return fail(Error::InvalidData("segment mark " + path.string() + " is damaged (" + what + ")"));
  };
  if (b.size() != kSegmentMarkBytes) return damaged("wrong length");
  if (!std::equal(b.begin(), b.begin() + 4, kSegmentMarkMagic)) return damaged("bad magic");
  if (le::load<std::uint16_t>(b.data() + 4) != kSegmentMarkVersion) return damaged("unknown version");
  if (le::load<std::uint32_t>(b.data() + 16) != crypto::crc32(ByteView(b.data(), 16))) {
    return damaged("checksum mismatch");
  }
  return std::optional<std::uint64_t>(le::load<std::uint64_t>(b.data() + 8));
}

Status BTreeCollection::write_segment_mark(const std::filesystem::path& path,
                                           std::uint64_t segment) {
  Bytes b;
  b.insert(b.end(), kSegmentMarkMagic, kSegmentMarkMagic + 4);
  le::append<std::uint16_t>(b, kSegmentMarkVersion);
  le::append<std::uint16_t>(b, 0);
  le::append<std::uint64_t>(b, segment);
  le::append<std::uint32_t>(b, crypto::crc32(ByteView(b.data(), b.size())));
  return fs::write_file_durable(path, b);
}

Status BTreeCollection::persist_store_and_mark(std::uint64_t next_segment_before) {
  HALDEN_CHECK(storage_->persist());
  if (in_memory_ || directory_.empty() || next_segment_before == 0) return {};
  const auto held = HALDEN_TRY(read_segment_mark(segment_mark_path()));
  if (held && *held >= next_segment_before - 1) return {};
  return write_segment_mark(segment_mark_path(), next_segment_before - 1);
}

// ---------------------------------------------------------------- open

namespace {

// The sealed segments of a log, ascending by number (directory order among
// equal numbers), as the log itself lists them.
std::vector<std::pair<std::uint64_t, std::filesystem::path>> sorted_segments(
    const std::filesystem::path& wal_path) {
  auto segs = Wal::scan_sealed_segments(wal_path);
  std::stable_sort(segs.begin(), segs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return segs;
}

std::vector<WalEntry> to_entries(std::vector<WalRecord> records) {
  std::vector<WalEntry> entries;
  entries.reserve(records.size());
  for (WalRecord& r : records) entries.push_back(std::move(r).to_entry());
  return entries;
}

// What the files beside a missing or empty record file say about the
// documents it held: a description of the first file that says the store held
// any, or nothing. `log_held`: the log changes a document it does not insert.
std::optional<std::string> held_documents_evidence(const std::filesystem::path& dir,
                                                   const std::string& name, bool log_held) {
  if (log_held) return "the log, which changes documents it never inserted,";
  // The index caches carry the record count they were written for.
  for (const char* ext : {".fidx", ".cidx"}) {
    const std::filesystem::path p = dir / (name + ext);
    auto b = fs::read_file(p);
    if (b && b->size() >= index_persist::kCacheHeaderBytes &&
        std::equal(b->begin(), b->begin() + 4, "HLIX") && le::load<std::uint64_t>(b->data() + 8) > 0) {
      return p.string();
    }
  }
  // The disk-mode field index files hold the ids of indexed documents.
  auto metadata = collection::load_index_metadata(dir / (name + ".idx"));
  if (!metadata) return std::nullopt;
  for (const IndexInfo& e : *metadata) {
    if ((e.index_type != "field" && e.index_type != "unique") || e.fields.empty()) continue;
    auto path = mmap_field_index::index_file_path(dir, name, e.fields.front());
    if (!path) continue;
    if (auto idx = MmapFieldIndex::open(*path); idx && idx->count_all() > 0) return path->string();
  }
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<BTreeCollection>> BTreeCollection::open_resolved(
    std::string name, std::filesystem::path directory, std::shared_ptr<const EncryptionKey> key,
    std::shared_ptr<WalSequencer> sequencer, std::optional<StorageOptions> options,
    const tx_log::IdSet* committed) {
  // 1. The directory.
  HALDEN_CHECK(fs::create_directories(directory));

  // The log, without the store's key (step 3, taken first: the record file's
  // open needs to know what the log replays).
  const std::filesystem::path wal_path = directory / (name + ".wal");
  std::unique_ptr<Wal> wal = HALDEN_TRY(Wal::open_with_encryption(wal_path, nullptr));
  wal->set_sequencer(std::move(sequencer));

  // Sealed segments the store does not hold yet.
  const std::filesystem::path mark_path = directory / (name + ".segmark");
  const std::optional<std::uint64_t> mark = HALDEN_TRY(read_segment_mark(mark_path));
  const auto segments = sorted_segments(wal_path);
  // Segments numbered from here on are not held by the store yet.
  std::uint64_t replay_from = 0;
  if (mark && segments.empty()) {
    // Numbering starts again at 0: the old mark says nothing about new segments.
    HALDEN_CHECK(fs::remove_if_exists(mark_path));
    HALDEN_CHECK(fs::sync_dir(directory));
  } else if (mark) {
    replay_from = *mark == UINT64_MAX ? UINT64_MAX : *mark + 1;
  }
  // Steps 4 and 5 visit the entries of the segments above the mark, in
  // ascending number, then those of the active log.
  auto for_each_logged = [&](FunctionRef<void(std::span<const WalEntry>)> visit) -> Status {
    for (const auto& [number, path] : segments) {
      if (number < replay_from) continue;
      std::unique_ptr<Wal> segment = HALDEN_TRY(Wal::open_with_encryption(path, nullptr));
      visit(to_entries(HALDEN_TRY(segment->scan(UINT64_MAX))));
    }
    visit(to_entries(HALDEN_TRY(wal->scan(UINT64_MAX))));
    return {};
  };
  // The ids the replay will set and the documents it will store (a record
  // of a logged document is replayed whatever "_id" it carries), and whether
  // the log changes a document it does not insert first (then the store held
  // it).
  std::unordered_set<std::uint64_t> replayed;
  std::unordered_set<std::size_t> logged_docs;  // hashes of the documents' bytes
  const auto doc_hash = [](ByteView doc) { return std::hash<std::string_view>()(as_chars(doc)); };
  bool log_held = false;
  HALDEN_CHECK(for_each_logged([&](std::span<const WalEntry> entries) {
    for (const WalEntry& e : entries) {
      if (committed != nullptr && e.tx_id != 0 && !committed->contains(e.tx_id)) continue;
      if (replayed.insert(e.doc_id).second && e.op != WalOp::Insert) log_held = true;
      if (e.op != WalOp::Delete) logged_docs.insert(doc_hash(e.doc));
    }
  }));

  // 2. The record store. A record file that is missing or empty while the
  // files beside it say it held documents fails the open: an empty store
  // would be made permanent by the next checkpoint.
  const StorageOptions resolved =
      options ? *options : HALDEN_TRY(BTreeStorage::resolve_options(name, directory));
  const std::filesystem::path record_file =
      directory / (name + (resolved.disk_first ? ".bdat" : ".btree"));
  const bool present = HALDEN_TRY(fs::exists(record_file));
  std::error_code ec;
  const std::uintmax_t record_size = present ? std::filesystem::file_size(record_file, ec) : 0;
  if (ec) return fail(Error::Io(ec.value()));
  if (record_size == 0) {
    if (auto evidence = held_documents_evidence(directory, name, log_held)) {
      return fail(Error::Io(
          IoKind::InvalidData,
          "record file " + record_file.string() + " is " + (present ? "empty" : "missing") +
              ", but " + *evidence + " says collection " + name +
              " held documents; restore the file, or move the collection's other files away to "
              "open it empty"));
    }
  }
  const auto replays_id = [&](std::optional<std::uint64_t> id, ByteView document) {
    return (id && replayed.contains(*id)) || logged_docs.contains(doc_hash(document));
  };
  const Storage::ReplayedIds replays = replays_id;
  std::unique_ptr<BTreeStorage> storage =
      HALDEN_TRY(BTreeStorage::open_with_options(name, directory, key, resolved, &replays));

  // 4. and 5. The replay.
  ReplayCounts total;
  HALDEN_CHECK(for_each_logged([&](std::span<const WalEntry> entries) {
    const ReplayCounts c = replay_entries(entries, *storage, committed);
    total.applied += c.applied;
    total.skipped += c.skipped;
  }));

  // 6. Snapshot, then the mark (before the active log is emptied).
  if (total.applied > 0) HALDEN_CHECK(storage->persist());
  if (!segments.empty() && segments.back().first >= replay_from) {
    HALDEN_CHECK(write_segment_mark(mark_path, segments.back().first));
  }

  // The index caches describe the records before the replay, and an update
  // in place leaves their keys valid: they go before the log is emptied.
  if (total.applied > 0) HALDEN_CHECK(remove_index_caches(directory, name));

  // 7. Empty the active log.
  if (total.applied + total.skipped > 0) HALDEN_CHECK(wal->checkpoint_no_sync());

  // 14 (before the indexes, so that a failure costs no rebuild): the lock set.
  // A lock file that exists but cannot be read fails the open: running
  // without it would silently drop every write-once lock.
  std::unique_ptr<WormSet> worm = HALDEN_TRY(WormSet::open(directory / name));

  std::shared_ptr<BTreeCollection> c(new BTreeCollection(
      std::move(name), std::move(directory), std::move(storage), std::move(wal), std::move(worm),
      false));

  // 8. The id counter continues after the largest stored id.
  std::uint64_t largest = 0;
  c->storage_->scan_keys([&](std::uint64_t id) { largest = std::max(largest, id); });
  c->next_id_.store(largest + 1, std::memory_order_release);

  // 9.-13. Index metadata and indexes.
  HALDEN_CHECK(c->load_indexes(total.applied > 0));
  return c;
}

Status BTreeCollection::load_indexes(bool replayed) {
  const std::vector<IndexInfo> entries =
      HALDEN_TRY(collection::load_index_definitions(directory_ / (name_ + ".idx")));
  if (entries.empty()) return {};
  const std::uint64_t count = storage_->count();
  const std::uint64_t next = next_id_.load(std::memory_order_acquire);
  const bool disk_first = storage_->is_disk_first();

  // Field and unique indexes. Caches and index files written before a replay
  // may miss replayed changes and are not trusted then.
  std::optional<std::vector<PagedFieldIndex>> cached;
  if (!disk_first && !replayed) {
    cached = index_persist::load_field_indexes(directory_ / (name_ + ".fidx"), count, next);
  }
  if (cached) {
    for (PagedFieldIndex& idx : *cached) {
      std::string field = idx.field();
      field_indexes_.insert_or_assign(std::move(field), std::move(idx));
    }
  } else {
    for (const IndexInfo& e : entries) {
      if ((e.index_type != "field" && e.index_type != "unique") || e.fields.empty()) continue;
      const std::string& field = e.fields.front();
      std::optional<PagedFieldIndex> idx;
      bool with_file = true;
      if (disk_first) {
        if (auto other = collection::index_file_shared_with(directory_, name_, field)) {
          // Neither collection can tell whose content the file holds.
          with_file = false;
          auto path = mmap_field_index::index_file_path(directory_, name_, field);
          if (path) (void)fs::remove_if_exists(*path);
          std::fprintf(stderr,
                       "[index] collection '%s' index '%s' and collection '%s' index '%s' share "
                       "the index file %s: neither reads it, and this index is rebuilt in memory "
                       "at every open until one of the two indexes is dropped\n",
                       name_.c_str(), field.c_str(), other->first.c_str(), other->second.c_str(),
                       path ? path->filename().c_str() : "");
        } else if (!replayed) {
          idx = open_index_file(field, e.unique);
        }
      }
      if (!idx) {
        auto built = rebuild_field_index(field, e.unique, with_file);
        if (!built) {
          // A field path that cannot name an index file has no disk index.
          if (built.error().is(ErrorKind::InvalidQuery)) continue;
          return fail(std::move(built).error());
        }
        idx.emplace(std::move(*built));
      }
      field_indexes_.insert_or_assign(field, std::move(*idx));
    }
  }

  // Composite indexes: the cache, then every listed index it lacks.
  if (!replayed) {
    if (auto loaded =
            index_persist::load_composite_indexes(directory_ / (name_ + ".cidx"), count, next)) {
      composite_indexes_ = std::move(*loaded);
    }
  }
  for (const IndexInfo& e : entries) {
    if (e.index_type != "composite" || e.fields.empty()) continue;
    const bool present = std::any_of(composite_indexes_.begin(), composite_indexes_.end(),
                                     [&](const CompositeIndex& c) { return c.fields() == e.fields; });
    if (!present) composite_indexes_.push_back(HALDEN_TRY(rebuild_composite_index(e.fields)));
  }

  ttl_configs_ = collection::ttl_configs_from_metadata(entries);
  return {};
}

std::optional<PagedFieldIndex> BTreeCollection::open_index_file(const std::string& field,
                                                                bool unique) const {
  auto path = mmap_field_index::index_file_path(directory_, name_, field);
  if (!path) return std::nullopt;
  auto say = [&](const std::string& why) {
    std::fprintf(stderr, "[index] %s: %s; the index is rebuilt from the records\n", path->c_str(),
                 why.c_str());
  };
  auto opened = PagedFieldIndex::open_disk(*path);
  if (!opened) {
    if (opened.error().os_error() != ENOENT) say(opened.error().to_string());
    return std::nullopt;
  }
  auto holds = [&](std::uint64_t id, const IndexValue& value) {
    const std::optional<Bytes> bytes = storage_->get(id);
    if (!bytes) return false;
    const auto v = btree_collection::extract_raw_index_value(*bytes, field);
    return v && index::key_equal(*v, value);
  };
  const std::optional<std::string> damage = opened->disk()->find_damage(
      {field, unique, next_id_.load(std::memory_order_acquire), storage_->count(), holds});
  if (damage) {
    say(*damage);
    return std::nullopt;
  }
  return std::move(*opened);
}

Result<PagedFieldIndex> BTreeCollection::rebuild_field_index(const std::string& field, bool unique,
                                                             bool with_file) const {
  if (storage_->is_disk_first()) {
    std::filesystem::path path;
    if (with_file) path = HALDEN_TRY(mmap_field_index::index_file_path(directory_, name_, field));
    PagedFieldIndex idx = PagedFieldIndex::new_disk(field, unique, path);
    // The record's key is the id (an update may have rewritten "_id").
    HALDEN_CHECK(storage_->scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
      if (auto doc = codec::decode_doc(bytes)) idx.insert_value(id, *doc);
      return true;
    }));
    if (MmapFieldIndex* disk = idx.disk()) (void)disk->persist();
    return idx;
  }
  std::vector<std::pair<IndexValue, std::uint64_t>> pairs;
  HALDEN_CHECK(storage_->scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
    auto doc = codec::decode_doc(bytes);
    if (!doc) return true;
    if (const Json* v = index::resolve_value_field(*doc, field)) {
      pairs.emplace_back(IndexValue::from_json(*v), id);
    }
    return true;
  }));
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.cmp(b.first) < 0; });
  PagedFieldIndex idx = PagedFieldIndex::new_memory(field, unique);
  idx.build_from_sorted(std::move(pairs));
  return idx;
}

Result<CompositeIndex> BTreeCollection::rebuild_composite_index(
    const std::vector<std::string>& fields) const {
  CompositeIndex idx(fields);
  HALDEN_CHECK(storage_->scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
    if (auto doc = codec::decode_doc(bytes)) idx.insert_value(id, *doc);
    return true;
  }));
  return idx;
}

// ---------------------------------------------------------------- snapshots

std::vector<std::string> BTreeCollection::field_index_paths() const {
  std::shared_lock lock(field_mu_);
  std::vector<std::string> out;
  for (const auto& [path, idx] : field_indexes_) out.push_back(path);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::vector<std::string>> BTreeCollection::composite_index_fields() const {
  std::shared_lock lock(composite_mu_);
  std::vector<std::vector<std::string>> out;
  for (const CompositeIndex& c : composite_indexes_) out.push_back(c.fields());
  return out;
}

std::map<std::uint64_t, std::vector<std::uint64_t>> BTreeCollection::expiry_schedule() const {
  std::lock_guard lock(schedule_mu_);
  return expiry_schedule_;
}

}  // namespace halden
