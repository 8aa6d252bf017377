// Recovery at open and the segment mark (see btree_collection_recovery.h).
#include "collection/btree_collection_recovery.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "base/bytes.h"
#include "base/fs.h"
#include "collection/btree_collection.h"
#include "collection/collection.h"
#include "index/index_persist.h"
#include "index/mmap_field_index.h"
#include "storage/location_file.h"
#include "storage/storage.h"

namespace halden {

std::filesystem::path CollectionStore::segment_mark_path() const {
  return directory_ / (name_ + ".segmark");
}

Status CollectionStore::persist_store_and_mark(std::uint64_t next_segment_before) {
  HALDEN_CHECK(storage_->persist_with_locations());
  if (in_memory_ || directory_.empty() || next_segment_before == 0) return {};
  const auto held = HALDEN_TRY(collection_recovery::read_segment_mark(segment_mark_path()));
  if (held && *held >= next_segment_before - 1) return {};
  return collection_recovery::write_segment_mark(segment_mark_path(), next_segment_before - 1);
}

namespace collection_recovery {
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

// The documents a file beside the record file says the collection held:
// the ids it names, how many documents it counts (at least as many), and
// the id all of them lie below.
struct Witness {
  std::filesystem::path path;
  std::vector<std::uint64_t> ids;
  std::uint64_t count = 0;
  std::uint64_t id_limit = UINT64_MAX;
};

// Every file beside a missing or empty record file that says the collection
// held documents: the saved location map (its entries), the index caches
// (the record count they were written for, and the ids their indexes hold)
// and the disk-mode field index files the definitions list (their ids).
std::vector<Witness> held_documents_witnesses(const std::filesystem::path& dir,
                                              const std::string& name, const EncryptionKey* key) {
  std::vector<Witness> out;
  const std::filesystem::path map_path = dir / (name + ".bloc");
  if (auto image = fs::read_file(map_path)) {
    std::optional<Bytes> plain;
    if (key != nullptr) {
      if (auto unsealed = key->decrypt(*image)) plain = std::move(*unsealed);
    }
    const ByteView bytes = key != nullptr ? (plain ? ByteView(*plain) : ByteView()) : ByteView(*image);
    const auto parsed = location_file::parse(bytes, BTreeStorage::kScanParts);
    if (parsed && parsed->count > 0) {
      Witness w{map_path, {}, parsed->count};
      for (const ByteView shard : parsed->shards) {
        for (std::size_t i = 0; i < shard.size() / location_file::kEntryBytes; ++i) {
          w.ids.push_back(location_file::entry_at(shard, i).id);
        }
      }
      out.push_back(std::move(w));
    }
  }
  for (const bool composite : {false, true}) {
    const std::filesystem::path p = dir / (name + (composite ? ".cidx" : ".fidx"));
    auto b = fs::read_file(p);
    if (!b || b->size() < index_persist::kCacheHeaderBytes ||
        !std::equal(b->begin(), b->begin() + 4, "HLIX")) {
      continue;
    }
    const std::uint64_t records = le::load<std::uint64_t>(b->data() + 8);
    const std::uint64_t next_id = le::load<std::uint64_t>(b->data() + 16);
    if (records == 0) continue;
    Witness w{p, {}, records, next_id};
    if (composite) {
      for (const CompositeIndex& index :
           index_persist::load_composite_indexes(p, records, next_id).value_or(std::vector<CompositeIndex>())) {
        for (const auto& [k, ids] : index.entries()) ids.for_each([&](std::uint64_t id) {
          w.ids.push_back(id);
          return true;
        });
      }
    } else {
      for (const PagedFieldIndex& index :
           index_persist::load_field_indexes(p, records, next_id).value_or(std::vector<PagedFieldIndex>())) {
        const OrderedIds ids = index.all_ids();
        w.ids.insert(w.ids.end(), ids.begin(), ids.end());
      }
    }
    out.push_back(std::move(w));
  }
  auto metadata = collection::load_index_metadata(dir / (name + ".idx"));
  if (!metadata) return out;
  for (const IndexInfo& e : *metadata) {
    if ((e.index_type != "field" && e.index_type != "unique") || e.fields.empty()) continue;
    auto path = mmap_field_index::index_file_path(dir, name, e.fields.front());
    if (!path) continue;
    auto idx = MmapFieldIndex::open(*path);
    if (!idx || idx->count_all() == 0) continue;
    const OrderedIds ids = idx->all_ids();
    out.push_back(Witness{*path, std::vector<std::uint64_t>(ids.begin(), ids.end()), ids.size()});
  }
  return out;
}

// Why a missing or empty record file must not open, or nothing. Files
// beside it that say the collection held documents are evidence only for
// documents that the log does not account for: a document the log inserts
// (`replayed`: with `log_held` false, the log inserts every id it sets
// before anything else; the replay brings it back) or a transaction that did
// not commit inserts (`uncommitted_inserts`: no open applies it) is not lost
// with the record file. The log itself is evidence when it changes a
// document it does not insert first (the store held that document, and
// whatever else the log does not name).
std::optional<std::string> held_documents_evidence(
    const std::filesystem::path& dir, const std::string& name, bool log_held,
    const std::unordered_set<std::uint64_t>& replayed,
    const std::unordered_set<std::uint64_t>& uncommitted_inserts, const EncryptionKey* key) {
  if (log_held) {
    return "the log, which changes documents it never inserted, says collection " + name +
           " held documents that it does not hold whole; restore the file (the log's changes are "
           "then replayed over it)";
  }
  const auto logged = [&](std::uint64_t id) {
    return replayed.contains(id) || uncommitted_inserts.contains(id);
  };
  std::vector<std::string> names;
  std::uint64_t missing = 0;
  for (Witness& w : held_documents_witnesses(dir, name, key)) {
    std::sort(w.ids.begin(), w.ids.end());
    w.ids.erase(std::unique(w.ids.begin(), w.ids.end()), w.ids.end());
    const auto named_by_log = static_cast<std::uint64_t>(std::ranges::count_if(w.ids, logged));
    // The ids it names that the log does not, and, when it counts more
    // documents than it names, those that none of the log's other
    // documents it could count can be.
    std::uint64_t lost = w.ids.size() - named_by_log;
    const std::uint64_t unnamed = w.count > w.ids.size() ? w.count - w.ids.size() : 0;
    const auto other = [&](std::uint64_t id) {
      return id < w.id_limit && !std::binary_search(w.ids.begin(), w.ids.end(), id);
    };
    const auto others = static_cast<std::uint64_t>(
        std::ranges::count_if(replayed, other) +
        std::ranges::count_if(uncommitted_inserts,
                              [&](std::uint64_t id) { return !replayed.contains(id) && other(id); }));
    if (unnamed > others) lost += unnamed - others;
    if (lost == 0) continue;
    names.push_back(w.path.string());
    missing = std::max(missing, lost);
  }
  if (names.empty()) return std::nullopt;
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return list + (names.size() == 1 ? " says" : " say") + " collection " + name + " held " +
         std::to_string(missing) + " document" + (missing == 1 ? "" : "s") +
         " that neither the record file nor the log holds; restore the file, or move " + list +
         " away to open the collection with what its log holds";
}

}  // namespace

ReplayCounts replay_entries(std::span<const WalEntry> entries, BTreeStorage& store,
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

Result<std::optional<std::uint64_t>> read_segment_mark(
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

Status write_segment_mark(const std::filesystem::path& path,
                                           std::uint64_t segment) {
  Bytes b;
  b.insert(b.end(), kSegmentMarkMagic, kSegmentMarkMagic + 4);
  le::append<std::uint16_t>(b, kSegmentMarkVersion);
  le::append<std::uint16_t>(b, 0);
  le::append<std::uint64_t>(b, segment);
  le::append<std::uint32_t>(b, crypto::crc32(ByteView(b.data(), b.size())));
  return fs::write_file_durable(path, b);
}

Result<RecoveredStore> recover_store(const std::string& name,
                                     const std::filesystem::path& directory,
                                     std::shared_ptr<const EncryptionKey> key,
                                     std::shared_ptr<WalSequencer> sequencer,
                                     std::optional<StorageOptions> options,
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
  // of a logged document is replayed whatever "_id" it carries), the
  // documents written by transactions that did not commit (no open applies
  // them), and whether the log changes a document it does not insert first
  // (then the store held it).
  std::unordered_set<std::uint64_t> replayed;
  std::unordered_set<std::size_t> logged_docs;       // hashes of the documents' bytes
  std::unordered_set<std::size_t> uncommitted_docs;  // the same, of the skipped entries
  const auto doc_hash = [](ByteView doc) { return std::hash<std::string_view>()(as_chars(doc)); };
  bool log_held = false;
  // The ids that transactions which did not commit insert.
  std::unordered_set<std::uint64_t> uncommitted_inserts;
  HALDEN_CHECK(for_each_logged([&](std::span<const WalEntry> entries) {
    for (const WalEntry& e : entries) {
      if (committed != nullptr && e.tx_id != 0 && !committed->contains(e.tx_id)) {
        if (e.op != WalOp::Delete) uncommitted_docs.insert(doc_hash(e.doc));
        // An uncommitted insert accounts for its document (no open applies
        // it); an uncommitted update or delete says nothing of the stored one.
        if (e.op == WalOp::Insert) uncommitted_inserts.insert(e.doc_id);
        continue;
      }
      if (replayed.insert(e.doc_id).second && e.op != WalOp::Insert) log_held = true;
      if (e.op != WalOp::Delete) logged_docs.insert(doc_hash(e.doc));
    }
  }));

  // 2. The record store. A record file that is missing, empty, or too short
  // to hold a document (a disk-first file starts with a sync mark, and a
  // document's record follows it) while the files beside it say it held
  // documents the log does not account for fails the open: an empty store
  // would be made permanent by the next checkpoint. The file is left as it is.
  const StorageOptions resolved =
      options ? *options : HALDEN_TRY(BTreeStorage::resolve_options(name, directory));
  const std::filesystem::path record_file =
      directory / (name + (resolved.disk_first ? ".bdat" : ".btree"));
  const bool present = HALDEN_TRY(fs::exists(record_file));
  std::error_code ec;
  const std::uintmax_t record_size = present ? std::filesystem::file_size(record_file, ec) : 0;
  if (ec) return fail(Error::Io(ec.value()));
  const std::uintmax_t no_document_size =
      resolved.disk_first ? Storage::kRecordHeaderBytes + Storage::kSyncMarkBytes : 0;
  if (record_size <= no_document_size) {
    if (auto evidence = held_documents_evidence(directory, name, log_held, replayed,
                                                  uncommitted_inserts, key.get())) {
      const std::string state = !present          ? "missing"
                                : record_size == 0 ? "empty"
                                                   : "cut to " + std::to_string(record_size) + " bytes";
      return fail(Error::Io(IoKind::InvalidData,
                            "record file " + record_file.string() + " is " + state + ", but " + *evidence));
    }
  }
  // A record the replay rewrites is replayed even when it also holds the
  // write of a transaction that did not commit.
  const auto log_says = [&](std::optional<std::uint64_t> id, ByteView document) {
    const std::size_t hash = doc_hash(document);
    if ((id && replayed.contains(*id)) || logged_docs.contains(hash)) {
      return Storage::Logged::Replayed;
    }
    return uncommitted_docs.contains(hash) ? Storage::Logged::Uncommitted : Storage::Logged::Not;
  };
  const Storage::LogWord log_word = log_says;
  std::unique_ptr<BTreeStorage> storage =
      HALDEN_TRY(BTreeStorage::open_with_options(name, directory, key, resolved, &log_word));

  // 4. and 5. The replay.
  ReplayCounts total;
  HALDEN_CHECK(for_each_logged([&](std::span<const WalEntry> entries) {
    const ReplayCounts c = replay_entries(entries, *storage, committed);
    total.applied += c.applied;
    total.skipped += c.skipped;
  }));

  // 6. Snapshot, then the mark (before the active log is emptied).
  if (total.applied > 0) HALDEN_CHECK(storage->persist_with_locations());
  if (!segments.empty() && segments.back().first >= replay_from) {
    HALDEN_CHECK(write_segment_mark(mark_path, segments.back().first));
  }

  // The index caches describe the records before the replay, and an update
  // in place leaves their keys valid: they go before the log is emptied.
  if (total.applied > 0) HALDEN_CHECK(BTreeCollection::remove_index_caches(directory, name));

  // 14 (before the indexes, so that a failure costs no rebuild): the lock set.
  // A lock file that exists but cannot be read fails the open: running
  // without it would silently drop every write-once lock.
  std::unique_ptr<WormSet> worm = HALDEN_TRY(WormSet::open(directory / name));

  return RecoveredStore{std::move(storage), std::move(wal), std::move(worm), total.applied > 0,
                        total.applied + total.skipped > 0};
}

}  // namespace collection_recovery
}  // namespace halden
