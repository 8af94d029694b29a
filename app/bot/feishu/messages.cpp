/*
 * Extracts the chat text from an event's JSON and builds the JSON of cards and command results.
 * Incoming data goes through two parses, the event and then the string inside its `content`, and
 * each failed check ends the path with no message rather than an error. The parsing leans on a
 * null-tolerant lookup, so a payload of the wrong shape falls through to those checks. The
 * functions keep no state between calls; the one shared object is a constant null value.
 */
#include "app/bot/feishu/messages.h"

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot::feishu {

using vintrel::json::Json;

namespace {

// The member `key` of `value` when both are present; null otherwise.
const Json& member(const Json& value, std::string_view key) {
  // Static because the function returns a reference. A null is not an object, so chained lookups
  // such as sender, sender_id, open_id pass it along when any link is absent. Results otherwise
  // point into `value`, which must outlive them.
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

// The length of the word at the start of `text`: up to the first white space character.
std::size_t word_length(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Skips UTF-8 continuation bytes (10xxxxxx), so trimming starts at a character boundary and
    // multi-byte white space is recognised whole. For "ab c", trimming at 0 and 1 removes nothing;
    // at 2 it shortens the rest, so the length is 2.
    const bool starts_char = (byte & 0xC0U) != 0x80U;
    if (starts_char && vintrel::utf8::trim_start(text.substr(at)).size() != text.size() - at) {
      return at;
    }
  }
  return text.size();
}

}  // namespace

// Only text messages of "im.message.receive_v1" that name their chat; in a group only those that
// mention someone (any mention counts); and only when text remains once the mentions are removed.
std::optional<FeishuInbound> parse_message_event(std::string_view payload) {
  Json doc = vintrel::json::parse_or_discarded(payload);
  if (doc.is_discarded()) return std::nullopt;
  const Json& event_type = member(member(doc, "header"), "event_type");
  if (!event_type.is_string() || event_type.get<std::string>() != "im.message.receive_v1") {
    return std::nullopt;
  }
  const Json& event = member(doc, "event");
  const Json& message = member(event, "message");
  const Json& chat_id = member(message, "chat_id");
  if (!chat_id.is_string()) return std::nullopt;
  const Json& type = member(message, "message_type");
  if (!type.is_string() || type.get<std::string>() != "text") return std::nullopt;
  const Json& chat_type = member(message, "chat_type");
  // A chat type that is missing or not a string counts as not a group, so no mention is required
  // then.
  if (chat_type.is_string() && chat_type.get<std::string>() == "group") {
    const Json& mentions = member(message, "mentions");
    if (!mentions.is_array() || mentions.empty()) return std::nullopt;
  }
  const Json& content = member(message, "content");
  if (!content.is_string()) return std::nullopt;
  // `content` is a string holding JSON of its own, hence the second parse: {"text":"@_user_1 hi"}
  // ends up as "hi".
  Json inner = vintrel::json::parse_or_discarded(content.get<std::string>());
  if (inner.is_discarded()) return std::nullopt;
  const Json& raw = member(inner, "text");
  std::string text = strip_mentions(raw.is_string() ? raw.get<std::string>() : std::string());
  if (text.empty()) return std::nullopt;
  // The sender is optional: without an open_id the message is still accepted, with an empty
  // `sender_id`.
  const Json& open_id = member(member(member(event, "sender"), "sender_id"), "open_id");
  return FeishuInbound{
      .chat_id = chat_id.get<std::string>(),
      .sender_id = open_id.is_string() ? open_id.get<std::string>() : std::string(),
      .text = std::move(text),
  };
}

std::string strip_mentions(std::string_view text) {
  std::string out;
  // Trimming before each pass ensures that a word of at least one byte follows, so the loop
  // advances. "@_user_1  hello   world" gives "hello world"; line breaks between words become
  // blanks too. Only a word beginning with "@_" is dropped, so "a@_b" stays.
  for (text = vintrel::utf8::trim_start(text); !text.empty();
       text = vintrel::utf8::trim_start(text)) {
    const std::size_t length = word_length(text);
    const std::string_view word = text.substr(0, length);
    if (!word.starts_with("@_")) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string build_markdown_card(std::string_view text) {
  // Trimming serves only the blank test; other text goes into the card with its outer white space
  // intact.
  const std::string_view body = vintrel::utf8::trim(text).empty() ? kCardPlaceholder : text;
  Json card = Json::object();
  card["config"] = Json{{"wide_screen_mode", true}, {"update_multi", true}};
  Json element = Json::object();
  element["tag"] = "div";
  element["text"] = Json{{"tag", "lark_md"}, {"content", std::string(body)}};
  card["elements"] = Json::array({std::move(element)});
  return vintrel::json::dump(card);
}

std::string with_sdk_params(std::string_view url) {
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += "from=sdk&tp=sdk&source=go-sdk";
  return out;
}

FeishuLoginResult FeishuLoginResult::qr(std::string svg, std::string poll_id, std::string user_code,
                                        std::uint64_t expire_in) {
  return {.status = "qr",
          .svg = std::move(svg),
          .poll_id = std::move(poll_id),
          .user_code = std::move(user_code),
          .expire_in = expire_in,
          .error = {}};
}

FeishuLoginResult FeishuLoginResult::failure(std::string message) {
  return {.status = "error",
          .svg = {},
          .poll_id = {},
          .user_code = {},
          .expire_in = {},
          .error = std::move(message)};
}

FeishuPollResult FeishuPollResult::pending() {
  return {.status = "pending", .error = {}};
}
FeishuPollResult FeishuPollResult::connected() {
  return {.status = "connected", .error = {}};
}
FeishuPollResult FeishuPollResult::failure(std::string message) {
  return {.status = "error", .error = std::move(message)};
}

// Tests presence, not content: an engaged empty string or an `expire_in` of 0 is still written,
// while the members a factory set to {} are left out.
Json to_json(const FeishuLoginResult& result) {
  Json out = Json::object();
  out["status"] = result.status;
  if (result.svg) out["svg"] = *result.svg;
  if (result.poll_id) out["poll_id"] = *result.poll_id;
  if (result.user_code) out["user_code"] = *result.user_code;
  if (result.expire_in) out["expire_in"] = *result.expire_in;
  if (result.error) out["error"] = *result.error;
  return out;
}

Json to_json(const FeishuPollResult& result) {
  Json out = Json::object();
  out["status"] = result.status;
  if (result.error) out["error"] = *result.error;
  return out;
}

}  // namespace kelvane::bot::feishu
