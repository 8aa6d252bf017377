// Open and recovery of the blob store (see blob.h).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "base/fs.h"
#include "blob/blob.h"

namespace halden {

namespace stdfs = std::filesystem;

// Loading of one bucket directory.
struct BlobOpen {
  const EncryptionKey* key = nullptr;

  static void report(const std::string& line) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
  }

  // The entries of a bucket's folder; a failure names the folder.
  static Result<std::vector<blob::DirEntry>> list_bucket(const stdfs::path& dir) {
    auto entries = blob::list_dir(dir);
    if (!entries)
      return fail(fs::file_error("cannot read the bucket folder", dir, std::move(entries).error()));
    return entries;
  }

  // Renames "<n>.meta" to "<n>.meta.corrupt"; an error is ignored (the file
  // is then read again, and set aside again, at the next open).
  static void set_aside(const stdfs::path& meta) {
    stdfs::path corrupt = meta;
    corrupt += ".corrupt";
    (void)blob::rename_file(meta, corrupt);
  }

  // How object `n`'s data file stands against its record.
  enum class Fit {
    whole,  // it holds the stored length and decodes to the record's length and etag
    torn,   // missing, shorter than the stored length, or holding a page of zeros
    other,  // any other mismatch: damage, not a write cut short
  };
  // Fails only on an error reading the data file other than "not found".
  Result<Fit> examine_data(const stdfs::path& dir, std::uint64_t n, const ObjectMeta& meta) const {
    const stdfs::path data = dir / (std::to_string(n) + ".data");
    auto raw = HALDEN_TRY(fs::read_existing(data, "cannot read the object data"));
    if (!raw) return Fit::torn;
    if (meta.stored_size && raw->size() < *meta.stored_size) return Fit::torn;
    if (holds_zero_page(*raw)) {
      // A page lost to a power cut reads as zeros; a whole object may hold
      // such a page too, so it is torn only when it does not match.
      auto bytes = blob::decode_stored(*raw, meta, key);
      const bool whole = bytes && bytes->size() == meta.size && blob::etag(*bytes) == meta.etag &&
                         (!meta.stored_size || raw->size() == *meta.stored_size);
      return whole ? Fit::whole : Fit::torn;
    }
    if (meta.stored_size && raw->size() != *meta.stored_size) return Fit::other;
    auto bytes = blob::decode_stored(std::move(*raw), meta, key);
    const bool whole = bytes && bytes->size() == meta.size && blob::etag(*bytes) == meta.etag;
    return whole ? Fit::whole : Fit::other;
  }

