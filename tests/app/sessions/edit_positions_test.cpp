// The display-position walks over engine conversations and display lists.
#include "app/sessions/edit_positions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::sessions {
namespace {

using session_store::DisplayMessage;
using vintrel::kernel::Message;

Message reply(std::string text) {
  return Message::assistant(std::move(text), {});
}

// user, reply, synthetic brief, reply, goal continuation, reply, empty user, reply, user, reply.
std::vector<Message> conversation() {
  return {Message::user("one"),
          reply("r1"),
          Message::synthetic_user("brief"),
          reply("r1b"),
          Message::user("[Goal continuation] go"),
          reply("g"),
          Message::user(""),
          reply("r-empty"),
          Message::user("two"),
          reply("r2")};
}

TEST(EditPositions, TheWalksCountPromptsAndAssistantRunsByTheirOwnRules) {
  const std::vector<Message> k = conversation();
  EXPECT_EQ(count_kernel_user_prompts(k), 2u);
  // Every user message ends a run here: one, r1, r1b, g, r-empty, two.
  EXPECT_EQ(display_index_of_user_prompt(k, 1), std::optional<std::size_t>(0));
  EXPECT_EQ(display_index_of_user_prompt(k, 2), std::optional<std::size_t>(5));
  EXPECT_EQ(display_index_of_user_prompt(k, 3), std::nullopt);
  EXPECT_EQ(display_index_of_user_prompt(k, 0), std::nullopt);
  // As the display shows it: one, r1+r1b, g, r-empty, two, r2.
  struct Case {
    std::size_t position;
    std::optional<std::size_t> kernel_index;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 5}, Case{3, 7}, Case{4, 8}, Case{5, 9},
                        Case{6, std::nullopt}}) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(kernel_index_for_display_index(k, c.position), c.kernel_index);
  }
  EXPECT_EQ(user_text_at_display_index(k, 4), std::optional<std::string>("two"));
  EXPECT_EQ(user_text_at_display_index(k, 1), std::nullopt);
  // Every prompt the user sent opens a turn, even an empty one, and so does a goal continuation.
  EXPECT_EQ(count_kernel_turns(k), 4u);
  EXPECT_EQ(display_index_of_user_text(k, " two\n"), std::optional<std::size_t>(5));
  EXPECT_EQ(display_index_of_user_text(k, "brief"), std::nullopt);
}

TEST(EditPositions, LoadedIndexesSkipErrorsAndStopAtTheEnd) {
  const testing::TempDir home;
  const testing::ScopedEnv env("HOME", home.path().string());
  DisplayMessage::Assistant turn;
  const std::vector<DisplayMessage> display = {DisplayMessage::User{}, DisplayMessage::Error{},
                                               turn, DisplayMessage::User{}};
  EXPECT_EQ(map_loaded_display_index(display, 0), std::optional<std::size_t>(0));
  EXPECT_EQ(map_loaded_display_index(display, 1), std::nullopt);
  EXPECT_EQ(map_loaded_display_index(display, 2), std::optional<std::size_t>(1));
  EXPECT_EQ(map_loaded_display_index(display, 3), std::optional<std::size_t>(2));
  EXPECT_EQ(map_loaded_display_index(display, 4), std::nullopt);
  EXPECT_EQ(display_index_of_nth_entry(display, 1), std::optional<std::size_t>(2));
  EXPECT_EQ(display_index_of_nth_entry(display, 3), std::nullopt);
}

TEST(EditPositions, SourceTextsAreComparedWithoutSurroundingSpaceAndInvisibleMarks) {
  struct Case {
    std::string_view input;
    std::string_view normalised;
  };
  const Case cases[] = {
      {"  hello \n", "hello"},
      {"\xEF\xBB\xBFhello\xE2\x80\x8B", "hello"},
      // Only the end is trimmed again after the marks: the space inside the leading mark stays.
      {" \xE2\x80\x8B hello \xE2\x80\x8B \xEF\xBB\xBF ", " hello"},
      {"a \xE2\x80\x8B b", "a \xE2\x80\x8B b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_edit_source_content(c.input), c.normalised);
  }
}

}  // namespace
}  // namespace kelvane::sessions
