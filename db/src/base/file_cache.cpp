#include "base/file_cache.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/text_scan.h"

namespace halden::fs {

namespace stdfs = std::filesystem;

namespace {

// The soft limit of descriptors is raised to at most this many: enough for
// the bound below to cover thousands of collections, and no more than a
// desktop process has any use for.
constexpr rlim_t kRaiseSoftLimitTo = 65536;
// The bound is a quarter of the soft limit, between these two.
constexpr std::size_t kLeastBound = 16;
constexpr std::size_t kMostBound = 16384;
// When the limit cannot be read, or is unlimited.
constexpr std::size_t kUnknownLimitBound = 256;

std::uint64_t now_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
}

std::optional<std::size_t> max_from_environment() {
  const char* env = std::getenv("HALDEN_MAX_OPEN_FILES");
  if (env == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> v = text_scan::unsigned_decimal(env);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

// Raises the soft limit of descriptors toward the hard one (up to
// kRaiseSoftLimitTo; never lowers it) and returns the bound it gives.
std::size_t raise_limit_and_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kUnknownLimitBound;
  const rlim_t want = limit.rlim_max == RLIM_INFINITY
                          ? kRaiseSoftLimitTo
                          : std::min<rlim_t>(limit.rlim_max, kRaiseSoftLimitTo);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
    rlimit raised = limit;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return kUnknownLimitBound;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), kLeastBound,
                                 kMostBound);
}

std::atomic<std::size_t> g_bound_for_testing{0};

}  // namespace

std::size_t set_max_open_files_for_testing(std::size_t bound) {
  return g_bound_for_testing.exchange(bound);
}

std::size_t max_open_files() {
  if (const std::size_t testing = g_bound_for_testing.load(std::memory_order_relaxed)) {
    return testing;
  }
  // Decided once, at the first use (the first file the cache takes): the
  // limit is raised then, whether or not the variable sets the bound.
  static const std::size_t bound = [] {
    const std::size_t from_limit = raise_limit_and_bound();
    return max_from_environment().value_or(from_limit);
  }();
  return bound;
}

std::size_t max_carried_files() {
  static const std::size_t most = [] {
    (void)max_open_files();  // raises the soft limit first
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return kUnknownLimitBound * 2;
    }
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), kLeastBound,
                                   kMostBound * 2);
  }();
  return most;
}

struct CachedFile::State {
  State(stdfs::path p, Access a, std::string w, SyncMode f, dev_t d, ino_t i)
      : path(std::move(p)), access(a), what(std::move(w)), flush_mode(f), dev(d), ino(i) {}

  const stdfs::path path;
  const Access access;
  const std::string what;
  const SyncMode flush_mode;
  const dev_t dev;
  const ino_t ino;

  // Pins alive; a pin is taken without a lock while `usable` holds.
  std::atomic<int> pins{0};
  // The file is open and no close has begun.
  std::atomic<bool> usable{false};
  std::atomic<std::uint64_t> last_use{0};
  // Writes said by pins, and how many of them a flush covered.
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> flushed{0};
  std::atomic<bool> lost_flag{false};

  std::mutex mu;               // guards the fields below; never held across a flush
  std::condition_variable cv;  // signalled when an open or a close ends
  File file;                   // open while `usable` (written with `usable` false and no pin)
  bool opening = false;
  bool closing = false;
  std::optional<Error> lost;  // the failed flush of a close

  // Taken out of the cache by `keep_open` (set under `mu`, with a pin held).
  std::atomic<bool> kept{false};

  // The cache's bookkeeping (its mutex).
  bool listed = false;
  std::size_t slot = 0;
  bool evicting = false;

  Error lost_error() const {
    return Error::Io(IoKind::Other, "an earlier flush of " + path.string() +
                                        ", made to close it, failed: " + lost->io_text() +
                                        "; reopen it");
  }
  void raise_flushed(std::uint64_t to) noexcept {
    std::uint64_t cur = flushed.load(std::memory_order_acquire);
    while (cur < to && !flushed.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) {
    }
  }
};

namespace {

// The files open now, for choosing which to close.
struct Cache {
  std::mutex mu;
  std::condition_variable cv;  // signalled when a close for room ends
  std::vector<CachedFile::State*> open;
};

}  // namespace

// Shared by every handle of the process; never destroyed, so that a file
// closed during the process's exit still finds it.
static Cache& the_cache() {
  static Cache* cache = new Cache;
  return *cache;
}

