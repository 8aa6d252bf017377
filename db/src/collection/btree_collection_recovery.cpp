// Recovery at open and the segment mark (see btree_collection_recovery.h).
#include "collection/btree_collection_recovery.h"

#include <algorithm>
#include <unordered_set>

#include "base/bytes.h"
#include "base/fs.h"
#include "collection/btree_collection.h"
#include "index/mmap_field_index.h"
#include "storage/collection_files.h"
#include "storage/storage.h"

namespace halden {

std::filesystem::path CollectionStore::segment_mark_path() const {
  return directory_ / (name_ + ".segmark");
}

Status CollectionStore::mark_sealed_segments(std::uint64_t next_segment_before) {
  if (in_memory_ || directory_.empty() || next_segment_before == 0) return {};
  const auto held = HALDEN_TRY(collection_recovery::read_segment_mark(segment_mark_path()));
  if (held && *held >= next_segment_before - 1) return {};
  return collection_recovery::write_segment_mark(segment_mark_path(), next_segment_before - 1);
}

namespace collection_recovery {
namespace {

constexpr const char* kReadingMark = collection_files::kSegmentMark.doing;

// The sealed segments of a log, ascending by number (directory order among
// equal numbers): `listed` when the caller listed the directory, else as the
// log itself lists them; a directory that cannot be listed fails (taking it
// for one without segments would skip their replay).
Result<SealedSegments> sorted_segments(const std::filesystem::path& wal_path,
                                       std::optional<SealedSegments> listed) {
  SealedSegments segs =
      listed ? std::move(*listed) : HALDEN_TRY(Wal::read_sealed_segments(wal_path));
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

}  // namespace

Status check_files(const std::filesystem::path& directory, const std::string& name,
                   std::span<const IndexInfo> definitions) {
  // Every file the open reads; those written in place are judged by their
  // own opens (and, before a recovery, by `check_recovery_files`).
  for (const collection_files::FileKind* f : collection_files::kAll) {
    if (f->access != fs::Access::Read) continue;
    (void)HALDEN_TRY(fs::check_existing(collection_files::path_of(directory, name, *f),
                                        fs::Access::Read, f->doing));
  }
  for (const IndexInfo& e : definitions) {
    if ((e.index_type != "field" && e.index_type != "unique") || e.fields.empty()) continue;
    // A field path that can name no file has none.
    const auto path = mmap_field_index::index_file_path(directory, name, e.fields.front());
    if (!path) continue;
    (void)HALDEN_TRY(fs::check_existing(*path, fs::Access::Read, mmap_field_index::kReadingFile));
  }
  return {};
}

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
  const std::optional<Bytes> read = HALDEN_TRY(fs::read_existing(path, kReadingMark));
  if (!read) return std::optional<std::uint64_t>();
  const Bytes& b = *read;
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

Result<fs::LookOnce::Carried> check_recovery_files(const std::string& name,
                                                   const std::filesystem::path& directory,
                                                   const SealedSegments& sealed) {
  // Each file is looked at once: the reads below use what the checks opened,
  // and so may the recovery that follows.
  fs::LookOnce look;
  const auto file = [&](const collection_files::FileKind& f) {
    return collection_files::path_of(directory, name, f);
  };
  // What decides which files the recovery opens and writes: the store's
  // mode, the index definitions and the segments the store holds.
  const StorageOptions options = HALDEN_TRY(BTreeStorage::resolve_options(name, directory));
  const collection::IndexDefinitions definitions =
      HALDEN_TRY(collection::read_index_definitions(file(collection_files::kIndexDefinitions)));
  const std::optional<std::uint64_t> mark =
      HALDEN_TRY(read_segment_mark(file(collection_files::kSegmentMark)));
  // Every file the collection's own open judges, then those its recovery
  // writes in place (probed for writing), the stale temporaries of those it
  // rewrites whole (which the rewrite must be able to remove), and the
  // segments it reads.
  HALDEN_CHECK(check_files(directory, name, definitions.entries));
  for (const collection_files::FileKind* f : collection_files::kAll) {
    if (!collection_files::used_by(*f, options.disk_first)) continue;
    if (f->access == fs::Access::Write) {
      (void)HALDEN_TRY(fs::check_existing(file(*f), fs::Access::Write, f->doing));
    }
    if (f->rewritten_whole) HALDEN_CHECK(fs::check_stale(fs::temp_sibling(file(*f))));
  }
  for (const auto& [number, path] : sealed) {
    if (mark && number <= *mark) continue;  // held by the store: not opened
    (void)HALDEN_TRY(fs::check_existing(path, fs::Access::Read, wal::kReadingSealed));
  }
  return look.hand_on();
}

Result<RecoveredStore> recover_store(const std::string& name,
                                     const std::filesystem::path& directory,
                                     std::shared_ptr<const EncryptionKey> key,
                                     std::shared_ptr<WalSequencer> sequencer,
                                     std::optional<StorageOptions> options,
                                     const tx_log::IdSet* committed,
                                     std::optional<SealedSegments> sealed) {
  // Nothing is created, written, cut, set aside or removed before every check
  // that may refuse the open has passed: the logs and the mark are read as
  // they are, the index definitions are read, and the record store's open
  // checks its account before it changes a file. What the reading found to
  // do (a log to create or set aside, a segment to set aside) is done once
  // the store is open.

  // 1. The directory.
  HALDEN_CHECK(fs::create_directories(directory));

  // The log, without the store's key (step 3, taken first: the record file's
  // open needs to know what the log replays).
  const std::filesystem::path wal_path = directory / (name + ".wal");
  std::unique_ptr<Wal> wal = HALDEN_TRY(Wal::open_unchanged(wal_path, nullptr));
  wal->set_sequencer(std::move(sequencer));

  // Sealed segments the store does not hold yet.
  const std::filesystem::path mark_path = directory / (name + ".segmark");
  const std::optional<std::uint64_t> mark = HALDEN_TRY(read_segment_mark(mark_path));
  const auto segments = HALDEN_TRY(sorted_segments(wal_path, std::move(sealed)));
  // Segments numbered from here on are not held by the store yet. The mark
  // holds whichever segments are left: the ones it covers may have left the
  // directory (the close deletes an empty segment it sealed, without
  // archiving it), so no set of segments present makes it stale.
  std::uint64_t replay_from = 0;
  if (mark) replay_from = *mark == UINT64_MAX ? UINT64_MAX : *mark + 1;
  // New segments are numbered above the mark and above every segment
  // present: a number the mark covers taken again would be skipped by the
  // next open's replay, and one below a segment present replayed before it.
  wal->skip_segments_below(replay_from);
  if (!segments.empty() && segments.back().first != UINT64_MAX) {
    wal->skip_segments_below(segments.back().first + 1);
  }
  // The segments read that an open of the log would set aside.
  std::vector<std::unique_ptr<Wal>> unfinished_segments;
  // Steps 4 and 5 visit the entries of the segments above the mark, in
  // ascending number, then those of the active log.
  auto for_each_logged = [&](FunctionRef<void(std::span<const WalEntry>)> visit) -> Status {
    for (const auto& [number, path] : segments) {
      if (number < replay_from) continue;
      // Read only. A segment that cannot be read (a link to a missing file,
      // a named pipe or a folder in its place) refuses the open, naming it,
      // before the record store opens: taken for an empty one, its entries
      // would be lost for good once the mark moved past it.
      std::unique_ptr<Wal> segment = HALDEN_TRY(Wal::open_sealed(path, nullptr));
      auto records = segment->scan(UINT64_MAX);
      if (!records) {
        return fail(fs::file_error(wal::kReadingSealed, path, std::move(records).error()));
      }
      visit(to_entries(std::move(*records)));
      // Only the first pass finds any: the set-asides are done before the
      // replay's pass.
      if (segment->open_unfinished()) unfinished_segments.push_back(std::move(segment));
    }
    auto records = wal->scan(UINT64_MAX);
    if (!records) {
      return fail(fs::file_error(wal::kReadingLog, wal_path, std::move(records).error()));
    }
    visit(to_entries(std::move(*records)));
    return {};
  };
  // The ids the replay will set and the documents it will store (a record
  // of a logged document is replayed whatever "_id" it carries), and the
  // documents written by transactions that did not commit (no open applies
  // them).
  std::unordered_set<std::uint64_t> replayed;
  std::unordered_set<std::size_t> logged_docs;       // hashes of the documents' bytes
  std::unordered_set<std::size_t> uncommitted_docs;  // the same, of the skipped entries
  const auto doc_hash = [](ByteView doc) { return std::hash<std::string_view>()(as_chars(doc)); };
  HALDEN_CHECK(for_each_logged([&](std::span<const WalEntry> entries) {
    for (const WalEntry& e : entries) {
      if (committed != nullptr && e.tx_id != 0 && !committed->contains(e.tx_id)) {
        if (e.op != WalOp::Delete) uncommitted_docs.insert(doc_hash(e.doc));
        continue;
      }
      replayed.insert(e.doc_id);
      if (e.op != WalOp::Delete) logged_docs.insert(doc_hash(e.doc));
    }
  }));

  // 14 (read before the record store, so that its refusal changes no file):
  // the lock set. A lock file that exists but cannot be read fails the open:
  // running without it would silently drop every write-once lock.
  std::unique_ptr<WormSet> worm = HALDEN_TRY(WormSet::open(directory / name));

  // 2. The record store. Its open refuses a record file or snapshot that its
  // account does not vouch for (storage/store_account.h), before anything
  // touches it.
  const StorageOptions resolved =
      options ? *options : HALDEN_TRY(BTreeStorage::resolve_options(name, directory));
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

  // The open goes on: what the reading left to do, before anything is
  // replayed. The active log is created (or set aside and started again),
  // the segments that an open of the log sets aside are set aside, and a
  // missing lock file is created.
  HALDEN_CHECK(wal->finish_open());
  for (const std::unique_ptr<Wal>& segment : unfinished_segments) {
    HALDEN_CHECK(segment->finish_open());
  }
  HALDEN_CHECK(worm->create_if_missing());

  // 4. and 5. The replay.
  ReplayCounts total;
  HALDEN_CHECK(for_each_logged([&](std::span<const WalEntry> entries) {
    const ReplayCounts c = replay_entries(entries, *storage, committed);
    total.applied += c.applied;
    total.skipped += c.skipped;
  }));

  // 6. The snapshot. The mark waits for the indexes (step 7): once it is
  // written no open replays these segments again, and an index file written
  // before them would be trusted.
  if (total.applied > 0) HALDEN_CHECK(storage->persist_with_locations());
  std::optional<std::uint64_t> mark_to_write;
  if (!segments.empty() && segments.back().first >= replay_from) {
    mark_to_write = segments.back().first;
  }

  // The index caches describe the records before the replay, and an update
  // in place leaves their keys valid: they go before the log is emptied.
  if (total.applied > 0) HALDEN_CHECK(BTreeCollection::remove_index_caches(directory, name));

  return RecoveredStore{std::move(storage), std::move(wal), std::move(worm), total.applied > 0,
                        total.applied + total.skipped > 0, mark_to_write};
}

}  // namespace collection_recovery
}  // namespace halden
