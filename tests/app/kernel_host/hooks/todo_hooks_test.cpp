#include "app/kernel_host/hooks/todo_hooks.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/reminder.h"
#include "engine/capabilities/tools/todowrite.h"
#include "engine/kernel/chat_options.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/message.h"
#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/log_capture.h"

namespace kelvane::todo_hooks {
namespace {

using kelvane::testing::LogCapture;
using vintrel::capabilities::reminder::synthetic_system_reminder;
using vintrel::kernel::ChatOptions;
using vintrel::kernel::Conversation;
using vintrel::kernel::Message;
using vintrel::kernel::RoundContext;
using vintrel::kernel::ToolChoice;

// The expected reminders are put together in a fixed order: status line, this heading, the rules
// if they are due, then the items.
constexpr std::string_view kTodoHeading =
    "Current task list (each line is `#<id> <task>`) — keep it accurate and finish it:";
// Holds no line break at its end, so the test adds the blank line before the heading itself. The
// expected text for an item in progress already ends with one.
constexpr std::string_view kNothingInProgress =
    ">> NOTHING is in_progress but tasks remain. Before you act, mark the task you are actually "
    "working on as in_progress (`{\"action\":\"update\",\"id\":<id>,\"status\":\"in_progress\"}`).";
// Expected only when the planning call is the latest thing in the history; after an update or
// another tool's call the reminder goes without it. It starts with a line break because it follows
// the heading directly, and ends without one because the item lines bring their own.
constexpr std::string_view kRules =
    "\n- The MOMENT you START an item: `todowrite` with "
    "`{\"action\":\"update\",\"id\":<id>,\"status\":\"in_progress\"}`.\n"
    "- The MOMENT you FINISH an item: `todowrite` with "
    "`{\"action\":\"update\",\"id\":<id>,\"status\":\"completed\"}` (do not leave a done item "
    "showing incomplete).\n"
    "- Update ONE item at a time (the `{\"action\":...}` shape) — do NOT resend the whole `todos` "
    "list for a single status change (the full list is only for the initial plan or a full "
    "re-plan).\n"
    "- Do NOT stop, summarize, or hand back while ANY item is still pending or in_progress — keep "
    "working through them, unless you truly need approval, are genuinely stuck, or the request is "
    "ambiguous.";
// The openings are enough here to tell the two nudges apart; the session tests compare them word
// for word.
constexpr std::string_view kEagerAlwaysStart = "You MUST call `todowrite` now";
constexpr std::string_view kEagerPreferredStart = "Before acting, decide whether";

std::string plan(std::string_view statuses) {
  std::string arguments = R"({"todos":[)";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The comma goes before an item rather than after it, so the array has no trailing comma,
    // which JSON does not allow.
    if (i > 0) arguments += ',';
    const std::string_view status = statuses[i] == 'x'   ? "completed"
                                    : statuses[i] == '~' ? "in_progress"
                                                         : "pending";
    arguments += R"({"content":"step )" + std::to_string(i + 1) + R"(","status":")" +
                 std::string(status) + R"("})";
  }
  return arguments + "]}";
}

// An assistant message calling todowrite with `arguments`, and its successful result.
std::vector<Message> todo_call(std::string id, std::string arguments,
                               std::string name = "todowrite") {
  // The id is copied, not moved, because the result has to carry the same one to belong to this
  // call. The result says only "ok", so the state of the list can be learned from the call's
  // arguments alone.
  return {Message::assistant("", {{id, std::move(name), std::move(arguments)}}),
          Message::tool_result(id, "ok", false)};
}

