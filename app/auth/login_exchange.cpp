#include "app/auth/login_exchange.h"

#include <limits>
#include <mutex>
#include <utility>

#include "app/sorbel/endpoints.h"
#include "app/sorbel_env/sorbel_env.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::auth {
namespace {

namespace endpoints = sorbel::endpoints;
using vintrel::Err;
using vintrel::i18n::t_format;
using vintrel::i18n::TextKey;
using vintrel::json::Json;

constexpr std::string_view kTag = "auth";
constexpr vintrel::i18n::UiText kServiceError{TextKey::AccountServiceFailed};

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The member `first`, else `second` when `first` is absent.
const Json* member_or(const Json& object, std::string_view first, std::string_view second) {
  if (const Json* value = member(object, first)) return value;
  return member(object, second);
}

std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> non_empty_text(const Json* value) {
  auto text = text_of(value);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::int64_t> int_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value == nullptr ? std::nullopt : json_int64(*value);
}

// Whether the body, after leading white space, begins a JSON object: such a reply is read for
// its envelope even with an error status.
bool looks_like_object(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n\f\v");
  return first != std::string_view::npos && body[first] == '{';
}

bool is_success_status(std::uint16_t status) {
  return status >= 200 && status < 300;
}

std::string service_error(std::uint16_t status) {
  return t_format(TextKey::AccountServiceError, {std::to_string(status)});
}

std::string code_suffix(std::int64_t code) {
  return t_format(TextKey::AccountReplyCode, {std::to_string(code)});
}

CompleteOutcome::Success success_from(const Json& data) {
  CompleteOutcome::Success success;
  success.token = text_of(member(data, "token")).value_or("");
  const std::string username = text_of(member(data, "username")).value_or("");
  success.user.name = non_empty_text(member(data, "nickname")).value_or(username);
  success.user.id = username;
  success.user.avatar = non_empty_text(member(data, "avatar"));
  success.expires_at_ms = int_member(data, "tokenExpiresAt");
  success.api_key = text_of(member_or(data, "apiKey", "apikey")).value_or("");
  success.sign_key = parse_sign_key(data);
  return success;
}

LoginPollResult pending_after(std::string_view log_text, vintrel::i18n::TextKey shown,
                              const std::string& detail) {
  vintrel::log::line(kTag, std::string(log_text) + detail);
  return LoginPollResult{.status = "pending",
                         .transient_error = vintrel::i18n::t_format(shown, {detail})};
}

LoginPollResult error_result(std::string message) {
  return LoginPollResult{.status = "error", .message = std::move(message)};
}

}  // namespace

Json to_json(const LoginPollResult& result) {
  Json out{{"status", result.status},
           {"auth", result.auth ? to_json(*result.auth) : Json(nullptr)},
           {"message", vintrel::json::or_null(result.message)}};
  if (result.transient_error) out["transient_error"] = *result.transient_error;
  return out;
}

std::optional<std::int64_t> json_int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto raw = value.get<std::uint64_t>();
    if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(raw);
    }
  }
  return std::nullopt;
}

std::optional<sorbel::SorbelSignKey> parse_sign_key(const Json& object) {
  const Json* key = member_or(object, "signKey", "sign_key");
  if (key == nullptr || !key->is_object()) return std::nullopt;
  auto key_id = non_empty_text(member_or(*key, "keyId", "key_id"));
  auto sign_key = non_empty_text(member_or(*key, "signKey", "sign_key"));
  if (!key_id || !sign_key) return std::nullopt;
  return sorbel::SorbelSignKey{std::move(*sign_key), std::move(*key_id),
                               text_of(member_or(*key, "expireAt", "expire_at")).value_or("")};
}