  // Whether `bytes` hold a 4 KiB page (the last one may be shorter) of zeros
  // only: what a write that did not reach the disk leaves inside a file.
  static bool holds_zero_page(ByteView bytes) {
    constexpr std::size_t kPage = 4096;
    for (std::size_t at = 0; at < bytes.size(); at += kPage) {
      const auto page = bytes.subspan(at, std::min(kPage, bytes.size() - at));
      if (std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0; })) return true;
    }
    return false;
  }

  // Whether the bytes of an unreadable metadata file are what a write cut
  // short leaves: nothing, zeros, or (unsealed) JSON text that stops inside
  // a string or an open object or array. A record damaged in any other way
  // cannot be told from a finished one.
  bool record_cut_short(ByteView bytes) const {
    if (bytes.empty()) return true;
    if (key != nullptr) return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
    if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) return true;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (const std::uint8_t c : bytes) {
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      }
    }
    return in_string || depth > 0;
  }

  // What the load of a bucket found to remove or set aside, in the order
  // found: `repair` does it.
  struct Mend {
    stdfs::path meta;
    std::uint64_t n = 0;
    bool unfinished = false;  // removed with its data file; else set aside
    std::string line;         // reported when done
  };
  struct Loaded {
    std::shared_ptr<BucketState> state;
    std::function<Status()> repair;
  };

  // Reads the bucket at `dir` without changing a file: its state as the
  // open leaves it, and the repair that removes and sets aside what the
  // open found (run once the owner's open goes on).
  Result<Loaded> load_bucket(const stdfs::path& dir) const {
    auto state = std::make_shared<BucketState>();
    // Records at or above the bound are checked against their data (see
    // "Unfinished puts" in blob.h); with a damaged bound, all are; without
    // the file (a bucket no put of this order wrote), none.
    std::optional<std::uint64_t> settled;
    bool bounded = true;
    if (auto text = HALDEN_TRY(
            fs::read_existing(dir / blob::kSettledName, "cannot read the bucket's settled file"))) {
      settled = blob::read_settled(as_chars(*text));
    } else {
      bounded = false;
    }
    std::vector<Mend> mends;
    std::vector<std::uint64_t> dropped;  // unfinished puts to remove
    const auto unfinished = [&](const stdfs::path& path, std::uint64_t n, const std::string& why) {
      mends.push_back({path, n, true, "[blob] " + path.string() + ": unfinished put (" + why + "); removed"});
      dropped.push_back(n);
    };
    const auto quarantine = [&](const stdfs::path& path, std::uint64_t n, const std::string& line) {
      mends.push_back({path, n, false, line});
    };
    const auto checked = [&](std::uint64_t n) { return bounded && (!settled || n >= *settled); };
    // Numbers of every metadata file, loaded or set aside (now or earlier):
    // they reserve themselves, and their data files stay.
    std::unordered_set<std::uint64_t> seen;
    std::vector<std::uint64_t> losers;  // older records of a key held twice

    // First pass: the records.
    const std::vector<blob::DirEntry> entries = HALDEN_TRY(list_bucket(dir));
    for (const blob::DirEntry& e : entries) {
      if (auto n = blob::parse_object_number(e.name, ".meta.corrupt")) {
        seen.insert(*n);
        continue;
      }
      const auto n = blob::parse_object_number(e.name, ".meta");
      if (!n) continue;
      const stdfs::path path = dir / e.name;
      constexpr std::string_view kReadingRecord = "cannot read the object record";
      auto read = HALDEN_TRY(fs::read_existing(path, kReadingRecord));
      if (!read) return fail(fs::file_error(kReadingRecord, path, Error::Io(ENOENT)));
      Bytes bytes = std::move(*read);
      seen.insert(*n);
      if (key != nullptr) {
        auto plain = key->decrypt(bytes);
        if (!plain) {
          if (settled && *n >= *settled && record_cut_short(bytes)) {
            unfinished(path, *n, "undecryptable meta");
            continue;
          }
          quarantine(path, *n,
                     "[blob] " + path.string() + ": undecryptable meta (" +
                         plain.error().to_string() + "); quarantining");
          continue;
        }
        bytes = std::move(*plain);
      }
      auto meta = blob::read_meta(as_chars(bytes));
      if (!meta) {
        if (settled && *n >= *settled && record_cut_short(bytes)) {
          unfinished(path, *n, "corrupt meta");
          continue;
        }
        quarantine(path, *n,
                   "[blob] " + path.string() + ": corrupt meta (" + meta.error().text() +
                       "); quarantining");
        continue;
      }
      if (meta->format_version > blob::kFormatVersion) {
        return fail(Error::IncompatibleFormat(
            "blob meta for id " + std::to_string(*n) + " has format_version=" +
            std::to_string(meta->format_version) +
            " which is newer than this engine supports (max " +
            std::to_string(blob::kFormatVersion) +
            "). Refusing to open to prevent silent corruption."));
      }
      if (!meta->stored_size) {
        struct stat st;
        const stdfs::path data = dir / (std::to_string(*n) + ".data");
        if (::stat(data.c_str(), &st) == 0) {
          meta->stored_size = static_cast<std::uint64_t>(st.st_size);
        } else if (errno != ENOENT) {
          return fail(fs::file_error("cannot read the object data", data, Error::IoFromErrno()));
        }
      }
      if (checked(*n)) {
        const Fit fit = HALDEN_TRY(examine_data(dir, *n, *meta));
        if (fit == Fit::torn && settled) {
          unfinished(path, *n, "its data does not match the record");
          continue;
        }
        if (fit != Fit::whole) {
          quarantine(path, *n,
                     "[blob] " + path.string() + ": its data does not match the record; quarantining");
          continue;
        }
      }
      auto [at, fresh] = state->keys.try_emplace(meta->key, *n);
      if (!fresh) {
        // Two records of one key: a replacement that was cut short before
        // it removed the old record. The greater number is the newer write.
        losers.push_back(std::min(at->second, *n));
        at->second = std::max(at->second, *n);
      }
      state->metas.emplace(*n, std::move(*meta));
    }

    // The older records of keys held twice leave memory now and their files
    // at the repair.
    for (std::uint64_t n : losers) state->metas.erase(n);
    // Every number seen reserves itself (removed older records and unfinished
    // puts too: nothing of theirs may be overwritten by a new object should a
    // removal not reach the disk).
    if (!seen.empty()) state->next_id = *std::max_element(seen.begin(), seen.end()) + 1;

    Loaded loaded{state, {}};
    loaded.repair = [dir, state, mends = std::move(mends), losers = std::move(losers),
                     dropped = std::move(dropped), seen = std::move(seen)]() mutable -> Status {
      for (const Mend& m : mends) {
        report(m.line);
        if (!m.unfinished) {
          set_aside(m.meta);
        } else if (blob::remove_file(m.meta)) {
          (void)blob::remove_file(dir / (std::to_string(m.n) + ".data"));
        }
      }
      // The older records of keys held twice go, record first; their data
      // files then count as orphans (unless the record could not be removed).
      std::uint64_t cleaned = losers.size();
      for (std::uint64_t n : losers) {
        if (blob::remove_file(dir / (std::to_string(n) + ".meta"))) seen.erase(n);
      }
      // The sweep of temporary files and orphaned data files.
      const std::vector<blob::DirEntry> again = HALDEN_TRY(list_bucket(dir));
      for (const blob::DirEntry& e : again) {
        bool remove = e.name.ends_with(".tmp");
        if (!remove) {
          const auto n = blob::parse_object_number(e.name, ".data");
          remove = n && !seen.contains(*n);
        }
        if (remove) {
          ++cleaned;
          (void)blob::remove_file(dir / e.name);
        }
      }
      if (cleaned > 0) {
        report("[blob] cleaned " + std::to_string(cleaned) + " orphan/temp files from " +
               dir.string());
      }
      // Unfinished puts stay unsettled until their removal is flushed.
      if (!dropped.empty() && !blob::flush_dir(dir)) {
        state->unsettled.insert(dropped.begin(), dropped.end());
      }
      return {};
    };
    return loaded;
  }
};

