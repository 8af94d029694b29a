/*
 * Appends telemetry rows to four tables and answers one question from the approval rows. The
 * recorders share one path: they turn their arguments into a list of values and hand it to
 * `record_row` with an insert statement and the text for a failure. Values meet the numbered
 * parameters by position alone, so a statement and its list must change together.
 * `has_approved_approval` reads back what `record_approval_audit` wrote, over a connection of its
 * own.
 */
#include "app/kernel_host/telemetry/records.h"

#include "app/kernel_host/telemetry/database.h"

namespace kelvane::telemetry {
namespace {

// `has_attach`, `model` and `provider` are not named, so they stay NULL for an opened chat, as
// `is_empty` does for a sent message.
constexpr sqlite::Sql kInsertChatOpen =
    "INSERT INTO chat_event_telemetry (kind, session_id, is_project, is_new, is_empty, "
    "repo_host, open_from, account_id, started_at) VALUES ('chat_open', ?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8)";
constexpr sqlite::Sql kInsertChatSend =
    "INSERT INTO chat_event_telemetry (kind, session_id, is_project, is_new, has_attach, "
    "repo_host, open_from, model, provider, account_id, started_at) VALUES ('chat_send', ?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr sqlite::Sql kInsertGoal =
    "INSERT INTO goal_telemetry (kind, session_id, generation, status, budget_window, iteration, "
    "window_iteration, active_elapsed_ms, main_tokens, evaluator_tokens, estimated, provider, "
    "model, reason_code, stop_reason, account_id, ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
constexpr sqlite::Sql kInsertHookAudit =
    "INSERT INTO hook_audit (session_id, call_id, tool, decision, ts) VALUES (?1, ?2, ?3, ?4, ?5)";
// A plain INSERT under a generated id: a call that goes from pending to approved leaves two rows,
// not one updated row.
constexpr sqlite::Sql kInsertApprovalAudit =
    "INSERT INTO approval_audit (session_id, call_id, request_id, tool, command_name, state, "
    "resolved_by, wait_ms, ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// Matches "approved_once" and "approved_always", but not "denied" or a bare "approved". One such
// row is enough, so a later row with another state does not take the approval back.
constexpr sqlite::Sql kCountApproved =
    "SELECT COUNT(*) FROM approval_audit WHERE session_id = ?1 AND call_id = ?2 AND state LIKE "
    "'approved_%'";

// The texts a sent message leaves out when they say nothing.
Value text_unless_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  return std::string_view(*text);
}

Result<bool, sqlite::Error> count_approved(sqlite::Connection& db, std::string_view session_id,
                                           std::string_view call_id) {
  VINTREL_TRY(sqlite::Statement count, db.prepare(kCountApproved));
  VINTREL_TRY_VOID(bind_values(count, {session_id, call_id}));
  VINTREL_TRY(const bool row, count.step());
  // COUNT(*) yields a row even when nothing matches, so the usual "no" is a count of 0 below; this
  // branch covers a step that gives no row.
  if (!row) return false;
  VINTREL_TRY(const std::int64_t approved, count.int_at(0));
  return approved > 0;
}

}  // namespace

void record_chat_open(std::string_view session_id, bool is_project, bool is_new, bool is_empty,
                      const std::optional<std::string>& repo_host,
                      const std::optional<std::string>& open_from,
                      const std::optional<std::string>& account_id, const vintrel::Clock& clock) {
  const std::string_view host = repo_host ? std::string_view(*repo_host) : std::string_view();
  record_row(kInsertChatOpen,
             {session_id, flag(is_project), flag(is_new), flag(is_empty), host,
              optional_text(open_from), optional_text(account_id), now_ms(clock)},
             "chat_open 写入失败：");
}

void record_chat_send(std::string_view session_id, bool is_project, bool is_new,
                      bool has_attachment, std::string_view repo_host,
                      const std::optional<std::string>& open_from,
                      const std::optional<std::string>& model,
                      const std::optional<std::string>& provider,
                      const std::optional<std::string>& account_id, const vintrel::Clock& clock) {
  // `account_id` goes through `optional_text`, while the three texts before it use the helper that
  // also turns an empty string into NULL.
  record_row(kInsertChatSend,
             {session_id, flag(is_project), flag(is_new), flag(has_attachment), repo_host,
              text_unless_empty(open_from), text_unless_empty(model), text_unless_empty(provider),
              optional_text(account_id), now_ms(clock)},
             "chat_send 写入失败：");
}

void record_goal_telemetry(const GoalControllerFacts& controller, std::string_view kind,
                           const GoalCounters& goal, const std::optional<std::string>& status,
                           const std::optional<std::string>& reason_code,
                           const std::optional<std::string>& stop_reason,
                           std::uint64_t evaluator_tokens, bool estimated,
                           const vintrel::Clock& clock) {
  // The 32-bit counters fit a signed 64-bit value and are widened directly; the unsigned 64-bit
  // ones may exceed it and go through `counter`. `reason_code` and `stop_reason` have the same
  // type, so swapping them would still compile.
  record_row(kInsertGoal,
             {kind, std::string_view(controller.session_id), controller.generation,
              optional_text(status), std::int64_t{goal.budget_window}, std::int64_t{goal.iteration},
              std::int64_t{goal.window_iteration}, counter(goal.active_elapsed_ms),
              counter(goal.main_tokens), counter(evaluator_tokens), flag(estimated),
              optional_text(controller.provider), optional_text(controller.model),
              optional_text(reason_code), optional_text(stop_reason),
              optional_text(controller.account_id), now_ms(clock)},
             "goal_telemetry 写入失败：");
}

void record_hook_audit(const HookAuditRow& row, const vintrel::Clock& clock) {
  record_row(kInsertHookAudit,
             {std::string_view(row.session_id), std::string_view(row.call_id),
              optional_text(row.tool), std::string_view(row.decision), now_ms(clock)},
             "hook_audit 写入失败：");
}

void record_approval_audit(const ApprovalAuditRow& row, const vintrel::Clock& clock) {
  // The ids and `state` go in as plain text because their columns are NOT NULL; the optional
  // fields belong to nullable columns.
  record_row(kInsertApprovalAudit,
             {std::string_view(row.session_id), std::string_view(row.call_id),
              optional_int(row.request_id), optional_text(row.tool),
              optional_text(row.command_name), std::string_view(row.state),
              optional_text(row.resolved_by), optional_int(row.wait_ms), now_ms(clock)},
             "approval_audit 写入失败：");
}

bool has_approved_approval(std::string_view session_id, std::string_view call_id) {
  auto db = open_telemetry_db();
  if (!db) return false;
  auto approved = count_approved(*db, session_id, call_id);
  // The first operand tells whether the count could be read, the second is its answer. Without the
  // second, a call with no approval would pass as approved whenever the query worked.
  return approved && *approved;
}

}  // namespace kelvane::telemetry
