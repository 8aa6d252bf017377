// The record file: open with torn-tail repair, appends, deletion marks,
// reads, scans and flushes (see storage.h).
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/scan_pool.h"
#include "storage/codec.h"
#include "storage/collection_files.h"

namespace halden {
namespace {

constexpr std::size_t kWalkBuffer = 256 * 1024;
// How faults of the record file begin: those of its open, those of a read.
constexpr const char* kOpening = "cannot open the record file";
constexpr const char* kReading = collection_files::kRecordFile.doing;
constexpr const char* kRepairing = "cannot repair the record file";

// A read's result, its fault naming the record file `path`.
template <class T>
Result<T> named_read(const std::filesystem::path& path, Result<T> read) {
  if (!read) return fail(fs::file_error(kReading, path, std::move(read).error()));
  return read;
}
constexpr std::uint64_t kHeader = Storage::kRecordHeaderBytes;
// Payloads up to this long are copied into a batch's write buffer.
constexpr std::size_t kCopiedPayloadBytes = 16 << 10;

// What the open-time walk finds: the end of the last complete record, and the
// end of the last sync mark (0 when there is none).
struct Walk {
  std::uint64_t valid_end = 0;
  std::uint64_t mark_end = 0;
  std::vector<std::uint64_t> tokens;  // offsets of the unrevoked token records walked
  // For each of the lengths asked about: whether a sync mark ends there, and
  // the live records that end at or before it.
  std::vector<bool> mark_at;
  std::vector<std::uint64_t> live_before;
};

// Walks the record headers through a 256 KiB window, recognising sync marks,
// from `from`: 0, or the end of a sync mark. `lengths`: offsets to note
// (see `Walk`).
Result<Walk> walk_records(const fs::File& f, std::uint64_t size, std::uint64_t from = 0,
                          std::span<const std::uint64_t> lengths = {}) {
  Bytes buf(kWalkBuffer);
  std::uint64_t buf_start = 0, buf_len = 0;
  auto window = [&](std::uint64_t pos, std::uint64_t len) -> Result<const std::uint8_t*> {
    if (pos < buf_start || pos + len > buf_start + buf_len) {
      const std::uint64_t want = std::min<std::uint64_t>(kWalkBuffer, size - pos);
      HALDEN_CHECK(f.pread_exact(buf.data(), static_cast<std::size_t>(want), pos));
      buf_start = pos;
      buf_len = want;
    }
    return buf.data() + (pos - buf_start);
  };
  Walk w;
  w.mark_end = from;
  w.mark_at.assign(lengths.size(), false);
  w.live_before.assign(lengths.size(), 0);
  std::uint64_t pos = from;
  while (size - pos >= kHeader) {
    const std::uint8_t* h = HALDEN_TRY(window(pos, kHeader));
    const std::uint8_t state = h[0];
    const std::uint64_t n = le::load<std::uint32_t>(h + 1);
    if (n > size - pos - kHeader) break;  // torn record
    if (state == Storage::kStateLive) {
      for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (pos + kHeader + n <= lengths[i]) ++w.live_before[i];
      }
    }
    if (state != Storage::kStateLive && n == Storage::kSyncMarkBytes) {
      const std::uint8_t* m = HALDEN_TRY(window(pos, kHeader + n)) + kHeader;
      if (Storage::is_sync_mark(ByteView(m, n), pos)) {
        w.mark_end = pos + kHeader + n;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
          if (w.mark_end == lengths[i]) w.mark_at[i] = true;
        }
      }
    }
    if (state != Storage::kStateLive && n == Storage::kTokenRecordBytes) {
      const std::uint8_t* t = HALDEN_TRY(window(pos, kHeader + n)) + kHeader;
      if (Storage::token_of(ByteView(t, n), pos)) w.tokens.push_back(pos);
    }
    pos += kHeader + n;
  }
  w.valid_end = pos;
  if (w.mark_end == 0 && pos > 0) {
    // Without a mark, a file of zeros is a new file whose first sync mark
    // never reached the disk (records follow only a flushed mark): empty.
    bool zeros = true;
    for (std::uint64_t at = 0; at < size && zeros; at += kWalkBuffer) {
      const std::uint64_t want = std::min<std::uint64_t>(kWalkBuffer, size - at);
      HALDEN_CHECK(f.pread_exact(buf.data(), static_cast<std::size_t>(want), at));
      zeros = std::all_of(buf.begin(), buf.begin() + static_cast<long>(want),
                          [](std::uint8_t b) { return b == 0; });
    }
    if (zeros) w.valid_end = 0;
  }
  return w;
}

Status check_location(DocLocation loc, std::uint64_t* start) {
  if (loc.offset > UINT64_MAX - kHeader) {
    return fail(Error::InvalidData("document offset overflow"));
  }
  *start = loc.offset + kHeader;
  if (*start > UINT64_MAX - loc.len) {
    return fail(Error::InvalidData("document length overflow"));
  }
  return {};
}

// CRC-32 of [from, to) of `f`.
Result<std::uint32_t> crc_of(const fs::File& f, std::uint64_t from, std::uint64_t to) {
  Bytes buf(static_cast<std::size_t>(to - from));
  HALDEN_CHECK(f.pread_exact(buf.data(), buf.size(), from));
  return crypto::crc32(buf);
}

// The resume point at `end` of `f`: the CRCs of the bytes it vouches for.
Result<Storage::ResumePoint> resume_point_at(const fs::File& f, std::uint64_t end) {
  const std::uint64_t span = std::min(end, Storage::kResumeCheckBytes);
  Storage::ResumePoint p;
  p.end = end;
  p.head_crc = HALDEN_TRY(crc_of(f, 0, span));
  p.tail_crc = HALDEN_TRY(crc_of(f, end - span, end));
  return p;
}

constexpr std::uint64_t kMarkRecord = kHeader + Storage::kSyncMarkBytes;
constexpr std::uint64_t kTokenRecord = kHeader + Storage::kTokenRecordBytes;

// The offset of the token record that a resume point at `end` names.
std::uint64_t token_record_at(std::uint64_t end) { return end - kMarkRecord - kTokenRecord; }

// True when `f` (of `size` bytes) still matches `point`: long enough, a sync
// mark ending exactly at its end, right before it a token record holding the
// point's token, and the same bytes at both checked ends.
Result<bool> matches(const fs::File& f, std::uint64_t size, const Storage::ResumePoint& point) {
  if (point.end < kMarkRecord + kTokenRecord || point.end > size) return false;
  // The three places read below, asked for together: a cold file waits for
  // the device once rather than three times.
  const std::uint64_t span = std::min(point.end, Storage::kResumeCheckBytes);
  f.prefetch(0, span);
  f.prefetch(point.end - span, span);
  std::uint8_t tail[kTokenRecord + kMarkRecord];
  const std::uint64_t at = token_record_at(point.end);
  HALDEN_CHECK(f.pread_exact(tail, sizeof tail, at));
  const std::uint8_t* mark = tail + kTokenRecord;
  if (mark[0] == Storage::kStateLive || le::load<std::uint32_t>(mark + 1) != Storage::kSyncMarkBytes ||
      !Storage::is_sync_mark(ByteView(mark + kHeader, Storage::kSyncMarkBytes), point.end - kMarkRecord)) {
    return false;
  }
  if (tail[0] == Storage::kStateLive || le::load<std::uint32_t>(tail + 1) != Storage::kTokenRecordBytes) {
    return false;
  }
  const auto token = Storage::token_of(ByteView(tail + kHeader, Storage::kTokenRecordBytes), at);
  if (!token || *token != point.token) return false;
  Storage::ResumePoint now = HALDEN_TRY(resume_point_at(f, point.end));
  now.token = *token;
  return now == point;
}

}  // namespace

