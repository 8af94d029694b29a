// The slot operations the front end's commands call: each runs under the slot store's one mutex,
// edits the slots, saves the whole store and answers the new status view (`store_status`). A
// failed save answers the save's error and keeps the change in memory for the next save.
//
// A pro slot is addressed by its id; "pro" is the first pro slot, created by a changing operation
// when there is none.
//
//   auto status = sorbel::set_free_disabled(store, {"glm-5"});
//   if (!status) return Err(status.error());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sorbel/model_info.h"
#include "app/sorbel/sorbel_store.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sorbel {

using StatusResult = vintrel::Result<vintrel::json::Json, std::string>;
using Ids = std::vector<std::string>;

[[nodiscard]] vintrel::json::Json status(const SlotStore& store);
// `StaleModels` of the slots now.
[[nodiscard]] vintrel::json::Json stale_model_slots(const SlotStore& store, std::int64_t max_age_s,
                                                    std::int64_t now_unix);

// The team slot's owner, team, key id and key, as stored.
struct TeamIdentity {
  std::optional<std::string> owner_account_id{};
  std::optional<std::string> team_id{};
  std::optional<std::string> key_id{};
  std::optional<std::string> api_key{};

  friend bool operator==(const TeamIdentity&, const TeamIdentity&) = default;
};

[[nodiscard]] std::optional<std::string> free_api_key(const SlotStore& store);
// None also when "pro" has no slot yet; another unknown id is refused.
[[nodiscard]] vintrel::Result<std::optional<std::string>, std::string>
pro_api_key_at(const SlotStore& store, std::string_view id);
[[nodiscard]] TeamIdentity team_identity(const SlotStore& store);
// The free slot holds a key but no model list: the list must be fetched again.
[[nodiscard]] bool free_needs_repair(const SlotStore& store);

[[nodiscard]] StatusResult set_free_disabled(SlotStore& store, const Ids& models);
[[nodiscard]] StatusResult set_free_context_window(SlotStore& store, const std::string& model,
                                                   std::uint32_t window);
// The values replace the team slot's as given, unchecked; the list is kept as given.
[[nodiscard]] StatusResult save_team(SlotStore& store, const TeamIdentity& identity,
                                     std::optional<std::string> key_name, const Ids& models);
// A fetched list merged into the team slot (`sync_models`).
[[nodiscard]] StatusResult set_team_enabled(SlotStore& store, const Ids& ids,
                                            const std::vector<ModelInfo>& fetched);
[[nodiscard]] StatusResult set_team_disabled(SlotStore& store, const Ids& models);
[[nodiscard]] StatusResult set_team_context_window(SlotStore& store, const std::string& model,
                                                   std::uint32_t window);
// Trimmed; refused when empty ("API Key 不能为空") or holding a control character
// ("API Key 包含非法字符"). Into the first pro slot, its lists untouched.
[[nodiscard]] StatusResult bind_pro_key(SlotStore& store, std::string_view key);
[[nodiscard]] StatusResult save_pro_at(SlotStore& store, std::string_view id, std::string_view key,
                                       const Ids& models);
// Trimmed and refused when empty; into the first pro slot, the fetched list merged.
[[nodiscard]] StatusResult save_personal_key(SlotStore& store, std::string_view key, const Ids& ids,
                                             const std::vector<ModelInfo>& fetched,
                                             const std::optional<KeyBilling>& billing);
// The slot must exist and hold a key ("请先绑定 Sorbel"); the fetched list merged.
[[nodiscard]] StatusResult resync_pro_models_at(SlotStore& store, std::string_view id,
                                                const Ids& ids,
                                                const std::vector<ModelInfo>& fetched);
// The slot must exist and hold a key ("请先绑定 Sorbel").
[[nodiscard]] StatusResult set_pro_enabled_at(SlotStore& store, std::string_view id,
                                              const Ids& models);
[[nodiscard]] StatusResult set_pro_disabled_at(SlotStore& store, std::string_view id,
                                               const Ids& models);
[[nodiscard]] StatusResult set_pro_context_window_at(SlotStore& store, std::string_view id,
                                                     const std::string& model,
                                                     std::uint32_t window);
// "pro": the first slot emptied (kept, with its id); another id: that slot removed.
[[nodiscard]] StatusResult clear_pro_at(SlotStore& store, std::string_view id);
// "free", "team" or a pro slot id: nothing is new any more.
[[nodiscard]] StatusResult mark_models_seen(SlotStore& store, std::string_view slot);

}  // namespace kelvane::sorbel
