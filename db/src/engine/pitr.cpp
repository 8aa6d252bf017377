#include "engine/pitr.h"

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/bytes.h"
#include "base/text_scan.h"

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

Status write_reservation(const fs::File& file, std::uint64_t value) {
  std::uint8_t buf[8];
  le::store<std::uint64_t>(buf, value);
  HALDEN_CHECK(file.pwrite_all(ByteView(buf, sizeof buf), 0));
  // fdatasync is enough: the file never changes size after its first write,
  // so its data is all that must reach the disk.
  return file.fdatasync();
}

Result<CounterFile> open_counter_file(const std::filesystem::path& db_dir, const char* name,
                                      std::string_view refusal) {
  CounterFile counter{db_dir / name, fs::File(), std::nullopt};
  counter.file = HALDEN_TRY(fs::File::open(counter.path, O_RDWR | O_CREAT, 0666));
  const std::uint64_t size = HALDEN_TRY(counter.file.size());
  if (size > 0 && size < 8) {
    return fail(Error::InvalidData(counter.path.string() + " is truncated (" +
                                   std::to_string(size) + " bytes); " + std::string(refusal)));
  }
  if (size >= 8) {
    std::uint8_t buf[8];
    HALDEN_CHECK(counter.file.pread_exact(buf, sizeof buf, 0));
    counter.stored = le::load<std::uint64_t>(buf);
  }
  return counter;
}

Status start_counter_file(const CounterFile& counter, std::uint64_t value) {
  HALDEN_CHECK(write_reservation(counter.file, value));
  if (!counter.stored) HALDEN_CHECK(fs::sync_dir(fs::parent_dir(counter.path)));
  return {};
}

}  // namespace pitr

Result<std::shared_ptr<ArchiveSequencer>> ArchiveSequencer::open(
    const std::filesystem::path& db_dir) {
  pitr::CounterFile counter = HALDEN_TRY(pitr::open_counter_file(
      db_dir, kFileName,
      "refusing to restart the GSN sequence \xE2\x80\x94 restore the file or "
      "delete it ONLY if no archive segments exist"));
  std::uint64_t next = 1;
  if (counter.stored) {
    const std::uint64_t stored = *counter.stored;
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
  HALDEN_CHECK(pitr::start_counter_file(counter, reserved));
  const std::uint64_t threshold = pitr::env_segment_threshold();
  return std::shared_ptr<ArchiveSequencer>(
      new ArchiveSequencer(std::move(counter.file), next, reserved, threshold));
}

Result<GsnStamp> ArchiveSequencer::next() {
  const std::uint64_t n = next_.fetch_add(1, std::memory_order_acq_rel);
  while (n >= reserved_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(file_mu_);
    // Reserve a block past every number taken so far, so that the callers
    // already waiting here are covered by this one write.
    const std::uint64_t r = next_.load(std::memory_order_acquire) + kReserveStep;
    if (r > reserved_.load(std::memory_order_acquire)) {
      HALDEN_CHECK(pitr::write_reservation(file_, r));
      reserved_.store(r, std::memory_order_release);
    }
  }
  return GsnStamp{n, pitr::now_micros()};
}

}  // namespace halden
