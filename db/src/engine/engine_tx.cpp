// Halden: transactions and ordered commits.
//
// A transaction only collects its writes in memory. Its commit, in order:
//  1. removes it from the table (gone whatever the outcome; an unknown id is
//     `Error::TransactionNotFound`); a failed database refuses it here;
//     the id's reservation is made durable (tx_ids.h);
//  2. resolves its collections in byte order of their names: a name it
//     inserted into is the collection its first insert resolved (its ids
//     came from that collection's counter), even when that was dropped since;
//  3. takes the commit lock exclusively; a collection dropped since it was
//     resolved fails the commit (`Error::CollectionNotFound`), nothing
//     written;
//  4. checks the versions of the documents it read
//     (`Error::TransactionConflict`);
//  5. prepares every write in order against its collection
//     (`prepare_tx_insert`, `prepare_tx_update` with the commit's pending
//     documents, `prepare_tx_delete`); nothing changes before this succeeds;
//     a commit of many inserts encodes them on the scan pool first;
//  6. appends each collection's records to its log, unflushed, one batch per
//     collection; a collection given many writes has its log's flush started
//     at once on the flusher's thread (log_flusher.h), beside the apply;
//  7. builds the change events when anybody subscribes, then applies each
//     collection's mutations (`apply_prepared`, which cannot fail);
//  8. takes the commit ticket: tickets number the commits in apply order;
//  9. releases the prepared mutations, the commit lock and the document locks;
// 10. registers its mark under its ticket, with the logs it wrote and how
//     many batches each held after its records; then flushes each of those
//     logs (`Wal::sync_shared`: concurrent commits share a flush), outside
//     the lock, so other commits log and apply meanwhile;
// 11. issues the marks whose turn has come (`issue_marks`): whichever commit
//     gets there first issues, in ticket order, every registered mark whose
//     records are flushed, up to the first that is not (or is not yet
//     registered), as one batch to the commit log, settling their tickets.
//     The commits of one group flush thus reach the commit log together and
//     share its flush, whichever of them wakes first; none waits for the
//     others' turns; a slow flush holds back only the marks of later commits;
// 12. waits until the mark is durable; 13. publishes its events.
// Groups of one commit are logged, applied, flushed and turned into events in
// the byte order of their collection names.
//
// Durability as recovery sees it: a commit stopped before its mark is durable
// leaves at most unmarked records, which the replay skips; after the mark the
// replay applies them.
//
// Commits that go alone (one flush instead of two). A commit whose writes all
// fall in one collection needs no mark when, at step 6, no other commit is
// registered and not yet durable except commits that went alone in the same
// collection (`may_commit_alone`), and that collection's log writes whole
// batches (a version 2 log, wal.h). Its records then carry transaction id 0,
// which recovery replays without asking the commit log, exactly as it does
// the records of single-call writes; the log's batch framing makes the
// records of one append come back whole or not at all, so the batch itself
// is the commit. Its turn at step 11 acknowledges it as soon as its log is
// flushed, without a write to the commit log. Why this keeps the guarantees:
// - every acknowledged commit survives: its batch was flushed;
// - no part of a commit appears alone: one batch in one log;
// - no commit is durable without an earlier one it may have read: an earlier
//   commit still in flight with a mark to come makes this one take a mark as
//   well (its mark then follows the earlier one in ticket order), and an
//   earlier commit that went alone in the same collection sits before it in
//   the same log, which recovery reads from its start and stops at the first
//   damage, so this batch is never read without that one; an earlier one in
//   another collection in flight makes this one take a mark too;
// - commits that write several collections are unchanged: marked, flushed
//   twice, their records skipped without the mark.
// The commit log keeps its format, and older binaries read such logs as they
// are (records of transaction id 0 replayed whole or not at all). The ids of
// commits that went alone are in no file but "_txid"'s reservation, which is
// all that the id counter needs; a change event still carries the id.
// What differs: a commit that goes alone and whose log flush fails is
// reported failed (and fails the database) like any other, but its batch may
// already be in the log, so after a reopen it can be there, whole, as a
// single-call write whose flush failed can.
//
// ---- Decisions where the behaviour was open, and mended faults -----------------
// - Transaction ids never repeat across opens (`TxIdCounter`): an unmarked
//   record left in a sealed segment can never be applied because a later run
//   committed the same id. `begin_transaction` therefore does not return 1
//   after every open; a fresh database still starts at 1.
// - A failed log flush or a failed (or unanswered) commit mark fails the
//   database: the first error is kept, and every later write of the handle
//   (inserts, updates, deletes, commits, index changes, compaction) fails with
//   it until the database is reopened. A commit whose turn comes after such a
//   failure issues no mark and fails with that error too, so no commit is
//   made durable on top of one that was reported as failed (its prepare may
//   have read the failed commit's applied writes). The failure is recorded
//   before the failed commit's ticket is settled, so every later ticket sees it.
// - A ticket is settled on every path once taken (`TicketGuard`), exceptions
//   included, so later commits are never blocked behind a failed one. A
//   commit that leaves by an exception before its mark was issued fails the
//   database; when another commit had already issued it (its records were
//   flushed by a shared flush), the mark stands.
// - The handle offers no operation that adds updates, deletes or read records
//   to a transaction; the commit handles all three (tests add them directly).
#include <algorithm>
#include <map>
#include <optional>

