// Halden: open, recovery, shutdown and the directory lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/file_cache.h"
#include "base/fs.h"
#include "base/text_scan.h"
#include "collection/btree_collection_recovery.h"
#include "engine/archive.h"
#include "engine/engine_internal.h"

namespace halden {

namespace {

namespace stdfs = std::filesystem;

// The active log's header alone is this long: a longer log holds entries.
constexpr std::uint64_t kWalHeaderBytes = 8;

constexpr const char* kOpeningDir = "cannot open the data directory";

// stat(2) following symbolic links.
Result<struct stat> stat_path(const stdfs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::IoFromErrno());
  return st;
}

// A listing of `dir`; a directory that does not exist has no entries.
Result<std::vector<blob::DirEntry>> list_if_exists(const stdfs::path& dir) {
  auto listed = blob::list_dir(dir);
  if (!listed && listed.error().io_kind() == IoKind::Os && listed.error().os_error() == ENOENT) {
    return std::vector<blob::DirEntry>{};
  }
  return listed;
}

// The stem of `name` when its last extension is exactly `ext` ("dat" for
// "a.b.dat" gives "a.b"); nothing otherwise or for an empty stem.
std::optional<std::string_view> stem_with_extension(std::string_view name, std::string_view ext) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (name.substr(dot + 1) != ext) return std::nullopt;
  return name.substr(0, dot);
}

// Step 3: the retired ".dat" layout.
Status legacy_check(const stdfs::path& dir) {
  const char* allow = std::getenv("HALDEN_ALLOW_LEGACY_DAT");
  if (allow != nullptr && std::string_view(allow) == "1") return {};
  if (!stat_path(dir)) return {};  // the directory's metadata cannot be read: the check passes
  std::vector<std::string> stems;
  for (const blob::DirEntry& e : HALDEN_TRY(blob::list_dir(dir))) {
    const auto stem = stem_with_extension(e.name, "dat");
    if (!stem || !text_scan::valid_utf8(*stem)) continue;
    // Judged as every file of the folder: a link to nothing, a pipe, a
    // device or a folder under the name refuses, naming it.
    if (!HALDEN_TRY(fs::check_existing(dir / e.name, fs::Access::Read,
                                       "cannot read the legacy collection file"))) {
      continue;  // gone since the listing
    }
    auto st = stat_path(dir / e.name);
    if (!st) {
      return fail(fs::file_error("cannot read the legacy collection file", dir / e.name,
                                 std::move(st).error()));
    }
    if (st->st_size == 0) continue;
    const auto btree = stat_path(dir / (std::string(*stem) + ".btree"));
    if (!btree) stems.emplace_back(*stem);
  }
  if (stems.empty()) return {};
  return fail(Error::Io(IoKind::Other, engine::legacy_dat_message(stems)));
}

// Queues every object of the store for the full-text workers (each queue
// holds a bounded number of jobs: the sender waits while one is full). An
// object that cannot be read, or a job handed back, is reported and passed
// over.
void index_every_object(const BlobStore& blobs, FtsDispatcher& dispatcher) {
  const auto report = [](const std::string& bucket, const std::string& key, const std::string& why) {
    std::fprintf(stderr, "[fts] cannot index %s/%s again: %s\n", bucket.c_str(), key.c_str(),
                 why.c_str());
  };
  for (const std::string& bucket : blobs.list_buckets()) {
    auto metas = blobs.list_objects(bucket, std::nullopt, UINT64_MAX);
    if (!metas) {
      std::fprintf(stderr, "[fts] cannot index the objects of bucket %s again: %s\n",
                   bucket.c_str(), metas.error().to_string().c_str());
      continue;
    }
    for (const ObjectMeta& meta : *metas) {
      auto object = blobs.get_object(bucket, meta.key);
      if (!object) {
        report(bucket, meta.key, object.error().to_string());
        continue;
      }
      auto sent = dispatcher.send(FtsIndexJob{bucket, meta.key, object->meta.content_type,
                                              std::move(object->data)});
      if (!sent) report(bucket, meta.key, sent.error().message);
    }
  }
}

}  // namespace

