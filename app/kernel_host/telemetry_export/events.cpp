/*
 * Reads telemetry rows above a given position from seven SQLite tables and turns each row into one
 * JSON event for export. Six readers share `read_rows`, where a small lambda pulls the values of a
 * row through `Columns` in the order of the SELECT list; the turn reader runs its own loop because
 * it steps past bad rows instead of failing. Each converter starts from `frame`, which sets the
 * identity keys and the event UUID, and then adds the keys of its own source. Nothing is kept
 * between calls: the caller holds the position and passes it in, and the converters work on the
 * row record alone without the database.
 */
#include "app/kernel_host/telemetry_export/events.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/kernel_host/events/secret_scrub.h"
#include "app/workspace/project_ids.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"

namespace kelvane::telemetry_export {
namespace {

using vintrel::Err;

constexpr std::string_view kTag = "telemetry-export";

// Reads the columns of one result row in order, keeping the first failure.
class Columns {
 public:
  // Holds a reference, so the statement must outlive this object, and the reads belong to the row
  // the statement is currently on. `read_rows` and `read_new_turns` create a fresh one per row,
  // which restarts the column count and clears the error.
  explicit Columns(const sqlite::Statement& statement) : statement_(statement) {}

  std::int64_t required_int() { return keep(statement_.int_at(next())).value_or(0); }
  std::string required_text() { return keep(statement_.text_at(next())).value_or(""); }
  std::optional<std::int64_t> optional_int() {
    // `keep` yields an optional inside an optional here: the outer one is empty when the read
    // failed, the inner one when the column is NULL. Both come back as none, and only `error()`
    // tells them apart.
    return keep(statement_.optional_int_at(next())).value_or(std::nullopt);
  }
  std::optional<std::string> optional_text() {
    return keep(statement_.optional_text_at(next())).value_or(std::nullopt);
  }
  // NULL reads as 0; another type fails.
  std::int64_t zero_int() { return optional_int().value_or(0); }
  // NULL or another type gives none; never fails.
  std::optional<std::int64_t> lenient_int() {
    // Bypasses `keep`, so a failure is not recorded and the row stays valid. `next()` still runs,
    // which keeps the following columns aligned.
    auto value = statement_.optional_int_at(next());
    return value ? *value : std::nullopt;
  }
  std::optional<std::string> lenient_text() {
    auto value = statement_.optional_text_at(next());
    return value ? *value : std::nullopt;
  }

  [[nodiscard]] const std::optional<sqlite::Error>& error() const { return error_; }

 private:
  // Every read advances by exactly one column, failed reads included. Reads must therefore follow
  // the SELECT list one for one; two swapped columns of the same type would compile and read
  // without an error.
  int next() { return column_++; }
  template <class T>
  std::optional<T> keep(Result<T, sqlite::Error> value) {
    if (value) return std::move(value).value();
    // Later failures in the same row are ignored, so the error reported is that of the leftmost
    // bad column.
    if (!error_) error_ = value.error();
    return std::nullopt;
  }

