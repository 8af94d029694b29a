#include "app/kernel_host/events/session_event_mapper.h"

#include <utility>

namespace kelvane::event_map {

using vintrel::kernel::AgentEvent;

MappedEvents SessionEventMapper::map(AgentEvent event) {
  if (auto* fragment = event.get_if<AgentEvent::ToolCallStreaming>()) {
    std::string hint = fragments_[fragment->index].push(fragment->arguments_delta.value_or(""));
    MappedEvents mapped;
    mapped.emits.push_back(tool_call_streaming_event(*fragment, std::move(hint)));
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
  return map_event(std::move(event), mode_);
}

}  // namespace kelvane::event_map
