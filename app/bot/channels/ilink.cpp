#include "app/bot/channels/ilink.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include "app/bot/channels/http_call.h"
#include "app/bot/channels/json_members.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/http/status_text.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/percent_encode.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/url_text.h"

namespace kelvane::bot {
namespace {

using vintrel::Err;
using vintrel::http::HttpRequest;
using vintrel::json::Json;
using vintrel::text::fill_text;

// Shared by every bot and by binding; each taker gets its own value.
std::atomic<std::uint64_t> sequence{0};

std::uint32_t take_sequence() {
  return static_cast<std::uint32_t>(sequence.fetch_add(1, std::memory_order_relaxed));
}

Json base_info() {
  Json info = Json::object();
  info["channel_version"] = std::string(kChannelVersion);
  return info;
}

// "the integer 1": a JSON integer (not 1.0) equal to 1.
bool is_integer_one(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 1;
  return value->is_number_integer() && value->get<std::int64_t>() == 1;
}

std::string string_or_empty(const Json& object, std::string_view key) {
  return text_member(&object, key).value_or("");
}

// An optional text field: missing or null is none, a text is the value, anything else an error.
vintrel::Result<std::optional<std::string>, std::string> optional_text(const Json& object,
                                                                       std::string_view key) {
  const Json* value = member(&object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return Err(fill_text("invalid type: {} {}, expected a string",
                         {key, vintrel::json::type_name(*value)}));
  }
  return std::optional<std::string>(value->get<std::string>());
}

vintrel::Result<void, std::string> require_object(const Json& value) {
  if (value.is_object()) return {};
  return Err(fill_text("invalid type: {}, expected an object", {vintrel::json::type_name(value)}));
}

}  // namespace

bool token_base_allowed(std::string_view base_url, std::string_view host_suffix) {
  if (host_suffix.empty()) return false;
  const std::string slashed = vintrel::url_text::slashed_backslashes(base_url);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, slashed.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  const bool read = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  const std::string host_text = vintrel::text::ascii_lower(host != nullptr ? host : "");
  curl_free(scheme);
  curl_free(host);
  if (!read || vintrel::text::ascii_lower(scheme_text) != "https") return false;
  const std::string suffix = vintrel::text::ascii_lower(host_suffix);
  return host_text == suffix || host_text.ends_with("." + suffix);
}

vintrel::Result<GetUpdates, std::string> read_get_updates(const Json& value) {
  VINTREL_TRY_VOID(require_object(value));
  GetUpdates out;
  VINTREL_TRY(out.get_updates_buf, optional_text(value, "get_updates_buf"));
  const Json* msgs = member(&value, "msgs");
  if (msgs == nullptr || msgs->is_null()) return out;
  if (!msgs->is_array()) {
    return Err(
        fill_text("invalid type: msgs {}, expected an array", {vintrel::json::type_name(*msgs)}));
  }
  for (const Json& element : *msgs) out.msgs.push_back(element);
  return out;
}

vintrel::Result<BotQrcode, std::string> read_bot_qrcode(const Json& value) {
  VINTREL_TRY_VOID(require_object(value));
  BotQrcode out;
  VINTREL_TRY(out.qrcode, optional_text(value, "qrcode"));
  VINTREL_TRY(out.qrcode_img_content, optional_text(value, "qrcode_img_content"));
  VINTREL_TRY(out.url, optional_text(value, "url"));
  return out;
}

vintrel::Result<QrcodeStatus, std::string> read_qrcode_status(const Json& value) {
  VINTREL_TRY_VOID(require_object(value));
  QrcodeStatus out;
  VINTREL_TRY(out.status, optional_text(value, "status"));
  VINTREL_TRY(out.bot_token, optional_text(value, "bot_token"));
  VINTREL_TRY(out.baseurl, optional_text(value, "baseurl"));
  return out;
}

std::optional<IlinkInbound> parse_inbound(const Json& element) {
  if (!is_integer_one(member(&element, "message_type"))) return std::nullopt;
  const Json* items = member(&element, "item_list");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  for (const Json& item : *items) {
    if (!is_integer_one(member(&item, "type"))) continue;
    const Json* text_item = member(&item, "text_item");
    if (text_item == nullptr || !text_item->is_object()) continue;
    const Json* text = member(text_item, "text");
    if (text == nullptr || !text->is_string()) continue;
    return IlinkInbound{string_or_empty(element, "from_user_id"), text->get<std::string>(),
                        string_or_empty(element, "context_token")};
  }
  return std::nullopt;
}

std::uint64_t now_ms(const vintrel::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string gen_client_id(const vintrel::Clock& clock) {
  const std::uint32_t s = take_sequence();
  const auto r = static_cast<std::uint32_t>(static_cast<std::uint32_t>(now_ms(clock)) * 31u + s);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", r);
  return "openclaw-weixin:" + std::to_string(now_ms(clock)) + "-" + hex;
}

std::string fresh_uin(const vintrel::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const std::uint64_t nanos =
      since.count() < 0 ? 0
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                              1'000'000'000);
  const std::uint32_t s = take_sequence();
  const auto uin = static_cast<std::uint32_t>(nanos * 2654435761ull + s);
  return vintrel::base64::encode(std::to_string(uin));
}

IlinkClient::IlinkClient(std::string base_url, std::string host_suffix)
    : base_url_(std::move(base_url)), host_suffix_(std::move(host_suffix)),
      http_(channel_http_client()) {}

HttpRequest IlinkClient::req(std::string_view method, std::string_view path,
                             const vintrel::Clock& clock, std::string body) const {
  std::string url =
      std::string(vintrel::text::without_trailing_slashes(base_url_)) + "/" + std::string(path);
  HttpRequest request = method == "POST" ? HttpRequest::post(std::move(url), std::move(body))
                                         : HttpRequest::get(std::move(url));
  request.header("Content-Type", "application/json");
  request.header("AuthorizationType", "ilink_bot_token");
  request.header("X-WECHAT-UIN", fresh_uin(clock));
  if (token) request.bearer_auth(*token);
  return request;
}

vintrel::Result<Json, std::string>
IlinkClient::send(std::string_view method, std::string_view path, std::string body,
                  const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) const {
  if (token && !token_base_allowed(base_url_, host_suffix_)) {
    return Err(fill_text(kIlinkUntrustedBase, {path, base_url_, host_suffix_}));
  }
  auto reply = call(http_.get(), req(method, path, clock, std::move(body)), kIlinkRequestTimeout,
                    clock, cancel);
  if (!reply && !reply.error().after_headers) {
    return Err(fill_text(kIlinkTransportFailed, {path, reply.error().text}));
  }
  if (!reply) return Err(fill_text(kIlinkUnreadable, {path, reply.error().text}));
  if (reply->status < 200 || reply->status > 299) {
    return Err(fill_text(kIlinkHttpStatus, {path, vintrel::http::http_status_text(reply->status)}));
  }
  auto parsed = vintrel::json::parse_strict(reply->body);
  if (!parsed) return Err(fill_text(kIlinkUnreadable, {path, parsed.error().message}));
  return std::move(*parsed);
}

vintrel::Result<Json, std::string>
IlinkClient::get(std::string_view path, const vintrel::Clock& clock,
                 const vintrel::CancellationToken& cancel) const {
  return send("GET", path, {}, clock, cancel);
}

vintrel::Result<Json, std::string>
IlinkClient::post(std::string_view path, const Json& body, const vintrel::Clock& clock,
                  const vintrel::CancellationToken& cancel) const {
  return send("POST", path, vintrel::json::dump(body), clock, cancel);
}

vintrel::Result<Json, std::string>
IlinkClient::notify_start(const vintrel::Clock& clock,
                          const vintrel::CancellationToken& cancel) const {
  Json body = Json::object();
  body["base_info"] = base_info();
  return post("ilink/bot/msg/notifystart", body, clock, cancel);
}

vintrel::Result<void, std::string>
IlinkClient::notify_stop(const vintrel::Clock& clock,
                         const vintrel::CancellationToken& cancel) const {
  Json body = Json::object();
  body["base_info"] = base_info();
  VINTREL_TRY(Json ignored, post("ilink/bot/msg/notifystop", body, clock, cancel));
  (void)ignored;
  return {};
}

vintrel::Result<GetUpdates, std::string>
IlinkClient::get_updates(std::string_view cursor, const vintrel::Clock& clock,
                         const vintrel::CancellationToken& cancel) const {
  Json body = Json::object();
  body["get_updates_buf"] = std::string(cursor);
  body["base_info"] = base_info();
  VINTREL_TRY(Json value, post("ilink/bot/getupdates", body, clock, cancel));
  auto read = read_get_updates(value);
  if (!read) return Err(fill_text(kGetUpdatesUnparsable, {read.error()}));
  return std::move(*read);
}

vintrel::Result<Json, std::string>
IlinkClient::send_text(std::string_view recipient, std::string_view context_token,
                       std::string_view text, const vintrel::Clock& clock,
                       const vintrel::CancellationToken& cancel) const {
  Json text_item = Json::object();
  text_item["text"] = std::string(text);
  Json item = Json::object();
  item["type"] = 1;
  item["text_item"] = std::move(text_item);
  Json msg = Json::object();
  msg["from_user_id"] = "";
  msg["to_user_id"] = std::string(recipient);
  msg["client_id"] = gen_client_id(clock);
  msg["message_type"] = 2;
  msg["message_state"] = 2;
  msg["context_token"] = std::string(context_token);
  msg["item_list"] = Json::array({std::move(item)});
  Json body = Json::object();
  body["msg"] = std::move(msg);
  return post("ilink/bot/sendmessage", body, clock, cancel);
}

vintrel::Result<BotQrcode, std::string>
IlinkClient::get_bot_qrcode(const vintrel::Clock& clock,
                            const vintrel::CancellationToken& cancel) const {
  VINTREL_TRY(Json value, get("ilink/bot/get_bot_qrcode?bot_type=3", clock, cancel));
  auto read = read_bot_qrcode(value);
  if (!read)
    return Err(fill_text(vintrel::i18n::UiText(vintrel::i18n::TextKey::WechatQrUnreadable),
                         {read.error()}));
  return std::move(*read);
}

vintrel::Result<QrcodeStatus, std::string>
IlinkClient::get_qrcode_status(std::string_view poll_id, const vintrel::Clock& clock,
                               const vintrel::CancellationToken& cancel) const {
  const std::string path =
      "ilink/bot/get_qrcode_status?qrcode=" + vintrel::text::percent_encode(poll_id);
  VINTREL_TRY(Json value, get(path, clock, cancel));
  auto read = read_qrcode_status(value);
  if (!read) return Err(fill_text("get_qrcode_status 解析失败：{}", {read.error()}));
  return std::move(*read);
}

}  // namespace kelvane::bot
