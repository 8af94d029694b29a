/*
 * Passes a session's events through running text, the display batcher and the emitter. The first
 * two stages only read the event, so the emitter still gets the name and payload as they came. The
 * event name decides whether those two apply, and for running text the payload's shape does too. A
 * failed snapshot write ends in a log line, not an early exit.
 */
#include "app/kernel_host/events/webview_sink.h"

#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/kernel_host/events/envelope.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_store/rows.h"
#include "app/sessions/display_event_batcher.h"
#include "engine/toolkit/log.h"

namespace kelvane::events {
namespace {

constexpr std::string_view kLogTag = "events";

}  // namespace

WebviewEventSink::WebviewEventSink(EventEmitter& emitter,
                                   running_text::RunningTextStore& running_text,
                                   sessions::DisplayEventBatcher& display,
                                   const vintrel::Clock& clock)
    : emitter_(emitter), running_text_(running_text), display_(display), clock_(clock) {}

void WebviewEventSink::keep_running_text(const FrontendAgentEvent& event,
                                         std::string_view session_id) {
  if (event.name != frontend_events::kAgentTextDelta || !event.payload.is_object()) return;
  const auto text = event.payload.find("text");
  // The type check must come before get_ref, which refers to the stored string without converting.
  // A delta without string text adds nothing here but still goes on to the later stages.
  if (text == event.payload.end() || !text->is_string()) return;
  const auto snapshot = running_text_.append(session_id, text->get_ref<const std::string&>());
  if (!snapshot) return;
  if (auto stored = running_text_.store(session_id, *snapshot); !stored) {
    vintrel::log::line(kLogTag, "会话 " + std::string(session_id) + " 在途正文快照落库失败：" +
                                    stored.error().display());
  }
}

void WebviewEventSink::frontend_event(FrontendAgentEvent event, std::string_view session_id,
                                      std::string_view working_dir) {
  keep_running_text(event, session_id);
  if (session_display::is_recordable_event(event.name)) {
    // Name and payload are not moved into the record, because the emit below still needs both. The
    // time is read as the event is queued, not when its batch is stored.
    display_.push(working_dir, session_id,
                  session_store::DisplayEventRecord{
                      event.name, event.payload, session_store::ms_since_epoch(clock_.wall_now())});
  }
  emit_agent_event(emitter_, event.name, session_id, working_dir, event.payload);
}

void WebviewEventSink::agent_event(std::string_view name, std::string_view session_id,
                                   std::string_view working_dir, Json payload) {
  emit_agent_event(emitter_, name, session_id, working_dir, payload);
}

}  // namespace kelvane::events
