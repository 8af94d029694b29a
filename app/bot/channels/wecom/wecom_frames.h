// The JSON text frames of the WeCom AI-bot long connection: the subscription that logs the bot
// in, the heartbeat, the streamed reply pieces, the inbound message callback and the
// acknowledgements. Frames are compact JSON with their keys in alphabetical order.
//
// clang-format off
//   socket.send_text(subscribe_frame(bot_id, secret));
//   AckOutcome outcome = handle_ack(frame, subscribed);     // for a frame without a text "cmd"
//   std::optional<Inbound> message = parse_message(frame);  // "cmd" "aibot_msg_callback"
//   outgoing.send(respond_frame(message->reply_context, stream_id, "🤔 处理中…", false));
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/bot/core/chat_channel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::bot::wecom {

inline constexpr std::string_view kCmdSubscribe = "aibot_subscribe";
inline constexpr std::string_view kCmdPing = "ping";
inline constexpr std::string_view kCmdRespond = "aibot_respond_msg";
inline constexpr std::string_view kCmdCallback = "aibot_msg_callback";

// {"body":{"bot_id","secret"},"cmd":"aibot_subscribe","headers":{"req_id": fresh}}.
[[nodiscard]] std::string subscribe_frame(std::string_view bot_id, std::string_view secret);
// {"cmd":"ping","headers":{"req_id": fresh}}.
[[nodiscard]] std::string ping_frame();
// {"body":{"msgtype":"stream","stream":{"content","finish","id"}},"cmd":"aibot_respond_msg",
// "headers":{"req_id"}}.
[[nodiscard]] std::string respond_frame(std::string_view req_id, std::string_view stream_id,
                                        std::string_view content, bool finish);

// A text message callback as an `Inbound`: the chat is "chatid", else the sender's "userid"; the
// sender is "from"."userid"; the text is trimmed and loses its leading mentions; the reply
// context is the callback's "req_id" (empty when missing). None for anything else.
[[nodiscard]] std::optional<Inbound> parse_message(const vintrel::json::Json& frame);

// The text of a message with its leading mention words ("@name") removed, trimmed.
[[nodiscard]] std::string strip_leading_mentions(std::string_view text);

struct AckOutcome {
  struct Subscribed {
    friend bool operator==(const Subscribed&, const Subscribed&) = default;
  };
  struct SubscribeFailed {
    std::string text;
    friend bool operator==(const SubscribeFailed&, const SubscribeFailed&) = default;
  };
  struct ReplyFailed {
    std::int64_t errcode = 0;
    std::string errmsg;
    friend bool operator==(const ReplyFailed&, const ReplyFailed&) = default;
  };
  struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
  };
  std::variant<Subscribed, SubscribeFailed, ReplyFailed, Nothing> form;
  friend bool operator==(const AckOutcome&, const AckOutcome&) = default;
};

// Reads an acknowledgement (a frame without a text "cmd") by whether the subscription already
// succeeded.
[[nodiscard]] AckOutcome handle_ack(const vintrel::json::Json& frame, bool subscribed);

// Takes and drops everything queued, without waiting.
template <class T>
void drain_stale_outgoing(vintrel::Receiver<T>& outgoing) {
  while (outgoing.try_receive()) {
  }
}

}  // namespace kelvane::bot::wecom
