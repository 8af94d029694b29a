/*
 * Shortens a stream of front-end events by folding runs of similar ones into a single held event,
 * without changing their order. Emit functions stamp each event with the time and queue it; the
 * emitter's task takes it out and pushes it into the `Coalescer`, which merges it, holds it or
 * delivers it downstream. The task sleeps until the held event's deadline or the next arrival.
 * Only the task touches the `Coalescer`, so that class needs no lock. On destruction the inbox is
 * closed first and the task joined after.
 */
#include "app/kernel_host/events/emit_coalesce.h"

#include <utility>

#include "app/frontend_events/event_names.h"

namespace kelvane::emit_coalesce {
namespace {

// The library's ordered objects compare their insertion order too; a phase built with its keys in
// another order is still the same phase.
bool json_equal(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // Equal sizes plus every key of `a` found in `b` prove the key sets equal, as keys are unique
    // within an object.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !json_equal(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    // Unlike object keys, array elements must match position by position.
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The returned pointer looks into `payload` and is valid only while that member is left in place.
const std::string* string_member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

const std::string* non_empty_string_member(const Json& payload, std::string_view key) {
  const std::string* value = string_member(payload, key);
  return value != nullptr && !value->empty() ? value : nullptr;
}

bool merge_text_delta(Json& held, const Json& incoming) {
  const std::string* text = string_member(incoming, "text");
  if (text == nullptr || string_member(held, "text") == nullptr) return false;
  // "Hel" followed by "lo" leaves "Hello". Only the text is taken over; other members of the
  // incoming payload are dropped.
  held["text"].get_ref<std::string&>() += *text;
  return true;
}

bool merge_tool_call_fragment(Json& held, const Json& incoming) {
  if (!held.is_object() || !incoming.is_object()) return false;
  const auto held_index = held.find("index");
  const auto new_index = incoming.find("index");
  const bool held_has = held_index != held.end();
  const bool new_has = new_index != incoming.end();
  // A fragment with an index and one without are never taken for the same call.
  if (held_has != new_has) return false;
  if (held_has && !json_equal(*held_index, *new_index)) return false;

  const std::string* held_id = non_empty_string_member(held, "call_id");
  const std::string* new_id = non_empty_string_member(incoming, "call_id");
  // Ids conflict only when both are non-empty, so a follow-up fragment with an empty or absent
  // "call_id" still joins the held one.
  if (held_id != nullptr && new_id != nullptr && *held_id != *new_id) return false;

  const std::string* new_hint = string_member(incoming, "hint");
  // Checked before anything is copied: a fragment that does not merge is delivered as it came.
  if (new_hint == nullptr || string_member(held, "hint") == nullptr) return false;

  // Fills gaps only: a name or id the held event already has is kept. Adding a key can move the
  // held object's members, so `held_index` and `held_id` must not be used from here on, and "hint"
  // is looked up anew below.
  for (const std::string_view key : {std::string_view("call_id"), std::string_view("name")}) {
    const std::string* taken = non_empty_string_member(incoming, key);
    if (non_empty_string_member(held, key) == nullptr && taken != nullptr) held[key] = *taken;
  }
  held["hint"].get_ref<std::string&>() += *new_hint;
  return true;
}

}  // namespace

// These names must match the branches of `try_merge`: a name listed only here would be held for a
// window without ever merging.
bool is_coalescable(std::string_view name) {
  return name == frontend_events::kAgentTextDelta || name == frontend_events::kAgentPhaseChange ||
         name == frontend_events::kAgentToolCallStreaming;
}

bool try_merge(PendingEvent& held, const PendingEvent& incoming) {
  if (held.name != incoming.name) return false;
  if (held.name == frontend_events::kAgentTextDelta)
    return merge_text_delta(held.payload, incoming.payload);
  if (held.name == frontend_events::kAgentPhaseChange)
    return json_equal(held.payload, incoming.payload);
  if (held.name == frontend_events::kAgentToolCallStreaming) {
    return merge_tool_call_fragment(held.payload, incoming.payload);
  }
  return false;
}

Coalescer::Coalescer(EmitFn downstream, vintrel::Duration window)
    : downstream_(std::move(downstream)), window_(window) {}

void Coalescer::push(PendingEvent event, vintrel::TimePoint sent_at) {
  // With a 16 ms window, an event at 100 ms sets the deadline to 116. One sent at 110 may merge;
  // one sent at 116 releases the held event and, if coalescable, opens a window up to 132.
  if (held_ && sent_at >= deadline_) expire();
  if (held_) {
    if (try_merge(*held_, event)) return;  // the window stays where its first event put it
    expire();
  }
  // Nothing is held any more at this point, so delivering directly cannot overtake an earlier
  // event.
  if (!is_coalescable(event.name)) {
    deliver(std::move(event));
    return;
  }
  held_ = std::move(event);
  deadline_ = sent_at + window_;
}

void Coalescer::expire() {
  if (!held_) return;
  // The event is moved out and `held_` cleared before the downstream call, so the same event
  // cannot be delivered twice even if that call throws.
  PendingEvent event = std::move(*held_);
  held_.reset();
  deliver(std::move(event));
}

std::optional<vintrel::TimePoint> Coalescer::deadline() const {
  // `deadline_` keeps its old value after a release, so it means something only while an event is
  // held.
  if (!held_) return std::nullopt;
  return deadline_;
}

void Coalescer::deliver(PendingEvent event) {
  downstream_(event.name, std::move(event.payload));
}

// Opens the channel here so that the private constructor can keep the sending end and give the
// receiving end to the task.
CoalescingEmitter::CoalescingEmitter(EmitFn downstream, const vintrel::Clock& clock,
                                     vintrel::Duration window)
    : CoalescingEmitter(std::move(downstream), clock, window, vintrel::Channel<Arrival>::open()) {}

CoalescingEmitter::CoalescingEmitter(EmitFn downstream, const vintrel::Clock& clock,
                                     vintrel::Duration window, Inbox inbox)
    : clock_(clock), coalescer_(std::move(downstream), window),
      queued_(std::make_shared<std::atomic<std::size_t>>(0)), inbox_(std::move(inbox.first)),
      task_(vintrel::Task::spawn(
          "emit-coalesce",
          [this, receiver = std::make_shared<vintrel::Receiver<Arrival>>(std::move(inbox.second))](
              const vintrel::CancellationToken&) { run(*receiver); })) {}

CoalescingEmitter::~CoalescingEmitter() {
  // Not a cancel: the task drains the inbox and delivers the held event before it ends.
  inbox_.close();
  // The task works on this object's members through `this`, so it must have ended before they are
  // destroyed. Without the close above, it would go on waiting for events.
  task_.join();
}

EmitFn CoalescingEmitter::emit_fn() const {
  // Captures copies of the sender and the shared counter, not `this`, which is what lets the
  // function outlive the emitter; the clock is held by reference only.
  return [inbox = inbox_, queued = queued_, &clock = clock_](std::string_view name, Json payload) {
    // Counted before sending: the task could otherwise take the event and subtract first, wrapping
    // the unsigned counter below zero.
    queued->fetch_add(1);
    Arrival arrival{PendingEvent{std::string(name), std::move(payload)}, clock.now()};
    if (inbox.send(std::move(arrival))) queued->fetch_sub(1);  // the task has ended: dropped
  };
}

void CoalescingEmitter::run(vintrel::Receiver<Arrival>& inbox) {
  while (true) {
    const std::optional<vintrel::TimePoint> deadline = coalescer_.deadline();
    // A queued event is taken before an elapsed deadline is noticed: `Coalescer::push` compares
    // its send time with the deadline, so a late task still closes the window where it belongs.
    auto next = deadline ? inbox.receive_until(clock_, *deadline) : inbox.receive();
    if (next) {
      queued_->fetch_sub(1);
      coalescer_.push(std::move(next->event), next->sent_at);
      continue;
    }
    // Can only follow the timed wait, so an event is held and now due.
    if (next.error() == vintrel::RecvError::TimedOut) {
      coalescer_.expire();
      continue;
    }
    // Any other receive error ends the loop; the held event is delivered first so that the last
    // run is not lost.
    coalescer_.finish();
    return;
  }
}

}  // namespace kelvane::emit_coalesce
