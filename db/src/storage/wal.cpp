#include "storage/wal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/scan_pool.h"
#include "base/text_scan.h"
#include "storage/append_tail.h"

namespace halden {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kFixedPayload = 17;      // kind, tx id, doc id
constexpr std::size_t kPairPayload = 33;       // ... plus gsn and wall-clock time
constexpr std::size_t kScanChunk = 1 << 20;    // read-ahead window of `scan`
constexpr std::size_t kKeptBatchBytes = 1 << 20;  // largest batch buffer kept between appends
// Plain documents up to this long are copied into the batch buffer.
constexpr std::size_t kCopiedDocBytes = 16 << 10;
static_assert(wal::kFrameHeadBytes == append_tail::kFrameHeadBytes);

// Sequential reads of [begin, end) of a file through a read-ahead window.
class ScanReader {
 public:
  ScanReader(const fs::File& file, std::uint64_t end) : file_(file), end_(end) {}

  // A pointer to `n` bytes at `pos` (pos + n <= end), or nullptr when the
  // file ends early. A read that fails is the system's error: it is no end
  // of the log, and taking it for one would drop the frames after it.
  Result<const std::uint8_t*> get(std::uint64_t pos, std::size_t n) {
    if (pos >= start_ && pos + n <= start_ + len_) return buf_.data() + (pos - start_);
    std::size_t want = std::max<std::size_t>(n, kScanChunk);
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, end_ - pos));
    if (buf_.size() < want) buf_.resize(want);
    start_ = pos;
    len_ = 0;
    len_ = HALDEN_TRY(file_.pread(buf_.data(), want, pos));
    if (len_ < n) return nullptr;
    return buf_.data();
  }

 private:
  const fs::File& file_;
  const std::uint64_t end_;
  Bytes buf_;
  std::uint64_t start_ = 0;
  std::size_t len_ = 0;
};

// The operation of a frame's kind byte, or 0 for an unknown kind. The batch
// flag is known only in a log whose header says version 2 (`batches`).
std::uint8_t op_of(std::uint8_t kind, bool batches) {
  std::uint8_t op = kind & static_cast<std::uint8_t>(~wal::kPairFlag);
  if (batches) op &= static_cast<std::uint8_t>(~wal::kBatchFlag);
  return op >= 1 && op <= 3 ? op : 0;
}

// Whether a frame of kind `kind` closes its batch.
bool closes_batch(std::uint8_t kind, bool batches) {
  return !batches || (kind & wal::kBatchFlag) == 0;
}

// The end of the last whole batch at or after `p`: a frame counts when `scan`
// would read past it, that is when its length fits in the file, its CRC
// matches, its payload holds the fixed fields (and the sequence pair when it is
// flagged) and its kind is known; a batch counts once the frame that closes it
// does. Unsealing is not checked: it depends on the key the log was opened
// with, not on the frame. A read that fails fails with the system's error.
Result<std::uint64_t> find_end(const fs::File& file, std::uint64_t p, std::uint64_t size,
                               bool batches) {
  ScanReader reader(file, size);
  std::uint64_t end = p;
  while (size - p >= wal::kFrameHeadBytes) {
    const std::uint8_t* head = HALDEN_TRY(reader.get(p, wal::kFrameHeadBytes));
    if (head == nullptr) break;
    const std::uint32_t crc = le::load<std::uint32_t>(head);
    const std::uint32_t n = le::load<std::uint32_t>(head + 4);
    if (n < kFixedPayload || n > size - p - wal::kFrameHeadBytes) break;
    const std::uint8_t* payload = HALDEN_TRY(reader.get(p + wal::kFrameHeadBytes, n));
    if (payload == nullptr || crypto::crc32(ByteView(payload, n)) != crc) break;
    if (op_of(payload[0], batches) == 0) break;
    if ((payload[0] & wal::kPairFlag) != 0 && n < kPairPayload) break;
    const bool closes = closes_batch(payload[0], batches);
    p += wal::kFrameHeadBytes + n;
    if (closes) end = p;
  }
  return end;
}

// Whether a header of `version` can be read.
bool known_version(std::uint16_t version) {
  return version >= wal::kOldestVersion && version <= wal::kVersion;
}

// The refusal of a header of another version (`where`: " at <path>" or "").
Error unsupported_version(std::uint16_t version, const std::string& where) {
  return Error::InvalidData("unsupported WAL format version " + std::to_string(version) + where +
                            "; this binary understands versions " +
                            std::to_string(wal::kOldestVersion) + " and " +
                            std::to_string(wal::kVersion));
}

