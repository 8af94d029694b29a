// Real shell hooks: what they receive, what they answer, how exit status 2 reads, and a hook past
// its time-out, killed with everything it started.
#include "engine/capabilities/cc_hooks/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "engine/toolkit/json.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::cc_hooks {
namespace {

using kelvane::testing::GroupReaper;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Builds a hook with no matcher and no plugin folder. The event is fixed because these tests call
// the runner directly and choose hooks by hand.
HookConfig hook(std::string command, std::uint64_t timeout_ms = kDefaultTimeoutMs) {
  return HookConfig{std::move(command), std::nullopt, std::nullopt, timeout_ms,
                    HookEvent::PreToolUse};
}

// Each test gets its own HOME and project folder, so hooks do not see the real user's files there.
class HookRunnerTest : public ::testing::Test {
 protected:
  TempDir home_;
  // Declared after home_ because its initialiser uses that folder's path. Members are destroyed in
  // reverse order, so this one also goes before the folder does.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  TempDir project_;
};

// One script records all its inputs: standard input goes to a file in the working directory, the
// variables to standard output, and a word to standard error.
TEST_F(HookRunnerTest, PassesThePayloadDirectoryAndVariables) {
  // The adjacent raw strings join into a single command. Writing to $PWD makes the payload file
  // show the working directory as well.
  HookConfig config = hook(
      R"(cat > "$PWD/payload"; printf '%s|%s|%s|%s\n' "$VINTREL_PROJECT_DIR" "$CLAUDE_PROJECT_DIR" )"
      R"("$VINTREL_PLUGIN_ROOT" "$CLAUDE_PLUGIN_ROOT"; echo oops >&2; exit 3)");
  config.plugin_root = "/plugins/p";
  const std::string dir = project_.path().string();
  const auto run = run_command_hook(config, dir, R"({"a":1})", Clock::real());
  // A non-zero status is still a completed run; an empty result is kept for cases such as a
  // time-out.
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3);
  // Each folder is passed under two variable names, hence the doubled values. The final line feed
  // is kept, so trimming is left to whoever reads the answer.
  EXPECT_EQ(run->stdout, dir + "|" + dir + "|/plugins/p|/plugins/p\n");
  EXPECT_EQ(run->stderr, "oops\n");
  std::ifstream payload(project_.path() / "payload");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(payload), {}), R"({"a":1})");
}

TEST_F(HookRunnerTest, AHookThatIgnoresItsInputOrDiesBySignalStillRuns) {
  // The payload is 1,048,576 bytes, more than a pipe holds by default, and the hook exits without
  // reading it. Being unable to deliver all of it must not fail the run.
  const auto quiet = run_command_hook(hook("exit 0"), "", std::string(1 << 20, 'x'), Clock::real());
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->exit_code, 0);
  EXPECT_EQ(quiet->stdout, "");
  EXPECT_FALSE(read_decision(quiet->stdout));

  // The shell kills itself, so there is a run but no exit status. Callers have to treat the status
  // as optional.
  const auto killed = run_command_hook(hook("kill -9 $$"), "", "", Clock::real());
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code);
}

// A project folder that is gone does not stop the hook: it runs in the test's own working
// directory, while the variable still names the missing folder.
TEST_F(HookRunnerTest, AMissingProjectDirectoryLeavesTheWorkingDirectory) {
  const std::string missing = (project_.path() / "gone").string();
  const auto run =
      run_command_hook(hook("pwd; echo \"$VINTREL_PROJECT_DIR\""), missing, "", Clock::real());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout, std::filesystem::current_path().string() + "\n" + missing + "\n");
}

