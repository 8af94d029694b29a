#include "app/bot/channels/telegram.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <utility>

#include "app/bot/channels/chat_text.h"
#include "app/bot/channels/http_call.h"
#include "app/bot/channels/json_members.h"
#include "app/bot/core/chat_channel.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/percent_encode.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot {
namespace {

using vintrel::Err;
using vintrel::http::HttpRequest;
using vintrel::json::Json;
using vintrel::text::fill_text;

std::int64_t integer_or_zero(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    const auto wide = value->get<std::uint64_t>();
    if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(wide);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

// The description of a refused call, or `fallback`.
std::string description_or(const Json& body, std::string_view fallback) {
  return text_member(&body, "description").value_or(std::string(fallback));
}

bool ok_true(const Json& body) {
  const Json* ok = member(&body, "ok");
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

// The body of a reply whose headers arrived but whose body could not be read counts as empty.
vintrel::Result<std::string, ChannelFailure>
body_of(vintrel::Result<ChannelReply, ChannelFailure> reply) {
  if (reply) return std::move(reply->body);
  if (reply.error().after_headers) return std::string();
  return Err(std::move(reply.error()));
}

TelegramError failure(std::string_view text, std::initializer_list<std::string_view> values) {
  return {fill_text(text, values)};
}

// The bot's replies into the chat a message came from.
class TelegramReplies final : public ChatChannel {
 public:
  TelegramReplies(const TelegramApi& api, const RunContext& context)
      : api_(api), context_(context) {}

  Channel channel() const override { return Channel::Telegram; }
  vintrel::Result<void, std::string> send_reply(const Inbound& message,
                                                std::string_view text) override {
    std::int64_t chat_id = 0;
    const std::string& digits = message.chat_id;
    std::from_chars(digits.data(), digits.data() + digits.size(), chat_id);
    auto sent = api_.send_message(chat_id, text, context_.clock(), context_.stop());
    if (!sent) return Err(std::move(sent.error().text));
    return {};
  }

 private:
  const TelegramApi& api_;
  const RunContext& context_;
};

std::int64_t next_offset(std::int64_t offset, std::int64_t update_id) {
  if (update_id == std::numeric_limits<std::int64_t>::max()) return update_id;
  return std::max(offset, update_id + 1);
}

}  // namespace

std::vector<std::string_view> telegram_message_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (text.size() > kTelegramMessageLimit / 4) {  // shorter texts fit whatever they hold
    std::size_t units = 0;
    std::size_t end = 0;         // bytes of the whole characters that fit
    std::size_t after_line = 0;  // bytes up to the last line break that fits
    while (end < text.size()) {
      const vintrel::utf8::Decoded next = vintrel::utf8::decode_at(text, end);
      const std::size_t width = next.valid && next.code_point > 0xFFFF ? 2 : 1;
      if (units + width > kTelegramMessageLimit) break;
      units += width;
      end += next.length;
      if (text[end - 1] == '\n' && units > kTelegramMessageLimit / 2) after_line = end;
    }
    if (end == text.size()) break;
    const std::size_t cut = after_line != 0 ? after_line : end;
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  pieces.push_back(text);
  return pieces;
}

TgUpdate parse_update(const Json& element) {
  TgUpdate update;
  update.update_id = integer_or_zero(member(&element, "update_id"));
  const Json* message = member(&element, "message");
  const Json* chat = member(message, "chat");
  const Json* chat_id = member(chat, "id");
  update.chat_id = integer_or_zero(chat_id);
  const Json* from_id = member(member(message, "from"), "id");
  if (from_id != nullptr && from_id->is_number_integer()) update.sender_id = from_id->dump();
  std::optional<std::string> text = text_member(message, "text");
  if (chat_id == nullptr || !chat_id->is_number_integer() || !text) return update;
  update.chat_type = text_member(chat, "type").value_or("");
  update.text = std::move(*text);
  return update;
}

std::optional<std::string> accept_text(const TgUpdate& update, std::string_view user_name) {
  const std::string_view trimmed = vintrel::utf8::trim(update.text);
  if (trimmed.empty()) return std::nullopt;
  if (update.chat_type == "private") return std::string(trimmed);
  if (update.chat_type != "group" && update.chat_type != "supergroup") return std::nullopt;
  if (user_name.empty()) return std::nullopt;
  const std::string mention = "@" + std::string(user_name);
  if (trimmed.find(mention) == std::string_view::npos) return std::nullopt;
  std::string cleaned(trimmed);
  vintrel::text::replace_all(cleaned, mention, " ");
  std::string folded = fold_white_space(cleaned);
  if (folded.empty()) return std::string(trimmed);
  return folded;
}

TelegramApi::TelegramApi(std::string token, std::string api_base)
    : token_(std::move(token)), api_base_(std::move(api_base)), client_(channel_http_client()) {}

std::string TelegramApi::url(std::string_view method) const {
  // The token is one segment of the path whatever the user pasted: a space, "/", "?" or "#" in it
  // would make the URL malformed or send the call to another path.
  return fill_text("{}/bot{}/{}", {api_base_, vintrel::text::path_segment_encode(token_), method});
}

vintrel::Result<std::string, TelegramError>
TelegramApi::get_me(const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) const {
  auto body = body_of(
      call(client_.get(), HttpRequest::get(url("getMe")), kTelegramRequestTimeout, clock, cancel));
  if (!body) return Err(failure(kGetMeFailed, {body.error().text}));
  auto parsed = vintrel::json::parse_strict(*body);
  if (!parsed) return Err(failure(kGetMeUnreadable, {parsed.error().message, *body}));
  if (!ok_true(*parsed)) {
    return Err(failure(kGetMeFailed, {description_or(*parsed, kGetMeBadToken)}));
  }
  return text_member(member(&*parsed, "result"), "username").value_or("");
}

vintrel::Result<std::vector<TgUpdate>, TelegramError>
TelegramApi::get_updates(std::int64_t offset, std::uint32_t timeout_seconds,
                         const vintrel::Clock& clock,
                         const vintrel::CancellationToken& cancel) const {
  const std::string query =
      "?offset=" + vintrel::text::form_encode(std::to_string(offset)) +
      "&timeout=" + vintrel::text::form_encode(std::to_string(timeout_seconds)) +
      "&allowed_updates=" + vintrel::text::form_encode(R"(["message"])");
  auto body = body_of(call(client_.get(), HttpRequest::get(url("getUpdates") + query),
                           kTelegramRequestTimeout, clock, cancel));
  if (!body) return Err(failure(kGetUpdatesFailed, {body.error().text}));
  auto parsed = vintrel::json::parse_strict(*body);
  if (!parsed) return Err(failure(kGetUpdatesUnreadable, {parsed.error().message}));
  if (!ok_true(*parsed)) {
    return Err(failure(kGetUpdatesFailed, {description_or(*parsed, kGetUpdatesUnknownError)}));
  }
  std::vector<TgUpdate> updates;
  const Json* result = member(&*parsed, "result");
  if (result == nullptr || !result->is_array()) return updates;
  for (const Json& element : *result) updates.push_back(parse_update(element));
  return updates;
}

vintrel::Result<void, TelegramError>
TelegramApi::send_message(std::int64_t chat_id, std::string_view text, const vintrel::Clock& clock,
                          const vintrel::CancellationToken& cancel) const {
  for (const std::string_view piece : telegram_message_pieces(text)) {
    Json payload = Json::object();
    payload["chat_id"] = chat_id;
    payload["text"] = std::string(piece);
    HttpRequest request = HttpRequest::post(url("sendMessage"), vintrel::json::dump(payload));
    request.header("Content-Type", "application/json");
    auto body =
        body_of(call(client_.get(), std::move(request), kTelegramRequestTimeout, clock, cancel));
    if (!body) return Err(failure(kTelegramSendFailed, {body.error().text}));
    const Json parsed = vintrel::json::parse_or_discarded(*body);
    const Json answer = parsed.is_discarded() ? Json(nullptr) : parsed;
    if (!ok_true(answer)) {
      return Err(failure(kTelegramSendFailed, {description_or(answer, kTelegramUnknownError)}));
    }
  }
  return {};
}

void run_poll_loop(const BotRecord& bot, RunContext& context, std::string_view api_base) {
  const std::optional<std::string> token = resolve_secret(bot, Channel::Telegram);
  if (!token) {
    context.set_status({ConnStatus::Kind::Error, std::string(kTelegramNoToken)});
    return;
  }
  const TelegramApi api(*token, std::string(api_base));
  std::string user_name;
  for (;;) {
    context.set_status({ConnStatus::Kind::Connecting, {}});
    auto me = api.get_me(context.clock(), context.stop());
    if (context.stop().is_cancelled()) return;
    if (me) {
      user_name = std::move(*me);
      break;
    }
    context.set_status({ConnStatus::Kind::Error, std::move(me.error().text)});
    if (!context.pause(kTelegramGetMeRetry)) return;
  }
  context.mark_connected()();
  const std::shared_ptr<LockedBridge> bridge = context.bridge();
  if (bridge == nullptr) {
    context.set_status({ConnStatus::Kind::Error, std::string(kNoBridges)});
    return;
  }
  TelegramReplies replies(api, context);

  // The backlog that waited while the bot was offline is confirmed by the next poll, unanswered.
  std::int64_t offset = 0;
  if (auto backlog = api.get_updates(0, 0, context.clock(), context.stop())) {
    for (const TgUpdate& update : *backlog) offset = next_offset(offset, update.update_id);
  }
  while (!context.stop().is_cancelled()) {
    auto updates = api.get_updates(offset, kTelegramPollSeconds, context.clock(), context.stop());
    if (context.stop().is_cancelled()) return;
    if (!updates) {
      context.set_status({ConnStatus::Kind::Error, std::move(updates.error().text)});
      if (!context.pause(kTelegramPollRetry)) return;
      continue;
    }
    context.mark_connected()();
    for (const TgUpdate& update : *updates) {
      offset = next_offset(offset, update.update_id);
      // A message that names nobody cannot pass the allow-list and is never answered.
      if (update.sender_id.empty()) continue;
      std::optional<std::string> text = accept_text(update, user_name);
      if (!text) continue;
      deliver(*bridge, replies,
              {.chat_id = std::to_string(update.chat_id),
               .sender_id = update.sender_id,
               .text = std::move(*text),
               .reply_context = ""});
      if (context.stop().is_cancelled()) return;
    }
  }
}

}  // namespace kelvane::bot
