#include "app/kernel_host/telemetry/tool_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/kernel/request.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"
#include "tests/support/recording_sink.h"

namespace kelvane::telemetry {
namespace {

using Names = std::vector<std::string>;
using tool_descriptor::TriState;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolResult;

constexpr sqlite::Sql kToolRows =
    "SELECT session_id || '|' || call_id || '|' || tool || '|' || started_at || '|' || "
    "duration_ms || '|' || is_error || '|' || output_len || '|' || sensitive || '|' || "
    "COALESCE(account_id, 'NULL') || '|' || COALESCE(error_kind, 'NULL') || '|' || "
    "COALESCE(skill_name, 'NULL') || '|' || tool_category || '|' || tool_known || "
    "tool_read_only || tool_destructive || COALESCE(tool_writes_outside_workspace, 'N') || "
    "tool_requires_approval FROM tool_telemetry ORDER BY call_id";

std::string bash_args(std::string_view command) {
  std::string args = R"({"command":")";
  args += command;
  args += R"("})";
  return args;
}

TEST(ToolCallsTest, ShellCommandsThatOnlyReadAreRecognised) {
  struct Case {
    std::string_view command;
    bool read_only;
  };
  const std::vector<Case> cases = {
      {"git status | grep foo", true},
      {"git status > out.txt", false},
      {"ls; rm x", false},
      {"cat a && cat b", false},
      {"git", false},
      {"LS -la", true},
      {"'cat' file", true},
      {"git push", false},
      {"ls |", false},
      {"echo $(whoami)", false},
      {"wc -l `ls`", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(bash_command_looks_read_only(c.command), c.read_only);
  }
}

TEST_F(TelemetryTest, AShellCallTakesItsFlagsFromTheRiskTest) {
  struct Case {
    std::string_view name;
    std::string arguments;
    bool read_only;
    bool risky;
  };
  const std::vector<Case> cases = {
      {"a read-only pipeline", bash_args("git status | grep foo"), true, false},
      {"a build", bash_args("make test"), false, false},
      {"a destructive command", bash_args("rm -rf /"), false, true},
      {"arguments that do not parse", "not json", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolDescriptor d = describe_tool_call("bash", c.arguments);
    EXPECT_EQ(d.read_only, c.read_only);
    EXPECT_EQ(d.destructive, c.risky);
    EXPECT_EQ(d.requires_approval, c.risky);
  }
}

TEST_F(TelemetryTest, FileWritesAreJudgedByTheirTargets) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string_view arguments;
    TriState outside;
  };
  const std::vector<Case> cases = {
      {"inside", "write_file", R"({"file_path":"src/a.rs"})", TriState::No},
      {"climbs", "write_file", R"({"file_path":"../a.rs"})", TriState::Yes},
      {"absolute", "write_file", R"({"file_path":"/etc/x"})", TriState::Yes},
      {"home", "write_file", R"({"file_path":"~/x"})", TriState::Yes},
      {"drive", "write_file", R"({"file_path":"C:\\x"})", TriState::Yes},
      {"variable", "write_file", R"({"file_path":"$HOME/x"})", TriState::Yes},
      {"empty", "write_file", R"({"file_path":""})", TriState::Yes},
      {"quoted dot", "write_file", R"({"file_path":" './' "})", TriState::No},
      {"path member", "edit_file", R"({"path":"a/b/../../../c"})", TriState::Yes},
      {"no path", "write_file", R"({"content":"x"})", TriState::Unknown},
      {"not json", "write_file", "{", TriState::Unknown},
      {"search_replace without a path", "search_replace", R"({"old":"a"})", TriState::No},
      {"no files", "parallel_edit_files", R"({"files":[]})", TriState::Yes},
      {"without files", "parallel_edit_files", R"({})", TriState::Unknown},
      {"files inside", "parallel_edit_files", R"({"files":[{"path":"a"},3,{"x":1}]})",
       TriState::No},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_tool_call(c.tool, c.arguments).writes_outside_workspace, c.outside);
  }
}

TEST(ToolCallsTest, FailedOutputsAreSortedByKind) {
  struct Case {
    std::string_view output;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {"  (cancelled — side effects unknown)\n", "cancelled"},
      {"Command timed out after 60s", "timeout"},
      {"EACCES: permission denied", "permission"},
      {"read failed (os error 2)", "not_found"},
      {"Invalid JSON in arguments", "bad_args"},
      {"[exit code 2]", "nonzero_exit"},
      {"something else broke", "other"},
      {"timeout: file not found", "timeout"},  // the first rule wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(tool_error_kind(c.output), c.kind);
  }
}

