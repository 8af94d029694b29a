/*
 * Runs a body on a named thread with its own cancellation token. Stopping is cooperative: it
 * cancels the token, then waits until the body returns.
 */
#include "engine/kernel/task.h"

#include <pthread.h>

namespace vintrel {

void set_current_thread_name(std::string_view name) {
  // Linux keeps 15 bytes plus the terminator.
  const std::string cut(name.substr(0, 15));
  // A longer name would make this call fail and leave the thread's name unchanged.
  pthread_setname_np(pthread_self(), cut.c_str());
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread terminates the process, so the old thread is ended
    // first.
    stop();
    cancel_ = std::move(other.cancel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task Task::spawn(std::string_view name, std::function<void(const CancellationToken&)> body) {
  return spawn(name, CancellationToken::never(), std::move(body));
}

Task Task::spawn(std::string_view name, const CancellationToken& parent,
                 std::function<void(const CancellationToken&)> body) {
  CancellationToken cancel = parent.child();
  // The name is copied because the caller's view may be gone before the thread reads it.
  std::thread thread([name = std::string(name), cancel, body = std::move(body)] {
    set_current_thread_name(name);
    body(cancel);
  });
  return Task(std::move(cancel), std::move(thread));
}

void Task::stop() {
  if (!thread_.joinable()) return;
  // Cancel comes before the join, which would otherwise wait for a body never told to end.
  cancel_.cancel();
  join();
}

void Task::join() {
  // A thread cannot join itself, so a call from the task's own body returns without waiting.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace vintrel
