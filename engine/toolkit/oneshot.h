// OneShot<T>: a slot that carries exactly one value from one thread to another.
//
// `OneShot<T>::open()` gives a move-only sender and receiver. Dropping the sender without sending
// makes the receiver see Closed; dropping the receiver makes `send` fail and hand the value back.
//
//   auto [reply, answer] = OneShot<Json>::open();
//   pending.emplace(id, std::move(reply));
//   auto value = answer.receive_for(clock, kTimeout, cancel);
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class OneShot {
 public:
  static std::pair<OneShotSender<T>, OneShotReceiver<T>> open() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
  }
};

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the value; gives it back when the receiver is gone. A sender sends at most once.
  [[nodiscard]] std::optional<T> send(T value) && {
    auto state = std::move(state_);
    {
      std::lock_guard guard(state->mutex);
      if (state->receiver_gone) return value;
      state->value.emplace(std::move(value));
      state->sender_gone = true;
    }
    state->cv.notify_all();
    return std::nullopt;
  }

  // True once the receiver has been dropped: nobody waits for the value any more.
  bool is_closed() const {
    std::lock_guard guard(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend class OneShot<T>;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->mutex);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  [[nodiscard]] Result<T, RecvError>
  receive(const CancellationToken& cancel = CancellationToken::never()) {
    return wait(nullptr, TimePoint{}, cancel);
  }
  [[nodiscard]] Result<T, RecvError>
  receive_until(const Clock& clock, TimePoint deadline,
                const CancellationToken& cancel = CancellationToken::never()) {
    return wait(&clock, deadline, cancel);
  }
  [[nodiscard]] Result<T, RecvError>
  receive_for(const Clock& clock, Duration timeout,
              const CancellationToken& cancel = CancellationToken::never()) {
    return wait(&clock, clock.now() + timeout, cancel);
  }

 private:
  friend class OneShot<T>;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  Result<T, RecvError> wait(const Clock* clock, TimePoint deadline,
                            const CancellationToken& cancel) {
    auto wake = cancel.on_cancel([state = state_.get()] {
      std::lock_guard guard(state->mutex);
      state->cv.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] {
      return state_->value.has_value() || state_->sender_gone || cancel.is_cancelled();
    };
    if (clock != nullptr) {
      clock->wait_until(lock, state_->cv, deadline, ready);
    } else {
      state_->cv.wait(lock, ready);
    }
    if (state_->value) {
      // Built in the result directly: through a local T, GCC 12 takes a moved vector inside an
      // optional T for maybe uninitialized where several callers are compiled together.
      Result<T, RecvError> value(std::move(*state_->value));
      state_->value.reset();
      return value;
    }
    if (state_->sender_gone) return Err(RecvError::Closed);
    if (cancel.is_cancelled()) return Err(RecvError::Cancelled);
    return Err(RecvError::TimedOut);
  }

  void release() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    state_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

}  // namespace vintrel
