// BTreeCollection: update and delete, and the write steps they share with the
// transactional apply (see btree_collection.h).
//
// ---- update (query Q, update U, limit) ----
// 1. U must be an object with at least one operator (before Q is parsed).
// 2. Candidates under shared locks (`select_candidates`): a top-level equality
//    on "_id" selects the document stored under that id alone (every stored
//    document carries its record id as "_id"); otherwise, with a limit the
//    planner's streamed ids (each loaded and, unless the indexes decide the
//    query, matched); otherwise the planner's id set in ascending order, each
//    read and matched; otherwise every document in ascending id order. At
//    most `limit` ids; a limit of 0 selects nothing.
// 3. The write-once check of the candidates: the first locked id refuses the
//    whole call (`Error::WormLocked`).
// 4. Under `WriteLocks` (the build gate shared, the four index locks
//    exclusive), each candidate is read again from the store, decoded and
//    matched again (gone or no longer matching: passed over); U is applied to
//    a copy; a copy whose "_id" is no longer the old one refuses the call
//    (`Error::InvalidQuery` "update cannot change '_id'": the record id stays
//    the document's "_id", which the disk-first record file reads back as the
//    record's id at open); "_version" becomes the old document's "_version" + 1 (1 when it
//    is not an unsigned integer), in place or appended, whatever U did to it;
//    the result is encoded.
// 5. The unique check of each new document: the unique indexes as they stand
//    (its own id excluded), the values held by prepared transactional writes,
//    and a per-call table of (field, value) -> id, so that two documents of
//    one call never take one value.
// 6. One log batch of Update entries, flushed (unless sync is off).
// 7. The store, every index and the caches, in candidate order.
// Every refusal comes before step 6 and changes nothing.
//
// ---- delete (query Q, limit) ----
// Candidates and write-once check as for update; then, under `WriteLocks`,
// each candidate is read again and matched again (gone or no longer
// matching: passed over), the Delete entries are logged and flushed, and the
// documents as read there leave the store, the indexes and the caches. So an
// update racing a delete is ordered the same way in the log and in memory, and
// the index removals use exactly what the store held. After more than 100
// removals every field index drops its emptied entries.
//
// ---- a store write that fails after the log flush ----
// Only a disk-first store can refuse a write (its record file append or
// deletion mark). The call then undoes the whole batch: it logs entries that
// put back every document as it was (flushed), puts the already changed ones
// back into the store and the indexes, and returns the store's error, so that
// a call reported as failed never comes back at the next open. When the undo
// itself cannot be written or applied, the log refuses every further append
// until the collection is reopened (as after a failed flush), and the open
// replays whatever the log holds.
#include <chrono>
#include <cmath>
#include <limits>

#include "collection/btree_collection_internal.h"
#include "collection/update.h"
#include "storage/codec.h"

