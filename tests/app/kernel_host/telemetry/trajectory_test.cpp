#include "app/kernel_host/telemetry/trajectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/kernel_host/hooks/todo_hooks.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"

namespace kelvane::telemetry {
namespace {

using Names = std::vector<std::string>;
using vintrel::json::Json;
using vintrel::kernel::Conversation;
using vintrel::kernel::ImageContent;
using vintrel::kernel::Message;
using vintrel::kernel::MessageMeta;
using vintrel::kernel::RoundContext;
using vintrel::kernel::StopReason;
using vintrel::kernel::ToolCall;

constexpr sqlite::Sql kTurnRow =
    "SELECT session_id || '|' || turn_id || '|' || started_at || '|' || ended_at || '|' || "
    "duration_ms || '|' || stop_reason || '|' || rounds || ',' || used_tokens || ',' || "
    "context_window || '|' || new_messages || '|' || model || '|' || COALESCE(provider, 'NULL') "
    "|| '|' || COALESCE(provider_host, 'NULL') || '|' || COALESCE(sorbel_plan, 'NULL') || '|' || "
    "COALESCE(account_id, 'NULL') || '|' || input_tokens || ',' || output_tokens || ',' || "
    "cached_tokens || '|' || is_project || is_new || '|' || tool_call_count || ',' || "
    "no_tool_turn || '|' || COALESCE(sb_request_id, 'NULL') || '|' || image_count || '|' || "
    "todo_nudge || ',' || todo_nudge_followup_tools || ',' || todo_open_at_end || '|' || "
    "COALESCE(error_detail, 'NULL') || '|' || COALESCE(retry_count, 'NULL') FROM turn_telemetry "
    "ORDER BY session_id, turn_id";

constexpr std::string_view kPlan =
    R"({"todos":[{"content":"parse","status":"in_progress"},)"
    R"({"content":"test","status":"pending"},{"content":"plan","status":"completed"}]})";

MessageMeta meta(std::uint64_t turn_id, std::uint32_t prompt = 0, std::uint32_t cached = 0,
                 std::string finish = "stop") {
  MessageMeta m;
  m.turn_id = turn_id;
  m.tokens = {.prompt = prompt, .completion = prompt / 10, .cached = cached};
  m.finish_reason = std::move(finish);
  return m;
}

Message assistant(std::uint64_t turn_id, std::string text, std::vector<ToolCall> calls = {},
                  MessageMeta m = {}) {
  Message message = Message::assistant(std::move(text), std::move(calls));
  m.turn_id = turn_id;
  message.meta = m;
  return message;
}

class TrajectoryTest : public TelemetryTest {
 protected:
  // Runs one turn of `session` through a fresh hook: `turn_start` on `before`, then
  // `turn_complete` on `after`.
  void run_turn(TrajectoryFacts facts, std::vector<Message> before, std::vector<Message> after,
                StopReason reason, RoundContext round,
                std::chrono::milliseconds took = std::chrono::milliseconds(0)) {
    TrajectoryHook hook(std::move(facts), clock_);
    Conversation start(std::move(before));
    hook.turn_start(start);
    clock_.advance(took);
    hook.turn_complete(Conversation(std::move(after)), reason, round);
  }

