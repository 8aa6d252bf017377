// BTreeCollection: the transactional prepare and apply (see btree_collection.h
// and prepared_mutation.h).
//
// The database handle's commit holds its commit lock exclusively around every
// call here, so no two commits prepare or apply at once, and single-call
// updates and deletes (which hold it shared) wait; single-call inserts and
// index builds are the only writers that can run between a commit's prepare
// and its apply. Unique index builds hold the lock shared as well (the
// database handle's `create_field_index`), so that a prepare's unique check
// still holds at its apply.
//
// ---- prepare_tx_insert (document D, transaction T, id I) ----
// D must be an object (`Error::NotAnObject`); without I the next id is taken;
// "_id" = I and "_version" = 1 (in place or appended); the encoding; the
// unique check of the stored form. Log entry Insert (I, T, bytes). D may
// share its containers with the caller's document (`Json::share`): the
// caller's never changes.
//
// ---- prepare_tx_update (query Q, update U, transaction T, pending P) ----
// U as for the single-call update; Q parsed. Under the field-index and
// composite-index locks (shared): the planner's candidate ids ascending (the
// one id of a top-level equality on "_id" without it), each
// read (gone or undecodable: passed over) and replaced by P's document of the
// id when P holds one; without candidates every stored document in ascending
// id order (collected with no lock held, then worked on under the locks);
// then the documents of P no candidate covered, in P's order. Each document
// that matches Q: the write-once check, U applied to a copy (a changed "_id"
// is refused, as in the single-call update), "_version" = the
// copy's "_version" after U + 1 (wrapping; 1 when not an unsigned integer),
// the unique check (own id excluded), P updated, the encoding. Log entry
// Update (id, T, bytes).
//
// ---- prepare_tx_delete (query Q, transaction T) ----
// The candidates as above, without P (a document inserted earlier in the
// same commit is not a candidate); each stored document that matches Q
// passes the write-once check and gives a Delete (id, T).
//
// ---- the unique check of a prepare ----
// Against the unique indexes as they stand (the document's own id excluded)
// and against the values that the commit's earlier prepared writes, and any
// other prepared write not yet dropped, hold (`UniqueHolds`): two documents of
// one commit never take one value. The prepare then holds the document's
// unique values itself until its mutation is dropped. Check and hold happen
// under the field-index lock (shared), and every single-call insert checks the
// indexes and the holds under that lock (exclusive) and applies before
// releasing it, so an insert can neither take a value a prepared write holds
// nor slip a value in between a prepare's check and its apply.
//
// ---- apply_prepared ----
// Under `WriteLocks`, in order: each run of inserts and updates goes to the
// store at once (which takes the mutations' stored bytes; a disk-first store
// appends the run in one write), then each of its mutations to every index
// and the caches; each delete on its own, its records (disk-first) left to
// be marked deleted by the next persist (`remove_marked_at_persist`), which
// comes only once no commit is in flight. It reports nothing. A disk-first
// store that refuses a write makes the log refuse every further append until
// the collection is reopened (`Wal::refuse_appends`): the commit's flush then
// fails, so the commit is not recorded and nothing is acknowledged on top of
// a store that lacks one of its writes; the refused run is passed over, its
// indexes untouched.
#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "collection/btree_collection_internal.h"
#include "collection/update.h"
#include "storage/codec.h"

