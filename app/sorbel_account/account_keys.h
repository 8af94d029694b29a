// The API keys of the signed-in user's Sorbel account: listed page by page and kept by one
// `KeyScope`, each with a short stable id and a display mask; the desktop's two kinds of key
// created (a team key "Kelvane Desktop", a personal balance key "Kelvane 个人余额"); a personal
// key's payment methods set; and the three rules that choose which existing key to reuse.
//
// A listing asks for at most 20 pages of 100 keys and says whether every page was read
// (`complete`); the pickers that must not create a second key refuse an incomplete listing. The
// full key text stays in `TeamKey::key` and is never part of what the front end is sent.
//
// clang-format off
//   auto listed = sorbel_account::fetch_key_pages(jwt, KeyScope::Team, clock, cancel);
//   if (!listed) return Err(listed.error());
//   auto reuse = sorbel_account::pick_reusable_team_key(*listed);
//   if (!reuse) return Err(reuse.error());  // "暂时拿不到完整的团队密钥列表，请稍后重试"
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sorbel/sorbel_store.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sorbel_account {

inline constexpr std::string_view kTeamKeyName = "Kelvane Desktop";
inline constexpr std::string_view kPersonalKeyName = "Kelvane 个人余额";
// The service's secret API keys begin so.
inline constexpr std::string_view kSecretKeyPrefix = "sk-";
inline constexpr std::uint32_t kKeyPageSize = 100;
inline constexpr std::uint32_t kMaxKeyPages = 20;

struct TeamKey {
  std::string id;  // `api_key_id` of `key`
  std::string name;
  std::string mask;
  std::string created_at;
  std::string key;
  sorbel::KeyBilling billing;
};

enum class KeyScope : std::uint8_t {
  Team = 0,
  PersonalBalance = 1,
  Personal = 2,
  SystemCodingPlan = 3
};

struct KeyPage {
  std::vector<TeamKey> keys;
  std::uint32_t page_num = 1;
  std::uint32_t page_count = 1;
};

struct KeyListing {
  std::vector<TeamKey> keys;
  bool complete = false;
};

struct PersonalKeyPick {
  enum class Kind : std::uint8_t { Ready, NeedsPaymentMethods, Missing };
  Kind kind = Kind::Missing;
  const TeamKey* key = nullptr;  // into the listing given; null for `Missing`
};

[[nodiscard]] std::string api_key_id(std::string_view key);
[[nodiscard]] std::string mask_key(std::string_view key);
// A payment flag: false for JSON false and for a text that is, trimmed and lower-cased, "0",
// "n", "no", "off" or "false"; true for anything else, a missing member included.
[[nodiscard]] bool allow_flag(const vintrel::json::Json& attributes, std::string_view key);

[[nodiscard]] vintrel::Result<KeyPage, std::string> parse_account_keys(std::string_view body,
                                                                       KeyScope scope);
[[nodiscard]] KeyListing merge_key_pages(const std::vector<KeyPage>& pages);

[[nodiscard]] vintrel::Result<KeyListing, std::string>
fetch_key_pages(std::string_view token, KeyScope scope, const vintrel::Clock& clock,
                const vintrel::CancellationToken& cancel);
[[nodiscard]] vintrel::Result<KeyListing, std::string>
list_keys(std::string_view token, const vintrel::Clock& clock,
          const vintrel::CancellationToken& cancel);

[[nodiscard]] vintrel::Result<TeamKey, std::string>
create_team_key(std::string_view token, const vintrel::Clock& clock,
                const vintrel::CancellationToken& cancel);
[[nodiscard]] vintrel::Result<TeamKey, std::string>
create_personal_key(std::string_view token, const vintrel::Clock& clock,
                    const vintrel::CancellationToken& cancel);
[[nodiscard]] vintrel::Result<void, std::string>
update_payment_methods(std::string_view token, std::string_view key, const vintrel::Clock& clock,
                       const vintrel::CancellationToken& cancel);

[[nodiscard]] vintrel::Result<const TeamKey*, std::string>
pick_reusable_team_key(const KeyListing& listing);
[[nodiscard]] const TeamKey* pick_system_coding_plan_key(const std::vector<TeamKey>& keys);
[[nodiscard]] vintrel::Result<PersonalKeyPick, std::string>
pick_personal_key_for_balance_tier(const KeyListing& listing);

// What a personal key has once its payment methods are set: token plan and balance only.
[[nodiscard]] sorbel::KeyBilling personal_balance_billing();

}  // namespace kelvane::sorbel_account
