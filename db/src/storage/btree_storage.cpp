// The record store: opening and mode choice, memory mode with its snapshot,
// and the point operations of both modes (see btree_storage.h). The disk-first
// open and compaction live in btree_storage_disk.cpp, the walks in
// btree_storage_scan.cpp.
#include "storage/btree_storage.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/mmap.h"
#include "storage/codec.h"
#include "storage/collection_files.h"

namespace halden {

namespace {

constexpr const char* kReadingSnapshot = collection_files::kSnapshot.doing;
constexpr const char* kReadingRecordFile = collection_files::kRecordFile.doing;

}  // namespace

// ---- construction and opening ---------------------------------------------

BTreeStorage::BTreeStorage(std::string name, std::filesystem::path directory,
                           std::shared_ptr<const EncryptionKey> key, StorageOptions options)
    : name_(std::move(name)),
      directory_(std::move(directory)),
      key_(std::move(key)),
      options_(options) {}

BTreeStorage::~BTreeStorage() = default;

std::unique_ptr<BTreeStorage> BTreeStorage::create(std::string name,
                                                   std::filesystem::path directory,
                                                   std::shared_ptr<const EncryptionKey> key) {
  return std::unique_ptr<BTreeStorage>(new BTreeStorage(
      std::move(name), std::move(directory), std::move(key), fixed_default_options()));
}

std::unique_ptr<BTreeStorage> BTreeStorage::new_in_memory(std::string name) {
  return create(std::move(name), {}, nullptr);
}

Result<std::unique_ptr<BTreeStorage>> BTreeStorage::open(
    std::string name, std::filesystem::path directory, std::shared_ptr<const EncryptionKey> key) {
  const StorageOptions options = HALDEN_TRY(resolve_options(name, directory));
  return open_with_options(std::move(name), std::move(directory), std::move(key), options);
}

Result<StorageOptions> BTreeStorage::resolve_options(const std::string& name,
                                                     const std::filesystem::path& directory) {
  std::filesystem::path base = directory;
  base /= name;
  std::filesystem::path opts_path = base;
  opts_path += ".bopts";
  // A readable, valid options file decides everything, the mode included; one
  // that does not parse is treated as a missing file. An I/O error is never
  // read as absence: the mode would be guessed, and a disk-first collection
  // opened as an empty memory store would hide its data behind the next
  // snapshot. So any failure but "not found", here and below, fails the open;
  // so does a name that holds no regular file (fs.h, the door).
  if (auto text = HALDEN_TRY(fs::read_existing(opts_path, collection_files::kSettings.doing))) {
    if (auto parsed = StorageOptions::parse(*text)) return *parsed;
  }
  StorageOptions options = StorageOptions::from_environment();
  std::filesystem::path bdat = base, btree = base;
  bdat += ".bdat";
  btree += ".btree";
  // Each judged as its open judges it (the record file is written in place,
  // the snapshot only read): a name that holds no regular file is no absent
  // file either, and fails naming it.
  if (HALDEN_TRY(fs::check_existing(bdat, fs::Access::Write, kReadingRecordFile))) {
    options.disk_first = true;
  } else if (HALDEN_TRY(fs::check_existing(btree, fs::Access::Read, kReadingSnapshot))) {
    options.disk_first = false;
  } else {
    options.disk_first = btree_storage::default_disk_first();
  }
  return options;
}

Result<std::unique_ptr<BTreeStorage>> BTreeStorage::open_with_options(
    std::string name, std::filesystem::path directory, std::shared_ptr<const EncryptionKey> key,
    StorageOptions options, const Storage::LogWord* log) {
  // The account first: nothing may read, create or cut a file it refuses.
  AccountAtOpen account = HALDEN_TRY(check_account(name, directory));
  // A snapshot of no length the account vouches for, and a missing file,
  // are refused here; a record file's open first finds what an open without
  // the account would cost, for the refusal to say.
  if (account.refused() && (!options.disk_first || !account.size)) {
    return fail(store_account::refusal(*account.account, account.path, account.file, account.size,
                                       name));
  }
  std::unique_ptr<BTreeStorage> s =
      options.disk_first
          ? HALDEN_TRY(open_disk_first(std::move(name), std::move(directory), std::move(key),
                                       options, log, account))
          : HALDEN_TRY(open_memory(std::move(name), std::move(directory), std::move(key), options,
                                   account));
  s->account_ = std::move(account.account);
  s->known_ = account.held;
  return s;
}

// ---- the account ----------------------------------------------------------

Result<BTreeStorage::AccountAtOpen> BTreeStorage::check_account(
    const std::string& name, const std::filesystem::path& directory) {
  if (directory.empty()) return AccountAtOpen{};
  AccountAtOpen out;
  out.path = directory / (name + ".acct");
  out.account = HALDEN_TRY(store_account::read(out.path));
  if (!out.account) return out;
  const bool snapshot = out.account->kind == store_account::Kind::Snapshot;
  out.file = directory / (name + (snapshot ? ".btree" : ".bdat"));
  // Judged as its open will judge it (the record file is written in place,
  // the snapshot only read), so that a name that holds no regular file is
  // refused, named, before anything is read or written.
  const char* doing = snapshot ? kReadingSnapshot : kReadingRecordFile;
  if (HALDEN_TRY(
          fs::check_existing(out.file, snapshot ? fs::Access::Read : fs::Access::Write, doing))) {
    std::error_code ec;
    out.size = std::filesystem::file_size(out.file, ec);
    if (ec) return fail(fs::file_error(doing, out.file, Error::Io(ec.value())));
  }
  // The states of documents that vouch for the file's length, the longest
  // first: the open checks the file's contents against them.
  for (const store_account::State& state : out.account->states) {
    if (!store_account::vouches(out.account->kind, state, out.size)) continue;
    if (state.documents == 0) {
      out.unconditional = true;
      out.held = state;
    } else {
      out.vouching.push_back(state);
    }
  }
  std::sort(out.vouching.begin(), out.vouching.end(),
            [](const store_account::State& a, const store_account::State& b) {
              return a.length > b.length;
            });
  return out;
}

Error BTreeStorage::account_mismatch(const AccountAtOpen& account, const std::string& found,
                                     const std::string& cost) const {
  return store_account::mismatch(*account.account, account.path, account.file, found, name_,
                                 cost);
}

Status BTreeStorage::record_account(std::vector<store_account::State> states) {
  store_account::Account account{
      disk_ != nullptr ? store_account::Kind::RecordFile : store_account::Kind::Snapshot,
      std::move(states)};
  if (account_ == account) return {};
  HALDEN_CHECK(store_account::write(account_path(), account));
  account_ = std::move(account);
  return {};
}

// ---- memory mode: snapshot ------------------------------------------------

Result<std::unique_ptr<BTreeStorage>> BTreeStorage::open_memory(
    std::string name, std::filesystem::path directory, std::shared_ptr<const EncryptionKey> key,
    StorageOptions options, AccountAtOpen& account) {
  std::unique_ptr<BTreeStorage> s(
      new BTreeStorage(std::move(name), std::move(directory), std::move(key), options));
  // A temporary file left by an interrupted persist never replaced the
  // snapshot; it is garbage, removed once the open is sure to go on (a
  // refused open changes no file).
  const auto remove_garbage = [&] { (void)fs::remove_if_exists(s->snapshot_tmp_path()); };

  const std::filesystem::path path = s->snapshot_path();
  // Only a snapshot that is certainly absent gives an empty store; one whose
  // metadata cannot be read for another reason fails the open, as an
  // unreadable snapshot does, and so does a name that holds no regular file
  // (a link to a missing file, a named pipe, a device: fs.h, the door).
  const std::optional<std::shared_ptr<const MemoryMap>> mapped =
      HALDEN_TRY(MemoryMap::map_existing(path, kReadingSnapshot));
  if (!mapped) {
    remove_garbage();
    return s;
  }
  // The file is read through a read-only map, not into a buffer: the bytes
  // come from the page cache as they are parsed, with no zero-filled buffer
  // of the file's size and no copy of the whole image; each record is copied
  // once, into the value the store keeps. A sealed snapshot is unsealed from
  // the map into one buffer. The map is dropped before the open returns, and
  // the store replaces the file only by renaming over it, which leaves the
  // mapped pages intact.
  const std::shared_ptr<const MemoryMap>& map = *mapped;
  const std::uint64_t size = map->size();
  map->advise_sequential();
  const ByteView file = map->bytes();
  // The account's word before any record is taken: the snapshot is written
  // whole, so its checksum tells any changed byte.
  std::optional<std::uint32_t> checksum;
  if (account.account) checksum = crypto::crc32c(file);
  if (!account.vouching.empty()) {
    std::vector<store_account::State> same;
    for (const store_account::State& state : account.vouching) {
      if (!state.checksum || state.checksum == checksum) same.push_back(state);
    }
    if (same.empty() && !account.unconditional) {
      char text[80];
      std::snprintf(text, sizeof text, "(CRC-32C %08x, not %08x)", *checksum,
                    account.vouching.front().checksum.value_or(0));
      return fail(s->account_mismatch(account, "is " + std::to_string(size) +
                                                   " bytes long with other contents " + text));
    }
    account.vouching = std::move(same);
  }
  // A snapshot that does not unseal (wrong key, damage, or a plain file)
  // fails the open: an empty store would be persisted over it.
  const Bytes image = s->key_ != nullptr ? HALDEN_TRY(s->key_->decrypt(file)) : Bytes();
  const ByteView plain = s->key_ != nullptr ? ByteView(image) : ByteView(file);
  // Every snapshot written holds at least its header (an empty file is a
  // store never persisted): a shorter one was cut, and opening it empty
  // would persist an empty store over what it held. The file stays as it is.
  if (!plain.empty() && plain.size() < kSnapshotHeaderBytes) {
    return fail(Error::Io(
        IoKind::InvalidData,
        "snapshot " + path.string() + " is damaged: it holds " + std::to_string(plain.size()) +
            " byte" + (plain.size() == 1 ? "" : "s") + ", fewer than its " +
            std::to_string(kSnapshotHeaderBytes) +
            "-byte header; restore the file, or move it away to open collection " + s->name_ +
            " with only what its log holds"));
  }
  const std::vector<Span> lost = HALDEN_TRY(s->load_snapshot(plain));
  // A state of documents holds only when the snapshot loads whole with as
  // many documents; the next persist would otherwise make the loss final.
  for (const store_account::State& state : account.vouching) {
    if (lost.empty() && s->memory_.size() == state.documents) {
      account.held = state;
      break;
    }
  }
  if (!account.vouching.empty() && (!account.held || account.held->documents == 0)) {
    if (!account.unconditional) {
      const std::string found =
          lost.empty() ? "loads " + std::to_string(s->memory_.size()) + " documents"
                       : "does not load whole (bytes " + std::to_string(lost.front().first) +
                             ".." + std::to_string(lost.front().second) + " do not read)";
      return fail(s->account_mismatch(account, "is " + std::to_string(size) +
                                                   " bytes long and " + found));
    }
  }
  remove_garbage();
  // A state the account wrote without a checksum gets the one just read,
  // for the accounts the next persist writes.
  if (account.held && account.held->documents != 0 && !account.held->checksum) {
    account.held->checksum = checksum;
  }
  // The next persist rewrites the snapshot without the bytes the load gave
  // up: they are kept first (a sealed snapshot whole, so that nothing
  // unsealed reaches the disk).
  if (!lost.empty() && s->key_ != nullptr) {
    const std::filesystem::path aside = HALDEN_TRY(fs::copy_aside(path, ".torn-", file));
    std::fputs(("[btree] " + path.string() + ": kept whole in " + aside.string() + "\n").c_str(),
               stderr);
  }
  if (s->key_ == nullptr) {
    for (const auto& [from, to] : lost) {
      const std::filesystem::path aside =
          HALDEN_TRY(fs::copy_aside(path, ".torn-", plain.subspan(from, to - from)));
      const std::string line = "[btree] " + path.string() + ": bytes " + std::to_string(from) +
                               ".." + std::to_string(to) + " are not loaded; they are kept in " +
                               aside.string() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  return s;
}

Result<std::vector<BTreeStorage::Span>> BTreeStorage::load_snapshot(ByteView image) {
  const std::size_t total = image.size();
  std::vector<Span> lost;
  if (total < kSnapshotHeaderBytes) return lost;
  std::size_t pos = 0;
  if (std::memcmp(image.data(), kSnapshotMagic, sizeof kSnapshotMagic) == 0) {
    const std::uint16_t version = le::load<std::uint16_t>(image.data() + 4);
    if (version != kSnapshotVersion) {
      return fail(Error::InvalidData("unsupported .btree format version " +
                                     std::to_string(version) + " at " + snapshot_path().string() +
                                     "; this binary understands version " +
                                     std::to_string(kSnapshotVersion)));
    }
    pos = kSnapshotHeaderBytes;
  }
  // A first walk over the record headers only counts the records and their
  // bytes of each shard, so that each shard's table is sized once instead of
  // rehashed while it fills, and its values go straight to large chunks.
  {
    std::array<std::pair<std::size_t, std::uint64_t>, MemoryRecords::kShards> per_shard{};
    for (std::size_t at = pos; total - at >= kSnapshotRecordHeaderBytes;) {
      const std::uint64_t id = le::load<std::uint64_t>(image.data() + at);
      const std::uint32_t n = le::load<std::uint32_t>(image.data() + at + 8);
      if (id == 0 && n == 0) break;  // zeros: the counts stay lower bounds
      at += kSnapshotRecordHeaderBytes;
      if (n > total - at) break;
      at += n;
      auto& [count, bytes] = per_shard[MemoryRecords::shard_of(id)];
      ++count;
      bytes += n;
    }
    for (std::size_t sh = 0; sh < MemoryRecords::kShards; ++sh) {
      memory_.reserve(sh, per_shard[sh].first, per_shard[sh].second);
    }
  }
  std::int64_t bytes = 0;
  // Records next to zeros may hold some of them, or be read from inside a
  // damaged record: the one before the zeros, and those behind them up to
  // the first whole one, are kept only when they decode to a document whose
  // "_id" is their key.
  const auto whole = [](std::uint64_t id, ByteView value) {
    auto doc = codec::decode_doc(value);
    const Json* key = doc ? doc->get("_id") : nullptr;
    return key != nullptr && key->as_u64() == std::optional<std::uint64_t>(id);
  };
  std::optional<std::pair<std::uint64_t, std::size_t>> last;  // id and start of the last record
  bool after_zeros = false;
  const auto drop = [&](std::uint64_t id) {
    const std::string msg =
        "[btree] " + name_ + ".btree: document " + std::to_string(id) + " is damaged; lost\n";
    std::fputs(msg.c_str(), stderr);
  };
  while (total - pos >= kSnapshotRecordHeaderBytes) {
    const std::uint64_t id = le::load<std::uint64_t>(image.data() + pos);
    const std::uint32_t n = le::load<std::uint32_t>(image.data() + pos + 8);
    // Zeros are pages that never reached the disk, not empty records of id
    // 0: the load goes on where records walk to the end again.
    if (id == 0 && n == 0) {
      const auto zeros_end = static_cast<std::size_t>(
          std::find_if(image.begin() + static_cast<long>(pos), image.end(),
                       [](std::uint8_t b) { return b != 0; }) -
          image.begin());
      std::optional<std::uint64_t> next;
      if (zeros_end < total) next = Storage::resync(image, zeros_end, kSnapshotRecordHeaderBytes);
      const std::string msg = "[btree] " + name_ + ".btree: zeros from byte " +
                              std::to_string(pos) +
                              (next ? ", records again from byte " + std::to_string(*next)
                                    : std::string(" on; partially loaded (") +
                                          std::to_string(memory_.size()) + " records)") +
                              "\n";
      std::fputs(msg.c_str(), stderr);
      std::size_t from = pos;
      if (last && !whole(last->first, memory_.get(last->first).value_or(Bytes()))) {
        drop(last->first);
        bytes -= static_cast<std::int64_t>(memory_.remove(last->first, false).length);
        from = last->second;
      }
      last.reset();
      const std::size_t resumed = static_cast<std::size_t>(next.value_or(total));
      lost.emplace_back(from, resumed);
      pos = resumed;
      after_zeros = true;
      continue;
    }
    if (n > total - pos - kSnapshotRecordHeaderBytes) {
      const std::string msg =
          "[btree] " + name_ + ".btree partially loaded (" + std::to_string(memory_.size()) +
          " records, " + std::to_string(total) + " bytes total) before error: " +
          Error::Codec("truncated btree file").to_string() +
          " \u2014 WAL replay will reconcile; document " + std::to_string(id) +
          " is lost unless the log holds it\n";
      std::fputs(msg.c_str(), stderr);
      lost.emplace_back(pos, total);
      break;
    }
    const std::uint8_t* p = image.data() + pos + kSnapshotRecordHeaderBytes;
    if (after_zeros && !whole(id, ByteView(p, n))) {
      lost.back().second = pos + kSnapshotRecordHeaderBytes + n;
      pos = lost.back().second;
      continue;
    }
    after_zeros = false;
    last.emplace(id, pos);
    pos += kSnapshotRecordHeaderBytes;
    const MemoryRecords::Old prev = memory_.put(id, ByteView(p, n), false);
    // A later record of an id replaces an earlier one, whose length then no
    // longer counts: the counter stays the sum over what the store holds.
    bytes += n;
    bytes -= static_cast<std::int64_t>(prev.length);
    pos += n;
  }
  live_bytes_.store(bytes, std::memory_order_release);
  return lost;
}

Status BTreeStorage::persist() {
  if (disk_ != nullptr) {
    std::lock_guard plock(persist_mu_);
    std::shared_lock lock(disk_->mu);
    HALDEN_CHECK(disk_->settle_directory(directory_));
    // Deletion marks of replaced records reach the file only once the records
    // that replaced them are durable: a mark kept by a power cut that lost the
    // new record would lose both versions. The records replaced so far were
    // replaced by records appended before this flush; later ones wait for the
    // next persist.
    const DiskBackend::Superseded owed = disk_->take_unmarked(std::nullopt);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(owed.size());
    for (const auto& [id, offset] : owed) offsets.push_back(offset);
    // A mark that cannot be made leaves an earlier record live on disk; the
    // caller must not treat the record file as matching the store. Marking a
    // record twice is harmless, so all of them are owed again on failure.
    Status synced = disk_->file->sync(offsets);
    if (!synced) {
      disk_->put_back(owed, 0);
      return synced;
    }
    // Every byte up to the last sync mark is durable now: the account may
    // say so.
    const store_account::State flushed{disk_->file->last_mark_end(), disk_->locations.size()};
    HALDEN_CHECK(record_account({flushed}));
    known_ = flushed;
    return {};
  }
  if (directory_.empty()) return {};
  return persist_memory();
}

Status BTreeStorage::persist_memory() {
  std::lock_guard plock(persist_mu_);
  Bytes image;
  image.reserve(live_bytes() + kSnapshotRecordHeaderBytes * memory_.size() +
                kSnapshotHeaderBytes);
  image.insert(image.end(), kSnapshotMagic, kSnapshotMagic + sizeof kSnapshotMagic);
  le::append<std::uint16_t>(image, kSnapshotVersion);
  le::append<std::uint16_t>(image, 0);
  std::optional<std::uint64_t> oversized;
  std::uint64_t records = 0;
  memory_.for_each([&](std::uint64_t id, ByteView value) {
    // A longer value is refused rather than written with a length word that
    // wraps around.
    if (value.size() > UINT32_MAX) {
      oversized = id;
      return;
    }
    ++records;
    le::append<std::uint64_t>(image, id);
    le::append<std::uint32_t>(image, static_cast<std::uint32_t>(value.size()));
    image.insert(image.end(), value.begin(), value.end());
  });
  if (oversized) {
    return fail(Error::InvalidData("document " + std::to_string(*oversized) +
                                   " is too large for the .btree snapshot"));
  }
  if (key_ != nullptr) image = HALDEN_TRY(key_->encrypt(image));
  // The directory may not exist yet: memory mode creates nothing at open.
  HALDEN_CHECK(fs::create_directories(directory_));
  // The account vouches for the snapshot in place and the new one before
  // the rename, and for the new one alone once the rename is durable.
  const store_account::State fresh{image.size(), records, crypto::crc32c(image)};
  const store_account::State known = known_or_any();
  Status written = fs::write_file_durable(snapshot_path(), image, [&]() -> Status {
    return record_account(known == fresh ? std::vector{fresh} : std::vector{known, fresh});
  });
  if (!written) {
    // The rename may have happened without being durable: either snapshot
    // may be on disk.
    known_.reset();
    return written;
  }
  known_ = fresh;
  // Failing to narrow the account leaves one that still vouches for the
  // snapshot.
  (void)record_account({fresh});
  return {};
}

// ---- point operations -----------------------------------------------------

Result<std::optional<Bytes>> BTreeStorage::insert(std::uint64_t id, Bytes bytes, bool want_old) {
  if (disk_ == nullptr) {
    MemoryRecords::Old prev = memory_.put(id, bytes, want_old);
    live_bytes_.fetch_add(static_cast<std::int64_t>(bytes.size()) -
                              static_cast<std::int64_t>(prev.length),
                          std::memory_order_acq_rel);
    return std::move(prev.bytes);
  }
  std::shared_lock lock(disk_->mu);
  HALDEN_CHECK(disk_->settle_directory(directory_));
  Storage& file = *disk_->file;
  // A failed append leaves the record file at its previous end and the
  // location map untouched; the caller learns of it (it is not merely
  // reported on standard error).
  const DocLocation loc = HALDEN_TRY(file.append_no_sync(bytes));
  place_locked(id, loc);
  return std::optional<Bytes>();
}

Result<Bytes> BTreeStorage::prepare_record(ByteView plain) const {
  // The options are the store's own, fixed when it opens; every record file
  // it opens or compacts into is opened with them.
  return Storage::prepare_payload(plain, options_.compress, key_.get());
}

Status BTreeStorage::insert_many(std::span<std::pair<std::uint64_t, Bytes>> records,
                                 std::span<const Bytes> prepared) {
  if (disk_ == nullptr) {
    live_bytes_.fetch_add(memory_.put_many(records), std::memory_order_acq_rel);
    return {};
  }
  std::shared_lock lock(disk_->mu);
  HALDEN_CHECK(disk_->settle_directory(directory_));
  Storage& file = *disk_->file;
  const bool ahead = prepared.size() == records.size() && file.prepares_payloads();
  std::vector<ByteView> payloads;
  payloads.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    payloads.emplace_back(ahead ? ByteView(prepared[i]) : ByteView(records[i].second));
  }
  const std::vector<DocLocation> locs = HALDEN_TRY(
      ahead ? file.append_prepared_many_no_sync(payloads) : file.append_many_no_sync(payloads));
  // As `place_locked` for each record, each shard of the map locked once.
  std::vector<std::pair<std::uint64_t, DocLocation>> placed;
  placed.reserve(records.size());
  std::int64_t added = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    placed.emplace_back(records[i].first, locs[i]);
    added += locs[i].len;
  }
  std::vector<std::pair<std::uint64_t, DocLocation>> replaced;
  disk_->locations.insert_many(placed, replaced);
  for (const auto& [id, prev] : replaced) {
    disk_->remember_unmarked(id, prev.offset);
    added -= prev.len;
  }
  live_bytes_.fetch_add(added, std::memory_order_acq_rel);
  return {};
}

void BTreeStorage::place_locked(std::uint64_t id, DocLocation loc) {
  auto prev = disk_->locations.insert(id, loc);
  live_bytes_.fetch_add(loc.len, std::memory_order_acq_rel);
  if (prev) {
    // The replaced record is marked deleted at the next persist, once the new
    // one is durable (the rebuild at open prefers the later record meanwhile);
    // it must be marked before the id can be removed.
    disk_->remember_unmarked(id, prev->offset);
    live_bytes_.fetch_sub(prev->len, std::memory_order_acq_rel);
  }
}

Result<std::optional<Bytes>> BTreeStorage::get(std::uint64_t id) const {
  if (disk_ == nullptr) return memory_.get(id);
  std::shared_lock lock(disk_->mu);
  const auto loc = disk_->locations.get(id);
  if (!loc) return std::optional<Bytes>();
  return disk_->file->read_point(*loc);
}

void BTreeStorage::prefetch(std::span<const std::uint64_t> ids) const {
  prefetch_records(ids, false);
}

void BTreeStorage::prefetch_if_cold(std::span<const std::uint64_t> ids) const {
  prefetch_records(ids, true);
}

void BTreeStorage::prefetch_records(std::span<const std::uint64_t> ids, bool if_cold) const {
  if (disk_ == nullptr || ids.empty()) return;
  std::shared_lock lock(disk_->mu);
  std::vector<DocLocation> locs;
  locs.reserve(ids.size());
  for (const std::uint64_t id : ids) {
    if (const auto loc = disk_->locations.get(id)) locs.push_back(*loc);
  }
  if (if_cold) {
    disk_->file->prefetch_if_cold(locs);
  } else {
    disk_->file->prefetch(locs);
  }
}

Result<std::optional<Bytes>> BTreeStorage::remove(std::uint64_t id, bool want_old) {
  if (disk_ == nullptr) {
    MemoryRecords::Old prev = memory_.remove(id, want_old);
    live_bytes_.fetch_sub(static_cast<std::int64_t>(prev.length), std::memory_order_acq_rel);
    return std::move(prev.bytes);
  }
  std::shared_lock lock(disk_->mu);
  HALDEN_CHECK(disk_->settle_directory(directory_));
  const std::optional<DocLocation> prev = disk_->locations.remove(id);
  if (!prev) return std::optional<Bytes>();
  // Earlier live records of the id first: marking only the current one would
  // let an earlier value come back at the next open.
  Status marked = disk_->mark_taken(disk_->take_unmarked(id));
  if (marked) marked = disk_->file->mark_deleted_no_sync(prev->offset);
  if (marked) {
    live_bytes_.fetch_sub(prev->len, std::memory_order_acq_rel);
    return std::optional<Bytes>();
  }
  // The record is still live on disk, so the id stays: dropping it from
  // memory only would let the document come back at the next open, once the
  // write-ahead log that recorded the removal has been checkpointed away. If
  // a concurrent insert has given the id a newer record meanwhile, that one
  // wins (here and at the next open) and this one joins the superseded
  // records still to be marked.
  if (!disk_->locations.insert_if_absent(id, *prev)) {
    disk_->remember_unmarked(id, prev->offset);
    live_bytes_.fetch_sub(prev->len, std::memory_order_acq_rel);
  }
  return fail(std::move(marked).error());
}

void BTreeStorage::remove_marked_at_persist(std::uint64_t id) {
  if (disk_ == nullptr) {
    (void)remove(id, false);
    return;
  }
  std::shared_lock lock(disk_->mu);
  const std::optional<DocLocation> prev = disk_->locations.remove(id);
  if (!prev) return;
  // Its earlier records, if any, are remembered already.
  disk_->remember_unmarked(id, prev->offset);
  live_bytes_.fetch_sub(prev->len, std::memory_order_acq_rel);
}

bool BTreeStorage::contains_key(std::uint64_t id) const {
  return disk_ == nullptr ? memory_.contains(id) : disk_->locations.contains(id);
}

std::uint64_t BTreeStorage::count() const {
  return disk_ == nullptr ? memory_.size() : disk_->locations.size();
}

Result<BTreeStorage::CompactResult> BTreeStorage::compact() {
  if (disk_ != nullptr) return compact_disk();
  HALDEN_CHECK(persist());
  const std::uint64_t live = live_bytes();
  return CompactResult{live, live};
}

}  // namespace halden
