/*
 * Covers the automatic naming of a session, first the text rules and then the whole task. The text
 * tests pick the prompt and replies out of a conversation, clean a model's answer and decide
 * whether a title may be replaced. The task tests store a session, script the provider's answer,
 * run the task and read the name back from the database. Where the answer must arrive or hang
 * while the test acts, the task runs on its own thread and the test steers it through the live
 * feed and the virtual clock.
 */
#include "app/sessions/auto_name.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/session_handoff/titles.h"
#include "app/sessions/auto_name_task.h"
#include "engine/kernel/message.h"
#include "tests/app/sessions/service_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::sessions {
namespace {

using session_handoff::looks_like_machine_title;
using testing::LogCapture;
using testing::ScriptedProvider;
using testing::ScriptedReply;
using vintrel::kernel::Message;
using vintrel::kernel::Role;
using vintrel::kernel::StreamEvent;

TEST(AutoNameTexts, FirstRealUserPromptSkipsSyntheticAndBlankMessages) {
  const std::vector<Message> messages = {Message::synthetic_user("brief"), Message::user("  \n "),
                                         Message::assistant("ok", {}),
                                         Message::user("  修复登录页  "), Message::user("second")};
  // The prompt comes back with its outer spaces: blankness is judged on the trimmed text, but
  // trimming the result is left to the caller.
  EXPECT_EQ(SessionService::first_real_user_prompt(messages), "  修复登录页  ");
  const std::vector<Message> none = {Message::synthetic_user("brief"), Message::user(" ")};
  EXPECT_EQ(SessionService::first_real_user_prompt(none), std::nullopt);
}

TEST(AutoNameTexts, RecentAssistantTextsKeepsTheLastInConversationOrder) {
  const std::vector<Message> messages = {
      Message::user("q"),           Message::assistant("first", {}),
      Message::assistant("  ", {}), Message::assistant("二号回复", {}),
      Message::user("q2"),          Message::assistant("third", {})};
  // Blank replies are skipped before counting, so the last two are the second and third real ones,
  // returned oldest first.
  EXPECT_EQ(SessionService::recent_assistant_texts(messages, 2, 200),
            (std::vector<std::string>{"二号回复", "third"}));
  // The length limit counts characters, not bytes: 二号 is two characters but six bytes in UTF-8.
  EXPECT_EQ(SessionService::recent_assistant_texts(messages, 2, 2),
            (std::vector<std::string>{"二号", "th"}));
  EXPECT_TRUE(SessionService::recent_assistant_texts({}, 2, 200).empty());
}

TEST(AutoNameTexts, TitleMatchesPromptAtFortyCharacters) {
  const std::string prompt(60, 'a');
  struct Case {
    std::string_view name;
    std::string title;
    std::string prompt;
    bool matches;
  };
  // A title matches when it equals the title the prompt would give. For 60 letters that is the
  // first 40, so 39 letters do not match although they are a prefix too. Runs of white space may
  // be collapsed to one space, and a blank title never matches.
  const std::vector<Case> cases = {
      {"first 40 characters", std::string(40, 'a'), prompt, true},
      {"first 39 characters", std::string(39, 'a'), prompt, false},
      {"blank title", "  ", prompt, false},
      {"trimmed on both sides", " 修复 bug ", "  修复 bug  ", true},
      {"the collapsed candidate", "fix the bug", "fix   the\nbug", true},
      {"another title", "Login work", "fix the bug", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(title_matches_prompt(c.title, c.prompt), c.matches);
  }
}

TEST(AutoNameTexts, GenericTitlesAreExactAfterTrimming) {
  struct Case {
    std::string_view title;
    bool generic;
  };
  // The comparison is exact after trimming, so letter case and extra characters matter: untitled
  // is generic, Untitled and 新会话1 are not. An empty title counts as generic.
  const std::vector<Case> cases = {{" 新会话\n", true}, {"新会话1", false}, {"Untitled", false},
                                   {"untitled", true},  {"", true},         {"继续处理", true},
                                   {"修复登录", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(is_generic_title(c.title), c.generic);
  }
}

TEST(AutoNameTexts, CleanLlmTitleOutput) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> cleaned;
  };
  // The cleaned title is limited both in words and in characters. Seven English words are cut to
  // six, which at 27 characters are not cut further, while twenty Chinese characters without a
  // space are cut to fifteen. An answer of quotes and punctuation alone leaves nothing and gives
  // nullopt, not an empty title.
  const std::vector<Case> cases = {
      {"「修复登录问题」", "修复登录问题"},
      {"标题：修复登录问题。", "修复登录问题"},
      {"Title: Fix the login page.", "Fix the login page"},
      {"  \"《修复》\"  ", "修复"},
      // Brackets go only before the label is removed: the opening one stays.
      {"标题：「修复登录问题」", "「修复登录问题"},
      {"one two three four five six seven", "one two three four five six"},
      {"一二三四五六七八九十一二三四五六七八九十", "一二三四五六七八九十一二三四五"},
      {"\"'`。！", std::nullopt},
      {"   ", std::nullopt},
      {"topic: Deploy   the app?!", "Deploy the app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(clean_llm_title_output(c.raw), c.cleaned);
  }
}

TEST(AutoNameTexts, MachineTitlesAndTheOverwriteGuard) {
  struct Case {
    std::string_view name;
    bool machine;
  };
  // The prefix needs a tail, and the tail may not hold a space: session-4f2a_9 is a machine title,
  // while session- alone and session- x are not.
  const std::vector<Case> cases = {{"", true},
                                   {"新会话", true},
                                   {"3f2a9c1e-1b2c-4d5e-8f90-0a1b2c3d4e5f", true},
                                   {"session-4f2a_9", true},
                                   {"Conversation-abc", true},
                                   {"session-", false},
                                   {"session- x", false},
                                   {"修复登录", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(looks_like_machine_title(c.name), c.machine);
  }
  // A name may be replaced if it is generic or still equals the title of the first prompt. Without
  // a prompt to compare with, as in the last check, an ordinary name counts as the user's.
  EXPECT_TRUE(SessionService::name_still_auto_overwritable("新会话", std::nullopt));
  EXPECT_TRUE(SessionService::name_still_auto_overwritable("fix the bug", "fix the bug"));
  EXPECT_FALSE(SessionService::name_still_auto_overwritable("我的会话", "fix the bug"));
  EXPECT_FALSE(SessionService::name_still_auto_overwritable("fix the bug", std::nullopt));
}

// The naming task against a real database, a scripted model and virtual time.
class AutoNameTaskTest : public ServiceTest {
 protected:
  // The number of completion times is what the task sees as completed turns; the two messages stay
  // the same whatever count is given. The prompt's own title is 修复登录页面的崩溃, which matters to the
  // rename test.
  void store(std::string name, std::size_t completed_turns = 1) {
    session_store::StoredSession session;
    session.id = kId;
    session.name = std::move(name);
    session.working_dir = "/work/app";
    session.messages = {Message::user("修复登录页面的崩溃"),
                        Message::assistant("已定位到空指针。", {})};
    session.turn_completed_at.assign(completed_turns, 1);
    sqlite::Connection db = open_store();
    auto stored = session_store::store_new_session(
        db, session, session_settings::SessionKind::Project, std::nullopt,
        session_settings::PermissionMode::AcceptEdits, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt);
    ASSERT_TRUE(stored) << stored.error().display();
  }

  std::string name() { return stored(kId).name; }

  // Returns when the task has ended, so a test that must act during the model's answer calls it on
  // a second thread.
  void run() { run_auto_name(service_, "/work/app", kId, provider_, clock_); }

  static constexpr std::string_view kId = "s1";
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  LogCapture logs_;
};

TEST_F(AutoNameTaskTest, NamesTheSessionFromTheModelAnswer) {
  store("新会话");
  // The reasoning must not reach the title, and the text is cleaned after the pieces are joined:
  // 标题：修复登录 and 崩溃。 become 修复登录崩溃, without label and full stop.
  provider_->push(ScriptedReply::events({StreamEvent::ReasoningDelta{"想一想"},
                                         StreamEvent::TextDelta{"标题：修复登录"},
                                         StreamEvent::TextDelta{"崩溃。"}, StreamEvent::Done{}}));
  run();
  EXPECT_EQ(name(), "修复登录崩溃");
  ASSERT_EQ(provider_->request_count(), 1u);
  const testing::ProviderRequest request = provider_->requests()[0];
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, Role::System);
  EXPECT_EQ(request.messages[0].text, kAutoNameSystemPrompt);
  EXPECT_EQ(
      request.messages[1].text,
      "用户首条提问：\n修复登录页面的崩溃\n\n助手回复摘要：\n已定位到空指针。\n\n请直接输出标题：");
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.options.max_output_tokens, 64u);
  EXPECT_EQ(request.options.temperature, 0.3F);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(AutoNameTaskTest, LeavesTheNameWhenNothingUsableComesBack) {
  struct Case {
    std::string_view name;
    std::string stored_name;
    std::size_t turns;
    std::vector<StreamEvent> answer;
    std::size_t requests;
  };
  // The request count tells where the task gave up. Zero means the stored name or the turn count
  // stopped it before the model was asked; one means the answer itself was refused. The answer
  // 继续处理。 is generic only once its full stop is cleaned off.
  const std::vector<Case> cases = {
      {"a name the user gave", "我的登录排查", 1, {StreamEvent::TextDelta{"修复"}}, 0},
      {"two completed turns", "新会话", 2, {StreamEvent::TextDelta{"修复"}}, 0},
      {"a generic answer", "新会话", 1, {StreamEvent::TextDelta{"继续处理。"}}, 1},
      {"a machine-looking answer", "新会话", 1, {StreamEvent::TextDelta{"session-42"}}, 1},
      {"only reasoning", "新会话", 1, {StreamEvent::ReasoningDelta{"修复登录"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite::Connection db = open_store();
    // The cases share one session id, so the row of the previous case has to go before a new one
    // is stored.
    ASSERT_TRUE(session_store::delete_session(db, kId));
    store(c.stored_name, c.turns);
    // A fresh provider starts its count at zero and drops the reply that a case without a request
    // left unused.
    provider_ = std::make_shared<ScriptedProvider>();
    provider_->push(ScriptedReply::events(c.answer));
    run();
    EXPECT_EQ(name(), c.stored_name);
    EXPECT_EQ(provider_->request_count(), c.requests);
  }
}

TEST_F(AutoNameTaskTest, NeverOverwritesANameTheUserGaveWhileTheModelAnswered) {
  store("修复登录页面的崩溃");  // still the automatic title of the first prompt
  auto [feed, reply] = ScriptedReply::live();
  provider_->push(std::move(reply));
  std::thread task([&] { run(); });
  // Once the request is out, the task has already accepted the old name. Renaming before this
  // point would test the early refusal instead of the check made before writing.
  ASSERT_TRUE(provider_->wait_for_requests(1));
  ASSERT_TRUE(service_.rename("/work/app", kId, "登录问题（用户）"));
  ASSERT_FALSE(feed.send(StreamEvent::TextDelta{"修复登录崩溃"}).has_value());
  // The clock stands still in this test, so no time-out can end the answer; the feed has to be
  // closed before the join.
  feed.close();
  task.join();
  EXPECT_EQ(name(), "登录问题（用户）");
}

TEST_F(AutoNameTaskTest, AModelSlowerThanFourSecondsLeavesTheName) {
  store("新会话");
  auto [feed, reply] = ScriptedReply::live();
  provider_->push(std::move(reply));
  std::thread task([&] { run(); });
  ASSERT_TRUE(provider_->wait_for_requests(1));
  ASSERT_FALSE(feed.send(StreamEvent::TextDelta{"修复"}).has_value());
  // Waiting for a sleeper makes sure that the time advanced below passes during a wait that has
  // already begun.
  clock_.wait_for_sleepers(1);
  // The two steps add up to exactly 4000 ms, with one more piece of text sent in between. The
  // joined text 修复登录 would be a usable title, so the unchanged name shows that a partial answer is
  // dropped.
  clock_.advance(std::chrono::milliseconds(3999));
  ASSERT_FALSE(feed.send(StreamEvent::TextDelta{"登录"}).has_value());
  clock_.advance(std::chrono::milliseconds(1));
  task.join();
  EXPECT_EQ(name(), "新会话");
  // The opening's watcher sleeps on the same clock until it is joined, so the first sleeper the
  // test sees can be the watcher's, and the deadline then finds the task just past its opening.
  // Either way one time-out is reported and the answer so far is dropped.
  EXPECT_EQ(logs_.count("[auto_name] llm stream timed out") +
                logs_.count("[auto_name] llm chat_stream open timed out"),
            1u);
}

TEST_F(AutoNameTaskTest, AnOpeningThatHangsTimesOutAtFourSeconds) {
  store("新会话");
  provider_->push(ScriptedReply::hang_until_cancelled());
  std::thread task([&] { run(); });
  // The opening never returns by itself, so the test may move the clock only after the task's time
  // limit is being waited for.
  clock_.wait_for_sleepers(1);
  clock_.advance(kAutoNameTimeout);
  task.join();
  EXPECT_EQ(name(), "新会话");
  EXPECT_EQ(logs_.count("[auto_name] llm chat_stream open timed out"), 1u);
}

TEST_F(AutoNameTaskTest, AFailedOpeningAndAMissingSessionAreOneLineEach) {
  store("新会话");
  provider_->push(ScriptedReply::fail({.message = "HTTP 500"}));
  run();
  EXPECT_EQ(logs_.count("[auto_name] llm chat_stream failed: HTTP 500"), 1u);
  // No second reply is scripted, because a session that cannot be read ends the task before it
  // asks the model.
  run_auto_name(service_, "/work/app", "missing", provider_, clock_);
  EXPECT_EQ(logs_.count("[auto_name] read session failed: 会话不存在"), 1u);
  EXPECT_EQ(name(), "新会话");
}

}  // namespace
}  // namespace kelvane::sessions
