/*
 * Drives ParallelEditTool end to end in a temporary project: arguments go in, one sub-agent per
 * file works through real file tools, then the detected build check runs and its verdict is added
 * to the summary. The models are scripted providers handed out in file order, and the build is a
 * fake `npm` placed first on PATH. Replies must therefore be queued before run() is called.
 * Progress lines arrive from the sub-agents and are collected under a mutex. The last test calls
 * no sub-agent and looks at the approval request instead.
 */
#include "engine/capabilities/tools/parallel_edit/parallel_edit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/capabilities/tools/edit_file.h"
#include "engine/capabilities/tools/read_file.h"
#include "engine/capabilities/tools/write_file.h"
#include "engine/toolkit/json.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/scripted_requester.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watched_clock.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using json::Json;
using kelvane::testing::ControlledTool;
using kelvane::testing::group_exists;
using kelvane::testing::GroupReaper;
using kelvane::testing::read_fifo_line;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using kelvane::testing::ScriptedRequester;
using kelvane::testing::TempDir;
using kelvane::testing::WatchedClock;
using kernel::StreamEvent;
using kernel::ToolContext;
using kernel::ToolResult;

// A file that cannot be opened reads as empty text rather than as an error, so comparing with the
// expected content also catches a missing file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Leaves the `contract` key out entirely when none is given, which is how the optional argument
// looks in a real call.
std::string files_args(const std::vector<std::pair<std::string, std::string>>& files,
                       std::optional<std::string> contract = std::nullopt) {
  Json list = Json::array();
  for (const auto& [path, instruction] : files) {
    list.push_back(Json{{"path", path}, {"instruction", instruction}});
  }
  Json args{{"files", list}};
  if (contract) args["contract"] = *contract;
  return args.dump();
}

// A tool call carries its arguments as JSON text, so the object is serialised here.
StreamEvent call(std::string id, std::string tool, const Json& arguments) {
  return StreamEvent::ToolCall{std::move(id), std::move(tool), arguments.dump()};
}

// A project folder with a fake `npm` first on PATH: `npm run build` runs `script`.
class ParallelEditTest : public ::testing::Test {
 protected:
  // These tools work on real files, so the tests can judge an edit by what is on disk. The default
  // tool factory in tool() draws on this registry.
  ParallelEditTest() {
    registry_.register_tool(std::make_shared<ReadFileTool>(false));
    registry_.register_tool(std::make_shared<WriteFileTool>());
    registry_.register_tool(std::make_shared<EditFileTool>());
  }

  // Also writes package.json at the project root, the marker that makes the tool choose `npm run
  // build`. The script ignores the arguments it is called with. A test that does not call this,
  // and writes no other marker, has no build check in its output.
  void fake_npm(std::string_view script) {
    const fs::path npm = bin_.write("npm", "#!/bin/sh\n" + std::string(script) + "\n");
    // Without the execute permission the shell would pass over this file and look for another npm
    // further along PATH.
    fs::permissions(npm, fs::perms::owner_all);
    project_.write("package.json", "{}");
  }

  // One scripted provider per sub-agent, handed out in the order the files were given.
  std::shared_ptr<ScriptedProvider> sub_agent() {
    // Call this once per file before run(): the provider factory reads the list while the tool is
    // running.
    providers_.push_back(std::make_shared<ScriptedProvider>());
    return providers_.back();
  }

  // The returned tool holds a callback into the fixture and must not outlive it. Passing no
  // factory selects the standard sub-agent tools built from registry_.
  ParallelEditTool tool(ToolSetFactory tool_sets = nullptr) {
    if (!tool_sets) tool_sets = sub_agent_tool_factory(registry_);
    return ParallelEditTool(
        [this] {
          // Counts each request, including those beyond the list, which receive null. With two
          // providers and three files, the third sub-agent gets none and fails with "provider is
          // required". The same counter shows whether anything was started.
          const std::size_t next = handed_out_++;
          return next < providers_.size() ? providers_[next] : nullptr;
        },
        std::move(tool_sets), SensitivePaths(home_.path(), ".vintrel"), nullptr, clock_);
  }

