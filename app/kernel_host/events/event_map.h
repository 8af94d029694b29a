// The engine's events as the front end's agent events: `map_event` turns one `AgentEvent` into
// zero, one or two `UiEmit`s (an event name and a key-sorted JSON object payload) and, for host
// requests, into the signals the session driver acts on (show an approval card, ask questions, or
// answer a request nobody can show at once).
//
// It is pure and never fails. Every engine variant is mapped in one `std::visit`, so a variant
// added to the engine does not compile until it is given its events (or explicitly none).
//
// Display copies are masked (`secret_redact::redact`): tool output chunks, tool results, the
// arguments of started calls, of batch calls and of streamed call fragments, and error messages.
// The engine's own conversation is never touched. A live stream of chunks or fragments is masked
// whole only through `SessionEventMapper` (session_event_mapper.h), which the driver uses; this
// function masks each event on its own.
//
// The driver builds the events of the signals with `approval_needed_event` and
// `user_input_needed_event`, which mask the same way.
//
//   MappedEvents mapped = event_map::map_event(std::move(event), AccessMode::Account);
//   for (UiEmit& emit : mapped.emits) emit_fn(emit.name, std::move(emit.payload));
//   if (mapped.malformed_approval) respond(*mapped.malformed_approval, deny);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/events/error_class.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/request_user_input.h"
#include "engine/kernel/event.h"
#include "engine/toolkit/json.h"

namespace kelvane::event_map {

using error_class::AccessMode;
using vintrel::json::Json;

// One front-end event.
struct UiEmit {
  std::string name;  // "agent-..."
  Json payload;      // an object

  friend bool operator==(const UiEmit&, const UiEmit&) = default;
};

// An approval request that needs an answer carrying `request_id`.
struct ApprovalSignal {
  vintrel::tools::ApprovalRequest request;
  std::uint64_t request_id = 0;

  friend bool operator==(const ApprovalSignal&, const ApprovalSignal&) = default;
};

// Questions for the user; `batch` when the request carried a "questions" array.
struct UserInputSignal {
  std::vector<vintrel::tools::UserInputRequest> questions;
  std::uint64_t request_id = 0;
  bool batch = false;

  friend bool operator==(const UserInputSignal&, const UserInputSignal&) = default;
};

// What one engine event becomes. At most one of the four signals is set.
struct MappedEvents {
  // An approval request whose payload does not read: the driver answers it "deny".
  std::optional<std::uint64_t> malformed_approval;
  // A host request of a kind nobody handles: the driver answers it with null.
  std::optional<std::uint64_t> unknown_request;
  std::vector<UiEmit> emits;  // in emission order
  std::optional<ApprovalSignal> approval;
  std::optional<UserInputSignal> user_input;

  friend bool operator==(const MappedEvents&, const MappedEvents&) = default;
};

[[nodiscard]] MappedEvents map_event(vintrel::kernel::AgentEvent event, AccessMode mode);

// "natural", "max_rounds", ... and "unknown" for the reasons the front end has no text for.
[[nodiscard]] std::string_view stop_reason_text(vintrel::kernel::StopReason reason);

// "agent-phase-change" {"phase": phase}.
[[nodiscard]] UiEmit phase_change_event(std::string_view phase);

// "agent-approval-needed" {"call", "call_id", "reason", "tool_name"}: the card of an approval
// request, its arguments and its risk note masked. The "reason" is what the call would do, in the
// user's words (`approval_risk::approval_risk_notes` of its tool and arguments), for every card.
// The asking gate's English reason is not shown: the risk notes say what it flagged (a deletion,
// a key file) in the user's language, and a card must not show one call two ways.
[[nodiscard]] UiEmit approval_needed_event(const ApprovalSignal& signal);

// "agent-user-input-needed" {"batch", "questions", "request_id"}.
[[nodiscard]] UiEmit user_input_needed_event(const UserInputSignal& signal);

// "agent-tool-call-streaming" with `hint` as the shown fragment (already masked by the caller).
[[nodiscard]] UiEmit
tool_call_streaming_event(const vintrel::kernel::AgentEvent::ToolCallStreaming& fragment,
                          std::string hint);

// "agent-tool-output-chunk" with `chunk` as the shown text (already masked by the caller).
[[nodiscard]] UiEmit tool_output_chunk_event(std::string call_id, std::string chunk);

// The value with the members of every object, at every depth, in key order: how payloads go out.
using vintrel::json::with_sorted_keys;

}  // namespace kelvane::event_map
