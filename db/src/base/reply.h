// A one-slot reply channel: one thread asks another for something and waits
// for the one answer (`reply::channel<T>()` gives the two ends).
//
// Contract:
// - The sender answers at most once: `send` delivers the value and closes the
//   channel. Dropping (or move-assigning over) a sender that has not sent
//   closes the channel without a value, so a receiver never waits for an
//   answer that can no longer come: a request dropped unanswered reads as
//   "nothing".
// - The receiver takes the answer once: `recv` waits until the channel is
//   closed and returns the value, or nothing when it was closed without one.
//   `recv_for` waits at most the given time.
// - Dropping the receiver tells the sender: a later `send` returns false and
//   drops the value.
// Each end is moved, never copied; the two ends may live on different threads.
// Any module may use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halden::reply {

namespace detail {
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_closed = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Delivers the value and closes the channel; false when the receiver has
  // gone away (the value is then dropped) or this end was already used.
  bool send(T value) {
    if (!slot_) return false;
    bool delivered = false;
    {
      std::lock_guard<std::mutex> lock(slot_->mu);
      if (!slot_->receiver_gone) {
        slot_->value.emplace(std::move(value));
        delivered = true;
      }
      slot_->sender_closed = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
    return delivered;
  }

 private:
  void close() {
    if (!slot_) return;
    {
      std::lock_guard<std::mutex> lock(slot_->mu);
      slot_->sender_closed = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }
  std::shared_ptr<detail::Slot<T>> slot_;
};

// The receiving end.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Waits without a time limit; nothing when the sender closed without a value
  // (or the value was already taken).
  std::optional<T> recv() {
    if (!slot_) return std::nullopt;
    std::unique_lock<std::mutex> lock(slot_->mu);
    slot_->cv.wait(lock, [&] { return slot_->sender_closed; });
    return take();
  }

  // Waits at most `timeout`; nothing on a time-out or a channel closed without
  // a value.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!slot_) return std::nullopt;
    std::unique_lock<std::mutex> lock(slot_->mu);
    if (!slot_->cv.wait_for(lock, timeout, [&] { return slot_->sender_closed; })) {
      return std::nullopt;
    }
    return take();
  }

 private:
  void release() {
    if (!slot_) return;
    std::lock_guard<std::mutex> lock(slot_->mu);
    slot_->receiver_gone = true;
  }
  // Called with the slot's mutex held.
  std::optional<T> take() {
    std::optional<T> out = std::move(slot_->value);
    slot_->value.reset();
    return out;
  }
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto slot = std::make_shared<detail::Slot<T>>();
  return {Sender<T>(slot), Receiver<T>(slot)};
}

}  // namespace halden::reply