  ToolResult run(ParallelEditTool& tool, std::string_view arguments) {
    ToolContext context;
    context.working_dir = project_.path();
    context.cancel = cancel_;
    context.progress = kernel::ProgressSink{
        std::make_shared<const kernel::ProgressSink::Callback>([this](std::string_view line) {
          // Sub-agents run side by side and may report at the same moment.
          std::lock_guard guard(mutex_);
          progress_.emplace_back(line);
        }),
        nullptr};
    return tool.execute(arguments, context);
  }

  std::vector<std::string> progress() {
    std::lock_guard guard(mutex_);
    return progress_;
  }

  TempDir project_;
  TempDir bin_;
  TempDir home_;
  // Must stay below bin_, because members are initialised in the order they are declared. PATH has
  // to be set beforehand, as its old value is appended so that sh and sleep can still be found.
  ScopedEnv path_{"PATH", bin_.path().string() + ":" + std::getenv("PATH")};
  // Shared with the tool, so that a test can move the time the tool sees.
  std::shared_ptr<WatchedClock> clock_ = std::make_shared<WatchedClock>();
  CancellationToken cancel_;
  kernel::ToolRegistry registry_;
  std::vector<std::shared_ptr<ScriptedProvider>> providers_;
  std::atomic<std::size_t> handed_out_ = 0;
  std::mutex mutex_;
  std::vector<std::string> progress_;
};

TEST_F(ParallelEditTest, BadArgumentsStartNothing) {
  // All thirteen entries are the same valid edit, so the number of files is the one thing left to
  // object to.
  const std::vector<std::pair<std::string, std::string>> thirteen(13, {"a.txt", "edit"});
  struct Case {
    std::string_view name;
    std::string arguments;
    std::string expected;
  };
  // The blank path case has two bad entries, at positions 1 and 2, and the message names files[1]:
  // checking stops at the first fault and counts from zero. A path of spaces is treated as empty,
  // and so is an instruction made of a space and a line break.
  const Case cases[] = {
      {"no files", "{}",
       "missing field `files` at $ (parallel_edit_files arguments must be {\"files\": "
       "[{\"path\": \"…\", \"instruction\": \"…\"}, …], \"contract\": \"…\"?})"},
      {"an element without instruction", R"({"files":[{"path":"a"}]})",
       "missing field `instruction` at $.files[0] (parallel_edit_files arguments must be "
       "{\"files\": [{\"path\": \"…\", \"instruction\": \"…\"}, …], \"contract\": \"…\"?})"},
      {"one file", files_args({{"a.txt", "edit"}}),
       "parallel_edit_files requires at least 2 files. For a single file, call edit_file "
       "directly."},
      {"thirteen files", files_args(thirteen),
       "parallel_edit_files capped at 12 files; you sent 13. Split into smaller batches or run "
       "sequentially."},
      {"a blank path", files_args({{"a.txt", "edit"}, {"  ", "edit"}, {"", ""}}),
       "files[1].path is empty"},
      {"a blank instruction", files_args({{"a.txt", "edit"}, {"b.txt", " \n"}}),
       "files[1].instruction is empty. Each file needs a concrete edit description; a sub-agent "
       "with no instruction will either fake an edit or burn its budget."},
  };
  ParallelEditTool parallel = tool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = run(parallel, c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, c.expected);
  }
  // No provider was requested and no progress line was sent, so the refusal came before any
  // sub-agent was set up.
  EXPECT_EQ(handed_out_, 0u);
  EXPECT_TRUE(progress().empty());
}

