// The record store's disk-first mode: opening (options file, record file,
// rebuild of the location map, from the saved map when one holds), the
// superseded records still to be marked deleted, the saved location map, and
// compaction into a fresh record file.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "storage/btree_storage.h"
#include "base/fs.h"
#include "base/mmap.h"
#include "storage/location_file.h"
#include "storage/collection_files.h"

namespace halden {

namespace {

// Calls `piece(k)` once for each k in [0, n), on the calling thread and up to
// seven more: one thread per `kEntriesPerThread` of the `entries` the pieces
// go through together. Starting a thread costs about as much as going through
// a few hundred thousand entries (more where page faults are slow, as in some
// virtual machines), so a small map is gone through by the calling thread
// alone. A thread that cannot be started leaves its share to the others.
constexpr std::size_t kEntriesPerThread = 1 << 18;

void run_pieces(std::size_t n, std::size_t entries, FunctionRef<void(std::size_t)> piece) {
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(std::thread::hardware_concurrency(), entries / kEntriesPerThread), 1,
      std::min<std::size_t>(n, 8));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < n;) piece(k);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&] {
        ::pthread_setname_np(::pthread_self(), "halden-locload");
        work();
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

// How many entries of a saved map the open checks against their records.
constexpr std::size_t kCheckedEntries = 8;

}  // namespace

struct BTreeStorage::SavedLocations {
  std::shared_ptr<const MemoryMap> map;  // the file, when it is not sealed
  Bytes plain;                           // the unsealed image, when it is
  location_file::Parsed parsed;          // views into one of the two
};

Result<std::shared_ptr<const BTreeStorage::SavedLocations>> BTreeStorage::read_saved_locations(
    const std::filesystem::path& path, const EncryptionKey* key) {
  auto map = HALDEN_TRY(MemoryMap::map_existing(path, collection_files::kLocations.doing));
  if (!map) return nullptr;
  SavedLocations saved;
  // Read whole below (its CRCs): mapped in one call first, instead of a page
  // fault per few pages (for which the threads of a large map contend).
  (*map)->populate(0, (*map)->size());
  ByteView image = (*map)->bytes();
  if (key != nullptr) {
    auto plain = key->decrypt(image);
    if (!plain) return nullptr;
    saved.plain = std::move(*plain);
    image = saved.plain;
  } else {
    saved.map = std::move(*map);
  }
  auto parsed = location_file::parse(image, kScanParts);
  if (!parsed) return nullptr;
  saved.parsed = std::move(*parsed);
  // Moving keeps the views valid: the bytes stay where they are.
  return std::make_shared<const SavedLocations>(std::move(saved));
}

