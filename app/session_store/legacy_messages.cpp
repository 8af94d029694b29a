/*
 * Converts messages of the older tagged JSON form into engine `Message` values, tolerating damaged
 * input instead of reporting it. `migrate_core_messages` walks the list, `migrate_core_message`
 * picks a converter by role, and that converter picks the kind of message by the key present in
 * `content`. An unknown role or kind drops the element, while a missing inner text usually becomes
 * an empty one. Lookups go through `member`, whose pointers refer into the caller's JSON and hold
 * only while that JSON is alive and unchanged.
 */
#include "app/session_store/legacy_messages.h"

#include <string>
#include <utility>

#include "engine/toolkit/json.h"

namespace kelvane::session_store {
namespace {

using vintrel::json::Json;
using vintrel::kernel::ImageContent;
using vintrel::kernel::Message;
using vintrel::kernel::ToolCall;

// The member `key` of `object` when `object` is an object holding it.
const Json* member(const Json& object, std::string_view key) {
  // Checking the type first lets callers look into a value of any kind, so a malformed element
  // reads as a missing key.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member's text; empty when the member is missing or not a text.
std::string text_of(const Json& object, std::string_view key) {
  // A missing member and one of the wrong type look the same to the caller; code that must tell
  // them from an empty text uses `is_text`.
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get<std::string>();
}

bool is_text(const Json* value) {
  return value != nullptr && value->is_string();
}

std::vector<ImageContent> images_of(const Json& multi_part) {
  std::vector<ImageContent> images;
  const Json* list = member(multi_part, "images");
  if (list == nullptr || !list->is_array()) return images;
  for (const Json& image : *list) {
    const Json* media_type = member(image, "media_type");
    const Json* data = member(image, "data");
    // An image lacking either text is skipped alone; the message and its other images are kept.
    if (!is_text(media_type) || !is_text(data)) continue;
    images.push_back(ImageContent{media_type->get<std::string>(), data->get<std::string>()});
  }
  return images;
}

std::optional<Message> user_message(const Json& content) {
  // "Text" wins when both keys are present, but a "Text" that is not a string falls through to
  // "MultiPart".
  if (const Json* text = member(content, "Text"); is_text(text)) {
    return Message::user(text->get<std::string>());
  }
  const Json* multi_part = member(content, "MultiPart");
  if (multi_part == nullptr) return std::nullopt;
  return Message::user_with_images(text_of(*multi_part, "text"), images_of(*multi_part));
}

Message tool_message(const Json& result) {
  // A result that is not an object still yields a message, with empty call id and output and not
  // marked as failed.
  if (!result.is_object()) return Message::tool_result("", "", false);
  // An `output` that is present decides, even when it is not a text: the summary is the stand-in
  // of results that were never kept whole.
  std::string output =
      member(result, "output") != nullptr ? text_of(result, "output") : text_of(result, "summary");
  const Json* success = member(result, "success");
  // Only an explicit `false` marks a failure; a missing or non-boolean `success` counts as not
  // failed.
  const bool failed = success != nullptr && success->is_boolean() && !success->get<bool>();
  return Message::tool_result(text_of(result, "call_id"), std::move(output), failed);
}

std::optional<Message> tool_message_from(const Json& content) {
  const Json* result = member(content, "ToolResult");
  // "ToolResultRef" is tried only when the "ToolResult" key is absent, not when its value is
  // malformed.
  if (result == nullptr) result = member(content, "ToolResultRef");
  if (result == nullptr) return std::nullopt;
  return tool_message(*result);
}

std::vector<ToolCall> tool_calls_of(const Json& with_calls) {
  std::vector<ToolCall> calls;
  const Json* list = member(with_calls, "tool_calls");
  if (list == nullptr || !list->is_array()) return calls;
  for (const Json& call : *list) {
    const Json* id = member(call, "id");
    const Json* name = member(call, "name");
    // A call needs both its id and its name, otherwise it is left out; missing arguments merely
    // become an empty text.
    if (!is_text(id) || !is_text(name)) continue;
    calls.push_back(
        ToolCall{id->get<std::string>(), name->get<std::string>(), text_of(call, "arguments")});
  }
  return calls;
}

// Joins the reasoning text and the thinking blocks in order, parted by a blank line: "a" with
// blocks "b" and "c" gives "a\n\nb\n\nc". With no leading text the result starts directly with the
// first block.
std::string reasoning_of(const Json& with_calls) {
  std::string reasoning = text_of(with_calls, "reasoning_content");
  const Json* blocks = member(with_calls, "thinking_blocks");
  if (blocks == nullptr || !blocks->is_array()) return reasoning;
  for (const Json& block : *blocks) {
    const Json* text = member(block, "text");
    if (!is_text(text)) continue;
    if (!reasoning.empty()) reasoning += "\n\n";
    reasoning += text->get<std::string>();
  }
  return reasoning;
}

std::optional<Message> assistant_message(const Json& content) {
  // The presence of this key settles the form: even a malformed value gives an assistant message,
  // with empty text and no calls, and "Text" is not consulted.
  if (const Json* with_calls = member(content, "AssistantWithToolCalls")) {
    Message message = Message::assistant(text_of(*with_calls, "text"), tool_calls_of(*with_calls));
    if (with_calls->is_object()) {
      // Reasoning is assigned only when there is some, so the field otherwise keeps the state
      // `Message::assistant` gave it.
      if (std::string reasoning = reasoning_of(*with_calls); !reasoning.empty()) {
        message.reasoning = std::move(reasoning);
      }
    }
    return message;
  }
  if (const Json* text = member(content, "Text"); is_text(text)) {
    return Message::assistant(text->get<std::string>(), {});
  }
  return std::nullopt;
}

}  // namespace

// Tests only that the key exists; `content` may hold anything, so a true answer does not promise
// that the element converts.
bool is_legacy_message_shape(const Json& element) {
  return member(element, "content") != nullptr;
}

std::optional<Message> migrate_core_message(const Json& element) {
  const Json* content = member(element, "content");
  if (content == nullptr || !content->is_object()) return std::nullopt;
  const Json* role = member(element, "role");
  if (!is_text(role)) return std::nullopt;
  const auto& name = role->get_ref<const std::string&>();
  // Role names match exactly, including case: "user" is not "User" and the element is dropped.
  if (name == "User") return user_message(*content);
  if (name == "Tool") return tool_message_from(*content);
  if (name == "Assistant") return assistant_message(*content);
  return std::nullopt;
}

LegacyMigration migrate_core_messages(const Json& list) {
  LegacyMigration migration;
  if (!list.is_array()) return migration;
  // Counted before converting, so the difference from `messages.size()` is the number dropped:
  // five elements with one unknown role give a count of 5 and four messages. A value that is not a
  // list leaves the count at 0, just like an empty list.
  migration.element_count = list.size();
  for (const Json& element : list) {
    if (auto message = migrate_core_message(element)) {
      migration.messages.push_back(std::move(*message));
    }
  }
  return migration;
}

}  // namespace kelvane::session_store