void append_header(Bytes& out) {
  out.insert(out.end(), wal::kMagic, wal::kMagic + 4);
  le::append<std::uint16_t>(out, wal::kVersion);
  le::append<std::uint16_t>(out, 0);
}

// What the cache of open files and the door call the active log.
constexpr const char* kActiveLog = "the write-ahead log";
constexpr const char* kCreatingLog = "cannot create the write-ahead log";

// The active file at `path`, just opened or created through the door, as the
// cache holds it: reopened for writing when the cache has closed it, and
// flushed with fdatasync before it closes it.
// A sealed segment (`Access::Read`) is reopened for reading only.
Result<std::shared_ptr<fs::CachedFile>> cache_log_file(fs::File file, const stdfs::path& path,
                                                       fs::Access access = fs::Access::Write) {
  std::unique_ptr<fs::CachedFile> cached = HALDEN_TRY(fs::CachedFile::adopt(
      std::move(file), path, access,
      access == fs::Access::Write ? kActiveLog : "the sealed log segment", fs::SyncMode::Data));
  return std::shared_ptr<fs::CachedFile>(std::move(cached));
}

// Renames a damaged log to "<path>.corrupt-<n>", n the first number not taken.
Result<stdfs::path> set_aside(const stdfs::path& path) { return fs::rename_aside(path, ".corrupt-"); }

}  // namespace

// ---------------------------------------------------------------- open

Wal::Wal(stdfs::path path, std::shared_ptr<fs::CachedFile> file,
         std::shared_ptr<const EncryptionKey> key, std::uint8_t header_state,
         bool dir_sync_needed, std::uint64_t end, std::uint64_t file_size, bool batch_flags,
         Unfinished unfinished)
    : path_(std::move(path)),
      key_(std::move(key)),
      file_(std::move(file)),
      unfinished_(unfinished),
      end_(end),
      file_size_(file_size),
      tail_checked_(file_size <= end),
      batch_flags_(batch_flags),
      header_state_(header_state),
      dir_sync_needed_(dir_sync_needed) {}

Wal::~Wal() = default;

Result<std::unique_ptr<Wal>> Wal::open_with_encryption(const stdfs::path& path,
                                                       std::shared_ptr<const EncryptionKey> key) {
  std::unique_ptr<Wal> wal = HALDEN_TRY(open_unchanged(path, std::move(key)));
  for (const auto& [n, seg] : scan_sealed_segments(path)) {
    if (n != std::numeric_limits<std::uint64_t>::max()) wal->skip_segments_below(n + 1);
  }
  HALDEN_CHECK(wal->finish_open());
  return wal;
}

Result<std::unique_ptr<Wal>> Wal::open_unchanged(const stdfs::path& path,
                                                 std::shared_ptr<const EncryptionKey> key) {
  // Through the door, for writing: a link, a pipe, a device or a folder
  // refuses, naming the log, before anything is read or written.
  std::optional<fs::File> opened =
      HALDEN_TRY(fs::open_existing(path, fs::Access::Write, wal::kReadingLog));
  if (!opened) return unfinished_log(path, std::move(key), Unfinished::Create);
  auto read = read_open_file(path, std::move(*opened), std::move(key), fs::Access::Write);
  if (!read) return fail(fs::file_error(wal::kReadingLog, path, std::move(read).error()));
  return read;
}

Result<std::unique_ptr<Wal>> Wal::open_sealed(const stdfs::path& path,
                                              std::shared_ptr<const EncryptionKey> key) {
  // Through the door, for reading: a link to a regular file is read there;
  // a link to a missing file, a pipe, a socket, a device or a folder
  // refuses, naming the segment (and a link's target), and the open never
  // waits on a pipe nor acts on a device.
  std::optional<fs::File> opened =
      HALDEN_TRY(fs::open_existing(path, fs::Access::Read, wal::kReadingSealed));
  if (!opened) {
    return fail(fs::file_error(wal::kReadingSealed, stdfs::path(fs::named_path(path)),
                               Error::Io(ENOENT)));
  }
  auto read = read_open_file(path, std::move(*opened), std::move(key), fs::Access::Read);
  if (!read) {
    return fail(fs::file_error(wal::kReadingSealed, stdfs::path(fs::named_path(path)),
                               std::move(read).error()));
  }
  return read;
}

std::unique_ptr<Wal> Wal::unfinished_log(const stdfs::path& path,
                                         std::shared_ptr<const EncryptionKey> key,
                                         Unfinished what) {
  // The directory is flushed before the first batch is written.
  return std::unique_ptr<Wal>(
      new Wal(path, nullptr, std::move(key), kNoHeader, true, 0, 0, true, what));
}

