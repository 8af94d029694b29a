// The coalescing stage between a session's event producers and its event sink.
//
// A streaming model sends text deltas, tool-call argument fragments and phase changes many times
// a second. The session's emit function puts every event on an unbounded inbox; one task per
// session takes them in order and passes them on, except that a coalescable event
// ("agent-text-delta", "agent-phase-change", "agent-tool-call-streaming") is held for one window
// of `kCoalescingWindow`, counted from its arrival, and the followers of its run are folded into
// it (`try_merge`). A follower that does not merge, or any other event, first releases the held
// one, so the sink sees the events in the order they were sent, merged events in the place of the
// first of their run, and no event later than one window after it was sent.
//
// - `PendingEvent`, `is_coalescable`, `try_merge`: one event and the merge rules.
// - `Coalescer`: the decisions, without a thread or a clock of its own.
// - `CoalescingEmitter`: the session's task over a `Coalescer`, owned by the session. Dropping it
//   closes the inbox: what is queued and held is delivered, then the task ends and is joined.
//
//   CoalescingEmitter coalescer(registry.make_emit(session_id, working_dir), Clock::real());
//   EmitFn emit = coalescer.emit_fn();        // handed to the driver, the goal runtime, ...
//   emit("agent-text-delta", Json{{"text", "Hel"}});
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/task.h"

namespace kelvane::emit_coalesce {

using vintrel::json::Json;

// Delivers one front-end event (name, payload): the downstream sink, or a session's emit function.
using EmitFn = std::function<void(std::string_view name, Json payload)>;

inline constexpr std::chrono::milliseconds kCoalescingWindow{16};

struct PendingEvent {
  std::string name;
  Json payload;
};

// True for exactly "agent-text-delta", "agent-phase-change" and "agent-tool-call-streaming".
[[nodiscard]] bool is_coalescable(std::string_view name);

// Folds `incoming` into `held` in place and returns true, or returns false and leaves `held` as
// it was:
// - the names must be equal;
// - "agent-text-delta": both payloads objects with a string "text"; the new text is appended;
// - "agent-phase-change": the payloads are equal JSON values (object keys in any order), so a
//   repeated phase is dropped;
// - "agent-tool-call-streaming": equal "index" values or none on both sides; non-empty string
//   "call_id"s must not differ; both carry a string "hint", the new one appended; the held event
//   takes "call_id" and "name" from the new one where it has no non-empty string of its own;
// - any other name: false.
[[nodiscard]] bool try_merge(PendingEvent& held, const PendingEvent& incoming);

// The coalescing decisions for one session. Every event comes with the time it was sent; the
// caller delivers the held event once `deadline()` has passed (`expire`) and at the end (`finish`).
class Coalescer {
 public:
  explicit Coalescer(EmitFn downstream, vintrel::Duration window = kCoalescingWindow);

  // One event sent at `sent_at` (not earlier than the previous one's time). An event sent at or
  // after the held event's deadline finds that window closed: the held event goes first.
  void push(PendingEvent event, vintrel::TimePoint sent_at);
  // Delivers the held event, if any.
  void expire();
  void finish() { expire(); }

  // When the held event is due; none while nothing is held.
  [[nodiscard]] std::optional<vintrel::TimePoint> deadline() const;

 private:
  void deliver(PendingEvent event);

  EmitFn downstream_;
  vintrel::Duration window_;
  std::optional<PendingEvent> held_;
  vintrel::TimePoint deadline_{};
};

// The session's coalescing task. The emit functions it hands out may be copied to any thread and
// outlive it: after the task has ended their events are dropped without an error. They read the
// clock given here, which must outlive them (the real clock does).
class CoalescingEmitter {
 public:
  CoalescingEmitter(EmitFn downstream, const vintrel::Clock& clock,
                    vintrel::Duration window = kCoalescingWindow);
  ~CoalescingEmitter();
  CoalescingEmitter(const CoalescingEmitter&) = delete;
  CoalescingEmitter& operator=(const CoalescingEmitter&) = delete;

  // The session's emit function: stamps the event with the clock's time and queues it.
  [[nodiscard]] EmitFn emit_fn() const;

  // Events sent and not yet taken by the task (a held event is taken): how far the task lags.
  [[nodiscard]] std::size_t queued() const { return queued_->load(); }

 private:
  struct Arrival {
    PendingEvent event;
    vintrel::TimePoint sent_at;
  };

  using Inbox = std::pair<vintrel::Sender<Arrival>, vintrel::Receiver<Arrival>>;
  CoalescingEmitter(EmitFn downstream, const vintrel::Clock& clock, vintrel::Duration window,
                    Inbox inbox);
  void run(vintrel::Receiver<Arrival>& inbox);

  const vintrel::Clock& clock_;
  Coalescer coalescer_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
  vintrel::Sender<Arrival> inbox_;
  vintrel::Task task_;  // last: started once the state above exists
};

}  // namespace kelvane::emit_coalesce
