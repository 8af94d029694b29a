// The pieces of DingTalk's stream mode: the registration request of a stream connection, the
// gateway's frames and the response that answers each, the bot-message callback read into an
// `Inbound`, and the reply posted to a message's session webhook.
//
// clang-format off
//   std::string body = registration_body(app_key, secret);   // POST /v1.0/gateway/connections/open
//   std::optional<StreamFrame> frame = parse_frame(text);
//   socket.send_text(response_frame(frame->message_id, kNullResponse));
//   std::optional<Inbound> message = parse_message(frame->data.value_or(""));
//   if (webhook_allowed(message->reply_context, "dingtalk.com")) post(reply_body(reply));
// clang-format on
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/bot/core/chat_channel.h"

namespace kelvane::bot::dingtalk {

inline constexpr std::string_view kRegistrationPath = "/v1.0/gateway/connections/open";
inline constexpr std::string_view kTopicBotMessage = "/v1.0/im/bot/messages/get";
inline constexpr std::string_view kUserAgent = "dingtalk-sdk-kelvane/1.0.0";
inline constexpr std::string_view kNullResponse = R"({"response":null})";

// {"clientId","clientSecret","localIp":"127.0.0.1","subscriptions":[SYSTEM "*", CALLBACK bot
// messages],"ua"} in this order.
[[nodiscard]] std::string registration_body(std::string_view client_id,
                                            std::string_view client_secret);

// The registration's answer: the gateway URL and the ticket, each absent when missing.
struct OpenResp {
  std::optional<std::string> endpoint;
  std::optional<std::string> ticket;
};
// The decoding error's text when the body is not an object whose "endpoint" and "ticket" are
// texts, null or missing.
[[nodiscard]] vintrel::Result<OpenResp, std::string> parse_open_resp(std::string_view body);

// One frame of the gateway; absent "type", "topic" and "messageId" read as empty.
struct StreamFrame {
  std::string type;
  std::string topic;
  std::string message_id;
  std::optional<std::string> data;
};
// None when the text is not a JSON object of that form.
[[nodiscard]] std::optional<StreamFrame> parse_frame(std::string_view text);

// {"code":200,"data": payload as a string,"headers":{"contentType":"application/json",
// "messageId"},"message":"OK"}.
[[nodiscard]] std::string response_frame(std::string_view message_id, std::string_view data);

// A text bot message as an `Inbound`: the chat is "conversationId", the sender "senderStaffId"
// (else "senderId"), the text "text"."content" trimmed, the reply context the "sessionWebhook".
// None for anything else.
[[nodiscard]] std::optional<Inbound> parse_message(std::string_view data);

// {"msgtype":"text","text":{"content"}}.
[[nodiscard]] std::string reply_body(std::string_view text);

// The host of an https URL (lower-cased, without port), none for any other URL.
[[nodiscard]] std::optional<std::string> https_host(std::string_view url);
// True when `url` is https and its host is `host_suffix` or a name under it: a message's reply
// address is the platform's own, so that a forged callback cannot send the reply (and with it
// what the agent said) anywhere else.
[[nodiscard]] bool webhook_allowed(std::string_view url, std::string_view host_suffix);

}  // namespace kelvane::bot::dingtalk
