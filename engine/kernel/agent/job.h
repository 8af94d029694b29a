// Job<T>: one blocking call of a turn (opening a model request, running a tool call) on its own
// thread, so that the session thread keeps serving commands while it waits for the result.
//
// The call receives a token that fires when the turn's token does or when the job is dropped.
// Dropping the job cancels that token and joins the thread: a call that watches its token returns
// promptly, and its result is then thrown away. A call that throws (a tool or middleware breaking
// its contract) does not take the process down on its own thread: `take` rethrows the exception on
// the thread that waits for the job, where it ends the session as an uncaught failure.
//
//   Job<Result<ProviderStream, ProviderError>> open("vintrel-open", turn_cancel,
//       [&](const CancellationToken& cancel) { return provider.chat_stream(..., cancel); });
//   if (waiter.wait(&open, std::nullopt, WaitOrder::CancelFirst) == Wake::Ready) {
//     auto opened = open.take();
//   }
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/kernel/agent/wake_source.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/task.h"

namespace vintrel::kernel {

template <class T>
class Job final : public WakeSource {
 public:
  using Body = std::function<T(const CancellationToken&)>;

  Job(std::string_view name, const CancellationToken& parent, Body body)
      : state_(std::make_shared<State>()) {
    task_ = Task::spawn(name, parent,
                        [state = state_, body = std::move(body)](const CancellationToken& cancel) {
                          std::optional<T> value;
                          std::exception_ptr failure;
                          try {
                            value.emplace(body(cancel));
                          } catch (...) {
                            failure = std::current_exception();
                          }
                          std::optional<CancellationToken> wake;
                          {
                            std::lock_guard guard(state->latch.mutex());
                            state->result = std::move(value);
                            state->failure = failure;
                            state->done = true;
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
    if (state_->done) return true;
    state_->latch.arm(wake);
    return false;
  }

  // The call's result once it is there (none before, and none after it was taken). Rethrows what
  // the call threw.
  [[nodiscard]] std::optional<T> take() {
    std::exception_ptr failure;
    std::optional<T> result;
    {
      std::lock_guard guard(state_->latch.mutex());
      failure = std::exchange(state_->failure, nullptr);
      result.swap(state_->result);
    }
    if (failure) std::rethrow_exception(failure);
    return result;
  }

  // Fires the call's token without waiting for the call to return.
  void cancel() const { task_.cancel(); }

 private:
  struct State {
    WakeLatch latch;
    bool done = false;
    std::optional<T> result;
    std::exception_ptr failure;
  };

  std::shared_ptr<State> state_;
  Task task_;
};

}  // namespace vintrel::kernel
