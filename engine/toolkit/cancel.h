// CancellationToken: a shared flag that asks work to stop, with child tokens and callbacks.
//
// Copies of a token share one state. Cancelling a token cancels its children (and theirs), never
// its parent. Callbacks run once, on the thread that cancels, or at once on registration when the
// token is already cancelled; destroying a registration waits for its running callback to finish,
// so a callback never outlives what it refers to.
//
//   CancellationToken turn = session.child();
//   auto wake = turn.on_cancel([&] { queue.notify(); });
//   if (turn.is_cancelled()) return;
//   session.cancel();  // cancels `turn` too
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace vintrel {

class CancelRegistration;

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();
  // Copying shares the state. There is deliberately no move: a moved-from token would have no
  // state, and every token must stay usable.
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  // A token that is never cancelled (cheap to create; children of it can still be cancelled).
  static CancellationToken never();

  void cancel() const;
  bool is_cancelled() const;

  // A new token cancelled together with this one (and on its own by its own `cancel`).
  CancellationToken child() const;

  // Runs `callback` once the token is cancelled. Keep the returned registration alive for as long
  // as the callback may run; dropping it unregisters the callback.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // Blocks until the token is cancelled.
  void wait() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  ~CancelRegistration() = default;

 private:
  friend class CancellationToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> callback)
      : callback_(std::move(callback)) {}

  std::unique_ptr<Callback> callback_;
};

}  // namespace vintrel