namespace halden {

// ---------------------------------------------------------------- unique holds

bool BTreeCollection::UniqueHolds::conflicts(const std::string& field, const IndexValue& value,
                                             std::optional<std::uint64_t> exclude) const {
  std::lock_guard lock(mu_);
  auto f = by_value_.find(field);
  if (f == by_value_.end()) return false;
  auto [first, last] = f->second.equal_range(value);
  for (auto it = first; it != last; ++it) {
    if (!exclude || it->second != *exclude) return true;
  }
  return false;
}

void BTreeCollection::UniqueHolds::drop_locked(std::uint64_t id, const Values& values) {
  for (const auto& [field, value] : values) {
    auto f = by_value_.find(field);
    if (f == by_value_.end()) continue;
    auto [first, last] = f->second.equal_range(value);
    for (auto it = first; it != last; ++it) {
      if (it->second == id) {
        f->second.erase(it);
        break;
      }
    }
    if (f->second.empty()) by_value_.erase(f);
  }
}

std::shared_ptr<const void> BTreeCollection::UniqueHolds::hold(std::uint64_t tx, std::uint64_t id,
                                                               Values values) {
  class Token {
   public:
    Token(std::shared_ptr<UniqueHolds> holds, std::uint64_t tx, std::uint64_t id,
          std::uint64_t generation)
        : holds_(std::move(holds)), tx_(tx), id_(id), generation_(generation) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { holds_->release(tx_, id_, generation_); }

   private:
    std::shared_ptr<UniqueHolds> holds_;
    std::uint64_t tx_, id_, generation_;
  };
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = by_write_.try_emplace({tx, id});
    if (!inserted) drop_locked(id, it->second.values);  // the same write prepared again
    for (const auto& [field, value] : values) by_value_[field].emplace(value, id);
    it->second.values = std::move(values);
    it->second.generation = generation = next_generation_++;
    held_.store(by_write_.size(), std::memory_order_release);
  }
  return std::make_shared<const Token>(shared_from_this(), tx, id, generation);
}

void BTreeCollection::UniqueHolds::release(std::uint64_t tx, std::uint64_t id,
                                           std::uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = by_write_.find({tx, id});
  // A later prepare of the same write replaced this hold: it releases.
  if (it == by_write_.end() || it->second.generation != generation) return;
  drop_locked(id, it->second.values);
  by_write_.erase(it);
  held_.store(by_write_.size(), std::memory_order_release);
}

// ---------------------------------------------------------------- prepares

namespace {

// The planner's id set, or the one id that a top-level equality on "_id"
// names (field and composite index locks held shared).
std::optional<OrderedIds> candidate_set(const Query& q, const FieldIndexMap& indexes) {
  if (const std::optional<std::uint64_t> id = query::id_equality(q)) {
    return OrderedIds{*id};
  }
  return query::execute_indexed(q, indexes);
}

}  // namespace

Result<EncodedInsert> BTreeCollection::encode_tx_insert(Json document, std::uint64_t id) {
  if (!document.is_object()) return fail(Error::NotAnObject());
  // "_id" and "_version" are set as the stored form is built: a document that
  // shares its object with the caller's is copied once, straight in stored
  // order, its members still shared (only the containers the stored form
  // reorders are copied).
  const JsonMember stamp[] = {{"_id", Json(id)}, {"_version", Json(1)}};
  btree_collection::StoredForm stored =
      HALDEN_TRY(btree_collection::stored_form(std::move(document), stamp));
  return EncodedInsert{std::move(stored.bytes), std::move(stored.doc)};
}

bool BTreeCollection::prepares_stored_payloads() const {
  return storage_->prepares_records();
}

void BTreeCollection::prepare_stored_payloads(std::span<PreparedMutation> mutations) const {
  std::atomic<bool> failed{false};
  scan_pool::run_in_runs(mutations.size(), 16, 2, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
      PreparedMutation& m = mutations[i];
      if (m.is_delete) continue;
      Result<Bytes> stored = storage_->prepare_record(m.log_entry.doc);
      if (!stored) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      m.stored_payload = std::move(*stored);
    }
  });
  if (failed.load()) {
    for (PreparedMutation& m : mutations) m.stored_payload = Bytes();
  }
}

Result<PreparedMutation> BTreeCollection::prepare_tx_insert(Json document, std::uint64_t tx_id,
                                                            std::optional<std::uint64_t> id) {
  if (!document.is_object()) return fail(Error::NotAnObject());
  const std::uint64_t doc_id = id ? *id : take_next_id();
  return prepare_tx_insert(HALDEN_TRY(encode_tx_insert(std::move(document), doc_id)), tx_id,
                           doc_id);
}

Result<PreparedMutation> BTreeCollection::prepare_tx_insert(EncodedInsert encoded,
                                                            std::uint64_t tx_id,
                                                            std::uint64_t id) {
  std::shared_ptr<const void> hold;
  {
    std::shared_lock lock(field_mu_);
    hold = HALDEN_TRY(check_unique_locked(*encoded.document, {.id = id, .hold_for_tx = tx_id}));
  }
  PreparedMutation m;
  m.log_entry = WalEntry::insert(id, tx_id, std::move(encoded.bytes));
  m.new_document = std::move(encoded.document);
  m.id = id;
  m.unique_hold = std::move(hold);
  return m;
}