TEST_F(ParallelEditTest, TwoSubAgentsEditTheirFilesAndTheBuildVerdictFollows) {
  project_.write("a.txt", "A1\n");
  project_.write("b.txt", "B1\n");
  // A successful build whose output happens to say "Errors".
  fake_npm("echo \"building in $(pwd)\"; echo '0 Errors'");
  // Each sub-agent needs two replies. The first asks for a tool, and once the result has been sent
  // back the second ends the run with text.
  sub_agent()->push(ScriptedReply::events(
      {call("w1", "write_file", {{"file_path", "a.txt"}, {"content", "A2\n"}}),
       StreamEvent::Done{}}));
  // The summary takes the first line of the closing text and trims it: "  wrote a.txt  " becomes
  // "wrote a.txt", and the second line is left out.
  providers_[0]->push(ScriptedReply::events(
      {StreamEvent::TextDelta{"  wrote a.txt  \nand nothing else"}, StreamEvent::Done{}}));
  sub_agent()->push(ScriptedReply::events(
      {call("e1", "edit_file",
            {{"file_path", "b.txt"}, {"old_string", "B1"}, {"new_string", "B2"}}),
       StreamEvent::Done{}}));
  // Its first line is blank: the summary falls back to "(edited)".
  providers_[1]->push(
      ScriptedReply::events({StreamEvent::TextDelta{"\n\nDone."}, StreamEvent::Done{}}));

  ParallelEditTool parallel = tool();
  const ToolResult result =
      run(parallel, files_args({{"a.txt", "make it A2"}, {"b.txt", "make it B2"}}, " fn x() \n"));

  // The number before T counts tool calls, one for each sub-agent here. The build line says passed
  // although the output contains "Errors", because the exit status decides.
  EXPECT_EQ(result.output, "Sub-agents: 2 ok, 0 fail (of 2)\n"
                           "  ✓ a.txt (1T) — wrote a.txt\n"
                           "  ✓ b.txt (1T) — (edited)\n"
                           "\n✓ Build verification passed.\n");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(read_text(project_.path() / "a.txt"), "A2\n");
  EXPECT_EQ(read_text(project_.path() / "b.txt"), "B2\n");

  // Each sub-agent sees its own file, its instruction and the trimmed contract.
  const auto first = providers_[0]->requests();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first[0].messages.size(), 2u);
  EXPECT_TRUE(first[0].messages[0].text.starts_with("You are a focused file editor"));
  EXPECT_EQ(first[0].messages[1].text,
            "File to edit: a.txt\n\nInstruction:\nmake it A2\n\nCross-file contract (honor "
            "exactly):\nfn x()\n\nEdit ONLY this file using your tools, then stop.");

  const std::vector<std::string> lines = progress();
  // One heading, plus a start and an end line for each of the two files.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "并行编辑 2 个文件(子代理)");
  // The two sub-agents may interleave in any way, so the test fixes just the order within each
  // file. A line that is absent is found at position 5, the size of the list, which is what the
  // second check rules out.
  for (const std::string path : {"a.txt", "b.txt"}) {
    const auto at = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("↻ " + path), at("✓ " + path)) << path;
    EXPECT_LT(at("✓ " + path), 5) << path;
  }
}

TEST_F(ParallelEditTest, ASubAgentCanReadButWriteOnlyItsAssignedFile) {
  project_.write("a.txt", "A1\n");
  project_.write("b.txt", "B1\n");
  project_.write("notes.txt", "shared notes\n");
  // Offered besides the file tools: a tool that only reads, and one that could write anywhere.
  auto grep =
      std::make_shared<ControlledTool>(ControlledTool::Options{.name = "grep", .read_only = true});
  // This tool is not marked read-only and is no file editor, so it must be withheld from the model
  // even though the factory offers it.
  auto shell = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "bash"});
  registry_.register_tool(grep);
  registry_.register_tool(shell);
  // Takes a copy of the registry, so both extra tools have to be registered before this line.
  ToolSetFactory offered = [registry = registry_] {
    return registry.mount({"read_file", "write_file", "edit_file", "grep", "bash"});
  };

  // Four calls in a single reply: a read of another file, a write to the other sub-agent's file, a
  // write outside the project, and the permitted write. The refusals must not stop the last call
  // from running.
  sub_agent()->push(ScriptedReply::events(
      {call("r1", "read_file", {{"file_path", "notes.txt"}}),
       call("w1", "write_file", {{"file_path", "b.txt"}, {"content", "clobbered\n"}}),
       call("w2", "write_file", {{"file_path", "../outside.txt"}, {"content", "x\n"}}),
       call("w3", "write_file", {{"file_path", "a.txt"}, {"content", "A2\n"}}),
       StreamEvent::Done{}}));
  providers_[0]->push(ScriptedReply::events({StreamEvent::TextDelta{"done"}, StreamEvent::Done{}}));
  sub_agent()->push(
      ScriptedReply::events({StreamEvent::TextDelta{"nothing to do"}, StreamEvent::Done{}}));

  ParallelEditTool parallel = tool(offered);
  const ToolResult result =
      run(parallel, files_args({{"a.txt", "make it A2"}, {"b.txt", "leave it"}}));

  EXPECT_EQ(read_text(project_.path() / "a.txt"), "A2\n");
  EXPECT_EQ(read_text(project_.path() / "b.txt"), "B1\n");
  EXPECT_FALSE(fs::exists(project_.path().parent_path() / "outside.txt"));
  // The count is 4T, so calls that were refused are included, and a sub-agent with refused writes
  // can still finish as ok.
  EXPECT_TRUE(result.output.starts_with("Sub-agents: 2 ok, 0 fail (of 2)\n  ✓ a.txt (4T) — done\n"))
      << result.output;

  // The model saw the read-only tools and the two file writers, and nothing else.
  const auto requests = providers_[0]->requests();
  // The first request shows which tools were offered, and the second carries the results of the
  // four calls.
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> offered_names;
  for (const kernel::ToolDef& def : requests[0].tools) offered_names.push_back(def.name);
  // The names come back in alphabetical order rather than in the order they were mounted, and
  // `bash` is gone.
  EXPECT_EQ(offered_names,
            (std::vector<std::string>{"edit_file", "grep", "read_file", "write_file"}));
  std::vector<std::pair<std::string, bool>> results;
  // Tool messages appear in the order of the calls, so results[0] to results[3] match r1, w1, w2
  // and w3.
  for (const kernel::Message& message : requests[1].messages) {
    if (message.role == kernel::Role::Tool) results.emplace_back(message.text, message.is_error);
  }
  ASSERT_EQ(results.size(), 4u);
  EXPECT_FALSE(results[0].second);
  EXPECT_NE(results[0].first.find("shared notes"), std::string::npos);
  // A denial by the gate reaches the model as an error result with "blocked: " in front of the
  // gate's own message.
  EXPECT_EQ(results[1], (std::pair<std::string, bool>{
                            "blocked: this sub-agent may write only its assigned file a.txt, not "
                            "b.txt. The file was NOT modified.",
                            true}));
  EXPECT_TRUE(results[2].second);
  EXPECT_TRUE(results[2].first.starts_with("blocked: "));
  EXPECT_FALSE(results[3].second);
}

