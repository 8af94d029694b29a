// Task: a named thread owned by the object that started it.
//
// The body receives a cancellation token. Dropping the task (or calling `stop`) cancels the token
// and joins the thread, so no thread outlives its owner and none is ever detached. A task dropped
// (or joined) on its own thread cannot wait for itself: its thread is handed to a process-wide
// reaper that joins it once the body has returned.
//
//   Task loop = Task::spawn("session-loop", [&](const CancellationToken& cancel) {
//     while (auto command = inbox.receive(cancel)) handle(*command);
//   });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/toolkit/cancel.h"

namespace vintrel {

class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { stop(); }

  // Starts `body` on a new thread named `name` (cut to the 15 bytes the system keeps).
  static Task spawn(std::string_view name, std::function<void(const CancellationToken&)> body);
  // As `spawn`, with a token that is also cancelled when `parent` is.
  static Task spawn(std::string_view name, const CancellationToken& parent,
                    std::function<void(const CancellationToken&)> body);

  // Asks the body to stop, without waiting.
  void cancel() const { cancel_.cancel(); }
  // Cancels and waits for the body to return. Safe to call more than once.
  void stop();
  // Waits for the body to return without cancelling it. On the task's own thread it returns at
  // once and leaves the thread to the reaper.
  void join();

  bool joinable() const { return thread_.joinable(); }
  const CancellationToken& token() const { return cancel_; }

 private:
  Task(CancellationToken cancel, std::thread thread)
      : cancel_(std::move(cancel)), thread_(std::move(thread)) {}

  CancellationToken cancel_;
  std::thread thread_;
};

// Names the calling thread for debuggers and diagnostics.
void set_current_thread_name(std::string_view name);

}  // namespace vintrel
