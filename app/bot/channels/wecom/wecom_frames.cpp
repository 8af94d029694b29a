#include "app/bot/channels/wecom/wecom_frames.h"

#include "app/bot/channels/connection/frame_text.h"
#include "app/bot/config/bot_record.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot::wecom {

using vintrel::json::Json;

namespace {

const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = vintrel::utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The signed 64-bit "errcode", absent when missing or not an integer that fits.
std::optional<std::int64_t> errcode_of(const Json& frame) {
  const Json& code = member(frame, "errcode");
  if (code.is_number_integer()) return code.get<std::int64_t>();
  if (code.is_number_unsigned()) {
    const auto value = code.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

}  // namespace

std::string subscribe_frame(std::string_view bot_id, std::string_view secret) {
  Json frame = {{"body", {{"bot_id", bot_id}, {"secret", secret}}},
                {"cmd", kCmdSubscribe},
                {"headers", {{"req_id", new_bot_id()}}}};
  return vintrel::json::dump(frame);
}

std::string ping_frame() {
  Json frame = {{"cmd", kCmdPing}, {"headers", {{"req_id", new_bot_id()}}}};
  return vintrel::json::dump(frame);
}

std::string respond_frame(std::string_view req_id, std::string_view stream_id,
                          std::string_view content, bool finish) {
  Json stream = {{"content", content}, {"finish", finish}, {"id", stream_id}};
  Json frame = {{"body", {{"msgtype", "stream"}, {"stream", std::move(stream)}}},
                {"cmd", kCmdRespond},
                {"headers", {{"req_id", req_id}}}};
  return vintrel::json::dump(frame);
}

std::string strip_leading_mentions(std::string_view text) {
  std::string_view rest = vintrel::utf8::trim(text);
  while (rest.starts_with('@')) {
    std::size_t at = 1;
    while (at < rest.size()) {
      const auto decoded = vintrel::utf8::decode_at(rest, at);
      if (decoded.valid && vintrel::utf8::is_white_space(decoded.code_point)) break;
      at += decoded.length;
    }
    rest = vintrel::utf8::trim_start(rest.substr(at));
  }
  return std::string(rest);
}

std::optional<Inbound> parse_message(const Json& frame) {
  const Json& body = member(frame, "body");
  if (text_member(body, "msgtype") != "text") return std::nullopt;
  const std::string req_id = text_member(member(frame, "headers"), "req_id").value_or("");
  const std::optional<std::string> sender =
      non_blank_trimmed(text_member(member(body, "from"), "userid"));
  std::optional<std::string> chat = non_blank_trimmed(text_member(body, "chatid"));
  if (!chat) chat = sender;
  if (!chat) return std::nullopt;
  std::string text =
      strip_leading_mentions(text_member(member(body, "text"), "content").value_or(""));
  if (text.empty()) return std::nullopt;
  return Inbound{.chat_id = std::move(*chat),
                 .sender_id = sender.value_or(""),
                 .text = std::move(text),
                 .reply_context = req_id};
}

AckOutcome handle_ack(const Json& frame, bool subscribed) {
  const std::optional<std::int64_t> errcode = errcode_of(frame);
  const std::optional<std::string> errmsg = text_member(frame, "errmsg");
  if (!subscribed) {
    if (errcode == 0) return {AckOutcome::Subscribed{}};
    return {AckOutcome::SubscribeFailed{vintrel::i18n::t_format(
        vintrel::i18n::TextKey::WecomSubscribeRefused,
        {std::to_string(errcode.value_or(-1)),
         errmsg ? *errmsg : vintrel::i18n::t(vintrel::i18n::TextKey::WecomSubscribeFailed)})}};
  }
  if (errcode && *errcode != 0) return {AckOutcome::ReplyFailed{*errcode, errmsg.value_or("")}};
  return {AckOutcome::Nothing{}};
}

}  // namespace kelvane::bot::wecom