vintrel::Result<CompleteOutcome, std::string> parse_complete_response(std::string_view text) {
  auto parsed = vintrel::json::parse_strict(text);
  if (!parsed) return Err(t_format(TextKey::AccountUnparsedReply, {parsed.error().message}));
  const Json& doc = *parsed;
  const std::optional<std::int64_t> code = doc.is_object() ? int_member(doc, "code") : std::nullopt;
  if (!code) return Err(std::string("响应缺少 code"));
  if (*code != 200) {
    const std::string msg = text_of(member(doc, "msg")).value_or(std::string(kServiceError));
    const std::optional<std::string> err = non_empty_text(member(doc, "err"));
    if (err && *err != msg) return Err(msg + "：" + *err + code_suffix(*code));
    return Err(msg + code_suffix(*code));
  }
  const Json* data = member(doc, "data");
  if (data == nullptr || !data->is_object()) {
    return Err(std::string(vintrel::i18n::t(TextKey::AccountMissingData)));
  }
  const std::optional<std::string> status = text_of(member(*data, "status"));
  if (!status) return Err(std::string("响应缺少 status"));
  if (*status == "SUCCESS") return CompleteOutcome{success_from(*data)};
  if (*status == "EXPIRED") return CompleteOutcome{CompleteOutcome::Expired{}};
  if (*status == "CONSUMED") return CompleteOutcome{CompleteOutcome::Consumed{}};
  return CompleteOutcome{CompleteOutcome::Pending{}};
}

vintrel::Result<RefreshPayload, std::string> parse_refresh_response(std::string_view text) {
  auto parsed = vintrel::json::parse_strict(text);
  if (!parsed) return Err("刷新响应解析失败：" + parsed.error().message);
  const Json& doc = *parsed;
  if (!doc.is_object()) return Err(std::string("刷新响应格式无法识别"));
  const Json* payload = &doc;
  if (member(doc, "access_token") == nullptr && member(doc, "accessToken") == nullptr) {
    const std::optional<std::int64_t> code = int_member(doc, "code");
    if (!code) return Err(std::string("刷新响应格式无法识别"));
    if (*code != 200) {
      return Err(text_of(member(doc, "msg")).value_or("刷新失败") + code_suffix(*code));
    }
    payload = member(doc, "data");
    if (payload == nullptr || !payload->is_object()) return Err(std::string("刷新响应缺少 data"));
  }
  RefreshPayload out;
  const std::string token =
      text_of(member_or(*payload, "access_token", "accessToken")).value_or("");
  out.token = std::string(vintrel::utf8::trim(token));
  if (out.token.empty()) return Err(std::string("刷新响应缺少 access_token"));
  if (const Json* expiry = member_or(*payload, "token_expires_at", "tokenExpiresAt")) {
    out.expires_at_ms = json_int64(*expiry);
  }
  const Json* user = member(*payload, "user");
  if (user == nullptr || !user->is_object()) return Err(std::string("刷新响应缺少 user"));
  out.user.id = text_of(member(*user, "id")).value_or("");
  if (out.user.id.empty()) return Err(std::string("刷新响应 user.id 为空"));
  out.user.name = non_empty_text(member(*user, "name")).value_or(out.user.id);
  out.user.avatar = non_empty_text(member(*user, "avatar"));
  out.sign_key = parse_sign_key(*payload);
  return out;
}