// The time-out runs on a manual clock, so the five seconds pass without real waiting. The order is
// start, learn the process id, wait for the runner to sleep, advance, join.
TEST_F(HookRunnerTest, ATimedOutHookIsKilledWithEverythingItStarted) {
  GroupReaper reaper;
  const std::string fifo = (project_.path() / "pid").string();
  // Opening a named pipe blocks until the other side opens it too, so reading the id also tells
  // the test that the shell is up.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ManualClock clock;
  // Starts out holding a value, so that finding it empty at the end shows the runner's answer was
  // stored.
  std::optional<HookRun> run{HookRun{}};
  std::jthread worker([&] {
    // The background sleep starts before the id is written, so there is a child to kill once the
    // id arrives. The shell's own id serves as the group id, which requires the runner to make the
    // hook a group leader.
    run = run_command_hook(hook("sleep 1000 & echo $$ > '" + fifo + "'; wait", 5000),
                           project_.path().string(), "{}", clock);
  });
  const int pgid = std::stoi(kelvane::testing::read_fifo_line(fifo));
  // Advancing before the runner sleeps on the clock could move time on before the time-out is
  // being waited for.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::milliseconds(5000));
  // The result is written by the worker, so it may be read only after the join.
  worker.join();
  EXPECT_FALSE(run);
  // A killed process stays in its group until it is reaped, so the check for the group has to come
  // after.
  reaper.reap(pgid);
  EXPECT_FALSE(kelvane::testing::group_exists(pgid));
}

// Earlier lines may be progress text. Only the last line with content counts, and there is no
// search further back: "done" after a JSON line gives no answer.
TEST(HookAnswer, TheLastNonBlankLineIsTheAnswer) {
  struct Case {
    std::string_view name;
    std::string_view stdout_text;
    std::optional<std::string_view> answer;  // compact JSON
  };
  const Case cases[] = {
      {"nothing", "", std::nullopt},
      {"only blank lines", "\n  \n\t\n", std::nullopt},
      {"progress then object", "working...\n{\"action\": \"allow\"}\n\n  \n",
       R"({"action":"allow"})"},
      {"crlf line ends", "x\r\n  {\"a\":1}  \r\n", R"({"a":1})"},
      {"text after json", "{\"action\":\"block\"}\ndone\n", std::nullopt},
      {"no final line feed", "{\"a\":2}", R"({"a":2})"},
      {"a number", "7\n", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = last_json_line(c.stdout_text);
    // Once both sides agree on having a value, the expected answer can be dereferenced below
    // without its own check.
    ASSERT_EQ(value.has_value(), c.answer.has_value());
    if (value) {
      EXPECT_EQ(json::dump(*value), *c.answer);
    }
  }
}

// Unknown keys are ignored and null reads as absent, but a known key of the wrong type makes the
// whole decision unreadable instead of dropping just that key.
TEST(HookAnswer, ReadsADecisionOrNothing) {
  // The pieces join into one line, as they must, because only the last line of the output is read.
  const auto full = read_decision(
      R"({"action":"modify","decision":null,"reason":"r","args":{"x":1},"extra":[1],)"
      R"("hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"no",)"
      R"("updatedInput":{"y":2},"updatedToolOutput":"out","additionalContext":"ctx"}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->action, "modify");
  EXPECT_FALSE(full->decision);
  EXPECT_EQ(full->reason, "r");
  // Objects are kept as compact JSON text, while a plain string such as "out" comes back without
  // quotes.
  EXPECT_EQ(full->args, R"({"x":1})");
  ASSERT_TRUE(full->hook_specific);
  EXPECT_EQ(full->hook_specific->permission_decision, "deny");
  EXPECT_EQ(full->hook_specific->permission_decision_reason, "no");
  EXPECT_EQ(full->hook_specific->updated_input, R"({"y":2})");
  EXPECT_EQ(full->hook_specific->updated_tool_output, "out");
  EXPECT_EQ(full->hook_specific->additional_context, "ctx");

  struct Case {
    std::string_view name;
    std::string_view stdout_text;
  };
  // A bare 3 is a valid last JSON line but not an object, so it gives no decision.
  const Case unreadable[] = {
      {"a number", "3"},
      {"a string", "\"allow\""},
      {"action of another type", R"({"action": 1})"},
      {"reason of another type", R"({"reason": ["x"]})"},
      {"specific output not an object", R"({"hookSpecificOutput": "allow"})"},
      {"permission decision of another type",
       R"({"hookSpecificOutput": {"permissionDecision": true}})"},
  };
  for (const Case& c : unreadable) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_decision(c.stdout_text));
  }
}

