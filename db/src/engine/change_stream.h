// The change-stream broker: one per database handle. The handle's writes
// describe each changed document as a `ChangeEvent` and hand it to `emit`,
// which numbers it, keeps it in a bounded backlog of recent events and offers
// a copy to every subscriber whose collection filter matches.
//
// Producers (the handle's insert, update, delete and commit) read
// `subscriber_count()` first and build no event at all while it is 0, so a
// database without subscribers pays nothing.
//
// Rules:
// - `emit` never blocks and never fails: a subscriber whose channel is full
//   (for a channel of capacity 0: whose receiver is not waiting) misses the
//   event and its missed-event counter rises by one; a subscriber whose
//   receiver is gone is removed by the same emit, which lowers the count by
//   the number removed. A subscriber whose filter does not match is not
//   touched, even when its receiver is gone.
// - Sequence numbers start at 0 and are taken before any lock, so concurrent
//   emits may reach the backlog and the subscribers in an order that differs
//   from their numbers; each number is unique, and one thread's numbers rise.
// - Lock order inside `emit`: the backlog's write lock, released; the
//   subscribers' read lock, released; then, only when needed, their write
//   lock. No two broker locks are held together. `emit` runs inside the
//   producer's own locks (the commit lock, shared, for single-call updates
//   and deletes).
// - The backlog keeps the 4096 most recent events, oldest first.
// - Subscribing: `subscribe` adds a subscriber with a fresh id and raises the
//   count in the same step (under the subscribers' write lock), so the count
//   always equals the length of the list. Nothing in the database handle
//   subscribes yet; the operation serves the tests and a future reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/shared_mutex.h"

namespace halden {

// One change of one document.
struct ChangeEvent {
  static constexpr std::uint8_t kInsert = 0;
  static constexpr std::uint8_t kUpdate = 1;
  static constexpr std::uint8_t kDelete = 2;

  std::optional<std::uint64_t> tx_id;  // the committing transaction; none for single-call writes
  std::string collection;
  std::optional<Json> document;        // the inserted document (insert events only)
  std::uint64_t seq = 0;               // written by `emit`
  std::uint64_t doc_id = 0;
  std::uint8_t op = kInsert;           // kInsert, kUpdate or kDelete

  // A full copy (collection name and document included).
  ChangeEvent clone() const { return *this; }
};

// One receiver of events.
struct Subscriber {
  chan::Sender<ChangeEvent> sender;
  std::optional<std::string> collection;  // only events of this collection, byte for byte
  std::shared_ptr<std::atomic<std::uint64_t>> missed;
  std::uint64_t id = 0;
};

// What `subscribe` hands the subscriber.
struct Subscription {
  chan::Receiver<ChangeEvent> events;
  std::shared_ptr<std::atomic<std::uint64_t>> missed;  // events offered while the channel was full
  std::uint64_t id = 0;
};

// The document an insert event carries: the inserted document with "_id" = `id`
// and "_version" = 1, each in place when the document has it, else after the
// document's own members (the order it was given in, not the stored order).
// A value that is not an object is returned as it is.
Json inserted_event_document(Json document, std::uint64_t id);

class ChangeStreamBroker {
 public:
  static constexpr std::size_t kBacklogLimit = 4096;

  // Numbers the event, keeps a copy in the backlog and offers copies to the
  // matching subscribers.
  void emit(ChangeEvent event);

  // Read by producers before they build an event.
  std::uint64_t subscriber_count() const noexcept {
    return subscriber_count_.load(std::memory_order_acquire);
  }

  // Adds a subscriber whose channel holds `capacity` events (nothing: no
  // limit; 0: only while its receiver waits), filtered on `collection` when
  // one is given.
  Subscription subscribe(std::optional<std::string> collection,
                         std::optional<std::size_t> capacity);

  // A copy of the backlog, oldest first.
  std::vector<ChangeEvent> backlog() const;
  // The sequence number the next event will get.
  std::uint64_t next_seq() const noexcept { return next_seq_.load(std::memory_order_relaxed); }

 private:
  mutable WriterPreferringSharedMutex backlog_mu_;
  std::deque<ChangeEvent> backlog_;
  mutable WriterPreferringSharedMutex subscribers_mu_;
  std::vector<Subscriber> subscribers_;
  std::atomic<std::uint64_t> subscriber_count_{0};
  std::atomic<std::uint64_t> next_seq_{0};
  std::uint64_t next_subscriber_id_ = 0;  // under subscribers_mu_ (write)
};

}  // namespace halden
