#include "app/sorbel_account/account_keys.h"

#include <algorithm>
#include <set>
#include <utility>

#include "app/sorbel/endpoints.h"
#include "app/sorbel/reply_fields.h"
#include "app/sorbel/sorbel_signer.h"
#include "app/sorbel_account/account_views.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sorbel_account {
namespace {

namespace endpoints = sorbel::endpoints;
namespace read = sorbel::reply;
using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kTeamListIncomplete = "暂时拿不到完整的团队密钥列表，请稍后重试";
constexpr std::string_view kPersonalListIncomplete = "暂时拿不到完整的 API密钥列表，请稍后重试";
constexpr std::string_view kCreatedEmpty = "创建返回为空";
constexpr std::string_view kCreatedWithoutKey = "创建成功但未返回密钥";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// Only unsigned integers count, modulo 2^32; 1 otherwise.
std::uint32_t page_number(const Json& data, std::string_view key) {
  const auto found = data.find(key);
  if (found == data.end() || !found->is_number_unsigned()) return 1;
  return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

bool keeps(KeyScope scope, const sorbel::KeyBilling& b) {
  switch (scope) {
  case KeyScope::Team: return b.team && !b.system_managed;
  case KeyScope::PersonalBalance:
    return !b.team && !b.system_managed && !b.coding_plan && (b.token_plan || b.balance);
  case KeyScope::Personal: return !b.team && !b.system_managed;
  case KeyScope::SystemCodingPlan: return b.system_managed && !b.team;
  }
  return false;
}

std::optional<TeamKey> read_key(const Json& element, KeyScope scope) {
  if (!element.is_object()) return std::nullopt;
  Json attributes = Json::object();
  for (std::string_view part : {"externalDatas", "ext"}) {
    const auto found = element.find(part);
    if (found == element.end() || !found->is_object()) continue;
    for (const auto& [name, value] : found->items()) attributes[name] = value;
  }
  const auto status = element.find("dataStatus");
  const bool alive =
      status != element.end() && status->is_number_integer() && status->get<std::int64_t>() == 0;
  const auto sdk_status = read::text(attributes, "sdkKeyStatus");
  const bool active = sdk_status && lower_ascii(*sdk_status) == "active";
  sorbel::KeyBilling billing;
  const auto team = attributes.find("isTeamSdkKey");
  billing.team = team != attributes.end() && team->is_boolean() && team->get<bool>();
  const auto create_type = read::text(attributes, "createType");
  billing.system_managed = create_type && vintrel::utf8::trim(*create_type) == "sorbel_ruroz";
  billing.coding_plan = allow_flag(attributes, "allowCodingPlan");
  billing.token_plan = allow_flag(attributes, "allowTokenPlan");
  billing.balance = allow_flag(attributes, "allowBalance");
  if (!alive || !active || !keeps(scope, billing)) return std::nullopt;
  auto text = read::non_empty_text(element, "id");
  if (!text) return std::nullopt;
  return TeamKey{api_key_id(*text), read::text(element, "name").value_or(""),
                 mask_key(*text),   read::text(element, "createdTime").value_or(""),
                 std::move(*text),  billing};
}

vintrel::Result<TeamKey, std::string> create_key(std::string_view token, const Json& body,
                                                 std::string_view name, sorbel::KeyBilling billing,
                                                 const vintrel::Clock& clock,
                                                 const vintrel::CancellationToken& cancel) {
  auto reply = send_request(
      endpoints::request(endpoints::kCreateApiKey, {},
                         {.token = std::string(token), .body = vintrel::json::dump(body)}),
      clock, cancel);
  if (!reply) return Err(std::move(reply).error());
  auto data = take_data(reply->text);
  if (!data) return Err(std::move(data).error());
  if (!*data) return Err(std::string(kCreatedEmpty));
  const Json& created = **data;
  auto text = read::text(created, "id");
  if (!text || text->size() < kSecretKeyPrefix.size() || !text->starts_with(kSecretKeyPrefix)) {
    return Err(std::string(kCreatedWithoutKey));
  }
  return TeamKey{api_key_id(*text), read::text(created, "name").value_or(std::string(name)),
                 mask_key(*text),   read::text(created, "createdTime").value_or(""),
                 std::move(*text),  billing};
}

}  // namespace

std::string api_key_id(std::string_view key) {
  return kernel_host::signer::sha256_hex(key).substr(0, 8);
}

std::string mask_key(std::string_view key) {
  return sorbel::mask_api_key(key);
}

bool allow_flag(const Json& attributes, std::string_view key) {
  if (!attributes.is_object()) return true;
  const auto found = attributes.find(key);
  if (found == attributes.end()) return true;
  if (found->is_boolean()) return found->get<bool>();
  if (!found->is_string()) return true;
  const std::string value = lower_ascii(vintrel::utf8::trim(found->get_ref<const std::string&>()));
  return value != "0" && value != "n" && value != "no" && value != "off" && value != "false";
}

vintrel::Result<KeyPage, std::string> parse_account_keys(std::string_view body, KeyScope scope) {
  auto data = take_data(body);
  if (!data) return Err(std::move(data).error());
  KeyPage page;
  if (!*data || !(*data)->is_object()) return page;
  const Json& listed = **data;
  page.page_num = page_number(listed, "pageNum");
  page.page_count = page_number(listed, "pageCount");
  const auto content = listed.find("content");
  if (content == listed.end() || !content->is_array()) return page;
  for (const Json& element : *content) {
    if (auto key = read_key(element, scope)) page.keys.push_back(std::move(*key));
  }
  return page;
}

KeyListing merge_key_pages(const std::vector<KeyPage>& pages) {
  KeyListing out;
  if (pages.empty()) return out;
  const std::uint32_t expected = pages.front().page_count;
  std::set<std::uint32_t> seen;
  for (const KeyPage& page : pages) {
    seen.insert(page.page_num);
    out.keys.insert(out.keys.end(), page.keys.begin(), page.keys.end());
  }
  out.complete = expected <= kMaxKeyPages;
  for (std::uint32_t number = 1; out.complete && number <= expected; ++number) {
    out.complete = seen.contains(number);
  }
  return out;
}

vintrel::Result<KeyListing, std::string> fetch_key_pages(std::string_view token, KeyScope scope,
                                                         const vintrel::Clock& clock,
                                                         const vintrel::CancellationToken& cancel) {
  std::vector<KeyPage> pages;
  for (std::uint32_t number = 1;; ++number) {
    const Json body{{"pageNum", number}, {"pageSize", kKeyPageSize}};
    auto reply = send_request(
        endpoints::request(endpoints::kOwnApiKeys, {},
                           {.token = std::string(token), .body = vintrel::json::dump(body)}),
        clock, cancel);
    if (!reply) return Err(std::move(reply).error());
    auto page = parse_account_keys(reply->text, scope);
    if (!page) return Err(std::move(page).error());
    // The page asked for, not the one reported, decides what comes next: a service that always
    // reports page 1 must not keep the listing going.
    const bool more = number < page->page_count && number < kMaxKeyPages;
    pages.push_back(std::move(*page));
    if (!more) break;
  }
  return merge_key_pages(pages);
}

vintrel::Result<KeyListing, std::string> list_keys(std::string_view token,
                                                   const vintrel::Clock& clock,
                                                   const vintrel::CancellationToken& cancel) {
  return fetch_key_pages(token, KeyScope::Team, clock, cancel);
}

vintrel::Result<TeamKey, std::string> create_team_key(std::string_view token,
                                                      const vintrel::Clock& clock,
                                                      const vintrel::CancellationToken& cancel) {
  const Json body{{"ext",
                   {{"allowBalance", "y"},
                    {"allowCodingPlan", "y"},
                    {"allowTokenPlan", "y"},
                    {"billingScope", "team"}}},
                  {"name", kTeamKeyName}};
  return create_key(token, body, kTeamKeyName, sorbel::KeyBilling{false, true, true, true, true},
                    clock, cancel);
}

vintrel::Result<TeamKey, std::string>
create_personal_key(std::string_view token, const vintrel::Clock& clock,
                    const vintrel::CancellationToken& cancel) {
  const Json body{{"ext",
                   {{"allowBalance", "y"},
                    {"allowCodingPlan", "n"},
                    {"allowTokenPlan", "y"},
                    {"billingScope", "PERSONAL"}}},
                  {"name", kPersonalKeyName}};
  return create_key(token, body, kPersonalKeyName, personal_balance_billing(), clock, cancel);
}

vintrel::Result<void, std::string>
update_payment_methods(std::string_view token, std::string_view key, const vintrel::Clock& clock,
                       const vintrel::CancellationToken& cancel) {
  const Json body{{"allowBalance", "y"},
                  {"allowCodingPlan", "n"},
                  {"allowTokenPlan", "y"},
                  {"apikey", std::string(key)}};
  auto reply = send_request(
      endpoints::request(endpoints::kUpdatePaymentMethods, {},
                         {.token = std::string(token), .body = vintrel::json::dump(body)}),
      clock, cancel);
  if (!reply) return Err(std::move(reply).error());
  auto data = take_data(reply->text);
  if (!data) return Err(std::move(data).error());
  return {};
}

vintrel::Result<const TeamKey*, std::string> pick_reusable_team_key(const KeyListing& listing) {
  if (!listing.complete) return Err(std::string(kTeamListIncomplete));
  if (listing.keys.empty()) return static_cast<const TeamKey*>(nullptr);
  return &listing.keys.front();
}

const TeamKey* pick_system_coding_plan_key(const std::vector<TeamKey>& keys) {
  const TeamKey* best = nullptr;
  for (const TeamKey& key : keys) {
    if (!key.billing.system_managed || key.billing.team) continue;
    // At equal times the later key wins, so the comparison is not strict.
    if (best == nullptr || key.created_at >= best->created_at) best = &key;
  }
  return best;
}

vintrel::Result<PersonalKeyPick, std::string>
pick_personal_key_for_balance_tier(const KeyListing& listing) {
  using Kind = PersonalKeyPick::Kind;
  if (!listing.complete) return Err(std::string(kPersonalListIncomplete));
  for (const TeamKey& key : listing.keys) {
    const sorbel::KeyBilling& b = key.billing;
    if (!b.system_managed && !b.team && !b.coding_plan && (b.token_plan || b.balance)) {
      return PersonalKeyPick{Kind::Ready, &key};
    }
  }
  for (const TeamKey& key : listing.keys) {
    if (key.name == kPersonalKeyName) return PersonalKeyPick{Kind::NeedsPaymentMethods, &key};
  }
  return PersonalKeyPick{Kind::Missing, nullptr};
}

sorbel::KeyBilling personal_balance_billing() {
  return sorbel::KeyBilling{false, false, false, true, true};
}

}  // namespace kelvane::sorbel_account