Result<std::unique_ptr<Wal>> Wal::read_open_file(const stdfs::path& path, fs::File file,
                                                 std::shared_ptr<const EncryptionKey> key,
                                                 fs::Access access) {
  const std::uint64_t size = HALDEN_TRY(file.size());
  std::uint8_t state = kNoHeader;
  std::uint64_t end = 0;
  std::uint16_t version = 0;
  Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(size, wal::kHeaderBytes)));
  HALDEN_CHECK(file.pread_exact(head.data(), head.size(), 0));
  const bool zero_head = std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0; });
  if (size >= wal::kHeaderBytes && std::memcmp(head.data(), wal::kMagic, 4) == 0) {
    version = le::load<std::uint16_t>(head.data() + 4);
    if (!known_version(version)) return fail(unsupported_version(version, " at " + path.string()));
    state = kHeader;
    end = HALDEN_TRY(find_end(file, wal::kHeaderBytes, size, version == wal::kVersion));
  } else if (size >= wal::kHeaderBytes && !zero_head) {
    state = kHeaderless;
    end = HALDEN_TRY(find_end(file, 0, size, false));
  }
  // Zeros at the start are a zero tail whose header never reached the disk,
  // and fewer than 8 bytes that begin the header a torn first write: nothing
  // was logged, and the next append writes the header. Anything else that is
  // neither a log with a valid header nor one whose first frame is valid (a
  // damaged magic, say) is set aside whole, never cut, and a new log starts.
  Bytes header_bytes;
  append_header(header_bytes);
  const bool header_prefix =
      size < wal::kHeaderBytes && std::equal(head.begin(), head.end(), header_bytes.begin());
  const bool damaged = size > 0 && !zero_head && !header_prefix && end == 0;
  if (damaged) return unfinished_log(path, std::move(key), Unfinished::SetAside);
  const bool batch_flags = state == kNoHeader || version == wal::kVersion;

  std::shared_ptr<fs::CachedFile> cached =
      HALDEN_TRY(cache_log_file(std::move(file), path, access));
  return std::unique_ptr<Wal>(new Wal(path, std::move(cached), std::move(key), state, false, end,
                                      size, batch_flags));
}

Status Wal::finish_open() {
  std::lock_guard<std::mutex> lock(file_mu_);
  if (unfinished_ == Unfinished::None) return {};
  HALDEN_CHECK(fs::create_directories(path_.parent_path()));
  if (unfinished_ == Unfinished::SetAside) {
    const stdfs::path aside = HALDEN_TRY(set_aside(path_));
    const std::string line = "[wal] " + path_.string() +
                             " is neither a log with a valid header nor one whose first frame "
                             "is valid; set aside as " +
                             aside.string() + ", a new log starts\n";
    std::fputs(line.c_str(), stderr);
  }
  // Created exclusively, never through a link: the name was free when the
  // log was read, or has just been set aside.
  fs::File file = HALDEN_TRY(fs::create_new(path_, kCreatingLog));
  file_ = HALDEN_TRY(cache_log_file(std::move(file), path_));
  unfinished_ = Unfinished::None;
  return {};
}

bool Wal::open_unfinished() {
  std::lock_guard<std::mutex> lock(file_mu_);
  return unfinished_ != Unfinished::None;
}

std::uint64_t Wal::log_bytes() {
  std::lock_guard<std::mutex> lock(file_mu_);
  return end_;
}

void Wal::set_sequencer(std::shared_ptr<WalSequencer> sequencer) {
  std::lock_guard<std::mutex> lock(file_mu_);
  sequencer_ = std::move(sequencer);
}

Wal::FileLock Wal::lock() { return FileLock(this, std::unique_lock<std::mutex>(file_mu_)); }

// ---------------------------------------------------------------- failure state

void Wal::mark_failed(const Error& cause, std::string_view after) {
  std::lock_guard<std::mutex> lock(failure_mu_);
  if (failed_.load(std::memory_order_acquire)) return;
  failure_text_ = std::string(after) + " (" + cause.to_string() + ")";
  failed_.store(true, std::memory_order_release);
}

void Wal::refuse_appends(std::string_view after, const Error& cause) { mark_failed(cause, after); }

