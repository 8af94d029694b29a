/*
 * Checks how the leading run of system messages is measured, searched and edited, by passing small
 * literal message lists to head_index, find_system_message and upsert_system_message.
 */
#include "app/kernel_host/hooks/system_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "engine/kernel/message.h"

namespace kelvane::hooks {
namespace {

using vintrel::kernel::Message;

TEST(SystemBlockTest, TheHeadIsAfterTheLeadingSystemMessages) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::size_t head;
  };
  // A system message behind the first message of another role is not counted: system, user, system
  // gives 1, not 2.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"all system", {Message::system("a"), Message::system("b")}, 2},
      {"system then user", {Message::system("a"), Message::user("u"), Message::system("c")}, 1},
      {"user first", {Message::user("u"), Message::system("a")}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(head_index(c.messages), c.head);
  }
}

TEST(SystemBlockTest, SystemMessagesAreFoundByTheirOpeningText) {
  // The user message at index 1 opens with the searched text too, so the result 2 shows that the
  // role is checked as well as the prefix.
  const std::vector<Message> messages = {Message::system("persona"), Message::user("## Notes"),
                                         Message::system("## Notes later")};
  EXPECT_EQ(find_system_message(messages, "## Notes", SearchIn::Anywhere), std::optional(2u));
  // The match at index 2 lies behind the user message, outside the leading block, which here is
  // index 0 alone.
  EXPECT_EQ(find_system_message(messages, "## Notes", SearchIn::LeadingBlock), std::nullopt);
  EXPECT_EQ(find_system_message(messages, "pers", SearchIn::LeadingBlock), std::optional(0u));
}

TEST(SystemBlockTest, UpsertReplacesAStaleMessageByAPlainOne) {
  Message stale = Message::system("## Notes old");
  stale.synthetic = true;
  std::vector<Message> messages = {Message::system("persona"), stale, Message::user("hi")};
  upsert_system_message(messages, "## Notes", "## Notes new");
  EXPECT_EQ(messages, (std::vector<Message>{Message::system("persona"),
                                            Message::system("## Notes new"), Message::user("hi")}));
  // No message opens with this prefix, so the text is inserted at the end of the leading block:
  // index 2, before the user message, and the size goes from 3 to 4.
  upsert_system_message(messages, "## Other", "## Other text");
  EXPECT_EQ(messages[2], Message::system("## Other text"));
  EXPECT_EQ(messages.size(), 4u);
}

}  // namespace
}  // namespace kelvane::hooks
