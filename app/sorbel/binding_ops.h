// The upkeep of one slot's model lists: saving the enabled and disabled lists, merging a freshly
// fetched list (new chat models marked, the user's earlier choice per key kept, the top three
// chat models of a first list left on), recording model metadata, per-model context windows,
// and the status views the front end shows.
//
//   sorbel::sync_models(slots.free, ids, fetched.models);
//   sorbel::set_model_meta(slots.free, fetched.models, now_unix);
//   Json view = sorbel::store_status(slots);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sorbel/model_info.h"
#include "app/sorbel/sorbel_store.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::sorbel {

// `enabled_models` without `disabled_models`, in enabled order.
[[nodiscard]] std::vector<std::string> active_models(const Binding& slot);
// The server's length from the metadata, else the user's override, else none.
[[nodiscard]] std::optional<std::uint32_t> context_window_for(const Binding& slot,
                                                              std::string_view model);

// A list the user or a caller chose: kept as given, the disabled list pruned to it, the chat
// models it adds to the same key's list marked new.
void set_enabled_models(Binding& slot, const std::vector<std::string>& models);
// The listed ids that are enabled, in list order; remembered for the slot's key.
void set_disabled_models(Binding& slot, const std::vector<std::string>& models);
// A fetched list: enabled as fetched; disabled as the key's remembered choice (new chat models
// off) or, for a key without one, every chat model after the first three.
void sync_models(Binding& slot, const std::vector<std::string>& ids,
                 const std::vector<ModelInfo>& fetched);
// The metadata of exactly the listed models, synced at `now_unix`.
void set_model_meta(Binding& slot, const std::vector<ModelInfo>& fetched, std::int64_t now_unix);
// A window of 0 removes the override.
void set_context_override(Binding& slot, const std::string& model, std::uint32_t window);

// Whether the slot has a key and its models are older than `max_age_s` (or were never synced).
[[nodiscard]] bool is_stale(const Binding& slot, std::int64_t max_age_s, std::int64_t now_unix);

[[nodiscard]] vintrel::json::Json binding_status(const Binding& slot);
// {"free", "pro", "team", "bound", "pros"}.
[[nodiscard]] vintrel::json::Json store_status(const SorbelStore& store);
// {"free", "team", "pros"}: which slots' model data is stale.
[[nodiscard]] vintrel::json::Json stale_models(const SorbelStore& store, std::int64_t max_age_s,
                                               std::int64_t now_unix);

}  // namespace kelvane::sorbel
