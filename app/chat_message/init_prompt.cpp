#include "app/chat_message/init_prompt.h"

#include <string>
#include <utility>

#include "engine/toolkit/utf8.h"

namespace kelvane::init_prompt {
namespace {

namespace utf8 = vintrel::utf8;

constexpr std::string_view kCommand = "/init";
constexpr std::string_view kAdditionalRequest = "\n\nAdditional user request: ";

std::string_view first_line(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

// The last message of role exactly "user": only the message being sent can be a command.
template <typename Message>
Message* last_user_message(std::span<Message> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return &*it;
  }
  return nullptr;
}

bool pending(const ChatMessage& message) {
  if (message.content.find(kInitPrompt) != std::string::npos) return false;
  return init_line_request(message.content).has_value();
}

}  // namespace

std::optional<std::string_view> init_line_request(std::string_view text) {
  const std::string_view line = utf8::trim(first_line(text));
  if (!line.starts_with(kCommand)) return std::nullopt;
  const std::string_view rest = line.substr(kCommand.size());
  if (rest.empty()) return rest;
  // "/initialize" is another word; only white space may follow the command.
  if (!utf8::is_white_space(utf8::decode_at(rest, 0).code_point)) return std::nullopt;
  return utf8::trim(rest);
}

bool is_pending_init(std::span<const ChatMessage> messages) {
  const ChatMessage* message = last_user_message(messages);
  return message != nullptr && pending(*message);
}

vintrel::Result<void, AppError> authorize_init(bool session_is_general) {
  // A general session has no workspace to scan, so the prompt could only produce a guess.
  if (session_is_general) return vintrel::Err(AppError::msg(kGeneralSessionRefusal));
  return {};
}

bool expand_init_command(std::span<ChatMessage> messages) {
  ChatMessage* message = last_user_message(messages);
  if (message == nullptr || !pending(*message)) return false;
  const std::string_view line = first_line(message->content);
  const std::string_view request = *init_line_request(line);
  std::string expanded;
  expanded.reserve(line.size() + kInitPrompt.size() + kAdditionalRequest.size() + request.size() +
                   2);
  expanded.append(line).append("\n\n").append(kInitPrompt);
  if (!request.empty()) expanded.append(kAdditionalRequest).append(request);
  message->content = std::move(expanded);
  return true;
}

}  // namespace kelvane::init_prompt
