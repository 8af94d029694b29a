/*
 * Runs the plan mode gate and its reminder hook against a shared `PlanModeShared` switch. While
 * the switch is on, the gate lets listed tools go on to the next guard and refuses the others with
 * texts that are compared word for word. The hook works on outgoing requests instead and appends a
 * reminder message to them. Both follow later `set` calls without being rebuilt.
 */
#include "app/kernel_host/guards/plan_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/reminder.h"
#include "engine/kernel/message.h"
#include "tests/support/guard_calls.h"

namespace kelvane::plan_mode {
namespace {

using vintrel::kernel::Message;
using vintrel::kernel::RoundContext;

// Gives the refusal text, or nothing when the gate passes the call on. Along the way it checks
// that nothing was asked, that the arguments came through unchanged, and that a call without a
// refusal was left to the next guard rather than approved here.
std::optional<std::string> refusal(PlanModeGate& gate, std::string_view tool) {
  const auto checked = kelvane::testing::check_call(gate, tool, R"({"path":"a.txt"})");
  EXPECT_TRUE(checked.asked.empty());
  EXPECT_EQ(checked.arguments_after, R"({"path":"a.txt"})");
  const auto reason = checked.outcome.denial_reason();
  if (!reason) {
    EXPECT_TRUE(checked.outcome.asks_next());
    return std::nullopt;
  }
  return std::string(*reason);
}

TEST(PlanModeGateTest, InPlanModeOnlyTheReadOnlyToolsRun) {
  PlanModeShared plan(true);
  PlanModeGate gate(plan);
  struct Case {
    std::string_view tool;
    std::optional<std::string_view> refused_with;
  };
  // Names match whatever their case and outer white space, and the refusal quotes the normalised
  // form: `Edit_File ` comes back as `edit_file`. `bash`, `diagnostics` and MCP names have texts
  // of their own, while `bash_start` gets the same general text as the write tools.
  const Case cases[] = {
      {"read_file", std::nullopt},
      {"READ_FILE ", std::nullopt},
      {" Grep\t", std::nullopt},
      {"todowrite", std::nullopt},
      {"request_user_input", std::nullopt},
      {"fetch_output", std::nullopt},
      {"web_fetch", std::nullopt},
      {"write_file",
       "计划模式：`write_file` 会修改工作区或在本机启动进程，已拦下。可用只读工具继续调研，"
       "给出方案后由用户点「开始执行」切档实施。"},
      {"Edit_File ",
       "计划模式：`edit_file` 会修改工作区或在本机启动进程，已拦下。可用只读工具继续调研，"
       "给出方案后由用户点「开始执行」切档实施。"},
      {"bash", "计划模式：shell 不可用。可用 read_file/grep/glob/list_symbols "
               "探索代码，给出方案后由用户点「开始执行」切档实施。"},
      {"BASH", kPlanDeniedBash},
      {"diagnostics",
       "计划模式：`diagnostics` 会启动语言服务器，已拦下。可用 list_symbols/find_references "
       "做静态分析，给出方案后由用户点「开始执行」切档实施。"},
      {"mcp__github__create_issue",
       "计划模式：MCP 工具 `mcp__github__create_issue` 不可用。可用 read_file/grep/glob/"
       "list_symbols 探索代码、web_search 查资料，给出方案后由用户点「开始执行」切档实施。"},
      {"bash_start",
       "计划模式：`bash_start` 会修改工作区或在本机启动进程，已拦下。可用只读工具继续调研，"
       "给出方案后由用户点「开始执行」切档实施。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto reason = refusal(gate, c.tool);
    if (!c.refused_with) {
      EXPECT_EQ(reason, std::nullopt);
    } else {
      EXPECT_EQ(reason, std::string(*c.refused_with));
    }
  }
  // A tool added to or taken from the allow list fails here until this number is changed too.
  EXPECT_EQ(std::size(kPlanAllowedTools), 21U);
}

TEST(PlanModeGateTest, LeavingPlanModeTakesEffectAtTheNextCall) {
  PlanModeShared plan(false);
  PlanModeGate gate(plan);
  EXPECT_EQ(refusal(gate, "write_file"), std::nullopt);
  // The gate already exists at this point, so the refusal below shows that it reads the switch at
  // the call and not at construction.
  plan.set(true);
  EXPECT_TRUE(refusal(gate, "write_file").has_value());
  plan.set(false);
  EXPECT_EQ(refusal(gate, "write_file"), std::nullopt);
}

TEST(PlanModeReminderHookTest, EveryRequestInPlanModeEndsWithTheReminder) {
  PlanModeShared plan(true);
  PlanModeReminderHook hook(plan);
  // `size()` counts bytes, so even a small edit of the reminder text has to be matched here.
  EXPECT_EQ(kPlanModeReminder.size(), 349U);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The list is built anew in each round. Two messages go in and three come out both times, so
    // the reminder belongs to every request and not just to the first one.
    std::vector<Message> outgoing{Message::system("sys"), Message::user("plan the change")};
    hook.pre_request(outgoing, RoundContext{});
    ASSERT_EQ(outgoing.size(), 3U);
    EXPECT_EQ(outgoing.back(),
              vintrel::capabilities::reminder::synthetic_system_reminder(kPlanModeReminder));
    EXPECT_EQ(outgoing.back().text,
              "<system-reminder>\n" + std::string(kPlanModeReminder) + "\n</system-reminder>");
  }
  plan.set(false);
  std::vector<Message> outgoing{Message::user("build it")};
  hook.pre_request(outgoing, RoundContext{});
  EXPECT_EQ(outgoing.size(), 1U);
}

}  // namespace
}  // namespace kelvane::plan_mode
