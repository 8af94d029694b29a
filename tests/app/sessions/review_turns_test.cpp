// Code-review turns appended to stored conversations in real session databases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/sessions/conversation_edits.h"
#include "tests/app/sessions/edit_fixture.h"

namespace kelvane::sessions {
namespace {

using vintrel::kernel::Message;

class ReviewTurnTest : public EditTest {};

TEST_F(ReviewTurnTest, TheReviewBecomesTheNextTurnWithItsOwnTimes) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::vector<std::uint64_t> completed;
    std::vector<std::uint64_t> completed_after;
  };
  const std::vector<Message> two_turns = {user("one"), reply("r1"), user("two"), reply("r2")};
  // The time lists are fitted to the turns already stored before the new time goes in. With two
  // turns, {11} becomes {11, 0}, so 900 lands in third place and belongs to the review, not to
  // turn two.
  const Case cases[] = {
      {"full lists", two_turns, {11, 21}, {11, 21, 900}},
      {"short lists are padded with zeros", two_turns, {11}, {11, 0, 900}},
      {"long lists are cut", two_turns, {11, 21, 31, 41}, {11, 21, 900}},
      {"an empty conversation", {}, {}, {900}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(n++);
    // Both lists start out the same, so one table covers the padding and the cutting of the
    // started times too.
    put({.id = id, .messages = c.messages, .completed = c.completed, .started = c.completed});
    auto appended =
        service_.append_review_turn(id, "审查最近的改动", "结论：没有发现问题", 800, 900);
    ASSERT_TRUE(appended);
    // The number returned counts turns from 1: 3 after two stored turns, 1 for an empty
    // conversation.
    EXPECT_EQ(*appended, c.completed_after.size()) << "the review's turn is the last one";
    const auto after = body(id);
    std::vector<Message> expected = c.messages;
    expected.push_back(Message::user("审查最近的改动"));
    expected.push_back(Message::assistant("结论：没有发现问题", {}));
    EXPECT_EQ(after.messages, expected);
    EXPECT_EQ(after.turn_completed_at, c.completed_after);
    // Differs from the completed times in the last entry only: the review began at 800 and ended
    // at 900.
    std::vector<std::uint64_t> started_after = c.completed_after;
    started_after.back() = 800;
    EXPECT_EQ(after.turn_started_at, started_after);
    // The body and its row both take the time of the service's clock, not the review's end time of
    // 900.
    EXPECT_EQ(after.updated_at, static_cast<std::uint64_t>(kFixtureNowMs));
    const session_store::SessionRow row = stored(id);
    EXPECT_EQ(row.message_count, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(row.updated_at, kFixtureNowMs);
    // The session had no display sidecar, and appending a turn must not create one.
    EXPECT_EQ(row.display, std::nullopt);
  }
}

TEST_F(ReviewTurnTest, TheConclusionIsFoundBySearch) {
  put({.id = "s", .messages = {user("one"), reply("r1")}});
  // The searched word occurs only in the conclusion, so a hit proves that the append also brought
  // the search index up to date.
  ASSERT_TRUE(service_.append_review_turn("s", "review", "found a racecondition here", 1, 2));
  auto hits = service_.search("racecondition", 10, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].meta.id, "s");
}

TEST_F(ReviewTurnTest, ABodyThatDidNotDecodeIsLeftUntouched) {
  put({.id = "s", .messages = {user("one"), reply("r1")}});
  // Broken after put(), so the session row exists and only its body fails to decode. Writing a new
  // body here would lose whatever the old one held, so the append must refuse.
  put_raw_body("s", "{broken");
  auto appended = service_.append_review_turn("s", "review", "ok", 1, 2);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().display(), kReviewUnreadableBody);
  EXPECT_EQ(stored("s").body, "{broken");

  // An id without a row gets a different error from a body that cannot be read.
  auto missing = service_.append_review_turn("nope", "review", "ok", 1, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), kSessionNotFound);
}

}  // namespace
}  // namespace kelvane::sessions