Status Wal::refuse_if_failed() const {
  if (!failed_.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> lock(failure_mu_);
  return fail(Error::Io(IoKind::Other, "write-ahead log " + path_.string() +
                                           " refuses writes after " + failure_text_ +
                                           "; reopen it to continue"));
}

Status Wal::require_open_file() const {
  if (file_) return {};
  return fail(Error::Io(IoKind::Other, "write-ahead log " + path_.string() +
                                           " has no active file after a failed seal; reopen it"));
}

void Wal::raise_flushed(std::uint64_t value) {
  std::uint64_t cur = flushed_.load(std::memory_order_acquire);
  while (cur < value &&
         !flushed_.compare_exchange_weak(cur, value, std::memory_order_acq_rel)) {
  }
}

Status Wal::sync_dir_if_needed() {
  if (!dir_sync_needed_.load(std::memory_order_acquire)) return {};
  HALDEN_CHECK(fs::sync_dir(fs::parent_dir(path_)));
  dir_sync_needed_.store(false, std::memory_order_release);
  return {};
}

Result<fs::CachedFile::Pin> Wal::use_file() {
  auto pin = file_->use();
  // The cache closed the file and its flush failed: a failed flush of the log.
  if (!pin && file_->flush_lost()) mark_failed(pin.error());
  return pin;
}

Status Wal::flush_file(const fs::CachedFile& file) {
  flushes_.fetch_add(1, std::memory_order_relaxed);
  Status st = file.sync(fs::SyncMode::Data);
  if (!st) {
    mark_failed(st.error());
    return st;
  }
  return sync_dir_if_needed();
}

// ---------------------------------------------------------------- append

namespace {

// The fixed fields of an entry's payload: kind, transaction id, document id
// and, with `stamp`, the sequence pair.
void append_fields(Bytes& out, const WalEntry& entry, const std::optional<GsnStamp>& stamp) {
  std::uint8_t kind = static_cast<std::uint8_t>(entry.op);
  if (stamp) kind |= wal::kPairFlag;
  out.push_back(kind);
  le::append<std::uint64_t>(out, entry.tx_id);
  le::append<std::uint64_t>(out, entry.doc_id);
  if (stamp) {
    le::append<std::uint64_t>(out, stamp->gsn);
    le::append<std::uint64_t>(out, stamp->wall_time_us);
  }
}

}  // namespace

Status Wal::serialize_entry(Bytes& out, const WalEntry& entry,
                            const std::optional<GsnStamp>& stamp, const EncryptionKey* key) {
  append_fields(out, entry, stamp);
  if (entry.op == WalOp::Delete) return {};
  if (key != nullptr) {
    Bytes sealed = HALDEN_TRY(key->encrypt(entry.doc));
    out.insert(out.end(), sealed.begin(), sealed.end());
  } else {
    out.insert(out.end(), entry.doc.begin(), entry.doc.end());
  }
  return {};
}

Status Wal::append_entries_locked(std::span<const WalEntry> entries, bool flush) {
  return append_impl(
      entries.size(), [&](std::size_t i) -> const WalEntry& { return entries[i]; }, flush);
}

Status Wal::append_held_entries_locked(std::span<const WalEntry* const> entries, bool flush) {
  return append_impl(
      entries.size(), [&](std::size_t i) -> const WalEntry& { return *entries[i]; }, flush);
}

Status Wal::append_impl(std::size_t n, FunctionRef<const WalEntry&(std::size_t)> entry,
                        bool flush) {
  if (n == 0) return {};
  std::unique_lock<std::mutex> lock(file_mu_);
  HALDEN_CHECK(require_open_file());
  HALDEN_CHECK(refuse_if_failed());
  // A new active file's name is made durable before its first batch is
  // written, not in the flush after it: a directory flush that fails (it
  // opens the directory, and may find no descriptor free) then refuses the
  // batch with nothing written, instead of failing a batch already in the
  // file, which a reopen would replay.
  HALDEN_CHECK(sync_dir_if_needed());
  // The descriptor, open until the batch is written and flushed: taken
  // before anything is stamped, so that a file the cache cannot reopen
  // refuses the batch with nothing written.
  std::optional<fs::CachedFile::Pin> pin = HALDEN_TRY(use_file());

  // A version 1 header without a frame behind it (an older binary's first
  // batch was torn) gives way to this version's header, written with the
  // batch from the file's start.
  if (!batch_flags_ && end_ == wal::kHeaderBytes &&
      header_state_.load(std::memory_order_acquire) == kHeader) {
    end_ = 0;
    header_state_.store(kNoHeader, std::memory_order_release);
    batch_flags_ = true;
  }
  const bool add_header = header_state_.load(std::memory_order_acquire) == kNoHeader;

  // One write: the header, frame heads and fixed fields, sealed documents
  // and plain documents up to `kCopiedDocBytes` are assembled in `heads`. A
  // longer plain document is written from its entry, not copied: it follows
  // its frame's bytes in `heads` (`frames_`) as a piece of its own. The
  // kernel takes a write gathered from thousands of small pieces several
  // times slower than the copy of the same bytes into one.
  const std::size_t sealing = key_ ? EncryptionKey::kNonceBytes + EncryptionKey::kTagBytes : 0;
  const auto copied_bytes = [&](const WalEntry& e) -> std::size_t {
    if (key_) return e.doc.size() + sealing;
    return e.op != WalOp::Delete && e.doc.size() <= kCopiedDocBytes ? e.doc.size() : 0;
  };
  std::size_t estimate = add_header ? wal::kHeaderBytes : 0;
  for (std::size_t i = 0; i < n; ++i) {
    estimate += wal::kFrameHeadBytes + kPairPayload + copied_bytes(entry(i));
  }
  Bytes& heads = heads_;
  heads.clear();
  heads.reserve(estimate);
  parts_.clear();
  frames_.clear();
  // A batch far above the usual size does not keep its buffers.
  struct Release {
    Wal& wal;
    ~Release() {
      if (wal.heads_.capacity() > kKeptBatchBytes) Bytes().swap(wal.heads_);
      if (wal.parts_.capacity() * sizeof(ByteView) > kKeptBatchBytes) {
        std::vector<ByteView>().swap(wal.parts_);
        std::vector<Frame>().swap(wal.frames_);
      }
    }
  } release{*this};
  if (add_header) append_header(heads);

  // Every frame of a batch of several entries but its last says that more
  // follow (a version 2 log only; see "Batches").
  const std::size_t flagged = batch_flags_ ? n - 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const WalEntry& e = entry(i);
    std::optional<GsnStamp> stamp;
    if (sequencer_) stamp = HALDEN_TRY(sequencer_->next());
    const std::size_t head = heads.size();
    heads.resize(head + wal::kFrameHeadBytes);
    ByteView doc;
    bool copied = false;
    if (key_) {
      HALDEN_CHECK(serialize_entry(heads, e, stamp, key_.get()));
    } else {
      append_fields(heads, e, stamp);
      if (e.op != WalOp::Delete) doc = e.doc;
      // Room for a short document, filled in below beside the checksums.
      copied = !doc.empty() && doc.size() <= kCopiedDocBytes;
      if (copied) heads.resize(heads.size() + doc.size());
    }
    if (i < flagged) heads[head + wal::kFrameHeadBytes] |= wal::kBatchFlag;
    const std::size_t len = heads.size() - head - wal::kFrameHeadBytes + (copied ? 0 : doc.size());
    if (len > std::numeric_limits<std::uint32_t>::max()) {
      return fail(Error::InvalidData("write-ahead log entry of " + std::to_string(len) +
                                     " bytes exceeds the 4 GiB frame limit"));
    }
    frames_.push_back(Frame{head, heads.size(), doc, copied});
  }
  // The copies, and the frames' checksums, which cover each document once
  // more: a large batch makes them on the scan pool, in runs of frames.
  scan_pool::run_in_runs(frames_.size(), 32, 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const Frame& f = frames_[k];
      if (f.copied) {
        std::memcpy(heads.data() + f.end - f.doc.size(), f.doc.data(), f.doc.size());
        append_tail::seal_frame(heads, f.head, f.end, {});
      } else {
        append_tail::seal_frame(heads, f.head, f.end, f.doc);
      }
    }
  });
  std::size_t from = 0;
  for (const Frame& f : frames_) {
    if (f.doc.empty() || f.copied) continue;
    if (f.end > from) parts_.emplace_back(heads.data() + from, f.end - from);
    parts_.push_back(f.doc);
    from = f.end;
  }
  if (heads.size() > from) parts_.emplace_back(heads.data() + from, heads.size() - from);

  Status wrote = write_at_end(**pin, parts_);
  pin->wrote();
  HALDEN_CHECK(std::move(wrote));
  if (add_header) header_state_.store(kHeader, std::memory_order_release);
  const std::uint64_t w = written_.fetch_add(1, std::memory_order_seq_cst);

  if (flush) {
    HALDEN_CHECK(flush_file(*file_));  // through the pin held
    raise_flushed(w + 1);
  }
  // A seal replaces the cached file: no pin of it may be left.
  pin.reset();

  // The batch is written (and durable when asked): a failed seal must not turn
  // it into a reported failure. The active file stays at or above the
  // threshold, so the next append seals again.
  if (Status seal = maybe_seal_impl(); !seal) {
    const std::string line = "[wal] failed to seal " + path_.string() +
                             " into a segment: " + seal.error().to_string() +
                             "; sealing again after the next append\n";
    std::fputs(line.c_str(), stderr);
  }
  return {};
}

