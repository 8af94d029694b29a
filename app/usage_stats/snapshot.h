// The usage view's snapshot: tokens, sessions, messages, active days, the streak, the top model,
// the one-year heatmap, the tokens per day and model and the turns and tool calls per day (from
// `tool_telemetry`), counted from the telemetry tables of the application database within the
// watermark. The database file is never created here.
//
//   auto snapshot = snapshot_at(app_db, 7, now_ms);  // today and the six days before it
//   if (!snapshot) show(snapshot.error());           // "无效 range_days: 8，仅支持 7 或 30", ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/usage_stats/usage_stats.h"
#include "engine/toolkit/result.h"

namespace kelvane::usage_stats {

inline constexpr std::uint32_t kHeatmapDays = 371;
inline constexpr std::uint32_t kMaxStreakDays = 400;

// Only 7 and 30 days are offered; the watermark is ensured first and its error passed on. A
// database file that does not exist gives zero counts and an empty heatmap of 371 days.
[[nodiscard]] vintrel::Result<UsageStatsSnapshot, std::string>
snapshot_at(const std::filesystem::path& db, std::uint32_t range_days, std::int64_t now_ms);

}  // namespace kelvane::usage_stats
