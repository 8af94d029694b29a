#include "app/kernel_host/hooks/session_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/clock.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"
#include "tests/support/scoped_time_zone.h"

namespace kelvane::hooks {
namespace {

using kelvane::testing::ScopedTimeZone;
using vintrel::kernel::Conversation;
using vintrel::kernel::Message;
using namespace std::chrono_literals;

// 2025-03-14 20:30:00 UTC, a Friday.
vintrel::WallTime friday_evening_utc() {
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 20h + 30min;
}

std::string date_text(std::string_view date, std::string_view weekday) {
  return "<system-reminder>Current date: " + std::string(date) + " (" + std::string(weekday) +
         "). Treat this as the authoritative current date when forming searches or answering any "
         "time-relative question (today, this year, latest, etc.); do not rely on "
         "training-cutoff assumptions.</system-reminder>";
}

TEST(SessionDateTest, TheDateIsTheLocalOneWithTheEnglishWeekday) {
  struct Case {
    std::string_view name;
    const char* zone;
    std::string_view date;
    std::string_view weekday;
  };
  const Case cases[] = {
      {"UTC", "UTC0", "2025-03-14", "Friday"},
      {"eight hours east is already Saturday", "CST-8", "2025-03-15", "Saturday"},
      {"five hours west is still Friday", "EST5", "2025-03-14", "Friday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(local_date_string(friday_evening_utc()), date_text(c.date, c.weekday));
  }
}

TEST(SessionDateTest, SessionStartUpsertsOneDateMessageAtTheHead) {
  ScopedTimeZone zone("UTC0");
  const std::string today = date_text("2025-03-14", "Friday");
  const std::string yesterday = date_text("2025-03-13", "Thursday");
  struct Case {
    std::string_view name;
    std::vector<Message> before;
    std::vector<Message> after;
  };
  const std::vector<Case> cases = {
      {"empty conversation", {}, {Message::system(today)}},
      {"after the leading system messages",
       {Message::system("persona"), Message::system("context"), Message::user("hi")},
       {Message::system("persona"), Message::system("context"), Message::system(today),
        Message::user("hi")}},
      {"same day leaves it alone",
       {Message::system("persona"), Message::system(today), Message::user("hi")},
       {Message::system("persona"), Message::system(today), Message::user("hi")}},
      {"a new day replaces the text in place",
       {Message::system(yesterday), Message::system("persona"), Message::user("hi")},
       {Message::system(today), Message::system("persona"), Message::user("hi")}},
      {"a user message with the same words is no date message",
       {Message::user(yesterday)},
       {Message::system(today), Message::user(yesterday)}},
  };
  vintrel::ManualClock clock(friday_evening_utc());
  SessionDateHook hook(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation(c.before);
    hook.session_start(conversation, true);
    EXPECT_EQ(conversation.messages, c.after);
  }
}

TEST(SessionDateTest, TurnStartsFollowTheClockAcrossMidnight) {
  ScopedTimeZone zone("UTC0");
  vintrel::ManualClock clock(friday_evening_utc());
  SessionDateHook hook(clock);
  Conversation conversation({Message::system("persona")});
  hook.session_start(conversation, false);
  conversation.push(Message::user("one"));
  hook.turn_start(conversation);
  conversation.push(Message::user("two"));
  hook.turn_start(conversation);
  EXPECT_EQ(conversation.messages,
            (std::vector<Message>{Message::system("persona"),
                                  Message::system(date_text("2025-03-14", "Friday")),
                                  Message::user("one"), Message::user("two")}));

  clock.advance(4h);
  conversation.push(Message::user("three"));
  hook.turn_start(conversation);
  ASSERT_EQ(conversation.messages.size(), 5u);
  EXPECT_EQ(conversation.messages[1], Message::system(date_text("2025-03-15", "Saturday")));
}

}  // namespace
}  // namespace kelvane::hooks
