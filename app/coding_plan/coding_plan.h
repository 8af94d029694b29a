// The user's coding plan, read with the login token: the overview of the current plan (name,
// tier, end of period, the models it covers, the usage of each quota bucket) and the page-wise
// history of the user's plan subscriptions.
//
// Both fetches are one blocking GET at the ruroz base of the active environment, bounded by 15
// seconds; HTTP 401 fails with "AUTH_UNAUTHORIZED：登录已失效（401）", by which the account
// commands recognise a refused token. An account without a plan has no overview (null "data").
//
// clang-format off
//   auto overview = coding_plan::fetch_overview(jwt, clock, cancel);
//   if (!overview) return Err(overview.error());
//   if (*overview) filter = (*overview)->support_models;
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::coding_plan {

inline constexpr std::uint32_t kMaxPageSize = 100;

struct UsageBucket {
  std::string quota_code;
  double usage_percent = 0.0;
  std::string end_time;
};

struct CodingPlanOverview {
  std::string plan_name;
  std::string plan_tier;
  std::string period_end;
  std::vector<std::string> support_models;
  std::vector<UsageBucket> buckets;
};

struct CodingPlanSubscription {
  std::int64_t id = 0;
  std::optional<std::string> unique_id;
  std::string goods_id;
  std::optional<std::string> goods_name;
  std::string plan_type;
  std::optional<std::string> plan_type_text;
  std::string plan_tier;
  std::optional<std::string> show_plan_tier;
  std::string trigger;
  std::int64_t status = 0;
  bool active = false;
  std::optional<std::string> status_text;
  std::vector<std::string> support_models;
  std::optional<double> price;
  std::optional<double> origin_price;
  std::optional<std::int64_t> used;
  std::optional<std::int64_t> quota_limit;
  std::optional<std::string> order_no;
  std::optional<std::string> period_start;
  std::optional<std::string> period_end;
  std::optional<std::string> created_time;
};

struct CodingPlanSubscriptionPage {
  std::uint32_t page_num = 1;
  std::uint32_t page_size = 20;
  std::uint64_t total = 0;
  std::uint32_t page_count = 0;
  std::vector<CodingPlanSubscription> content;
};

using OverviewResult = vintrel::Result<std::optional<CodingPlanOverview>, std::string>;
using SubscriptionsResult = vintrel::Result<CodingPlanSubscriptionPage, std::string>;

[[nodiscard]] OverviewResult fetch_overview(std::string_view token, const vintrel::Clock& clock,
                                            const vintrel::CancellationToken& cancel);
// A page of 0 asks for page 1; a page size is kept within 1..100.
[[nodiscard]] SubscriptionsResult fetch_subscriptions(std::string_view token, std::uint32_t page,
                                                      std::uint32_t page_size,
                                                      const vintrel::Clock& clock,
                                                      const vintrel::CancellationToken& cancel);

// The overview's `support_models`: empty when the account has no plan, the fetch's failure text
// when it cannot be read.
[[nodiscard]] vintrel::Result<std::vector<std::string>, std::string>
support_models(std::string_view token, const vintrel::Clock& clock);

[[nodiscard]] OverviewResult parse_overview(std::string_view body);
[[nodiscard]] SubscriptionsResult parse_subscriptions(std::string_view body);
// "无法连接服务：" followed by the transport error and its causes.
[[nodiscard]] std::string connect_failure(std::string_view error);

// The decimal and integer readings of the subscription's amounts.
[[nodiscard]] std::optional<double> plan_number(const vintrel::json::Json& value);
[[nodiscard]] std::optional<std::int64_t> plan_integer(const vintrel::json::Json& value);

// The front end's forms, keys in the records' order; absent values are null.
[[nodiscard]] vintrel::json::Json to_json(const CodingPlanOverview& overview);
[[nodiscard]] vintrel::json::Json to_json(const CodingPlanSubscriptionPage& page);

}  // namespace kelvane::coding_plan
