#include "engine/toolkit/cancel.h"

#include <condition_variable>
#include <mutex>

namespace vintrel {

// The standard stop source carries the flag and the callbacks; a child keeps a callback on its
// parent's token that forwards the request.
struct CancellationToken::State {
  std::stop_source source;
  std::shared_ptr<State> parent;  // keeps the parent's state alive while the link exists
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::never() {
  return CancellationToken();
}

void CancellationToken::cancel() const {
  state_->source.request_stop();
}

bool CancellationToken::is_cancelled() const {
  return state_->source.stop_requested();
}

CancellationToken CancellationToken::child() const {
  auto state = std::make_shared<State>();
  state->parent = state_;
  // The child's own source outlives the link: the link is a member of the child's state and is
  // destroyed (unregistered) before the source it refers to.
  std::stop_source child_source = state->source;
  state->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(),
      std::function<void()>([child_source]() mutable { child_source.request_stop(); }));
  return CancellationToken(std::move(state));
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  return CancelRegistration(std::make_unique<CancelRegistration::Callback>(
      state_->source.get_token(), std::move(callback)));
}

void CancellationToken::wait() const {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, state_->source.get_token(), [] { return false; });
}

}  // namespace vintrel