Result<std::shared_ptr<Storage>> Storage::open_with_options(
    const std::filesystem::path& path, std::shared_ptr<const EncryptionKey> key, bool compress,
    const LogWord* log, const ResumePoint* resume, VouchCheck* vouch) {
  const std::filesystem::path dir = fs::parent_dir(path);
  // The directories this open makes, and the file it creates, have their
  // entries flushed before it returns, so that a later flush of the file's
  // contents cannot be lost with a name that never reached the disk.
  HALDEN_CHECK(fs::create_directories(dir));
  // Through the door, for writing in place: a link, a pipe, a device or a
  // folder under the name refuses, naming the file, before anything is read
  // or written; a missing file is created exclusively, never through a link.
  std::optional<fs::File> existing =
      HALDEN_TRY(fs::open_existing(path, fs::Access::Write, kOpening));
  const bool created = !existing;
  fs::File rw = created ? HALDEN_TRY(fs::create_new(path, kOpening)) : std::move(*existing);
  if (created) HALDEN_CHECK(fs::sync_dir(dir));
  // A fault while the open reads or repairs the file names it (a repair's
  // own, as one).
  auto opened = open_file(path, std::move(rw), std::move(key), compress, log, resume, vouch);
  if (!opened) return fail(fs::file_error(kReading, path, std::move(opened).error()));
  return opened;
}

Result<std::shared_ptr<Storage>> Storage::open_file(const std::filesystem::path& path,
                                                    fs::File rw,
                                                    std::shared_ptr<const EncryptionKey> key,
                                                    bool compress, const LogWord* log,
                                                    const ResumePoint* resume,
                                                    VouchCheck* vouch) {
  std::shared_ptr<Storage> s(new Storage(path, std::move(key), compress));
  // The steps that change the file: their faults are the repair's.
  const auto repair = [&](Status step) -> Status {
    if (!step) return fail(fs::file_error(kRepairing, path, std::move(step).error()));
    return {};
  };
  const std::uint64_t size = HALDEN_TRY(rw.size());
  // A resume point is taken only when no sync mark follows it: a flush after
  // the side file was made would have made a newer one.
  std::vector<std::uint64_t> lengths;
  if (vouch != nullptr) {
    for (const Vouched& v : vouch->states) lengths.push_back(v.length);
  }
  Walk walk;
  if (resume != nullptr && HALDEN_TRY(matches(rw, size, *resume))) {
    walk = HALDEN_TRY(walk_records(rw, size, resume->end, lengths));
    if (walk.mark_end == resume->end) {
      s->resumed_from_ = resume->end;
      walk.tokens.push_back(token_record_at(resume->end));
    }
  }
  if (s->resumed_from_ == 0) walk = HALDEN_TRY(walk_records(rw, size, 0, lengths));
  // A file without marks predates them and is trusted as far as it walks.
  // Records behind the last sync mark were appended after the last flush (or
  // the mark that vouched for them is damaged): a power cut may have torn
  // them, so they go when the log replays them or nothing made them durable,
  // and stay as far as they walk when a damaged mark vouched for them and the
  // log does not replay them. Records of transactions that did not commit go
  // wherever they are: no open applies their writes.
  std::uint64_t valid_end = walk.valid_end;
  std::optional<Tail> pending_tail;
  if (walk.mark_end != 0 && log == nullptr) valid_end = walk.mark_end;
  if (walk.mark_end != 0 && log != nullptr) {
    // A resume point the file no longer matches still tells where a sync
    // mark once ended: the bytes before it were flushed then.
    const std::uint64_t flushed = resume != nullptr && resume->end <= size ? resume->end : 0;
    const Tail tail = HALDEN_TRY(s->tail_end(rw, size, walk.mark_end, flushed, *log));
    valid_end = tail.end;
    if (vouch != nullptr) {
      // Nothing is changed before the account's word is checked.
      pending_tail = tail;
    } else {
      for (const auto& [from, to] : tail.gaps) {
        if (to <= valid_end) HALDEN_CHECK(repair(s->pass_over_gap(rw, from, to)));
      }
      HALDEN_CHECK(repair(s->set_aside_uncommitted(rw, tail.uncommitted)));
    }
  }
  if (vouch != nullptr) {
    // A refusal names what an open without the account would cut and not
    // get back from the log; nothing was changed.
    const auto refused = [&]() -> Result<std::shared_ptr<Storage>> {
      if (valid_end < size) {
        vouch->lost = HALDEN_TRY(s->unlogged_documents(rw, valid_end, size, log));
      }
      return std::shared_ptr<Storage>();
    };
    if (vouch->refuse) return refused();
    if (!vouch->states.empty()) {
      HALDEN_CHECK(s->check_vouched(rw, *vouch, walk.mark_at,
                                    s->resumed_from_ == 0 ? &walk.live_before : nullptr, size,
                                    walk.valid_end, log));
      // Never below what the account vouches for: the cut is behind the last
      // sync mark, at or past the length of the state held.
      if (vouch->held && valid_end < vouch->states[*vouch->held].length) {
        vouch->held.reset();
        vouch->found = "is " + std::to_string(size) + " bytes long and would be cut at byte " +
                       std::to_string(valid_end);
      }
      // The rebuild refuses a vouched record that does not read as a
      // document of its own id; when this open is about to change the file
      // (a torn tail, zeros, records of transactions that did not commit),
      // the records are read first, so that a refusal changes nothing.
      const bool changes = valid_end < size ||
                           (pending_tail && (!pending_tail->gaps.empty() ||
                                             !pending_tail->uncommitted.empty()));
      if (vouch->held && changes && s->resumed_from_ == 0) {
        std::string unread =
            HALDEN_TRY(s->unreadable_before(rw, vouch->states[*vouch->held].length));
        if (!unread.empty()) {
          vouch->held.reset();
          vouch->found = std::move(unread);
        }
      }
      if (!vouch->held && !vouch->optional) return refused();
    }
    if (pending_tail) {
      for (const auto& [from, to] : pending_tail->gaps) {
        if (to <= valid_end) HALDEN_CHECK(repair(s->pass_over_gap(rw, from, to)));
      }
      HALDEN_CHECK(repair(s->set_aside_uncommitted(rw, pending_tail->uncommitted)));
    }
  }
  if (valid_end < size) HALDEN_CHECK(repair(s->cut_tail(rw, valid_end, size, log)));

  // From here on the file lives in the cache of open files, which reopens it
  // (for writing, as the same file) when it has closed it between uses.
  s->file_ = HALDEN_TRY(fs::CachedFile::adopt(std::move(rw), path, fs::Access::Write,
                                              "the record file", fs::SyncMode::Full));
  const fs::CachedFile::Pin pin = HALDEN_TRY(s->file_->use());
  s->inner_.end = valid_end;
  s->inner_.mark_end = walk.mark_end;
  for (const std::uint64_t t : walk.tokens) {
    if (t < valid_end) s->inner_.tokens.push_back(t);
  }
  // A new (or emptied) file starts with a sync mark, so that every record it
  // will hold lies behind one and is cut at open until a flush vouches for
  // it. Records kept behind a damaged or missing last mark are flushed and
  // vouched for by a new one, so that later appends cannot be taken for them.
  const bool kept_unvouched = walk.mark_end != 0 && valid_end > walk.mark_end;
  if (kept_unvouched) {
    const std::string line = "[halden] " + path.string() + ": no sync mark vouches for bytes " +
                             std::to_string(walk.mark_end) + ".." + std::to_string(valid_end) +
                             " (it is damaged or missing) and the log does not replay their "
                             "records; they are kept as they walk\n";
    std::fputs(line.c_str(), stderr);
    HALDEN_CHECK(repair(pin.sync(fs::SyncMode::Full)));
  }
  if (valid_end == 0 || kept_unvouched) {
    HALDEN_CHECK(repair(s->inner_.write_sync_mark(pin)));
    HALDEN_CHECK(repair(pin.sync(fs::SyncMode::Full)));
  }
  const std::uint64_t mapped = s->inner_.end;
  // Without a map every read is a positional read; that is slower, not wrong.
  if (auto m = MemoryMap::map(pin->fd(), mapped)) s->map_ = std::move(*m);
  return s;
}