TEST_F(ParallelEditTest, AFailedSubAgentIsReportedUnderItsPathAndTheOthersKeepTheirEdits) {
  project_.write("a.txt", "A1\n");
  // A failing build: only its first 15 lines are shown.
  fake_npm("i=1; while [ $i -le 40 ]; do echo \"error $i\"; i=$((i+1)); done; exit 2");
  // The edit made by this sub-agent must remain on disk although both others fail. Nothing is
  // rolled back.
  sub_agent()->push(ScriptedReply::events(
      {call("w1", "write_file", {{"file_path", "a.txt"}, {"content", "A2\n"}}),
       StreamEvent::Done{}}));
  providers_[0]->push(ScriptedReply::events({StreamEvent::TextDelta{"ok"}, StreamEvent::Done{}}));
  sub_agent()->push(ScriptedReply::fail(
      {.message = "HTTP 400: \"bad\" request", .http_status = 400, .retryable = false}));
  // The third file gets no provider at all: its sub-agent cannot be built.

  ParallelEditTool parallel = tool();
  // Three files for two providers: c.txt is the one left without.
  const ToolResult result =
      run(parallel, files_args({{"a.txt", "make it A2"}, {"b.txt", "edit"}, {"c.txt", "edit"}}));

  std::string errors;
  // Builds the lines "error 1" to "error 15" with breaks between them and none at the end. The
  // script prints 40, so the other 25 must be dropped.
  for (int i = 1; i <= 15; ++i) errors += (i > 1 ? "\n" : "") + ("error " + std::to_string(i));
  // Reasons are printed as quoted strings with inner quotes escaped. A failed sub-agent without
  // closing text leaves nothing after the dash, and its reason follows on a line of its own.
  EXPECT_EQ(result.output, "Sub-agents: 1 ok, 2 fail (of 3)\n"
                           "  ✓ a.txt (1T) — ok\n"
                           "  ✗ b.txt (0T) — \n"
                           "      reason: \"HTTP 400: \\\"bad\\\" request\"\n"
                           "  ✗ c.txt (0T) — \n"
                           "      reason: \"provider is required\"\n"
                           "\n⚠ BUILD ERRORS after merge:\n" +
                               errors + "\nFix these before proceeding.\n");
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(read_text(project_.path() / "a.txt"), "A2\n");
  const std::vector<std::string> lines = progress();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "✗ b.txt"), lines.end());
}