namespace {

void list_locked(Cache& c, CachedFile::State* s) {
  s->listed = true;
  s->slot = c.open.size();
  c.open.push_back(s);
}

void unlist_locked(Cache& c, CachedFile::State* s) {
  if (!s->listed) return;
  CachedFile::State* last = c.open.back();
  c.open[s->slot] = last;
  last->slot = s->slot;
  c.open.pop_back();
  s->listed = false;
}

Status flush_file(const File& file, SyncMode mode) {
  return mode == SyncMode::Full ? file.fsync() : file.fdatasync();
}

// Closes `s` to make room, unless it is in use: flushed first when it holds
// writes not flushed. Whether it was closed.
bool close_for_room(CachedFile::State& s) {
  File out;
  bool dirty = false;
  {
    std::lock_guard lock(s.mu);
    if (s.kept.load(std::memory_order_relaxed)) return false;
    if (!s.usable.load(std::memory_order_seq_cst)) return false;
    s.usable.store(false, std::memory_order_seq_cst);
    // A pin taken without the lock either saw `usable` false (and waits for
    // the close) or is counted here.
    if (s.pins.load(std::memory_order_seq_cst) != 0) {
      s.usable.store(true, std::memory_order_seq_cst);
      return false;
    }
    s.closing = true;
    out = std::move(s.file);
    dirty = s.written.load(std::memory_order_acquire) != s.flushed.load(std::memory_order_acquire);
    Cache& c = the_cache();
    std::lock_guard cache_lock(c.mu);
    unlist_locked(c, &s);
  }
  Status st;
  if (dirty) {
    const std::uint64_t covered = s.written.load(std::memory_order_acquire);
    st = flush_file(out, s.flush_mode);
    if (st) s.raise_flushed(covered);
  }
  Status closed = out.close();
  if (st && dirty && !closed) st = std::move(closed);
  {
    std::lock_guard lock(s.mu);
    s.closing = false;
    if (!st) {
      s.lost = st.error();
      s.lost_flag.store(true, std::memory_order_release);
    }
  }
  s.cv.notify_all();
  return true;
}

// Closes the least recently used files not in use until the cache holds
// fewer than its bound (or none is left to close); `self` is never closed.
void make_room(const CachedFile::State* self) {
  Cache& c = the_cache();
  std::size_t tries = 0;
  for (;;) {
    CachedFile::State* victim = nullptr;
    {
      std::lock_guard lock(c.mu);
      if (c.open.size() < max_open_files() || tries > c.open.size()) return;
      std::uint64_t oldest = UINT64_MAX;
      for (CachedFile::State* s : c.open) {
        if (s == self || s->evicting || s->pins.load(std::memory_order_relaxed) != 0) continue;
        const std::uint64_t used = s->last_use.load(std::memory_order_relaxed);
        if (victim == nullptr || used < oldest) {
          victim = s;
          oldest = used;
        }
      }
      if (victim == nullptr) return;  // every open file is in use
      victim->evicting = true;
    }
    if (!close_for_room(*victim)) ++tries;
    {
      std::lock_guard lock(c.mu);
      victim->evicting = false;
    }
    c.cv.notify_all();
  }
}

}  // namespace

std::size_t cached_open_files() {
  Cache& c = the_cache();
  std::lock_guard lock(c.mu);
  return c.open.size();
}

// ---------------------------------------------------------------- pins

CachedFile::Pin& CachedFile::Pin::operator=(Pin&& o) noexcept {
  if (this != &o) {
    release();
    state_ = o.state_;
    o.state_ = nullptr;
  }
  return *this;
}

const File& CachedFile::Pin::file() const noexcept { return state_->file; }

void CachedFile::Pin::wrote() const noexcept {
  state_->written.fetch_add(1, std::memory_order_acq_rel);
}

Status CachedFile::Pin::sync(SyncMode mode) const {
  const std::uint64_t covered = state_->written.load(std::memory_order_acquire);
  HALDEN_CHECK(flush_file(state_->file, mode));
  state_->raise_flushed(covered);
  return {};
}

void CachedFile::Pin::release() noexcept {
  if (state_ == nullptr) return;
  state_->pins.fetch_sub(1, std::memory_order_seq_cst);
  state_ = nullptr;
}

// ---------------------------------------------------------------- the file