Status Wal::write_at_end(const fs::File& file, std::vector<ByteView>& parts) {
  HALDEN_CHECK(append_tail::drop_stale_tail(file, end_, file_size_, tail_checked_));
  const std::uint64_t start = end_;
  std::uint64_t need = start;
  for (const ByteView p : parts) need += p.size();
  Status st = append_tail::write_padded(file, parts, start, file_size_);
  if (!st) {
    // Cut a partly written batch back, so that later batches do not land
    // behind a damaged frame that would end every replay there.
    if (Status cut = file.truncate(start); !cut) {
      mark_failed(cut.error());
    } else {
      file_size_ = start;
    }
    return st;
  }
  end_ = need;
  return {};
}

// ---------------------------------------------------------------- group flush

Status Wal::sync_shared() {
  const std::uint64_t target = written_.load(std::memory_order_acquire);
  if (flushed_.load(std::memory_order_acquire) >= target) return {};

  // One flush at a time. Callers that arrive while one runs wait for it
  // together and are all woken when it ends: those it covered return without
  // a flush of their own, and one of the others flushes next.
  std::unique_lock<std::mutex> flush_lock(flush_mu_);
  for (;;) {
    if (flushed_.load(std::memory_order_acquire) >= target) return {};
    if (!flush_running_) break;
    flush_cv_.wait(flush_lock);
  }
  flush_running_ = true;
  flush_lock.unlock();

  auto flush_once = [&]() -> Status {
    // The flush shares the active file's handle: a seal meanwhile replaces
    // the log's handle but not this one. Nothing is opened or duplicated
    // here: the cache flushes an open file through its descriptor, and a
    // file it closed was flushed by that close. So the flush of a written
    // batch cannot fail to start for want of a descriptor, leaving a batch
    // that answered an error in the log.
    std::shared_ptr<const fs::CachedFile> file;
    std::uint64_t w = 0;
    {
      std::lock_guard<std::mutex> lock(file_mu_);
      HALDEN_CHECK(require_open_file());
      HALDEN_CHECK(refuse_if_failed());
      file = file_;
      w = written_.load(std::memory_order_acquire);
    }
    HALDEN_CHECK(flush_file(*file));
    raise_flushed(w);
    return {};
  };
  Status st = flush_once();

  flush_lock.lock();
  flush_running_ = false;
  flush_lock.unlock();
  flush_cv_.notify_all();
  return st;
}