namespace halden {

// ---------------------------------------------------------------- shared steps

namespace btree_collection {

Result<StoredForm> stored_form(Json document, std::span<const JsonMember> set) {
  StoredForm out;
  out.bytes = HALDEN_TRY(codec::encode_doc_in_place(document, set));
  out.doc = make_shared_doc(std::move(document));
  return out;
}

std::uint64_t now_micros() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::optional<std::uint64_t> version_of(const Json& document) {
  const Json* v = document.get("_version");
  if (v == nullptr || !v->is_number() || !v->is_integer()) return std::nullopt;
  return v->as_u64();
}

Status check_update_document(const Json& update) {
  if (!update.is_object()) return fail(Error::InvalidQuery("update must be an object"));
  if (update.as_object().empty()) {
    return fail(Error::InvalidQuery("update must contain at least one operator"));
  }
  return {};
}

Status check_id_kept(const Json& before, const Json& after) {
  const Json* a = before.get("_id");
  const Json* b = after.get("_id");
  if (a == nullptr && b == nullptr) return {};
  if (a != nullptr && b != nullptr && *a == *b) return {};
  return fail(Error::InvalidQuery("update cannot change '_id'"));
}


}  // namespace btree_collection

using btree_collection::StoredForm;

Result<std::vector<std::uint64_t>> BTreeCollection::select_candidates(
    const Query& q, std::optional<std::uint64_t> limit) const {
  std::vector<std::uint64_t> ids;
  if (limit && *limit == 0) return ids;
  if (const std::optional<std::uint64_t> id = query::id_equality(q)) {
    SharedDoc doc = HALDEN_TRY(load_doc_arc(*id));
    if (doc && query::matches_value(q, *doc)) ids.push_back(*id);
    return ids;
  }
  const std::uint64_t max = limit.value_or(std::numeric_limits<std::uint64_t>::max());
  std::shared_lock field_lock(field_mu_);

  if (limit) {
    const bool decided = query::is_fully_indexed(q, field_indexes_);
    std::optional<Error> unread;
    const std::uint8_t walked =
        query::execute_indexed_lazy(q, field_indexes_, [&](std::uint64_t id) {
          Result<SharedDoc> doc = load_doc_arc(id);
          if (!doc) {
            unread = std::move(doc).error();
            return false;
          }
          if (*doc && (decided || query::matches_value(q, **doc)) && storage_->contains_key(id)) {
            ids.push_back(id);
          }
          return ids.size() < max;
        });
    if (unread) return fail(std::move(*unread));
    if (walked != query::kLazyNotApplicable) return ids;
  }

  std::optional<OrderedIds> set;
  {
    std::shared_lock composite_lock(composite_mu_);
    set = query::execute_indexed(q, field_indexes_);
  }
  if (set) {
    for (std::uint64_t id : *set) {
      if (!storage_->contains_key(id)) continue;
      SharedDoc doc = HALDEN_TRY(load_doc_arc(id));
      if (!doc || !query::matches_value(q, *doc)) continue;
      ids.push_back(id);
      if (ids.size() >= max) break;
    }
    return ids;
  }
  field_lock.unlock();

  HALDEN_CHECK(for_each_doc_arc_while([&](std::uint64_t id, const SharedDoc& doc) -> Result<bool> {
    if (query::matches_value(q, *doc)) ids.push_back(id);
    return ids.size() < max;
  }));
  return ids;
}

Status BTreeCollection::check_worm(std::span<const std::uint64_t> ids) const {
  if (!worm_) return {};
  const std::uint64_t now = btree_collection::now_micros();
  for (std::uint64_t id : ids) {
    if (worm_->is_locked(id, now)) {
      return fail(Error::WormLocked(name_, id, worm_->locked_until(id).value_or(0), now));
    }
  }
  return {};
}

Result<std::vector<std::uint64_t>> BTreeCollection::writable_candidates(
    const Query& q, std::optional<std::uint64_t> limit) const {
  std::vector<std::uint64_t> ids = HALDEN_TRY(select_candidates(q, limit));
  HALDEN_CHECK(check_worm(ids));
  return ids;
}

Result<std::shared_ptr<const void>> BTreeCollection::check_unique_locked(const Json& document,
                                                                         const UniqueCheck& how) {
  HALDEN_CHECK(check_unique_constraints_with(field_indexes_, document, how.id));
  const bool held = !holds_->empty();
  if (!held && how.call == nullptr && !how.hold_for_tx) return std::shared_ptr<const void>();
  UniqueHolds::Values values;  // (path, value) for each unique index, in map order
  for (const auto& [path, idx] : field_indexes_) {
    if (!idx.unique()) continue;
    if (const Json* v = index::resolve_value_field(document, path)) {
      values.emplace_back(path, IndexValue::from_json(*v));
    }
  }
  if (held) {
    for (const auto& [path, value] : values) {
      if (holds_->conflicts(path, value, how.id)) return fail(Error::UniqueViolation(path));
    }
  }
  if (how.call != nullptr) {
    for (const auto& [path, value] : values) {
      if (!how.call->take(path, value, *how.id)) return fail(Error::UniqueViolation(path));
    }
  }
  if (!how.hold_for_tx || values.empty()) return std::shared_ptr<const void>();
  return holds_->hold(*how.hold_for_tx, *how.id, std::move(values));
}

Status BTreeCollection::log_batch_durably(std::span<const WalEntry> entries) {
  HALDEN_CHECK(wal_->append_entries_locked(entries, false));
  if (log_sync_off()) return {};
  return wal_->sync_shared();
}

Status BTreeCollection::apply_change_locked(std::uint64_t id, const Json* old,
                                            const SharedDoc& fresh, Bytes bytes) {
  // The store's old value is not wanted (no copy of it is made).
  if (fresh) {
    if (auto r = storage_->insert(id, std::move(bytes), /*want_old=*/false); !r) {
      return fail(std::move(r).error());
    }
  } else {
    if (auto r = storage_->remove(id, /*want_old=*/false); !r) return fail(std::move(r).error());
  }
  apply_to_indexes_locked(id, old, fresh);
  return {};
}

void BTreeCollection::apply_to_indexes_locked(std::uint64_t id, const Json* old,
                                              const SharedDoc& fresh) {
  apply_to_indexes(id, old, fresh.get(), HeldLocks::All);
  bytes_cache_.remove(id);
  if (fresh) {
    doc_cache_.put(id, fresh);
  } else {
    doc_cache_.remove(id);
  }
}

// ---------------------------------------------------------------- update and delete

namespace {

// The candidates read again from the store (`WriteLocks` held): `fn` (id,
// decoded document, stored bytes) for each one still stored that still
// matches; a record that does not decode ends the walk with its error.
template <class Fn>
Status for_each_still_matching(const BTreeStorage& store, const Query& q,
                               std::span<const std::uint64_t> ids, Fn&& fn) {
  for (std::uint64_t id : ids) {
    std::optional<Bytes> bytes = HALDEN_TRY(store.get(id));
    if (!bytes) continue;  // deleted meanwhile
    Json old = HALDEN_TRY(codec::decode_doc(*bytes));
    if (!query::matches_value(q, old)) continue;  // changed meanwhile
    HALDEN_CHECK(fn(id, std::move(old), std::move(*bytes)));
  }
  return {};
}

// The log entries of a single-call batch: Update for a new document,
// Delete for a removal.
template <class Batch>
std::vector<WalEntry> log_entries(const Batch& batch) {
  std::vector<WalEntry> entries;
  entries.reserve(batch.size());
  for (const auto& w : batch) {
    entries.push_back(w.fresh ? WalEntry::update(w.id, 0, w.new_bytes) : WalEntry::remove(w.id, 0));
  }
  return entries;
}

}  // namespace

Result<std::vector<std::uint64_t>> BTreeCollection::apply_batch_locked(
    std::span<BatchWrite> batch) {
  std::vector<std::uint64_t> ids;
  ids.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    BatchWrite& w = batch[i];
    Bytes bytes = w.fresh ? std::move(w.new_bytes) : Bytes();
    if (Status st = apply_change_locked(w.id, w.old_doc.get(), w.fresh, std::move(bytes)); !st) {
      undo_batch_locked(batch, i);
      if (!ids.empty()) dirty_.store(true, std::memory_order_release);
      return fail(std::move(st).error());
    }
    ids.push_back(w.id);
  }
  dirty_.store(true, std::memory_order_release);
  return ids;
}

