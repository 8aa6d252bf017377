// Multi-producer, single-consumer channels between threads.
//
// `chan::unbounded<T>()` and `chan::bounded<T>(capacity)` return a connected
// (Sender, Receiver) pair. Senders are copyable: every copy is one more
// producer. The channel closes for the receiver when the last sender is gone
// (the items already queued are still received), and closes for the senders
// when the receiver is gone (queued items are dropped with it).
//
// Capacity: `bounded(n)` holds at most n items; `bounded(0)` holds none, so a
// `try_send` succeeds only while the receiver is waiting in `recv` for an item
// that no other send has claimed (a hand-over). `unbounded` never fills.
// (For one answer to one request, base/reply.h is the tool.)
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halden::chan {

// What `Sender::try_send` did with the item.
enum class TrySend {
  Sent,    // queued (or handed to a waiting receiver)
  Full,    // the channel holds its capacity (capacity 0: no receiver waits); dropped
  Closed,  // the receiver is gone; dropped
};

namespace detail {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable items_cv;  // the receiver waits here for items or the last sender
  std::condition_variable room_cv;   // blocking senders wait here for room or the receiver's end
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t waiting_receivers = 0;  // 0 or 1: receivers in `recv`
  bool receiver_alive = true;

  // Room for one more item: below capacity, or for a hand-over channel a
  // receiver that waits for an item not yet claimed.
  bool has_room() const {
    if (capacity == 0) return waiting_receivers > items.size();
    return items.size() < capacity;
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard<std::mutex> lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item without waiting.
  TrySend try_send(T item) const {
    if (!st_) return TrySend::Closed;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (!st_->receiver_alive) return TrySend::Closed;
      if (!st_->has_room()) return TrySend::Full;
      st_->items.push_back(std::move(item));
    }
    st_->items_cv.notify_one();
    return TrySend::Sent;
  }

  // Queues the item, waiting for room; false (the item dropped) when the
  // receiver is gone.
  bool send(T item) const {
    if (!st_) return false;
    {
      std::unique_lock<std::mutex> lock(st_->mu);
      st_->room_cv.wait(lock, [&] { return !st_->receiver_alive || st_->has_room(); });
      if (!st_->receiver_alive) return false;
      st_->items.push_back(std::move(item));
    }
    st_->items_cv.notify_one();
    return true;
  }

  // Drops this producer now (as the destructor does).
  void close() { release(); }

 private:
  void release() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->items_cv.notify_all();
    st_.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item, waiting without a time limit; nothing once every sender is
  // gone and the queue is empty.
  std::optional<T> recv() {
    if (!st_) return std::nullopt;
    std::unique_lock<std::mutex> lock(st_->mu);
    if (st_->items.empty() && st_->senders > 0) {
      ++st_->waiting_receivers;
      if (st_->capacity == 0) st_->room_cv.notify_one();  // a blocked hand-over may proceed
      st_->items_cv.wait(lock, [&] { return !st_->items.empty() || st_->senders == 0; });
      --st_->waiting_receivers;
    }
    return take(lock);
  }

  // The next item if one is queued; nothing otherwise.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::unique_lock<std::mutex> lock(st_->mu);
    return take(lock);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (st_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(st_->items.front()));
    st_->items.pop_front();
    lock.unlock();
    st_->room_cv.notify_one();
    return out;
  }

  void release() {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->items);
    }
    st_->room_cv.notify_all();
    st_.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto st = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return bounded<T>(detail::kUnbounded);
}

}  // namespace halden::chan