#include "base/scan_pool.h"
#include "engine/engine_internal.h"

namespace halden {

// The mutations of one collection, in the order they were prepared.
struct Group {
  std::shared_ptr<BTreeCollection> collection;
  std::vector<PreparedMutation> mutations;
};

struct Halden::Prepared {
  std::vector<std::pair<std::string, std::shared_ptr<BTreeCollection>>> resolved;
  std::map<std::string, Group, std::less<>> groups;  // byte order of the names
  std::vector<LoggedTo> flush_list;
  bool alone = false;  // committed by its one batch, without a mark
};

// Settles a ticket when the commit does not get to do so itself: every
// commit that took a ticket registers its mark exactly once and sees it
// issued or failed, whatever happens to it. A commit that leaves without
// that (an exception) applied writes that may never be marked, so its mark,
// when still waiting, fails the database as a failed flush does.
class Halden::TicketGuard {
 public:
  TicketGuard(Halden& db, std::uint64_t ticket) : db_(db), ticket_(ticket) {}
  ~TicketGuard() {
    if (settled_) return;
    Error ended = Error::Io(IoKind::Other, "a commit ended before its mark was issued");
    if (!registered_) db_.register_mark(ticket_, PendingMark{0, {}, ended, {}});
    db_.issue_marks(std::pair{ticket_, std::move(ended)});
  }
  TicketGuard(const TicketGuard&) = delete;
  TicketGuard& operator=(const TicketGuard&) = delete;

  void register_mark(PendingMark mark) {
    db_.register_mark(ticket_, std::move(mark));
    registered_ = true;  // only once it is in the table
  }
  // After the flush: issues what is ready, failing this ticket's mark first
  // when the flush failed. The ticket settles here or, when an earlier one is
  // still in its flush, once that one settles.
  void issue(const Status& flushed) {
    settled_ = true;
    if (flushed) {
      db_.issue_marks();
    } else {
      db_.issue_marks(std::pair{ticket_, flushed.error()});
    }
  }

 private:
  Halden& db_;
  const std::uint64_t ticket_;
  bool registered_ = false;
  bool settled_ = false;
};

namespace {

// From this many inserts on, a commit encodes its inserts on the scan pool.
constexpr std::ptrdiff_t kParallelEncodeInserts = 64;
// From this many writes to one collection on, a commit starts that log's
// flush before its apply (`LogFlusher`); shorter applies end before the
// flusher's thread would have started.
constexpr std::size_t kEarlyFlushWrites = 64;
// From this many writes to one collection on, a commit prepares that store's
// record-file payloads while it writes the log (`scan_pool::run_beside`).
constexpr std::size_t kPreparedAheadWrites = 64;

// Releases a transaction's document locks when the commit ends, on every path.
class ReleaseDocLocks {
 public:
  ReleaseDocLocks(DocLockManager& locks, std::uint64_t tx_id) : locks_(locks), tx_id_(tx_id) {}
  ~ReleaseDocLocks() { locks_.release_all(tx_id_); }
  ReleaseDocLocks(const ReleaseDocLocks&) = delete;
  ReleaseDocLocks& operator=(const ReleaseDocLocks&) = delete;

