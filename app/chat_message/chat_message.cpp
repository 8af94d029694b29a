/*
 * Reads the front end's messages from JSON and picks the text a turn sends; the `Decoder` at the
 * end does the work for each element of `chat_messages_from_json`.
 */
#include "app/chat_message/chat_message.h"

#include <ranges>
#include <utility>

#include "engine/toolkit/json.h"
#include "engine/toolkit/json_sequence.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::chat_message {

vintrel::Result<std::vector<ChatMessage>, vintrel::json::JsonError>
chat_messages_from_json(const vintrel::json::Json& value) {
  return vintrel::json::decode<std::vector<ChatMessage>>(value, "messages");
}

vintrel::Result<std::string, AppError> resolve_user_send_text(std::span<const ChatMessage> messages,
                                                              std::size_t attached_images) {
  std::string_view text;
  // The search stops at the newest user message even if it is blank: after "hi" and then "  ", a
  // turn without images is refused rather than sending "hi" again.
  for (const ChatMessage& message : std::views::reverse(messages)) {
    if (message.role == "user") {
      text = vintrel::utf8::trim(message.content);
      break;
    }
  }
  if (text.empty() && attached_images == 0) {
    return vintrel::Err(AppError::msg(std::string(kEmptyMessage)));
  }
  // `text` only views the caller's message, so the result is copied out.
  return std::string(text);
}

}  // namespace kelvane::chat_message

namespace vintrel::json {

Result<kelvane::chat_message::ChatMessage, JsonError>
Decoder<kelvane::chat_message::ChatMessage>::decode(const Json& value, std::string_view path) {
  kelvane::chat_message::ChatMessage message;
  if (value.is_array()) {
    // Checked before indexing, so that `value[1]` is known to exist.
    VINTREL_TRY_VOID(check_length(value, 2, path));
    VINTREL_TRY(message.role, json::decode<std::string>(value[0], element_path(path, 0)));
    VINTREL_TRY(message.content, json::decode<std::string>(value[1], element_path(path, 1)));
    return message;
  }
  ObjectReader object(value, std::string(path));
  message.role = object.required<std::string>("role");
  message.content = object.required<std::string>("content");
  // A missing or mistyped key surfaces here, as the reads above return no error themselves.
  return object.finish(std::move(message));
}

}  // namespace vintrel::json
