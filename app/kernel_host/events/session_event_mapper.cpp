#include "app/kernel_host/events/session_event_mapper.h"

#include <utility>

#include "app/frontend_events/event_names.h"

namespace kelvane::event_map {

using vintrel::kernel::AgentEvent;

void SessionEventMapper::add_origin(UiEmit& emit) const {
  if (!origins_) return;
  if (emit.name != frontend_events::kAgentToolCallStarted &&
      emit.name != frontend_events::kAgentToolCallStreaming) {
    return;
  }
  const auto name = emit.payload.find("name");
  if (name == emit.payload.end() || !name->is_string()) return;
  const std::string& model_name = name->get_ref<const std::string&>();
  if (model_name.empty()) return;
  if (std::optional<ToolOrigin> origin = origins_(model_name)) {
    emit.payload["mcp_server"] = std::move(origin->server);
    emit.payload["mcp_tool"] = std::move(origin->tool);
  }
}

MappedEvents SessionEventMapper::map(AgentEvent event) {
  if (event.is<AgentEvent::RoundStarted>()) turn_shown_ = false;
  if (event.is<AgentEvent::TextDelta>() || event.is<AgentEvent::ReasoningDelta>() ||
      event.is<AgentEvent::ToolCallStreaming>() || event.is<AgentEvent::ToolCallStarted>()) {
    turn_shown_ = true;
  }
  if (auto* fragment = event.get_if<AgentEvent::ToolCallStreaming>()) {
    std::string hint = fragments_[fragment->index].push(fragment->arguments_delta.value_or(""));
    MappedEvents mapped;
    mapped.emits.push_back(tool_call_streaming_event(*fragment, std::move(hint)));
    add_origin(mapped.emits.back());
    return mapped;
  }
  if (auto* chunk = event.get_if<AgentEvent::ToolOutputChunk>()) {
    std::string shown = outputs_[chunk->call_id].push(chunk->chunk);
    MappedEvents mapped;
    if (!shown.empty()) {
      mapped.emits.push_back(tool_output_chunk_event(std::move(chunk->call_id), std::move(shown)));
    }
    return mapped;
  }
  if (const auto* result = event.get_if<AgentEvent::ToolCallResult>()) {
    if (const auto found = outputs_.find(result->result.call_id); found != outputs_.end()) {
      outputs_.erase(found);
    }
  }
  // A new reply streams new calls under the same indexes; a batch starts once they are complete.
  if (event.is<AgentEvent::StreamOpened>() || event.is<AgentEvent::RoundStarted>() ||
      event.is<AgentEvent::ToolBatchStarted>() || event.is<AgentEvent::ToolCallStarted>()) {
    fragments_.clear();
  }
  if (event.is<AgentEvent::TurnComplete>() || event.is<AgentEvent::TurnCancelled>() ||
      event.is<AgentEvent::Error>()) {
    fragments_.clear();
    outputs_.clear();
  }
  const bool started = event.is<AgentEvent::ToolCallStarted>();
  const bool withdrawn = event.is<AgentEvent::TurnCancelled>() && !turn_shown_;
  MappedEvents mapped = map_event(std::move(event), mode_);
  if (withdrawn) {
    for (UiEmit& emit : mapped.emits) {
      if (emit.name == frontend_events::kAgentTurnCancelled) emit.payload["withdrawn"] = true;
    }
  }
  if (started) {
    for (UiEmit& emit : mapped.emits) add_origin(emit);
  }
  return mapped;
}

}  // namespace kelvane::event_map