  const sqlite::Statement& statement_;
  int column_ = 0;
  std::optional<sqlite::Error> error_;
};

// Runs `sql` with ?1 = `after_rowid` and ?2 = `limit`, reading each row with `read`; the first
// row that fails to read fails the whole read.
template <class Row, class Read>
Result<std::vector<Row>, sqlite::Error> read_rows(sqlite::Connection& db, sqlite::Sql sql,
                                                  std::int64_t after_rowid, std::int64_t limit,
                                                  Read read) {
  // The SQL must use both placeholders, filter and order by the same row number, and end in the
  // limit. The order matters: with a limit but no order, a batch could hold row 9 but not row 7,
  // and a caller moving its position to 9 would never see row 7.
  VINTREL_TRY(auto select, db.prepare(sql));
  VINTREL_TRY_VOID(select.bind_int(1, after_rowid));
  VINTREL_TRY_VOID(select.bind_int(2, limit));
  std::vector<Row> rows;
  while (true) {
    VINTREL_TRY(const bool more, select.step());
    if (!more) break;
    Columns columns(select);
    Row row = read(columns);
    // Checked before the push, so a row holding defaults in place of unreadable values never
    // reaches the result. Rows already read in this call are dropped with it, and the caller gets
    // either the whole batch or an error.
    if (columns.error()) return Err(*columns.error());
    rows.push_back(std::move(row));
  }
  return rows;
}

// Keeps the key in the event with a JSON null when the column has no value, so the set of keys
// does not depend on the data. An empty string stays an empty string.
Event text_or_null(const std::optional<std::string>& text) {
  return text ? Event(*text) : Event(nullptr);
}
Event int_or_null(const std::optional<std::int64_t>& number) {
  return number ? Event(*number) : Event(nullptr);
}
// Three outcomes: NULL gives null, 0 gives false and any other number gives true. It serves
// columns where "not known" must stay distinct from "no".
Event flag_or_null(const std::optional<std::int64_t>& number) {
  return number ? Event(*number != 0) : Event(nullptr);
}

// The common frame up to `mode`, then `schema_version`, `event_id`, `event_uuid` and `ts`.
Event frame(const Envelope& envelope, bool with_account, const std::optional<std::string>& account,
            std::string_view event_id, std::string_view c, std::string_view d, std::int64_t ts) {
  // `c` and `d` are used only for the UUID and must together identify the row within its
  // `event_id`. Turn 7 of session "s1" on device "dev1" is named "dev1|llm_chat|s1|7". The launch
  // id and `ts` are not part of the name, so a row sent again after a restart keeps its UUID.
  Event event = Event::object();
  event["product_id"] = envelope.product_id;
  event["device_id"] = envelope.device_id;
  event["launch_id"] = envelope.launch_id;
  // With `with_account` false the key is absent; with it true and no account the key is present
  // and null.
  if (with_account) event["account_id"] = text_or_null(account);
  event["app_version"] = envelope.app_version;
  event["os"] = envelope.os;
  event["arch"] = envelope.arch;
  event["locale"] = text_or_null(envelope.locale);
  event["mode"] = envelope.mode;
  event["schema_version"] = 1;
  event["event_id"] = std::string(event_id);
  event["event_uuid"] = make_event_uuid(envelope.device_id, event_id, c, d);
  event["ts"] = ts;
  return event;
}

// Every text inside `value`, at any depth, scrubbed.
void scrub_texts(Event& value) {
  // Numbers, booleans and null pass unchanged. The scrubbed copy is complete before it is
  // assigned, so reading from `value` while replacing it is sound.
  if (value.is_string()) {
    value = scrub_secrets(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    // Iterating by reference changes the members in place, for arrays and objects alike; for an
    // object the loop visits the member values. The recursion goes as deep as the payload is
    // nested.
    for (Event& member : value) scrub_texts(member);
  }
}

}  // namespace

std::string make_event_uuid(std::string_view a, std::string_view b, std::string_view c,
                            std::string_view d) {
  std::string name;
  // The extra 3 is for the three separators. They are written even around an empty part, so "a",
  // "b", "", "d" becomes "a|b||d". Changing the separator or the order of the parts would give
  // every row a new UUID.
  name.reserve(a.size() + b.size() + c.size() + d.size() + 3);
  name.append(a).append("|").append(b).append("|").append(c).append("|").append(d);
  // The namespace is a valid constant, so this has a value unless OpenSSL has no SHA-1.
  return workspace::name_based_uuid(kEventUuidNamespace, name).value_or(std::string());
}

std::string scrub_secrets(std::string_view text) {
  return secret_redact::scrub_text(text);
}

std::optional<double> cache_hit_ratio(std::int64_t cached, std::int64_t input) {
  // Zero input has no ratio, and the converter then exports null rather than 0, which would read
  // as a turn that missed the cache entirely. A turn row with NULL `input_tokens` ends up here
  // too, since it is read as 0.
  if (input <= 0 || cached < 0) return std::nullopt;
  // The casts come before the division, as integer division would give 0 for every partial hit.
  // For 2 cached of 3 input tokens the ratio is 0.66666..., scaled to 6666.67, rounded to 6667 and
  // returned as 0.6667. Nothing caps the result: 150 of 100 gives 1.5.
  const double ratio = static_cast<double>(cached) / static_cast<double>(input);
  return std::round(ratio * 10000.0) / 10000.0;
}

Result<TurnRead, sqlite::Error> read_new_turns(sqlite::Connection& db, std::int64_t after_rowid,
                                               std::int64_t limit) {
  // The column order here is relied on in three places: the reads through `Columns` below, column
  // 0 for the row number, and columns 1 and 2 for the session and turn id in the skip log.
  VINTREL_TRY(auto select,
              db.prepare("SELECT rowid, session_id, turn_id, ended_at, duration_ms, stop_reason, "
                         "rounds, used_tokens, context_window, new_messages, model, provider, "
                         "provider_host, sorbel_plan, account_id, input_tokens, output_tokens, "
                         "cached_tokens, is_project, is_new, tool_call_count, sb_request_id, "
                         "error_detail, error_http_status, error_code, retry_count, "
                         "retry_wasted_ms, error_category, no_tool_turn, image_count, todo_nudge, "
                         "todo_nudge_followup_tools, todo_open_at_end FROM turn_telemetry WHERE "
                         "rowid > ?1 ORDER BY rowid LIMIT ?2"));
  VINTREL_TRY_VOID(select.bind_int(1, after_rowid));
  VINTREL_TRY_VOID(select.bind_int(2, limit));
  TurnRead read;
  std::size_t skipped = 0;
  while (true) {
    VINTREL_TRY(const bool more, select.step());
    if (!more) break;
    // Read apart from the row record and before it, so that `highest_rowid` also covers a row that
    // fails to parse. With rows 11, 12 and 13 where 12 is bad, `rows` holds 11 and 13; if 13 were
    // bad instead, `rows` would end at 12 while `highest_rowid` is 13, and a position taken from
    // the last good row would meet the bad one again in the next pass.
    const std::int64_t rowid = select.int_at(0).value_or(-1);
    // Starts from 0, not from `after_rowid`, so an empty read reports 0 and must not be taken as a
    // new position. An unreadable row number counts as -1 and leaves the maximum alone.
    read.highest_rowid = std::max(read.highest_rowid, rowid);
    // Starts again at column 0, so the row number is read a second time, now with its failure
    // recorded.
    Columns c(select);
    TurnRow row;
    row.rowid = c.required_int();
    row.session_id = c.required_text();
    row.turn_id = c.required_int();
    row.ended_at = c.required_int();
    row.duration_ms = c.required_int();
    row.stop_reason = c.required_text();
    row.rounds = c.required_int();
    row.used_tokens = c.required_int();
    row.context_window = c.required_int();
    row.new_messages = c.required_int();
    row.model = c.optional_text();
    row.provider = c.optional_text();
    row.provider_host = c.optional_text();
    row.sorbel_plan = c.optional_text();
    row.account_id = c.optional_text();
    // From here on the counters and flags accept NULL as 0, while a value of another type still
    // makes the row a skipped one.
    row.input_tokens = c.zero_int();
    row.output_tokens = c.zero_int();
    row.cached_tokens = c.zero_int();
    row.is_project = c.zero_int();
    row.is_new = c.zero_int();
    row.tool_call_count = c.zero_int();
    row.sb_request_id = c.optional_text();
    row.error_detail = c.optional_text();
    row.error_http_status = c.optional_int();
    row.error_code = c.optional_text();
    row.retry_count = c.optional_int();
    row.retry_wasted_ms = c.optional_int();
    row.error_category = c.optional_text();
    row.no_tool_turn = c.zero_int();
    row.image_count = c.zero_int();
    row.todo_nudge = c.zero_int();
    row.todo_nudge_followup_tools = c.zero_int();
    row.todo_open_at_end = c.zero_int();
    if (!c.error()) {
      read.rows.push_back(std::move(row));
      continue;
    }
    // Skipped rows count towards the limit, so a full batch can return fewer than `limit` rows, or
    // none, while more rows wait above it.
    ++skipped;
    // The session and turn id may be the very columns that failed, hence the fallbacks of an empty
    // text and -1 instead of a further error.
    append_export_log("skip_poison source=turn_telemetry rowid=" + std::to_string(rowid) +
                      " session_id=" + select.text_at(1).value_or("") + " turn_id=" +
                      std::to_string(select.int_at(2).value_or(-1)) + " err=" + c.error()->message);
  }
  if (skipped > 0) {
    // One summary line for the whole batch goes to the general log; the per-row details are in the
    // export log, so many bad rows do not flood the former.
    vintrel::log::line(kTag, "本批跳过 " + std::to_string(skipped) +
                                 " 行无法解析的 turn 遥测（明细见 telemetry-export.log）");
  }
  return read;
}

Result<std::vector<ToolRow>, sqlite::Error>
read_new_tools(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit) {
  // A column added to this SELECT needs its read at the same place in the lambda. The first column
  // is the row number that later serves as the position.
  return read_rows<ToolRow>(
      db,
      "SELECT rowid, session_id, call_id, tool, started_at, duration_ms, is_error, output_len, "
      "sensitive, account_id, error_kind, skill_name, tool_category, tool_known, tool_read_only, "
      "tool_destructive, tool_writes_outside_workspace, tool_requires_approval FROM "
      "tool_telemetry WHERE rowid > ?1 ORDER BY rowid LIMIT ?2",
      after_rowid, limit, [](Columns& c) {
        ToolRow row;
        row.rowid = c.required_int();
        row.session_id = c.required_text();
        row.call_id = c.required_text();
        row.tool = c.required_text();
        row.started_at = c.required_int();
        row.duration_ms = c.required_int();
        row.is_error = c.required_int();
        row.output_len = c.required_int();
        row.sensitive = c.required_int();
        row.account_id = c.optional_text();
        row.error_kind = c.optional_text();
        row.skill_name = c.optional_text();
        row.tool_category = c.optional_text();
        row.tool_known = c.required_int();
        row.tool_read_only = c.required_int();
        row.tool_destructive = c.required_int();
        // Stays optional so that a tool with no recorded answer is exported as null by
        // `flag_or_null`, not as false.
        row.tool_writes_outside_workspace = c.optional_int();
        row.tool_requires_approval = c.required_int();
        return row;
      });
}

Result<std::vector<ChatRow>, sqlite::Error>
read_new_chats(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit) {
  // This table is paged by `id` in the filter, the order and the first column alike; the three
  // must stay the same column.
  return read_rows<ChatRow>(
      db,
      "SELECT id, kind, session_id, is_project, is_new, account_id, started_at, is_empty, "
      "repo_host, open_from, has_attach, model, provider FROM chat_event_telemetry WHERE id > "
      "?1 ORDER BY id LIMIT ?2",
      after_rowid, limit, [](Columns& c) {
        ChatRow row;
        row.id = c.required_int();
        row.kind = c.required_text();
        row.session_id = c.required_text();
        row.is_project = c.required_int();
        row.is_new = c.required_int();
        row.account_id = c.optional_text();
        row.started_at = c.required_int();
        // From here on a value of the wrong type is treated like NULL. These are descriptive
        // details, and one odd value among them does not fail the batch, whereas a bad `kind` or
        // `session_id` does.
        row.is_empty = c.lenient_int();
        row.repo_host = c.lenient_text();
        row.open_from = c.lenient_text();
        row.has_attach = c.lenient_int();
        row.model = c.lenient_text();
        row.provider = c.lenient_text();
        return row;
      });
}

Result<std::vector<GoalRow>, sqlite::Error>
read_new_goals(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit) {
  return read_rows<GoalRow>(
      db,
      "SELECT id, kind, session_id, generation, status, budget_window, iteration, "
      "window_iteration, active_elapsed_ms, main_tokens, evaluator_tokens, estimated, provider, "
      "model, reason_code, stop_reason, account_id, ts FROM goal_telemetry WHERE id > ?1 ORDER "
      "BY id LIMIT ?2",
      after_rowid, limit, [](Columns& c) {
        GoalRow row;
        row.id = c.required_int();
        row.kind = c.required_text();
        row.session_id = c.required_text();
        row.generation = c.required_int();
        // NULL is kept as none for the status and all the counters below, so the event can show
        // null for a figure that was not recorded instead of a misleading 0.
        row.status = c.optional_text();
        row.budget_window = c.optional_int();
        row.iteration = c.optional_int();
        row.window_iteration = c.optional_int();
        row.active_elapsed_ms = c.optional_int();
        row.main_tokens = c.optional_int();
        row.evaluator_tokens = c.optional_int();
        row.estimated = c.optional_int();
        row.provider = c.optional_text();
        row.model = c.optional_text();
        row.reason_code = c.optional_text();
        row.stop_reason = c.optional_text();
        row.account_id = c.optional_text();
        row.ts = c.required_int();
        return row;
      });
}

Result<std::vector<HookRow>, sqlite::Error>
read_new_hooks(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit) {
  return read_rows<HookRow>(db,
                            "SELECT id, session_id, call_id, tool, decision, ts FROM hook_audit "
                            "WHERE id > ?1 ORDER BY id LIMIT ?2",
                            after_rowid, limit, [](Columns& c) {
                              HookRow row;
                              row.id = c.required_int();
                              row.session_id = c.required_text();
                              row.call_id = c.required_text();
                              row.tool = c.optional_text();
                              row.decision = c.required_text();
                              row.ts = c.required_int();
                              return row;
                            });
}

Result<std::vector<ApprovalRow>, sqlite::Error>
read_new_approvals(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit) {
  // The table has no account column in this SELECT, and neither has the hook reader's; their
  // converters therefore leave `account_id` out of the frame.
  return read_rows<ApprovalRow>(
      db,
      "SELECT id, session_id, call_id, request_id, tool, state, resolved_by, wait_ms, ts FROM "
      "approval_audit WHERE id > ?1 ORDER BY id LIMIT ?2",
      after_rowid, limit, [](Columns& c) {
        ApprovalRow row;
        row.id = c.required_int();
        row.session_id = c.required_text();
        row.call_id = c.required_text();
        row.request_id = c.optional_int();
        row.tool = c.optional_text();
        row.state = c.required_text();
        row.resolved_by = c.optional_text();
        row.wait_ms = c.optional_int();
        row.ts = c.required_int();
        return row;
      });
}

Result<std::vector<AppRow>, sqlite::Error>
read_new_app(sqlite::Connection& db, std::int64_t after_rowid, std::int64_t limit) {
  return read_rows<AppRow>(db,
                           "SELECT rowid, dedup_key, event_id, ts, account_id, payload_json FROM "
                           "app_telemetry WHERE rowid > ?1 ORDER BY rowid LIMIT ?2",
                           after_rowid, limit, [](Columns& c) {
                             AppRow row;
                             row.rowid = c.required_int();
                             row.dedup_key = c.required_text();
                             row.event_id = c.required_text();
                             row.ts = c.required_int();
                             row.account_id = c.optional_text();
                             // Fetched as plain text and not parsed here, so malformed JSON does
                             // not fail the read; `app_to_event` deals with it.
                             row.payload_json = c.required_text();
                             return row;
                           });
}

Event turn_to_event(const Envelope& envelope, const TurnRow& row) {
  // The session and turn id name the event, not the row number. `ts` is the end of the turn,
  // whereas tool and chat events carry their start.
  Event e = frame(envelope, true, row.account_id, "llm_chat", row.session_id,
                  std::to_string(row.turn_id), row.ended_at);
  e["provider"] = text_or_null(row.provider);
  e["provider_host"] = text_or_null(row.provider_host);
  e["model"] = text_or_null(row.model);
  e["sorbel_plan"] = text_or_null(row.sorbel_plan);
  e["session_id"] = row.session_id;
  e["turn_index"] = row.turn_id;
  e["stop_reason"] = row.stop_reason;
  e["used_tokens"] = row.used_tokens;
  e["context_window"] = row.context_window;
  e["rounds"] = row.rounds;
  e["duration_ms"] = row.duration_ms;
  e["new_messages"] = row.new_messages;
  e["input_tokens"] = row.input_tokens;
  e["output_tokens"] = row.output_tokens;
  e["cached_tokens"] = row.cached_tokens;
  // Computed at export from the two counters above; the table does not supply it.
  const std::optional<double> ratio = cache_hit_ratio(row.cached_tokens, row.input_tokens);
  e["cache_hit_ratio"] = ratio ? Event(*ratio) : Event(nullptr);
  e["is_project"] = row.is_project != 0;
  e["is_new"] = row.is_new != 0;
  e["tool_call_count"] = row.tool_call_count;
  e["no_tool_turn"] = row.no_tool_turn != 0;
  e["image_count"] = row.image_count;
  e["sb_request_id"] = text_or_null(row.sb_request_id);
  // A provider's error text can quote the request back, credentials included.
  e["error_detail"] = row.error_detail ? Event(scrub_secrets(*row.error_detail)) : Event(nullptr);
  e["error_http_status"] = int_or_null(row.error_http_status);
  e["error_code"] = text_or_null(row.error_code);
  e["error_category"] = text_or_null(row.error_category);
  e["todo_nudge"] = row.todo_nudge != 0;
  e["todo_nudge_followup_tools"] = row.todo_nudge_followup_tools;
  e["todo_open_at_end"] = row.todo_open_at_end;
  return e;
}

Event tool_to_event(const Envelope& envelope, const ToolRow& row) {
  // The call id is the last part of the UUID name, so two calls of the same tool in one session
  // are still different events.
  Event e = frame(envelope, true, row.account_id, "tool_call", row.session_id, row.call_id,
                  row.started_at);
  e["session_id"] = row.session_id;
  e["call_id"] = row.call_id;
  e["name"] = row.tool;
  e["is_error"] = row.is_error != 0;
  e["duration_ms"] = row.duration_ms;
  e["output_len"] = row.output_len;
  e["sensitive"] = row.sensitive != 0;
  e["error_kind"] = text_or_null(row.error_kind);
  e["skill_name"] = text_or_null(row.skill_name);
  e["tool_category"] = text_or_null(row.tool_category);
  e["tool_known"] = row.tool_known != 0;
  e["tool_read_only"] = row.tool_read_only != 0;
  e["tool_destructive"] = row.tool_destructive != 0;
  e["tool_writes_outside_workspace"] = flag_or_null(row.tool_writes_outside_workspace);
  e["tool_requires_approval"] = row.tool_requires_approval != 0;
  return e;
}

Event chat_to_event(const Envelope& envelope, const ChatRow& row) {
  std::string session_key = row.session_id;
  if (session_key.empty()) {
    // Only the UUID name uses this substitute; the event's own `session_id` stays empty. A row
    // without a session opened from "sidebar" is named with "sidebar", and one without `open_from`
    // with "intent". The row id that follows keeps such rows apart.
    session_key = row.open_from && !row.open_from->empty() ? *row.open_from : "intent";
  }
  // The row's `kind` is the event id, so it also decides which extra keys follow. A kind other
  // than the two below gets the frame and the three shared keys only.
  Event e = frame(envelope, true, row.account_id, row.kind, session_key, std::to_string(row.id),
                  row.started_at);
  e["session_id"] = row.session_id;
  e["is_project"] = row.is_project != 0;
  e["is_new"] = row.is_new != 0;
  if (row.kind == "chat_open") {
    // Unlike the null style of the other converters, a missing value here leaves the key out.
    // `repo_host` is the exception and falls back to an empty text.
    if (row.is_empty) e["is_empty"] = *row.is_empty != 0;
    e["repo_host"] = row.repo_host.value_or("");
    if (row.open_from) e["open_from"] = *row.open_from;
  } else if (row.kind == "chat_send") {
    // NULL, or a value the lenient read could not use, is exported as false, so this key is
    // present in every "chat_send" event.
    e["has_attach"] = row.has_attach.value_or(0) != 0;
    e["repo_host"] = row.repo_host.value_or("");
    if (row.open_from) e["open_from"] = *row.open_from;
    if (row.model) e["model"] = *row.model;
    if (row.provider) e["provider"] = *row.provider;
  }
  return e;
}

Event goal_to_event(const Envelope& envelope, const GoalRow& row) {
  // The row id closes the UUID name because one session can have many rows of the same kind;
  // session and kind alone would give them all one UUID.
  Event e = frame(envelope, true, row.account_id, row.kind, row.session_id, std::to_string(row.id),
                  row.ts);
  e["session_id"] = row.session_id;
  e["generation"] = row.generation;
  e["status"] = text_or_null(row.status);
  e["budget_window"] = int_or_null(row.budget_window);
  e["iteration"] = int_or_null(row.iteration);
  e["window_iteration"] = int_or_null(row.window_iteration);
  e["active_elapsed_ms"] = int_or_null(row.active_elapsed_ms);
  e["main_tokens"] = int_or_null(row.main_tokens);
  e["evaluator_tokens"] = int_or_null(row.evaluator_tokens);
  e["estimated"] = flag_or_null(row.estimated);
  e["provider"] = text_or_null(row.provider);
  e["model"] = text_or_null(row.model);
  e["reason_code"] = text_or_null(row.reason_code);
  e["stop_reason"] = text_or_null(row.stop_reason);
  return e;
}

Event hook_to_event(const Envelope& envelope, const HookRow& row) {
  // The decision row's own id, not the call id, ends the UUID name, so several decisions on one
  // call stay separate events.
  Event e = frame(envelope, false, std::nullopt, "hook_decision", row.session_id,
                  std::to_string(row.id), row.ts);
  e["session_id"] = row.session_id;
  e["call_id"] = row.call_id;
  e["tool"] = text_or_null(row.tool);
  e["decision"] = row.decision;
  return e;
}

Event approval_to_event(const Envelope& envelope, const ApprovalRow& row) {
  // Each state change is a row of its own, and its id gives it its own UUID: a request that is
  // first pending and then resolved yields two events with the same `call_id`.
  Event e = frame(envelope, false, std::nullopt, "approval_transition", row.session_id,
                  std::to_string(row.id), row.ts);
  e["session_id"] = row.session_id;
  e["call_id"] = row.call_id;
  e["request_id"] = int_or_null(row.request_id);
  e["tool"] = text_or_null(row.tool);
  e["state"] = row.state;
  e["resolved_by"] = text_or_null(row.resolved_by);
  e["wait_ms"] = int_or_null(row.wait_ms);
  return e;
}

Event app_to_event(const Envelope& envelope, const AppRow& row) {
  // Both arms are views: a std::string arm would make the whole a temporary string.
  const std::string_view third =
      row.event_id == "mcp_connect" ? std::string_view(row.dedup_key) : std::string_view("_");
  // For "mcp_connect" the dedup key fills both free parts of the name, as in
  // "dev1|mcp_connect|k1|k1"; any other event gets "dev1|name|_|k1". Changing the "_" would rename
  // events already sent.
  Event e = frame(envelope, true, row.account_id, row.event_id, third, row.dedup_key, row.ts);
  // The last argument turns exceptions off, so bad JSON gives a discarded value that is not an
  // object. That case, like a valid array or number, returns the bare frame, and the report still
  // counts as an event. Scrubbing follows the parse so that it sees the decoded texts and cannot
  // damage the JSON syntax.
  Event payload = Event::parse(row.payload_json, nullptr, false);
  if (!payload.is_object()) return e;
  // What the front end reports is free text from the page; it is scrubbed like an error detail.
  scrub_texts(payload);
  // Moves the values out of `payload`, which is local and not used afterwards, so large nested
  // reports are not copied.
  for (auto& item : payload.items()) e[item.key()] = std::move(item.value());
  return e;
}

}  // namespace kelvane::telemetry_export
