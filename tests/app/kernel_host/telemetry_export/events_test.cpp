// The exported events on a real `kelvane.db`: a table over every event kind with the fields it
// carries, the deterministic event UUID, the ratio arithmetic, the strict and lenient reads, the
// skipped turn rows and the secrets scrubbed from the free texts that leave the machine.
#include "app/kernel_host/telemetry_export/events.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/database.h"
#include "app/kernel_host/telemetry_export/sources.h"
#include "app/workspace/project_ids.h"
#include "tests/app/kernel_host/telemetry_export/export_fixture.h"

namespace kelvane::telemetry_export {
namespace {

const Envelope kEnvelope{.device_id = "dev-1",
                         .launch_id = "launch-1",
                         .app_version = "2.4.5",
                         .os = "linux",
                         .arch = "x86_64",
                         .locale = "en-US"};

class EventsTest : public ExportTest {
 protected:
  // Every event of the table `source` reads above position 0.
  std::vector<Event> events(Source source) {
    sqlite::Connection db = raw();
    std::vector<Event> out;
    const auto add = [&](auto read, auto convert) {
      auto rows = read(db, 0, 100);
      EXPECT_TRUE(rows) << rows.error().message;
      if (rows) {
        for (const auto& row : *rows) out.push_back(convert(kEnvelope, row));
      }
    };
    switch (source) {
    case Source::Turn: {
      auto turns = read_new_turns(db, 0, 100);
      EXPECT_TRUE(turns) << turns.error().message;
      if (turns) {
        for (const TurnRow& row : turns->rows) out.push_back(turn_to_event(kEnvelope, row));
      }
      break;
    }
    case Source::Tool: add(read_new_tools, tool_to_event); break;
    case Source::App: add(read_new_app, app_to_event); break;
    case Source::Chat: add(read_new_chats, chat_to_event); break;
    case Source::Goal: add(read_new_goals, goal_to_event); break;
    case Source::Approval: add(read_new_approvals, approval_to_event); break;
    case Source::Hook: add(read_new_hooks, hook_to_event); break;
    }
    return out;
  }
};

constexpr sqlite::Sql kTurn =
    "INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, duration_ms, "
    "stop_reason, rounds, used_tokens, context_window, new_messages, model, provider, "
    "provider_host, account_id, input_tokens, cached_tokens, is_project, error_detail, "
    "error_http_status, todo_open_at_end) VALUES ('s-1', 3, 10, 20, 10, 'Done', 2, 900, 128000, "
    "4, 'm-1', 'sorbel', 'api.example', 'acct', 4, 3, 2, 'bad key sk-ant-abcdefghijklmnopqrstuvwx "
    "at line 1', 429, 3)";
constexpr sqlite::Sql kTool =
    "INSERT INTO tool_telemetry (session_id, call_id, tool, started_at, duration_ms, is_error, "
    "output_len, sensitive, tool_known, tool_writes_outside_workspace) VALUES ('s-1', 'c-1', "
    "'read_file', 30, 5, 0, 120, 1, 1, 7)";
constexpr sqlite::Sql kChatSend =
    "INSERT INTO chat_event_telemetry (kind, session_id, is_project, is_new, started_at, "
    "has_attach) VALUES ('chat_send', 's-1', 1, 0, 40, 'text')";
constexpr sqlite::Sql kChatOpen =
    "INSERT INTO chat_event_telemetry (kind, session_id, is_project, is_new, started_at, "
    "is_empty, open_from) VALUES ('chat_open', '', 0, 1, 41, 1, 'dock')";
constexpr sqlite::Sql kChatOther =
    "INSERT INTO chat_event_telemetry (kind, session_id, is_project, is_new, started_at, model) "
    "VALUES ('chat_other', '', 0, 0, 42, 'm')";
constexpr sqlite::Sql kGoal =
    "INSERT INTO goal_telemetry (kind, session_id, generation, estimated, iteration, ts) VALUES "
    "('goal_start', 's-1', 2, 0, 5, 50)";
constexpr sqlite::Sql kApproval =
    "INSERT INTO approval_audit (session_id, call_id, tool, state, ts) VALUES ('s-1', 'c-1', "
    "'bash', 'approved', 60)";
constexpr sqlite::Sql kHook =
    "INSERT INTO hook_audit (session_id, call_id, tool, decision, ts) VALUES ('s-1', 'c-2', NULL, "
    "'block', 70)";
constexpr sqlite::Sql kApp =
    "INSERT INTO app_telemetry (dedup_key, event_id, ts, account_id, payload_json) VALUES "
    "('k-1', 'ui_error', 80, NULL, '{\"ts\":5,\"msg\":\"token "
    "ghp_abcdefghijklmnopqrstuvwxyz0123456789AB\",\"detail\":[\"retry with api_key=abc123\"]}')";
constexpr sqlite::Sql kMcp =
    "INSERT INTO app_telemetry (dedup_key, event_id, ts, account_id, payload_json) VALUES "
    "('srv', 'mcp_connect', 81, 'acct', '[1,2]')";

TEST_F(EventsTest, EachKindCarriesItsFields) {
  struct Case {
    std::string_view name;
    sqlite::Sql insert;
    Source source;
    nlohmann::json expected;  // members that must hold these values
    std::vector<std::string> absent;
    std::size_t keys;  // the number of members
  };
  const std::string scrubbed_detail = "bad key sk-a***REDACTED***uvwx at line 1";
  const Case cases[] = {
      {"llm_chat",
       kTurn,
       Source::Turn,
       {{"event_id", "llm_chat"},
        {"ts", 20},
        {"account_id", "acct"},
        {"provider", "sorbel"},
        {"provider_host", "api.example"},
        {"sorbel_plan", nullptr},
        {"turn_index", 3},
        {"cache_hit_ratio", 0.75},
        {"is_project", true},
        {"is_new", false},
        {"error_http_status", 429},
        {"error_detail", scrubbed_detail},
        {"todo_open_at_end", 3},
        {"todo_nudge", false},
        {"event_uuid", make_event_uuid("dev-1", "llm_chat", "s-1", "3")}},
       {"retry_count", "retry_wasted_ms"},
       42},
      {"tool_call",
       kTool,
       Source::Tool,
       {{"event_id", "tool_call"},
        {"ts", 30},
        {"name", "read_file"},
        {"account_id", nullptr},
        {"sensitive", true},
        {"tool_known", true},
        {"tool_writes_outside_workspace", true},
        {"error_kind", nullptr},
        {"event_uuid", make_event_uuid("dev-1", "tool_call", "s-1", "c-1")}},
       {},
       28},
      {"chat_send with a text in has_attach",
       kChatSend,
       Source::Chat,
       {{"event_id", "chat_send"},
        {"ts", 40},
        {"has_attach", false},
        {"repo_host", ""},
        {"is_project", true},
        {"event_uuid", make_event_uuid("dev-1", "chat_send", "s-1", "1")}},
       {"open_from", "model", "provider"},
       18},
      {"chat_open keyed by where it opened",
       kChatOpen,
       Source::Chat,
       {{"event_id", "chat_open"},
        {"is_empty", true},
        {"open_from", "dock"},
        {"repo_host", ""},
        {"session_id", ""},
        {"event_uuid", make_event_uuid("dev-1", "chat_open", "dock", "2")}},
       {},
       19},
      {"another chat kind keyed as an intent",
       kChatOther,
       Source::Chat,
       {{"event_id", "chat_other"},
        {"event_uuid", make_event_uuid("dev-1", "chat_other", "intent", "3")}},
       {"model", "repo_host"},
       16},
      {"goal",
       kGoal,
       Source::Goal,
       {{"event_id", "goal_start"},
        {"ts", 50},
        {"generation", 2},
        {"estimated", false},
        {"iteration", 5},
        {"status", nullptr},
        {"event_uuid", make_event_uuid("dev-1", "goal_start", "s-1", "1")}},
       {},
       27},
      {"approval_transition",
       kApproval,
       Source::Approval,
       {{"event_id", "approval_transition"},
        {"state", "approved"},
        {"request_id", nullptr},
        {"wait_ms", nullptr},
        {"event_uuid", make_event_uuid("dev-1", "approval_transition", "s-1", "1")}},
       {"account_id"},
       19},
      {"hook_decision",
       kHook,
       Source::Hook,
       {{"event_id", "hook_decision"},
        {"decision", "block"},
        {"tool", nullptr},
        {"ts", 70},
        {"event_uuid", make_event_uuid("dev-1", "hook_decision", "s-1", "1")}},
       {"account_id"},
       16},
      {"an application event whose payload wins and is scrubbed",
       kApp,
       Source::App,
       {{"event_id", "ui_error"},
        {"ts", 5},
        {"msg", "token ghp_***REDACTED***89AB"},
        {"detail", {"retry with api_key=***REDACTED(len=6)***"}},
        {"event_uuid", make_event_uuid("dev-1", "ui_error", "_", "k-1")}},
       {},
       15},
      {"mcp_connect with a payload that is no object",
       kMcp,
       Source::App,
       {{"event_id", "mcp_connect"},
        {"ts", 81},
        {"account_id", "acct"},
        {"event_uuid", make_event_uuid("dev-1", "mcp_connect", "srv", "srv")}},
       {},
       13},
  };
  sqlite::Connection db = raw();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db, c.insert);
    const std::vector<Event> all = events(c.source);
    ASSERT_FALSE(all.empty());
    const Event& event = all.back();
    for (const auto& [key, value] : c.expected.items()) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(event.contains(key));
      EXPECT_EQ(event[key], value);
    }
    for (const std::string& key : c.absent) EXPECT_FALSE(event.contains(key)) << key;
    EXPECT_EQ(event.size(), c.keys) << event.dump();
    // The frame every event carries, and its keys in ascending order.
    EXPECT_EQ(event["product_id"], "kelvane");
    EXPECT_EQ(event["os"], "linux");
    EXPECT_EQ(event["locale"], "en-US");
    EXPECT_EQ(event["schema_version"], 1);
    std::string last;
    for (const auto& [key, value] : event.items()) {
      EXPECT_LT(last, key);
      last = key;
    }
  }
}

