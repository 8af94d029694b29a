#include "app/bot/feishu/login.h"

#include <map>
#include <mutex>

#include "app/bot/config/bot_store.h"
#include "app/bot/core/qr.h"
#include "app/bot/feishu/http.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/percent_encode.h"
#include "engine/toolkit/text.h"

namespace kelvane::bot::feishu {

using vintrel::Err;
using vintrel::json::Json;

namespace {

struct LoginSession {
  std::string bot_id;
  std::string device_code;
  std::string base_url;  // the accounts service the polls go to
};

// The login sessions of the process, by poll id; the lock is never held across a request.
class LoginSessions {
 public:
  void put(const std::string& poll_id, LoginSession session) {
    std::lock_guard lock(mutex_);
    table_[poll_id] = std::move(session);
  }
  std::optional<LoginSession> get(std::string_view poll_id) const {
    std::lock_guard lock(mutex_);
    auto found = table_.find(poll_id);
    if (found == table_.end()) return std::nullopt;
    return found->second;
  }
  void set_base(std::string_view poll_id, const std::string& base) {
    std::lock_guard lock(mutex_);
    if (auto found = table_.find(poll_id); found != table_.end()) found->second.base_url = base;
  }
  void remove(std::string_view poll_id) {
    std::lock_guard lock(mutex_);
    if (auto found = table_.find(poll_id); found != table_.end()) table_.erase(found);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, LoginSession, std::less<>> table_;
};

LoginSessions& sessions() {
  static LoginSessions table;
  return table;
}

// The member when it is text.
std::optional<std::string> text_member(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  auto found = doc.find(key);
  if (found == doc.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The member when it is a non-negative integer.
std::optional<std::uint64_t> seconds_member(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  auto found = doc.find(key);
  if (found == doc.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

vintrel::Result<std::pair<std::uint16_t, Json>, std::string>
post_registration(const LoginServices& services, std::string_view base, const FormPairs& form) {
  std::string body;
  for (const auto& [key, value] : form) {
    if (!body.empty()) body += '&';
    body += vintrel::text::form_encode(key) + "=" + vintrel::text::form_encode(value);
  }
  auto request = vintrel::http::HttpRequest::post(
      std::string(vintrel::text::without_trailing_slashes(base)) + "/oauth/v1/app/registration",
      std::move(body));
  request.header("content-type", "application/x-www-form-urlencoded");
  const FeishuHttp http{.client = feishu_http_client(),
                        .timeout = kLoginTimeout,
                        .clock = services.clock,
                        .cancel = vintrel::CancellationToken::never()};
  auto reply = http.send(std::move(request));
  if (!reply)
    return Err(
        vintrel::i18n::t_format(vintrel::i18n::TextKey::FeishuRegistrationFailed, {reply.error()}));
  Json doc = vintrel::json::parse_or_discarded(reply->body);
  if (doc.is_discarded()) doc = nullptr;
  return std::pair{reply->status, std::move(doc)};
}

FeishuLoginResult start_login(const LoginServices& services, std::string_view bot_id) {
  if (!store::get(Channel::Feishu, bot_id)) {
    return FeishuLoginResult::failure(
        std::string(vintrel::i18n::t(vintrel::i18n::TextKey::BotMissing)));
  }
  const std::string base = services.sites.feishu_accounts;
  auto answer = post_registration(services, base,
                                  {{"action", "begin"},
                                   {"archetype", "PersonalAgent"},
                                   {"auth_method", "client_secret"},
                                   {"request_user_info", "open_id"}});
  if (!answer) return FeishuLoginResult::failure(answer.error());
  const auto& [status, doc] = *answer;
  if (status >= 400) {
    const std::string detail =
        text_member(doc, "error_description").value_or(text_member(doc, "message").value_or(""));
    return FeishuLoginResult::failure(vintrel::i18n::t_format(
        vintrel::i18n::TextKey::FeishuQrStartFailed, {std::to_string(status), detail}));
  }
  const std::string device_code = text_member(doc, "device_code").value_or("");
  const std::string address = text_member(doc, "verification_uri_complete").value_or("");
  if (device_code.empty() || address.empty()) {
    return FeishuLoginResult::failure(
        std::string(vintrel::i18n::t(vintrel::i18n::TextKey::FeishuQrIncomplete)));
  }
  const std::uint64_t expire_in =
      seconds_member(doc, "expire_in").value_or(seconds_member(doc, "expires_in").value_or(300));
  auto svg = qr_svg(with_sdk_params(address));
  if (!svg) return FeishuLoginResult::failure(std::move(svg).error().message);
  std::string poll_id = new_bot_id();  // a random version-4 UUID, lower case
  sessions().put(poll_id,
                 {.bot_id = std::string(bot_id), .device_code = device_code, .base_url = base});
  return FeishuLoginResult::qr(*std::move(svg), std::move(poll_id),
                               text_member(doc, "user_code").value_or(""), expire_in);
}

FeishuPollResult poll_login(const LoginServices& services, std::string_view poll_id) {
  const std::optional<LoginSession> session = sessions().get(poll_id);
  if (!session)
    return FeishuPollResult::failure(
        std::string(vintrel::i18n::t(vintrel::i18n::TextKey::FeishuQrSessionGone)));
  auto answer = post_registration(services, session->base_url,
                                  {{"action", "poll"}, {"device_code", session->device_code}});
  if (!answer) {
    sessions().remove(poll_id);
    return FeishuPollResult::failure(answer.error());
  }
  const auto& [status, doc] = *answer;
  if (auto code = text_member(doc, "error")) {
    if (*code == "authorization_pending" || *code == "slow_down") {
      return FeishuPollResult::pending();
    }
    sessions().remove(poll_id);
    return FeishuPollResult::failure(text_member(doc, "error_description").value_or(*code));
  }
  if (status >= 400) {
    sessions().remove(poll_id);
    return FeishuPollResult::failure(vintrel::i18n::t_format(
        vintrel::i18n::TextKey::FeishuQrPollFailed, {std::to_string(status)}));
  }
  const std::string client_id = text_member(doc, "client_id").value_or("");
  const std::string client_secret = text_member(doc, "client_secret").value_or("");
  const Json user_info = doc.is_object() && doc.contains("user_info") ? doc["user_info"] : Json();
  const bool lark =
      vintrel::text::ascii_iequals(text_member(user_info, "tenant_brand").value_or(""), "lark");
  if (client_id.empty() || client_secret.empty()) {
    if (lark && session->base_url != services.sites.lark_accounts) {
      sessions().set_base(poll_id, services.sites.lark_accounts);
    }
    return FeishuPollResult::pending();
  }
  std::optional<BotRecord> bot = store::get(Channel::Feishu, session->bot_id);
  if (!bot)
    return FeishuPollResult::failure(
        std::string(vintrel::i18n::t(vintrel::i18n::TextKey::BotGone)));
  bot->credential_id = client_id;
  bot->secret = client_secret;
  bot->domain = lark ? 1 : 0;
  bot->enabled = true;
  if (auto saved = store::upsert(Channel::Feishu, *bot); !saved) {
    return FeishuPollResult::failure(std::move(saved).error());
  }
  if (services.reconcile) services.reconcile(*bot);
  sessions().remove(poll_id);
  return FeishuPollResult::connected();
}

}  // namespace kelvane::bot::feishu