TEST_F(ParallelEditTest, AHangingBuildCheckIsKilledAtItsLimitWithNothingLeft) {
  GroupReaper reaper;
  const std::string fifo = (project_.path() / "pid").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The fake npm starts a background child and then hangs, so there is more than one process to
  // clean up. It writes its pid after the child has been started.
  fake_npm("sleep 1000 & echo $$ > '" + fifo + "'; sleep 1000");
  for (int i = 0; i < 2; ++i) {
    // Neither sub-agent edits anything, yet the build check still runs afterwards.
    sub_agent()->push(ScriptedReply::events({StreamEvent::TextDelta{"ok"}, StreamEvent::Done{}}));
  }

  ParallelEditTool parallel = tool();
  std::optional<ToolResult> result;
  // The call blocks until the clock is advanced, so it needs its own thread while the test moves
  // the time.
  std::jthread runner([&] {
    result = run(parallel, files_args({{"a.txt", "edit"}, {"b.txt", "edit"}}));
  });
  const int pid = std::atoi(read_fifo_line(fifo).c_str());
  ASSERT_GT(pid, 0);
  // The pid belongs to the npm script, which need not lead its group, so the group is looked up.
  // This has to happen while the process is still alive.
  const int pgid = ::getpgid(pid);
  ASSERT_GT(pgid, 0);
  // The sub-agents are done; what waits now is the build check, until its limit.
  ASSERT_TRUE(clock_->wait_for_pending(1));
  clock_->advance(kBuildCheckTimeLimit);
  // The result is written by the other thread and may be read only after the join.
  runner.join();

  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_error);
  EXPECT_TRUE(result->output.ends_with(
      "\n⚠ Build check `npm run build 2>&1` did not finish within 300 s and was stopped.\n"))
      << result->output;
  GroupReaper::reap(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(ParallelEditTest, TheApprovalRequestNamesTheBuildCheck) {
  project_.write("Cargo.toml", "[package]\n");
  auto working_dir = std::make_shared<kernel::SharedWorkingDir>(project_.path());
  struct Case {
    std::string_view name;
    std::shared_ptr<const kernel::SharedWorkingDir> working_dir;
    std::optional<std::string> reason;
    std::string scope;
  };
  const std::string dir = project_.path().string();
  // With a known directory the request quotes the exact command and place. A known directory
  // without a marker gives no reason, while an unknown one lists the commands that might run.
  const Case cases[] = {
      {"a project with a check", working_dir,
       "After the edits, this call runs the build check `cargo check 2>&1` with sh -c in " + dir +
           ".",
       "cargo check 2>&1 in " + dir},
      {"no project", std::make_shared<kernel::SharedWorkingDir>(home_.path()), std::nullopt, ""},
      {"no working directory known", nullptr,
       "After the edits, this call runs the project's build check with sh -c, if it has one: npm "
       "run build, cargo check, mvn compile -q or go build ./...",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider factory returns null because the tool is not executed here. It is asked just
    // for its risk, its scope and its reason.
    const ParallelEditTool parallel([] { return nullptr; }, sub_agent_tool_factory(registry_),
                                    SensitivePaths(home_.path(), ".vintrel"), c.working_dir,
                                    clock_);
    // The call counts as risky in all three cases, including the project that has no build check.
    EXPECT_TRUE(parallel.risk("{}"));
    EXPECT_EQ(parallel.always_grant_scope("{}"), c.scope);

    ScriptedRequester host;
    host.push(Json{{"decision", "deny"}});
    // A new in-memory middleware for each case, so that no earlier decision can answer for the
    // user.
    ApprovalMiddleware approvals = ApprovalMiddleware::in_memory();
    kernel::ToolCall request{"c1", "parallel_edit_files", "{}"};
    EXPECT_EQ(approvals.before(request, parallel, host.requests()),
              kernel::BeforeOutcome::deny("denied by approval policy: parallel_edit_files"));
    ASSERT_EQ(host.asked().size(), 1u);
    const Json payload = *host.asked()[0].payload;
    // Without a reason the key is left out of the payload altogether.
    if (c.reason) {
      EXPECT_EQ(payload["reason"], *c.reason);
    } else {
      EXPECT_FALSE(payload.contains("reason"));
    }
  }
}

}  // namespace
}  // namespace vintrel::tools