LoginPoll poll_login_completion(AuthService& auth, std::string_view sid, std::string_view device_id,
                                const vintrel::Clock& clock) {
  if (!auth.is_local_login_sid(sid))
    return {error_result(std::string(vintrel::i18n::t(kSessionInvalid)))};
  const std::string url = endpoints::url(endpoints::kLoginComplete, {sid, device_id});
  auto request = endpoints::request(endpoints::kLoginComplete, {sid, device_id},
                                    {.device_id = std::string(device_id)});
  const vintrel::CancellationToken never;
  auto reply =
      endpoints::send(*sorbel_env::login_poll_http_client(), std::move(request), clock, never);
  if (!reply) {
    const endpoints::SendFailure& failure = reply.error();
    if (failure.after_headers) {
      return {pending_after("login poll 响应中断（继续重试）：", kLoginReplyCut, failure.text)};
    }
    return {pending_after("login poll 传输层失败（继续重试）：", kCannotReachLogin, failure.text)};
  }
  if (!is_success_status(reply->status) && !looks_like_object(reply->body)) {
    return {error_result(service_error(reply->status))};
  }
  auto outcome = parse_complete_response(reply->body);
  if (!outcome) {
    vintrel::log::line(kTag, "login complete ERROR: " + outcome.error());
    return {error_result(std::move(outcome).error())};
  }
  if (std::holds_alternative<CompleteOutcome::Pending>(outcome->form)) {
    return {LoginPollResult{.status = "pending"}};
  }
  auth.clear_pending();
  if (std::holds_alternative<CompleteOutcome::Expired>(outcome->form)) {
    vintrel::log::line(kTag, "login complete: EXPIRED (" + url + ")");
    return {LoginPollResult{.status = "expired",
                            .message = std::string(vintrel::i18n::t(kSessionExpired))}};
  }
  if (std::holds_alternative<CompleteOutcome::Consumed>(outcome->form)) {
    vintrel::log::line(kTag, "login complete: CONSUMED (" + url + ")");
    return {LoginPollResult{.status = "expired",
                            .message = std::string(vintrel::i18n::t(kSessionConsumed))}};
  }
  auto& success = std::get<CompleteOutcome::Success>(outcome->form);
  vintrel::log::line(kTag, "login complete: SUCCESS user=" + success.user.id);
  auto stored = auth.persist_login_success(std::move(success.token), success.expires_at_ms,
                                           std::move(success.user));
  if (!stored) {
    vintrel::log::line(kTag, "persist login failed: " + stored.error());
    return {error_result(std::move(stored).error())};
  }
  LoginPoll poll{LoginPollResult{.status = "success", .auth = std::move(*stored)}};
  if (!vintrel::utf8::trim(success.api_key).empty()) poll.api_key = std::move(success.api_key);
  poll.sign_key = std::move(success.sign_key);
  return poll;
}

vintrel::Result<RefreshPayload, std::string> refresh_login_token(std::string_view token,
                                                                 std::string_view device_id,
                                                                 const vintrel::Clock& clock) {
  const std::string_view bare = vintrel::utf8::trim(token);
  if (bare.empty()) return Err(std::string("缺少 access_token"));
  auto request =
      endpoints::request(endpoints::kTokenRefresh, {device_id},
                         {.token = std::string(bare), .device_id = std::string(device_id)});
  const vintrel::CancellationToken never;
  auto reply = endpoints::send(*sorbel_env::http_client(), std::move(request), clock, never);
  if (!reply) {
    const endpoints::SendFailure& failure = reply.error();
    return Err(t_format(failure.after_headers ? TextKey::AccountUnreadableReply
                                              : TextKey::AccountConnectFailed,
                        {failure.text}));
  }
  if (reply->status == 401) return Err(std::string("登录已失效（401）"));
  if (!is_success_status(reply->status) && !looks_like_object(reply->body)) {
    return Err(service_error(reply->status));
  }
  return parse_refresh_response(reply->body);
}

vintrel::Result<RefreshOutcome, std::string> ensure_fresh_token(AuthService& auth,
                                                                std::string_view device_id) {
  using Kind = RefreshOutcome::Kind;
  std::lock_guard refresh(auth.refresh_lock());
  const std::optional<std::string> token = auth.peek_access_token();
  if (!token) return RefreshOutcome{Kind::NotLoggedIn};
  VINTREL_TRY(const bool expired, auth.is_locally_expired());
  // Why a renewal failed is not passed on: the caller only learns whether the login stands.
  auto payload = auth.request_token_refresh(vintrel::utf8::trim(*token), device_id);
  if (!payload) {
    if (!expired) return RefreshOutcome{Kind::Failed};
    VINTREL_TRY_VOID(auth.logout());
    return RefreshOutcome{Kind::LoggedOut};
  }
  std::optional<sorbel::SorbelSignKey> key = payload->sign_key;
  VINTREL_TRY_VOID(auth.persist_refresh_payload(*payload));
  return RefreshOutcome{Kind::Refreshed, std::move(key)};
}

void persist_refreshed_sign_key(sorbel::SorbelService& sorbel, const RefreshOutcome& refreshed) {
  if (refreshed.kind != RefreshOutcome::Kind::Refreshed || !refreshed.sign_key) return;
  if (auto stored = sorbel.save_free_sign_key(refreshed.sign_key); !stored) {
    vintrel::log::line(kTag, "刷新后写入 sign_key 失败：" + stored.error());
  }
}

}  // namespace kelvane::auth