  static TrajectoryFacts facts(std::string session_id) {
    return TrajectoryFacts{.session_id = std::move(session_id), .model = "glm-4.6"};
  }
};

TEST_F(TrajectoryTest, TurnsOfLocalAndCommandLineProvidersLeaveNoRow) {
  for (const char* provider : {"local/llama", "CLI/x", "sorbel"}) {
    TrajectoryFacts f = facts(provider);
    f.provider = provider;
    run_turn(f, {Message::user("go")}, {Message::user("go")}, StopReason::Stopped, {.turn_id = 1});
  }
  sqlite::Connection db = raw();
  EXPECT_EQ(texts(db, "SELECT session_id FROM turn_telemetry"), std::vector<std::string>{"sorbel"});
}

TEST_F(TrajectoryTest, ATurnRowHoldsTheTurnsCounts) {
  auto slot = std::make_shared<RequestIdSlot>();
  slot->id = "req-7";
  TrajectoryFacts f{.session_id = "row",
                    .model = "glm-4.6",
                    .provider = "sorbel",
                    .provider_host = "api.example.com",
                    .sorbel_plan = "pro",
                    .account_id = "acct",
                    .request_id_slot = slot,
                    .is_project = true};
  Message earlier = assistant(1, "old", {}, meta(1, 999, 999));
  Message prompt = Message::user_with_images(
      "look", {ImageContent{"image/png", "a"}, ImageContent{"image/png", "b"}});
  std::vector<Message> before{Message::user("hi"), earlier, prompt};
  std::vector<Message> after = before;
  after.push_back(assistant(2, "", {{"c1", "todowrite", std::string(kPlan)}}, meta(2, 100, 40)));
  after.push_back(Message::tool_result("c1", "ok", false));
  after.push_back(Message::synthetic_user(std::string(todo_hooks::kFinishReminder)));
  after.push_back(assistant(2, "", {{"c2", "bash", "{}"}, {"c3", "grep", "{}"}}, meta(2, 200)));
  after.push_back(assistant(2, "done", {}, meta(2, 300, 100)));

  run_turn(f, before, after, StopReason::Stopped,
           {.turn_id = 2, .round = 3, .ctx_window = 128000, .used_tokens = 640},
           std::chrono::milliseconds(1234));

  sqlite::Connection db = raw();
  const std::string at = std::to_string(kNowMs);
  const std::string end = std::to_string(kNowMs + 1234);
  EXPECT_EQ(texts(db, kTurnRow),
            (Names{"row|2|" + at + "|" + end +
                   "|1234|Stopped|3,640,128000|5|glm-4.6|sorbel|api.example.com|pro|acct|"
                   "600,60,140|10|3,0|req-7|2|1,2,2|NULL|NULL"}));
  EXPECT_EQ(last_recorded_turn("row"), 2u);
}

TEST_F(TrajectoryTest, StopReasonAndToolCountFollowTheTurnsMessages) {
  struct Case {
    std::string_view name;
    StopReason reason;
    std::vector<Message> turn;
    std::string_view expected;  // stop_reason|tool_call_count,no_tool_turn
  };
  const std::vector<Case> cases = {
      {"repeated and empty ids",
       StopReason::Stopped,
       {assistant(4, "", {{"a", "x", "{}"}, {"b", "x", "{}"}}),
        assistant(4, "", {{"a", "x", "{}"}}), assistant(4, "", {{"", "x", "{}"}}),
        assistant(4, "end")},
       "Stopped|2,0"},
      {"cut off at the output limit",
       StopReason::Stopped,
       {assistant(4, " \n", {}, meta(4, 0, 0, "length"))},
       "OutputExhausted|0,1"},
      {"another finish reason",
       StopReason::Stopped,
       {assistant(4, "", {}, meta(4, 0, 0, "stop"))},
       "Stopped|0,1"},
      {"cut off with a tool call",
       StopReason::Stopped,
       {assistant(4, "", {{"a", "x", "{}"}}, meta(4, 0, 0, "length"))},
       "Stopped|1,0"},
      {"no message of the turn", StopReason::Stopped, {}, "Stopped|0,1"},
      {"repeat loop", StopReason::RepeatLoop, {assistant(4, "x")}, "Other|0,0"},
      {"rate limited", StopReason::RateLimited, {}, "Other|0,0"},
      {"provider error", StopReason::ProviderError, {}, "ProviderError|0,0"},
      {"max rounds", StopReason::MaxRounds, {}, "MaxRounds|0,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> after{Message::user("go")};
    after.insert(after.end(), c.turn.begin(), c.turn.end());
    run_turn(facts("stops"), {Message::user("go")}, after, c.reason, {.turn_id = 4});
    sqlite::Connection db = raw();
    EXPECT_EQ(texts(db, "SELECT stop_reason || '|' || tool_call_count || ',' || no_tool_turn "
                        "FROM turn_telemetry WHERE session_id = 'stops'"),
              Names{std::string(c.expected)});
  }
}

TEST_F(TrajectoryTest, OnlyTheFirstTurnIsNewAndACompleteWithoutStartHasNoDuration) {
  TrajectoryHook hook(facts("new"), clock_);
  hook.turn_complete(Conversation({Message::user("a")}), StopReason::Stopped, {.turn_id = 1});
  hook.turn_complete(Conversation({Message::user("a")}), StopReason::Stopped, {.turn_id = 7});
  sqlite::Connection db = raw();
  const std::string at = std::to_string(kNowMs);
  EXPECT_EQ(texts(db, "SELECT turn_id || ':' || is_new || ',' || started_at || ',' || "
                      "duration_ms || ',' || new_messages FROM turn_telemetry ORDER BY turn_id"),
            (Names{"1:1," + at + ",0,0", "7:0," + at + ",0,0"}));
}

TEST_F(TrajectoryTest, ACacheMissSpikeIsEmittedAboveTheLimit) {
  struct Case {
    std::string_view name;
    std::uint32_t input;
    std::uint32_t cached;
    bool emitted;
  };
  const std::vector<Case> cases = {
      {"a third from the cache", 60000, 20000, true},
      {"half from the cache", 60000, 30000, false},
      {"at the limit", 50000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, Json>> events;
    TrajectoryFacts f = facts("spike");
    f.emitter = [&](std::string_view name, const Json& payload) {
      events.emplace_back(std::string(name), payload);
    };
    run_turn(f, {Message::user("go")},
             {Message::user("go"), assistant(3, "ok", {}, meta(3, c.input, c.cached))},
             StopReason::Stopped, {.turn_id = 3});
    ASSERT_EQ(events.size(), c.emitted ? 1u : 0u);
    if (!c.emitted) continue;
    EXPECT_EQ(events[0].first, "agent-cache-miss-spike");
    EXPECT_EQ(events[0].second.dump(),
              R"({"cache_hit_ratio":0.3333,"cached_tokens":20000,"input_tokens":60000,)"
              R"("session_id":"spike","turn_id":3})");
  }
}

TEST_F(TrajectoryTest, BackFillsFillTheErrorAndRetryColumns) {
  run_turn(facts("fill"), {}, {}, StopReason::ProviderError, {.turn_id = 1});
  run_turn(facts("fill"), {}, {}, StopReason::ProviderError, {.turn_id = 2});
  const std::string detail(600, 'x');
  attach_turn_error("fill", 1, detail, 502, std::string("bad_gateway"), std::string("server"));
  attach_turn_error("fill", 2, "cut", std::nullopt, std::string("stream_ended_without_finish"),
                    std::nullopt);
  attach_turn_retries("fill", 2, 3, 4500);
  attach_turn_error("fill", 9, "no such row", 500, std::nullopt, std::nullopt);

  sqlite::Connection db = raw();
  EXPECT_EQ(texts(db, "SELECT turn_id || '|' || stop_reason || '|' || length(error_detail) || "
                      "'|' || substr(error_detail, 500) || '|' || "
                      "COALESCE(error_http_status, 'NULL') || '|' || error_code || '|' || "
                      "COALESCE(error_category, 'NULL') || '|' || COALESCE(retry_count, 'NULL') "
                      "|| ',' || COALESCE(retry_wasted_ms, 'NULL') FROM turn_telemetry ORDER BY "
                      "turn_id"),
            (Names{"1|ProviderError|501|x…|502|bad_gateway|server|NULL,NULL",
                   "2|StreamInterrupted|3||NULL|stream_ended_without_finish|NULL|3,4500"}));
  EXPECT_TRUE(logs_.lines().empty());

  // A replaced row loses its back-filled columns.
  run_turn(facts("fill"), {}, {}, StopReason::Stopped, {.turn_id = 2});
  EXPECT_EQ(texts(db, "SELECT COALESCE(error_code, 'NULL') || ',' || COALESCE(retry_count, "
                      "'NULL') FROM turn_telemetry WHERE turn_id = 2"),
            Names{"NULL,NULL"});
}

TEST_F(TrajectoryTest, AFailedWriteForgetsTheSessionsLastTurn) {
  run_turn(facts("lost"), {}, {}, StopReason::Stopped, {.turn_id = 1});
  ASSERT_EQ(last_recorded_turn("lost"), 1u);
  sqlite::Connection db = raw();
  exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON turn_telemetry BEGIN SELECT RAISE(ABORT, "
           "'refused'); END");
  run_turn(facts("lost"), {}, {}, StopReason::ProviderError, {.turn_id = 2});
  EXPECT_EQ(last_recorded_turn("lost"), std::nullopt);
  EXPECT_EQ(logs_.lines(), Names{"[telemetry] 写入失败：refused"});
  EXPECT_EQ(last_recorded_turn("never-seen"), std::nullopt);
}

TEST_F(TrajectoryTest, FailuresArePrintedAndNeverThrown) {
  const Names lines = failing_calls(
      [this] {
        run_turn(facts("fails"), {}, {}, StopReason::Stopped, {.turn_id = 5});
        attach_turn_error("fails", 5, "boom", std::nullopt, std::nullopt, std::nullopt);
        attach_turn_retries("fails", 5, 1, 10);
      },
      "INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, duration_ms, "
      "stop_reason, rounds, used_tokens, context_window, new_messages) VALUES ('fails', 5, 0, 0, "
      "0, 'Stopped', 0, 0, 0, 0)",
      "CREATE TRIGGER refuse BEFORE UPDATE ON turn_telemetry BEGIN SELECT RAISE(ABORT, "
      "'refused'); END",
      [](sqlite::Connection&) {});
  ASSERT_EQ(lines.size(), 8u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].starts_with("[telemetry] 打开库失败："));
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(lines[i].starts_with("[telemetry] 建表失败："));
  // The last file already holds the row, so the replacing insert runs and only the updates fail.
  EXPECT_EQ(lines[6], "[telemetry] error_detail 回填失败：refused");
  EXPECT_EQ(lines[7], "[telemetry] retry_count 回填失败：refused");
}

}  // namespace
}  // namespace kelvane::telemetry
