/*
 * Covers reminders wrapped in system-reminder tags: recognising such a block in text, building one
 * as a message, and deciding whether a message is a reminder made by the program. The tags alone
 * do not settle the last question, since a user can type them too; origin, role and the synthetic
 * flag count as well.
 */
#include "engine/capabilities/reminder.h"

#include <gtest/gtest.h>

namespace vintrel::capabilities::reminder {
namespace {

using kernel::Message;
using kernel::Role;

TEST(SystemReminderTest, RecognisesWholeTrimmedBlocksOnly) {
  struct Case {
    std::string_view text;
    bool reminder;
  };
  const Case cases[] = {
      {"<system-reminder>\nbody\n</system-reminder>", true},
      {"  \n<system-reminder>x</system-reminder>\n\t ", true},
      {"<system-reminder></system-reminder>", true},
      {"note: <system-reminder>x</system-reminder>", false},
      {"<system-reminder>x</system-reminder> and more", false},
      {"<system-reminder>unclosed", false},
      {"", false},
  };
  // Space around the block is allowed, other text is not, and an empty body still counts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_system_reminder(c.text), c.reminder);
  }
}

TEST(SystemReminderTest, SyntheticReminderIsAFlaggedUserMessage) {
  const Message message = synthetic_system_reminder("Use <b>tags</b> freely");
  // Compares whole messages, so the origin and the flags must match as well as the text. The tags
  // inside the body stay unescaped.
  Message expected =
      Message::synthetic_user("<system-reminder>\nUse <b>tags</b> freely\n</system-reminder>");
  expected.internal_origin = "vintrel.system_reminder";
  EXPECT_EQ(message, expected);
  // An empty body keeps the newline on each side, hence two in a row.
  EXPECT_EQ(synthetic_system_reminder("").text, "<system-reminder>\n\n</system-reminder>");
}

TEST(SystemReminderTest, RuntimeRemindersAreThoseTheEngineOrHostMade) {
  const std::string block = system_reminder_text("x");
  // The text has no tags, so the origin alone must be enough.
  Message by_origin = Message::user("plain text");
  by_origin.internal_origin = "vintrel.system_reminder";
  // Has the block and the flag, but the wrong role.
  Message synthetic_assistant = Message::assistant(block, {});
  synthetic_assistant.synthetic = true;
  // Has the role and the flag, but neither the tags nor the reminder origin.
  Message other_origin = Message::synthetic_user("plain");
  other_origin.internal_origin = "vintrel.user_interruption";

  struct Case {
    std::string_view name;
    Message message;
    bool runtime;
  };
  const Case cases[] = {
      {"made here", synthetic_system_reminder("x"), true},
      {"reminder origin", by_origin, true},
      {"synthetic user reminder block", Message::synthetic_user(block), true},
      {"typed by the user", Message::user(block), false},
      {"synthetic but not a user message", synthetic_assistant, false},
      {"synthetic user text", other_origin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_runtime_reminder(c.message), c.runtime);
  }
}

}  // namespace
}  // namespace vintrel::capabilities::reminder
