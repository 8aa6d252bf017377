#include "engine/tx_ids.h"

#include <algorithm>
#include <limits>
#include <string>

#include "engine/pitr.h"

namespace halden {

Result<std::unique_ptr<TxIdCounter>> TxIdCounter::open(const std::filesystem::path& db_dir,
                                                       std::uint64_t floor) {
  // 1 to 7 bytes are the first reservation's write, torn by a crash (tx_ids.h):
  // cut back to empty, the file then starts as a new one.
  pitr::CounterFile counter =
      HALDEN_TRY(pitr::open_counter_file(db_dir, kFileName, std::nullopt));
  std::uint64_t next = std::max<std::uint64_t>(floor, 1);
  if (counter.stored) next = std::max(next, *counter.stored);
  if (next > std::numeric_limits<std::uint64_t>::max() - 2 * kReserveStep) {
    return fail(Error::InvalidData(counter.path.string() + " holds " + std::to_string(next) +
                                   ", too close to the end of the transaction id range"));
  }
  const std::uint64_t reserved = next + kReserveStep;
  HALDEN_CHECK(pitr::start_counter_file(counter, reserved));
  return std::unique_ptr<TxIdCounter>(new TxIdCounter(std::move(counter.file), next, reserved));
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