// ---------------------------------------------------------------- checkpoint

Status Wal::checkpoint_impl(bool sync) {
  std::lock_guard<std::mutex> lock(file_mu_);
  HALDEN_CHECK(require_open_file());
  const fs::CachedFile::Pin pin = HALDEN_TRY(use_file());
  Status cut = pin->truncate(0);
  pin.wrote();
  HALDEN_CHECK(std::move(cut));
  end_ = 0;
  file_size_ = 0;
  tail_checked_ = true;
  batch_flags_ = true;
  if (sync) HALDEN_CHECK(flush_file(*file_));  // through the pin held
  raise_flushed(written_.load(std::memory_order_acquire));
  header_state_.store(kNoHeader, std::memory_order_release);
  return {};
}

Status Wal::checkpoint() { return checkpoint_impl(true); }
Status Wal::checkpoint_no_sync() { return checkpoint_impl(false); }

// ---------------------------------------------------------------- seal

Status Wal::seal_locked(FileLock& held) {
  (void)held;
  if (!holds_entries()) return {};
  return seal_impl();
}

bool Wal::holds_entries() const {
  const std::uint64_t header =
      header_state_.load(std::memory_order_acquire) == kHeader ? wal::kHeaderBytes : 0;
  return end_ > header;
}

Status Wal::maybe_seal_locked(FileLock& held) {
  (void)held;
  return maybe_seal_impl();
}

Status Wal::maybe_seal_impl() {
  if (!sequencer_) return {};
  HALDEN_CHECK(require_open_file());
  if (end_ < sequencer_->segment_threshold()) return {};
  return seal_impl();
}

