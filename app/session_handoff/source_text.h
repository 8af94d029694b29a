// The readable text and the role of a line of another agent's wire, or of a message value read
// from a database source, whatever the shape of the JSON.
//
// Every reader of the handoff and continuity features takes prompts, replies and tool outputs
// through these functions, so that all of them see the same texts. They never trim what they
// return; a blank piece is only left out of a join.
//
// clang-format off
//   if (is_claude_role(line, "user")) prompt = claude_line_text(line);
//   if (is_ruroz_message(line, "user")) prompt = ruroz_message_text(line);
//   if (message_role(message) == "assistant") reply = message_text(message);
// clang-format on
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::session_handoff {

namespace json = vintrel::json;

// True when `text` is empty after trimming Unicode white space.
[[nodiscard]] bool is_blank(std::string_view text);

// A string itself; an array's non-blank item texts joined with " "; an object's "text", else its
// "content", else empty; anything else empty.
[[nodiscard]] std::string text_from_json(const json::Json& value);

// Claude Code content: none only for an absent value; text blocks kept, other typed blocks
// dropped.
[[nodiscard]] std::optional<std::string> claude_content_text(const json::Json* value);

// The text of a Claude Code line: "/message/content", else "content", else "text".
[[nodiscard]] std::string claude_line_text(const json::Json& line);

// `text_from_json` of the member `name` of an object; empty otherwise.
[[nodiscard]] std::string member_text(const json::Json& value, std::string_view name);

// The member text of "text" of a message value.
[[nodiscard]] std::string message_text(const json::Json& message);

// A string itself; an array's non-blank item texts joined with a line feed; an object's first
// present member of "output", "content", "text", "result"; anything else empty.
[[nodiscard]] std::string tool_output_text(const json::Json& value);

// The string "text" members of the items of "/payload/content", joined with " ".
[[nodiscard]] std::string ruroz_message_text(const json::Json& line);

// A "response_item" line whose payload is a "message" of exactly this role.
[[nodiscard]] bool is_ruroz_message(const json::Json& line, std::string_view role);

// A line whose "type", else whose "/message/role", equals the role.
[[nodiscard]] bool is_claude_role(const json::Json& line, std::string_view role);

// The string "role" of a message value, with "User", "Assistant", "System" and "Tool" lowered;
// none when there is no string role.
[[nodiscard]] std::optional<std::string> message_role(const json::Json& message);

// The member `name` of `value` when `value` is an object that has it; null otherwise.
[[nodiscard]] const json::Json* find_member(const json::Json& value, std::string_view name);

// The member `name` when it is a string; null otherwise.
[[nodiscard]] const std::string* find_string(const json::Json& value, std::string_view name);

// The member at the end of a path of object keys; null when any step is missing. `string_at` is
// the same for a string member.
[[nodiscard]] const json::Json* member_at(const json::Json& value,
                                          std::initializer_list<std::string_view> keys);
[[nodiscard]] const std::string* string_at(const json::Json& value,
                                           std::initializer_list<std::string_view> keys);
// True when the string at the path equals `expected`.
[[nodiscard]] bool string_is(const json::Json& value, std::initializer_list<std::string_view> keys,
                             std::string_view expected);

// A Kimi Code "turn.prompt" line of a user: the "text" of every text item of its "input", joined
// with " " (empty when "input" is not a list); none for any other line.
[[nodiscard]] std::optional<std::string> kimi_user_prompt(const json::Json& line);

// The text of a Kimi Code assistant text part ("context.append_loop_event" of "content.part" with
// a "text" part); null for any other line.
[[nodiscard]] const std::string* kimi_assistant_text(const json::Json& line);

}  // namespace kelvane::session_handoff