bool BTreeStorage::load_saved_locations(DiskBackend& disk,
                                        std::shared_ptr<const SavedLocations> saved,
                                        std::int64_t& live) {
  const location_file::Parsed& p = saved->parsed;
  const std::uint64_t end = p.point.end;
  // Every shard whole, every entry in its own shard and naming a record
  // before the end. A shard whose ids ascend holds no id twice; when all do,
  // the shards are handed to the map as they are, to be loaded on demand.
  std::atomic<bool> intact{true};
  std::atomic<bool> ascending{true};
  std::vector<std::int64_t> lengths(kScanParts, 0);
  std::vector<std::uint64_t> largest(kScanParts, 0);
  run_pieces(kScanParts, p.count, [&](std::size_t k) {
    if (!intact.load(std::memory_order_relaxed)) return;
    if (!location_file::shard_intact(p, k)) {
      intact.store(false, std::memory_order_relaxed);
      return;
    }
    const ByteView bytes = p.shards[k];
    const std::size_t n = bytes.size() / location_file::kEntryBytes;
    std::uint64_t previous = 0;
    std::int64_t length = 0;
    bool up = true;
    for (std::size_t i = 0; i < n; ++i) {
      const location_file::Entry e = location_file::entry_at(bytes, i);
      if (LocationMap::shard_of(e.id) != k || e.loc.offset >= end ||
          end - e.loc.offset < Storage::kRecordHeaderBytes + e.loc.len) {
        intact.store(false, std::memory_order_relaxed);
        return;
      }
      up = up && (i == 0 || e.id > previous);
      previous = e.id;
      length += e.loc.len;
    }
    if (!up) ascending.store(false, std::memory_order_relaxed);
    lengths[k] = length;
    largest[k] = previous;
  });
  if (!intact) return false;
  // A few entries spread over the shards must name live records of their
  // length that hold a document of their id. Their records are asked for
  // together, so that a cold file pays for one wait on the device.
  std::vector<location_file::Entry> checked;
  for (std::size_t j = 0; j < kCheckedEntries; ++j) {
    const ByteView bytes = p.shards[j * kScanParts / kCheckedEntries];
    const std::size_t n = bytes.size() / location_file::kEntryBytes;
    if (n != 0) checked.push_back(location_file::entry_at(bytes, n / 2));
  }
  std::vector<DocLocation> records;
  for (const location_file::Entry& e : checked) records.push_back(e.loc);
  disk.file->prefetch(records);
  for (const location_file::Entry& e : checked) {
    if (!intact) break;
    auto live_record = disk.file->is_live_record(e.loc);
    auto document = disk.file->read_point(e.loc);
    if (!live_record || !*live_record || !document || !*document ||
        Storage::document_id(**document) != e.id) {
      intact = false;
    }
  }
  if (!intact) return false;
  if (ascending) {
    disk.locations.defer(LocationMap::Deferred{saved, p.shards, std::move(largest)});
  } else {
    // Written in another order (by an older writer): loaded now, each id
    // once.
    run_pieces(kScanParts, p.count, [&](std::size_t k) {
      const ByteView bytes = p.shards[k];
      const std::size_t n = bytes.size() / location_file::kEntryBytes;
      disk.locations.fill_shard(k, [&](LocationMap::Map& map) {
        map.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          const location_file::Entry e = location_file::entry_at(bytes, i);
          if (!map.try_emplace(e.id, e.loc).second) {
            intact.store(false, std::memory_order_relaxed);
            return;
          }
        }
      });
    });
    if (!intact) {
      disk.locations.clear();
      return false;
    }
  }
  for (const std::int64_t n : lengths) live += n;
  return true;
}

void BTreeStorage::save_locations() {
  DiskBackend& disk = *disk_;
  std::vector<std::vector<location_file::Entry>> shards(kScanParts);
  std::shared_ptr<Storage> file;
  Storage::Covered covered;
  {
    // Exclusive: the map and the record file are taken at one moment.
    std::unique_lock lock(disk.mu);
    file = disk.file;
    auto point = file->resume_point();
    if (!point || !*point || disk.unmarked_count.load(std::memory_order_acquire) != 0) return;
    if (file->location_file_covers() == (*point)->point.end) return;  // still describes it
    // The token that ties the map to the record file as it now stands.
    auto issued = file->issue_token();
    if (!issued || !*issued) return;
    covered = **issued;
    for (std::size_t k = 0; k < kScanParts; ++k) {
      shards[k].reserve(disk.locations.size() / kScanParts + 16);
      disk.locations.for_each_in_shard(k, [&](std::uint64_t id, const DocLocation& loc) {
        shards[k].push_back({id, loc});
      });
    }
  }
  // Each shard in ascending id order, so that an open can check it holds no
  // id twice without loading it. (A sort takes each entry through a dozen
  // comparisons or more: it counts as that many entries gone through.)
  run_pieces(kScanParts, 16 * disk.locations.size(), [&](std::size_t k) {
    std::sort(shards[k].begin(), shards[k].end(),
              [](const location_file::Entry& a, const location_file::Entry& b) { return a.id < b.id; });
  });
  Bytes image = location_file::encode(covered.point, shards);
  shards.clear();
  if (key_ != nullptr) {
    auto sealed = key_->encrypt(image);
    if (!sealed) return;
    image = std::move(*sealed);
  }
  const std::filesystem::path path = location_file_path();
  if (!fs::write_file_durable(path, image)) return;
  (void)file->adopt_location_file(path, covered);
}

Status BTreeStorage::persist_with_locations() {
  HALDEN_CHECK(persist());
  if (disk_ == nullptr) return {};
  std::lock_guard plock(persist_mu_);
  save_locations();
  return {};
}