Status Storage::check_vouched(const fs::File& f, VouchCheck& vouch,
                              const std::vector<bool>& mark_at,
                              const std::vector<std::uint64_t>* live_before, std::uint64_t size,
                              std::uint64_t walked_to, const LogWord* log) const {
  std::optional<std::uint64_t> deletions;  // counted once, when needed
  std::string found;
  for (std::size_t i = 0; i < vouch.states.size(); ++i) {
    const Vouched& v = vouch.states[i];
    bool mark = i < mark_at.size() && mark_at[i];
    if (!mark && resumed_from_ != 0 && v.length <= resumed_from_ && v.length >= kMarkRecord) {
      // Not walked: the sync mark is read where it must be.
      std::uint8_t rec[kMarkRecord];
      HALDEN_CHECK(f.pread_exact(rec, sizeof rec, v.length - kMarkRecord));
      mark = rec[0] != kStateLive && le::load<std::uint32_t>(rec + 1) == kSyncMarkBytes &&
             is_sync_mark(ByteView(rec + kHeader, kSyncMarkBytes), v.length - kMarkRecord);
    }
    if (!mark) {
      if (found.empty()) {
        found = "is " + std::to_string(size) + " bytes long with no sync mark ending at byte " +
                std::to_string(v.length) + " (its record headers walk to byte " +
                std::to_string(walked_to) + ")";
      }
      continue;
    }
    if (live_before == nullptr) {
      vouch.held = i;
      vouch.live_before.reset();
      return {};
    }
    const std::uint64_t live = (*live_before)[i];
    bool holds = live == v.documents;
    if (live < v.documents) {
      if (log == nullptr) {
        holds = true;
      } else {
        if (!deletions || vouch.states.size() > 1) {
          deletions = HALDEN_TRY(logged_deletions(f, v.length, *log));
        }
        holds = v.documents - live <= *deletions;
      }
    }
    if (holds) {
      vouch.held = i;
      vouch.live_before = live;
      return {};
    }
    if (found.empty()) {
      found = "holds " + std::to_string(live) + " live record" + (live == 1 ? "" : "s") +
              " before byte " + std::to_string(v.length) +
              (live < v.documents ? ", and the log removes none of the others" : "");
    }
  }
  vouch.found = found;
  return {};
}

namespace {

// Reads the header of every whole record from the file's start up to `end`,
// stopping at one that would reach past it, and calls visit(state, offset,
// payload length) for each; a visit that answers false ends the walk.
template <typename Visit>
Status for_each_record_before(const fs::File& f, std::uint64_t end, Visit&& visit) {
  for (std::uint64_t pos = 0; end - pos >= kHeader;) {
    std::uint8_t h[kHeader];
    HALDEN_CHECK(f.pread_exact(h, kHeader, pos));
    const std::uint64_t n = le::load<std::uint32_t>(h + 1);
    if (n > end - pos - kHeader) break;
    if (!HALDEN_TRY(visit(h[0], pos, n))) break;
    pos += kHeader + n;
  }
  return {};
}

}  // namespace

Result<std::string> Storage::unreadable_before(const fs::File& f, std::uint64_t end) const {
  std::unordered_set<std::uint64_t> ids;
  Bytes payload;
  std::string fault;
  auto check = [&](std::uint8_t state, std::uint64_t pos, std::uint64_t n) -> Result<bool> {
    if (state != kStateLive) return true;
    payload.resize(n);
    HALDEN_CHECK(f.pread_exact(payload.data(), n, pos + kHeader));
    auto plain = decode_payload(payload);
    const std::optional<std::uint64_t> id = plain ? document_id(*plain) : std::nullopt;
    if (!id) {
      fault = "holds a live record at byte " + std::to_string(pos) +
              " that does not read as a document with an id";
    } else if (!ids.insert(*id).second) {
      fault = "holds two live records of document " + std::to_string(*id) + " before byte " +
              std::to_string(end);
    }
    return fault.empty();
  };
  HALDEN_CHECK(for_each_record_before(f, end, check));
  return fault;
}

Result<std::uint64_t> Storage::logged_deletions(const fs::File& f, std::uint64_t end,
                                                LogWord log) const {
  std::unordered_set<std::uint64_t> ids;
  Bytes payload;
  auto count = [&](std::uint8_t state, std::uint64_t pos, std::uint64_t n) -> Result<bool> {
    if (state == kStateLive || n == kSyncMarkBytes || n == kTokenRecordBytes) return true;
    payload.resize(n);
    HALDEN_CHECK(f.pread_exact(payload.data(), n, pos + kHeader));
    if (auto plain = decode_payload(payload)) {
      const std::optional<std::uint64_t> id = document_id(*plain);
      if (id && log(id, *plain) != Logged::Not) ids.insert(*id);
    }
    return true;
  };
  HALDEN_CHECK(for_each_record_before(f, end, count));
  return static_cast<std::uint64_t>(ids.size());
}

Result<std::vector<std::uint64_t>> Storage::unlogged_documents(const fs::File& f,
                                                               std::uint64_t from,
                                                               std::uint64_t size,
                                                               const LogWord* log) const {
  std::vector<std::uint64_t> ids;
  HALDEN_CHECK(walk_tail(f, from, size, false,
                         [&](DocLocation, std::optional<std::uint64_t> id, ByteView document) {
                           if (id && (log == nullptr || (*log)(id, document) == Logged::Not)) {
                             ids.push_back(*id);
                           }
                         }));
  return ids;
}

