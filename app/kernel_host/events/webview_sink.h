// Where a session's front-end events go: `AgentEventSink`, and the desktop's `WebviewEventSink`.
//
// `WebviewEventSink::frontend_event` does three things with each event, in this order, on the
// caller's thread (the session's coalescing task, or an IPC handler for a few direct events):
// 1. "agent-text-delta": the text joins the session's running text, and a snapshot that falls due
//    is written to `running_turn_text` (running_text.h);
// 2. every event the display sidecar records (`session_display::is_recordable_event`) is queued
//    on the display batcher, which stores it with the session's other events of its window, and
//    at once after a turn end, an approval request or an error (display_event_batcher.h);
// 3. the event goes to every window in its envelope (envelope.h).
// A failure in 1 or 2 is printed and the event is still emitted: the front end always gets it.
// `agent_event` does step 3 only.
//
// The sink keeps no state of its own and takes no lock, so one sink serves every session; the
// services it is given outlive it.
//
//   WebviewEventSink sink(emitter, running_text::RunningTextStore::process(), batcher,
//                         vintrel::Clock::real());
//   sink.frontend_event({"agent-text-delta", Json{{"text", "Hel"}}}, session_id, working_dir);
#pragma once

#include <string>
#include <string_view>

#include "app/kernel_host/events/event_emitter.h"
#include "app/session_display/running_text.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"

namespace kelvane::sessions {
class DisplayEventBatcher;
}  // namespace kelvane::sessions

namespace kelvane::events {

using vintrel::json::Json;

// One front-end event: its name and its payload (an object for every agent event).
struct FrontendAgentEvent {
  std::string name;
  Json payload;
};

class AgentEventSink {
 public:
  virtual ~AgentEventSink() = default;

  // Records and emits one event of a session.
  virtual void frontend_event(FrontendAgentEvent event, std::string_view session_id,
                              std::string_view working_dir) = 0;
  // Emits one event of a session without recording it.
  virtual void agent_event(std::string_view name, std::string_view session_id,
                           std::string_view working_dir, Json payload) = 0;
};

class WebviewEventSink final : public AgentEventSink {
 public:
  WebviewEventSink(EventEmitter& emitter, running_text::RunningTextStore& running_text,
                   sessions::DisplayEventBatcher& display, const vintrel::Clock& clock);

  void frontend_event(FrontendAgentEvent event, std::string_view session_id,
                      std::string_view working_dir) override;
  void agent_event(std::string_view name, std::string_view session_id, std::string_view working_dir,
                   Json payload) override;

 private:
  void keep_running_text(const FrontendAgentEvent& event, std::string_view session_id);

  EventEmitter& emitter_;
  running_text::RunningTextStore& running_text_;
  sessions::DisplayEventBatcher& display_;
  const vintrel::Clock& clock_;
};

}  // namespace kelvane::events
