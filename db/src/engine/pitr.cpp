#include "engine/pitr.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/text_scan.h"
#include "blob/blob.h"
#include "engine/archive.h"

namespace halden {

namespace pitr {

std::uint64_t parse_segment_threshold(const char* text) {
  if (text == nullptr) return kDefaultSegmentBytes;
  const std::optional<std::uint64_t> value = text_scan::unsigned_decimal(text);
  return !value || *value == 0 ? kDefaultSegmentBytes : *value;
}

std::uint64_t env_segment_threshold() {
  return parse_segment_threshold(std::getenv("HALDEN_WAL_SEGMENT_BYTES"));
}

std::uint64_t now_micros() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<microseconds>(since).count());
}

namespace {

constexpr std::uint64_t kBaseBytes = 8;
constexpr std::uint64_t kSlotBytes = 16;
constexpr std::uint8_t kSlotMagic[4] = {'H', 'L', 'R', 'V'};

std::uint64_t slot_offset(int slot) {
  return kBaseBytes + static_cast<std::uint64_t>(slot) * kSlotBytes;
}

// The file `path` leads to: symbolic links followed, a relative target taken
// from the link's folder, so that a rewrite of the file keeps the links.
Result<std::filesystem::path> follow_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return fail(Error::Io(ec.value()));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return fail(Error::Io(ELOOP));
}

bool is_missing(const Error& e) { return e.io_kind() == IoKind::Os && e.os_error() == ENOENT; }

}  // namespace

Result<Reservation> read_reservation(const fs::File& file) {
  std::uint8_t buf[kBaseBytes + 2 * kSlotBytes];
  std::size_t have = 0;
  while (have < sizeof buf) {
    const std::size_t got = HALDEN_TRY(file.pread(buf + have, sizeof buf - have, have));
    if (got == 0) break;
    have += got;
  }
  Reservation r;
  if (have < kBaseBytes) return r;
  r.value = le::load<std::uint64_t>(buf);
  for (int slot = 0; slot < 2; ++slot) {
    const std::uint64_t at = slot_offset(slot);
    if (have < at + kSlotBytes) break;
    const std::uint8_t* s = buf + at;
    if (std::memcmp(s, kSlotMagic, sizeof kSlotMagic) != 0) continue;
    if (crypto::crc32c(ByteView(s, 12)) != le::load<std::uint32_t>(s + 12)) continue;
    const std::uint64_t v = le::load<std::uint64_t>(s + 4);
    if (v > *r.value || (v == *r.value && r.slot < 0)) {
      r.value = v;
      r.slot = slot;
    }
  }
  return r;
}

Status write_reservation(const fs::File& file, Reservation& held, std::uint64_t value) {
  // Never over the copy of the value it replaces.
  const int slot = held.slot == 0 ? 1 : 0;
  std::uint8_t buf[kSlotBytes];
  std::memcpy(buf, kSlotMagic, sizeof kSlotMagic);
  le::store<std::uint64_t>(buf + 4, value);
  le::store<std::uint32_t>(buf + 12, crypto::crc32c(ByteView(buf, 12)));
  HALDEN_CHECK(file.pwrite_all(ByteView(buf, sizeof buf), slot_offset(slot)));
  // fdatasync is enough: it flushes the data and a grown file's size, all
  // that a read of the file needs.
  HALDEN_CHECK(file.fdatasync());
  held.value = value;
  held.slot = slot;
  return {};
}

Status write_first_reservation(const std::filesystem::path& path, fs::File& file,
                               Reservation& held, std::uint64_t value, std::string_view what) {
  const std::string writing = "cannot write the " + std::string(what);
  std::uint8_t base[kBaseBytes];
  le::store<std::uint64_t>(base, value);
  auto target = follow_links(path);
  if (!target) return fail(fs::file_error(writing, path, std::move(target).error()));
  // Until the rename, a failure is the temporary file's (made, written or
  // flushed): it is the file named.
  bool renaming = false;
  Status written = fs::write_file_durable(*target, ByteView(base, sizeof base), [&]() -> Status {
    renaming = true;
    return {};
  });
  if (!written) {
    return fail(fs::file_error(writing, renaming ? path : fs::temp_sibling(*target),
                               std::move(written).error()));
  }
  // The name now leads to the new file; a descriptor of the one it replaced
  // would write into nothing.
  auto reopened = fs::File::open(path, O_RDWR);
  if (!reopened) return fail(fs::file_error(writing, path, std::move(reopened).error()));
  file = std::move(*reopened);
  held.value = value;
  held.slot = -1;
  return {};
}

