/*
 * Implements the change-stream broker: `emit` numbers an event, keeps a clone in a bounded
 * backlog, then offers clones to matching subscribers without blocking. Subscribers whose channels
 * report closed are collected under the read lock and pruned afterwards under the write lock.
 * `subscribe` builds the channel and hands the subscriber the receiver and a shared missed-event
 * counter.
 */
#include "engine/change_stream.h"

#include <algorithm>
#include <mutex>

namespace halden {

void ChangeStreamBroker::emit(ChangeEvent event) {
  event.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  {
    std::unique_lock lock(backlog_mu_);
    // At the limit the oldest event goes first: with 4096 held, the next emit evicts the front
    // before appending.
    if (backlog_.size() >= kBacklogLimit) backlog_.pop_front();
    backlog_.push_back(event.clone());
  }
  // Removal needs the write lock, which cannot be taken while the shared one is held, so closed
  // ids wait here.
  std::vector<std::uint64_t> closed;
  {
    std::shared_lock lock(subscribers_mu_);
    for (const Subscriber& s : subscribers_) {
      if (s.collection && *s.collection != event.collection) continue;
      switch (s.sender.try_send(event.clone())) {
        case chan::TrySend::Sent: break;
        case chan::TrySend::Full: s.missed->fetch_add(1, std::memory_order_relaxed); break;
        case chan::TrySend::Closed: closed.push_back(s.id); break;
      }
    }
  }
  if (closed.empty()) return;
  std::unique_lock lock(subscribers_mu_);
  const auto gone = std::remove_if(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& s) {
    return std::find(closed.begin(), closed.end(), s.id) != closed.end();
  });
  // `remove_if` moved the survivors ahead of `gone`, so the tail's length is the number of closed
  // subscribers found.
  const auto removed = static_cast<std::uint64_t>(subscribers_.end() - gone);
  subscribers_.erase(gone, subscribers_.end());
  subscriber_count_.fetch_sub(removed, std::memory_order_acq_rel);
}

Subscription ChangeStreamBroker::subscribe(std::optional<std::string> collection,
                                           std::optional<std::size_t> capacity) {
  // A capacity of 0 still builds a bounded channel.
  auto [tx, rx] = capacity ? chan::bounded<ChangeEvent>(*capacity) : chan::unbounded<ChangeEvent>();
  auto missed = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_lock lock(subscribers_mu_);
  const std::uint64_t id = next_subscriber_id_++;
  subscribers_.push_back(Subscriber{std::move(tx), std::move(collection), missed, id});
  subscriber_count_.fetch_add(1, std::memory_order_acq_rel);
  return Subscription{std::move(rx), std::move(missed), id};
}

std::vector<ChangeEvent> ChangeStreamBroker::backlog() const {
  std::shared_lock lock(backlog_mu_);
  return {backlog_.begin(), backlog_.end()};
}

Json inserted_event_document(Json document, std::uint64_t id) {
  if (document.is_object()) {
    // Per the header, `set` replaces an existing member in place, else appends after the
    // document's own members.
    document.set("_id", Json(id));
    document.set("_version", Json(1));
  }
  return document;
}

}  // namespace halden
