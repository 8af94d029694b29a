// The JSON body of one Anthropic Messages request.
//
// System texts are gathered out of the conversation into one system block; runs of tool results
// become one user message of tool-result blocks; earlier reasoning goes back only when it came
// from this service and thinking is on; and prompt-cache breakpoints mark the last tool, the
// system block and the last suitable block of each of the last two messages that have one (four
// at most). Every object of the body is written with its members in ascending order of their
// names.
//
//   json::Json body = anthropic::build_request_body(config, messages, tools, options);
//   std::string bytes = json::dump(body);  // sent unchanged by every attempt and reconnect
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/capabilities/provider/anthropic.h"
#include "engine/kernel/chat_options.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/message.h"
#include "engine/kernel/tool.h"

namespace vintrel::provider::anthropic {

// The system text of a conversation (none when empty) and its other messages in the Messages
// API's form.
struct FormattedMessages {
  std::optional<std::string> system;
  std::vector<json::Json> messages;
};

[[nodiscard]] FormattedMessages
format_messages_with_vision(std::span<const kernel::Message> messages, bool thinking,
                            bool supports_vision);

// One assistant message: plain text content, or blocks of echoed reasoning, text and tool use.
[[nodiscard]] json::Json format_assistant_message(const kernel::Message& message, bool thinking);

// The body with its cache breakpoints; also written to the wire dump.
[[nodiscard]] json::Json build_request_body(const AnthropicConfig& config,
                                            std::span<const kernel::Message> messages,
                                            std::span<const kernel::ToolDef> tools,
                                            const kernel::ChatOptions& options);

// A copy of `value` with the members of every object in ascending order of their names.
[[nodiscard]] json::Json sort_members(const json::Json& value);

}  // namespace vintrel::provider::anthropic