Result<CounterFile> open_counter_file(const std::filesystem::path& db_dir, const char* name,
                                      std::string_view what) {
  CounterFile counter{db_dir / name, fs::File(), Reservation{}, 0};
  const std::string reading = "cannot read the " + std::string(what);
  auto opened = fs::File::open(counter.path, O_RDWR);
  if (!opened && is_missing(opened.error())) return counter;
  if (!opened) return fail(fs::file_error(reading, counter.path, std::move(opened).error()));
  counter.file = std::move(*opened);
  auto size = counter.file.size();
  if (!size) return fail(fs::file_error(reading, counter.path, std::move(size).error()));
  counter.size = *size;
  auto stored = read_reservation(counter.file);
  if (!stored) return fail(fs::file_error(reading, counter.path, std::move(stored).error()));
  counter.stored = *stored;
  return counter;
}

Status write_counter_file(CounterFile& counter, std::uint64_t value, std::string_view what) {
  if (!counter.stored.value) {
    return write_first_reservation(counter.path, counter.file, counter.stored, value, what);
  }
  if (Status written = write_reservation(counter.file, counter.stored, value); !written) {
    return fail(fs::file_error("cannot write the " + std::string(what), counter.path,
                               std::move(written).error()));
  }
  return {};
}

}  // namespace pitr

namespace {

constexpr const char* kWhat = "archive sequence file";

// Whether log segments, whose records carry numbers handed out before, are
// in the database directory (sealed, not yet archived or kept after) or in
// the archive. A directory that cannot be listed counts as holding some.
bool segments_exist(const std::filesystem::path& db_dir) {
  auto sealed = blob::list_dir(db_dir);
  if (!sealed) return true;
  for (const blob::DirEntry& e : *sealed) {
    if (archive::is_source_name(text_scan::utf8_lossy(e.name))) return true;
  }
  auto archived = blob::list_dir(archive::archive_dir_for(db_dir) / archive::kSegmentsDir);
  if (!archived) {
    const Error& e = archived.error();
    return e.io_kind() != IoKind::Os || e.os_error() != ENOENT;
  }
  return !archived->empty();
}

}  // namespace

Result<std::shared_ptr<ArchiveSequencer>> ArchiveSequencer::open(
    const std::filesystem::path& db_dir) {
  pitr::CounterFile counter = HALDEN_TRY(pitr::open_counter_file(db_dir, kFileName, kWhat));
  // 1 to 7 bytes are the file's first write (its base) cut short, before any
  // number was handed out: the sequence starts as in a new file. Segments
  // holding numbers tell that numbers were handed out all the same (a file
  // removed or damaged since): starting again could repeat them.
  if (!counter.stored.value && counter.size > 0 && segments_exist(db_dir)) {
    return fail(Error::InvalidData(
        counter.path.string() + " is truncated (" + std::to_string(counter.size) +
        " bytes) while archive segments exist; refusing to restart the GSN sequence \xE2\x80\x94 "
        "restore the file, or delete it ONLY if no segment holds numbers of this database"));
  }
  std::uint64_t next = 1;
  if (counter.stored.value) {
    const std::uint64_t stored = *counter.stored.value;
    // The sequence must be able to hand out numbers and reserve further blocks
    // without wrapping around to numbers already used; restarting at small
    // numbers would repeat numbers already archived.
    if (stored > std::numeric_limits<std::uint64_t>::max() - 2 * kReserveStep - 1) {
      return fail(Error::InvalidData(counter.path.string() + " holds the reservation " +
                                     std::to_string(stored) +
                                     ", too close to the end of the GSN range to continue"));
    }
    next = stored + 1;
  }

  const std::uint64_t reserved = next + kReserveStep;
  HALDEN_CHECK(pitr::write_counter_file(counter, reserved, kWhat));
  const std::uint64_t threshold = pitr::env_segment_threshold();
  return std::shared_ptr<ArchiveSequencer>(
      new ArchiveSequencer(std::move(counter), next, reserved, threshold));
}

Result<GsnStamp> ArchiveSequencer::next() {
  const std::uint64_t n = next_.fetch_add(1, std::memory_order_acq_rel);
  while (n >= reserved_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(file_mu_);
    // Reserve a block past every number taken so far, so that the callers
    // already waiting here are covered by this one write.
    const std::uint64_t r = next_.load(std::memory_order_acquire) + kReserveStep;
    if (r > reserved_.load(std::memory_order_acquire)) {
      if (Status written = pitr::write_counter_file(counter_, r, kWhat); !written) {
        return fail(std::move(written).error());
      }
      reserved_.store(r, std::memory_order_release);
    }
  }
  return GsnStamp{n, pitr::now_micros()};
}

}  // namespace halden
