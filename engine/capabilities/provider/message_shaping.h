// Rules shared by the providers' message formatters, applied to the JSON message list a formatter
// built (not to the engine's messages): system texts that follow each other become one system
// message, and user messages that follow each other become one user message.
//
// Messages are objects in the chat form these services share: `role`, `content` (text, null or an
// array of parts such as {"type": "text", "text": ...}), optionally `images` (Ollama), and other
// members (`tool_calls`, `tool_call_id`, a name, reasoning) that keep a message out of any merge.
//
//   std::vector<json::Json> out;
//   push_system_text(out, system_prompt);
//   out.push_back(json::Json{{"role", "user"}, {"content", text}});
//   body["messages"] = merge_consecutive_user_messages(std::move(out));
#pragma once

#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"

namespace vintrel::provider {

// Appends a system message with `text`, or adds the text to a system message that ends the list
// (after a blank line, when both texts are non-empty).
void push_system_text(std::vector<json::Json>& messages, std::string_view text);

// A user message with nothing but `role`, `content` (null, text or an array) and `images` (an
// array).
[[nodiscard]] bool is_plain_user_message(const json::Json& message);

// A content value as an array of parts: a non-empty text gives one text part, an array stays as
// it is, anything else gives no parts.
[[nodiscard]] json::Json content_as_parts(const json::Json& content);

// The list with every run of plain user messages merged into the first of the run: texts joined
// by blank lines (or parts appended when either content is not text), images appended in order.
[[nodiscard]] std::vector<json::Json>
merge_consecutive_user_messages(std::vector<json::Json> messages);

}  // namespace vintrel::provider