Result<std::vector<PreparedMutation>> BTreeCollection::prepare_tx_update(const Json& query,
                                                                         const Json& update,
                                                                         std::uint64_t tx_id,
                                                                         PendingDocs& pending) {
  HALDEN_CHECK(btree_collection::check_update_document(update));
  const Query q = HALDEN_TRY(query::parse_query(query));
  std::vector<PreparedMutation> out;
  std::unordered_set<std::uint64_t> seen;
  const std::uint64_t now = btree_collection::now_micros();

  // One document to work on: its id and the document (P's or the stored one).
  auto work = [&](std::uint64_t id, const SharedDoc& doc) -> Status {
    if (!query::matches_value(q, *doc)) return {};
    if (worm_ && worm_->is_locked(id, now)) {
      return fail(Error::WormLocked(name_, id, worm_->locked_until(id).value_or(0), now));
    }
    Json fresh = *doc;  // the write's one copy: the update works on it
    HALDEN_CHECK(update::apply_update(fresh, update));
    HALDEN_CHECK(btree_collection::check_id_kept(*doc, fresh));
    if (!fresh.is_object()) return fail(Error::NotAnObject());
    const std::optional<std::uint64_t> version = btree_collection::version_of(fresh);
    fresh.as_object().set("_version", Json(version ? *version + 1 : 1));
    std::shared_ptr<const void> hold =
        HALDEN_TRY(check_unique_locked(fresh, {.id = id, .hold_for_tx = tx_id}));
    btree_collection::StoredForm stored = HALDEN_TRY(btree_collection::stored_form(std::move(fresh)));
    PreparedMutation m;
    m.log_entry = WalEntry::update(id, tx_id, std::move(stored.bytes));
    m.new_document = std::move(stored.doc);
    m.old_document = doc;
    m.id = id;
    m.unique_hold = std::move(hold);
    pending.insert_or_assign(id, m.new_document);
    out.push_back(std::move(m));
    return {};
  };
  // P's document of the id is taken by reference count: `work` replaces it in P.
  auto pending_or = [&](std::uint64_t id, const SharedDoc& stored) -> SharedDoc {
    auto it = pending.find(id);
    return it != pending.end() ? it->second : stored;
  };

  std::shared_lock field_lock(field_mu_);
  std::shared_lock composite_lock(composite_mu_);
  if (std::optional<OrderedIds> set = candidate_set(q, field_indexes_)) {
    for (std::uint64_t id : *set) {
      SharedDoc doc = HALDEN_TRY(load_doc_arc(id));
      if (!doc) continue;  // not stored: P's document of the id, if any, comes below
      seen.insert(id);
      HALDEN_CHECK(work(id, pending_or(id, doc)));
    }
  } else {
    composite_lock.unlock();
    field_lock.unlock();
    std::vector<std::pair<std::uint64_t, SharedDoc>> all;
    HALDEN_CHECK(
        for_each_doc_arc_while([&](std::uint64_t id, const SharedDoc& doc) -> Result<bool> {
          all.emplace_back(id, doc);
          return true;
        }));
    field_lock.lock();
    composite_lock.lock();
    for (const auto& [id, doc] : all) {
      seen.insert(id);
      HALDEN_CHECK(work(id, pending_or(id, doc)));
    }
  }
  std::vector<std::uint64_t> unseen;
  for (const auto& [id, doc] : pending) {
    if (!seen.contains(id)) unseen.push_back(id);
  }
  for (std::uint64_t id : unseen) {
    const SharedDoc current = pending.at(id);
    HALDEN_CHECK(work(id, current));
  }
  return out;
}

