#include "engine/tx_ids.h"

#include <algorithm>
#include <limits>
#include <string>

#include "blob/blob.h"

namespace halden {

namespace {

constexpr const char* kWhat = "transaction id file";

// Whether `db_dir` holds anything besides the counter file and its
// temporary file (a directory that cannot be listed counts as holding data).
bool holds_data(const std::filesystem::path& db_dir) {
  auto entries = blob::list_dir(db_dir);
  if (!entries) return true;
  const std::string temporary = fs::temp_sibling(TxIdCounter::kFileName).string();
  return std::ranges::any_of(*entries, [&](const blob::DirEntry& e) {
    return e.name != TxIdCounter::kFileName && e.name != temporary;
  });
}

}  // namespace

Result<std::unique_ptr<TxIdCounter>> TxIdCounter::open(const std::filesystem::path& db_dir,
                                                       std::uint64_t floor) {
  // Read only: the file is created and written by the first reservation.
  pitr::CounterFile counter = HALDEN_TRY(pitr::open_counter_file(db_dir, kFileName, kWhat));
  const pitr::Reservation& stored = counter.stored;
  // A file of fewer than 8 bytes beside the data of a database: ids may
  // have been handed out under it, and nothing else keeps the highest once
  // the commit log is emptied (tx_ids.h). In a folder that holds nothing
  // else, it is an earlier version's first write cut short by a crash, and
  // the first reservation writes over it.
  if (counter.file.valid() && !stored.value && holds_data(db_dir)) {
    const std::uint64_t size = HALDEN_TRY(counter.file.size());
    return fail(Error::InvalidData(
        counter.path.string() + " is truncated (" + std::to_string(size) +
        " bytes) in a folder that holds data; refusing to restart the transaction ids, which "
        "would repeat ids handed out before \xE2\x80\x94 restore the file, or delete it ONLY "
        "if no transaction has ever run in this folder"));
  }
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
