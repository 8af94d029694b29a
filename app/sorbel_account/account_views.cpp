#include "app/sorbel_account/account_views.h"

#include <cstdint>
#include <utility>

#include "app/sorbel/endpoints.h"
#include "app/sorbel/reply_fields.h"
#include "app/sorbel_env/sorbel_env.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sorbel_account {
namespace {

namespace endpoints = sorbel::endpoints;
namespace read = sorbel::reply;
using vintrel::Err;
using vintrel::i18n::t_format;
using vintrel::i18n::TextKey;
using vintrel::json::Json;

bool looks_like_json_object(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n\f\v");
  return first != std::string_view::npos && body[first] == '{';
}

// Every parser first reads the envelope; a null "data" is no record.
template <class T, class Build>
Fetched<T> parse_with(std::string_view body, Build build) {
  auto data = take_data(body);
  if (!data) return Err(std::move(data).error());
  if (!*data) return std::optional<T>{};
  return std::optional<T>{build(**data)};
}

template <class T, class Parse>
Fetched<T> fetch_with(const endpoints::Endpoint& endpoint, std::string_view token,
                      const vintrel::Clock& clock, const vintrel::CancellationToken& cancel,
                      Parse parse) {
  auto body =
      send_request(endpoints::request(endpoint, {}, {.token = std::string(token)}), clock, cancel);
  if (!body) return Err(std::move(body).error());
  return parse(body->text);
}

// True only for the JSON integer 1.
bool integer_flag(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_number_integer() && found->get<std::int64_t>() == 1;
}

Json or_null(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Text send_request(vintrel::http::HttpRequest request, const vintrel::Clock& clock,
                  const vintrel::CancellationToken& cancel) {
  auto reply = endpoints::send(*sorbel_env::http_client(), std::move(request), clock, cancel);
  if (!reply) {
    const endpoints::SendFailure& failure = reply.error();
    if (failure.after_headers)
      return Err(t_format(TextKey::AccountUnreadableReply, {failure.text}));
    return Err(t_format(TextKey::AccountConnectFailed, {failure.text}));
  }
  const std::uint16_t status = reply->status;
  if (status == 401) return Err(std::string(kUnauthorized));
  std::string body = vintrel::utf8::decode_lossy(reply->body);
  if (status >= 200 && status <= 299) return Body{std::move(body)};
  if (looks_like_json_object(body)) return Body{std::move(body)};
  return Err(t_format(TextKey::AccountServiceError, {std::to_string(status)}));
}

vintrel::Result<std::optional<Json>, std::string> take_data(std::string_view body) {
  auto parsed = vintrel::json::parse_strict(body);
  if (!parsed) return Err(t_format(TextKey::AccountUnparsedReply, {parsed.error().message}));
  const Json& envelope = *parsed;
  const bool success = envelope.is_object() && envelope.contains("code") &&
                       envelope["code"].is_number_integer() &&
                       envelope["code"].get<std::int64_t>() == 200;
  if (!success) {
    if (auto msg = read::text(envelope, "msg")) return Err(std::move(*msg));
    return Err(std::string(vintrel::i18n::t(TextKey::AccountServiceFailed)));
  }
  const auto data = envelope.find("data");
  if (data == envelope.end())
    return Err(std::string(vintrel::i18n::t(TextKey::AccountMissingData)));
  if (data->is_null()) return std::optional<Json>{};
  return std::optional<Json>{*data};
}

Fetched<AccountBalance> parse_wallet(std::string_view body) {
  return parse_with<AccountBalance>(body, [](const Json& data) {
    return AccountBalance{read::number(data, "total").value_or(0.0)};
  });
}

Fetched<TokenPlanOverview> parse_token_plan(std::string_view body) {
  auto data = take_data(body);
  if (!data) return Err(std::move(data).error());
  if (!*data || !(*data)->is_object()) return std::optional<TokenPlanOverview>{};
  const Json& plan = **data;
  const Json& subscriptions = read::member(plan, "subscriptions");
  if (!subscriptions.is_array() || subscriptions.empty()) return std::optional<TokenPlanOverview>{};
  const Json* chosen = &subscriptions.front();
  for (const Json& element : subscriptions) {
    if (element.is_object() && read::text(element, "planKind") == "main") {
      chosen = &element;
      break;
    }
  }
  TokenPlanOverview out;
  out.plan_tier = read::non_empty_text(*chosen, "showPlanTier")
                      .value_or(read::text(*chosen, "planTier").value_or(""));
  out.period_end = read::non_empty_text(plan, "periodEnd")
                       .value_or(read::text(*chosen, "periodEnd").value_or(""));
  const Json& buckets = read::member(plan, "buckets");
  if (buckets.is_array()) {
    for (const Json& bucket : buckets) {
      auto code = read::non_empty_text(bucket, "quotaCode");
      if (!bucket.is_object() || !code) continue;
      out.buckets.push_back({std::move(*code), read::number(bucket, "used").value_or(0.0),
                             read::number(bucket, "quotaLimit").value_or(0.0),
                             read::number(bucket, "remainingCredits").value_or(0.0),
                             read::text(bucket, "endTime").value_or("")});
    }
  }
  return std::optional<TokenPlanOverview>{std::move(out)};
}

Fetched<TeamOverview> parse_team_overview(std::string_view body) {
  return parse_with<TeamOverview>(body, [](const Json& data) {
    return TeamOverview{
        read::text(data, "teamId").value_or(""),
        read::non_empty_text(data, "teamName").value_or(read::text(data, "name").value_or("")),
        read::text(data, "teamRole").value_or(""), read::text_list(data, "allowedModels"),
        integer_flag(data, "accountDisabled")};
  });
}

Fetched<TeamQuota> parse_member_quota(std::string_view body) {
  return parse_with<TeamQuota>(body, [](const Json& data) {
    TeamQuota out;
    out.unlimited = integer_flag(data, "unlimited");
    out.account_disabled = integer_flag(data, "accountDisabled");
    const Json& monthly = read::member(data, "quotaMonthly");
    if (monthly.is_object()) {
      out.period_limit_yuan = read::number(monthly, "periodLimitYuan");
      out.spent_yuan = read::number(monthly, "spentYuan");
      out.remaining_yuan = read::number(monthly, "remainingYuan");
      out.period_end = read::text(monthly, "periodEnd").value_or("");
    }
    return out;
  });
}

Fetched<AccountBalance> fetch_wallet(std::string_view token, const vintrel::Clock& clock,
                                     const vintrel::CancellationToken& cancel) {
  return fetch_with<AccountBalance>(endpoints::kWallet, token, clock, cancel, parse_wallet);
}

Fetched<TokenPlanOverview> fetch_token_plan(std::string_view token, const vintrel::Clock& clock,
                                            const vintrel::CancellationToken& cancel) {
  return fetch_with<TokenPlanOverview>(endpoints::kPlanOverview, token, clock, cancel,
                                       parse_token_plan);
}

Fetched<TeamOverview> fetch_team_overview(std::string_view token, const vintrel::Clock& clock,
                                          const vintrel::CancellationToken& cancel) {
  return fetch_with<TeamOverview>(endpoints::kTeamMine, token, clock, cancel, parse_team_overview);
}

Fetched<TeamQuota> fetch_member_quota(std::string_view token, const vintrel::Clock& clock,
                                      const vintrel::CancellationToken& cancel) {
  return fetch_with<TeamQuota>(endpoints::kTeamMemberDashboard, token, clock, cancel,
                               parse_member_quota);
}

Json to_json(const AccountBalance& balance) {
  return Json{{"total", balance.total}};
}

Json to_json(const TokenPlanOverview& plan) {
  Json buckets = Json::array();
  for (const TokenPlanBucket& bucket : plan.buckets) {
    buckets.push_back(Json{{"quota_code", bucket.quota_code},
                           {"used", bucket.used},
                           {"limit", bucket.limit},
                           {"remaining", bucket.remaining},
                           {"end_time", bucket.end_time}});
  }
  return Json{{"plan_tier", plan.plan_tier}, {"period_end", plan.period_end}, {"buckets", buckets}};
}

Json to_json(const TeamOverview& team) {
  return Json{{"team_id", team.team_id},
              {"team_name", team.team_name},
              {"team_role", team.team_role},
              {"allowed_models", team.allowed_models},
              {"account_disabled", team.account_disabled}};
}

Json to_json(const TeamQuota& quota) {
  return Json{{"unlimited", quota.unlimited},
              {"account_disabled", quota.account_disabled},
              {"period_limit_yuan", or_null(quota.period_limit_yuan)},
              {"spent_yuan", or_null(quota.spent_yuan)},
              {"remaining_yuan", or_null(quota.remaining_yuan)},
              {"period_end", quota.period_end}};
}

}  // namespace kelvane::sorbel_account
