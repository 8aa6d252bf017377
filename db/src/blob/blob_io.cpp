// File writing, directory flushing and the store's background threads (see
// blob.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <unordered_map>

#include "base/fs.h"
#include "blob/blob.h"

namespace halden {
namespace blob {

namespace stdfs = std::filesystem;

// Writes to a temporary sibling and renames it over `path`, so readers see either the old file or
// the whole new one. `flush` fsyncs only the file before the rename, not the folder. On any
// failure the temporary is removed, and the error names `path`, not the temporary.
Status write_file(const stdfs::path& path, ByteView bytes, bool flush) {
  constexpr std::string_view kWriting = "cannot write";
  const stdfs::path tmp = fs::temp_sibling(path);
  fs::File f = HALDEN_TRY(fs::create_fresh(tmp, kWriting));
  Status written = f.pwrite_all(bytes, 0);
  // Each step runs only if every earlier one succeeded, so the first error is the one reported.
  if (written && flush) written = f.fsync();
  if (written) written = f.close();
  if (written) written = fs::rename(tmp, path);
  if (!written) {
    (void)fs::remove_if_exists(tmp);
    return fail(fs::file_error(kWriting, path, std::move(written).error()));
  }
  return {};
}

Status flush_dir(const stdfs::path& dir) { return fs::sync_dir(dir); }

void start_writeback(const fs::File& file) {
  // Only a hint: it changes nothing a power cut could keep or lose, and an
  // error here shows again at the flush that follows.
  (void)::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// `dir` is the bucket's folder, so its parent is the store's root and the root's parent is the
// database directory.
Status make_dirs(const stdfs::path& dir) {
  constexpr std::string_view kMaking = "cannot make the folder";
  // The database directory (the user's: it may be reached through a link),
  // then the store's root and the bucket's folder, which the store makes.
  const stdfs::path root = fs::parent_dir(dir);
  // Only the database directory goes through `create_directories`; the root and the bucket folder
  // are made one level at a time with `create_folder`.
  HALDEN_CHECK(fs::create_directories(fs::parent_dir(root)));
  HALDEN_CHECK(fs::create_folder(root, kMaking));
  return fs::create_folder(dir, kMaking);
}

Status rename_file(const stdfs::path& from, const stdfs::path& to) { return fs::rename(from, to); }

Status remove_file(const stdfs::path& path) { return fs::remove_if_exists(path); }

// Depth first: each entry is removed before its folder. `list_dir` marks a link as neither folder
// nor file, so a link to a folder is removed as an entry and never followed.
Status remove_tree(const stdfs::path& dir) {
  // Any error stops the walk, leaving what was already removed gone and the rest in place.
  for (const DirEntry& e : HALDEN_TRY(list_dir(dir))) {
    if (e.is_dir) {
      HALDEN_CHECK(remove_tree(dir / e.name));
    } else {
      HALDEN_CHECK(fs::remove_if_exists(dir / e.name));
    }
  }
  return fs::remove_if_exists(dir);
}

// Returns every entry except "." and "..", in `readdir` order. A link or other special file gets
// both flags false.
Result<std::vector<DirEntry>> list_dir(const stdfs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(Error::IoFromErrno());
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<DirEntry> out;
  for (;;) {
    // `readdir` returns null both at the end and on error, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fail(Error::IoFromErrno());
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    bool is_file = e->d_type == DT_REG;
    // Some file systems leave the type unknown. It is then read with `fstatat` relative to the
    // open folder, without following a link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(Error::IoFromErrno());
      }
      is_dir = S_ISDIR(st.st_mode);
      is_file = S_ISREG(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), is_dir, is_file});
  }
  return out;
}

// Runs until `recv` yields nothing. A job carrying `done` is a marker: because one thread takes
// jobs in order, its reply means every removal queued before it has been attempted.
void gc_thread(chan::Receiver<GcJob> queue) {
  while (auto job = queue.recv()) {
    if (job->done) {
      (void)job->done->send(true);
    } else {
      (void)fs::remove_if_exists(job->path);
      // The counter drops only after the removal was attempted, whether or not it succeeded.
      if (job->outstanding) job->outstanding->fetch_sub(1);
    }
  }
}

// Once a second, flushes the root folder and each direct subfolder, then calls `tick`. Errors are
// ignored and retried at the next round.
void sync_thread(stdfs::path root, std::shared_ptr<SyncStop> stop, std::function<void()> tick) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(stop->mu);
      // `wait_for` with a predicate returns true once `stop` is set, so a stop request ends the
      // thread within the wait rather than after a full second.
      if (stop->cv.wait_for(lock, std::chrono::seconds(1), [&] { return stop->stop; })) return;
    }
    (void)flush_dir(root);
    std::error_code ec;
    stdfs::directory_iterator it(root, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // `symlink_status` keeps a link to a folder from being flushed as a bucket.
      if (it->symlink_status(type_ec).type() == stdfs::file_type::directory && !type_ec) {
        (void)flush_dir(it->path());
      }
    }
    if (tick) tick();
  }
}

