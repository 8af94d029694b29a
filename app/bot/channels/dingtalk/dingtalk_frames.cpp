#include "app/bot/channels/dingtalk/dingtalk_frames.h"

#include <algorithm>

#include "app/bot/channels/connection/frame_text.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot::dingtalk {

using vintrel::json::Json;

namespace {

// A member that must be a text or null when present.
vintrel::Result<std::optional<std::string>, std::string> optional_text(const Json& object,
                                                                       std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) {
    return vintrel::Err("invalid type: " + std::string(found->type_name()) +
                        ", expected a string for `" + std::string(key) + "`");
  }
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

std::string registration_body(std::string_view client_id, std::string_view client_secret) {
  Json body = {
      {"clientId", client_id},
      {"clientSecret", client_secret},
      {"localIp", "127.0.0.1"},
      {"subscriptions", Json::array({{{"topic", "*"}, {"type", "SYSTEM"}},
                                     {{"topic", kTopicBotMessage}, {"type", "CALLBACK"}}})},
      {"ua", kUserAgent}};
  return vintrel::json::dump(body);
}

vintrel::Result<OpenResp, std::string> parse_open_resp(std::string_view body) {
  auto parsed = vintrel::json::parse_strict(body);
  if (!parsed) return vintrel::Err(parsed.error().message);
  if (!parsed->is_object()) {
    return vintrel::Err("invalid type: " + std::string(parsed->type_name()) +
                        ", expected an object");
  }
  auto endpoint = optional_text(*parsed, "endpoint");
  if (!endpoint) return vintrel::Err(endpoint.error());
  auto ticket = optional_text(*parsed, "ticket");
  if (!ticket) return vintrel::Err(ticket.error());
  return OpenResp{.endpoint = std::move(*endpoint), .ticket = std::move(*ticket)};
}

std::optional<StreamFrame> parse_frame(std::string_view text) {
  const Json frame = vintrel::json::parse_or_discarded(text);
  if (!frame.is_object()) return std::nullopt;
  StreamFrame out;
  const auto type = optional_text(frame, "type");
  const auto data = optional_text(frame, "data");
  if (!type || !data) return std::nullopt;
  out.type = type->value_or("");
  out.data = *data;
  if (const auto headers = frame.find("headers"); headers != frame.end() && !headers->is_null()) {
    if (!headers->is_object()) return std::nullopt;
    const auto topic = optional_text(*headers, "topic");
    const auto message_id = optional_text(*headers, "messageId");
    if (!topic || !message_id) return std::nullopt;
    out.topic = topic->value_or("");
    out.message_id = message_id->value_or("");
  }
  return out;
}

std::string response_frame(std::string_view message_id, std::string_view data) {
  Json frame = {{"code", 200},
                {"data", data},
                {"headers", {{"contentType", "application/json"}, {"messageId", message_id}}},
                {"message", "OK"}};
  return vintrel::json::dump(frame);
}

std::optional<Inbound> parse_message(std::string_view data) {
  const Json message = vintrel::json::parse_or_discarded(data);
  if (text_member(message, "msgtype") != "text") return std::nullopt;
  std::optional<std::string> conversation = text_member(message, "conversationId");
  std::optional<std::string> webhook = text_member(message, "sessionWebhook");
  if (!conversation || !webhook) return std::nullopt;
  const auto text_object = message.find("text");
  std::string content;
  if (text_object != message.end()) content = text_member(*text_object, "content").value_or("");
  std::string text(vintrel::utf8::trim(content));
  if (text.empty()) return std::nullopt;
  std::string sender = text_member(message, "senderStaffId").value_or("");
  if (sender.empty()) sender = text_member(message, "senderId").value_or("");
  return Inbound{.chat_id = std::move(*conversation),
                 .sender_id = std::move(sender),
                 .text = std::move(text),
                 .reply_context = std::move(*webhook)};
}

std::string reply_body(std::string_view text) {
  Json body = {{"msgtype", "text"}, {"text", {{"content", text}}}};
  return vintrel::json::dump(body);
}

std::optional<std::string> https_host(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return std::nullopt;
  std::string scheme(url.substr(0, kScheme.size()));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != kScheme) return std::nullopt;
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // User information would let "https://dingtalk.com@elsewhere/" pass a naive check.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.starts_with('[')) return std::nullopt;
  std::string host(authority.substr(0, authority.find(':')));
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return std::nullopt;
  return host;
}

bool webhook_allowed(std::string_view url, std::string_view host_suffix) {
  const std::optional<std::string> host = https_host(url);
  if (!host || host_suffix.empty()) return false;
  if (*host == host_suffix) return true;
  return host->size() > host_suffix.size() && host->ends_with(host_suffix) &&
         (*host)[host->size() - host_suffix.size() - 1] == '.';
}

}  // namespace kelvane::bot::dingtalk
