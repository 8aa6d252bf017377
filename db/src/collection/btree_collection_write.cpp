// BTreeCollection: insert, the unique checks and the expiry schedule (see
// btree_collection.h).
#include <chrono>
#include <cmath>
#include <limits>

#include "collection/btree_collection.h"
#include "collection/btree_collection_internal.h"
#include "storage/codec.h"

namespace halden {
namespace {

// Milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t now_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The lifetime in seconds that a "_ttl" number gives: a non-negative integer
// as is; any other number truncated toward zero and clamped to 0 ... 2^64 - 1
// (negative values and NaN give 0).
std::uint64_t ttl_seconds(const Json& v) {
  if (auto u = v.as_u64()) return *u;
  const double d = v.as_f64();
  if (!(d > 0)) return 0;  // negative, zero, NaN
  const double t = std::trunc(d);
  if (t >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

}  // namespace

// ---------------------------------------------------------------- unique checks

Status BTreeCollection::check_unique_constraints_with(const FieldIndexMap& indexes,
                                                      const Json& document,
                                                      std::optional<std::uint64_t> exclude) {
  for (const auto& [path, idx] : indexes) {
    if (!idx.unique()) continue;
    const Json* v = index::resolve_value_field(document, path);
    if (v == nullptr) continue;
    if (idx.check_unique(IndexValue::from_json(*v), exclude)) {
      return fail(Error::UniqueViolation(path));
    }
  }
  return {};
}

Status BTreeCollection::check_unique_constraints(const Json& document,
                                                 std::optional<std::uint64_t> exclude) const {
  std::shared_lock lock(field_mu_);
  return check_unique_constraints_with(field_indexes_, document, exclude);
}

bool BTreeCollection::has_unique_index_locked() const {
  for (const auto& [path, idx] : field_indexes_) {
    if (idx.unique()) return true;
  }
  return false;
}

// ---------------------------------------------------------------- insert

Status BTreeCollection::log_durably(const WalEntry& entry) {
  HALDEN_CHECK(wal_->append_entries_locked(std::span<const WalEntry>(&entry, 1), false));
  if (log_sync_off()) return {};
  // The log's group flush: concurrent inserters share one flush, and none
  // holds the log's file mutex while it runs.
  return wal_->sync_shared();
}

Result<std::uint64_t> BTreeCollection::insert(Json document) {
  if (!document.is_object()) return fail(Error::NotAnObject());
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_acq_rel);
  JsonObject& obj = document.as_object();
  obj.set("_id", Json(id));
  obj.set("_version", Json(1));

  Bytes encoded = HALDEN_TRY(codec::encode_doc(document));
  // The stored form (keys in stored order, numbers as stored) is what the
  // indexes and the cache receive, exactly as a later load would decode it.
  SharedDoc stored = make_shared_doc(HALDEN_TRY(codec::decode_doc(encoded)));
  document = Json();

  bool unique = false;
  {
    std::shared_lock lock(field_mu_);
    unique = has_unique_index_locked();
  }

  // The build gate, then the field-index lock (see WriteLocks).
  std::shared_lock gate(build_gate_, std::defer_lock);
  std::unique_lock field_lock(field_mu_, std::defer_lock);
  if (unique) {
    gate.lock();
    field_lock.lock();
    HALDEN_CHECK(check_unique_locked(*stored, {}));
    if (wal_) HALDEN_CHECK(log_durably(WalEntry::insert(id, 0, encoded)));
  } else {
    if (wal_) HALDEN_CHECK(log_durably(WalEntry::insert(id, 0, encoded)));
    if (after_log_for_tests_) after_log_for_tests_();
    gate.lock();
    field_lock.lock();
    // A unique index may have been created since the first look.
    if (has_unique_index_locked()) {
      if (auto checked = check_unique_locked(*stored, {}); !checked) {
        undo_logged_insert(id);
        return fail(std::move(checked).error());
      }
    }
  }

  // The store first: in disk-first mode its append can fail, and then the
  // logged insert is undone so that the refused document never comes back.
  // The replaced value is not wanted (no copy of it is made).
  if (auto r = storage_->insert(id, std::move(encoded), /*want_old=*/false); !r) {
    undo_logged_insert(id);
    return fail(std::move(r).error());
  }
  apply_insert_indexes_locked(id, stored);
  field_lock.unlock();
  return id;
}

void BTreeCollection::undo_logged_insert(std::uint64_t id) {
  if (!wal_) return;
  if (Status st = log_durably(WalEntry::remove(id, 0)); !st) {
    wal_->refuse_appends("a refused insert could not be undone", st.error());
  }
}

void BTreeCollection::apply_insert_indexes_locked(std::uint64_t id, const SharedDoc& doc) {
  apply_to_indexes(id, nullptr, doc.get(), HeldLocks::FieldOnly);
  schedule_expiry(id, *doc);
  doc_cache_.put(id, doc);
  dirty_.store(true, std::memory_order_release);
}

void BTreeCollection::schedule_expiry(std::uint64_t id, const Json& doc) {
  const Json* ttl = doc.get("_ttl");
  if (ttl == nullptr || !ttl->is_number()) return;
  const std::uint64_t expiry = now_millis() + ttl_seconds(*ttl) * 1000;  // wraps
  std::lock_guard lock(schedule_mu_);
  expiry_schedule_[expiry].push_back(id);
}

}  // namespace halden