CachedFile::CachedFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<CachedFile>> CachedFile::adopt(File file, stdfs::path path, Access access,
                                                      std::string what, SyncMode flush) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) {
    return fail(file_error("cannot read " + what, path, Error::IoFromErrno()));
  }
  auto state = std::make_unique<State>(std::move(path), access, std::move(what), flush,
                                       st.st_dev, st.st_ino);
  make_room(nullptr);
  State* s = state.get();
  {
    std::lock_guard lock(s->mu);
    s->file = std::move(file);
    s->last_use.store(now_ns(), std::memory_order_relaxed);
    Cache& c = the_cache();
    {
      std::lock_guard cache_lock(c.mu);
      list_locked(c, s);
    }
    s->usable.store(true, std::memory_order_seq_cst);
  }
  return std::unique_ptr<CachedFile>(new CachedFile(std::move(state)));
}

CachedFile::~CachedFile() {
  State* s = state_.get();
  Cache& c = the_cache();
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return !s->evicting; });
  unlist_locked(c, s);
  lock.unlock();
  s->usable.store(false, std::memory_order_seq_cst);
  (void)s->file.close();
}

Result<CachedFile::Pin> CachedFile::use() const {
  State& s = *state_;
  s.pins.fetch_add(1, std::memory_order_seq_cst);
  if (s.usable.load(std::memory_order_seq_cst)) {
    s.last_use.store(now_ns(), std::memory_order_relaxed);
    return Pin(&s);
  }
  s.pins.fetch_sub(1, std::memory_order_seq_cst);

  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.lost) return fail(s.lost_error());
    if (s.usable.load(std::memory_order_seq_cst)) {
      s.pins.fetch_add(1, std::memory_order_seq_cst);
      s.last_use.store(now_ns(), std::memory_order_relaxed);
      return Pin(&s);
    }
    if (!s.opening && !s.closing) break;
    s.cv.wait(lock);
  }
  s.opening = true;
  lock.unlock();

  // Reopened through the door, as the file it was.
  make_room(&s);
  auto reopened = [&]() -> Result<File> {
    const std::string doing = "cannot reopen " + s.what;
    std::optional<File> f = HALDEN_TRY(open_existing(s.path, s.access, doing));
    const auto refused = [&](const char* why) {
      return Error::Io(IoKind::Other, doing + " " + named_path(s.path) + ": " + why);
    };
    if (!f) return fail(refused("it was removed since it was opened"));
    struct stat st;
    if (::fstat(f->fd(), &st) != 0) {
      return fail(file_error(doing, s.path, Error::IoFromErrno()));
    }
    if (st.st_dev != s.dev || st.st_ino != s.ino) {
      return fail(refused("another file has taken its place since it was opened"));
    }
    return std::move(*f);
  }();

  lock.lock();
  s.opening = false;
  if (!reopened) {
    lock.unlock();
    s.cv.notify_all();
    return fail(std::move(reopened).error());
  }
  s.file = std::move(*reopened);
  s.pins.fetch_add(1, std::memory_order_seq_cst);
  s.last_use.store(now_ns(), std::memory_order_relaxed);
  {
    Cache& c = the_cache();
    std::lock_guard cache_lock(c.mu);
    list_locked(c, &s);
  }
  s.usable.store(true, std::memory_order_seq_cst);
  lock.unlock();
  s.cv.notify_all();
  return Pin(&s);
}

Status CachedFile::sync(SyncMode mode) const {
  State& s = *state_;
  if (!s.lost_flag.load(std::memory_order_acquire)) {
    s.pins.fetch_add(1, std::memory_order_seq_cst);
    if (s.usable.load(std::memory_order_seq_cst)) return Pin(&s).sync(mode);
    s.pins.fetch_sub(1, std::memory_order_seq_cst);
  }
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.opening && !s.closing; });
  if (s.lost) return fail(s.lost_error());
  if (!s.usable.load(std::memory_order_seq_cst)) {
    // Closed by the cache, which flushed every write before the close.
    return {};
  }
  s.pins.fetch_add(1, std::memory_order_seq_cst);
  Pin pin(&s);
  lock.unlock();
  return pin.sync(mode);
}

Status CachedFile::keep_open() const {
  State& s = *state_;
  // The pin keeps the descriptor while the file leaves the cache: a close
  // for room leaves a file in use alone, and never starts on a kept one.
  const Pin pin = HALDEN_TRY(use());
  std::lock_guard lock(s.mu);
  s.kept.store(true, std::memory_order_relaxed);
  Cache& c = the_cache();
  std::lock_guard cache_lock(c.mu);
  unlist_locked(c, &s);
  return {};
}

const stdfs::path& CachedFile::path() const noexcept { return state_->path; }

bool CachedFile::is_open() const noexcept {
  return state_->usable.load(std::memory_order_acquire);
}

bool CachedFile::flush_lost() const noexcept {
  return state_->lost_flag.load(std::memory_order_acquire);
}

}  // namespace halden::fs