bool Storage::is_mark_trace(ByteView payload, std::uint64_t offset) {
  return (payload.size() >= 4 && (std::memcmp(payload.data(), kSyncMarkMagic, 4) == 0 ||
                                  std::memcmp(payload.data(), kOldSyncMarkMagic, 4) == 0)) ||
         (payload.size() >= 12 && le::load<std::uint64_t>(payload.data() + 4) == offset);
}

Result<std::uint64_t> Storage::walk_tail(const fs::File& f, std::uint64_t from, std::uint64_t size,
                                         bool stop_at_empty, LiveVisitor live,
                                         std::uint64_t* trace) const {
  std::uint64_t pos = from;
  Bytes payload;
  // Whether the first bytes of what follows the header at `pos` are what is
  // left of a sync mark there.
  const auto look_for_mark = [&](std::uint64_t n) -> Status {
    if (trace == nullptr) return {};
    std::uint8_t head[kSyncMarkBytes];
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n, kSyncMarkBytes));
    HALDEN_CHECK(f.pread_exact(head, len, pos + kHeader));
    if (is_mark_trace(ByteView(head, len), pos)) *trace = pos;
    return {};
  };
  while (size - pos >= kHeader) {
    std::uint8_t h[kHeader];
    HALDEN_CHECK(f.pread_exact(h, kHeader, pos));
    const std::uint64_t n = le::load<std::uint32_t>(h + 1);
    if (n > size - pos - kHeader) {  // torn record
      HALDEN_CHECK(look_for_mark(size - pos - kHeader));
      break;
    }
    // An empty live record is five zero bytes: a page that never reached the
    // disk. The store never appends an empty payload.
    if (h[0] == kStateLive && n == 0 && stop_at_empty) break;
    if (h[0] == kStateLive) {
      payload.resize(n);
      HALDEN_CHECK(f.pread_exact(payload.data(), n, pos + kHeader));
      // A live record can be a mark only through its state byte, so with
      // the mark's length: another live record is never taken for one.
      if (trace != nullptr && n == kSyncMarkBytes && is_mark_trace(payload, pos)) *trace = pos;
      if (auto plain = decode_payload(payload)) {
        live(DocLocation{pos, static_cast<std::uint32_t>(n)}, document_id(*plain), *plain);
      }
    } else {
      HALDEN_CHECK(look_for_mark(n));
    }
    pos += kHeader + n;
  }
  return pos;
}

namespace {

constexpr std::uint64_t kResyncWindow = 64ull << 20;
constexpr std::uint64_t kResyncMaxSpan = 1ull << 30;

}  // namespace

Result<Storage::Tail> Storage::tail_end(const fs::File& f, std::uint64_t size,
                                        std::uint64_t mark_end, std::uint64_t flushed,
                                        LogWord log) const {
  // Records the log knows nothing of were flushed once when what is left of
  // a later sync mark follows them (its flush came before it), or when they
  // end before `flushed`: those stay. The others were appended since the
  // last flush, and their log entries never reached the disk either:
  // nothing made them durable, and they may belong to a transaction whose
  // other records are lost, so they go. The walk notes the ends of the
  // records the log knows nothing of, the end of the last record it accounts
  // for, and the last trace of a mark.
  std::vector<std::uint64_t> unlogged_ends;  // ascending
  std::uint64_t logged_end = 0;
  std::uint64_t trace = std::max(mark_end, flushed);
  Tail tail;
  std::vector<Tail::Uncommitted> uncommitted;
  std::shared_ptr<const MemoryMap> map;
  for (std::uint64_t pos = mark_end;;) {
    pos = HALDEN_TRY(walk_tail(
        f, pos, size, true,
        [&](DocLocation loc, std::optional<std::uint64_t> id, ByteView document) {
          // A record the log knows nothing of and whose id cannot be read (a
          // torn one) is neither kept nor cut for itself.
          const Logged word = log(id, document);
          if (word == Logged::Not && !id) return;
          const std::uint64_t end = loc.offset + kHeader + loc.len;
          if (word == Logged::Not) {
            unlogged_ends.push_back(end);
          } else {
            logged_end = end;
          }
          if (word == Logged::Uncommitted) uncommitted.push_back({loc, id});
        },
        &trace));
    tail.end = pos;
    // An empty live record: zeros where records were. The walk goes on
    // behind them when records walk from there to the end.
    if (size - pos < kHeader) break;
    std::uint8_t h[kHeader];
    HALDEN_CHECK(f.pread_exact(h, kHeader, pos));
    if (h[0] != kStateLive || le::load<std::uint32_t>(h + 1) != 0) break;
    if (!map) {
      auto mapped = MemoryMap::map(f.fd(), size);
      if (!mapped) break;
      map = std::move(*mapped);
    }
    const ByteView data(map->data(), map->size());
    const auto zeros_end = static_cast<std::uint64_t>(
        std::find_if(data.begin() + static_cast<long>(pos), data.end(),
                     [](std::uint8_t b) { return b != 0; }) -
        data.begin());
    const auto next = resync(data, zeros_end, kHeader);
    if (!next || *next == size || *next - pos - kHeader > UINT32_MAX) break;
    tail.gaps.emplace_back(pos, *next);
    pos = *next;
  }
  // The end of the last record kept for itself, and whether a record to cut
  // (one the log accounts for, or one nothing made durable) follows it.
  const auto kept = std::upper_bound(unlogged_ends.begin(), unlogged_ends.end(), trace);
  const std::uint64_t kept_end = kept == unlogged_ends.begin() ? mark_end : *std::prev(kept);
  if (logged_end > kept_end || kept != unlogged_ends.end()) tail.end = kept_end;
  for (const Tail::Uncommitted& u : uncommitted) {
    if (u.loc.offset + kHeader + u.loc.len <= tail.end) tail.uncommitted.push_back(u);
  }
  return tail;
}

Status Storage::keep_record_aside(const fs::File& rw, DocLocation loc,
                                  const std::string& what) const {
  const std::filesystem::path aside =
      HALDEN_TRY(fs::copy_aside(path_, ".torn-", rw, loc.offset, kHeader + loc.len));
  const std::string line = "[halden] " + path_.string() + ": the record at byte " +
                           std::to_string(loc.offset) + (what.empty() ? "" : " (" + what + ")") +
                           " is kept in " + aside.string() + " and marked deleted\n";
  std::fputs(line.c_str(), stderr);
  return {};
}

Status Storage::set_aside_uncommitted(const fs::File& rw,
                                      std::span<const Tail::Uncommitted> records) const {
  for (const auto& [loc, id] : records) {
    HALDEN_CHECK(keep_record_aside(
        rw, loc,
        "document " + (id ? std::to_string(*id) : std::string("without an id")) +
            " of a transaction that did not commit"));
    const std::uint8_t deleted = kStateDeleted;
    HALDEN_CHECK(rw.pwrite_all(ByteView(&deleted, 1), loc.offset));
  }
  if (records.empty()) return {};
  return rw.fsync();
}