std::vector<Message> join(std::vector<std::vector<Message>> parts) {
  std::vector<Message> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Each case is checked twice: first the bare text, then the message list after pre_request has
// added that text.
TEST(TodoHookTest, TheReminderShowsTheListAndWhatIsInProgress) {
  // The number and the name both follow from the position in the plan "  ~": two pending items,
  // then the third in progress.
  const std::string in_progress_3 =
      ">> You are currently ON task #3 \"step 3\". Before your NEXT action, reconcile: if it is "
      "actually DONE, mark it completed now (`{\"action\":\"update\",\"id\":3,\"status\":"
      "\"completed\"}`); if you have moved on to a DIFFERENT task, switch in_progress to THAT id "
      "FIRST. Do not leave in_progress pointing at a task you are no longer working on.\n\n";
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    // Without a value no reminder is due at all. This differs from a finished list, which is still
    // shown, but without a status line.
    std::optional<std::string> reminder;
  };
  // In the update case the plan "~ " starts with item 1 in progress; the second call completes it.
  // Item 2 is then pending and nothing is in progress, so the state is built up over the calls in
  // order, not read from the plan alone.
  const std::vector<Case> cases = {
      {"no list", {Message::user("hi")}, std::nullopt},
      {"item 3 in progress, just planned",
       join({{Message::user("go")}, todo_call("c1", plan("  ~"))}),
       in_progress_3 + std::string(kTodoHeading) + std::string(kRules) +
           "\n[ ] 1. step 1\n[ ] 2. step 2\n[~] 3. step 3"},
      {"pending items and nothing in progress, after an update",
       join({{Message::user("go")},
             todo_call("c1", plan("~ ")),
             todo_call("c2", R"({"action":"update","id":1,"status":"completed"})")}),
       std::string(kNothingInProgress) + "\n\n" + std::string(kTodoHeading) +
           "\n[x] 1. step 1\n[ ] 2. step 2"},
      {"everything completed shows no status line",
       join({{Message::user("go")},
             todo_call("c1", plan("xx")),
             {Message::assistant("", {{"c2", "bash", "{}"}}),
              Message::tool_result("c2", "ok", false)}}),
       std::string(kTodoHeading) + "\n[x] 1. step 1\n[x] 2. step 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(todo_reminder_text(c.messages), c.reminder);

    // The hook edits the list it is given, so it gets a copy and the case's own messages stay as
    // the base of the expectation.
    std::vector<Message> outgoing = c.messages;
    TodoHook().pre_request(outgoing, RoundContext{.round = 2});
    std::vector<Message> expected = c.messages;
    // The reminder goes behind the whole history as a message of its own. Without a reminder the
    // list has to come back unchanged.
    if (c.reminder) expected.push_back(synthetic_system_reminder(*c.reminder));
    EXPECT_EQ(outgoing, expected);
  }
}

TEST(TodoHookTest, TheFinishReminderIsOfferedOncePerUserTurn) {
  // The reminder in the form it has in the history once a continuation was taken up. The cases put
  // it in by hand to show a turn that was already continued.
  const Message finish = Message::synthetic_user(std::string(kFinishReminder));
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    bool offered;
  };
  // The cases fix three conditions, all counted from the last real user message: the list was
  // worked with, an item is open, and no finish reminder was given. In the case of the earlier
  // turn's reminder, it lies before "go on", and the call after that adds an item, so the offer is
  // due again. Synthetic messages do not start a new turn; if they did, the list work before the
  // note in the last case would be lost.
  const std::vector<Case> cases = {
      {"open items after working with the list",
       join({{Message::user("go")}, todo_call("c1", plan(" ~")), {Message::assistant("done", {})}}),
       true},
      {"the legacy tool name counts too",
       join({{Message::user("go")},
             todo_call("c1", plan(" "), "todo"),
             {Message::assistant("done", {})}}),
       true},
      {"no list", {Message::user("go"), Message::assistant("done", {})}, false},
      {"everything completed",
       join({{Message::user("go")}, todo_call("c1", plan("xx")), {Message::assistant("ok", {})}}),
       false},
      {"already reminded in this turn",
       join({{Message::user("go")},
             todo_call("c1", plan(" ")),
             {Message::assistant("done", {}), finish, Message::assistant("still done", {})}}),
       false},
      {"open items left from an earlier turn",
       join({{Message::user("plan it")},
             todo_call("c1", plan("  ")),
             {Message::assistant("planned", {}), Message::user("something else"),
              Message::assistant("answered", {})}}),
       false},
      {"a reminder of an earlier turn does not count",
       join({{Message::user("plan it")},
             todo_call("c1", plan(" ")),
             {Message::assistant("done", {}), finish, Message::assistant("ok", {}),
              Message::user("go on")},
             todo_call("c2", R"({"action":"add","content":"step 2"})"),
             {Message::assistant("added", {})}}),
       true},
      {"reminders and continuations are no user turn",
       join({{Message::user("go")},
             todo_call("c1", plan(" ")),
             {synthetic_system_reminder("note"), Message::assistant("done", {})}}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hook is made for each case, so the answer can come from the conversation alone and not
    // from a memory of earlier offers.
    const std::optional<std::string> offer =
        TodoHook().offer_continuation(Conversation(c.messages));
    EXPECT_EQ(offer, c.offered ? std::optional(std::string(kFinishReminder)) : std::nullopt);
  }
}

TEST(TodoEagerTest, SettingsFollowTheSwitchesTheModelAndTheProvider) {
  // The log line quotes the value as it was set, so the table entry for it has a capital S to
  // match neither this spelling nor a known mode would be a different line.
  const std::string unrecognised = "[todo] KELVANE_TODO_EAGER=\"sometimes\" 无法识别，按未设置处理";
  const std::string ollama =
      "[todo] eager=always is unsupported by provider type ollama; using preferred";
  struct Case {
    std::string_view name;
    // No value means that the switch is not set, which is not the same as a text that cannot be
    // recognised: the latter ends in the same settings but also leaves a log line.
    std::optional<std::string_view> eager;
    std::optional<std::string_view> blind_off;
    std::string_view model;
    std::optional<std::string_view> provider;
    // The first member permits forcing the tool, the second is the mode. The tool is forced only
    // if the flag is true and the mode is always.
    TodoEagerSettings settings;
    // Compared as a whole, so an empty list also demands that nothing was logged.
    std::vector<std::string> logs;
  };
  // Switch values are trimmed and compared without regard to case, as " On ", "AUTO" and "
  // Preferred " show. For a blind model an explicit preferred wins, while auto still ends in
  // always. With ollama always is lowered to preferred and logged, but the flag stays true, which
  // has no effect in that mode; the line is absent when there was nothing to lower, as with qwen3.
  const std::vector<Case> cases = {
      {"default is preferred", {}, {}, "gpt-4.1", {}, {true, EagerMode::Preferred}, {}},
      {"a blind DeepSeek model is always, without forcing",
       {},
       {},
       "DeepSeek_Flash",
       {},
       {false, EagerMode::Always},
       {}},
      {"the blind switch turns it off",
       {},
       " On ",
       "deepseek-flash",
       {},
       {false, EagerMode::Preferred},
       {}},
      {"a blind GLM model is always and forced",
       {},
       {},
       "GLM-5.2 Air",
       {},
       {true, EagerMode::Always},
       {}},
      {"a blind model asked for preferred",
       " Preferred ",
       {},
       "glm-5.3",
       {},
       {true, EagerMode::Preferred},
       {}},
      {"a blind model asked for auto is still always",
       "auto",
       {},
       "glm-5.3",
       {},
       {true, EagerMode::Always},
       {}},
      {"auto", "AUTO", {}, "gpt-4.1", {}, {true, EagerMode::Auto}, {}},
      {"always asked", "always", "1", "gpt-4.1", {}, {true, EagerMode::Always}, {}},
      {"an unknown value counts as unset",
       "Sometimes",
       {},
       "gpt-4.1",
       {},
       {true, EagerMode::Preferred},
       {unrecognised}},
      {"quotes and backslashes are escaped",
       "a\"b\\c",
       {},
       "gpt-4.1",
       {},
       {true, EagerMode::Preferred},
       {"[todo] KELVANE_TODO_EAGER=\"a\\\"b\\\\c\" 无法识别，按未设置处理"}},
      {"a line break cannot split the line",
       "x\ny",
       {},
       "gpt-4.1",
       {},
       {true, EagerMode::Preferred},
       {"[todo] KELVANE_TODO_EAGER=\"x\\ny\" 无法识别，按未设置处理"}},
      {"ollama cannot force", {}, {}, "glm-5.2", "Ollama", {true, EagerMode::Preferred}, {ollama}},
      {"ollama keeps preferred quietly",
       {},
       {},
       "qwen3",
       "ollama",
       {true, EagerMode::Preferred},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew inside the loop, so that a line logged by one case cannot count for the next.
    LogCapture logs;
    EXPECT_EQ(select_todo_eager_settings(c.eager, c.blind_off, c.model, c.provider), c.settings);
    EXPECT_EQ(logs.lines(), c.logs);
  }
}

TEST(TodoEagerTest, TheNudgeComesInTheFirstRoundWithoutAnOpenList) {
  struct Case {
    std::string_view name;
    TodoEagerSettings settings;
    std::uint32_t round;
    std::vector<Message> messages;
    // The opening of the expected nudge, or no value when the request has to stay as it was.
    std::optional<std::string_view> text_start;
    bool forced;
  };
  const std::vector<Message> fresh = {Message::user("build it")};
  // A second user message follows the plan, so this is the first round of a later turn in which an
  // item is still pending. Such a list is already a plan, and asking for another one would be
  // wrong.
  const std::vector<Message> open_list =
      join({{Message::user("build it")}, todo_call("c1", plan(" ")), {Message::user("more")}});
  // The same history with its one item completed: the old list no longer counts, and the new
  // request is treated as if there were none.
  const std::vector<Message> done_list =
      join({{Message::user("build it")}, todo_call("c1", plan("x")), {Message::user("more")}});
  // A nudge takes three things together: round 1, no open items, and a mode other than auto. The
  // first two rows differ in the flag alone and get the same text, so the flag decides about
  // forcing and not about the reminder.
  const std::vector<Case> cases = {
      {"always forces the tool", {true, EagerMode::Always}, 1, fresh, kEagerAlwaysStart, true},
      {"always without forcing", {false, EagerMode::Always}, 1, fresh, kEagerAlwaysStart, false},
      {"preferred only asks", {true, EagerMode::Preferred}, 1, fresh, kEagerPreferredStart, false},
      {"auto never nudges", {true, EagerMode::Auto}, 1, fresh, std::nullopt, false},
      {"not in a later round", {true, EagerMode::Always}, 2, fresh, std::nullopt, false},
      {"not with open items", {true, EagerMode::Always}, 1, open_list, std::nullopt, false},
      {"again once everything is done",
       {true, EagerMode::Always},
       1,
       done_list,
       kEagerAlwaysStart,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TodoEagerHook hook(c.settings);
    const RoundContext round{.round = c.round};
    // The edited copy is compared with the untouched messages of the case, and those are also what
    // the options call below receives.
    std::vector<Message> outgoing = c.messages;
    hook.pre_request(outgoing, round);
    if (c.text_start) {
      // Exactly one message may be added. The check is fatal because the lines below read the last
      // message as the nudge.
      ASSERT_EQ(outgoing.size(), c.messages.size() + 1);
      EXPECT_TRUE(outgoing.back().synthetic);
      EXPECT_TRUE(
          outgoing.back().text.starts_with("<system-reminder>\n" + std::string(*c.text_start)));
    } else {
      EXPECT_EQ(outgoing, c.messages);
    }
    ChatOptions options;
    // Starts from a choice that is neither the default nor the forced tool. A case without forcing
    // thereby shows that the caller's choice was left alone, not reset.
    options.tool_choice = ToolChoice::Any{};
    hook.pre_request_options(c.messages, options, round);
    EXPECT_EQ(options.tool_choice,
              c.forced ? ToolChoice(ToolChoice::Tool{"todowrite"}) : ToolChoice(ToolChoice::Any{}));
  }
}

}  // namespace
}  // namespace kelvane::todo_hooks
