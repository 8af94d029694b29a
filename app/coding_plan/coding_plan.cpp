/*
 * Turns the account service's JSON replies into plan records, and those records into the front
 * end's JSON. A fetch passes the token and its query values through the shared request, then hands
 * the body to the matching parser, which checks the envelope before it reads "data". Failures
 * travel as plain text in the result's error, while an account without a plan is a success that
 * holds an empty optional. Optional fields that are missing fall back to defaults or stay absent,
 * and list elements without their key field are dropped, so one incomplete entry does not fail the
 * whole reply. Nothing is kept between calls.
 */
#include "app/coding_plan/coding_plan.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "app/sorbel/endpoints.h"
#include "app/sorbel/reply_fields.h"
#include "app/sorbel_account/account_views.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::coding_plan {
namespace {

namespace endpoints = sorbel::endpoints;
namespace read = sorbel::reply;
using vintrel::Err;
using vintrel::json::Json;

using vintrel::i18n::TextKey;

constexpr vintrel::i18n::UiText kSignedOut{TextKey::SignedOut};
// Both parsers answer with this when "data" is missing; the subscription parser also uses it when
// "data" is null or otherwise not an object.
constexpr vintrel::i18n::UiText kMissingData{TextKey::AccountMissingData};
constexpr vintrel::i18n::UiText kServiceError{TextKey::AccountServiceFailed};

// Success is decided by the body's "code", which must be the JSON integer 200: the string "200"
// and the float 200.0 both count as failure. A true result also tells the parsers that the
// envelope is an object, so they can look up "data" in it straight away.
bool is_success(const Json& envelope) {
  if (!envelope.is_object()) return false;
  const auto code = envelope.find("code");
  return code != envelope.end() && code->is_number_integer() && code->get<std::int64_t>() == 200;
}

// The envelope's failure text: "msg" (or the fixed text), with the overview's own "err" after a
// colon when it says something else.
std::string envelope_failure(const Json& envelope, bool with_detail) {
  std::string text = read::text(envelope, "msg").value_or(std::string(kServiceError));
  if (!with_detail) return text;
  const auto detail = read::non_empty_text(envelope, "err");
  // The detail is added only when it differs, so "msg" = "failed" with "err" = "quota" gives
  // "failed:quota", while two equal texts give "failed" once.
  if (detail && *detail != text) text += ":" + *detail;
  return text;
}

// Covers bodies that are not valid JSON, with the JSON parser's message put into the displayed
// text. Valid JSON of the wrong shape passes here and is refused by `is_success`.
vintrel::Result<Json, std::string> parse_envelope(std::string_view body) {
  auto parsed = vintrel::json::parse_strict(body);
  if (!parsed) {
    return Err(vintrel::i18n::t_format(TextKey::AccountUnparsedReply, {parsed.error().message}));
  }
  return std::move(*parsed);
}

// An integer within the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // The unsigned case has to come first, because `is_number_integer` is also true for unsigned
  // values and reading one above the signed maximum as signed would wrap to a negative number.
  // Such a value, for example 9223372036854775808, is treated as absent here, whereas
  // `plan_integer` clamps it.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

// Only "id" is required: an element that is not an object or has no usable id gives none, and
// `parse_subscriptions` then leaves it out. Other fields either take a plain default or stay
// absent, and `to_json` writes the absent ones as null.
std::optional<CodingPlanSubscription> read_subscription(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id = signed_integer(element, "id");
  if (!id) return std::nullopt;
  CodingPlanSubscription out;
  out.id = *id;
  out.unique_id = read::text(element, "uniqueId");
  out.goods_id = read::text(element, "goodsId").value_or("");
  out.goods_name = read::non_empty_text(element, "goodsName");
  out.plan_type = read::text(element, "planType").value_or("");
  out.plan_type_text = read::non_empty_text(element, "planTypeText");
  out.plan_tier = read::text(element, "planTier").value_or("");
  out.show_plan_tier = read::non_empty_text(element, "showPlanTier");
  out.trigger = read::text(element, "trigger").value_or("");
  out.status = signed_integer(element, "status").value_or(0);
  const Json& active = read::member(element, "active");
  // Only the JSON value true makes a subscription active; 1, "true", null or a missing key all
  // read as false.
  out.active = active.is_boolean() && active.get<bool>();
  out.status_text = read::non_empty_text(element, "statusText");
  out.support_models = read::text_list(element, "supportModels");
  // The amounts go through the tolerant readers because they may arrive as JSON numbers or as
  // decimal strings. An unreadable amount stays absent and is not turned into 0.
  out.price = plan_number(read::member(element, "price"));
  out.origin_price = plan_number(read::member(element, "originPrice"));
  out.used = plan_integer(read::member(element, "used"));
  out.quota_limit = plan_integer(read::member(element, "quotaLimit"));
  out.order_no = read::text(element, "orderNo");
  out.period_start = read::text(element, "periodStart");
  out.period_end = read::text(element, "periodEnd");
  out.created_time = read::text(element, "createdTime");
  return out;
}

// Keeps the key in the output with an explicit null, so the front end sees the same set of keys
// for each subscription.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string connect_failure(std::string_view error) {
  return vintrel::i18n::t_format(TextKey::AccountConnectFailed, {error});
}

