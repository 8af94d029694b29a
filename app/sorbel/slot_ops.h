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
#include <string>
#include <string_view>
#include <vector>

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

[[nodiscard]] StatusResult set_free_disabled(SlotStore& store, const Ids& models);
[[nodiscard]] StatusResult set_free_context_window(SlotStore& store, const std::string& model,
                                                   std::uint32_t window);
[[nodiscard]] StatusResult set_team_disabled(SlotStore& store, const Ids& models);
[[nodiscard]] StatusResult set_team_context_window(SlotStore& store, const std::string& model,
                                                   std::uint32_t window);
// Trimmed; refused when empty ("API Key 不能为空") or holding a control character
// ("API Key 包含非法字符"). Into the first pro slot, its lists untouched.
[[nodiscard]] StatusResult bind_pro_key(SlotStore& store, std::string_view key);
[[nodiscard]] StatusResult save_pro_at(SlotStore& store, std::string_view id, std::string_view key,
                                       const Ids& models);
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
