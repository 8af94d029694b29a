/*
 * Tests the guard that asks the user before a shell command deletes something, both by its
 * decision alone and with a real shell tool behind it. Decision tests hand one command to
 * check_call with scripted answers and look at the outcome and the requests made. End-to-end tests
 * use run(), which walks a middleware chain and then executes the tool in a temporary project, so
 * they can check which files are left. The folders and links on disk are part of the input, since
 * the guard's answer depends on what a path really leads to.
 */
#include "app/kernel_host/guards/delete_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/bash/bash_tool.h"
#include "engine/capabilities/tools/bash/destructive.h"
#include "engine/capabilities/tools/bash/shell_policy.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/request.h"
#include "engine/kernel/tool_context.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/guard_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_requester.h"
#include "tests/support/temp_dir.h"

namespace kelvane::delete_guard {
namespace {

namespace stdfs = std::filesystem;
using vintrel::json::Json;
using vintrel::kernel::BeforeOutcome;
using vintrel::kernel::Tool;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolMiddleware;
using vintrel::kernel::ToolResult;

using kelvane::testing::check_call;
constexpr auto answer = kelvane::testing::approval_answer;
constexpr auto command = kelvane::testing::bash_arguments;

// Each case in its own HOME, with a project folder as the only workspace root.
class DeleteApprovalGuardTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so home_ exists although it is declared
  // further down.
  DeleteApprovalGuardTest() { stdfs::create_directories(project()); }

  stdfs::path home() const { return home_.path(); }
  stdfs::path project() const { return home() / "work" / "app"; }

  // Every call makes a new guard. project() is both the single root and the second argument, and
  // the relative names in the tables are laid out beneath it.
  std::shared_ptr<DeleteApprovalGuard> guard() const {
    return std::make_shared<DeleteApprovalGuard>(std::vector<stdfs::path>{project()}, project());
  }
  vintrel::tools::bash::BashTool bash_tool() const {
    return vintrel::tools::bash::BashTool(sensitive_,
                                          vintrel::tools::bash::ShellWorkspace::at(project()));
  }