 private:
  DocLockManager& locks_;
  std::uint64_t tx_id_;
};

std::uint8_t event_op(const PreparedMutation& m) {
  if (m.is_delete) return ChangeEvent::kDelete;
  return m.old_document ? ChangeEvent::kUpdate : ChangeEvent::kInsert;
}

}  // namespace

void Halden::commit_hook(CommitStep step, std::uint64_t ticket) const {
  if (commit_hook_for_tests_) commit_hook_for_tests_(step, ticket);
}

// ---- begin, insert, rollback ------------------------------------------------------

std::uint64_t Halden::begin_transaction() {
  const std::uint64_t id = tx_ids_->next();
  // Reserved as it is handed out (a write only when it is the first of the
  // session or passes the reservation), so that no later open hands it out
  // again. A failure here is met again by the commit, which writes nothing
  // of the transaction without the reservation.
  (void)tx_ids_->reserve(id);
  auto slot = std::make_shared<TxSlot>();
  slot->tx.id = id;
  std::unique_lock lock(tx_mu_);
  tx_table_.emplace(id, std::move(slot));
  return id;
}

Result<std::uint64_t> Halden::tx_insert(std::uint64_t tx_id, std::string_view collection,
                                        const Json& document) {
  return tx_insert_owned(tx_id, collection, document.share());
}

Result<std::uint64_t> Halden::tx_insert(std::uint64_t tx_id, std::string_view collection,
                                        Json&& document) {
  return tx_insert_owned(tx_id, collection, std::move(document));
}

Result<std::uint64_t> Halden::tx_insert_owned(std::uint64_t tx_id, std::string_view collection,
                                              Json document) {
  std::shared_ptr<BTreeCollection> c = HALDEN_TRY(get_or_create_collection(collection));
  std::shared_lock lock(tx_mu_);
  const auto it = tx_table_.find(tx_id);
  if (it == tx_table_.end()) {
    // An insert into an unknown transaction still uses up one id, as every
    // insert does.
    (void)c->take_next_id();
    return fail(Error::TransactionNotFound(tx_id));
  }
  std::lock_guard slot_lock(it->second->mu);
  Transaction& tx = it->second->tx;
  // Every insert of the transaction into one name takes its id from the
  // collection the first one resolved, the one the commit writes into.
  std::string name = c->name();
  const std::uint64_t doc_id = tx.inserted_into.try_emplace(name, c).first->second->take_next_id();
  tx.collections.insert(name);
  tx.writes.emplace_back(transaction::Insert{std::move(name), std::move(document), doc_id});
  return doc_id;
}

std::shared_ptr<Halden::TxSlot> Halden::take_transaction(std::uint64_t tx_id) {
  std::unique_lock lock(tx_mu_);
  const auto it = tx_table_.find(tx_id);
  if (it == tx_table_.end()) return nullptr;
  std::shared_ptr<TxSlot> slot = std::move(it->second);
  tx_table_.erase(it);
  return slot;
}

void Halden::rollback_transaction(std::uint64_t tx_id) {
  // Released outside the table lock.
  std::shared_ptr<TxSlot> slot = take_transaction(tx_id);
  slot.reset();
  doc_locks_->release_all(tx_id);
}

// ---- commit ---------------------------------------------------------------------------

void Halden::register_mark(std::uint64_t ticket, PendingMark mark) {
  std::lock_guard lock(marks_mu_);
  if (!mark.failed) {
    if (!mark.alone) {
      ++marks_in_flight_;
    } else if (!mark.logs.empty()) {
      ++alone_in_flight_[mark.logs.front().collection.get()];
    }
  }
  pending_marks_.emplace(ticket, std::move(mark));
}

bool Halden::may_commit_alone(BTreeCollection& collection) {
  const Wal* wal = collection.wal();
  if (wal != nullptr && !wal->writes_whole_batches()) return false;
  std::lock_guard lock(marks_mu_);
  if (marks_in_flight_ > 0) return false;
  return alone_in_flight_.empty() ||
         (alone_in_flight_.size() == 1 && alone_in_flight_.begin()->first == &collection);
}

void Halden::issue_marks(std::optional<std::pair<std::uint64_t, Error>> failure) {
  std::lock_guard lock(marks_mu_);
  if (failure) {
    const auto it = pending_marks_.find(failure->first);
    if (it != pending_marks_.end() && !it->second.failed) it->second.failed = std::move(failure->second);
  }
  const auto flushed = [](const PendingMark& m) {
    return std::all_of(m.logs.begin(), m.logs.end(), [](const LoggedTo& l) {
      const Wal* wal = l.collection->wal();
      return wal == nullptr || wal->flushed_count() >= l.batches;
    });
  };
  // Issued under the lock, so that two commits issuing runs of marks one
  // after the other queue them in ticket order. A failure is recorded before
  // the next ticket's turn, so that no later commit is marked on top of it.
  std::vector<tx_log::Cmd> marks;
  for (auto it = pending_marks_.find(marks_settled_); it != pending_marks_.end();
       it = pending_marks_.find(marks_settled_)) {
    if (!it->second.failed && !flushed(it->second)) break;
    PendingMark m = std::move(it->second);
    pending_marks_.erase(it);
    commit_hook(CommitStep::Turn, marks_settled_);
    ++marks_settled_;
    if (m.failed) {
      fail_database(*m.failed);
      m.reply.send(fail(*m.failed));
    } else if (Status refused = refuse_if_failed(); !refused) {
      m.reply.send(std::move(refused));
    } else if (m.alone) {
      // Its flushed batch is its commit: acknowledged at its turn.
      if (!m.logs.empty()) {
        const auto in_flight = alone_in_flight_.find(m.logs.front().collection.get());
        if (--in_flight->second == 0) alone_in_flight_.erase(in_flight);
      }
      commits_alone_.fetch_add(1, std::memory_order_relaxed);
      m.reply.send(Status{});
    } else {
      marks.emplace_back(tx_log::MarkCommitted{m.tx_id, std::move(m.reply)});
    }
  }
  // A stopped commit log answers the marks with its error.
  if (!marks.empty()) {
    if (Status sent = tx_log_->send(std::move(marks)); !sent) fail_database(sent.error());
  }
  marks_cv_.notify_all();
}

Result<std::uint64_t> Halden::prepare_log_apply(Transaction& tx, Prepared& prepared,
                                                std::vector<ChangeEvent>& events) {
  const std::uint64_t tx_id = tx.id;
  const auto collection_of = [&](std::string_view name) -> BTreeCollection* {
    for (auto& [n, c] : prepared.resolved) {
      if (n == name) return c.get();
    }
    return nullptr;
  };
  const auto group_of = [&](const std::string& name) -> Group& {
    Group& g = prepared.groups[name];
    if (!g.collection) {
      for (auto& [n, c] : prepared.resolved) {
        if (n == name) g.collection = c;
      }
      // The one collection's list takes every write without growing (each
      // insert gives one mutation).
      if (prepared.resolved.size() == 1) g.mutations.reserve(tx.writes.size());
    }
    return g;
  };

  // A collection dropped since it was resolved is refused before anything is
  // written: its log and store are files the drop removed, and the ids the
  // transaction took came from it.
  for (const auto& [name, c] : prepared.resolved) {
    if (c->retired()) return fail(Error::CollectionNotFound(name));
  }

  // 4. The versions the transaction read.
  for (const ReadRecord& r : tx.reads) {
    const BTreeCollection* c = collection_of(r.collection);
    if (c == nullptr) continue;
    const std::uint64_t found = HALDEN_TRY(c->get_version(r.doc_id));
    if (found != r.version) {
      return fail(Error::TransactionConflict(r.collection, r.doc_id, r.version, found));
    }
  }

  // 5. Prepare, against the documents this commit wrote so far. When anybody
  // listens, each insert's document is kept in the order it was given for its
  // event (the prepared one is in stored order).
  const bool listening = broker_->subscriber_count() > 0;
  std::map<std::pair<std::string_view, std::uint64_t>, Json> inserted;
  std::map<std::string, PendingDocs, std::less<>> pending;
  // Only an update reads the pending documents: the inserts after the last
  // update need not be entered.
  std::size_t updates_left = std::ranges::count_if(tx.writes, [](const transaction::WriteOp& op) {
    return std::holds_alternative<transaction::Update>(op);
  });
  // Listeners get the documents as they were given, so their events are
  // taken before anything is encoded.
  if (listening) {
    for (transaction::WriteOp& op : tx.writes) {
      if (auto* ins = std::get_if<transaction::Insert>(&op)) {
        inserted.emplace(std::pair<std::string_view, std::uint64_t>(ins->collection, ins->doc_id),
                         inserted_event_document(ins->document.share(), ins->doc_id));
      }
    }
  }
  // Encoding is most of an insert's prepare and needs only its document and
  // id: a commit of many inserts encodes them on the scan pool first, each
  // into the slot of its write, and the prepares below take them in order,
  // so the write reported is still the first that fails.
  std::vector<std::optional<Result<EncodedInsert>>> encoded;
  const auto inserts = std::ranges::count_if(tx.writes, [](const transaction::WriteOp& op) {
    return std::holds_alternative<transaction::Insert>(op);
  });
  if (inserts >= kParallelEncodeInserts) {
    encoded.resize(tx.writes.size());
    scan_pool::run_in_runs(tx.writes.size(), 16, 2, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (auto* ins = std::get_if<transaction::Insert>(&tx.writes[i])) {
          encoded[i] = BTreeCollection::encode_tx_insert(std::move(ins->document), ins->doc_id);
        }
      }
    });
  }
  for (std::size_t at = 0; at < tx.writes.size(); ++at) {
    transaction::WriteOp& op = tx.writes[at];
    if (auto* ins = std::get_if<transaction::Insert>(&op)) {
      Group& g = group_of(ins->collection);
      PreparedMutation m;
      if (encoded.empty()) {
        m = HALDEN_TRY(
            g.collection->prepare_tx_insert(std::move(ins->document), tx_id, ins->doc_id));
      } else {
        Result<EncodedInsert>& e = *encoded[at];
        if (!e) return fail(std::move(e).error());
        m = HALDEN_TRY(g.collection->prepare_tx_insert(std::move(*e), tx_id, ins->doc_id));
      }
      if (updates_left > 0) pending[ins->collection].insert_or_assign(m.id, m.new_document);
      g.mutations.push_back(std::move(m));
    } else if (auto* upd = std::get_if<transaction::Update>(&op)) {
      Group& g = group_of(upd->collection);
      --updates_left;
      std::vector<PreparedMutation> ms = HALDEN_TRY(g.collection->prepare_tx_update(
          upd->query, upd->update, tx_id, pending[upd->collection]));
      for (PreparedMutation& m : ms) g.mutations.push_back(std::move(m));
    } else {
      const auto& del = std::get<transaction::Delete>(op);
      Group& g = group_of(del.collection);
      std::vector<PreparedMutation> ms = HALDEN_TRY(g.collection->prepare_tx_delete(del.query, tx_id));
      PendingDocs& docs = pending[del.collection];
      for (PreparedMutation& m : ms) {
        docs.erase(m.id);
        g.mutations.push_back(std::move(m));
      }
    }
  }
  commit_hook(CommitStep::Prepared, 0);

  // 6. Log, unflushed. Records appended before a failure stay in their logs
  // without a mark; recovery skips them. A commit that writes one collection
  // may go alone: its records carry transaction id 0 and its batch commits it.
  const auto logged = std::ranges::count_if(prepared.groups, [](const auto& named) {
    return !named.second.mutations.empty();
  });
  if (logged == 1) {
    const auto only = std::ranges::find_if(prepared.groups, [](const auto& named) {
      return !named.second.mutations.empty();
    });
    prepared.alone = may_commit_alone(*only->second.collection);
  }
  for (auto& [name, g] : prepared.groups) {
    if (g.mutations.empty()) continue;
    Wal* wal = g.collection->wal();
    std::uint64_t batches = 0;
    // The collections the commit flushes. A long apply follows: the flush
    // starts as soon as the log is written, on the flusher's thread, and runs
    // beside the rest.
    const bool early = wal != nullptr && g.mutations.size() >= kEarlyFlushWrites;
    if (wal != nullptr) {
      // Logged from the mutations, whose apply then moves the bytes into the
      // store.
      std::vector<const WalEntry*> entries;
      entries.reserve(g.mutations.size());
      for (PreparedMutation& m : g.mutations) {
        if (prepared.alone) m.log_entry.tx_id = 0;
        entries.push_back(&m.log_entry);
      }
      // A long batch's record-file payloads (a disk-first store that
      // compresses or seals) are prepared on the scan pool while this thread
      // writes the log, so that the apply only writes them.
      Status appended;
      const auto log = [&] {
        appended = wal->append_held_entries_locked(entries, false);
        if (appended && early) log_flusher_->start(g.collection);
      };
      if (g.mutations.size() >= kPreparedAheadWrites && g.collection->prepares_stored_payloads()) {
        scan_pool::run_beside([&] { g.collection->prepare_stored_payloads(g.mutations); }, log);
      } else {
        log();
      }
      HALDEN_CHECK(std::move(appended));
      batches = wal->written_count();  // this batch included
    }
    prepared.flush_list.push_back(LoggedTo{g.collection, batches, early});
  }
  commit_hook(CommitStep::Appended, 0);

  // 7. Events only when anybody listens, then the apply.
  if (listening) {
    for (auto& [name, g] : prepared.groups) {
      for (const PreparedMutation& m : g.mutations) {
        ChangeEvent e;
        e.tx_id = tx_id;
        e.collection = name;
        e.doc_id = m.id;
        e.op = event_op(m);
        if (e.op == ChangeEvent::kInsert) {
          auto it = inserted.find(std::pair<std::string_view, std::uint64_t>(name, m.id));
          e.document = it != inserted.end() ? std::move(it->second) : *m.new_document;
        }
        events.push_back(std::move(e));
      }
    }
  }

  // A collection with mutations marks itself changed.
  for (auto& [name, g] : prepared.groups) g.collection->apply_prepared(g.mutations);

  // 8.
  return marks_submitted_.fetch_add(1, std::memory_order_acq_rel);
}

