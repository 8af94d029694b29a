// Channel<T>: an unbounded multi-producer, single-consumer queue that can be closed from either
// end.
//
// `Channel<T>::open()` gives a copyable `Sender<T>` and a move-only `Receiver<T>`. The channel
// closes when the receiver is dropped or closed (sends then fail and give the value back), and when
// every sender is gone or one calls `close` (receives drain what is queued, then report Closed).
//
//   auto [commands, inbox] = Channel<Command>::open();
//   commands.send(Command::Cancel);
//   auto next = inbox.receive_for(clock, std::chrono::seconds(5), cancel);
//   if (!next && next.error() == RecvError::TimedOut) ...
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel {

enum class RecvError {
  Closed,     // nothing queued and nothing can arrive any more
  TimedOut,   // the deadline passed first
  Cancelled,  // the cancellation token fired first
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool closed = false;  // by the receiver, or by a sender's explicit close
};

// Waits on `state` until something is queued, the channel closes, `cancel` fires or `deadline` (by
// `clock`, when given) passes, and takes the first value.
template <class T>
Result<T, RecvError> receive_from(ChannelState<T>& state, const Clock* clock, TimePoint deadline,
                                  const CancellationToken& cancel) {
  // Registered before the lock is taken and dropped after it is released: a cancel callback that
  // runs concurrently takes the same mutex, and dropping the registration waits for it.
  auto wake = cancel.on_cancel([&state] {
    std::lock_guard guard(state.mutex);
    state.cv.notify_all();
  });
  std::unique_lock lock(state.mutex);
  const auto ready = [&] {
    return !state.queue.empty() || state.closed || state.senders == 0 || cancel.is_cancelled();
  };
  if (clock != nullptr) {
    clock->wait_until(lock, state.cv, deadline, ready);
  } else {
    state.cv.wait(lock, ready);
  }
  if (!state.queue.empty()) {
    T value = std::move(state.queue.front());
    state.queue.pop_front();
    return value;
  }
  if (state.closed || state.senders == 0) return Err(RecvError::Closed);
  if (cancel.is_cancelled()) return Err(RecvError::Cancelled);
  return Err(RecvError::TimedOut);
}

}  // namespace detail

template <class T>
class Channel {
 public:
  static std::pair<Sender<T>, Receiver<T>> open() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
  }
};

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`. When the channel is closed the value is handed back instead.
  [[nodiscard]] std::optional<T> send(T value) const {
    {
      std::lock_guard guard(state_->mutex);
      if (state_->closed) return value;
      state_->queue.push_back(std::move(value));
    }
    state_->cv.notify_one();
    return std::nullopt;
  }

  // Closes the channel for everyone: later sends fail, the receiver drains what is queued.
  void close() const {
    {
      std::lock_guard guard(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  bool is_closed() const {
    std::lock_guard guard(state_->mutex);
    return state_->closed;
  }

 private:
  friend class Channel<T>;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }

  void attach() {
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;  // moved from
    bool last = false;
    {
      std::lock_guard guard(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->cv.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives, the channel closes, or `cancel` fires.
  [[nodiscard]] Result<T, RecvError>
  receive(const CancellationToken& cancel = CancellationToken::never()) {
    return detail::receive_from(*state_, nullptr, TimePoint{}, cancel);
  }

  // As `receive`, giving up with TimedOut once `clock` reaches `deadline`.
  [[nodiscard]] Result<T, RecvError>
  receive_until(const Clock& clock, TimePoint deadline,
                const CancellationToken& cancel = CancellationToken::never()) {
    return detail::receive_from(*state_, &clock, deadline, cancel);
  }
  [[nodiscard]] Result<T, RecvError>
  receive_for(const Clock& clock, Duration timeout,
              const CancellationToken& cancel = CancellationToken::never()) {
    return receive_until(clock, clock.now() + timeout, cancel);
  }

  // Takes a queued value without waiting; TimedOut when none is queued and the channel is open.
  [[nodiscard]] Result<T, RecvError> try_receive() {
    std::lock_guard guard(state_->mutex);
    if (!state_->queue.empty()) {
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    if (state_->closed || state_->senders == 0) return Err(RecvError::Closed);
    return Err(RecvError::TimedOut);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!state_) return;  // moved from
    {
      std::lock_guard guard(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

 private:
  friend class Channel<T>;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace vintrel
