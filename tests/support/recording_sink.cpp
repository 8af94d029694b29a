/*
 * Receives agent events from a channel and appends a copy of each to a record that tests can
 * inspect later. The timed waits share receive_until(), while drain() takes just what is queued.
 * The mutex guards the record only, not the receiver.
 */
#include "tests/support/recording_sink.h"

namespace kelvane::testing {

std::pair<vintrel::Sender<AgentEvent>, RecordingSink> RecordingSink::open() {
  auto [sender, receiver] = vintrel::Channel<AgentEvent>::open();
  return {std::move(sender), RecordingSink(std::move(receiver))};
}

RecordingSink::RecordingSink(vintrel::Receiver<AgentEvent> events) : receiver_(std::move(events)) {}

RecordingSink::RecordingSink(RecordingSink&& other) noexcept
    : receiver_(std::move(other.receiver_)) {
  // A mutex cannot be moved, so the new sink has its own and takes the record under the old one's.
  std::lock_guard guard(other.mutex_);
  events_ = std::move(other.events_);
}

vintrel::Result<AgentEvent, vintrel::RecvError>
RecordingSink::receive_until(vintrel::TimePoint deadline) {
  // Waits without holding the mutex, so events() and count() on another thread are not blocked
  // meanwhile.
  auto received = receiver_.receive_until(vintrel::Clock::real(), deadline);
  if (received) {
    std::lock_guard guard(mutex_);
    events_.push_back(*received);
  }
  return received;
}

std::optional<AgentEvent> RecordingSink::next(std::chrono::milliseconds limit) {
  auto received = receive_until(vintrel::Clock::real().now() + limit);
  if (!received) return std::nullopt;
  return std::move(received).value();
}

std::optional<AgentEvent>
RecordingSink::wait_for(const std::function<bool(const AgentEvent&)>& matches,
                        std::chrono::milliseconds limit) {
  // One deadline covers the whole search: with a 10 s limit, a non-matching event at 9 s leaves 1
  // s.
  const vintrel::TimePoint deadline = vintrel::Clock::real().now() + limit;
  while (true) {
    auto received = receive_until(deadline);
    if (!received) return std::nullopt;
    if (matches(*received)) return std::move(received).value();
  }
}

void RecordingSink::drain() {
  while (true) {
    auto received = receiver_.try_receive();
    if (!received) return;
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(received).value());
  }
}

bool RecordingSink::wait_closed(std::chrono::milliseconds limit) {
  const vintrel::TimePoint deadline = vintrel::Clock::real().now() + limit;
  while (true) {
    auto received = receive_until(deadline);
    // Events received on the way are recorded; running out of time gives false.
    if (!received) return received.error() == vintrel::RecvError::Closed;
  }
}

std::vector<AgentEvent> RecordingSink::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

}  // namespace kelvane::testing