Result<std::unique_ptr<BTreeStorage>> BTreeStorage::open_disk_first(
    std::string name, std::filesystem::path directory, std::shared_ptr<const EncryptionKey> key,
    StorageOptions options, const Storage::LogWord* log, AccountAtOpen& account) {
  HALDEN_CHECK(fs::create_directories(directory));
  std::unique_ptr<BTreeStorage> s(
      new BTreeStorage(std::move(name), std::move(directory), std::move(key), options));

  auto backend = std::make_unique<DiskBackend>();
  const std::filesystem::path saved_path = s->location_file_path();
  std::shared_ptr<const SavedLocations> saved =
      HALDEN_TRY(read_saved_locations(saved_path, s->key_.get()));
  // A map of the version without a token is never loaded: nothing ties it
  // to the record file.
  if (saved && saved->parsed.version != location_file::kVersion) saved.reset();
  // Where the saved map stands in for the walk, the documents it holds are
  // what the account's count is compared with: a map of another count is
  // not used, and the walk compares the records instead.
  if (saved && !account.vouching.empty() &&
      std::none_of(account.vouching.begin(), account.vouching.end(),
                   [&](const store_account::State& st) {
                     return st.documents == saved->parsed.count &&
                            st.length <= saved->parsed.point.end;
                   })) {
    saved.reset();
  }
  // The account's word is checked by the record file's open before it
  // changes anything.
  Storage::VouchCheck vouch;
  for (const store_account::State& st : account.vouching) {
    vouch.states.push_back({st.length, st.documents});
  }
  vouch.refuse = account.refused();
  vouch.optional = account.unconditional;
  backend->file = HALDEN_TRY(Storage::open_with_options(
      s->record_file_path(), s->key_, s->options_.compress, log,
      saved ? &saved->parsed.point : nullptr, account.account ? &vouch : nullptr));
  if (backend->file == nullptr) {
    std::string cost;
    if (!vouch.lost.empty()) {
      cost = "; that open cuts the records of document" +
             std::string(vouch.lost.size() == 1 ? " " : "s ");
      for (std::size_t i = 0; i < vouch.lost.size(); ++i) {
        cost += (i == 0 ? "" : ", ") + std::to_string(vouch.lost[i]);
      }
      cost += ", which lie whole behind the last sync mark left in the file, and the log does "
              "not hold " + std::string(vouch.lost.size() == 1 ? "it" : "them") +
              ": restoring the file keeps " + (vouch.lost.size() == 1 ? "it" : "them");
    }
    if (vouch.refuse) {
      return fail(store_account::refusal(*account.account, account.path, account.file,
                                         account.size, s->name_, cost));
    }
    return fail(s->account_mismatch(account, vouch.found, cost));
  }
  if (vouch.held) account.held = account.vouching[*vouch.held];
  // The length of the state held, when it has documents: the records
  // before it are checked by the walk below.
  const std::uint64_t checked_length =
      account.held && account.held->documents != 0 ? account.held->length : 0;

  // The saved map when it holds, else nothing: the walk below starts where
  // the map ends, or at the start of the file.
  std::int64_t live = 0;
  std::uint64_t from = backend->file->resumed_from();
  if (from != 0 && !load_saved_locations(*backend, saved, live)) from = 0;
  if (from != 0) {
    (void)backend->file->adopt_location_file(saved_path, Storage::Covered{saved->parsed.point, 0});
  }
  saved.reset();
  s->open_walked_from_ = from;

  // Rebuild id -> location from the live records; a later record of an id
  // replaces an earlier one, whose length then no longer counts and which is
  // remembered as still to be marked deleted.
  auto& locations = backend->locations;
  std::size_t unmarked = 0;
  std::vector<DocLocation> unread;
  // With the whole file walked: the documents of the live records before
  // the held state's length, each once, and whether one of them is there twice.
  const std::uint64_t vouched_end = from == 0 ? checked_length : 0;
  std::uint64_t vouched_documents = 0;
  std::optional<std::uint64_t> twice;
  const auto ends_before = [](DocLocation loc, std::uint64_t end) {
    return loc.offset + Storage::kRecordHeaderBytes + loc.len <= end;
  };
  HALDEN_CHECK(backend->file->for_each_active(
      [&](std::uint64_t id, DocLocation loc) {
        auto prev = locations.insert(id, loc);
        live += loc.len;
        if (ends_before(loc, vouched_end)) {
          if (prev) {
            twice = id;
          } else {
            ++vouched_documents;
          }
        }
        if (prev) {
          live -= prev->len;
          backend->unmarked[id].push_back(prev->offset);
          ++unmarked;
        }
      },
      &unread, from));
  // Every live record the account vouches for holds a readable document of
  // its own id, no two the same: otherwise the open (which would set the
  // unreadable ones aside) would hold fewer documents than were flushed.
  if (vouched_end != 0) {
    std::string found;
    for (const DocLocation& loc : unread) {
      if (ends_before(loc, vouched_end)) {
        found = "holds a live record at byte " + std::to_string(loc.offset) +
                " that does not read as a document with an id";
        break;
      }
    }
    if (found.empty() && twice) {
      found = "holds two live records of document " + std::to_string(*twice) + " before byte " +
              std::to_string(vouched_end);
    }
    if (found.empty() && vouch.live_before && *vouch.live_before != vouched_documents) {
      found = "holds " + std::to_string(vouched_documents) + " documents in " +
              std::to_string(*vouch.live_before) + " live records before byte " +
              std::to_string(vouched_end);
    }
    if (!found.empty()) {
      if (!account.unconditional) return fail(s->account_mismatch(account, found));
      account.held = store_account::State{};  // the state of no documents vouches
    }
  }
  // A saved map that does not hold is of no further use (removed only once
  // the open is sure to go on: a refused open changes no file).
  if (from == 0) (void)fs::remove_if_exists(saved_path);
  // The options are written once, at the first disk-first open that goes on;
  // a failure only means that the next open falls back to the environment
  // and the file-existence rule, which again chooses disk-first.
  const std::filesystem::path opts_path = s->options_path();
  if (auto present = fs::exists(opts_path); present && !*present) {
    const std::string text = s->options_.to_json();
    (void)fs::write_file_durable(opts_path, as_bytes(text));
  }
  // A live record that holds no readable document is damage: it is kept
  // beside the file and marked deleted, so that it costs one report.
  HALDEN_CHECK(backend->file->set_aside(unread));
  backend->unmarked_count.store(unmarked, std::memory_order_release);
  s->live_bytes_.store(live, std::memory_order_release);
  s->disk_ = std::move(backend);
  return s;
}

