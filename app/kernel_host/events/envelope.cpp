/*
 * Builds the JSON of front-end events and broadcasts it through an EventEmitter. Agent events pass
 * through agent_event_envelope, which lays the payload over the name and session context, while
 * the deep link, workspace and MCP emitters send small objects of their own. Nothing is kept
 * between calls, and the bool from emit_to_all is dropped on purpose with a void cast.
 */
#include "app/kernel_host/events/envelope.h"

#include "app/frontend_events/event_names.h"
#include "engine/toolkit/json.h"

namespace kelvane::events {

Json agent_event_envelope(std::string_view name, std::string_view session_id,
                          std::string_view working_dir, const Json& payload) {
  Json envelope = Json::object();
  envelope["type"] = name;
  envelope["session_id"] = session_id;
  envelope["working_dir"] = working_dir;
  if (payload.is_object()) {
    // Copied after the three fields above are set, so the payload wins a clash: session_id "a"
    // with payload {"session_id": "b"} goes out as "b".
    for (const auto& [key, value] : payload.items()) envelope[key] = value;
  }
  return envelope;
}

void emit_agent_event(EventEmitter& emitter, std::string_view name, std::string_view session_id,
                      std::string_view working_dir, const Json& payload) {
  // A window that missed the event shows it after a reload, from the display record.
  (void)emitter.emit_to_all(name, agent_event_envelope(name, session_id, working_dir, payload));
}

void emit_auth_deeplink(EventEmitter& emitter, std::string_view sid) {
  (void)emitter.emit_to_all(frontend_events::kAuthDeeplink, Json{{"sid", sid}});
}

void emit_open_workspace(EventEmitter& emitter, std::string_view path) {
  (void)emitter.emit_to_all(frontend_events::kOpenWorkspace, Json{{"path", path}});
}

Json to_json(const McpConnectPayload& payload) {
  Json out = Json::object();
  out["server"] = payload.server;
  out["state"] = payload.state;
  if (payload.error) out["error"] = *payload.error;
  out["working_dir"] = payload.working_dir;
  return out;
}

void emit_mcp_connect(EventEmitter& emitter, const McpConnectPayload& payload) {
  (void)emitter.emit_to_all(frontend_events::kMcpConnect, to_json(payload));
}

}  // namespace kelvane::events
