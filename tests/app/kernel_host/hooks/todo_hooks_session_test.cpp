// The todo hooks in a running agent: turns through the engine's turn loop with a scripted model
// and the real todowrite tool, checking the reminders each request carried, the forced tool choice
// and the continuation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/hooks/todo_hooks.h"
#include "engine/capabilities/reminder.h"
#include "engine/capabilities/tools/todowrite.h"
#include "engine/kernel/chat_options.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/message.h"
#include "tests/engine/kernel/agent/session_harness.h"

namespace kelvane::todo_hooks {
namespace {

using vintrel::capabilities::reminder::is_runtime_reminder;
using vintrel::capabilities::reminder::synthetic_system_reminder;
using vintrel::kernel::AgentBuilder;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::HookChain;
using vintrel::kernel::LifecycleHooks;
using vintrel::kernel::Message;
using vintrel::kernel::ToolChoice;
using vintrel::kernel::testing::SessionHarness;
using vintrel::kernel::testing::text_reply;
using vintrel::kernel::testing::tool_call_reply;

// The request's message is compared with this text as a whole, so a change to the hook's wording
// has to be repeated here.
constexpr std::string_view kEagerAlways =
    "You MUST call `todowrite` now, before any other tool or prose. Create the complete execution "
    "plan, not placeholder items: cover investigation, architecture/module design, "
    "implementation, and verification where relevant. Each item must name a concrete outcome that "
    "a later turn can execute without re-planning.";
constexpr std::string_view kEagerPreferred =
    "Before acting, decide whether this task benefits from a todo list. If it has multiple "
    "requests, phases, files, dependencies, ambiguity, or requires investigation plus changes, "
    "call `todowrite` now. A useful plan covers the complete request from investigation and "
    "architecture/module design through implementation and verification, with concrete outcomes "
    "a later turn can execute without re-planning. Skip it only for a genuinely simple one-step or "
    "purely informational request.";
// Two items with the first already in progress, so once the tool has run the list is open and has
// a current task. The expected reminder calls it task #1: ids count from 1 in list order.
constexpr std::string_view kPlan =
    R"({"todos":[{"content":"write the parser","status":"in_progress"},)"
    R"({"content":"test the parser","status":"pending"}]})";

SessionHarness todo_session(TodoEagerSettings settings) {
  auto hooks = std::make_shared<HookChain>(std::vector<std::shared_ptr<LifecycleHooks>>{
      std::make_shared<TodoHook>(), std::make_shared<TodoEagerHook>(settings)});
  return SessionHarness(
      SessionHarness::Options{.tools = {std::make_shared<vintrel::tools::TodoTool>()},
                              .configure = [hooks](AgentBuilder builder) {
                                return std::move(builder).hook(hooks);
                              }});
}

// Adds the result of each comparison as 0 or 1. Only a message whose whole text equals the
// argument counts, not one that merely contains it.
std::size_t count_text(const std::vector<Message>& messages, std::string_view text) {
  std::size_t count = 0;
  for (const Message& m : messages) count += m.text == text;
  return count;
}

TEST(TodoHooksSessionTest, ATurnThatStopsWithOpenItemsIsContinuedOnce) {
  SessionHarness session = todo_session(TodoEagerSettings{true, EagerMode::Always});
  // The replies are scripted before the message is sent. This turn uses three: the planning call,
  // a stop that the open items turn into a continuation, and a second stop that is allowed to end
  // the turn.
  session.provider().push(tool_call_reply("c1", "todowrite", std::string(kPlan)));
  session.provider().push(text_reply("all done"));
  session.provider().push(text_reply("really done"));
  session.send(AgentCommand::SendMessage{"write a parser", {}});
  (void)session.until_turn_complete();

  // One reply is enough, because this turn has to end at its first stop. With the three requests
  // of the first turn that makes the four expected below; another continuation would ask for a
  // fifth.
  session.provider().push(text_reply("you are welcome"));
  session.send(AgentCommand::SendMessage{"thanks", {}});
  (void)session.until_turn_complete();

  const auto requests = session.provider().requests();
  // Fatal on a mismatch, because the checks below index the requests up to 3.
  ASSERT_EQ(requests.size(), 4u);

  // Round 1: no list yet, so the eager text and the forced tool.
  EXPECT_EQ(requests[0].messages.back(), synthetic_system_reminder(kEagerAlways));
  EXPECT_EQ(requests[0].options.tool_choice, ToolChoice(ToolChoice::Tool{"todowrite"}));

  // Round 2: the list just planned, with the rules, and nothing forced any more.
  const std::string planned =
      ">> You are currently ON task #1 \"write the parser\". Before your NEXT action, reconcile: "
      "if it is actually DONE, mark it completed now "
      "(`{\"action\":\"update\",\"id\":1,\"status\":\"completed\"}`); if you have moved on to a "
      "DIFFERENT task, switch in_progress to THAT id FIRST. Do not leave in_progress pointing at "
      "a task you are no longer working on.\n\n"
      "Current task list (each line is `#<id> <task>`) — keep it accurate and finish it:";
  // Only the two ends of this reminder are compared: the status line and heading at the front, the
  // item lines at the back. The rules between them are spelled out in full in the unit tests of
  // the hook.
  const Message& round_2 = requests[1].messages.back();
  EXPECT_TRUE(round_2.text.starts_with("<system-reminder>\n" + planned + "\n- The MOMENT"));
  EXPECT_TRUE(round_2.text.ends_with("[~] 1. write the parser\n[ ] 2. test the parser\n"
                                     "</system-reminder>"));
  // A default-constructed choice means that the forced tool of round 1 was not carried over into
  // the next request.
  EXPECT_EQ(requests[1].options.tool_choice, ToolChoice{});

  // Round 3: the continuation carries the finish reminder, followed by the list.
  const std::vector<Message>& round_3 = requests[2].messages;
  // Guards the index below, which subtracts 2 from an unsigned size and would wrap around on a
  // shorter list.
  ASSERT_GE(round_3.size(), 2u);
  // The continuation enters the conversation as a synthetic user message, and the list reminder is
  // then appended to the outgoing request. That puts them second to last and last.
  EXPECT_EQ(round_3[round_3.size() - 2], Message::synthetic_user(std::string(kFinishReminder)));
  EXPECT_TRUE(is_runtime_reminder(round_3.back()));

  // The next turn did not touch the list: no continuation, no nudge, the list still shown.
  EXPECT_EQ(requests[3].messages.back().text.find("NOTHING"), std::string::npos);
  // Item 1 still has its in-progress mark, since no call has changed the plan after round 1. That
  // is also why the text about nothing being in progress must be absent.
  EXPECT_NE(requests[3].messages.back().text.find("[~] 1. write the parser"), std::string::npos);
  EXPECT_EQ(requests[3].options.tool_choice, ToolChoice{});

  // What was kept: one finish reminder, and none of the per-request reminders.
  const std::vector<Message> kept = session.sync().messages;
  // The finish reminder has to stay in the stored conversation, because the hook finds out from
  // there that it already gave one. The system reminders are worked out anew for a request and
  // would pile up if they were stored.
  EXPECT_EQ(count_text(kept, kFinishReminder), 1u);
  for (const Message& m : kept) EXPECT_FALSE(is_runtime_reminder(m)) << m.text;
}

TEST(TodoHooksSessionTest, PreferredModeAsksWithoutForcing) {
  // The flag that permits forcing is true here as well, yet the tool choice stays at its default:
  // forcing takes both the flag and the always mode.
  SessionHarness session = todo_session(TodoEagerSettings{true, EagerMode::Preferred});
  // The model answers without planning, so no list exists, nothing is left open and the turn ends
  // after a single request.
  session.provider().push(text_reply("42"));
  session.send(AgentCommand::SendMessage{"what is six times seven", {}});
  (void)session.until_turn_complete();
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].messages.back(), synthetic_system_reminder(kEagerPreferred));
  EXPECT_EQ(requests[0].options.tool_choice, ToolChoice{});
}

}  // namespace
}  // namespace kelvane::todo_hooks