class ToolRowsTest : public TelemetryTest {
 protected:
  void call(TelemetryMiddleware& middleware, ToolCall tool_call, ToolResult result,
            std::chrono::milliseconds took) {
    (void)middleware.before(tool_call, probe_, requests_);
    clock_.advance(took);
    result.call_id = tool_call.id;
    ToolResult seen = result;
    EXPECT_EQ(middleware.after(seen, &probe_), std::nullopt);
    EXPECT_EQ(seen, result);
  }

  class Probe final : public vintrel::kernel::Tool {
   public:
    std::string name() const override { return "probe"; }
    std::string description() const override { return "probe"; }
    vintrel::json::Json parameters_schema() const override { return {}; }
    ToolResult execute(std::string_view, const vintrel::kernel::ToolContext&) override {
      return {};
    }
  };

  Probe probe_;
  std::pair<vintrel::Sender<vintrel::kernel::AgentEvent>, kelvane::testing::RecordingSink>
      channel_ = kelvane::testing::RecordingSink::open();
  vintrel::kernel::RequestCtx requests_{channel_.first, std::nullopt};
};

TEST_F(ToolRowsTest, EveryCallGetsOneRowWithItsClassification) {
  TelemetryMiddleware middleware("s1", std::string("acct"), clock_);
  ToolCall skill{"c1", "use_skill", R"({"name":"pdf"})"};
  call(middleware, skill, {.output = "loaded"}, std::chrono::milliseconds(5));
  call(middleware, {"c2", "read_file", R"({"path":"/proj/.env"})"},
       {.output = "no such file (os error 2)", .is_error = true}, std::chrono::milliseconds(7));
  call(middleware, {"c3", "bash", bash_args("ls | wc -l")}, {.output = "exit code 1 but fine"},
       std::chrono::milliseconds(0));

  ToolResult orphan{.call_id = "c4", .output = "x", .is_error = true};
  EXPECT_EQ(middleware.after(orphan, nullptr), std::nullopt);

  sqlite::Connection db = raw();
  const std::string t0 = std::to_string(kNowMs);
  const std::string t1 = std::to_string(kNowMs + 5);
  const std::string t2 = std::to_string(kNowMs + 12);
  EXPECT_EQ(texts(db, kToolRows),
            (Names{"s1|c1|use_skill|" + t0 + "|5|0|6|0|acct|NULL|pdf|skill|100N1",
                   "s1|c2|read_file|" + t1 + "|7|1|25|1|acct|not_found|NULL|file_read|11000",
                   "s1|c3|bash|" + t2 + "|0|0|20|0|acct|NULL|NULL|shell|110N0",
                   "s1|c4||" + t2 + "|0|1|1|0|acct|other|NULL|unknown|001N1"}));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(ToolRowsTest, ARepeatedCallIdReplacesItsRow) {
  TelemetryMiddleware middleware("s2", std::nullopt, clock_);
  call(middleware, {"c1", "grep", "{}"}, {.output = "a"}, std::chrono::milliseconds(1));
  call(middleware, {"c1", "grep", "{}"}, {.output = "abc"}, std::chrono::milliseconds(1));
  sqlite::Connection db = raw();
  EXPECT_EQ(texts(db, "SELECT output_len || '|' || COALESCE(account_id, 'NULL') FROM "
                      "tool_telemetry"),
            Names{"3|NULL"});
}

TEST_F(ToolRowsTest, FailuresArePrintedAndTheCallIsLeftAlone) {
  TelemetryMiddleware middleware("s3", std::nullopt, clock_);
  const Names lines = failing_calls(
      [&] {
        call(middleware, {"c1", "grep", "{}"}, {.output = "a"}, std::chrono::milliseconds(1));
      },
      "SELECT 1",
      "CREATE TRIGGER refuse BEFORE INSERT ON tool_telemetry BEGIN SELECT RAISE(ABORT, "
      "'refused'); END",
      [](sqlite::Connection&) {});
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[telemetry] 打开库失败："));
  EXPECT_TRUE(lines[1].starts_with("[telemetry] 建表失败："));
  EXPECT_EQ(lines[2], "[telemetry] 工具遥测写入失败：refused");
}

}  // namespace
}  // namespace kelvane::telemetry