Result<std::vector<PreparedMutation>> BTreeCollection::prepare_tx_delete(const Json& query,
                                                                         std::uint64_t tx_id) {
  const Query q = HALDEN_TRY(query::parse_query(query));
  std::optional<OrderedIds> set;
  {
    std::shared_lock field_lock(field_mu_);
    std::shared_lock composite_lock(composite_mu_);
    set = candidate_set(q, field_indexes_);
  }
  std::vector<PreparedMutation> out;
  const std::uint64_t now = btree_collection::now_micros();
  auto take = [&](std::uint64_t id, const SharedDoc& doc) -> Status {
    if (!query::matches_value(q, *doc)) return {};
    if (worm_ && worm_->is_locked(id, now)) {
      return fail(Error::WormLocked(name_, id, worm_->locked_until(id).value_or(0), now));
    }
    PreparedMutation m;
    m.log_entry = WalEntry::remove(id, tx_id);
    m.old_document = doc;
    m.id = id;
    m.is_delete = true;
    out.push_back(std::move(m));
    return {};
  };
  if (set) {
    for (std::uint64_t id : *set) {
      if (SharedDoc doc = HALDEN_TRY(load_doc_arc(id))) HALDEN_CHECK(take(id, doc));
    }
  } else {
    HALDEN_CHECK(
        for_each_doc_arc_while([&](std::uint64_t id, const SharedDoc& doc) -> Result<bool> {
          if (Status st = take(id, doc); !st) return fail(std::move(st).error());
          return true;
        }));
  }
  return out;
}

// ---------------------------------------------------------------- apply

namespace {
// From this many new documents on, an apply frees their logged bytes on the
// scan pool (`scan_pool::release_later`).
constexpr std::size_t kReleaseLaterRecords = 256;
}  // namespace

void BTreeCollection::apply_prepared(std::span<PreparedMutation> mutations) {
  if (mutations.empty()) return;
  WriteLocks locks(*this);
  const auto refuse = [this](const Error& e) {
    if (wal_) wal_->refuse_appends("a committed write could not be applied", e);
  };
  std::vector<std::pair<std::uint64_t, Bytes>> records;
  std::vector<Bytes> stored;  // the run's payloads prepared ahead, or none
  for (std::size_t i = 0; i < mutations.size();) {
    if (mutations[i].is_delete) {
      // The deletion marks wait for the next persist: written now, they
      // could reach the disk before the commit mark, and a crash between the
      // two would leave the removal without the rest of its transaction.
      const PreparedMutation& m = mutations[i++];
      storage_->remove_marked_at_persist(m.id);
      apply_to_indexes_locked(m.id, m.old_document.get(), nullptr);
      continue;
    }
    // A run of new documents goes to the store at once (a disk-first store
    // appends it in one write), its logged bytes moved in, then to the
    // indexes and caches one by one, in order.
    std::size_t end = i;
    while (end < mutations.size() && !mutations[end].is_delete) ++end;
    records.clear();
    records.reserve(end - i);
    stored.clear();
    for (std::size_t k = i; k < end; ++k) {
      records.emplace_back(mutations[k].id, std::move(mutations[k].log_entry.doc));
    }
    // Payloads prepared ahead go along when every record of the run has one.
    if (std::all_of(mutations.begin() + static_cast<std::ptrdiff_t>(i),
                    mutations.begin() + static_cast<std::ptrdiff_t>(end),
                    [](const PreparedMutation& m) { return !m.stored_payload.empty(); })) {
      stored.reserve(end - i);
      for (std::size_t k = i; k < end; ++k)
        stored.push_back(std::move(mutations[k].stored_payload));
    }
    if (Status st = storage_->insert_many(records, stored); !st) {
      refuse(st.error());
    } else {
      // The indexes in order, then the caches, whose shards take a long
      // run's documents at once.
      for (std::size_t k = i; k < end; ++k) {
        const PreparedMutation& m = mutations[k];
        apply_to_indexes(m.id, m.old_document.get(), m.new_document.get(), HeldLocks::All);
        bytes_cache_.remove(m.id);
      }
      doc_cache_.put_many(
          end - i, [&](std::size_t k) { return mutations[i + k].id; },
          [&](std::size_t k) { return mutations[i + k].new_document; });
    }
    // What the store did not take over (a memory-mode store copies the bytes)
    // is freed on the pool when the run is long.
    if (records.size() >= kReleaseLaterRecords) {
      const std::size_t n = records.size() + stored.size();
      scan_pool::release_later(std::make_pair(std::move(records), std::move(stored)), n);
      records = {};
      stored = {};
    }
    i = end;
  }
  dirty_.store(true, std::memory_order_release);
}

}  // namespace halden
