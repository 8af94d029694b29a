#include "app/kernel_host/hooks/model_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/reminder.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"

namespace kelvane::hooks {
namespace {

using vintrel::capabilities::reminder::synthetic_system_reminder;
using vintrel::kernel::Conversation;
using vintrel::kernel::Message;
using vintrel::kernel::RoundContext;

Message identity_reminder(std::string_view model) {
  Message message = Message::synthetic_user(identity_text(model));
  message.internal_origin = "vintrel.system_reminder";
  return message;
}

TEST(ModelIdentityTest, TheTextNamesTheModelInEveryPlace) {
  EXPECT_EQ(identity_text("glm-5.2"),
            "<system-reminder>Active model: glm-5.2. You MUST identify as Kelvane running glm-5.2. "
            "If the user asks which model you are, answer EXACTLY \"glm-5.2\" — NEVER repeat a "
            "model name that appears only in earlier assistant messages; those are outdated."
            "</system-reminder>");
}

TEST(ModelIdentityTest, TurnStartKeepsExactlyOneIdentityForTheCurrentModel) {
  const std::string old_identity = identity_text("old-model");
  struct Case {
    std::string_view name;
    std::vector<Message> before;
    std::vector<Message> after;
  };
  const std::vector<Case> cases = {
      {"first turn",
       {Message::system("persona"), Message::user("hi")},
       {Message::system("persona"), Message::system(identity_text("new-model")),
        Message::user("hi")}},
      {"an earlier model's message goes, the new one sits at the head",
       {Message::system(old_identity), Message::system("persona"), Message::user("a"),
        Message::assistant("I am old-model", {}), Message::system(old_identity),
        Message::user("b")},
       {Message::system("persona"), Message::system(identity_text("new-model")), Message::user("a"),
        Message::assistant("I am old-model", {}), Message::user("b")}},
      {"a prompt that begins like one is the user's and stays",
       {Message::system("persona"), Message::user(old_identity)},
       {Message::system("persona"), Message::system(identity_text("new-model")),
        Message::user(old_identity)}},
  };
  ModelIdentityHook hook("new-model");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation(c.before);
    hook.turn_start(conversation);
    EXPECT_EQ(conversation.messages, c.after);
  }
}

TEST(ModelIdentityTest, PreRequestFollowsAFreshUserPromptOnly) {
  const Message reminder = synthetic_system_reminder("todo list");
  struct Case {
    std::string_view name;
    std::vector<Message> outgoing;
    bool appended;
  };
  const std::vector<Case> cases = {
      {"the prompt is last", {Message::system("s"), Message::user("hi")}, true},
      {"runtime reminders after the prompt are passed over",
       {Message::user("hi"), reminder, reminder},
       true},
      {"a continuation prompt counts as a user prompt",
       {Message::user("hi"), Message::synthetic_user("keep going")},
       true},
      {"a later round ends with a tool result",
       {Message::user("hi"), Message::assistant("", {{"c1", "bash", "{}"}}),
        Message::tool_result("c1", "ok", false)},
       false},
      {"an assistant reply last", {Message::user("hi"), Message::assistant("done", {})}, false},
      {"only reminders", {reminder}, false},
      {"nothing at all", {}, false},
  };
  ModelIdentityHook hook("m1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> outgoing = c.outgoing;
    hook.pre_request(outgoing, RoundContext{});
    std::vector<Message> expected = c.outgoing;
    if (c.appended) expected.push_back(identity_reminder("m1"));
    EXPECT_EQ(outgoing, expected);
  }
}

}  // namespace
}  // namespace kelvane::hooks
