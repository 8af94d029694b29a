/*
 * Folds neighbouring messages of a JSON chat list together. System text is joined as the list is
 * built, by looking at its last message; user messages are merged afterwards in one pass over the
 * finished list. That pass merges only messages whose every member it knows how to combine, so
 * nothing a message carries is lost.
 */
#include "engine/capabilities/provider/message_shaping.h"

#include <string>
#include <utility>

#include "engine/toolkit/json.h"

namespace vintrel::provider {
namespace {

using json::Json;

constexpr std::string_view kParagraphBreak = "\n\n";

// A message that is no object, or whose role is missing or not a string, has no role and so is
// left out of merging.
bool has_role(const Json& message, std::string_view role) {
  if (!message.is_object()) return false;
  const auto found = message.find("role");
  return found != message.end() && found->is_string() &&
         found->get_ref<const std::string&>() == role;
}

// The pointer refers into `object` and holds only while that member stays in place.
const Json* find_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Two texts as one: separated by a blank line when both have something in them.
std::string join_texts(std::string_view first, std::string_view second) {
  std::string out(first);
  if (!first.empty() && !second.empty()) out.append(kParagraphBreak);
  out.append(second);
  return out;
}

Json images_of(const Json& message) {
  const Json* images = find_member(message, "images");
  return images != nullptr ? *images : Json::array();
}

void merge_into(Json& earlier, const Json& later) {
  const Json* a = find_member(earlier, "content");
  const Json* b = find_member(later, "content");
  // Copied because `a` points into `earlier`, whose content is replaced below. A missing content
  // becomes null.
  const Json first = a != nullptr ? *a : Json();
  const Json second = b != nullptr ? *b : Json();
  // "a" and "b" give "a\n\nb". If either side is not text, both become parts: null and "b" give a
  // single text part "b".
  if (first.is_string() && second.is_string()) {
    earlier["content"] =
        join_texts(first.get_ref<const std::string&>(), second.get_ref<const std::string&>());
  } else {
    Json parts = content_as_parts(first);
    for (const Json& part : content_as_parts(second)) parts.push_back(part);
    earlier["content"] = std::move(parts);
  }
  // The member is written only if one side has it, so messages without images do not gain an empty
  // list.
  if (earlier.contains("images") || later.contains("images")) {
    Json images = images_of(earlier);
    for (const Json& image : images_of(later)) images.push_back(image);
    earlier["images"] = std::move(images);
  }
}

}  // namespace

void push_system_text(std::vector<Json>& messages, std::string_view text) {
  if (!messages.empty() && has_role(messages.back(), "system")) {
    Json& last = messages.back();
    const Json* content = find_member(last, "content");
    // A missing or null content counts as empty, so the result is the new text with no blank line
    // before it.
    const std::string old =
        content != nullptr && content->is_string() ? content->get<std::string>() : std::string();
    last["content"] = join_texts(old, text);
    return;
  }
  messages.push_back(Json{{"role", "system"}, {"content", std::string(text)}});
}

bool is_plain_user_message(const Json& message) {
  if (!has_role(message, "user")) return false;
  // Any other member refuses the merge, because `merge_into` combines only content and images and
  // would drop the rest. A missing content is accepted.
  for (const auto& [key, value] : message.items()) {
    if (key == "role") continue;
    if (key == "content") {
      if (!value.is_null() && !value.is_string() && !value.is_array()) return false;
    } else if (key == "images") {
      if (!value.is_array()) return false;
    } else {
      return false;
    }
  }
  return true;
}

Json content_as_parts(const Json& content) {
  if (content.is_string()) {
    const std::string& text = content.get_ref<const std::string&>();
    // An empty text gives no part, so a merge adds no blank text part.
    if (text.empty()) return Json::array();
    return Json::array({Json{{"type", "text"}, {"text", text}}});
  }
  if (content.is_array()) return content;
  return Json::array();
}

std::vector<Json> merge_consecutive_user_messages(std::vector<Json> messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (Json& message : messages) {
    if (!out.empty() && has_role(message, "user") && has_role(out.back(), "user") &&
        is_plain_user_message(out.back()) && is_plain_user_message(message)) {
      // A merged message is still plain, so it can take in the next one: three in a row end as
      // one, while any other message between them starts a new run.
      merge_into(out.back(), message);
      continue;
    }
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace vintrel::provider
