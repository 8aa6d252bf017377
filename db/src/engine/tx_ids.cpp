#include "engine/tx_ids.h"

#include <fcntl.h>

#include <limits>
#include <string>

#include "engine/pitr.h"

namespace halden {

Result<std::unique_ptr<TxIdCounter>> TxIdCounter::open(const std::filesystem::path& db_dir,
                                                       std::uint64_t floor) {
  const std::filesystem::path path = db_dir / kFileName;
  fs::File file = HALDEN_TRY(fs::File::open(path, O_RDWR | O_CREAT, 0666));
  const std::uint64_t size = HALDEN_TRY(file.size());
  if (size > 0 && size < 8) {
    return fail(Error::InvalidData(path.string() + " is truncated (" + std::to_string(size) +
                                   " bytes); refusing to restart the transaction ids"));
  }
  std::uint64_t next = std::max<std::uint64_t>(floor, 1);
  if (size >= 8) {
    std::uint8_t buf[8];
    HALDEN_CHECK(file.pread_exact(buf, sizeof buf, 0));
    next = std::max(next, le::load<std::uint64_t>(buf));
  }
  if (next > std::numeric_limits<std::uint64_t>::max() - 2 * kReserveStep) {
    return fail(Error::InvalidData(path.string() + " holds " + std::to_string(next) +
                                   ", too close to the end of the transaction id range"));
  }
  const std::uint64_t reserved = next + kReserveStep;
  HALDEN_CHECK(pitr::write_reservation(file, reserved));
  // A new file's name must be durable too, or a power cut could drop it and
  // restart the ids below ids already logged.
  if (size == 0) HALDEN_CHECK(fs::sync_dir(db_dir));
  return std::unique_ptr<TxIdCounter>(new TxIdCounter(std::move(file), next, reserved));
}

Status TxIdCounter::reserve(std::uint64_t id) {
  if (id < reserved_.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> lock(file_mu_);
  if (id < reserved_.load(std::memory_order_acquire)) return {};
  // Past every id taken so far, so that the commits waiting here are covered
  // by this one write.
  const std::uint64_t r = std::max(id, next_.load(std::memory_order_acquire)) + kReserveStep;
  HALDEN_CHECK(pitr::write_reservation(file_, r));
  reserved_.store(r, std::memory_order_release);
  return {};
}

}  // namespace halden
