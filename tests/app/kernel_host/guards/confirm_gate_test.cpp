/*
 * Checks which tool calls the confirm gate asks the user about, how the reply becomes an outcome,
 * and how the gate shares the work with the delete guard. Most tests go through check(), which
 * builds a new gate, feeds it scripted replies and reports the outcome with the number of requests
 * made. A call the gate has no question about is passed on to the next middleware rather than
 * allowed. The last two tests drive before() directly, because they need one gate across two calls
 * or a chain of two middlewares.
 */
#include "app/kernel_host/guards/confirm_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/guards/delete_guard.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/toolkit/json.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/guard_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_requester.h"

namespace kelvane::confirm_gate {
namespace {

using vintrel::json::Json;
using vintrel::kernel::BeforeOutcome;
using vintrel::kernel::ToolCall;

constexpr auto answer = kelvane::testing::approval_answer;
constexpr auto command = kelvane::testing::bash_arguments;

struct Checked {
  BeforeOutcome outcome;
  std::size_t asked = 0;
};

// An omitted reply means "allow"; std::nullopt leaves the script empty, which stands for a request
// whose answer is lost.
Checked check(const ConfirmModeShared& confirm, std::string_view tool, std::string_view arguments,
              std::optional<Json> reply = answer("allow")) {
  std::vector<Json> answers;
  if (reply) answers.push_back(*reply);
  // A new gate for every check, so a result cannot depend on an earlier call; the on/off flag is
  // what the caller shares with it.
  ConfirmEditsGate gate(confirm);
  auto checked = kelvane::testing::check_call(gate, tool, arguments, std::move(answers));
  return Checked{std::move(checked.outcome), checked.asked.size()};
}

TEST(ConfirmEditsGateTest, CallsThatMayChangeSomethingAreAskedAbout) {
  struct Case {
    std::string_view tool;
    std::string arguments;
    bool asks;
  };
  // Tools are asked about unless they are known to be harmless, so a name such as some_new_tool
  // asks. A shell command passes when its program, found behind sudo, quotes, a directory or
  // capitals, is a plain reader and the line has no redirection, pipe, substitution or &: "ls -la"
  // passes, "ls > out.txt" asks.
  const Case cases[] = {
      {"read_file", R"({"file_path":"a.txt"})", false},
      {"grep", R"({"pattern":"x"})", false},
      {"list_symbols", "{}", false},
      {"use_skill", "{}", false},
      {"todowrite", "{}", false},
      {"request_user_input", "{}", false},
      {"edit_file", R"({"file_path":"a.txt"})", true},
      {"web_fetch", R"({"url":"https://example.com"})", true},
      {"dev_server", R"({"action":"start"})", true},
      {"memory", "{}", true},
      {"install_skill", "{}", true},
      {"mcp__files__write", "{}", true},
      {"some_new_tool", "{}", true},
      {"bash", command("ls -la"), false},
      {"bash", command("CAT notes.txt"), false},
      {"bash", command("sudo '/usr/bin/grep' -r x ."), false},
      {"bash", command("ls > out.txt"), true},
      {"bash", command("cat a | wc -l"), true},
      {"bash", command("echo $(date)"), true},
      {"bash", command("echo `date`"), true},
      {"bash", command("ls & rm x"), true},
      {"bash", command("git status"), true},
      {"bash", command(""), true},
      {"bash", R"({"command":"ls")", true},  // unreadable: not plainly read-only
      {"bash", command("rm -rf /"), false},  // the delete guard asks instead
      {"bash", command("sudo rm -rf $HOME"), false},
      // The background shell reads like the foreground one.
      {"bash_start", command("tail -f server.log"), false},
      {"bash_start", command("npm test"), true},
      {"bash_start", command("rm -rf ~"), false},
  };
  const ConfirmModeShared confirm(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const Checked checked = check(confirm, c.tool, c.arguments);
    EXPECT_EQ(checked.asked, c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_TRUE(checked.outcome.is<BeforeOutcome::Allow>());
    } else {
      // No card here means "passed on", not "allowed": later middlewares still get to decide.
      EXPECT_TRUE(checked.outcome.asks_next());
    }
  }
}

TEST(ConfirmEditsGateTest, FlagIsReadAtEveryCall) {
  // set() is called on a const object and gate_copy is taken before the first change, so the
  // counts 0, 1, 0 show that copies share one flag.
  const ConfirmModeShared session(false);
  const ConfirmModeShared gate_copy = session;
  EXPECT_EQ(check(gate_copy, "edit_file", "{}").asked, 0u);
  session.set(true);
  EXPECT_EQ(check(gate_copy, "edit_file", "{}").asked, 1u);
  session.set(false);
  EXPECT_EQ(check(gate_copy, "write_file", "{}").asked, 0u);
}

TEST(ConfirmEditsGateTest, AnswersBecomeOutcomes) {
  struct Case {
    std::string_view name;
    std::optional<Json> reply;
    std::optional<std::string_view> denial;
  };
  // Approval needs an object whose decision is "allow" or "allow_always". Other replies count as a
  // refusal, while a lost one has its own denial text, though the request was still made.
  const Case cases[] = {
      {"allow", answer("allow"), std::nullopt},
      {"allow always", answer("allow_always"), std::nullopt},
      {"deny", answer("deny"), kConfirmRefusedByUser},
      {"no decision", Json::object(), kConfirmRefusedByUser},
      {"not an object", Json("allow"), kConfirmRefusedByUser},
      {"lost", std::nullopt, kConfirmNotDelivered},
  };
  const ConfirmModeShared confirm(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked checked = check(confirm, "edit_file", "{}", c.reply);
    EXPECT_EQ(checked.asked, 1u);
    if (c.denial) {
      EXPECT_EQ(checked.outcome.denial_reason(), *c.denial);
    } else {
      EXPECT_TRUE(checked.outcome.is<BeforeOutcome::Allow>());
    }
  }
}

// "allow_always" approves the current call only, and each approval is logged with its note.
TEST(ConfirmEditsGateTest, NothingIsRememberedBetweenCalls) {
  kelvane::testing::LogCapture logs;
  // The second answer is a denial: had the first approval been remembered, the identical second
  // call would be allowed and one request would be counted.
  kelvane::testing::ScriptedRequester host(
      std::vector<Json>{answer("allow_always"), answer("deny")});
  kelvane::testing::ControlledTool tool({.name = "edit_file"});
  ConfirmEditsGate gate(ConfirmModeShared(true));
  ToolCall first{"c1", "edit_file", R"({"file_path":"a.txt"})"};
  ToolCall second{"c2", "edit_file", R"({"file_path":"a.txt"})"};
  EXPECT_TRUE(gate.before(first, tool, host.requests()).is<BeforeOutcome::Allow>());
  EXPECT_EQ(gate.before(second, tool, host.requests()).denial_reason(), kConfirmRefusedByUser);
  EXPECT_EQ(host.asked().size(), 2u);
  EXPECT_EQ(logs.count("approved in confirm-before-change mode: call c1"), 1u);
}

// In confirm mode the gate and the delete guard share one card per call: a catastrophic delete
// is asked about by the guard alone, a plain deletion by the gate alone.
TEST(ConfirmEditsGateTest, GateAndDeleteGuardShowOneCardPerCall) {
  struct Case {
    std::string_view command;
  };
  const Case cases[] = {{"rm -rf /"}, {"rm notes.txt"}, {"bash_start:rm -rf ~"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string_view text = c.command;
    std::string tool_name = "bash";
    if (text.starts_with("bash_start:")) {
      tool_name = "bash_start";
      // 11 is the length of "bash_start:". Only the local view moves, so c.command keeps the full
      // text for the trace.
      text.remove_prefix(11);
    }
    // Two answers for one expected card: a second request would also be answered and then show up
    // in the count.
    kelvane::testing::ScriptedRequester host(std::vector<Json>{answer("allow"), answer("allow")});
    kelvane::testing::ControlledTool tool({.name = tool_name});
    // The gate comes first. It allows "rm notes.txt" and the loop ends before the guard; it passes
    // "rm -rf /" on, and the guard asks.
    const std::vector<std::shared_ptr<vintrel::kernel::ToolMiddleware>> chain{
        std::make_shared<ConfirmEditsGate>(ConfirmModeShared(true)),
        std::make_shared<delete_guard::DeleteApprovalGuard>(std::vector<std::filesystem::path>{},
                                                            std::filesystem::path()),
    };
    ToolCall call{"c1", tool_name, command(text)};
    // Starts as false so that a call which both middlewares pass on fails the test.
    bool allowed = false;
    for (const auto& middleware : chain) {
      const BeforeOutcome outcome = middleware->before(call, tool, host.requests());
      if (outcome.asks_next()) continue;
      allowed = outcome.is<BeforeOutcome::Allow>();
      break;
    }
    EXPECT_TRUE(allowed);
    EXPECT_EQ(host.asked().size(), 1u);
  }
}

}  // namespace
}  // namespace kelvane::confirm_gate