Status Wal::seal_impl() {
  HALDEN_CHECK(require_open_file());
  HALDEN_CHECK(refuse_if_failed());
  // A sealed segment holds exactly the header and the frames.
  if (file_size_ > end_) {
    const fs::CachedFile::Pin pin = HALDEN_TRY(use_file());
    Status cut = pin->truncate(end_);
    pin.wrote();
    HALDEN_CHECK(std::move(cut));
    file_size_ = end_;
  }
  HALDEN_CHECK(flush_file(*file_));
  // Every batch written so far is in the file just flushed.
  raise_flushed(written_.load(std::memory_order_acquire));

  // Never replace a sealed segment: a number already taken is skipped. A
  // failed rename gives its number back.
  std::uint64_t n = next_segment_.load(std::memory_order_acquire);
  stdfs::path segment;
  for (;;) {
    segment = sealed_segment_path(path_, n);
    Status renamed = fs::rename(path_, segment, fs::Replace::No);
    if (renamed) break;
    if (renamed.error().os_error() != EEXIST || n == std::numeric_limits<std::uint64_t>::max()) {
      return renamed;
    }
    ++n;
  }
  next_segment_.store(n + 1, std::memory_order_release);

  // The new active file is created exclusively, never through a link.
  auto fresh = [&]() -> Result<std::shared_ptr<fs::CachedFile>> {
    fs::File file = HALDEN_TRY(fs::create_new(path_, kCreatingLog));
    return cache_log_file(std::move(file), path_);
  }();
  if (!fresh) {
    // Undo the rename, so that the log keeps writing to its active path.
    if (fs::rename(segment, path_)) {
      next_segment_.store(n, std::memory_order_release);
    } else {
      // The open handle now names a sealed segment: stop using it.
      mark_failed(fresh.error());
      file_.reset();
    }
    return fail(std::move(fresh).error());
  }
  file_ = std::move(*fresh);
  end_ = 0;
  file_size_ = 0;
  tail_checked_ = true;
  batch_flags_ = true;
  header_state_.store(kNoHeader, std::memory_order_release);
  // The new active file's name must be durable before a write in it is
  // acknowledged; a failed directory flush is retried at the next flush.
  if (!fs::sync_dir(fs::parent_dir(path_))) dir_sync_needed_.store(true, std::memory_order_release);
  return {};
}

// ---------------------------------------------------------------- segments

stdfs::path Wal::sealed_segment_path(const stdfs::path& path, std::uint64_t n) {
  stdfs::path p = path;
  p += "." + std::to_string(n);
  return p;
}

std::optional<Wal::SegmentName> Wal::parse_sealed_segment_name(std::string_view file_name) {
  constexpr std::string_view kLog = ".wal";
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view log = file_name.substr(0, dot);
  std::string_view digits = file_name.substr(dot + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!log.ends_with(kLog) || digits.empty() ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return SegmentName{log.substr(0, log.size() - kLog.size()),
                     text_scan::unsigned_decimal(file_name.substr(dot + 1))};
}

SealedSegments Wal::scan_sealed_segments(const stdfs::path& path) {
  auto found = read_sealed_segments(path);
  if (!found) return {};
  return std::move(*found);
}

Result<SealedSegments> Wal::read_sealed_segments(const stdfs::path& path) {
  // The directory is always listed: segment numbers are not dense (the
  // archive pass removes empty segments, and a collection numbers new
  // segments above its mark), so no single number tells whether any exist.
  SealedSegments out;
  const stdfs::path dir = fs::parent_dir(path);
  // Only a collection's log "<collection>.wal" has segments.
  const std::string log_name = path.filename().string();
  if (!log_name.ends_with(".wal")) return out;
  const std::string_view collection(log_name.data(), log_name.size() - 4);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return fail(fs::file_error("cannot list the sealed log segments in", dir,
                               Error::IoFromErrno()));
  }
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        const Error listing = Error::IoFromErrno();
        ::closedir(d);
        return fail(fs::file_error("cannot list the sealed log segments in", dir, listing));
      }
      break;
    }
    const std::string_view name(ent->d_name);
    const auto segment = parse_sealed_segment_name(name);
    if (!segment || !segment->number || segment->collection != collection) continue;
    out.emplace_back(*segment->number, path.parent_path() / std::string(name));
  }
  ::closedir(d);
  return out;
}

