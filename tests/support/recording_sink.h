// RecordingSink: receives a session's AgentEvents for a test and keeps every one it received.
//
// Waits are timed receives on the real clock with a generous limit: they return as soon as the
// event is there, and the limit only turns a broken test into a failure instead of a hang.
//
//   auto [events, sink] = RecordingSink::open();
//   RequestCtx requests(events, std::nullopt);
//   ...
//   auto request = sink.wait_for<AgentEvent::Request>();
//   ASSERT_TRUE(request);
//   EXPECT_EQ(sink.count<AgentEvent::Request>(), 1u);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/toolkit/channel.h"
#include "engine/kernel/event.h"

namespace kelvane::testing {

using vintrel::kernel::AgentEvent;

inline constexpr std::chrono::seconds kEventWaitLimit(10);

class RecordingSink {
 public:
  // A sink over a fresh channel, with the sender to hand to the code under test.
  static std::pair<vintrel::Sender<AgentEvent>, RecordingSink> open();

  explicit RecordingSink(vintrel::Receiver<AgentEvent> events);
  RecordingSink(RecordingSink&& other) noexcept;
  RecordingSink& operator=(RecordingSink&&) = delete;

  // The next event, or none when the channel closed or nothing came within `limit`.
  std::optional<AgentEvent> next(std::chrono::milliseconds limit = kEventWaitLimit);

  // Receives until an event satisfies `matches` and returns it; none when the channel closed or
  // the limit passed first. Events received on the way are recorded too.
  std::optional<AgentEvent> wait_for(const std::function<bool(const AgentEvent&)>& matches,
                                     std::chrono::milliseconds limit = kEventWaitLimit);
  template <class Form>
  std::optional<Form> wait_for(std::chrono::milliseconds limit = kEventWaitLimit) {
    auto event = wait_for([](const AgentEvent& e) { return e.is<Form>(); }, limit);
    if (!event) return std::nullopt;
    return *event->template get_if<Form>();
  }

  // Receives whatever is already queued, without waiting.
  void drain();

  // True once every sender is gone and everything queued was received (within `limit`).
  bool wait_closed(std::chrono::milliseconds limit = kEventWaitLimit);

  // Everything received so far, oldest first.
  std::vector<AgentEvent> events() const;
  template <class Form>
  std::size_t count() const {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (const AgentEvent& event : events_) n += event.is<Form>() ? 1 : 0;
    return n;
  }

 private:
  // Receives one event into the record; the error when none came.
  vintrel::Result<AgentEvent, vintrel::RecvError> receive_until(vintrel::TimePoint deadline);

  vintrel::Receiver<AgentEvent> receiver_;
  mutable std::mutex mutex_;
  std::vector<AgentEvent> events_;
};

}  // namespace kelvane::testing
