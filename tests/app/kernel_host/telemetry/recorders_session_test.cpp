// The turn and tool call recorders in a running agent: a scripted turn through the engine's turn
// loop writes its rows into a real `kelvane.db`, the driver's back-fill finds the turn row, and a
// database that cannot be opened leaves the turn as it would be without telemetry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/tool_calls.h"
#include "app/kernel_host/telemetry/trajectory.h"
#include "engine/kernel/hook.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"
#include "tests/engine/kernel/agent/session_harness.h"

namespace kelvane::telemetry {
namespace {

using Names = std::vector<std::string>;
using vintrel::kernel::AgentBuilder;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::AgentEvent;
using vintrel::kernel::StopReason;
using vintrel::kernel::Tool;
using vintrel::kernel::ToolContext;
using vintrel::kernel::ToolResult;
using vintrel::kernel::testing::all_of;
using vintrel::kernel::testing::SessionHarness;
using vintrel::kernel::testing::text_reply;
using vintrel::kernel::testing::tool_call_reply;

// A tool that answers with a fixed output, failed or not.
class FixedTool final : public Tool {
 public:
  FixedTool(std::string name, std::string output, bool is_error)
      : name_(std::move(name)), output_(std::move(output)), is_error_(is_error) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "Answers with a fixed text."; }
  vintrel::json::Json parameters_schema() const override {
    return vintrel::json::Json{{"type", "object"}};
  }
  ToolResult execute(std::string_view, const ToolContext&) override {
    return ToolResult{.output = output_, .is_error = is_error_};
  }

 private:
  std::string name_;
  std::string output_;
  bool is_error_;
};

class RecordersSessionTest : public TelemetryTest {
 protected:
  // A session whose agent carries both recorders for `session_id`.
  static SessionHarness recorded_session(const std::string& session_id) {
    auto hook = std::make_shared<TrajectoryHook>(
        TrajectoryFacts{.session_id = session_id, .model = "glm-4.6", .provider = "sorbel"});
    auto middleware = std::make_shared<TelemetryMiddleware>(session_id, std::string("acct"));
    return SessionHarness(SessionHarness::Options{
        .tools = {std::make_shared<FixedTool>("grep", "a.rs:1: hit", false),
                  std::make_shared<FixedTool>("read_file", "No such file or directory", true)},
        .configure = [hook, middleware](AgentBuilder builder) {
          return std::move(builder).hook(hook).middleware(middleware);
        }});
  }

  // Two tool calls, the second failing, then the answer.
  static std::vector<AgentEvent> run_turn(SessionHarness& session) {
    session.provider().push(tool_call_reply("call-1", "grep", R"({"pattern":"hit"})"));
    session.provider().push(tool_call_reply("call-2", "read_file", R"({"path":"gone.rs"})"));
    session.provider().push(text_reply("found one"));
    session.send(AgentCommand::SendMessage{"find the hit", {}});
    return session.until_turn_complete();
  }
};

TEST_F(RecordersSessionTest, ATurnWithTwoToolCallsWritesOneTurnRowAndTwoToolRows) {
  SessionHarness session = recorded_session("live");
  const auto done = all_of<AgentEvent::TurnComplete>(run_turn(session));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].stop_reason, StopReason::Stopped);

  sqlite::Connection db = raw();
  EXPECT_EQ(texts(db, "SELECT session_id || '|' || turn_id || '|' || stop_reason || '|' || "
                      "rounds || '|' || new_messages || '|' || model || '|' || provider || '|' || "
                      "is_new || '|' || tool_call_count || ',' || no_tool_turn || '|' || "
                      "(ended_at >= started_at) || (duration_ms >= 0) FROM turn_telemetry"),
            Names{"live|1|Stopped|3|5|glm-4.6|sorbel|1|2,0|11"});
  EXPECT_EQ(texts(db, "SELECT call_id || '|' || tool || '|' || is_error || '|' || output_len || "
                      "'|' || COALESCE(error_kind, 'NULL') || '|' || account_id || '|' || "
                      "tool_category || '|' || tool_read_only FROM tool_telemetry ORDER BY "
                      "call_id"),
            (Names{"call-1|grep|0|11|NULL|acct|search|1",
                   "call-2|read_file|1|25|not_found|acct|file_read|1"}));

  // The driver's back-fill after the turn finds this row.
  const std::optional<std::uint64_t> turn = last_recorded_turn("live");
  ASSERT_EQ(turn, 1u);
  attach_turn_error("live", *turn, "HTTP 502", 502, std::string("bad_gateway"),
                    std::string("server"));
  attach_turn_retries("live", *turn, 2, 800);
  EXPECT_EQ(texts(db, "SELECT error_detail || '|' || error_http_status || '|' || retry_count || "
                      "',' || retry_wasted_ms FROM turn_telemetry"),
            Names{"HTTP 502|502|2,800"});
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(RecordersSessionTest, ADatabaseThatCannotBeOpenedLeavesTheTurnAlone) {
  // The database's folder lies under a regular file, so nothing can be created there.
  const auto file = dir_.write("plain-file", "");
  kelvane::testing::ScopedEnv unusable("VINTREL_HOME", (file / "home").string());

  SessionHarness session = recorded_session("blocked");
  const std::vector<AgentEvent> events = run_turn(session);
  const auto done = all_of<AgentEvent::TurnComplete>(events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].stop_reason, StopReason::Stopped);
  EXPECT_EQ(session.provider().requests().size(), 3u);
  EXPECT_EQ(session.sync().messages.back().text, "found one");

  const Names lines = logs_.lines();
  ASSERT_EQ(lines.size(), 3u);  // two tool rows and the turn row
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("[telemetry] 打开库失败：")) << line;
  }
  EXPECT_EQ(last_recorded_turn("blocked"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file / "home"));
}

}  // namespace
}  // namespace kelvane::telemetry
