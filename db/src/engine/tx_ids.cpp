#include "engine/tx_ids.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "engine/pitr.h"

namespace halden {

Result<std::unique_ptr<TxIdCounter>> TxIdCounter::open(const std::filesystem::path& db_dir,
                                                       std::uint64_t floor) {
  // Read only: the file is created and written by the first reservation.
  const std::filesystem::path path = db_dir / kFileName;
  fs::File file;
  std::optional<std::uint64_t> stored;
  auto opened = fs::File::open(path, O_RDWR);
  if (opened) {
    file = std::move(*opened);
    // 1 to 7 bytes are the first reservation's write, torn by a crash
    // (tx_ids.h): they hold no value, and the first reservation writes over
    // them.
    if (HALDEN_TRY(file.size()) >= 8) {
      std::uint8_t buf[8];
      HALDEN_CHECK(file.pread_exact(buf, sizeof buf, 0));
      stored = le::load<std::uint64_t>(buf);
    }
  } else if (opened.error().io_kind() != IoKind::Os || opened.error().os_error() != ENOENT) {
    return fail(std::move(opened).error());
  }
  std::uint64_t next = std::max<std::uint64_t>(floor, 1);
  if (stored) next = std::max(next, *stored);
  if (next > std::numeric_limits<std::uint64_t>::max() - 2 * kReserveStep) {
    return fail(Error::InvalidData(path.string() + " holds " + std::to_string(next) +
                                   ", too close to the end of the transaction id range"));
  }
  // Nothing of this open is reserved yet: the first id to be used writes.
  const bool stored_covers = stored && *stored >= next;
  return std::unique_ptr<TxIdCounter>(
      new TxIdCounter(path, std::move(file), next, stored_covers, stored.has_value()));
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
  if (!file_.valid()) file_ = HALDEN_TRY(fs::File::open(path_, O_RDWR | O_CREAT, 0666));
  // Past every id taken so far, so that the commits waiting here are covered
  // by this one write.
  const std::uint64_t r = std::max(id, next_.load(std::memory_order_acquire)) + kReserveStep;
  HALDEN_CHECK(pitr::write_reservation(file_, r));
  // A file that held no value may be new: its name is made durable too,
  // else a power cut could drop it and restart the ids below those used.
  if (!name_durable_) {
    HALDEN_CHECK(fs::sync_dir(fs::parent_dir(path_)));
    name_durable_ = true;
  }
  reserved_.store(r, std::memory_order_release);
  return {};
}

}  // namespace halden