// Accepts a JSON number or a string that is a number from its first to its last character. "12.5"
// and "+12.5" give 12.5; "", "+", "12.5 " and "abc" give none.
std::optional<double> plan_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes no leading "+"; the service may send one.
  const bool plus = *first == '+';
  if (plus) ++first;
  // Without the second test "+-3" would pass, since `from_chars` accepts the "-3" left after the
  // plus sign is skipped.
  if (first == last || (plus && *first == '-')) return std::nullopt;
  double out = 0.0;
  const auto [end, error] = std::from_chars(first, last, out);
  // Checking `end` refuses trailing characters that `from_chars` merely stops at, as in "12x"; the
  // error code covers text with no number and values out of range, such as "1e999".
  if (error != std::errc() || end != last) return std::nullopt;
  // `from_chars` also reads "inf" and "nan" as valid doubles, and neither is a usable amount.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// Numbers and strings differ at the limits: a JSON number beyond the signed 64-bit range is
// clamped to the nearest end, while a string beyond it gives none. Fractions are cut toward zero
// for JSON numbers (3.9 gives 3, -3.9 gives -3) but refused in strings, so "3.0" gives none.
std::optional<std::int64_t> plan_integer(const Json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::isnan(v)) return 0;
    const double truncated = std::trunc(v);
    // Converting an out-of-range double to an integer is undefined, so both limits are tested
    // before the cast. The literal rounds to 2^63, one above the largest signed value, which is
    // why equality must clamp too.
    if (truncated >= 9223372036854775807.0) return kMax;
    if (truncated <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(truncated);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  // At most one sign is taken off before the digit test, so "+-5" and "--5" fail on the second
  // sign.
  const std::string_view digits =
      text.starts_with('+') || text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Only the plus is removed from the text to be parsed, because `from_chars` reads a leading
  // minus itself but not a plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

OverviewResult parse_overview(std::string_view body) {
  auto envelope = parse_envelope(body);
  if (!envelope) return Err(std::move(envelope).error());
  if (!is_success(*envelope)) return Err(envelope_failure(*envelope, true));
  const auto data = envelope->find("data");
  if (data == envelope->end()) return Err(std::string(kMissingData));
  // A null "data" means the account has no plan and is a success with an empty optional; a missing
  // "data" is a failure. Callers must therefore test the result first and the optional second.
  if (data->is_null()) return std::optional<CodingPlanOverview>{};
  if (!data->is_object()) return Err(std::string("响应 data 不是对象"));
  CodingPlanOverview out;
  out.plan_tier = read::text(*data, "showPlanTier").value_or("");
  // The tier is read first because it stands in for the plan name when the reply gives none.
  out.plan_name = read::non_empty_text(*data, "goodsName").value_or(out.plan_tier);
  out.period_end = read::text(*data, "periodEnd").value_or("");
  out.support_models = read::text_list(*data, "supportModels");
  const Json& buckets = read::member(*data, "buckets");
  if (buckets.is_array()) {
    for (const Json& bucket : buckets) {
      if (!bucket.is_object()) continue;
      auto code = read::text(bucket, "quotaCode");
      // A bucket is identified by its quota code, so one without it is skipped. A missing
      // percentage becomes 0.0 and a missing end time becomes empty.
      if (!code) continue;
      out.buckets.push_back({std::move(*code), read::number(bucket, "usagePercent").value_or(0.0),
                             read::text(bucket, "endTime").value_or("")});
    }
  }
  return std::optional<CodingPlanOverview>{std::move(out)};
}

SubscriptionsResult parse_subscriptions(std::string_view body) {
  auto envelope = parse_envelope(body);
  if (!envelope) return Err(std::move(envelope).error());
  if (!is_success(*envelope)) return Err(envelope_failure(*envelope, false));
  const auto data = envelope->find("data");
  // Unlike the overview, null is a failure here: a user without subscriptions needs an object
  // whose "content" is empty or absent.
  if (data == envelope->end() || !data->is_object()) return Err(std::string(kMissingData));
  CodingPlanSubscriptionPage out;
  // These fallbacks equal the defaults of `CodingPlanSubscriptionPage`. `total` is the service's
  // own figure, so it need not match the number of elements kept below.
  out.page_num = static_cast<std::uint32_t>(read::count(*data, "pageNum").value_or(1));
  out.page_size = static_cast<std::uint32_t>(read::count(*data, "pageSize").value_or(20));
  out.total = read::count(*data, "total").value_or(0);
  out.page_count = static_cast<std::uint32_t>(read::count(*data, "pageCount").value_or(0));
  const Json& content = read::member(*data, "content");
  if (content.is_array()) {
    for (const Json& element : content) {
      if (auto subscription = read_subscription(element)) {
        out.content.push_back(std::move(*subscription));
      }
    }
  }
  return out;
}

namespace {

// The shared request: a blank token asks nothing.
sorbel_account::Text get(std::string_view token, const endpoints::Endpoint& endpoint,
                         std::initializer_list<std::string_view> values,
                         const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) {
  // The trimmed token is both tested and sent, so white space around a stored token does not reach
  // the request, and a blank one fails as signed out without any network traffic.
  const std::string_view trimmed = vintrel::utf8::trim(token);
  if (trimmed.empty()) return Err(std::string(kSignedOut));
  return sorbel_account::send_request(
      endpoints::request(endpoint, values, {.token = std::string(trimmed)}), clock, cancel);
}

}  // namespace

OverviewResult fetch_overview(std::string_view token, const vintrel::Clock& clock,
                              const vintrel::CancellationToken& cancel) {
  auto body = get(token, endpoints::kCodingPlanOverview, {}, clock, cancel);
  if (!body) return Err(std::move(body).error());
  return parse_overview(body->text);
}

vintrel::Result<std::vector<std::string>, std::string> support_models(std::string_view token,
                                                                      const vintrel::Clock& clock) {
  // This call takes no cancellation token, so the caller waits until the request ends by itself.
  auto overview = fetch_overview(token, clock, vintrel::CancellationToken::never());
  if (!overview) return Err(std::move(overview).error());
  // The first test was for the result, this one is for the optional inside it: no plan is a
  // success with an empty list.
  if (!*overview) return std::vector<std::string>{};
  return std::move((*overview)->support_models);
}

SubscriptionsResult fetch_subscriptions(std::string_view token, std::uint32_t page,
                                        std::uint32_t page_size, const vintrel::Clock& clock,
                                        const vintrel::CancellationToken& cancel) {
  // The values are passed on as views into these two strings and by position, page first and then
  // size. A size of 0 becomes 1 and 250 becomes 100, while the page number has no upper limit
  // here.
  const std::string page_text = std::to_string(page == 0 ? 1 : page);
  const std::string size_text =
      std::to_string(page_size == 0 ? 1 : (page_size > kMaxPageSize ? kMaxPageSize : page_size));
  auto body =
      get(token, endpoints::kCodingPlanSubscriptions, {page_text, size_text}, clock, cancel);
  if (!body) return Err(std::move(body).error());
  return parse_subscriptions(body->text);
}

Json to_json(const CodingPlanOverview& overview) {
  Json buckets = Json::array();
  for (const UsageBucket& bucket : overview.buckets) {
    buckets.push_back(Json{{"quota_code", bucket.quota_code},
                           {"usage_percent", bucket.usage_percent},
                           {"end_time", bucket.end_time}});
  }
  return Json{{"plan_name", overview.plan_name},
              {"plan_tier", overview.plan_tier},
              {"period_end", overview.period_end},
              {"support_models", overview.support_models},
              {"buckets", buckets}};
}

// The keys are snake_case here although the service's reply uses camelCase, so this output cannot
// be fed back to `parse_subscriptions`.
Json to_json(const CodingPlanSubscriptionPage& page) {
  Json content = Json::array();
  for (const CodingPlanSubscription& s : page.content) {
    content.push_back(Json{{"id", s.id},
                           {"unique_id", or_null(s.unique_id)},
                           {"goods_id", s.goods_id},
                           {"goods_name", or_null(s.goods_name)},
                           {"plan_type", s.plan_type},
                           {"plan_type_text", or_null(s.plan_type_text)},
                           {"plan_tier", s.plan_tier},
                           {"show_plan_tier", or_null(s.show_plan_tier)},
                           {"trigger", s.trigger},
                           {"status", s.status},
                           {"active", s.active},
                           {"status_text", or_null(s.status_text)},
                           {"support_models", s.support_models},
                           {"price", or_null(s.price)},
                           {"origin_price", or_null(s.origin_price)},
                           {"used", or_null(s.used)},
                           {"quota_limit", or_null(s.quota_limit)},
                           {"order_no", or_null(s.order_no)},
                           {"period_start", or_null(s.period_start)},
                           {"period_end", or_null(s.period_end)},
                           {"created_time", or_null(s.created_time)}});
  }
  return Json{{"page_num", page.page_num},
              {"page_size", page.page_size},
              {"total", page.total},
              {"page_count", page.page_count},
              {"content", content}};
}

}  // namespace kelvane::coding_plan