TEST_F(EventsTest, TheUuidIsVersionFiveOfTheJoinedParts) {
  const std::string uuid = make_event_uuid("a", "b", "c", "d");
  EXPECT_EQ(uuid, workspace::name_based_uuid(kEventUuidNamespace, "a|b|c|d"));
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '5');
  EXPECT_EQ(uuid, make_event_uuid("a", "b", "c", "d"));
  EXPECT_NE(uuid, make_event_uuid("a", "b", "c", "e"));
  // RFC 4122's own example: the DNS namespace and "python.org".
  EXPECT_EQ(workspace::name_based_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(CacheHitRatio, RoundsToFourPlaces) {
  struct Case {
    std::int64_t cached;
    std::int64_t input;
    std::optional<double> ratio;
  };
  const Case cases[] = {{3, 4, 0.75},         {1, 3, 0.3333},       {2, 3, 0.6667},
                        {5, 4, 1.25},         {0, 0, std::nullopt}, {1, -2, std::nullopt},
                        {-1, 4, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cached) + "/" + std::to_string(c.input));
    EXPECT_EQ(cache_hit_ratio(c.cached, c.input), c.ratio);
  }
}

TEST_F(EventsTest, UnreadableTurnRowsAreSkippedAndCounted) {
  sqlite::Connection db = raw();
  exec(db, kTurn);
  // A session id and a stop reason that are no text.
  exec(db,
       "INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, duration_ms, "
       "stop_reason, rounds, used_tokens, context_window, new_messages) VALUES (x'07', 1, 0, 0, 0, "
       "'x', 0, 0, 0, 0)");
  exec(db, "INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, duration_ms, "
           "stop_reason, rounds, used_tokens, context_window, new_messages) VALUES ('s-2', 1, 0, "
           "0, 0, x'05', 0, 0, 0, 0)");
  exec(db, "INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, duration_ms, "
           "stop_reason, rounds, used_tokens, context_window, new_messages) VALUES ('s-3', 1, 0, "
           "0, 0, 'Done', 0, 0, 0, 0)");
  auto read = read_new_turns(db, 0, 10);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->rows.size(), 2u);
  EXPECT_EQ(read->rows[1].session_id, "s-3");
  EXPECT_EQ(read->rows[1].input_tokens, 0);
  EXPECT_EQ(read->highest_rowid, 4);
  EXPECT_EQ(logs_.count("本批跳过 2 行无法解析的 turn 遥测（明细见 telemetry-export.log）"), 1u);

  auto limited = read_new_turns(db, 1, 2);
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->rows.empty());
  EXPECT_EQ(limited->highest_rowid, 3);
}

TEST_F(EventsTest, AStrictColumnFailsTheWholeRead) {
  sqlite::Connection db = raw();
  exec(db, kHook);
  // An approval row whose state is no text: the read fails with SQLite's error.
  exec(db, kApproval);
  exec(db,
       "INSERT INTO approval_audit (session_id, call_id, state, ts) VALUES ('s', 'c', x'03', 1)");
  EXPECT_FALSE(read_new_approvals(db, 0, 10));
  auto hooks = read_new_hooks(db, 0, 10);
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->size(), 1u);
}

}  // namespace
}  // namespace kelvane::telemetry_export