void BTreeStorage::DiskBackend::remember_unmarked(std::uint64_t id, std::uint64_t offset) {
  std::lock_guard lock(unmarked_mu);
  unmarked[id].push_back(offset);
  unmarked_count.fetch_add(1, std::memory_order_acq_rel);
}

BTreeStorage::DiskBackend::Superseded BTreeStorage::DiskBackend::take_unmarked(
    std::optional<std::uint64_t> id) {
  Superseded taken;
  if (unmarked_count.load(std::memory_order_acquire) == 0) return taken;
  std::lock_guard lock(unmarked_mu);
  auto take = [&](std::uint64_t k, const std::vector<std::uint64_t>& offsets) {
    for (const std::uint64_t offset : offsets) taken.emplace_back(k, offset);
  };
  if (id) {
    auto it = unmarked.find(*id);
    if (it == unmarked.end()) return taken;
    take(it->first, it->second);
    unmarked.erase(it);
  } else {
    for (const auto& [k, offsets] : unmarked) take(k, offsets);
    unmarked.clear();
  }
  unmarked_count.fetch_sub(taken.size(), std::memory_order_acq_rel);
  return taken;
}

void BTreeStorage::DiskBackend::put_back(const Superseded& records, std::size_t from) {
  if (from >= records.size()) return;
  std::lock_guard lock(unmarked_mu);
  for (std::size_t i = from; i < records.size(); ++i) {
    unmarked[records[i].first].push_back(records[i].second);
  }
  unmarked_count.fetch_add(records.size() - from, std::memory_order_acq_rel);
}

Status BTreeStorage::DiskBackend::mark_taken(const Superseded& records) {
  // The mutex is not held across the writes; whatever is not marked goes back.
  // After the first failure the rest are not tried: the file refuses writes.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (Status st = file->mark_deleted_no_sync(records[i].second); !st) {
      put_back(records, i);
      return st;
    }
  }
  return {};
}

Status BTreeStorage::DiskBackend::settle_directory(const std::filesystem::path& dir) {
  if (!dir_flush_owed.load(std::memory_order_acquire)) return {};
  HALDEN_CHECK(fs::sync_dir(dir));
  dir_flush_owed.store(false, std::memory_order_release);
  return {};
}

void BTreeStorage::DiskBackend::forget_unmarked() {
  std::lock_guard lock(unmarked_mu);
  unmarked.clear();
  unmarked_count.store(0, std::memory_order_release);
}

