// The commands behind the settings screens that are not a family of their own: the user's memory
// and instruction files (`memory_load`, `memory_save`), the usage statistics
// (`usage_stats_ensure_watermark`, `usage_stats_get`) and the inventory of installed coding tools
// (`agent_assets_scan`, `agent_assets_load_cache`) with the usage profile written from it
// (`agent_assets_generate_profile`, `agent_assets_profile.h`).
//
// Each is a thin frame around one operation of the data's owner, reached through
// `SettingsNeighbours` (the built handlers give all of them): an absent one is a neighbour the
// registering build lacks, and its command fails with a text that says so, except the cache load,
// which answers null, as for a cache never written.
//
//   ipc::HandlerRegistry handlers;
//   settings_commands::register_settings_commands(handlers, {});
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/lib/ipc/handler_registry.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::settings_commands {

// The answers of a neighbour this build does not have.
inline constexpr vintrel::i18n::UiText kNoUsageStats{vintrel::i18n::TextKey::NoUsageStats};
inline constexpr vintrel::i18n::UiText kNoAgentAssetsScan{
    vintrel::i18n::TextKey::NoAgentAssetsScan};

struct SettingsNeighbours {
  // `usage_stats::ensure_watermark`: the stored watermark in milliseconds, or the write's error.
  std::function<vintrel::Result<std::int64_t, std::string>()> ensure_usage_watermark{};
  // `usage_stats::get_snapshot_at`: the snapshot of the range in days as JSON, or the error text.
  std::function<vintrel::Result<vintrel::json::Json, std::string>(std::uint32_t)> usage_snapshot{};
  // Blocking: `agent_assets::scan`, then `agent_assets::save_snapshot_cache` with the snapshot;
  // the snapshot as JSON, whatever the cache write did.
  std::function<vintrel::json::Json()> scan_agent_assets{};
  // Blocking: `agent_assets::load_cache` as JSON, null when there is none.
  std::function<vintrel::json::Json()> load_agent_assets_cache{};
};

void register_settings_commands(ipc::HandlerRegistry& handlers, SettingsNeighbours neighbours);

}  // namespace kelvane::settings_commands
