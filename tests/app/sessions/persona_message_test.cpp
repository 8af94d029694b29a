/*
 * Checks, in a table of cases, that replace_persona_message swaps the text of one message at most:
 * the first system message that opens with "You are Kelvane". Each case runs on a copy of its
 * messages and compares all the texts in order, so a changed neighbour or an added or lost message
 * fails as well.
 */
#include "app/sessions/persona_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::sessions {
namespace {

using vintrel::kernel::Message;

TEST(PersonaMessageTest, ReplacesOnlyTheFirstSystemMessageThatOpensWithThePersona) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::string persona;
    std::vector<std::string> expected;
  };
  // The opening must be at the very start ("Notes. You are Kelvane" stays) and complete ("You are
  // Kelvan" stays), but nothing has to follow it.
  const Case cases[] = {
      {"first matching system message",
       {Message::system("Notes. You are Kelvane"), Message::system("You are Kelvane, old"),
        Message::system("You are Kelvane, later")},
       "NEW",
       {"Notes. You are Kelvane", "NEW", "You are Kelvane, later"}},
      {"a user message with the opening is not the persona",
       {Message::user("You are Kelvane, old"), Message::system("You are Kelvane, sys")},
       "NEW",
       {"You are Kelvane, old", "NEW"}},
      {"the bare opening is long enough", {Message::system("You are Kelvane")}, "NEW", {"NEW"}},
      {"a shorter opening is not the persona",
       {Message::system("You are Kelvan")},
       "NEW",
       {"You are Kelvan"}},
      {"an empty persona changes nothing",
       {Message::system("You are Kelvane, old")},
       "",
       {"You are Kelvane, old"}},
      {"no messages", {}, "NEW", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> messages = c.messages;
    replace_persona_message(messages, c.persona);
    std::vector<std::string> texts;
    for (const Message& m : messages) texts.push_back(m.text);
    EXPECT_EQ(texts, c.expected);
  }
}

}  // namespace
}  // namespace kelvane::sessions