Result<BTreeStorage::CompactResult> BTreeStorage::compact_disk() {
  DiskBackend& disk = *disk_;
  // No saved location map is written meanwhile (it would describe the
  // replaced file).
  std::lock_guard plock(persist_mu_);
  // Exclusive for the whole operation: no record is read, written or
  // walked while the file is copied and swapped.
  std::unique_lock lock(disk.mu);
  const std::shared_ptr<Storage> old_file = disk.file;
  const std::uint64_t before = old_file->end_offset();

  struct Entry {
    std::uint64_t id;
    DocLocation loc;
  };
  std::vector<Entry> entries;
  entries.reserve(disk.locations.size());
  disk.locations.for_each(
      [&](std::uint64_t id, const DocLocation& loc) { entries.push_back({id, loc}); });

  const std::filesystem::path compact_file = compact_path();
  (void)fs::remove_if_exists(compact_file);
  std::shared_ptr<Storage> fresh =
      HALDEN_TRY(Storage::open_with_options(compact_file, key_, options_.compress));
  // The file written here is not closed (and flushed) by the cache each time
  // other files need room, and keeps its descriptor past the rename, should
  // it have to go on serving under a name that is gone by then (below).
  if (Status kept = fresh->keep_descriptor(); !kept) {
    fresh.reset();
    (void)fs::remove_if_exists(compact_file);
    return fail(std::move(kept).error());
  }

  std::int64_t live = 0;
  for (Entry& e : entries) {
    auto bytes = old_file->read_lockfree(e.loc);
    if (!bytes) {
      fresh.reset();
      (void)fs::remove_if_exists(compact_file);
      return fail(std::move(bytes).error());
    }
    // An append failure leaves the compaction file behind; the next
    // compaction deletes it first.
    e.loc = HALDEN_TRY(fresh->append_no_sync(*bytes));
    live += e.loc.len;
  }
  HALDEN_CHECK(fresh->sync());
  const std::uint64_t after = fresh->end_offset();

  // The account vouches for the file in place and for the compacted one
  // before the rename, and for the compacted one alone once it is durable.
  const store_account::State compacted{fresh->last_mark_end(), entries.size()};
  const store_account::State known = known_or_any();
  HALDEN_CHECK(record_account(known == compacted ? std::vector{compacted}
                                                 : std::vector{known, compacted}));

  // The saved location map describes the file about to be replaced.
  HALDEN_CHECK(old_file->drop_location_file());
  HALDEN_CHECK(fs::remove_if_exists(location_file_path()));
  // Walks that hold the replaced file read it on after the rename: it keeps
  // its descriptor from here on, since its path will name the new file.
  HALDEN_CHECK(old_file->keep_descriptor());
  if (Status renamed = fs::rename(compact_file, record_file_path()); !renamed) {
    // Whether the rename took effect is not known.
    known_.reset();
    return fail(std::move(renamed).error());
  }
  // Until the directory is flushed, a power cut can bring the replaced file
  // back under whatever is written into the new one; the compaction fails,
  // and so does every write until a directory flush succeeds.
  const Status dir_flushed = fs::sync_dir(directory_);
  if (!dir_flushed) {
    disk.dir_flush_owed.store(true, std::memory_order_release);
    known_.reset();
  } else {
    known_ = compacted;
    // Failing to narrow the account leaves one that still vouches for the file.
    (void)record_account({compacted});
  }
  // The superseded records were left behind in the replaced file.
  disk.forget_unmarked();

  // From here on the compacted file is the record file on disk, so the new
  // locations are the only valid ones whatever happens next. The set of ids
  // cannot have changed (writers need the backend lock), so every entry is
  // overwritten in place: `contains_key`, `count` and `scan_keys`, which do
  // not wait for compaction, never see an id missing.
  for (const Entry& e : entries) disk.locations.insert(e.id, e.loc);
  live_bytes_.store(live, std::memory_order_release);

  auto reopened = Storage::open_with_options(record_file_path(), key_, options_.compress);
  if (!reopened) {
    // `fresh` still refers to the renamed file: keep serving from it so that
    // no write goes to the replaced one.
    disk.file = std::move(fresh);
    return fail(std::move(reopened).error());
  }
  disk.file = std::move(*reopened);
  if (!dir_flushed) return fail(dir_flushed.error());
  return CompactResult{before, after};
}

}  // namespace halden