Status Storage::pass_over_gap(const fs::File& rw, std::uint64_t from, std::uint64_t to) const {
  const std::filesystem::path aside =
      HALDEN_TRY(fs::copy_aside(path_, ".torn-", rw, from, to - from));
  const std::string line = "[halden] " + path_.string() + ": bytes " + std::to_string(from) +
                           ".." + std::to_string(to) +
                           " start with zeros and do not walk; they are kept in " +
                           aside.string() + " and passed over as a deleted record\n";
  std::fputs(line.c_str(), stderr);
  std::uint8_t header[kHeader];
  header[0] = kStateDeleted;
  le::store<std::uint32_t>(header + 1, static_cast<std::uint32_t>(to - from - kHeader));
  HALDEN_CHECK(rw.pwrite_all(ByteView(header, kHeader), from));
  return rw.fsync();
}

Status Storage::cut_tail(const fs::File& rw, std::uint64_t valid_end, std::uint64_t size,
                         const LogWord* log) const {
  // The documents of the cut records that the log knows nothing of (every
  // one without a log): those it replays come back, and those of
  // transactions that did not commit never were.
  std::vector<std::uint64_t> lost;
  bool uncommitted = false;
  HALDEN_CHECK(walk_tail(rw, valid_end, size, false,
                         [&](DocLocation, std::optional<std::uint64_t> id, ByteView document) {
                           if (!id || log == nullptr) return;
                           const Logged word = (*log)(id, document);
                           if (word == Logged::Not) lost.push_back(*id);
                           if (word == Logged::Uncommitted) uncommitted = true;
                         }));
  // A tail the log gives back whole is a spare copy: only the newest of a
  // record file's spares is kept, so that repeated kills do not pile them
  // up. One that holds what the open found nowhere else (a document the log
  // does not know, a write of a transaction that did not commit) is kept for
  // good.
  const bool spare = log != nullptr && lost.empty() && !uncommitted;
  // The cut bytes are kept, durably, before the file loses them.
  const std::filesystem::path aside = HALDEN_TRY(
      fs::copy_aside(path_, spare ? kSpareTornTag : ".torn-", rw, valid_end, size - valid_end));
  std::string line = "[halden] " + path_.string() + ": truncating torn tail at byte " +
                     std::to_string(valid_end) + " (file was " + std::to_string(size) +
                     " bytes); the cut bytes are kept in " + aside.string();
  if (spare) {
    line += "; the log replays every record in them, so older such copies are removed";
    remove_older_spares(aside);
  } else if (!lost.empty()) {
    line += " for good, as the open found them nowhere else; documents lost with them: ";
    for (std::size_t i = 0; i < lost.size(); ++i) {
      line += (i == 0 ? "" : ", ") + std::to_string(lost[i]);
    }
  } else if (uncommitted) {
    line += " for good: they hold writes of a transaction that did not commit, found nowhere else";
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
  HALDEN_CHECK(rw.truncate(valid_end));
  return rw.fsync();
}

void Storage::remove_older_spares(const std::filesystem::path& newest) const {
  const std::string prefix = path_.filename().string() + kSpareTornTag;
  std::error_code ec;
  std::vector<std::filesystem::path> older;
  for (std::filesystem::directory_iterator it(fs::parent_dir(path_), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || it->path() == newest) continue;
    const std::string_view number = std::string_view(name).substr(prefix.size());
    if (number.empty() || !std::all_of(number.begin(), number.end(),
                                       [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    older.push_back(it->path());
  }
  // Only a copy: a removal that fails leaves it for the next cut.
  for (const std::filesystem::path& p : older) (void)fs::remove_if_exists(p);
}

std::optional<Storage::Token> Storage::token_of(ByteView payload, std::uint64_t offset) {
  if (payload.size() != kTokenRecordBytes || std::memcmp(payload.data(), kTokenMagic, 4) != 0 ||
      le::load<std::uint64_t>(payload.data() + 4) != offset ||
      le::load<std::uint32_t>(payload.data() + 28) != crypto::crc32(payload.subspan(0, 28))) {
    return std::nullopt;
  }
  Token token;
  std::memcpy(token.data(), payload.data() + 12, token.size());
  if (token == Token{}) return std::nullopt;
  return token;
}

bool Storage::is_sync_mark(ByteView payload, std::uint64_t offset) {
  return payload.size() == kSyncMarkBytes &&
         (std::memcmp(payload.data(), kSyncMarkMagic, 4) == 0 ||
          std::memcmp(payload.data(), kOldSyncMarkMagic, 4) == 0) &&
         le::load<std::uint64_t>(payload.data() + 4) == offset &&
         le::load<std::uint32_t>(payload.data() + 12) == crypto::crc32(payload.subspan(0, 12));
}

std::optional<std::uint64_t> Storage::resync(ByteView data, std::uint64_t from,
                                             std::size_t header_bytes) {
  const std::uint64_t size = data.size();
  if (from > size || size - from > kResyncMaxSpan) return std::nullopt;
  const auto empty = [&](std::uint64_t p) {
    return std::all_of(data.begin() + static_cast<long>(p),
                       data.begin() + static_cast<long>(p + header_bytes),
                       [](std::uint8_t b) { return b == 0; });
  };
  // Offsets whose walk fails, so that each is walked once.
  std::vector<bool> dead(size - from);
  std::vector<std::uint64_t> chain;
  const std::uint64_t last = std::min(size, from + kResyncWindow);
  for (std::uint64_t q = from; q < last; ++q) {
    chain.clear();
    std::uint64_t p = q;
    while (p != size && !dead[p - from] && size - p >= header_bytes && !empty(p)) {
      const std::uint64_t n = le::load<std::uint32_t>(data.data() + p + header_bytes - 4);
      if (n > size - p - header_bytes) break;
      chain.push_back(p);
      p += header_bytes + n;
    }
    if (p == size) return q;
    for (const std::uint64_t c : chain) dead[c - from] = true;
  }
  return std::nullopt;
}

Status Storage::StorageInner::write_sync_mark(const fs::CachedFile::Pin& rw) {
  std::uint8_t mark[kSyncMarkBytes];
  std::memcpy(mark, kSyncMarkMagic, 4);
  le::store<std::uint64_t>(mark + 4, end);
  le::store<std::uint32_t>(mark + 12, crypto::crc32(ByteView(mark, 12)));
  HALDEN_TRY(write_record(rw, ByteView(mark, sizeof mark), kStateDeleted));
  mark_end = end;
  return {};
}

Result<std::pair<std::uint64_t, std::uint32_t>> Storage::StorageInner::write_record(
    const fs::CachedFile::Pin& rw, ByteView stored, std::uint8_t state) {
  const std::vector<DocLocation> locs =
      HALDEN_TRY(write_records(rw, std::span<const ByteView>(&stored, 1), state));
  return std::pair{locs.front().offset, locs.front().len};
}

Result<std::vector<DocLocation>> Storage::StorageInner::write_records(
    const fs::CachedFile::Pin& rw, std::span<const ByteView> stored, std::uint8_t state) {
  // One buffer holds the headers and, in a batch of several records, every
  // payload up to `kCopiedPayloadBytes`, in file order; a longer payload (and
  // a record written alone) is written from where it is, as a piece of its
  // own. The kernel takes a write gathered from thousands of small pieces
  // several times slower than the copy of the same bytes into one.
  const std::size_t copied_max = stored.size() > 1 ? kCopiedPayloadBytes : 0;
  std::size_t buffered = 0;
  for (const ByteView s : stored) buffered += kHeader + (s.size() <= copied_max ? s.size() : 0);
  Bytes buf;
  buf.reserve(buffered);  // never grown below, so the pieces taken stay valid
  std::vector<ByteView> parts;
  std::vector<DocLocation> locs;
  locs.reserve(stored.size());
  const std::uint64_t at = end;
  std::uint64_t next = at;
  std::size_t from = 0;  // where the buffer's next piece starts
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The length word cannot describe a longer payload; one that wrapped
    // around would make the walk read the rest of the payload as records.
    if (stored[i].size() > UINT32_MAX) {
      return fail(Error::Io(IoKind::Other, "payload of " + std::to_string(stored[i].size()) +
                                               " bytes exceeds the record limit of 4294967295 bytes"));
    }
    const auto len = static_cast<std::uint32_t>(stored[i].size());
    std::uint8_t header[kHeader];
    header[0] = state;
    le::store<std::uint32_t>(header + 1, len);
    buf.insert(buf.end(), header, header + kHeader);
    if (len <= copied_max) {
      buf.insert(buf.end(), stored[i].begin(), stored[i].end());
    } else {
      parts.emplace_back(buf.data() + from, buf.size() - from);
      parts.push_back(stored[i]);
      from = buf.size();
    }
    locs.push_back(DocLocation{next, len});
    next += kHeader + len;
  }
  if (buf.size() > from) parts.emplace_back(buf.data() + from, buf.size() - from);

  // A write that writes nothing fails with EIO inside pwrite_all, as a write
  // error does, instead of being retried for ever.
  Status st = rw->pwrite_all(parts, at);
  rw.wrote();
  if (!st) {
    // Back to the last complete record. When the cut fails, bytes of this
    // record may stay past the end. A later, shorter record would overwrite
    // them only in part, and the open-time walk could then read the rest as
    // records (stale or garbage documents coming back to life), so appends
    // stop until a reopen cuts them: they are a prefix of one record that
    // never completed, which the walk cuts as a torn tail. Deletion marks
    // only touch records before the end and go on.
    if (!rw->truncate(at)) failed_tail = true;
    return fail(std::move(st).error());
  }
  end = next;
  return locs;
}

Status Storage::read_at(std::uint8_t* buf, std::size_t n, std::uint64_t offset) const {
  const fs::CachedFile::Pin pin = HALDEN_TRY(file_->use());
  Status read = pin->pread_exact(buf, n, offset);
  if (!read) return fail(fs::file_error(kReading, path_, std::move(read).error()));
  return {};
}

Status Storage::refuse_if_failed_tail() const {
  if (!inner_.failed_tail) return {};
  return fail(Error::Io(IoKind::Other, "record file " + path_.string() +
                                           " has leftover bytes of a failed append past its "
                                           "end; reopen it"));
}

Result<DocLocation> Storage::append_no_sync(ByteView payload) {
  const Bytes stored = HALDEN_TRY(prepare_payload(payload));
  std::lock_guard lock(write_mu_);
  HALDEN_CHECK(refuse_if_failed_tail());
  const fs::CachedFile::Pin pin = HALDEN_TRY(file_->use());
  const auto [offset, len] = HALDEN_TRY(inner_.write_record(pin, stored, kStateLive));
  return DocLocation{offset, len};
}

Result<std::vector<DocLocation>> Storage::append_many_no_sync(std::span<const ByteView> payloads) {
  // Compressing and sealing are most of an append's work and each payload's
  // is its own: a large batch prepares them on the scan pool, in runs of
  // payloads, each into its own slot. The first failure in batch order is
  // the one reported, as when they are prepared in turn. Without either
  // stage the payloads are written as they are.
  std::vector<Result<Bytes>> stored;
  std::vector<ByteView> views;
  if (prepares_payloads()) {
    stored.resize(payloads.size(), Bytes{});
    scan_pool::run_in_runs(payloads.size(), 16, 4, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) stored[i] = prepare_payload(payloads[i]);
    });
    views.reserve(stored.size());
    for (Result<Bytes>& r : stored) {
      if (!r) return fail(std::move(r).error());
      views.emplace_back(*r);
    }
    payloads = views;
  }
  return append_prepared_many_no_sync(payloads);
}

Result<std::vector<DocLocation>> Storage::append_prepared_many_no_sync(
    std::span<const ByteView> stored) {
  std::lock_guard lock(write_mu_);
  HALDEN_CHECK(refuse_if_failed_tail());
  const fs::CachedFile::Pin pin = HALDEN_TRY(file_->use());
  return inner_.write_records(pin, stored, kStateLive);
}

Status Storage::mark_deleted_no_sync(std::uint64_t offset) {
  std::lock_guard lock(write_mu_);
  const fs::CachedFile::Pin pin = HALDEN_TRY(file_->use());
  return mark_deleted_locked(pin, offset);
}

Status Storage::mark_deleted_locked(const fs::CachedFile::Pin& rw, std::uint64_t offset) {
  // A byte written at or past the end would lengthen the file with garbage
  // past its valid end.
  if (offset >= inner_.end) {
    return fail(Error::InvalidData("deletion mark at byte " + std::to_string(offset) +
                                   " lies past the end of the record file (" +
                                   std::to_string(inner_.end) + " bytes)"));
  }
  // A side file describes the bytes before its point as they were: its token
  // is revoked, durably, before the first of them changes.
  if (std::any_of(inner_.tokens.begin(), inner_.tokens.end(),
                  [&](std::uint64_t t) { return offset < t; })) {
    HALDEN_CHECK(inner_.revoke_tokens(rw));
    HALDEN_CHECK(flush_locked(&rw));
  }
  if (offset < inner_.side_covers) HALDEN_CHECK(drop_location_file_locked());
  const std::uint8_t deleted = kStateDeleted;
  Status marked = rw->pwrite_all(ByteView(&deleted, 1), offset);
  rw.wrote();
  HALDEN_CHECK(std::move(marked));
  ++inner_.marks;
  return {};
}

Status Storage::drop_location_file_locked() {
  if (inner_.side.empty()) return {};
  // Not flushed: a side file that comes back is refused by its token.
  HALDEN_CHECK(fs::remove_if_exists(inner_.side));
  inner_.side.clear();
  inner_.side_covers = 0;
  return {};
}

Status Storage::StorageInner::revoke_tokens(const fs::CachedFile::Pin& rw) {
  const Token zeros{};
  for (const std::uint64_t t : tokens) {
    Status revoked = rw->pwrite_all(ByteView(zeros.data(), zeros.size()), t + kHeader + 12);
    rw.wrote();
    HALDEN_CHECK(std::move(revoked));
  }
  tokens.clear();
  return {};
}

Result<std::optional<Storage::Covered>> Storage::issue_token() {
  std::lock_guard lock(write_mu_);
  if (inner_.mark_end == 0 || inner_.end != inner_.mark_end || inner_.failed_tail) {
    return std::optional<Covered>();
  }
  Token token;
  do {
    crypto::random_bytes(token.data(), token.size());
  } while (token == Token{});
  const fs::CachedFile::Pin pin = HALDEN_TRY(file_->use());
  HALDEN_CHECK(inner_.revoke_tokens(pin));
  const std::uint64_t at = inner_.end;
  std::uint8_t payload[kTokenRecordBytes];
  std::memcpy(payload, kTokenMagic, 4);
  le::store<std::uint64_t>(payload + 4, at);
  std::memcpy(payload + 12, token.data(), token.size());
  le::store<std::uint32_t>(payload + 28, crypto::crc32(ByteView(payload, 28)));
  HALDEN_TRY(inner_.write_record(pin, ByteView(payload, sizeof payload), kStateDeleted));
  inner_.tokens.push_back(at);
  // A sync mark vouches only for flushed bytes.
  HALDEN_CHECK(flush_locked(&pin));
  HALDEN_CHECK(inner_.write_sync_mark(pin));
  HALDEN_CHECK(flush_locked(&pin));
  ResumePoint point = HALDEN_TRY(named_read(path_, resume_point_at(*pin, inner_.end)));
  point.token = token;
  return std::optional<Covered>(Covered{point, inner_.marks});
}

std::optional<std::uint64_t> Storage::document_id(ByteView document) {
  auto doc = codec::decode_doc(document);
  if (!doc) return std::nullopt;
  const Json* id = doc->get("_id");
  if (id == nullptr || !id->is_number() || !id->is_integer()) return std::nullopt;
  return id->as_u64();
}

std::uint64_t Storage::location_file_covers() const {
  std::lock_guard lock(write_mu_);
  return inner_.side_covers;
}

Status Storage::drop_location_file() {
  std::lock_guard lock(write_mu_);
  return drop_location_file_locked();
}

Result<std::optional<Storage::Covered>> Storage::resume_point() const {
  std::lock_guard lock(write_mu_);
  if (inner_.mark_end == 0 || inner_.end != inner_.mark_end || inner_.failed_tail) {
    return std::optional<Covered>();
  }
  const fs::CachedFile::Pin pin = HALDEN_TRY(file_->use());
  return std::optional<Covered>(
      Covered{HALDEN_TRY(named_read(path_, resume_point_at(*pin, inner_.end))), inner_.marks});
}

Result<bool> Storage::adopt_location_file(const std::filesystem::path& side,
                                          const Covered& covered) {
  std::lock_guard lock(write_mu_);
  // Appends only lengthen the file behind the point; a deletion mark may
  // have changed a byte before it.
  if (inner_.marks != covered.marks) {
    HALDEN_CHECK(fs::remove_if_exists(side));
    return false;
  }
  inner_.side = side;
  inner_.side_covers = covered.point.end;
  return true;
}

Result<bool> Storage::is_live_record(DocLocation loc) const {
  const std::uint64_t end = end_offset();
  if (loc.offset >= end || end - loc.offset < kHeader + loc.len) return false;
  std::uint8_t h[kHeader];
  HALDEN_CHECK(read_at(h, kHeader, loc.offset));
  return h[0] == kStateLive && le::load<std::uint32_t>(h + 1) == loc.len;
}

std::shared_ptr<const MemoryMap> Storage::current_map() const {
  std::shared_lock lock(map_mu_);
  return map_;
}

Result<Bytes> Storage::read_lockfree(DocLocation loc) const {
  std::uint64_t start;
  HALDEN_CHECK(check_location(loc, &start));
  // The map is held by shared pointer, not under the map lock, while the
  // payload is unsealed and decompressed: `sync` swaps in a new map without
  // waiting for readers in the middle of a decode.
  if (const std::shared_ptr<const MemoryMap> map = current_map();
      map && map->covers(start, loc.len)) {
    return decode_payload(ByteView(map->data() + start, loc.len));
  }
  Bytes buf(loc.len);
  HALDEN_CHECK(read_at(buf.data(), buf.size(), start));
  return decode_owned(std::move(buf));
}

Result<std::optional<Bytes>> Storage::read_point(DocLocation loc) const {
  using Found = std::optional<Bytes>;
  std::uint64_t start;
  if (!check_location(loc, &start)) return Found();
  Bytes buf(loc.len);
  // A record that cannot be read is not a damaged one: the error is the caller's.
  HALDEN_CHECK(read_at(buf.data(), buf.size(), start));
  Result<Bytes> decoded = decode_owned(std::move(buf));
  if (!decoded) return Found();
  return Found(std::move(*decoded));
}

void Storage::prefetch(std::span<const DocLocation> locs) const {
  auto pin = file_->use();
  if (!pin) return;  // only a hint
  for (const DocLocation& loc : locs) (*pin)->prefetch(loc.offset, kHeader + std::uint64_t{loc.len});
}

void Storage::prefetch_if_cold(std::span<const DocLocation> locs) const {
  if (locs.empty()) return;
  // RWF_NOWAIT reads only what the OS cache holds: EAGAIN means the record
  // would be read from the device. Any other answer (a kernel without the
  // flag included) leaves the reads as they are.
  std::uint8_t byte;
  iovec v{&byte, 1};
  ssize_t got = 0;
  {
    auto pin = file_->use();
    if (!pin) return;  // only a hint
    got = ::preadv2((*pin)->fd(), &v, 1, static_cast<off_t>(locs.front().offset), RWF_NOWAIT);
  }
  if (got < 0 && errno == EAGAIN) prefetch(locs);
}

Status Storage::read_into(DocLocation loc, Bytes& out) const {
  std::uint64_t start;
  HALDEN_CHECK(check_location(loc, &start));
  if (const std::shared_ptr<const MemoryMap> map = current_map();
      map && map->covers(start, loc.len)) {
    return decode_into(ByteView(map->data() + start, loc.len), out);
  }
  Bytes buf(loc.len);
  HALDEN_CHECK(read_at(buf.data(), buf.size(), start));
  return decode_into(buf, out);
}

Result<ByteView> Storage::stored_view(const MemoryMap* map, std::uint64_t start,
                                      std::uint32_t len, Bytes& buf) const {
  if (map != nullptr && map->covers(start, len)) return ByteView(map->data() + start, len);
  buf.resize(len);
  HALDEN_CHECK(read_at(buf.data(), buf.size(), start));
  return ByteView(buf);
}

Result<ByteView> Storage::payload_view(const MemoryMap* map, DocLocation loc, Bytes& buf,
                                       Bytes& plain) const {
  std::uint64_t start;
  HALDEN_CHECK(check_location(loc, &start));
  const ByteView stored = HALDEN_TRY(stored_view(map, start, loc.len, buf));
  if (is_plain(stored)) return stored;
  return decode_view(stored, plain);
}

Result<std::optional<ByteView>> Storage::record_view(const MemoryMap* map, DocLocation loc,
                                                     Bytes& buf, Bytes& plain) const {
  using Found = std::optional<ByteView>;
  std::uint64_t start;
  if (!check_location(loc, &start)) return Found();
  // A record that cannot be read is not a damaged one: the error is the walk's.
  const ByteView stored = HALDEN_TRY(stored_view(map, start, loc.len, buf));
  if (is_plain(stored)) return Found(stored);
  Result<ByteView> decoded = decode_view(stored, plain);
  if (!decoded) return Found();
  return Found(*decoded);
}

Status Storage::for_each_payload(std::span<const DocLocation> locs, PayloadVisitor visit) const {
  // The map is taken once, by shared pointer, and the visitor runs without
  // the map lock, so a long scan never stalls `sync`.
  const std::shared_ptr<const MemoryMap> map = current_map();
  Bytes buf, plain;
  for (std::size_t i = 0; i < locs.size(); ++i) {
    const ByteView payload = HALDEN_TRY(payload_view(map.get(), locs[i], buf, plain));
    if (!HALDEN_TRY(visit(i, payload))) break;
  }
  return {};
}

Status Storage::for_each_active(ActiveSink sink, std::vector<DocLocation>* unread,
                                std::uint64_t from) const {
  const std::shared_ptr<const MemoryMap> map = current_map();
  std::uint64_t pos = from;
  Bytes buf;
  // A run of consecutive live records without a readable document, reported
  // as one line when it ends.
  std::uint64_t unread_from = 0, unread_to = 0, unread_count = 0;
  auto report_unread = [&] {
    if (unread_count == 0) return;
    const std::string line = "[halden] " + path_.string() + ": " +
                             std::to_string(unread_count) + " live record" +
                             (unread_count == 1 ? " at bytes " : "s at bytes ") +
                             std::to_string(unread_from) + ".." + std::to_string(unread_to) +
                             (unread_count == 1 ? " holds" : " hold") +
                             " no readable document with an id; passed over\n";
    std::fputs(line.c_str(), stderr);
    unread_count = 0;
  };
  for (;;) {
    DocLocation loc;
    Bytes plain;
    {
      // Serialise with writers while the record is read; decoding the
      // document and handing it on happen without the mutex.
      std::lock_guard lock(write_mu_);
      const std::uint64_t size = inner_.end;
      if (size - pos < kHeader) break;
      std::uint8_t header[kHeader];
      const bool mapped_header = map && map->covers(pos, kHeader);
      if (mapped_header) {
        std::memcpy(header, map->data() + pos, kHeader);
      } else {
        HALDEN_CHECK(read_at(header, kHeader, pos));
      }
      const std::uint32_t n = le::load<std::uint32_t>(header + 1);
      if (n > size - pos - kHeader) break;
      loc = DocLocation{pos, n};
      const std::uint64_t start = pos + kHeader;
      pos = start + n;
      if (header[0] != kStateLive) continue;
      Result<Bytes> decoded = [&]() -> Result<Bytes> {
        if (map && map->covers(start, n)) return decode_payload(ByteView(map->data() + start, n));
        buf.resize(n);
        HALDEN_CHECK(read_at(buf.data(), n, start));
        return decode_payload(buf);
      }();
      // A payload that does not unseal ends the walk (a wrong key would
      // otherwise open an empty store); one that does not decompress is a
      // damaged record, passed over like an undecodable document.
      if (!decoded && decoded.error().is(ErrorKind::Decryption)) return fail(decoded.error());
      if (decoded) plain = std::move(*decoded);
    }
    if (const auto id = document_id(plain)) {
      report_unread();
      sink(*id, loc);
    } else {
      if (unread != nullptr) unread->push_back(loc);
      if (unread_count == 0) unread_from = loc.offset;
      unread_to = pos;
      ++unread_count;
    }
  }
  report_unread();
  return {};
}

Status Storage::set_aside(std::span<const DocLocation> records) {
  std::lock_guard lock(write_mu_);
  const fs::CachedFile::Pin pin = HALDEN_TRY(file_->use());
  for (const DocLocation& loc : records) {
    const std::uint64_t len = kHeader + loc.len;
    if (loc.offset >= inner_.end || inner_.end - loc.offset < len) {
      return fail(Error::InvalidData("record at byte " + std::to_string(loc.offset) +
                                     " lies past the end of " + path_.string()));
    }
    HALDEN_CHECK(keep_record_aside(*pin, loc, ""));
    HALDEN_CHECK(mark_deleted_locked(pin, loc.offset));
  }
  if (records.empty()) return {};
  return flush_locked(&pin);
}

Status Storage::flush_locked(const fs::CachedFile::Pin* rw) {
  if (inner_.flush_failed) {
    return fail(Error::Io(IoKind::Other, "an earlier flush of the record file " +
                                             path_.string() + " failed: " +
                                             inner_.flush_failed->io_text() + "; reopen it"));
  }
  Status flushed = rw != nullptr ? rw->sync(fs::SyncMode::Full) : file_->sync(fs::SyncMode::Full);
  if (!flushed) inner_.flush_failed = flushed.error();
  return flushed;
}

Status Storage::sync(std::span<const std::uint64_t> deletions) {
  std::uint64_t end;
  {
    std::lock_guard lock(write_mu_);
    // A file the cache closed was flushed by that close: it is reopened
    // below only when there is something to write.
    HALDEN_CHECK(flush_locked(nullptr));
    // Everything written so far is durable: a sync mark may now vouch for
    // it. After a failed append whose cut failed, bytes of it may lie at the
    // end; the mark overwrites their start, and the walk at the next open
    // cuts whatever is left of them behind it.
    if (inner_.end > inner_.mark_end) {
      const fs::CachedFile::Pin pin = HALDEN_TRY(file_->use());
      HALDEN_CHECK(inner_.write_sync_mark(pin));
      HALDEN_CHECK(flush_locked(&pin));
    }
    // Only records vouched for may have the records they replaced marked
    // deleted: the next open cuts records behind the last mark, and a kept
    // deletion mark would then leave neither version. The marks are flushed
    // in turn, so that none is lost behind a later one.
    if (!deletions.empty()) {
      const fs::CachedFile::Pin pin = HALDEN_TRY(file_->use());
      for (const std::uint64_t offset : deletions) HALDEN_CHECK(mark_deleted_locked(pin, offset));
      HALDEN_CHECK(flush_locked(&pin));
    }
    end = inner_.end;
  }
  if (end <= mapped_len()) return {};
  // Map exactly the records written before the flush: bytes of an append in
  // flight past `end` could still be cut away by a failed write.
  auto fresh = [&]() -> Result<std::shared_ptr<const MemoryMap>> {
    const fs::CachedFile::Pin pin = HALDEN_TRY(file_->use());
    return MemoryMap::map(pin->fd(), end);
  }();
  if (!fresh) return {};  // keep the old map; reads past it use positional reads
  std::unique_lock lock(map_mu_);
  if (!map_ || (*fresh)->size() > map_->size()) map_ = std::move(*fresh);
  return {};
}

std::uint64_t Storage::end_offset() const {
  std::lock_guard lock(write_mu_);
  return inner_.end;
}

std::uint64_t Storage::last_mark_end() const {
  std::lock_guard lock(write_mu_);
  return inner_.mark_end;
}

std::uint64_t Storage::mapped_len() const {
  std::shared_lock lock(map_mu_);
  return map_ ? map_->size() : 0;
}

}  // namespace halden
