#include "engine/kernel/request.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "engine/toolkit/oneshot.h"
#include "engine/kernel/event.h"
#include "engine/toolkit/json.h"

namespace vintrel::kernel {

namespace detail {

struct BrokerState {
  BrokerState(Sender<AgentEvent> sender, std::optional<Duration> timeout, const Clock& clock)
      : events(std::move(sender)), request_timeout(timeout), clock(&clock) {}

  // Guards `pending` and `open`; held only to insert, remove or drain, never across a wait.
  std::mutex mutex;
  std::map<std::uint64_t, OneShotSender<json::Json>> pending;
  bool open = true;  // false once the owning RequestCtx is gone

  // Guards `events`, which the owner's destruction clears so that surviving requesters no longer
  // keep the host's event channel open.
  std::mutex events_mutex;
  std::optional<Sender<AgentEvent>> events;

  std::atomic<std::uint64_t> next_id{1};
  const std::optional<Duration> request_timeout;
  const Clock* const clock;

  // True when the event was queued for the host.
  bool emit(AgentEvent event) {
    std::lock_guard guard(events_mutex);
    if (!events) return false;
    return !events->send(std::move(event)).has_value();
  }

  // Takes the entry of `id` out of the map, when it is still there.
  std::optional<OneShotSender<json::Json>> take(std::uint64_t id) {
    std::lock_guard guard(mutex);
    const auto found = pending.find(id);
    if (found == pending.end()) return std::nullopt;
    OneShotSender<json::Json> sender = std::move(found->second);
    pending.erase(found);
    return sender;
  }
};

}  // namespace detail

json::Json Requester::request(std::string_view kind, json::Json payload,
                              const CancellationToken& cancel) const {
  detail::BrokerState& state = *state_;
  auto [answer_slot, answer] = OneShot<json::Json>::open();
  std::uint64_t id = 0;
  {
    std::lock_guard guard(state.mutex);
    if (!state.open) return nullptr;
    id = state.next_id.fetch_add(1, std::memory_order_relaxed);
    state.pending.insert_or_assign(id, std::move(answer_slot));
  }

  // A question the host never sees can never be answered; waiting for it would only hang the
  // caller, so it gets the same null as any other request that goes unanswered.
  if (!state.emit(AgentEvent::Request{std::string(kind), std::move(payload), id})) {
    (void)state.take(id);
    return nullptr;
  }

  Result<json::Json, RecvError> received =
      state.request_timeout ? answer.receive_for(*state.clock, *state.request_timeout, cancel)
                            : answer.receive(cancel);
  if (received) return std::move(received).value();
  // Timed out or cancelled: the entry goes so that a late answer is dropped. Closed: the broker
  // already took it.
  (void)state.take(id);
  return nullptr;
}

RequestCtx::RequestCtx(Sender<AgentEvent> events, std::optional<Duration> request_timeout,
                       const Clock& clock)
    : state_(std::make_shared<detail::BrokerState>(std::move(events), request_timeout, clock)) {}

RequestCtx::~RequestCtx() {
  if (!state_) return;  // moved from
  close();
  std::optional<Sender<AgentEvent>> events;
  {
    std::lock_guard guard(state_->events_mutex);
    events.swap(state_->events);
  }
}

void RequestCtx::emit(AgentEvent event) const {
  (void)state_->emit(std::move(event));
}

Requester RequestCtx::requester() const {
  return Requester(state_);
}

void RequestCtx::resolve(std::uint64_t request_id, json::Json answer) const {
  std::optional<OneShotSender<json::Json>> slot = state_->take(request_id);
  if (!slot) return;
  (void)std::move(*slot).send(std::move(answer));  // a requester that stopped waiting is ignored
}

void RequestCtx::close() const {
  std::map<std::uint64_t, OneShotSender<json::Json>> abandoned;
  {
    std::lock_guard guard(state_->mutex);
    state_->open = false;
    abandoned.swap(state_->pending);
  }
  // Dropping the slots wakes their requests, which answer null.
  abandoned.clear();
}

void RequestCtx::cancel_pending() const {
  std::map<std::uint64_t, OneShotSender<json::Json>> waiting;
  {
    std::lock_guard guard(state_->mutex);
    waiting.swap(state_->pending);
  }
  for (auto& [id, slot] : waiting) (void)std::move(slot).send(nullptr);
}

}  // namespace vintrel::kernel
