// The records the user interface renders instead of engine messages, and the live events kept
// beside them in a session's display sidecar (`sessions.display`):
//
// - `DisplayMessage`: one entry of a session's display list, tagged by `role`: a user message, an
//   assistant turn (its answer, reasoning, text segments, tool calls and turn records) or an error
//   notice. Parts: `DisplayImage`, `DisplayToolCall`, `DisplayTextSegment`, `DisplayTextPurpose`.
// - `DisplayEventRecord`: one recorded front-end event {"event_type", "data", "created_at"}.
//
// Written compactly with the keys in a fixed order; empty lists marked so and absent optional
// values are left out (never null). Read strictly: exact keys in any order, unknown keys skipped,
// a repeated key (parse_strict) or a missing required key refused, null only for optional values.
// The JSON-valued turn records (`timeline`, `tokenUsage`, ...) are carried untouched: their shapes
// belong to the display conversion that fills them.
//
//   json::Json listed = display_messages_to_json(messages);
//   VINTREL_TRY(std::vector<DisplayMessage> back, display_messages_from_json(text));
//   if (const auto* turn = back[0].get_if<DisplayMessage::Assistant>()) show(turn->tool_calls);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"
#include "engine/kernel/variant_form.h"

namespace kelvane::session_store {

// An image of a display message: the engine's ImageContent under camelCase keys.
struct DisplayImage {
  std::string media_type;  // "mediaType"
  std::string data;        // base64

  friend bool operator==(const DisplayImage&, const DisplayImage&) = default;
};

struct DisplayToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the call's JSON arguments as text
  std::optional<std::string> output;
  std::optional<bool> success;
  std::optional<std::uint64_t> duration_ms;
  bool pending_approval = false;
  bool output_is_summary = false;  // `output` holds a summary, not the full result
  // For a call of an MCP tool: the server's and the tool's own names, which the shortened
  // model-visible `name` may no longer show.
  std::optional<std::string> mcp_server = std::nullopt;
  std::optional<std::string> mcp_tool = std::nullopt;

  friend bool operator==(const DisplayToolCall&, const DisplayToolCall&) = default;
};

// Written "progress", "final_candidate".
enum class DisplayTextPurpose { Progress, FinalCandidate };

struct DisplayTextSegment {
  std::string text;
  std::optional<std::uint64_t> request_id;  // the model request the text came from
  DisplayTextPurpose purpose = DisplayTextPurpose::Progress;

  friend bool operator==(const DisplayTextSegment&, const DisplayTextSegment&) = default;
};

// The status an assistant record takes when it has none: what the writer puts on a finished turn.
inline constexpr std::string_view kCompletedDisplayStatus = "completed";

struct DisplayMessage : vintrel::kernel::FormAccess<DisplayMessage> {
  struct User {
    std::string content;
    std::vector<DisplayImage> images;
    std::optional<std::string> client_message_id;

    friend bool operator==(const User&, const User&) = default;
  };
  struct Assistant {
    std::string content;
    std::string reasoning;  // empty when none, but always written and required on reading
    std::vector<DisplayTextSegment> text_segments;
    std::vector<vintrel::json::Json> timeline;
    std::vector<DisplayToolCall> tool_calls;
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> completed_at;
    std::optional<vintrel::json::Json> token_usage;
    std::vector<vintrel::json::Json> llm_requests;
    std::vector<std::string> warnings;
    std::optional<vintrel::json::Json> phase;
    std::vector<vintrel::json::Json> tool_batches;
    std::optional<vintrel::json::Json> context_stats;
    std::vector<vintrel::json::Json> notices;
    std::string status{kCompletedDisplayStatus};  // "running", "cancelled", "paused" or "completed"
    std::optional<vintrel::json::Json> completion;
    std::vector<vintrel::json::Json> activities;
    std::optional<std::string> turn_error;

    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  struct Error {
    std::string message;
    std::optional<std::uint64_t> created_at;
    std::optional<std::string> category;  // an ErrorCategory name

    friend bool operator==(const Error&, const Error&) = default;
  };
  using Form = std::variant<User, Assistant, Error>;

  template <vintrel::kernel::FormOf<Form> F>
  DisplayMessage(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit by design
  DisplayMessage() : form(User{}) {}

  Form form;

  friend bool operator==(const DisplayMessage&, const DisplayMessage&) = default;
};

// One front-end event as kept in the display sidecar.
struct DisplayEventRecord {
  std::string event_type;       // the event name, e.g. "agent-tool-call-result"
  vintrel::json::Json data;     // the payload as it was emitted
  std::int64_t created_at = 0;  // ms since the Unix epoch when recorded; 0 before the epoch

  friend bool operator==(const DisplayEventRecord&, const DisplayEventRecord&) = default;
};

[[nodiscard]] std::string_view display_text_purpose_text(DisplayTextPurpose purpose);

[[nodiscard]] vintrel::json::Json to_json(const DisplayImage& image);
[[nodiscard]] vintrel::json::Json to_json(const DisplayToolCall& call);
[[nodiscard]] vintrel::json::Json to_json(DisplayTextPurpose purpose);
[[nodiscard]] vintrel::json::Json to_json(const DisplayTextSegment& segment);
[[nodiscard]] vintrel::json::Json to_json(const DisplayMessage& message);
[[nodiscard]] vintrel::json::Json to_json(const DisplayEventRecord& record);
[[nodiscard]] vintrel::json::Json
display_messages_to_json(std::span<const DisplayMessage> messages);

// A list of display messages from JSON text; one element that does not read fails the list.
[[nodiscard]] vintrel::Result<std::vector<DisplayMessage>, vintrel::json::JsonError>
display_messages_from_json(std::string_view text);

}  // namespace kelvane::session_store

namespace vintrel::json {

// Also reads the sequence form [mediaType, data].
template <>
struct Decoder<kelvane::session_store::DisplayImage> {
  static Result<kelvane::session_store::DisplayImage, JsonError> decode(const Json& value,
                                                                        std::string_view path);
};
template <>
struct Decoder<kelvane::session_store::DisplayToolCall> {
  static Result<kelvane::session_store::DisplayToolCall, JsonError> decode(const Json& value,
                                                                           std::string_view path);
};
// The two texts, or the tagged form {"progress": null}.
template <>
struct Decoder<kelvane::session_store::DisplayTextPurpose> {
  static Result<kelvane::session_store::DisplayTextPurpose, JsonError>
  decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<kelvane::session_store::DisplayTextSegment> {
  static Result<kelvane::session_store::DisplayTextSegment, JsonError>
  decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<kelvane::session_store::DisplayMessage> {
  static Result<kelvane::session_store::DisplayMessage, JsonError> decode(const Json& value,
                                                                          std::string_view path);
};
// Also reads the sequence form [event_type, data, created_at].
template <>
struct Decoder<kelvane::session_store::DisplayEventRecord> {
  static Result<kelvane::session_store::DisplayEventRecord, JsonError>
  decode(const Json& value, std::string_view path);
};

}  // namespace vintrel::json
