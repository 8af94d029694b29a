// SessionEventMapper: `map_event` for one session's event stream, masking what the front end
// puts together from many events as one text.
//
// A tool's live output arrives in chunks and a streamed tool call in argument fragments; the front
// end (and the coalescer before it) joins them. Masking each piece alone lets a token cut in two,
// or a private-key block spread over chunks, through in the clear. The mapper keeps one
// `StreamRedactor` per running call's output (by call id) and per streamed call of the current
// model reply (by fragment index), and shows of each piece only what is safe so far; held text is
// dropped when the call's result arrives or the reply ends, since the result and the started call
// carry the whole text, masked as a whole. An output chunk with nothing to show yet is not sent.
//
// A call of an MCP tool is shown by its server's and tool's own names: the model-visible name is
// cut down to letters, digits, "_" and "-" (a server named "我的 服务" becomes "-----" and a
// hash), so the started and streamed calls carry "mcp_server" and "mcp_tool" beside "name" when
// `origins` knows the name.
//
// A turn stopped before it showed anything (no text, reasoning or tool call) loses its prompt:
// the host keeps a stopped turn's output, and the engine cuts back a turn that has none. Its
// "agent-turn-cancelled" says so with "withdrawn": true, so the page marks the prompt and the
// display's reconciliation drops the turn's record instead of pairing it with another turn.
//
// Owned by the session driver and called from its event loop only (not thread-safe).
//
//   SessionEventMapper mapper(access_mode, origins);
//   while (auto event = events.receive()) dispatch(mapper.map(std::move(*event)));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "app/kernel_host/events/event_map.h"
#include "app/kernel_host/events/stream_redactor.h"
#include "app/kernel_host/events/tool_origin.h"

namespace kelvane::event_map {

class SessionEventMapper {
 public:
  explicit SessionEventMapper(AccessMode mode, ToolOrigins origins = nullptr)
      : mode_(mode), origins_(std::move(origins)) {}

  [[nodiscard]] MappedEvents map(vintrel::kernel::AgentEvent event);

  // Streams being followed, for tests: running calls' outputs plus streamed calls.
  [[nodiscard]] std::size_t open_streams() const { return outputs_.size() + fragments_.size(); }

 private:
  // Adds the MCP server's and tool's names to a started or streamed call of an MCP tool.
  void add_origin(UiEmit& emit) const;

  AccessMode mode_;
  ToolOrigins origins_;
  std::map<std::string, secret_redact::StreamRedactor, std::less<>> outputs_;  // by call id
  std::map<std::uint32_t, secret_redact::StreamRedactor> fragments_;           // by index
  bool turn_shown_ = false;  // the running turn showed text, reasoning or a tool call
};

}  // namespace kelvane::event_map