Result<std::unique_ptr<BlobStore>> BlobStore::open_with_encryption(
    const stdfs::path& db_dir, std::shared_ptr<const EncryptionKey> key) {
  std::unique_ptr<BlobStore> store = HALDEN_TRY(load(db_dir, std::move(key)));
  HALDEN_CHECK(store->start());
  return store;
}

Result<std::unique_ptr<BlobStore>> BlobStore::load(const stdfs::path& db_dir,
                                                   std::shared_ptr<const EncryptionKey> key) {
  const stdfs::path root = db_dir / kRootName;

  // A missing root holds no bucket and is not created here: the first
  // bucket's creation makes it (and the database's open makes it once its
  // checks have passed). It is a folder the store makes: a link in its place
  // (which would lead the store's writes outside the database directory), a
  // file or a pipe refuses the open, naming it (base/fs.h).
  constexpr std::string_view kReadingRoot = "cannot read the object store folder";
  auto listed = HALDEN_TRY(fs::check_folder(root, kReadingRoot))
                    ? blob::list_dir(root)
                    : Result<std::vector<blob::DirEntry>>(std::vector<blob::DirEntry>{});
  if (!listed) return fail(fs::file_error(kReadingRoot, root, std::move(listed).error()));
  BlobOpen loader{key.get()};
  BucketMap buckets;
  std::vector<Repair> repairs;
  for (const blob::DirEntry& e : *listed) {
    // The store makes only folders here: anything else may stand where a
    // bucket was, and an open that passed over it would lose the bucket's
    // objects from the full-text index for good.
    if (!e.is_dir) {
      return fail(
          fs::file_error("cannot read the bucket folder", root / e.name, Error::Io(ENOTDIR)));
    }
    BlobOpen::Loaded loaded = HALDEN_TRY(loader.load_bucket(root / e.name));
    buckets.insert_or_assign(blob::utf8_lossy(e.name), std::move(loaded.state));
    repairs.push_back(std::move(loaded.repair));
  }

  std::unique_ptr<BlobStore> store(new BlobStore());
  store->root_ = root;
  store->buckets_ = std::move(buckets);
  store->key_ = std::move(key);
  store->compress_ = blob::switch_on(std::getenv("HALDEN_BLOB_COMPRESS"));
  store->sync_ = blob::switch_on(std::getenv("HALDEN_BLOB_SYNC"));
  store->repairs_ = std::move(repairs);
  return store;
}

Status BlobStore::start() {
  if (started_) return {};
  for (Repair& repair : repairs_) HALDEN_CHECK(repair());
  repairs_.clear();
  started_ = true;
  BlobStore* const store = this;
  const stdfs::path root = root_;

  // The threads. Should one fail to start, the store's drop stops those
  // already running.
  auto [gc_tx, gc_rx] = chan::unbounded<blob::GcJob>();
  store->gc_queue_ = std::move(gc_tx);
  store->gc_thread_ = HALDEN_TRY(blob::spawn(
      "blob-gc", [rx = std::move(gc_rx)]() mutable { blob::gc_thread(std::move(rx)); }));
  store->sync_stop_ = std::make_shared<blob::SyncStop>();
  if (store->sync_) store->dir_syncer_ = HALDEN_TRY(DirSyncer::create());
  // Every bucket's bound as this open found it, before any put.
  store->write_all_settled();
  store->sync_thread_ = HALDEN_TRY(blob::spawn(
      "blob-sync", [root, stop = store->sync_stop_, s = store] {
        blob::sync_thread(root, stop, [s] { s->write_all_settled(); });
      }));
  return {};
}

BlobStore::~BlobStore() {
  // The directory syncer answers what is queued; "blob-gc" removes what is
  // queued; "blob-sync" stops at once. None of them runs after this returns.
  dir_syncer_.reset();
  gc_queue_.close();
  if (gc_thread_.joinable()) gc_thread_.join();
  if (sync_stop_) {
    {
      std::lock_guard<std::mutex> lock(sync_stop_->mu);
      sync_stop_->stop = true;
    }
    sync_stop_->cv.notify_all();
  }
  if (sync_thread_.joinable()) sync_thread_.join();
  // No put runs any more: every bound can move to the end (a store that
  // was only loaded writes nothing).
  if (started_) write_all_settled();
}

}  // namespace halden