  static void write(const stdfs::path& file, std::string_view text) {
    // The parent folders come first because ofstream does not create them. The temporary stream
    // closes at the end of its statement, so the text is on disk before a command runs.
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // The call as the engine's tool batch runs it: the middlewares in order until one allows or
  // denies; a denied call answers "blocked: " and the reason, any other runs in the project.
  ToolResult run(const std::vector<std::shared_ptr<ToolMiddleware>>& chain, Tool& tool,
                 const vintrel::kernel::RequestCtx& requests, std::string_view arguments) {
    ToolCall call{"c1", tool.name(), std::string(arguments)};
    for (const auto& middleware : chain) {
      const BeforeOutcome outcome = middleware->before(call, tool, requests);
      // A middleware that passes has decided nothing; if all of them pass, the tool still runs.
      if (outcome.asks_next()) continue;
      if (auto reason = outcome.denial_reason()) {
        return ToolResult{.output = "blocked: " + std::string(*reason), .is_error = true};
      }
      // An allow ends the walk, so later middlewares never see the call. This is why a deletion
      // approved at the guard brings no second card.
      break;
    }
    vintrel::kernel::ToolContext context;
    // Relative operands resolve here, so ../moved.txt ends up in the project's parent, still
    // inside the temporary home.
    context.working_dir = project();
    return tool.execute(call.arguments, context);
  }

  // Must stay the first member: the two below read home_.path() in their initialisers.
  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  vintrel::tools::SensitivePaths sensitive_{home_.path() / "elsewhere", ".vintrel"};
};

TEST_F(DeleteApprovalGuardTest, AsksAboutDeletionsTheEngineDoesNotFlag) {
  stdfs::create_directories(home() / "outside");
  stdfs::create_directory_symlink(home() / "outside", project() / "link");
  stdfs::create_directories(project() / "sub");
  // Both folders have to exist for the "build folders only" row, because a build folder that is
  // missing is asked about.
  stdfs::create_directories(project() / "node_modules");
  stdfs::create_directories(project() / "dist");
  struct Case {
    std::string name;
    std::string command;
    bool asks;
  };
  // Catastrophic targets are asked about here, while "rmdir old" passes because the engine flags
  // it itself. Move destinations are judged by where they lead: sub/new/a.txt counts as inside
  // although sub/new does not exist, and ~/a.txt is outside because home lies above the project.
  // Deletions inside loops, conditions, groups, subshells and after & are found too.
  const Case cases[] = {
      {"root", "rm -rf /", true},
      {"home with slash", "rm -rf ~/", true},
      {"home variable behind sudo", "sudo rm -rf $HOME", true},
      {"drive root", R"(Remove-Item C:\)", true},
      {"root inside sh -c", "bash -c 'rm -rf /'", true},
      {"sudo with its own options", "sudo -u root rm -rf /", true},
      {"plain file", "rm notes.txt", true},
      {"build folders only", "rm node_modules dist/", false},
      {"build folder and source", "rm node_modules src", true},
      {"move out by ..", "mv a.txt ../outside", true},
      {"move inside", "mv a.txt b.txt", false},
      {"move to an absolute path outside", "mv a.txt " + (home() / "outside" / "a.txt").string(),
       true},
      {"move to a new path inside", "mv a.txt " + (project() / "sub" / "new" / "a.txt").string(),
       false},
      {"move through a link that leaves", "mv a.txt " + (project() / "link" / "a.txt").string(),
       true},
      {"move to the home folder", "mv a.txt ~/a.txt", true},
      {"folder removal, the engine's own", "rmdir old", false},
      {"rmdir alone", "rmdir", false},
      {"nothing deleted", "ls -la && git status", false},
      {"in a loop's body", "for f in a b; do rm notes.txt; done", true},
      {"in a condition's body", "if true; then rm notes.txt; fi", true},
      {"in a group", "{ rm notes.txt; }", true},
      {"in a subshell", "(rm notes.txt)", true},
      {"after a command sent to the background", "sleep 1 & rm notes.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string arguments = command(c.command);
    // The scripted denial is used up only if the guard asks; otherwise it stays unused and the
    // outcome must be "passed on".
    const auto [outcome, asked, _] = check_call(*guard(), "bash", arguments, {answer("deny")});
    // ASSERT rather than EXPECT, because asked[0] is read below and an empty vector must not be
    // indexed.
    ASSERT_EQ(asked.size(), c.asks ? 1u : 0u);
    if (!c.asks) {
      EXPECT_TRUE(outcome.asks_next());
      continue;
    }
    // The ordinary approval card: this call, no reason of the guard's own, no shell-wide offer.
    EXPECT_EQ(asked[0].kind, vintrel::tools::kApprovalRequestKind);
    // The whole payload is compared, so another field set by the guard would break the equality.
    EXPECT_EQ(asked[0].payload, vintrel::tools::to_json(vintrel::tools::ApprovalRequest{
                                    .call_id = "c1", .tool = "bash", .args = arguments}));
    EXPECT_EQ(outcome.denial_reason(), kDeleteRefusedByUser);
  }
}

// A build folder goes unasked only while it is one, now and when rm reaches it.
TEST_F(DeleteApprovalGuardTest, ABuildFolderGoesUnaskedOnlyWhileItIsARealFolderInside) {
  // The layout gives one case of each kind: real build folders directly in the project and below
  // sub, one outside it, a link named target that leads to home, and a link to the outside folder.
  stdfs::create_directories(project() / "node_modules" / "left-pad");
  stdfs::create_directories(project() / "sub" / "dist");
  stdfs::create_directories(home() / "outside" / "build");
  stdfs::create_directory_symlink(home(), project() / "target");
  stdfs::create_directory_symlink(home() / "outside", project() / "link");
  struct Case {
    std::string name;
    std::string command;
    bool asks;
  };
  // A removal passes when its target is a real folder inside the root and nothing else on the line
  // could change that. Hence ls before it is fine, but ln, a sh -c script or cd is not. In the
  // loop row the first pass removes node_modules and links it to home, so the second pass would
  // delete through the link. Paths with ~ or a pattern are asked about even where they match a
  // real build folder: ~/work/app/node_modules is the same folder as in the first row.
  const Case cases[] = {
      {"a real build folder", "rm -rf node_modules/", false},
      {"a real build folder below a folder", "rm -rf sub/dist", false},
      {"a real build folder by its absolute path", "rm -rf " + (project() / "sub/dist").string(),
       false},
      {"after a command that only reads", "ls -la && rm -rf node_modules", false},
      {"beside another build-folder removal", "rm -rf node_modules && rm -r sub/dist", false},
      {"linked on the same line", "ln -s ~ build && rm -rf build/", true},
      {"linked by a script on the same line", "sh -c 'ln -s ~ build'; rm -rf build/", true},
      {"linked later on a line that may loop",
       "for i in 1 2; do rm -rf node_modules/; ln -s ~ node_modules; done", true},
      {"a build folder name that is a link", "rm -rf target/", true},
      {"a build folder reached through a link", "rm -rf link/build", true},
      {"a build folder outside the workspace", "rm -rf " + (home() / "outside" / "build").string(),
       true},
      {"a build folder that is not there yet", "rm -rf dist/", true},
      {"after a change of folder", "cd sub && rm -rf dist", true},
      {"under the home folder by ~", "rm -rf ~/work/app/node_modules", true},
      {"a pattern", "rm -rf */dist", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [outcome, asked, _] =
        check_call(*guard(), "bash", command(c.command), {answer("deny")});
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u);
    EXPECT_EQ(outcome.asks_next(), !c.asks);
  }
  // The guard only decides; the folder outside is still there after all rows.
  EXPECT_TRUE(stdfs::exists(home() / "outside" / "build"));
}

TEST_F(DeleteApprovalGuardTest, AnswersBecomeOutcomes) {
  struct Case {
    std::string_view name;
    std::string_view command;
    std::optional<Json> answer;  // none: the script is empty and the broker answers null
    std::optional<std::string_view> denial;  // none: allowed
  };
  // Catastrophic and plain deletions turn answers into outcomes the same way. Besides "allow" and
  // "allow_always", a decision that is unknown, missing or not a string counts as a refusal; a
  // lost request has its own reason.
  const Case cases[] = {
      {"catastrophic, allowed", "rm -rf /", answer("allow"), std::nullopt},
      {"catastrophic, allowed always", "rm -rf ~", answer("allow_always"), std::nullopt},
      {"catastrophic, refused", "rm -rf ~", answer("deny"), kDeleteRefusedByUser},
      {"catastrophic, lost", "rm -rf ~", std::nullopt, kDeleteNotDelivered},
      {"plain, allowed", "rm notes.txt", answer("allow"), std::nullopt},
      {"plain, allowed with remember", "rm notes.txt",
       Json{{"decision", "allow"}, {"remember", true}}, std::nullopt},
      {"plain, refused", "rm notes.txt", answer("deny"), kDeleteRefusedByUser},
      {"plain, unknown decision", "rm notes.txt", answer("later"), kDeleteRefusedByUser},
      {"plain, no decision", "rm notes.txt", Json::object(), kDeleteRefusedByUser},
      {"plain, decision not a string", "rm notes.txt", Json{{"decision", true}},
       kDeleteRefusedByUser},
      {"plain, lost", "rm notes.txt", std::nullopt, kDeleteNotDelivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> answers;
    if (c.answer) answers.push_back(*c.answer);
    const auto [outcome, asked, _] = check_call(*guard(), "bash", command(c.command), answers);
    EXPECT_EQ(asked.size(), 1u);
    if (c.denial) {
      EXPECT_EQ(outcome.denial_reason(), *c.denial);
      // A denied deletion blocks this call but leaves the turn running.
      EXPECT_FALSE(outcome.stops_turn());
    } else {
      EXPECT_TRUE(outcome.is<BeforeOutcome::Allow>());
    }
  }
}

// A session whose driver went away closes its broker: the request cannot be delivered and the
// deletion does not run.
TEST_F(DeleteApprovalGuardTest, ClosedBrokerDeniesAndNothingIsDeleted) {
  write(project() / "notes.txt", "keep");
  auto tool = bash_tool();
  // An approval is waiting in the script, so the denial can come only from the broker being closed
  // before the call.
  kelvane::testing::ScriptedRequester host(std::vector<Json>{answer("allow")});
  host.requests().close();
  const ToolResult result = run({guard()}, tool, host.requests(), command("rm notes.txt"));
  EXPECT_TRUE(result.is_error);
  // The prefix comes from run(); the rest must be the undelivered reason, not the one for a
  // refusal by the user.
  EXPECT_EQ(result.output, "blocked: " + std::string(kDeleteNotDelivered));
  EXPECT_TRUE(stdfs::exists(project() / "notes.txt"));
}

// The user approves one deletion once: the approval middleware that follows the guard does not
// show a second card for the same call, and the file is gone.
TEST_F(DeleteApprovalGuardTest, OneApprovedDeleteShowsOneCard) {
  write(project() / "a.txt", "a");
  auto tool = bash_tool();
  const std::string arguments = command("mv a.txt ../moved.txt");
  // These two checks make the single card below meaningful: without a risk the approval middleware
  // would stay silent anyway, and a command flagged by the engine would be passed on by the guard.
  ASSERT_TRUE(tool.risk(arguments));  // the approval middleware would ask on its own
  ASSERT_FALSE(vintrel::tools::bash::check_destructive_command("mv a.txt ../moved.txt"));
  auto approvals = std::make_shared<vintrel::tools::ApprovalMiddleware>(
      vintrel::tools::ApprovalMiddleware::in_memory());

  // With a second answer ready, an extra card would not fail the command but would raise the count
  // to two.
  kelvane::testing::ScriptedRequester host(std::vector<Json>{answer("allow"), answer("allow")});
  // The guard has to come first: its allow ends the chain before the approval middleware is
  // reached.
  const ToolResult result = run({guard(), approvals}, tool, host.requests(), arguments);
  EXPECT_FALSE(result.is_error) << result.output;
  EXPECT_EQ(host.asked().size(), 1u);
  EXPECT_FALSE(stdfs::exists(project() / "a.txt"));
  // Shows that the approved command really ran, not merely that nothing blocked it.
  EXPECT_TRUE(stdfs::exists(project().parent_path() / "moved.txt"));
}

// A command the engine itself flags is passed on untouched, so the approval middleware's card is
// the only one.
TEST_F(DeleteApprovalGuardTest, EngineFlaggedDeletionIsLeftToTheApprovalMiddleware) {
  write(project() / "src" / "main.c", "int main;");
  auto tool = bash_tool();
  const std::string arguments = command("rm -rf src");
  // Precondition of the test: the guard steps aside only for commands this check reports.
  ASSERT_TRUE(vintrel::tools::bash::check_destructive_command("rm -rf src"));
  auto approvals = std::make_shared<vintrel::tools::ApprovalMiddleware>(
      vintrel::tools::ApprovalMiddleware::in_memory());

  // The denial comes first. If the call were asked about again, the second answer would let it
  // through, and the count and the surviving main.c would reveal it.
  kelvane::testing::ScriptedRequester host(std::vector<Json>{answer("deny"), answer("allow")});
  const ToolResult result = run({guard(), approvals}, tool, host.requests(), arguments);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(host.asked().size(), 1u);
  // Only the prefix is checked, because the reason behind it comes from the approval middleware,
  // not from the guard.
  EXPECT_NE(result.output.find("blocked: "), std::string::npos);
  EXPECT_TRUE(stdfs::exists(project() / "src" / "main.c"));
}

// `rm -rf ~` is asked about every time: an "always" answer is not remembered, and the approval of
// the catastrophic deletion is logged.
TEST_F(DeleteApprovalGuardTest, HomeDeletionIsAskedEveryTime) {
  kelvane::testing::LogCapture logs;
  kelvane::testing::ScriptedRequester host(
      std::vector<Json>{answer("allow_always"), answer("deny")});
  // A controlled tool and direct calls to before() keep the test to the decision; the command
  // itself is not executed.
  kelvane::testing::ControlledTool shell({.name = "bash"});
  // One guard serves both calls. Calling guard() twice would give two objects and could not show
  // whether an answer is remembered.
  const auto shared = guard();
  ToolCall first{"c1", "bash", command("rm -rf ~")};
  EXPECT_TRUE(shared->before(first, shell, host.requests()).is<BeforeOutcome::Allow>());
  ToolCall second{"c2", "bash", command("rm -rf ~")};
  EXPECT_EQ(shared->before(second, shell, host.requests()).denial_reason(), kDeleteRefusedByUser);
  EXPECT_EQ(host.asked().size(), 2u);
  EXPECT_EQ(logs.count("catastrophic delete approved: call c1"), 1u);
  // The same count without a call id proves that the refused call c2 wrote no approval line.
  EXPECT_EQ(logs.count("catastrophic delete approved"), 1u);
}

// The background shell deletes as well as the foreground one; other tools and unreadable shell
// arguments are not looked at.
TEST_F(DeleteApprovalGuardTest, BackgroundShellIsAskedTheSameWay) {
  struct Case {
    std::string_view tool;
    std::string arguments;
    bool asks;
  };
  // Arguments count as a command only for the two shell tools, and only if they parse and hold the
  // key "command". The row with a missing brace and the one with "cmd" are therefore passed on
  // without a card.
  const Case cases[] = {
      {"bash_start", command("rm notes.txt"), true},
      {"bash_start", command("rm -rf /"), true},
      {"bash_start", command("mv a.txt b.txt"), false},
      {"write_file", command("rm notes.txt"), false},
      {"bash", R"({"command":"rm notes.txt")", false},
      {"bash", R"({"cmd":"rm notes.txt"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const auto [outcome, asked, _] = check_call(*guard(), c.tool, c.arguments, {answer("allow")});
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u);
    // A call that is passed on is not an allow, so this is false for the rows without a card even
    // though an approval was scripted.
    EXPECT_EQ(outcome.is<BeforeOutcome::Allow>(), c.asks);
  }
}

// Without workspace roots every absolute move operand counts as outside.
TEST_F(DeleteApprovalGuardTest, WithoutRootsEveryAbsoluteMoveAsks) {
  // The destination lies in the project folder and would count as inside if project() were a root;
  // the second argument alone does not make it one.
  DeleteApprovalGuard rootless({}, project());
  const auto checked = check_call(
      rootless, "bash", command("mv a.txt " + (project() / "b.txt").string()), {answer("deny")});
  EXPECT_EQ(checked.outcome.denial_reason(), kDeleteRefusedByUser);
  EXPECT_EQ(checked.asked.size(), 1u);
}

}  // namespace
}  // namespace kelvane::delete_guard