// Status 2 means a block only if the hook gives a reason. Standard output is preferred over
// standard error and trimmed, so "  not on main \n" reads as "not on main". Blank text, or text
// typical of a failed start such as "command not found", in either stream, gives no reason.
TEST(HookAnswer, ExitTwoBlocksUnlessTheHookItselfIsBroken) {
  struct Case {
    std::string_view stdout_text;
    std::string_view stderr_text;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {"  not on main \n", "ignored", "not on main"},
      {"", "  from stderr\n", "from stderr"},
      {" \n", "\n", std::nullopt},
      {"", "sh: 1: checker: command not found", std::nullopt},
      {"", "python3: can't open file 'x.py'", std::nullopt},
      {"ModuleNotFoundError: No module named 'yaml'", "", std::nullopt},
      {"", "ImportError: x", std::nullopt},
      {"", "/bin/x: cannot execute binary file", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stdout_text) + "/" + std::string(c.stderr_text));
    const auto reason = deliberate_block_reason(c.stdout_text, c.stderr_text);
    EXPECT_EQ(reason.has_value(), c.reason.has_value());
    if (reason && c.reason) {
      EXPECT_EQ(*reason, *c.reason);
    }
  }
}

TEST_F(HookRunnerTest, ExitTwoFromARealHookCarriesItsText) {
  const auto run =
      run_command_hook(hook("echo 'blocked: tests first' >&2; exit 2"), "", "{}", Clock::real());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 2);
  EXPECT_FALSE(read_decision(run->stdout));
  EXPECT_EQ(deliberate_block_reason(run->stdout, run->stderr), "blocked: tests first");
  // The outer shell still ends with 2 after the inner one fails, so only the error text separates
  // this from a deliberate block.
  const auto broken =
      run_command_hook(hook("bash -c no-such-checker-program; exit 2"), "", "{}", Clock::real());
  ASSERT_TRUE(broken);
  EXPECT_FALSE(deliberate_block_reason(broken->stdout, broken->stderr));
}

// The order from weakest to strongest is Continue, Allow, Ask, Deny. In a tie the later reason
// replaces the earlier, so two denials end with "second".
TEST(HookOutcome, TheStrongerOutcomeIsKeptAndTheLaterWinsATie) {
  using Kind = PreToolOutcome::Kind;
  struct Case {
    PreToolOutcome so_far;
    PreToolOutcome next;
    PreToolOutcome kept;
  };
  const Case cases[] = {
      {{Kind::Continue, ""}, {Kind::Allow, "ok"}, {Kind::Allow, "ok"}},
      {{Kind::Allow, "ok"}, {Kind::Continue, ""}, {Kind::Allow, "ok"}},
      {{Kind::Deny, "no"}, {Kind::Allow, "ok"}, {Kind::Deny, "no"}},
      {{Kind::Ask, "?"}, {Kind::Deny, "no"}, {Kind::Deny, "no"}},
      {{Kind::Deny, "first"}, {Kind::Deny, "second"}, {Kind::Deny, "second"}},
      {{Kind::Ask, "a"}, {Kind::Allow, "b"}, {Kind::Ask, "a"}},
  };
  for (const Case& c : cases) {
    // Packs both kinds into one number for the trace, the kept one in the tens and the new one in
    // the units.
    SCOPED_TRACE(static_cast<int>(c.so_far.kind) * 10 + static_cast<int>(c.next.kind));
    EXPECT_EQ(stronger(c.so_far, c.next), c.kept);
  }
}

}  // namespace
}  // namespace vintrel::cc_hooks
