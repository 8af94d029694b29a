/*
 * Checks how a user's command hook is detected from outside, by two middlewares placed on either
 * side of it. HookAuditPre and HookAuditPost share one HookAuditState: what the first notes about
 * a call is compared with what the second sees, and the difference names the decision. A decision
 * becomes a row in hook_audit, and an outright allow or an approved question is also sent to the
 * event sink. The order of the before and after calls is therefore part of what is tested.
 */
#include "app/kernel_host/telemetry/hook_audit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/conversation.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scripted_requester.h"

namespace kelvane::hook_audit {
namespace {

using vintrel::json::Json;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolResult;

// Ordering by id gives the rows in the order they were written. The fixed clock gives them the
// same ts, which could not order them.
constexpr sqlite::Sql kHookRows =
    "SELECT session_id || '|' || call_id || '|' || COALESCE(tool, 'NULL') || '|' || decision || "
    "'|' || ts FROM hook_audit ORDER BY id";

// What the user's command hook does between the two audit middlewares.
enum class Hook { None, Deny, AllowOutright, RewriteArgs, RewriteOutput, RewriteSameLength };

struct Emitted {
  std::string name;
  Json payload;
};

class HookAuditTest : public telemetry::TelemetryTest {
 protected:
  // One call through pre, the command hook, post, the tool and back, as the engine runs them.
  void run(std::string_view call_id, Hook hook) {
    // No answers are scripted, as the audit itself has nothing to ask.
    kelvane::testing::ScriptedRequester host(std::vector<Json>{});
    kelvane::testing::ControlledTool tool({.name = "bash"});
    ToolCall call{std::string(call_id), "bash", R"({"command":"ls"})"};
    // The pre middleware has to see the call before the hook touches it, or a rewrite of the
    // arguments would leave nothing to compare.
    EXPECT_TRUE(pre_.before(call, tool, host.requests()).asks_next());
    ToolResult result{.call_id = std::string(call_id), .output = "a.txt\n"};
    // A denying hook ends the chain: the post middleware's before is skipped and an error result
    // takes the place of the tool's output.
    if (hook == Hook::Deny) {
      result = {.call_id = std::string(call_id), .output = "blocked: hook", .is_error = true};
    } else if (hook != Hook::AllowOutright) {
      // An outright allow skips this branch, so the post middleware does not see the call on the
      // way in, yet the result is a success. That pair marks it off from a denial.
      if (hook == Hook::RewriteArgs) call.arguments = R"({"command":"ls -a"})";
      EXPECT_TRUE(post_.before(call, tool, host.requests()).asks_next());
    }
    (void)pre_.after(result, &tool);
    // Results travel back in this order: pre's after sees the tool's own output, then the hook
    // changes it, then post's after sees the changed text.
    if (hook == Hook::RewriteOutput) result.output = "(output hidden by hook)";
    // Both outputs are six characters long, so this rewrite does not change the length. No row is
    // expected for it.
    if (hook == Hook::RewriteSameLength) result.output = "b.txt\n";
    (void)post_.after(result, &tool);
  }

  std::vector<std::string> rows() {
    sqlite::Connection db = raw();
    return texts(db, kHookRows);
  }

  std::vector<Emitted> emitted_;
  std::vector<std::string> approved_calls_;
  std::shared_ptr<HookAuditState> state_ = std::make_shared<HookAuditState>(
      "s1",
      [this](std::string_view name, Json payload) {
        emitted_.push_back({std::string(name), std::move(payload)});
      },
      [this](std::string_view session, std::string_view call) {
        // Both the session and the call must match. A yes turns what would be force_allow into
        // ask_approved.
        return session == "s1" && std::find(approved_calls_.begin(), approved_calls_.end(), call) !=
                                      approved_calls_.end();
      },
      clock_);
  // Both take the same state. With separate states, post would have no snapshot to compare with.
  HookAuditPre pre_{state_};
  HookAuditPost post_{state_};
};

TEST_F(HookAuditTest, EachHookDecisionIsRecordedOnce) {
  // c-allow and c-ask go through the same hook behaviour and differ only in this list.
  approved_calls_ = {"c-ask"};
  run("c-none", Hook::None);
  run("c-deny", Hook::Deny);
  run("c-allow", Hook::AllowOutright);
  run("c-ask", Hook::AllowOutright);
  run("c-args", Hook::RewriteArgs);
  run("c-out", Hook::RewriteOutput);
  run("c-same", Hook::RewriteSameLength);
  const std::string at = std::to_string(kNowMs);
  // Seven calls give five rows: c-none and c-same leave no trace.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "s1|c-deny|bash|block|" + at,
                        "s1|c-allow|bash|force_allow|" + at,
                        "s1|c-ask|bash|ask_approved|" + at,
                        "s1|c-args|bash|mutate|" + at,
                        "s1|c-out|bash|post_rewrite|" + at,
                    }));
  // Of the five recorded decisions, block, mutate and post_rewrite send no event.
  ASSERT_EQ(emitted_.size(), 2U);
  EXPECT_EQ(emitted_[0].name, "agent-hook-decision");
  EXPECT_EQ(emitted_[0].payload,
            (Json{{"call_id", "c-allow"}, {"decision", "force_allow"}, {"tool_name", "bash"}}));
  EXPECT_EQ(emitted_[1].payload,
            (Json{{"call_id", "c-ask"}, {"decision", "ask_approved"}, {"tool_name", "bash"}}));
}

TEST_F(HookAuditTest, ATurnStartDropsPendingSnapshots) {
  kelvane::testing::ScriptedRequester host(std::vector<Json>{});
  kelvane::testing::ControlledTool tool({.name = "bash"});
  ToolCall call{"c1", "bash", "{}"};
  // Leaves a snapshot waiting, as a turn that breaks off in the middle of a call would.
  EXPECT_TRUE(pre_.before(call, tool, host.requests()).asks_next());
  HookAuditTurnGuard guard(state_);
  vintrel::kernel::Conversation conversation;
  // Drops the waiting snapshot. The late result for c1 that follows then has nothing to be
  // compared with and writes no row.
  guard.turn_start(conversation);
  ToolResult result{.call_id = "c1", .output = "x"};
  (void)post_.after(result, &tool);
  run("c2", Hook::Deny);  // a later call is audited as usual
  EXPECT_EQ(rows(), (std::vector<std::string>{"s1|c2|bash|block|" + std::to_string(kNowMs)}));
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(HookAuditTest, WithoutASinkTheRowIsStillWritten) {
  // An empty sink must be tolerated, not called. The approval check says no, so the decision comes
  // out as force_allow.
  auto state = std::make_shared<HookAuditState>(
      "s2", EventSink{}, [](std::string_view, std::string_view) { return false; }, clock_);
  HookAuditPre pre(state);
  HookAuditPost post(state);
  kelvane::testing::ScriptedRequester host(std::vector<Json>{});
  kelvane::testing::ControlledTool tool({.name = "write_file"});
  ToolCall call{"c9", "write_file", "{}"};
  EXPECT_TRUE(pre.before(call, tool, host.requests()).asks_next());
  // The post middleware's before was not called for c9, the same path as an outright allow.
  ToolResult result{.call_id = "c9", .output = "ok"};
  (void)pre.after(result, &tool);
  (void)post.after(result, &tool);
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"s2|c9|write_file|force_allow|" + std::to_string(kNowMs)}));
}

}  // namespace
}  // namespace kelvane::hook_audit
