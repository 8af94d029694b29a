// The signed-in user's account as the Sorbel account API shows it: the wallet balance, the token
// plan with its quota buckets, the user's team and the member's monthly team quota; and the two
// pieces every account request shares: `send_request` (request id, the 15-second bound, transport
// and status failures) and `take_data` (the {"code", "msg", "data"} envelope).
//
// Every fetch is one blocking exchange with the login token as bearer token; every failure is a
// display text. HTTP 401 always fails with `kUnauthorized`, whose leading "AUTH_UNAUTHORIZED" is
// how the calling commands recognise a refused login token. An absent record (null "data") is a
// normal answer: no wallet, no plan, no team, no quota.
//
// clang-format off
//   auto wallet = sorbel_account::fetch_wallet(jwt, clock, cancel);
//   if (!wallet) return Err(wallet.error());   // "AUTH_UNAUTHORIZED：登录已失效（401）", ...
//   if (*wallet) show((*wallet)->total);
// clang-format on
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/http/http_client.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sorbel_account {

inline constexpr std::string_view kUnauthorized = "AUTH_UNAUTHORIZED：登录已失效（401）";

// A whole reply body, decoded as UTF-8.
struct Body {
  std::string text;
};
using Text = vintrel::Result<Body, std::string>;

struct AccountBalance {
  double total = 0.0;
};

struct TokenPlanBucket {
  std::string quota_code;
  double used = 0.0;
  double limit = 0.0;
  double remaining = 0.0;
  std::string end_time;
};

struct TokenPlanOverview {
  std::string plan_tier;
  std::string period_end;
  std::vector<TokenPlanBucket> buckets;
};

struct TeamOverview {
  std::string team_id;
  std::string team_name;
  std::string team_role;
  std::vector<std::string> allowed_models;
  bool account_disabled = false;
};

struct TeamQuota {
  bool unlimited = false;
  bool account_disabled = false;
  std::optional<double> period_limit_yuan;
  std::optional<double> spent_yuan;
  std::optional<double> remaining_yuan;
  std::string period_end;
};

// Sends `request` (built by `sorbel::endpoints::request`, which gives it its fresh request id),
// bounded by 15 seconds on `clock`, and answers the
// body: any 2xx, and any other status but 401 whose body (after leading white space) begins with
// "{" so that its envelope speaks. Otherwise "无法连接服务：{}", "读取响应失败：{}",
// `kUnauthorized` or "服务返回错误（{}）".
[[nodiscard]] Text send_request(vintrel::http::HttpRequest request, const vintrel::Clock& clock,
                                const vintrel::CancellationToken& cancel);

// The envelope's "data" when "code" is the integer 200 (none when it is null); otherwise the
// text "msg", "服务返回错误", "响应缺少 data" or "响应解析失败：{}".
[[nodiscard]] vintrel::Result<std::optional<vintrel::json::Json>, std::string>
take_data(std::string_view body);

template <class T>
using Fetched = vintrel::Result<std::optional<T>, std::string>;

[[nodiscard]] Fetched<AccountBalance> parse_wallet(std::string_view body);
[[nodiscard]] Fetched<TokenPlanOverview> parse_token_plan(std::string_view body);
[[nodiscard]] Fetched<TeamOverview> parse_team_overview(std::string_view body);
[[nodiscard]] Fetched<TeamQuota> parse_member_quota(std::string_view body);

[[nodiscard]] Fetched<AccountBalance> fetch_wallet(std::string_view token,
                                                   const vintrel::Clock& clock,
                                                   const vintrel::CancellationToken& cancel);
[[nodiscard]] Fetched<TokenPlanOverview> fetch_token_plan(std::string_view token,
                                                          const vintrel::Clock& clock,
                                                          const vintrel::CancellationToken& cancel);
[[nodiscard]] Fetched<TeamOverview> fetch_team_overview(std::string_view token,
                                                        const vintrel::Clock& clock,
                                                        const vintrel::CancellationToken& cancel);
[[nodiscard]] Fetched<TeamQuota> fetch_member_quota(std::string_view token,
                                                    const vintrel::Clock& clock,
                                                    const vintrel::CancellationToken& cancel);

// The front end's forms, keys in the records' order; an absent amount is null.
[[nodiscard]] vintrel::json::Json to_json(const AccountBalance& balance);
[[nodiscard]] vintrel::json::Json to_json(const TokenPlanOverview& plan);
[[nodiscard]] vintrel::json::Json to_json(const TeamOverview& team);
[[nodiscard]] vintrel::json::Json to_json(const TeamQuota& quota);

}  // namespace kelvane::sorbel_account