namespace engine {

bool pitr_switch(const char* value) { return blob::switch_on(value); }

std::string legacy_dat_message(const std::vector<std::string>& stems) {
  std::string joined;
  for (const std::string& s : stems) {
    if (!joined.empty()) joined += ", ";
    joined += s;
  }
  return "legacy .dat collection files detected without matching .btree: [" + joined +
         "]. The current engine is BTree-only and cannot read this layout \xE2\x80\x94 opening the "
         "database would silently shadow the old data with empty collections. Migrate or delete "
         "the .dat files. Set HALDEN_ALLOW_LEGACY_DAT=1 to bypass (acknowledges data loss).";
}

std::optional<WalFileName> parse_wal_file_name(std::string_view name) {
  constexpr std::string_view kWal = ".wal";
  if (name.size() >= kWal.size() && name.ends_with(kWal)) {
    return WalFileName{std::string(name.substr(0, name.size() - kWal.size())), false};
  }
  const auto segment = Wal::parse_sealed_segment_name(name);
  if (!segment) return std::nullopt;
  return WalFileName{std::string(segment->collection), true};
}

}  // namespace engine

// ---- the directory lock -----------------------------------------------------------

// An advisory exclusive `flock` on the directory itself, held while the
// object lives. flock locks belong to the open file description, so a second
// open in this process conflicts as one in another process does.
class Halden::DirLock {
 public:
  static Result<std::unique_ptr<DirLock>> take(const stdfs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(fs::file_error(kOpeningDir, dir, Error::IoFromErrno()));
    auto lock = std::unique_ptr<DirLock>(new DirLock(fd));
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) {
        return fail(Error::Io(IoKind::Other, "database directory " + dir.string() +
                                                 " is already open in another handle"));
      }
      const Error cause = Error::IoFromErrno();
      return fail(Error::Io(IoKind::Other, "cannot lock database directory " + dir.string() +
                                               ": " + cause.io_text()));
    }
    return lock;
  }
  ~DirLock() { ::close(fd_); }  // closing the last descriptor releases the lock
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_;
};

// ---- pending log data and names on disk -------------------------------------------

Result<std::vector<std::string>> Halden::collections_with_wal_data(const stdfs::path& dir) {
  return HALDEN_TRY(list_logs(dir)).pending;
}

Result<Halden::LogListing> Halden::list_logs(const stdfs::path& dir) {
  LogListing out;
  std::set<std::string> names;
  for (const blob::DirEntry& e : HALDEN_TRY(list_if_exists(dir))) {
    out.names.emplace_back(e.name, e.is_file);
    // The segments as the collection's own listing would find them.
    if (const auto segment = Wal::parse_sealed_segment_name(e.name); segment && segment->number) {
      out.sealed[std::string(segment->collection)].emplace_back(*segment->number, dir / e.name);
    }
    if (!text_scan::valid_utf8(e.name)) continue;
    auto parsed = engine::parse_wal_file_name(e.name);
    if (!parsed) continue;
    if (!parsed->sealed) {
      // An active log is written in place: one that is no regular file (a
      // symbolic link, whatever it leads to, a folder, a named pipe that
      // would take the appends and keep none, a device) refuses the open
      // here through the door, naming it, before anything is written.
      const stdfs::path path = dir / e.name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        return fail(fs::file_error(wal::kReadingLog, path, Error::IoFromErrno()));
      }
      if (!S_ISREG(st.st_mode)) {
        // A regular file by now (replaced meanwhile) is taken as pending.
        HALDEN_CHECK(fs::check_existing(path, fs::Access::Write, wal::kReadingLog));
      } else if (static_cast<std::uint64_t>(st.st_size) <= kWalHeaderBytes) {
        continue;
      }
    }
    names.insert(std::move(parsed->collection));
  }
  out.pending.assign(names.begin(), names.end());
  return out;
}

