#include "engine/tx_ids.h"

#include <algorithm>
#include <limits>
#include <string>

namespace halden {

namespace {

constexpr const char* kWhat = "transaction id file";

}  // namespace

Result<std::unique_ptr<TxIdCounter>> TxIdCounter::open(const std::filesystem::path& db_dir,
                                                       std::uint64_t floor) {
  // Read only: the file is created and written by the first reservation. 1 to
  // 7 bytes are the first reservation's write, torn by a crash (tx_ids.h):
  // they hold no value, and the first reservation writes over them.
  pitr::CounterFile counter = HALDEN_TRY(pitr::open_counter_file(db_dir, kFileName, kWhat));
  const pitr::Reservation& stored = counter.stored;
  std::uint64_t next = std::max<std::uint64_t>(floor, 1);
  if (stored.value) next = std::max(next, *stored.value);
  if (next > std::numeric_limits<std::uint64_t>::max() - 2 * kReserveStep) {
    return fail(Error::InvalidData(counter.path.string() + " holds " + std::to_string(next) +
                                   ", too close to the end of the transaction id range"));
  }
  // Nothing of this open is reserved yet: the first id to be used writes.
  const bool stored_covers = stored.value && *stored.value >= next;
  return std::unique_ptr<TxIdCounter>(new TxIdCounter(std::move(counter), next, stored_covers));
}

Status TxIdCounter::keep_floor() {
  if (stored_covers_) return {};
  // A reservation from the first id on: the file then holds a value above
  // every id the commit log held. A reservation already made covers it.
  return reserve(start_);
}

Status TxIdCounter::reserve(std::uint64_t id) {
  if (id < reserved_.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> lock(file_mu_);
  if (id < reserved_.load(std::memory_order_acquire)) return {};
  // Past every id taken so far, so that the commits waiting here are covered
  // by this one write.
  const std::uint64_t r = std::max(id, next_.load(std::memory_order_acquire)) + kReserveStep;
  // A file that holds no value (missing, or 1 to 7 bytes of an earlier
  // version's torn first write) gets its base as a whole new file, its name
  // made durable with it: a power cut leaves it as it was or holding the
  // base, and a failure leaves the directory as it was.
  HALDEN_CHECK(pitr::write_counter_file(counter_, r, kWhat));
  reserved_.store(r, std::memory_order_release);
  return {};
}

}  // namespace halden
