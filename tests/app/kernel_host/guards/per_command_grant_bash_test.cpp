#include "app/kernel_host/guards/per_command_grant_bash.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/bash/bash_tool.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/tool_context.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scripted_requester.h"
#include "tests/support/temp_dir.h"

namespace kelvane::bash_grant_scope {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedRequester;
using vintrel::json::Json;
using vintrel::kernel::BeforeOutcome;
using vintrel::kernel::ToolCall;

std::string bash_args(std::string_view command) {
  return Json{{"command", command}}.dump();
}

// The engine's shell answers as it gives them for a harmless command in a session that asks for
// every call: one shared empty scope, in the shell-wide group.
std::shared_ptr<ControlledTool> asking_shell(std::string name = "bash") {
  return std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = std::move(name), .risk = true, .always_grant_scope = "", .allow_all_group = "bash"});
}

TEST(PerCommandGrantBashTest, ScopeIsTheNormalisedCommandOrTheRawArguments) {
  const PerCommandGrantBash tool(asking_shell());
  struct Case {
    std::string_view name;
    std::string arguments;
    std::string scope;
  };
  const Case cases[] = {
      {"blanks collapse", bash_args("git   status\t -s"), "git status -s"},
      {"a trailing comment goes", bash_args("git status  # look first"), "git status"},
      {"not JSON", "git status", "git status"},
      {"no command member", R"({"cmd":"git status"})", R"({"cmd":"git status"})"},
      {"a command that is no string", R"({"command":7})", R"({"command":7})"},
      {"not an object", R"(["git status"])", R"(["git status"])"},
      {"a repeated key", R"({"command":"ls","command":"rm x"})",
       R"({"command":"ls","command":"rm x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool.always_grant_scope(c.arguments), c.scope);
    EXPECT_EQ(tool.allow_all_group(c.arguments), std::nullopt);
  }
}

// An "always" answer to git status covers the same command written differently, and nothing
// else; without the wrapper the one answer would have covered git log as well. The background
// shell shares the engine's shell-wide group, so it is wrapped the same way.
TEST(PerCommandGrantBashTest, AlwaysAllowingGitStatusLeavesGitLogAsking) {
  for (const std::string name : {"bash", "bash_start"}) {
    SCOPED_TRACE(name);
    ScriptedRequester host(std::vector<Json>{Json{{"decision", "allow_always"}}});
    auto approvals = vintrel::tools::ApprovalMiddleware::in_memory();
    const PerCommandGrantBash tool(asking_shell(name));

    ToolCall first{"c1", name, bash_args("git status")};
    EXPECT_EQ(approvals.before(first, tool, host.requests()), BeforeOutcome::Continue{});
    ASSERT_EQ(host.asked().size(), 1U);

    ToolCall again{"c2", name, bash_args("git  status  # x")};
    EXPECT_EQ(approvals.before(again, tool, host.requests()), BeforeOutcome::Continue{});
    EXPECT_EQ(host.asked().size(), 1U) << "the same command asked again";

    ToolCall other{"c3", name, bash_args("git log")};
    EXPECT_TRUE(approvals.before(other, tool, host.requests()).denial_reason().has_value())
        << "git log ran on the git status grant";
    EXPECT_EQ(host.asked().size(), 2U);

    // The unwrapped shell shows what the wrapper prevents.
    ScriptedRequester bare_host(std::vector<Json>{Json{{"decision", "allow_always"}}});
    auto bare_approvals = vintrel::tools::ApprovalMiddleware::in_memory();
    const auto bare = asking_shell(name);
    EXPECT_EQ(bare_approvals.before(first, *bare, bare_host.requests()), BeforeOutcome::Continue{});
    EXPECT_EQ(bare_approvals.before(other, *bare, bare_host.requests()), BeforeOutcome::Continue{});
    EXPECT_EQ(bare_host.asked().size(), 1U);
  }
}

// Apart from the grant answers, the model and the engine see the engine's own shell tool, and
// its calls run unchanged.
TEST(PerCommandGrantBashTest, EverythingElseIsTheWrappedShell) {
  kelvane::testing::TempDir dir;
  auto inner = std::make_shared<vintrel::tools::bash::BashTool>(
      vintrel::tools::SensitivePaths(dir.path() / "engine-home", ".vintrel"));
  PerCommandGrantBash tool(inner);
  EXPECT_EQ(tool.name(), "bash");
  EXPECT_EQ(tool.description(), inner->description());
  EXPECT_EQ(tool.parameters_schema(), inner->parameters_schema());
  EXPECT_EQ(tool.read_only_hint(), inner->read_only_hint());
  EXPECT_EQ(tool.self_bounds_output(), inner->self_bounds_output());
  for (const std::string& arguments :
       {bash_args("ls"), bash_args("rm -rf ~/x"), bash_args("cat a > b"), std::string("{")}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(tool.risk(arguments), inner->risk(arguments));
    EXPECT_EQ(tool.parallel_safe(arguments), inner->parallel_safe(arguments));
  }

  vintrel::kernel::ToolContext context;
  context.working_dir = dir.path();
  const auto ran = tool.execute(bash_args("printf 'hi' > note.txt && cat note.txt"), context);
  const auto direct = inner->execute(bash_args("cat note.txt"), context);
  EXPECT_FALSE(ran.is_error) << ran.output;
  EXPECT_EQ(ran.output, direct.output);
  EXPECT_EQ(kelvane::testing::read_file(dir.path() / "note.txt"), "hi");
  const auto failed = tool.execute("{", context);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.output, inner->execute("{", context).output);
}

}  // namespace
}  // namespace kelvane::bash_grant_scope
