// The usage view's settings and records: the watermark kept in "usage_stats.json" of the
// application data directory, the local-midnight arithmetic of the counted window, the readers
// of the telemetry rows the snapshot is built from, and the snapshot sent to the front end.
//
//   auto watermark = ensure_watermark();                 // 0, the file written when it was not
//   const std::int64_t start = window_start_ms(now, 6);  // local midnight six days before today
//   to_json(snapshot);  // {"range_days", "watermark_ms", "window_start_ms", "tokens", ...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/sqlite/sqlite.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::usage_stats {

// The content of "usage_stats.json": the earliest instant the statistics may count.
struct UsageStatsConfig {
  std::int64_t watermark_ms = 0;
};

// The watermark in force, always 0: the file is written with 0 unless it already holds exactly
// that. Fails only with the operating system's text when the file or its folder cannot be made.
[[nodiscard]] vintrel::Result<std::int64_t, std::string> ensure_watermark();

// The instant of local midnight `days` days before the local date of `now` (milliseconds since
// the epoch); `now` itself when a clock change skips or doubles that midnight.
[[nodiscard]] std::int64_t window_start_ms(std::int64_t now, std::uint32_t days);

// Turns without a model name count under this one: "未知模型".
inline constexpr vintrel::i18n::UiText kUnknownModel{vintrel::i18n::TextKey::UsageUnknownModel};

struct TopModel {
  std::string model;
  std::uint32_t percent = 0;
};

struct DayActivity {
  std::string date;  // local "%Y-%m-%d"
  std::uint64_t tokens = 0;
  std::uint8_t level = 0;  // 0 to 4
};

struct DailyModelTokens {
  std::string date;  // local "%Y-%m-%d"
  std::string model;
  std::uint64_t tokens = 0;
};

// The turns and tool calls of one local day of the window.
struct DailyActivity {
  std::string date;  // local "%Y-%m-%d"
  std::uint64_t turns = 0;
  std::uint64_t tool_calls = 0;
};

struct UsageStatsSnapshot {
  std::uint32_t range_days = 0;
  std::int64_t watermark_ms = 0;
  std::int64_t window_start_ms = 0;
  std::uint64_t tokens = 0;
  std::uint64_t session_count = 0;
  std::uint64_t message_count = 0;
  std::uint64_t active_days = 0;
  std::uint64_t streak_days = 0;
  std::optional<TopModel> top_model{};
  std::vector<DayActivity> heatmap{};
  std::vector<DailyModelTokens> daily_by_model{};
  std::vector<DailyActivity> daily_activity{};  // days with a turn or a tool call, by date
};

// Keys in the order of the fields above; `top_model` null when absent.
[[nodiscard]] vintrel::json::Json to_json(const UsageStatsSnapshot& snapshot);

// One row of `SELECT session_id, started_at, COALESCE(model, ''), input_tokens, output_tokens
// FROM turn_telemetry WHERE started_at >= ?1`.
struct TurnRow {
  std::string session_id;
  std::int64_t started_at = 0;
  std::string model;  // empty when the turn has none
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// One row of `SELECT session_id, started_at FROM chat_event_telemetry WHERE kind = 'chat_send'
// AND started_at >= ?1`.
struct ChatSendRow {
  std::string session_id;
  std::int64_t started_at = 0;
};

// The row under `statement`. The first columns must hold their types (else the database's
// error); the token columns read NULL or anything unreadable as 0.
[[nodiscard]] vintrel::Result<TurnRow, sqlite::Error> read_turn_row(const sqlite::Statement& row);
[[nodiscard]] vintrel::Result<ChatSendRow, sqlite::Error>
read_chat_send_row(const sqlite::Statement& row);
// `SELECT COUNT(*) FROM turn_telemetry WHERE started_at >= ?1`.
[[nodiscard]] vintrel::Result<std::int64_t, sqlite::Error>
read_turn_count(const sqlite::Statement& row);

}  // namespace kelvane::usage_stats