Result<std::vector<std::string>> Halden::discover_collection_names_on_disk(
    const stdfs::path& dir) {
  std::set<std::string> names;
  for (const blob::DirEntry& e : HALDEN_TRY(list_if_exists(dir))) {
    for (std::string_view ext : {"wal", "dat", "bdat", "btree"}) {
      const auto stem = stem_with_extension(e.name, ext);
      if (stem && text_scan::valid_utf8(*stem)) names.emplace(*stem);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// ---- open ----------------------------------------------------------------------------

Halden::Halden()
    : broker_(std::make_unique<ChangeStreamBroker>()),
      doc_locks_(std::make_unique<DocLockManager>()),
      log_flusher_(std::make_unique<LogFlusher>()),
      object_turns_(std::make_unique<ObjectTurns>()) {}

void Halden::log(std::string_view line) const {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  if (sink_) sink_(line);
}

Result<std::shared_ptr<Halden>> Halden::open(const stdfs::path& dir) {
  return open_internal(dir, nullptr, false, nullptr);
}

Result<std::shared_ptr<Halden>> Halden::open_internal(const stdfs::path& dir,
                                                      std::shared_ptr<const EncryptionKey> key,
                                                      bool verbose, engine::LogSink sink) {
  // The handle exists from the start only to carry the logging settings; its
  // parts are built as locals and moved in at step 10, so a failure before
  // that releases them in reverse order of construction.
  std::shared_ptr<Halden> db(new Halden());
  db->verbose_ = verbose;
  db->sink_ = std::move(sink);
  auto vlog = [&](const std::string& line) {
    if (db->verbose_) db->log(line);
  };

  // 1, 2.
  vlog("[verbose] opening database at " + dir.string());
  if (Status made = fs::create_directories(dir); !made) {
    return fail(fs::file_error(kOpeningDir, dir, std::move(made).error()));
  }
  std::unique_ptr<DirLock> lock = HALDEN_TRY(DirLock::take(dir));

  // 3. (The links table is read here, before anything is removed or
  // created: an unreadable one refuses the open.) The drops a crash
  // interrupted are only found here; their collections are left out of the
  // recovery and their files removed once the open goes on.
  HALDEN_CHECK(legacy_check(dir));
  std::shared_ptr<LinksTable> links = HALDEN_TRY(LinksTable::open(dir));
  const std::vector<std::string> dropping = HALDEN_TRY(interrupted_drops(dir));

  // 4. Read only: what the store's open removes or sets aside, its
  // "settled" files and its threads wait for `start` below.
  std::unique_ptr<BlobStore> blobs = HALDEN_TRY(BlobStore::load(dir, key));
  vlog("[verbose] blob store opened");

  // 5. Read only: a corrupt index file is set aside once the open goes on.
  auto fts = std::make_shared<SharedFtsIndex>(HALDEN_TRY(FtsIndex::read(dir)));
  vlog("[verbose] FTS index loaded");

  // 6.
  std::unique_ptr<TxCommitLog> commit_log = HALDEN_TRY(TxCommitLog::open(dir));
  tx_log::IdSet committed = HALDEN_TRY(commit_log->read_committed());
  if (!committed.empty()) {
    vlog("[verbose] tx commit log: " + std::to_string(committed.size()) +
         " committed transactions to recover");
  }

  // Transaction ids resume above every id used before (tx_ids.h).
  std::uint64_t floor = 1;
  for (std::uint64_t id : committed) floor = std::max(floor, id + 1);
  std::unique_ptr<TxIdCounter> tx_ids = HALDEN_TRY(TxIdCounter::open(dir, floor));

  // 7. Until the open has finished, stopping the workers writes nothing of
  // the index (a refused open leaves its files as they are).
  FtsWorkers workers = HALDEN_TRY(engine::setup_fts_workers(fts));
  workers.dispatcher.set_write_at_shutdown(false);
  vlog("[verbose] FTS worker threads started");

  // 8. Read only. The same listing gives every collection's open its sealed
  // segments, so that opening many collections lists the directory once.
  LogListing logs = HALDEN_TRY(list_logs(dir));
  std::vector<std::string> pending = std::move(logs.pending);
  std::erase_if(pending, [&](const std::string& n) {
    return std::find(dropping.begin(), dropping.end(), n) != dropping.end();
  });
  if (!pending.empty()) {
    std::string list;
    for (const std::string& n : pending) {
      if (!list.empty()) list += ", ";
      list += "\"" + n + "\"";
    }
    vlog("[verbose] recovering " + std::to_string(pending.size()) +
         " collection(s) with pending WAL data: [" + list + "]");
  }

  // Read only: every file the recoveries of step 11 open is judged and
  // probed (its kind, and that it opens for what the recovery does with
  // it) before the first of them, or "_gsn", is written. A refusal found
  // later (damaged bytes, a read that fails midway) may still follow the
  // recovery of a collection before it.
  // From here to the end of the recoveries (step 11) a name found missing
  // is not looked up again, and each collection's files are looked at once
  // (fs::LookOnce): its check opens them and its recovery reads what the
  // check opened. The files so carried from the checks to the recoveries
  // take at most `fs::max_carried_files()` descriptors (base/file_cache.h):
  // the files of the collections past that are closed after their check and
  // looked at again by their recovery. A collection's carried files are
  // closed once it is open.
  std::optional<fs::LookOnce> looks;
  looks.emplace();
  looks->know_listing(dir, std::move(logs.names));
  std::vector<fs::LookOnce::Carried> carried(pending.size());
  std::unordered_set<std::string> checked;
  {
    static const SealedSegments kNoSegments;
    const std::size_t budget = fs::max_carried_files();
    std::size_t carrying = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const std::string& name = pending[i];
      if (!engine::validate_collection_name(name)) continue;
      const auto listed = logs.sealed.find(name);
      fs::LookOnce::Carried files = HALDEN_TRY(collection_recovery::check_recovery_files(
          name, dir, listed == logs.sealed.end() ? kNoSegments : listed->second));
      checked.insert(name);
      if (carrying + files.size() > budget) continue;
      carrying += files.size();
      carried[i] = std::move(files);
    }
  }

  // 9. After the listing of step 8 and its checks, which may refuse the
  // open: "_gsn" is the first file the open writes.
  std::shared_ptr<ArchiveSequencer> sequencer;
  if (engine::pitr_switch(std::getenv("HALDEN_PITR"))) {
    HALDEN_CHECK(archive::check_archive_dir(dir));
    sequencer = HALDEN_TRY(ArchiveSequencer::open(dir));
    vlog("[verbose] PITR enabled \xE2\x80\x94 archive sequencer open, next GSN " +
         std::to_string(sequencer->next_number()));
  }

  // 10.
  db->dir_ = dir;
  db->blobs_ = std::move(blobs);
  db->fts_ = std::move(fts);
  db->fts_dispatcher_ = std::make_unique<FtsDispatcher>(std::move(workers.dispatcher));
  db->fts_runtime_ = std::move(workers.runtime);
  db->tx_log_ = std::move(commit_log);
  db->tx_ids_ = std::move(tx_ids);
  db->committed_ = std::move(committed);
  db->sequencer_ = std::move(sequencer);
  db->key_ = std::move(key);
  db->doc_cache_capacity_ = doc_cache::default_capacity();
  db->links_ = std::move(links);
  db->listed_segments_ = std::move(logs.sealed);
  // The drops found at step 3 remove their collections' files below: a
  // later open of one of those names lists the directory anew.
  db->listing_taken_.insert(dropping.begin(), dropping.end());
  db->checked_at_open_ = std::move(checked);
  db->dir_lock_ = std::move(lock);

  // 11. From here on a failure drops `db`, whose open has not finished: its
  // destructor changes no file (no seal, archive pass, checkpoint or index
  // data, the commit log and the full-text index left as they are).
  bool skipped = false;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const std::string& name = pending[i];
    if (!engine::validate_collection_name(name)) {
      std::fprintf(stderr, "[halden] not recovering the log of \"%s\": not a valid collection name\n",
                   name.c_str());
      skipped = true;
      continue;
    }
    HALDEN_CHECK(db->get_or_create_collection(name));
    carried[i] = {};
  }
  carried.clear();
  looks.reset();
  db->recovered_all_ = !skipped;

  // 12. The commit log held the floor of the transaction ids (step 6) when
  // "_txid" is missing or below it: the floor is made durable first of all
  // that follows, so that a refusal here (a failing or unwritable "_txid")
  // leaves the drops, the object store and the commit log as they were.
  const bool empties_log = !db->committed_.empty() && db->recovered_all_;
  if (empties_log) HALDEN_CHECK(db->tx_ids_->keep_floor());

  // The open goes on, every check passed: the directories of the object
  // store and the full-text index, which steps 4 and 5 read as they were,
  // are made when missing (the commit log's file is made by its first
  // write); the interrupted drops found at step 3 are finished; the object
  // store removes what its open found to remove, writes its "settled" files
  // and starts its threads; a corrupt full-text index file found at step 5 is
  // set aside. The commit log is emptied last, once its floor is kept.
  HALDEN_CHECK(fs::create_directories(dir / BlobStore::kRootName));
  HALDEN_CHECK(fs::create_directories(fs::parent_dir(db->fts_->index.path())));
  HALDEN_CHECK(finish_drops(dir, dropping));
  HALDEN_CHECK(db->blobs_->start());
  bool index_set_aside = false;
  {
    std::unique_lock write(db->fts_->mutex);
    index_set_aside = db->fts_->index.set_aside_if_corrupt();
  }
  if (empties_log) HALDEN_CHECK(db->tx_log_->clear());

  // 13. Objects whose deletion reached the store but not the full-text
  // index's file (a crash in between) leave the index; an open refused
  // earlier leaves them for the next. The workers write the removals as
  // they write their own changes (a failed write leaves the index dirty for
  // the flusher to retry).
  {
    std::unique_lock write(db->fts_->mutex);
    (void)db->fts_->index.remove_unless([&](std::string_view bucket, std::string_view object) {
      return db->blobs_->has_object(bucket, object);
    });
  }
  db->fts_dispatcher_->set_write_at_shutdown(true);
  // An index file set aside as damaged left the index empty: every stored
  // object is queued for indexing again, as a put queues it, so that a
  // search finds them once the workers have settled.
  if (index_set_aside) index_every_object(*db->blobs_, *db->fts_dispatcher_);
  db->opened_ = true;
  return db;
}

// ---- shutdown -----------------------------------------------------------------------

bool Halden::failed() const noexcept {
  return fatal_.load(std::memory_order_acquire) || (tx_log_ && tx_log_->mark_failed());
}

Status Halden::refuse_if_failed() const {
  if (!failed()) return {};
  std::lock_guard lock(fatal_mu_);
  if (fatal_error_) return fail(*fatal_error_);
  return fail(Error::Io(IoKind::Other, "a commit mark failed; the database refuses writes until reopened"));
}

void Halden::fail_database(const Error& cause) {
  std::lock_guard lock(fatal_mu_);
  if (!fatal_error_) fatal_error_ = cause;
  fatal_.store(true, std::memory_order_release);
}

Status Halden::await_commit_mark(reply::Receiver<Status>& mark) {
  Status outcome = tx_log::await_mark(mark);
  if (!outcome) fail_database(outcome.error());
  return outcome;
}

void Halden::wait_marks_settled() {
  const std::uint64_t target = marks_submitted_.load(std::memory_order_acquire);
  {
    std::unique_lock lock(marks_mu_);
    marks_cv_.wait(lock, [&] { return marks_settled_ >= target; });
  }
  // A settled mark was handed to the commit log, which may not have written
  // it yet. The log answers a read only after every batch queued before it
  // is written and flushed (or failed, which it then reports), so the answer
  // to this read follows every mark issued above. A log that has stopped
  // failed or dropped them, which it reports too.
  if (tx_log_) (void)tx_log_->read_committed();
}

void Halden::flush_indexes() {
  std::shared_lock lock(registry_mu_);
  for (auto& [name, collection] : registry_) {
    (void)name;
    collection->save_index_data();
  }
}

Status Halden::final_checkpoint(BTreeCollection& collection) {
  return collection.final_checkpoint();
}

void Halden::shutdown() {
  // Commits still running flush their logs themselves.
  log_flusher_->stop();
  // 1. Seal every log so that the archive gets the last writes.
  if (sequencer_) {
    std::shared_lock lock(registry_mu_);
    for (auto& [name, collection] : registry_) {
      (void)name;
      if (Wal* wal = collection->wal()) {
        Wal::FileLock held = wal->lock();
        (void)wal->seal_locked(held);
      }
    }
    auto archived = archive::archive_pass(dir_, archive::archive_dir_for(dir_), key_);
    if (!archived) {
      std::fprintf(stderr, "[archiver] shutdown pass failed: %s\n",
                   archived.error().to_string().c_str());
    }
  }
  // 2.
  wait_marks_settled();
  // 3.
  if (!failed()) {
    bool all_checkpointed = true;
    {
      std::shared_lock lock(registry_mu_);
      for (auto& [name, collection] : registry_) {
        (void)name;
        if (!final_checkpoint(*collection)) all_checkpointed = false;
      }
    }
    if (all_checkpointed && recovered_all_) (void)tx_log_->clear();
  }
  // 4.
  flush_indexes();
}

Halden::~Halden() {
  // A handle whose open failed before step 10 holds no parts; one whose open
  // failed later has given no caller a chance to write, and its shutdown
  // would write what the refused open must not (engine.h): it only stops
  // what runs, as a killed process would have, and leaves every file as it is.
  if (opened_) {
    shutdown();
  } else if (dir_lock_) {
    log_flusher_->stop();
  }
  {
    std::unique_lock lock(registry_mu_);
    registry_.clear();
  }
  blobs_.reset();
  // The workers finish what is queued and the index is written when it
  // changed; only then may another handle open the directory.
  if (fts_dispatcher_) {
    if (Status saved = fts_dispatcher_->shutdown(); !saved) {
      std::fprintf(stderr, "[fts] failed to save the index at shutdown: %s\n",
                   saved.error().to_string().c_str());
    }
    fts_dispatcher_.reset();
  }
  fts_runtime_.reset();
  fts_.reset();
  if (tx_log_) (void)tx_log_->close();
  tx_log_.reset();
  sequencer_.reset();
  dir_lock_.reset();
}

}  // namespace halden
