// The session context hooks in a running agent: several turns through the engine's turn loop with
// a scripted model, checking what each request carried and what the conversation kept.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/hooks/model_identity.h"
#include "app/kernel_host/hooks/project_scan.h"
#include "app/kernel_host/hooks/session_date.h"
#include "app/kernel_host/hooks/session_memory.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/message.h"
#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/temp_dir.h"

namespace kelvane::hooks {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScopedTimeZone;
using kelvane::testing::TempDir;
using vintrel::kernel::AgentBuilder;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::HookChain;
using vintrel::kernel::LifecycleHooks;
using vintrel::kernel::Message;
using vintrel::kernel::Role;
using vintrel::kernel::testing::SessionHarness;
using vintrel::kernel::testing::text_reply;
using vintrel::kernel::testing::tool_call_reply;
using namespace std::chrono_literals;

// Counts the messages of one role that begin with a prefix. The role matters because the identity
// text occurs twice in a request: as a system message at the head and as a user message at the
// end.
std::size_t count_starting(const std::vector<Message>& messages, std::string_view prefix,
                           Role role = Role::System) {
  std::size_t count = 0;
  for (const Message& m : messages) count += m.role == role && m.text.starts_with(prefix);
  return count;
}

// Supplies a project, a home directory and a clock under the test's control, and the four context
// hooks built on them.
class ContextHooksSessionTest : public ::testing::Test {
 protected:
  // The order of the hooks is the order of their messages behind the persona: date, memory,
  // snapshot, identity at positions 1 to 4. The tests index by these positions, so moving a hook
  // here breaks them.
  std::shared_ptr<LifecycleHooks> chain() {
    // This file is what makes the scan report a Rust project, which the second test looks for.
    project_.write("Cargo.toml", "[package]\n");
    // Only the project's memory file is written. The one named for the home directory stays
    // absent, and the hook has to cope with that.
    const auto memory = project_.write(".vintrel/memory.md", "- Uses cargo nextest\n");
    return std::make_shared<HookChain>(std::vector<std::shared_ptr<LifecycleHooks>>{
        std::make_shared<SessionDateHook>(clock_),
        std::make_shared<SessionMemoryHook>(
            "crate", SessionMemoryFiles{home_.path() / "memory.md", {memory}}),
        std::make_shared<SessionProjectScanHook>(project_.path()),
        std::make_shared<ModelIdentityHook>("glm-5.2")});
  }

  // The date hook works with local dates. In a zone two hours ahead, the clock below would already
  // stand at 01:00 on the 15th and the test would never cross midnight.
  ScopedTimeZone zone_{"UTC0"};
  // 2025-03-14 23:00 UTC: one hour before midnight.
  vintrel::ManualClock clock_{std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 23h};
  TempDir home_;
  TempDir project_;
};

TEST_F(ContextHooksSessionTest, ContextMessagesAreUpsertedAcrossTurnsAndNeverDuplicated) {
  // `chain()` runs while the options are being built, so the project files are on disk before the
  // session starts.
  SessionHarness session(SessionHarness::Options{
      .tools = {std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"})},
      .configure = [hooks = chain()](AgentBuilder builder) {
        builder.system_prompt = "You are Kelvane.";
        return std::move(builder).hook(hooks);
      }});

  // Turn 1: a tool round, then the answer.
  session.provider().push(tool_call_reply("c1", "probe"));
  // Both replies are queued before the message is sent, because the tool call makes the loop ask
  // the model a second time within the same turn.
  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"first", {}});
  (void)session.until_turn_complete();
  // Turn 2, the same day.
  session.provider().push(text_reply("again"));
  session.send(AgentCommand::SendMessage{"second", {}});
  (void)session.until_turn_complete();
  // Turn 3, after midnight.
  clock_.advance(2h);
  session.provider().push(text_reply("new day"));
  session.send(AgentCommand::SendMessage{"third", {}});
  (void)session.until_turn_complete();

  const auto requests = session.provider().requests();
  // Two requests for the first turn and one for each of the others. Stopping here on a mismatch
  // also keeps the loop below from reading past the four rows of `expected`.
  ASSERT_EQ(requests.size(), 4u);
  // The head of the first request: persona, then the context in hook order.
  const std::vector<Message>& first = requests[0].messages;
  ASSERT_GE(first.size(), 6u);
  EXPECT_EQ(first[0], Message::system("You are Kelvane."));
  EXPECT_EQ(first[1], Message::system(local_date_string(
                          std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 23h)));
  EXPECT_TRUE(first[2].text.starts_with(kMemoryPrefix));
  // The label passed to the hook, `crate`, becomes the heading over the content of the project's
  // memory file.
  EXPECT_NE(first[2].text.find("[Project: crate]\n- Uses cargo nextest\n"), std::string::npos);
  EXPECT_TRUE(first[3].text.starts_with(kSnapshotPrefix));
  EXPECT_EQ(first[4], Message::system(identity_text("glm-5.2")));
  EXPECT_EQ(first[5], Message::user("first"));

