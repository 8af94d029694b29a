// The exported events: for each of the seven sources, the row record its reader fetches from
// `kelvane.db` above the source's position, and the converter that turns one row into one JSON
// event with the common frame (the envelope's identity keys, `schema_version`, `event_id`,
// `event_uuid`, `ts`).
//
// An event is a `nlohmann::json` object, whose members are kept sorted by key, so every event is
// serialised with its keys in ascending byte order whatever order they were set in. The event
// UUID is name-based: the same row gives the same `event_uuid` in every pass that sends it.
//
//   auto turns = read_new_turns(db, cursor, batch);
//   for (const TurnRow& row : turns->rows) events.push_back(turn_to_event(envelope, row));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/kernel_host/telemetry_export/export_config.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/result.h"

namespace kelvane::telemetry_export {

using Event = nlohmann::json;
using vintrel::Result;

// The namespace of every `event_uuid`. Fixed for good: changing it renames every event already
// sent, and the collector could no longer tell a resent event from a new one.
inline constexpr std::string_view kEventUuidNamespace = "3d8c2f4e-71a6-4b1e-9c55-0e6f2a9b7d13";

// The version-5 UUID of "a|b|c|d" under `kEventUuidNamespace`, 36 lower-case characters.
[[nodiscard]] std::string make_event_uuid(std::string_view a, std::string_view b,
                                          std::string_view c, std::string_view d);

// `text` with every token-like run and every secret-named value masked (`scrub_text`): what the
// exporter does to free text that may carry a credential (a turn's error detail, the texts of a
// front-end report) before it leaves.
[[nodiscard]] std::string scrub_secrets(std::string_view text);

struct TurnRow {
  std::int64_t rowid = 0;
  std::string session_id;
  std::int64_t turn_id = 0;
  std::int64_t ended_at = 0;
  std::int64_t duration_ms = 0;
  std::string stop_reason;
  std::int64_t rounds = 0;
  std::int64_t used_tokens = 0;
  std::int64_t context_window = 0;
  std::int64_t new_messages = 0;
  std::optional<std::string> model, provider, provider_host, sorbel_plan, account_id;
  std::int64_t input_tokens = 0, output_tokens = 0, cached_tokens = 0, is_project = 0, is_new = 0,
               tool_call_count = 0;
  std::optional<std::string> sb_request_id, error_detail;
  std::optional<std::int64_t> error_http_status;
  std::optional<std::string> error_code;
  std::optional<std::int64_t> retry_count, retry_wasted_ms;
  std::optional<std::string> error_category;
  std::int64_t no_tool_turn = 0, image_count = 0, todo_nudge = 0, todo_nudge_followup_tools = 0,
               todo_open_at_end = 0;
};

struct TurnRead {
  std::vector<TurnRow> rows;
  // The largest rowid stepped over, the skipped unreadable rows included; 0 for none.
  std::int64_t highest_rowid = 0;
};

struct ToolRow {
  std::int64_t rowid = 0;
  std::string session_id, call_id, tool;
  std::int64_t started_at = 0, duration_ms = 0, is_error = 0, output_len = 0, sensitive = 0;
  std::optional<std::string> account_id, error_kind, skill_name, tool_category;
  std::int64_t tool_known = 0, tool_read_only = 0, tool_destructive = 0;
  std::optional<std::int64_t> tool_writes_outside_workspace;
  std::int64_t tool_requires_approval = 0;
};

struct ChatRow {
  std::int64_t id = 0;
  std::string kind, session_id;
  std::int64_t is_project = 0, is_new = 0;
  std::optional<std::string> account_id;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> is_empty;
  std::optional<std::string> repo_host, open_from;
  std::optional<std::int64_t> has_attach;
  std::optional<std::string> model, provider;
};

struct GoalRow {
  std::int64_t id = 0;
  std::string kind, session_id;
  std::int64_t generation = 0;
  std::optional<std::string> status;
  std::optional<std::int64_t> budget_window, iteration, window_iteration, active_elapsed_ms,
      main_tokens, evaluator_tokens, estimated;
  std::optional<std::string> provider, model, reason_code, stop_reason, account_id;
  std::int64_t ts = 0;
};

struct HookRow {
  std::int64_t id = 0;
  std::string session_id, call_id;
  std::optional<std::string> tool;
  std::string decision;
  std::int64_t ts = 0;
};

struct ApprovalRow {
  std::int64_t id = 0;
  std::string session_id, call_id;
  std::optional<std::int64_t> request_id;
  std::optional<std::string> tool;
  std::string state;
  std::optional<std::string> resolved_by;
  std::optional<std::int64_t> wait_ms;
  std::int64_t ts = 0;
};

struct AppRow {
  std::int64_t rowid = 0;
  std::string dedup_key, event_id;
  std::int64_t ts = 0;
  std::optional<std::string> account_id;
  std::string payload_json;
};

// Rows above `after_rowid`, in row-number order, at most `limit`. A turn row that cannot be read
// is skipped and logged ("skip_poison ..."); every other reader fails on its first bad row.
[[nodiscard]] Result<TurnRead, sqlite::Error>
read_new_turns(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit);
[[nodiscard]] Result<std::vector<ToolRow>, sqlite::Error>
read_new_tools(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit);
[[nodiscard]] Result<std::vector<ChatRow>, sqlite::Error>
read_new_chats(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit);
[[nodiscard]] Result<std::vector<GoalRow>, sqlite::Error>
read_new_goals(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit);
[[nodiscard]] Result<std::vector<HookRow>, sqlite::Error>
read_new_hooks(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit);
[[nodiscard]] Result<std::vector<ApprovalRow>, sqlite::Error>
read_new_approvals(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit);
[[nodiscard]] Result<std::vector<AppRow>, sqlite::Error>
read_new_app(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit);

// "llm_chat", "tool_call", the chat kinds, the goal kinds, "hook_decision",
// "approval_transition" and the application events. None can fail.
[[nodiscard]] Event turn_to_event(const Envelope& envelope, const TurnRow& row);
[[nodiscard]] Event tool_to_event(const Envelope& envelope, const ToolRow& row);
[[nodiscard]] Event chat_to_event(const Envelope& envelope, const ChatRow& row);
[[nodiscard]] Event goal_to_event(const Envelope& envelope, const GoalRow& row);
[[nodiscard]] Event hook_to_event(const Envelope& envelope, const HookRow& row);
[[nodiscard]] Event approval_to_event(const Envelope& envelope, const ApprovalRow& row);
[[nodiscard]] Event app_to_event(const Envelope& envelope, const AppRow& row);

// `cached / input` to four decimal places, halves away from zero; none when `input` is not
// positive or `cached` is negative.
[[nodiscard]] std::optional<double> cache_hit_ratio(std::int64_t cached, std::int64_t input);

}  // namespace kelvane::telemetry_export
