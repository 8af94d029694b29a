#include "app/session_handoff/source_text.h"

#include <array>
#include <utility>

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

// Joins the non-blank texts of an array's items, each taken by `text_of`.
template <class TextOf>
std::string join_non_blank(const json::Json& array, std::string_view separator, TextOf text_of) {
  std::string out;
  bool first = true;
  for (const json::Json& item : array) {
    std::string text = text_of(item);
    if (is_blank(text)) continue;
    if (!first) out.append(separator);
    out.append(text);
    first = false;
  }
  return out;
}

bool is_text_block(const json::Json& item) {
  if (!item.is_object()) return true;
  const std::string* type = find_string(item, "type");
  return type == nullptr || *type == "text";
}

}  // namespace

bool is_blank(std::string_view text) {
  return vintrel::utf8::trim(text).empty();
}

const json::Json* find_member(const json::Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(name));
  return found == value.end() ? nullptr : &*found;
}

const std::string* find_string(const json::Json& value, std::string_view name) {
  const json::Json* member = find_member(value, name);
  if (member == nullptr || !member->is_string()) return nullptr;
  return member->get_ptr<const std::string*>();
}

std::string text_from_json(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) return join_non_blank(value, " ", text_from_json);
  if (value.is_object()) {
    if (const json::Json* text = find_member(value, "text")) return text_from_json(*text);
    if (const json::Json* content = find_member(value, "content")) {
      return text_from_json(*content);
    }
  }
  return {};
}

std::optional<std::string> claude_content_text(const json::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_array()) {
    std::string out;
    bool first = true;
    for (const json::Json& item : *value) {
      if (!is_text_block(item)) continue;
      std::string text = text_from_json(item);
      if (is_blank(text)) continue;
      if (!first) out += ' ';
      out += text;
      first = false;
    }
    return out;
  }
  if (value->is_object() && !is_text_block(*value)) return std::string();
  return text_from_json(*value);
}

std::string claude_line_text(const json::Json& line) {
  if (const json::Json* message = find_member(line, "message")) {
    if (const json::Json* content = find_member(*message, "content")) {
      return claude_content_text(content).value_or(std::string());
    }
  }
  if (const json::Json* content = find_member(line, "content")) {
    return claude_content_text(content).value_or(std::string());
  }
  if (const json::Json* text = find_member(line, "text")) return text_from_json(*text);
  return {};
}

std::string member_text(const json::Json& value, std::string_view name) {
  const json::Json* member = find_member(value, name);
  return member == nullptr ? std::string() : text_from_json(*member);
}

std::string message_text(const json::Json& message) {
  return member_text(message, "text");
}

std::string tool_output_text(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) return join_non_blank(value, "\n", tool_output_text);
  if (value.is_object()) {
    for (const std::string_view key : {"output", "content", "text", "result"}) {
      if (const json::Json* member = find_member(value, key)) return tool_output_text(*member);
    }
  }
  return {};
}

std::string ruroz_message_text(const json::Json& line) {
  const json::Json* payload = find_member(line, "payload");
  const json::Json* content = payload == nullptr ? nullptr : find_member(*payload, "content");
  if (content == nullptr || !content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const json::Json& item : *content) {
    const std::string* text = find_string(item, "text");
    if (text == nullptr) continue;
    // Empty texts take part in the join as they are.
    if (!first) out += ' ';
    out += *text;
    first = false;
  }
  return out;
}

bool is_ruroz_message(const json::Json& line, std::string_view role) {
  const std::string* type = find_string(line, "type");
  if (type == nullptr || *type != "response_item") return false;
  const json::Json* payload = find_member(line, "payload");
  if (payload == nullptr) return false;
  const std::string* payload_type = find_string(*payload, "type");
  const std::string* payload_role = find_string(*payload, "role");
  return payload_type != nullptr && *payload_type == "message" && payload_role != nullptr &&
         *payload_role == role;
}

bool is_claude_role(const json::Json& line, std::string_view role) {
  if (const std::string* type = find_string(line, "type"); type != nullptr && *type == role) {
    return true;
  }
  const json::Json* message = find_member(line, "message");
  if (message == nullptr) return false;
  const std::string* message_role = find_string(*message, "role");
  return message_role != nullptr && *message_role == role;
}

std::optional<std::string> message_role(const json::Json& message) {
  const std::string* role = find_string(message, "role");
  if (role == nullptr) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCapitalised = {{
      {"User", "user"},
      {"Assistant", "assistant"},
      {"System", "system"},
      {"Tool", "tool"},
  }};
  for (const auto& [stored, lowered] : kCapitalised) {
    if (*role == stored) return std::string(lowered);
  }
  return *role;
}

const json::Json* member_at(const json::Json& value, std::initializer_list<std::string_view> keys) {
  const json::Json* at = &value;
  for (const std::string_view key : keys) {
    at = find_member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

const std::string* string_at(const json::Json& value,
                             std::initializer_list<std::string_view> keys) {
  const json::Json* member = member_at(value, keys);
  return member != nullptr && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

bool string_is(const json::Json& value, std::initializer_list<std::string_view> keys,
               std::string_view expected) {
  const std::string* text = string_at(value, keys);
  return text != nullptr && *text == expected;
}

std::optional<std::string> kimi_user_prompt(const json::Json& line) {
  if (!string_is(line, {"type"}, "turn.prompt") || !string_is(line, {"origin", "kind"}, "user")) {
    return std::nullopt;
  }
  std::string prompt;
  const json::Json* input = find_member(line, "input");
  if (input == nullptr || !input->is_array()) return prompt;
  for (const json::Json& item : *input) {
    if (!string_is(item, {"type"}, "text")) continue;
    const std::string* text = find_string(item, "text");
    if (text == nullptr) continue;
    if (!prompt.empty()) prompt += ' ';
    prompt += *text;
  }
  return prompt;
}

const std::string* kimi_assistant_text(const json::Json& line) {
  if (!string_is(line, {"type"}, "context.append_loop_event") ||
      !string_is(line, {"event", "type"}, "content.part") ||
      !string_is(line, {"event", "part", "type"}, "text")) {
    return nullptr;
  }
  return string_at(line, {"event", "part", "text"});
}

}  // namespace kelvane::session_handoff