std::vector<stdfs::path> Wal::list_sealed_segments() const {
  auto found = scan_sealed_segments(path_);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<stdfs::path> out;
  out.reserve(found.size());
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

// ---------------------------------------------------------------- scan

namespace {

// The frames of [p, end), read through `get(pos, n)` (a pointer to n bytes at
// pos, nullptr when the bytes end early, or the error of a read that
// failed), decoded and unsealed with `key`; with `batches` (a version 2 log)
// only the frames of whole batches. Every stop is an orderly end; the
// damaged ones, and a batch the log ends inside, are reported as "[wal]"
// lines. A failed read is no end: it fails the reading, as nothing read
// after it could be told from a log that ended there.
template <class Get>
Result<std::vector<WalRecord>> read_frames(Get&& get, std::uint64_t p, std::uint64_t end,
                                           const EncryptionKey* key, bool batches) {
  std::vector<WalRecord> records;
  // The batch being read: its first record and offset, while it is open.
  std::optional<std::pair<std::size_t, std::uint64_t>> open;
  // The entries of whole batches read so far.
  const auto recovered = [&] { return open ? open->first : records.size(); };
  while (end - p >= wal::kFrameHeadBytes) {
    const std::uint8_t* head = HALDEN_TRY(get(p, wal::kFrameHeadBytes));
    if (head == nullptr) {
      if (p != 0) {
        std::fprintf(stderr,
                     "[wal] truncated header at offset %" PRIu64
                     ", stopping replay (%zu entries recovered)\n",
                     p, recovered());
      }
      break;
    }
    const std::uint32_t stored_crc = le::load<std::uint32_t>(head);
    const std::uint32_t n = le::load<std::uint32_t>(head + 4);
    const std::uint64_t room = end - p - wal::kFrameHeadBytes;
    if (n > room) {
      std::fprintf(stderr,
                   "[wal] truncated payload at offset %" PRIu64 " (need %" PRIu32
                   " bytes, file has %" PRIu64 "), stopping replay\n",
                   p, n, room);
      break;
    }
    const std::uint8_t* payload = HALDEN_TRY(get(p + wal::kFrameHeadBytes, n));
    if (payload == nullptr) break;
    const std::uint32_t computed = crypto::crc32(ByteView(payload, n));
    if (computed != stored_crc) {
      std::fprintf(stderr,
                   "[wal] CRC mismatch at offset %" PRIu64 ": stored=0x%08" PRIx32
                   " computed=0x%08" PRIx32 ", stopping replay (%zu entries recovered)\n",
                   p, stored_crc, computed, recovered());
      break;
    }

    if (n < kFixedPayload) break;
    const std::uint8_t kind = payload[0];
    const bool has_pair = (kind & wal::kPairFlag) != 0;
    const std::uint8_t op = op_of(kind, batches);
    if (has_pair && n < kPairPayload) break;
    if (op == 0) break;

    WalRecord rec;
    rec.op = static_cast<WalOp>(op);
    rec.tx_id = le::load<std::uint64_t>(payload + 1);
    rec.doc_id = le::load<std::uint64_t>(payload + 9);
    std::size_t body = kFixedPayload;
    if (has_pair) {
      rec.gsn = le::load<std::uint64_t>(payload + 17);
      rec.wall_time_us = le::load<std::uint64_t>(payload + 25);
      body = kPairPayload;
    }
    if (rec.op != WalOp::Delete) {
      const ByteView doc(payload + body, n - body);
      if (key != nullptr) {
        auto plain = key->decrypt(doc);
        if (!plain) break;
        rec.doc = std::move(*plain);
      } else {
        rec.doc.assign(doc.begin(), doc.end());
      }
    }
    if (!open) open.emplace(records.size(), p);
    records.push_back(std::move(rec));
    p += wal::kFrameHeadBytes + n;
    if (closes_batch(kind, batches)) open.reset();
  }
  if (open) {
    std::fprintf(stderr,
                 "[wal] the log ends inside the batch at offset %" PRIu64
                 " after %zu of its entries; the batch is dropped\n",
                 open->second, records.size() - open->first);
    records.resize(open->first);
  }
  return records;
}

}  // namespace

Result<std::vector<WalRecord>> Wal::scan(std::uint64_t limit) {
  std::lock_guard<std::mutex> lock(file_mu_);
  // A log still to be created or set aside holds nothing.
  if (unfinished_ != Unfinished::None) return std::vector<WalRecord>();
  HALDEN_CHECK(require_open_file());
  const fs::CachedFile::Pin pin = HALDEN_TRY(use_file());
  const std::uint8_t state = header_state_.load(std::memory_order_acquire);
  const std::uint64_t size = HALDEN_TRY(pin->size());
  const std::uint64_t end = std::min(limit, size);
  const std::uint64_t p = state == kHeader ? std::min<std::uint64_t>(wal::kHeaderBytes, end) : 0;
  ScanReader reader(*pin, end);
  return read_frames([&](std::uint64_t pos, std::size_t n) { return reader.get(pos, n); }, p,
                     end, key_.get(), state == kHeader && batch_flags_);
}

Result<std::vector<WalRecord>> Wal::scan_bytes(ByteView bytes, const EncryptionKey* key) {
  std::uint64_t p = 0;
  bool batches = false;
  if (bytes.size() >= wal::kHeaderBytes && std::memcmp(bytes.data(), wal::kMagic, 4) == 0) {
    const std::uint16_t version = le::load<std::uint16_t>(bytes.data() + 4);
    if (!known_version(version)) return fail(unsupported_version(version, ""));
    p = wal::kHeaderBytes;
    batches = version == wal::kVersion;
  }
  const auto get = [&](std::uint64_t pos, std::size_t n) -> Result<const std::uint8_t*> {
    return pos + n <= bytes.size() ? bytes.data() + pos : nullptr;
  };
  return read_frames(get, p, bytes.size(), key, batches);
}

}  // namespace halden
