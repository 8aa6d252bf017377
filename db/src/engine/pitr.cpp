#include "engine/pitr.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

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

}  // namespace

Result<Reservation> read_reservation(const fs::File& file) {
  std::uint8_t buf[kBaseBytes + 2 * kSlotBytes];
  // Fewer bytes only at the end of the file.
  const std::size_t have = HALDEN_TRY(file.pread(buf, sizeof buf, 0));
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
  // Until the rename, a failure is the temporary file's (made, written or
  // flushed): it is the file named. The rewrite replaces the name itself and
  // never follows a link, at the temporary file or at the name.
  bool renaming = false;
  Status written = fs::write_file_durable(path, ByteView(base, sizeof base), [&]() -> Status {
    renaming = true;
    return {};
  });
  if (!written) {
    return fail(fs::file_error(writing, renaming ? path : fs::temp_sibling(path),
                               std::move(written).error()));
  }
  // The name now leads to the new file; a descriptor of the one it replaced
  // would write into nothing.
  auto reopened = HALDEN_TRY(fs::open_existing(path, fs::Access::Write, writing));
  if (!reopened) return fail(fs::file_error(writing, path, Error::Io(ENOENT)));
  file = std::move(*reopened);
  held.value = value;
  held.slot = -1;
  return {};
}

Result<CounterFile> open_counter_file(const std::filesystem::path& db_dir, const char* name,
                                      std::string_view what) {
  CounterFile counter{db_dir / name, fs::File(), Reservation{}};
  const std::string reading = "cannot read the " + std::string(what);
  // Written in place once it holds a value: through the door for a file
  // written in place, which refuses a link (whatever it leads to), a named
  // pipe, a device or a folder, naming it.
  auto opened = HALDEN_TRY(fs::open_existing(counter.path, fs::Access::Write, reading));
  if (!opened) return counter;
  counter.file = std::move(*opened);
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

// What shows that numbers of this database were handed out, when anything
// does: a sealed log segment in the database directory (kept there after it
// is archived), an active log holding a record that carries a number, or a
// segment in the archive. The archive counts when it is the database's own
// ("_archive" in its directory) or when `any_archive`: one named by
// HALDEN_ARCHIVE_DIR may be shared with other databases, whose numbers are
// their own. A directory that cannot be listed counts as holding some.
Result<std::optional<std::string>> numbers_held(const std::filesystem::path& db_dir,
                                                bool any_archive) {
  auto entries = blob::list_dir(db_dir);
  if (!entries) {
    return std::optional<std::string>("the folder " + db_dir.string() + " cannot be listed");
  }
  std::vector<std::filesystem::path> logs;
  for (const blob::DirEntry& e : *entries) {
    const std::string name = text_scan::utf8_lossy(e.name);
    if (const auto segment = Wal::parse_sealed_segment_name(name); segment && segment->number) {
      return std::optional<std::string>("the sealed log segment " + (db_dir / e.name).string() +
                                        " exists");
    }
    if (name.ends_with(".wal") && !e.is_dir) logs.push_back(db_dir / e.name);
  }
  const std::filesystem::path archive = archive::archive_dir_for(db_dir);
  if (any_archive || archive == db_dir / "_archive") {
    const std::filesystem::path segments = archive / archive::kSegmentsDir;
    auto archived = blob::list_dir(segments);
    if (!archived) {
      const Error& e = archived.error();
      if (e.io_kind() != IoKind::Os || e.os_error() != ENOENT) {
        return std::optional<std::string>("the archive folder " + segments.string() +
                                          " cannot be listed");
      }
    } else if (!archived->empty()) {
      return std::optional<std::string>("archive segments exist in " + segments.string());
    }
  }
  // The logs' records are read (not decoded) only here, when the file is
  // lost: a log written with archiving off carries no numbers.
  for (const std::filesystem::path& log : logs) {
    std::error_code ec;
    if (std::filesystem::file_size(log, ec) <= wal::kHeaderBytes || ec) continue;
    const auto bytes = HALDEN_TRY(fs::read_existing(log, wal::kReadingLog));
    if (!bytes || bytes->size() <= wal::kHeaderBytes) continue;
    auto records = Wal::scan_bytes(*bytes, nullptr);
    if (!records) continue;
    for (const WalRecord& r : *records) {
      if (r.gsn != 0) {
        return std::optional<std::string>("the log " + log.string() + " holds numbered records");
      }
    }
  }
  return std::optional<std::string>();
}

}  // namespace

Result<std::shared_ptr<ArchiveSequencer>> ArchiveSequencer::open(
    const std::filesystem::path& db_dir) {
  pitr::CounterFile counter = HALDEN_TRY(pitr::open_counter_file(db_dir, kFileName, kWhat));
  // A file that holds no value: missing (a database's first open with
  // archiving on), or of fewer than 8 bytes (an earlier version's first
  // write cut short, before any number was handed out). Numbers held by
  // the database's segments or logs were handed out all the same, under a
  // file since removed or damaged: starting again would repeat them.
  if (!counter.stored.value) {
    const bool exists = counter.file.valid();
    if (auto held = HALDEN_TRY(numbers_held(db_dir, exists))) {
      if (!exists) {
        return fail(Error::InvalidData(
            counter.path.string() + " is missing while " + *held +
            "; refusing to restart the GSN sequence, which would repeat numbers handed out "
            "before \xE2\x80\x94 restore the file from a copy of this folder (the folder "
            "opens with archiving off)"));
      }
      const std::uint64_t size = HALDEN_TRY(counter.file.size());
      return fail(Error::InvalidData(
          counter.path.string() + " is truncated (" + std::to_string(size) + " bytes) while " +
          *held +
          "; refusing to restart the GSN sequence \xE2\x80\x94 restore the file, or delete it "
          "ONLY if no segment or log holds numbers of this database"));
    }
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
