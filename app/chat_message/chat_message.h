// ChatMessage: one message of the chat as the front end sees it, the element of the `messages`
// argument with which the front end starts a turn. The host only takes the text to send from it;
// the conversation itself lives in the engine and the session store. Read only, never written.
//
//   VINTREL_TRY(std::vector<ChatMessage> chat,
//   chat_message::chat_messages_from_json(args["messages"])); VINTREL_TRY(std::string text,
//   chat_message::resolve_user_send_text(chat, images.size()));
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::chat_message {

using errors::AppError;

// The refusal of a turn without text and without images.
inline constexpr vintrel::i18n::UiText kEmptyMessage{vintrel::i18n::TextKey::EmptyMessage};

struct ChatMessage {
  std::string role;  // the host looks for exactly "user"
  std::string content;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// The `messages` argument: a JSON array of records; one element that does not read fails it all.
[[nodiscard]] vintrel::Result<std::vector<ChatMessage>, vintrel::json::JsonError>
chat_messages_from_json(const vintrel::json::Json& value);

// The text a turn sends: the `content` of the last message whose role is exactly "user", trimmed of
// Unicode white space (empty when there is none). An empty text is accepted only when images are
// attached; otherwise the turn is refused with "消息为空".
[[nodiscard]] vintrel::Result<std::string, AppError>
resolve_user_send_text(std::span<const ChatMessage> messages, std::size_t attached_images);

}  // namespace kelvane::chat_message

namespace vintrel::json {

// An object with `role` and `content` (other keys skipped), or the sequence form [role, content].
template <>
struct Decoder<kelvane::chat_message::ChatMessage> {
  static Result<kelvane::chat_message::ChatMessage, JsonError> decode(const Json& value,
                                                                      std::string_view path);
};

}  // namespace vintrel::json