Status Halden::commit_transaction(std::uint64_t tx_id) {
  ReleaseDocLocks release(*doc_locks_, tx_id);

  // 1.
  std::shared_ptr<TxSlot> slot = take_transaction(tx_id);
  if (!slot) return fail(Error::TransactionNotFound(tx_id));
  Transaction tx;
  {
    std::lock_guard slot_lock(slot->mu);
    tx = std::move(slot->tx);
  }
  slot.reset();
  HALDEN_CHECK(refuse_if_failed());
  HALDEN_CHECK(tx_ids_->reserve(tx_id));

  // 2.
  Prepared prepared;
  for (const std::string& name : tx.collections) {
    if (auto into = tx.inserted_into.find(name); into != tx.inserted_into.end()) {
      prepared.resolved.emplace_back(name, std::move(into->second));
    } else {
      prepared.resolved.emplace_back(name, HALDEN_TRY(get_or_create_collection(name)));
    }
  }
  tx.inserted_into.clear();

  // 3.-9.
  std::vector<ChangeEvent> events;
  std::unique_lock commit(commit_mu_);
  const std::uint64_t ticket = HALDEN_TRY(prepare_log_apply(tx, prepared, events));
  TicketGuard guard(*this, ticket);
  auto [reply, outcome] = reply::channel<Status>();
  std::vector<std::pair<std::shared_ptr<BTreeCollection>, bool>> flush_list;
  for (const LoggedTo& l : prepared.flush_list) {
    flush_list.emplace_back(l.collection, l.flush_started);
  }
  const bool alone = prepared.alone;
  guard.register_mark(
      PendingMark{tx_id, std::move(prepared.flush_list), std::nullopt, std::move(reply), alone});
  prepared = Prepared{};  // the mutations and the unique values they hold
  commit.unlock();
  doc_locks_->release_all(tx_id);
  commit_hook(CommitStep::Applied, ticket);

  // 10.
  // A flush started before the apply may have ended before an apply that
  // failed made the log refuse appends (`apply_prepared`): such a commit
  // fails as if its own flush had met the refusal.
  Status flushed;
  for (const auto& [c, started] : flush_list) {
    if (Wal* wal = c->wal()) {
      flushed = wal->sync_shared();
      if (flushed && started) flushed = wal->refuse_if_failed();
      if (!flushed) break;
    }
  }
  commit_hook(CommitStep::Flushed, ticket);

  // 11.
  guard.issue(flushed);

  // 12.
  HALDEN_CHECK(await_commit_mark(outcome));
  if (!alone) {
    std::lock_guard lock(marks_mu_);
    --marks_in_flight_;
  }
  commit_hook(CommitStep::Marked, ticket);

  // 13.
  for (ChangeEvent& e : events) broker_->emit(std::move(e));
  return {};
}

}  // namespace halden