  // Rows are matched to requests by position, one for each request in the order sent.
  struct Expect {
    std::string_view name;
    bool identity_reminder_last;
    std::string_view date;
  };
  // The identity reminder closes a request that answers the user. In the second round the last
  // message is a tool result, and no reminder is added after it.
  const Expect expected[] = {
      {"turn 1, round 1", true, "2025-03-14"},
      {"turn 1, round 2 follows a tool result", false, "2025-03-14"},
      {"turn 2", true, "2025-03-14"},
      {"turn 3 after midnight", true, "2025-03-15"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const std::vector<Message>& sent = requests[i].messages;
    EXPECT_EQ(count_starting(sent, kDatePrefix), 1u);
    EXPECT_EQ(count_starting(sent, kIdentityPrefix), 1u);
    EXPECT_EQ(count_starting(sent, kSnapshotPrefix), 1u);
    EXPECT_EQ(count_starting(sent, kMemoryPrefix), 1u);
    // Checks position as well as content: the date must still be the second message, and its text
    // must begin one character after the prefix. A refreshed date appended at the end would fail
    // here.
    EXPECT_EQ(sent[1].text.find(expected[i].date), std::string_view(kDatePrefix).size() + 1);
    EXPECT_EQ(count_starting(sent, kIdentityPrefix, Role::User),
              expected[i].identity_reminder_last ? 1u : 0u);
    if (expected[i].identity_reminder_last) {
      // The reminder is marked as synthetic, which sets it apart from what the user typed although
      // it has the user role.
      EXPECT_TRUE(sent.back().synthetic);
      EXPECT_EQ(sent.back().text, identity_text("glm-5.2"));
    }
  }

  // The stored conversation keeps one of each, at the head, and none of the per-request reminders.
  const std::vector<Message> kept = session.sync().messages;
  EXPECT_EQ(count_starting(kept, kDatePrefix), 1u);
  EXPECT_EQ(count_starting(kept, kIdentityPrefix), 1u);
  // The reminder exists only in the copy sent to the model. Were it stored, each turn would leave
  // another one in the history.
  EXPECT_EQ(count_starting(kept, kIdentityPrefix, Role::User), 0u);
  EXPECT_EQ(count_starting(kept, kSnapshotPrefix), 1u);
  EXPECT_EQ(count_starting(kept, kMemoryPrefix), 1u);
  ASSERT_GE(kept.size(), 5u);
  // The five are the persona and the four context messages. After three turns they still stand
  // together at the head, so updates replace messages instead of adding them.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(kept[i].role, Role::System) << i;
  EXPECT_NE(kept[1].text.find("2025-03-15 (Saturday)"), std::string::npos);
}

// Starts from a saved conversation whose context is out of date. Each old context message must be
// recognised by its prefix and replaced where it stands, leaving the rest of the history alone.
TEST_F(ContextHooksSessionTest, ARestoredSessionRefreshesItsContextInPlace) {
  const std::vector<Message> stored = {
      Message::system("You are Kelvane."),
      Message::system(local_date_string(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1})),
      Message::system(std::string(kMemoryPrefix) + "\nstale"),
      Message::system(std::string(kSnapshotPrefix) + " stale"),
      Message::system(identity_text("old-model")),
      Message::user("earlier"),
      Message::assistant("earlier answer", {}),
  };
  // `stored` is captured by copy, so the original stays available for the comparisons below. No
  // system prompt is set here; the persona comes from the snapshot.
  SessionHarness session(
      SessionHarness::Options{.configure = [hooks = chain(), stored](AgentBuilder builder) {
        return std::move(builder).hook(hooks).resume(
            vintrel::kernel::SessionSnapshot{.messages = stored});
      }});
  session.provider().push(text_reply("ok"));
  session.send(AgentCommand::SendMessage{"now", {}});
  (void)session.until_turn_complete();

  const std::vector<Message> kept = session.sync().messages;
  // Seven stored messages plus the new question and its answer make nine. A context message added
  // instead of replaced would raise the count.
  ASSERT_EQ(kept.size(), stored.size() + 2);
  EXPECT_EQ(kept[0], stored[0]);
  EXPECT_NE(kept[1].text.find("2025-03-14 (Friday)"), std::string::npos);
  EXPECT_NE(kept[2].text.find("- Uses cargo nextest"), std::string::npos);
  // The stale snapshot is replaced by a new scan of the project directory.
  EXPECT_NE(kept[3].text.find("Project type: Rust"), std::string::npos);
  EXPECT_EQ(kept[4], Message::system(identity_text("glm-5.2")));
  EXPECT_EQ(kept[5], Message::user("earlier"));
  // The stored messages take positions 0 to 6, so the new question comes directly after the
  // earlier answer with nothing in between.
  EXPECT_EQ(kept[7], Message::user("now"));
}

}  // namespace
}  // namespace kelvane::hooks
