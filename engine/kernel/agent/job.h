// Job<T>: one blocking call of a turn (opening a model request, running a tool call) on its own
// thread, so that the session thread keeps serving commands while it waits for the result.
//
// The call receives a token that fires when the turn's token does or when the job is dropped.
// Dropping the job cancels that token and joins the thread: a call that watches its token returns
// promptly, and its result is then thrown away.
//
//   Job<Result<ProviderStream, ProviderError>> open("vintrel-open", turn_cancel,
//       [&](const CancellationToken& cancel) { return provider.chat_stream(..., cancel); });
//   if (waiter.wait(&open, std::nullopt, WaitOrder::CancelFirst) == Wake::Ready) {
//     auto opened = open.take();
//   }
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/kernel/agent/wake_source.h"
#include "engine/kernel/cancel.h"
#include "engine/kernel/task.h"

namespace vintrel::kernel {

template <class T>
class Job final : public WakeSource {
 public:
  using Body = std::function<T(const CancellationToken&)>;

  Job(std::string_view name, const CancellationToken& parent, Body body)
      : state_(std::make_shared<State>()) {
    task_ = Task::spawn(name, parent,
                        [state = state_, body = std::move(body)](const CancellationToken& cancel) {
                          T value = body(cancel);
                          std::optional<CancellationToken> wake;
                          {
                            std::lock_guard guard(state->latch.mutex());
                            state->result.emplace(std::move(value));
                            wake = state->latch.take_armed();
                          }
                          if (wake) wake->cancel();
                        });
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() override { task_.stop(); }

  bool ready_or_arm(const CancellationToken& wake) override {
    std::lock_guard guard(state_->latch.mutex());
    if (state_->result) return true;
    state_->latch.arm(wake);
    return false;
  }

  // The call's result once it is there (none before, and none after it was taken).
  [[nodiscard]] std::optional<T> take() {
    std::lock_guard guard(state_->latch.mutex());
    std::optional<T> result;
    result.swap(state_->result);
    return result;
  }

  // Fires the call's token without waiting for the call to return.
  void cancel() const { task_.cancel(); }

 private:
  struct State {
    WakeLatch latch;
    std::optional<T> result;
  };

  std::shared_ptr<State> state_;
  Task task_;
};

}  // namespace vintrel::kernel
