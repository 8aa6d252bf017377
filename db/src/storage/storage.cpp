// The record file: open with torn-tail repair, appends, deletion marks,
// reads, scans and flushes (see storage.h).
#include "storage/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "storage/codec.h"
#include "base/json.h"

namespace halden {
namespace {

constexpr std::size_t kWalkBuffer = 256 * 1024;
constexpr std::uint64_t kHeader = Storage::kRecordHeaderBytes;

// Finds the end of the last complete record by walking the record headers
// through a 256 KiB window.
Result<std::uint64_t> find_valid_end(const fs::File& f, std::uint64_t size) {
  Bytes buf(kWalkBuffer);
  std::uint64_t buf_start = 0, buf_len = 0;
  std::uint64_t pos = 0;
  while (size - pos >= kHeader) {
    if (pos < buf_start || pos + kHeader > buf_start + buf_len) {
      const std::uint64_t want = std::min<std::uint64_t>(kWalkBuffer, size - pos);
      HALDEN_CHECK(f.pread_exact(buf.data(), static_cast<std::size_t>(want), pos));
      buf_start = pos;
      buf_len = want;
    }
    const std::uint8_t* h = buf.data() + (pos - buf_start);
    const std::uint64_t n = le::load<std::uint32_t>(h + 1);
    if (n > size - pos - kHeader) break;  // torn record
    pos += kHeader + n;
  }
  return pos;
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

// The unsigned integer "_id" of a stored document, or nothing when the
// document does not decode or has no such member.
std::optional<std::uint64_t> read_doc_id(ByteView payload) {
  auto doc = codec::decode_doc(payload);
  if (!doc) return std::nullopt;
  const Json* id = doc->get("_id");
  if (id == nullptr || !id->is_number() || !id->is_integer()) return std::nullopt;
  return id->as_u64();
}

}  // namespace

Result<std::shared_ptr<Storage>> Storage::open_with_options(
    const std::filesystem::path& path, std::shared_ptr<const EncryptionKey> key, bool compress) {
  const std::filesystem::path dir = fs::parent_dir(path);
  // The directories this open makes, and the file it creates, have their
  // entries flushed before it returns, so that a later flush of the file's
  // contents cannot be lost with a name that never reached the disk.
  HALDEN_CHECK(fs::create_directories(dir));
  auto existing = fs::File::open(path, O_RDWR);
  if (!existing && existing.error().os_error() != ENOENT) return fail(existing.error());
  const bool created = !existing;
  fs::File rw = created ? HALDEN_TRY(fs::File::open(path, O_RDWR | O_CREAT, 0666))
                        : std::move(*existing);
  if (created) HALDEN_CHECK(fs::sync_dir(dir));
  const std::uint64_t size = HALDEN_TRY(rw.size());
  const std::uint64_t valid_end = HALDEN_TRY(find_valid_end(rw, size));
  if (valid_end < size) {
    std::string line = "[halden] " + path.string() + ": truncating torn tail at byte " +
                       std::to_string(valid_end) + " (file was " + std::to_string(size) +
                       " bytes)\n";
    std::fputs(line.c_str(), stderr);
    HALDEN_CHECK(rw.truncate(valid_end));
    HALDEN_CHECK(rw.fsync());
  }
  fs::File ro = HALDEN_TRY(fs::File::open(path, O_RDONLY));

  std::shared_ptr<Storage> s(new Storage(path, std::move(key), compress));
  s->inner_.rw = std::move(rw);
  s->inner_.end = valid_end;
  s->ro_ = std::move(ro);
  if (valid_end != 0) {
    // Without a map every read is a positional read; that is slower, not wrong.
    if (auto m = MemoryMap::map(s->ro_.fd(), valid_end)) s->map_ = std::move(*m);
  }
  return s;
}

Result<std::pair<std::uint64_t, std::uint32_t>> Storage::StorageInner::write_record(
    ByteView stored) {
  if (stored.size() > UINT32_MAX) {
    return fail(Error::Io(IoKind::Other, "payload of " + std::to_string(stored.size()) +
                                             " bytes exceeds the record limit of 4294967295 bytes"));
  }
  const auto len = static_cast<std::uint32_t>(stored.size());
  std::uint8_t header[kHeader];
  header[0] = kStateLive;
  le::store<std::uint32_t>(header + 1, len);

  const std::uint64_t at = end;
  if (Status st = rw.pwrite_all({ByteView(header, kHeader), stored}, at); !st) {
    // Back to the last complete record. When the cut fails, bytes of this
    // record may stay past the end; appends stop until a reopen repairs them.
    if (!rw.truncate(at)) failed_tail = true;
    return fail(std::move(st).error());
  }
  end = at + kHeader + len;
  return std::pair{at, len};
}

Result<DocLocation> Storage::append_no_sync(ByteView payload) {
  const Bytes stored = HALDEN_TRY(prepare_payload(payload));
  std::lock_guard lock(write_mu_);
  if (inner_.failed_tail) {
    return fail(Error::Io(IoKind::Other, "record file " + path_.string() +
                                             " has leftover bytes of a failed append past its "
                                             "end; reopen it"));
  }
  const auto [offset, len] = HALDEN_TRY(inner_.write_record(stored));
  return DocLocation{offset, len};
}

Status Storage::mark_deleted_no_sync(std::uint64_t offset) {
  std::lock_guard lock(write_mu_);
  if (offset >= inner_.end) {
    return fail(Error::InvalidData("deletion mark at byte " + std::to_string(offset) +
                                   " lies past the end of the record file (" +
                                   std::to_string(inner_.end) + " bytes)"));
  }
  const std::uint8_t deleted = kStateDeleted;
  return inner_.rw.pwrite_all(ByteView(&deleted, 1), offset);
}

std::shared_ptr<const MemoryMap> Storage::current_map() const {
  std::shared_lock lock(map_mu_);
  return map_;
}

Result<Bytes> Storage::read_lockfree(DocLocation loc) const {
  std::uint64_t start;
  HALDEN_CHECK(check_location(loc, &start));
  {
    std::shared_lock lock(map_mu_);
    if (map_ && map_->covers(start, loc.len)) {
      return decode_payload(ByteView(map_->data() + start, loc.len));
    }
  }
  Bytes buf(loc.len);
  HALDEN_CHECK(ro_.pread_exact(buf.data(), buf.size(), start));
  return decode_owned(std::move(buf));
}

Status Storage::for_each_payload(std::span<const DocLocation> locs, PayloadVisitor visit) const {
  const std::shared_ptr<const MemoryMap> map = current_map();
  Bytes buf;
  for (std::size_t i = 0; i < locs.size(); ++i) {
    const DocLocation loc = locs[i];
    std::uint64_t start;
    HALDEN_CHECK(check_location(loc, &start));
    bool go_on;
    if (map && map->covers(start, loc.len)) {
      const ByteView stored(map->data() + start, loc.len);
      if (is_plain(stored)) {
        go_on = HALDEN_TRY(visit(i, stored));
      } else {
        const Bytes plain = HALDEN_TRY(decode_payload(stored));
        go_on = HALDEN_TRY(visit(i, plain));
      }
    } else {
      buf.resize(loc.len);
      HALDEN_CHECK(ro_.pread_exact(buf.data(), buf.size(), start));
      if (is_plain(buf)) {
        go_on = HALDEN_TRY(visit(i, buf));
      } else {
        const Bytes plain = HALDEN_TRY(decode_payload(buf));
        go_on = HALDEN_TRY(visit(i, plain));
      }
    }
    if (!go_on) break;
  }
  return {};
}

Status Storage::for_each_active(ActiveSink sink) const {
  const std::shared_ptr<const MemoryMap> map = current_map();
  std::uint64_t pos = 0;
  Bytes buf;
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
        HALDEN_CHECK(inner_.rw.pread_exact(header, kHeader, pos));
      }
      const std::uint32_t n = le::load<std::uint32_t>(header + 1);
      if (n > size - pos - kHeader) break;
      loc = DocLocation{pos, n};
      const std::uint64_t start = pos + kHeader;
      pos = start + n;
      if (header[0] != kStateLive) continue;
      if (map && map->covers(start, n)) {
        plain = HALDEN_TRY(decode_payload(ByteView(map->data() + start, n)));
      } else {
        buf.resize(n);
        HALDEN_CHECK(inner_.rw.pread_exact(buf.data(), n, start));
        plain = HALDEN_TRY(decode_payload(buf));
      }
    }
    if (const auto id = read_doc_id(plain)) sink(*id, loc);
  }
  return {};
}

Status Storage::sync() {
  std::uint64_t end;
  {
    std::lock_guard lock(write_mu_);
    HALDEN_CHECK(inner_.rw.fsync());
    end = inner_.end;
  }
  if (end <= mapped_len()) return {};
  // Map exactly the records written before the flush: bytes of an append in
  // flight past `end` could still be cut away by a failed write.
  auto fresh = MemoryMap::map(ro_.fd(), end);
  if (!fresh) return {};  // keep the old map; reads past it use positional reads
  std::unique_lock lock(map_mu_);
  if (!map_ || (*fresh)->size() > map_->size()) map_ = std::move(*fresh);
  return {};
}

std::uint64_t Storage::end_offset() const {
  std::lock_guard lock(write_mu_);
  return inner_.end;
}

std::uint64_t Storage::mapped_len() const {
  std::shared_lock lock(map_mu_);
  return map_ ? map_->size() : 0;
}

}  // namespace halden