// Handles a batch of up to `kDirSyncBatch` requests at a time. A request with a file is answered
// by that file's fsync; the others are answered by `flush` of their folder, done once per distinct
// path in the batch.
void dir_sync_thread(chan::Receiver<DirSyncReq> queue, const DirFlush& flush) {
  std::vector<DirSyncReq> batch;
  std::unordered_map<std::string, std::optional<std::string>> results;
  while (auto first = queue.recv()) {
    batch.push_back(std::move(*first));
    // Only requests already queued join the batch; `try_recv` never waits for more.
    while (batch.size() < kDirSyncBatch) {
      auto more = queue.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    for (DirSyncReq& req : batch) {
      if (req.file == nullptr) continue;
      const Status st = req.file->fsync();
      (void)req.reply.send(st ? std::nullopt : std::optional<std::string>(st.error().io_text()));
    }
    for (const DirSyncReq& req : batch) {
      if (req.file != nullptr) continue;
      // A path seen earlier in this batch reuses its result. For example, three requests for the
      // same bucket cost one flush and all get its answer.
      auto [at, fresh] = results.try_emplace(req.dir.native());
      if (!fresh) continue;
      const Status st = flush(req.dir);
      // A result left empty means the flush succeeded.
      if (!st) at->second = st.error().io_text();
    }
    // A requester that stopped waiting is skipped.
    for (DirSyncReq& req : batch) {
      if (req.file == nullptr) (void)req.reply.send(results[req.dir.native()]);
    }
    batch.clear();
    results.clear();
  }
}

// `std::thread` throws `system_error` when no thread can be started; that becomes an I/O error
// naming the thread.
Result<std::thread> spawn(const char* name, std::move_only_function<void()> body) {
  try {
    std::thread t(std::move(body));
    // Named by its creator, so the name is in place when the store's open
    // returns.
    ::pthread_setname_np(t.native_handle(), name);
    return t;
  } catch (const std::system_error& e) {
    return fail(Error::Io(IoKind::Other,
                          std::string("failed to spawn ") + name + " thread: " + e.what()));
  }
}

}  // namespace blob

// ---- the directory syncer ----------------------------------------------------------

Result<std::unique_ptr<DirSyncer>> DirSyncer::create() {
  std::unique_ptr<DirSyncer> s(new DirSyncer());
  auto [dir_tx, dir_rx] = chan::unbounded<blob::DirSyncReq>();
  s->queue_ = std::move(dir_tx);
  // Directory flushes and file fsyncs get separate queues and threads, so a request on one never
  // waits behind the other.
  s->thread_ = HALDEN_TRY(blob::spawn("blob-dir-sync", [rx = std::move(dir_rx)]() mutable {
    blob::dir_sync_thread(std::move(rx));
  }));
  auto [file_tx, file_rx] = chan::unbounded<blob::DirSyncReq>();
  s->file_queue_ = std::move(file_tx);
  s->file_thread_ = HALDEN_TRY(blob::spawn("blob-file-sync", [rx = std::move(file_rx)]() mutable {
    blob::dir_sync_thread(std::move(rx));
  }));
  // If a spawn fails, `s` is dropped here, and its destructor stops any thread already started.
  return s;
}

DirSyncer::~DirSyncer() {
  // Closing both queues first lets each thread finish its queued requests and leave its loop, so
  // the joins below return.
  queue_.close();
  file_queue_.close();
  if (thread_.joinable()) thread_.join();
  if (file_thread_.joinable()) file_thread_.join();
}

Status DirSyncer::sync(const std::filesystem::path& dir) {
  Pending pending = HALDEN_TRY(start_dir_flush(dir));
  return wait(pending);
}

// Returns at once with the receiver. The flush result comes later through `wait`.
Result<DirSyncer::Pending> DirSyncer::start_dir_flush(const std::filesystem::path& dir) {
  auto [tx, rx] = reply::channel<std::optional<std::string>>();
  if (queue_.try_send(blob::DirSyncReq{dir, std::move(tx)}) != chan::TrySend::Sent) {
    return fail(Error::Io(IoKind::Other, "blob dir-syncer thread is gone"));
  }
  return std::move(rx);
}

Result<DirSyncer::Pending> DirSyncer::start_file_flush(const fs::File& file) {
  auto [tx, rx] = reply::channel<std::optional<std::string>>();
  if (file_queue_.try_send(blob::DirSyncReq{{}, std::move(tx), &file}) != chan::TrySend::Sent) {
    return fail(Error::Io(IoKind::Other, "blob dir-syncer thread is gone"));
  }
  return std::move(rx);
}

// No reply means the syncer dropped the request. Error text means the flush failed. An empty reply
// means success.
Status DirSyncer::wait(Pending& pending) {
  auto reply = pending.recv();
  if (!reply) return fail(Error::Io(IoKind::Other, "blob dir-syncer dropped the reply"));
  if (*reply) return fail(Error::Io(IoKind::Other, **reply));
  return {};
}

}  // namespace halden