void BTreeCollection::undo_batch_locked(std::span<BatchWrite> batch, std::size_t applied) {
  const char* const what = "a failed write could not be undone";
  if (wal_) {
    std::vector<WalEntry> entries;
    entries.reserve(batch.size());
    for (const BatchWrite& w : batch) entries.push_back(WalEntry::update(w.id, 0, w.old_bytes));
    if (Status st = log_batch_durably(entries); !st) {
      wal_->refuse_appends(what, st.error());
      return;
    }
  }
  for (std::size_t i = applied; i-- > 0;) {
    const BatchWrite& w = batch[i];
    if (Status st = apply_change_locked(w.id, w.fresh.get(), w.old_doc, w.old_bytes); !st) {
      if (wal_) wal_->refuse_appends(what, st.error());
      return;
    }
  }
}

Result<std::vector<std::uint64_t>> BTreeCollection::update(const Json& query, const Json& update,
                                                           std::optional<std::uint64_t> limit) {
  HALDEN_CHECK(btree_collection::check_update_document(update));
  const Query q = HALDEN_TRY(query::parse_query(query));
  std::vector<std::uint64_t> ids = HALDEN_TRY(writable_candidates(q, limit));
  if (ids.empty()) return ids;

  WriteLocks locks(*this);
  std::vector<BatchWrite> batch;
  auto prepare = [&](std::uint64_t id, Json old, Bytes bytes) -> Status {
    if (!old.is_object()) return {};
    Json fresh = old;
    HALDEN_CHECK(update::apply_update(fresh, update));
    HALDEN_CHECK(btree_collection::check_id_kept(old, fresh));
    const std::optional<std::uint64_t> version = btree_collection::version_of(old);
    fresh.as_object().set("_version", Json(version ? *version + 1 : 1));
    StoredForm stored = HALDEN_TRY(btree_collection::stored_form(std::move(fresh)));
    batch.push_back({id, make_shared_doc(std::move(old)), std::move(bytes),
                     std::move(stored.doc), std::move(stored.bytes)});
    return {};
  };
  HALDEN_CHECK(for_each_still_matching(*storage_, q, ids, prepare));
  ids.clear();
  if (batch.empty()) return ids;

  if (has_unique_index_locked()) {
    CallUniqueTable table;
    for (const BatchWrite& w : batch) {
      HALDEN_CHECK(check_unique_locked(*w.fresh, {.id = w.id, .call = &table}));
    }
  }

  if (wal_) {
    HALDEN_CHECK(log_batch_durably(log_entries(batch)));
  }
  return apply_batch_locked(batch);
}

Result<std::vector<std::uint64_t>> BTreeCollection::remove(const Json& query,
                                                           std::optional<std::uint64_t> limit) {
  const Query q = HALDEN_TRY(query::parse_query(query));
  std::vector<std::uint64_t> ids = HALDEN_TRY(writable_candidates(q, limit));
  if (ids.empty()) return ids;

  WriteLocks locks(*this);
  std::vector<BatchWrite> batch;
  auto take = [&](std::uint64_t id, Json old, Bytes bytes) -> Status {
    batch.push_back(
        {id, make_shared_doc(std::move(old)), std::move(bytes), nullptr, {}});
    return {};
  };
  HALDEN_CHECK(for_each_still_matching(*storage_, q, ids, take));
  ids.clear();
  if (batch.empty()) return ids;

  if (wal_) {
    HALDEN_CHECK(log_batch_durably(log_entries(batch)));
  }
  ids = HALDEN_TRY(apply_batch_locked(batch));
  if (ids.size() > 100) {
    for (auto& [path, idx] : field_indexes_) idx.drop_empty_entries();
  }
  return ids;
}

}  // namespace halden
