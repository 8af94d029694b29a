/*
 * Checks that a model which keeps announcing the same step without making progress is stopped: the
 * third near-identical narration loses its tool calls and gets a stop notice. The fixture drives
 * two parts that share one NarrationLoopShared. The hook judges each response and sees turns
 * start, while the middleware watches tool results for a successful write, which restarts the
 * count. The last test checks the text normalisation and similarity on their own.
 */
#include "app/kernel_host/guards/narration_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kernel/conversation.h"
#include "engine/toolkit/json.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scripted_requester.h"

namespace kelvane::narration_guard {
namespace {

using vintrel::kernel::Message;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolResult;

constexpr std::string_view kSentence =
    "I will now update the configuration file to enable the new cache settings.";

class NarrationGuardTest : public ::testing::Test {
 protected:
  // One model response; the tool calls left after judging.
  std::vector<ToolCall> respond(std::string& text) {
    // Each response brings exactly one call, so a size of 1 afterwards means it was let through
    // and an empty list means it was stopped. judge_response edits both the text and the calls in
    // place.
    std::vector<ToolCall> calls{{"r" + std::to_string(++n_), "read_file", "{}"}};
    (void)hook_.judge_response(text, calls);
    return calls;
  }
  // Sends an edit_file call through the middleware, the route by which the count learns of
  // progress.
  void write(bool succeeded) {
    kelvane::testing::ScriptedRequester host(std::vector<vintrel::json::Json>{});
    kelvane::testing::ControlledTool tool({.name = "edit_file"});
    ToolCall call{"w" + std::to_string(++n_), "edit_file", "{}"};
    EXPECT_TRUE(middleware_.before(call, tool, host.requests()).asks_next());
    ToolResult result{.call_id = call.id, .output = "x", .is_error = !succeeded};
    EXPECT_EQ(middleware_.after(result, &tool), std::nullopt);
  }
  void turn(Message last_user) {
    vintrel::kernel::Conversation conversation({Message::system("s"), std::move(last_user)});
    hook_.turn_start(conversation);
  }

  // Declared first, because the initialisers of the middleware and the hook below read it.
  std::shared_ptr<NarrationLoopShared> shared_ = std::make_shared<NarrationLoopShared>();
  NarrationLoopMiddleware middleware_{shared_};
  NarrationLoopHook hook_{shared_};
  int n_ = 0;
};

TEST_F(NarrationGuardTest, TheThirdRepeatedNarrationLosesItsCallsAndEndsTheTurn) {
  std::string first(kSentence);
  std::string second =
      "I will now UPDATE the configuration file, to enable the new cache settings!";
  std::string third = std::string("  ") + std::string(kSentence) + "\n";
  EXPECT_EQ(respond(first).size(), 1U);
  write(false);  // a failing write is no progress
  EXPECT_EQ(respond(second).size(), 1U);
  EXPECT_TRUE(respond(third).empty());
  // The surrounding blanks of the response are trimmed before the notice is added after an empty
  // line.
  EXPECT_EQ(third, std::string(kSentence) + "\n\n助手陷入重复说明，已停止。请缩小任务范围后重试。");
  // The size is in bytes: 24 characters of three UTF-8 bytes each.
  EXPECT_EQ(kNarrationStopNotice.view().size(), 72U);
  // A text that already carries the notice stays as it is.
  std::string fourth = third;
  EXPECT_TRUE(respond(fourth).empty());
  EXPECT_EQ(fourth, third);
}

TEST_F(NarrationGuardTest, ASuccessfulWriteRestartsTheCount) {
  // Three equal narrations would reach the limit, but the write after each one sets the count
  // back, so every pass starts afresh.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string text(kSentence);
    EXPECT_EQ(respond(text).size(), 1U);
    write(true);
  }
}

TEST_F(NarrationGuardTest, ShortResponsesNeitherCountNorReset) {
  std::string a(kSentence), b(kSentence), c(kSentence);
  std::string short_text = "Done. Next step.";
  EXPECT_EQ(respond(a).size(), 1U);
  EXPECT_EQ(respond(short_text).size(), 1U);
  EXPECT_EQ(short_text, "Done. Next step.");
  EXPECT_EQ(respond(b).size(), 1U);
  // `c` is the third long narration. Had the short text reset the count, it would be only the
  // second and would keep its call.
  EXPECT_TRUE(respond(c).empty());
}

TEST_F(NarrationGuardTest, RealUserTurnsResetAndContinuationsKeepTheCount) {
  std::string a(kSentence), b(kSentence), c(kSentence), d(kSentence);
  EXPECT_EQ(respond(a).size(), 1U);
  EXPECT_EQ(respond(b).size(), 1U);
  // A continuation message has the user role but is no new request, so `c` still counts as the
  // third; the plain message further down clears the count for `d`.
  turn(Message::user("[Goal continuation] keep going"));
  EXPECT_TRUE(respond(c).empty());
  turn(Message::user("please try something else"));
  EXPECT_EQ(respond(d).size(), 1U);
}

TEST_F(NarrationGuardTest, NormalisationAndSimilarity) {
  EXPECT_EQ(normalize_narration("  Hello,   WORLD!! 42 "), "hello world 42");
  EXPECT_EQ(normalize_narration("更新配置文件。然后 Run"), "更新配置文件 然后 run");
  // Every script's letters are lowered, and numbers of every kind are kept.
  EXPECT_EQ(normalize_narration("ÉCOLE, Straße — ΣΟΦΙΑ и ПРИВЕТ"), "école straße σοφια и привет");
  // Letters are lowered but not folded to other forms: the Roman numeral becomes its small form
  // and the full-width letters stay full-width.
  EXPECT_EQ(normalize_narration("第Ⅻ章 ½ ٣ Ｆｕｌｌ"), "第ⅻ章 ½ ٣ ｆｕｌｌ");
  EXPECT_EQ(normalize_narration("emoji 🚀 and ✓ marks"), "emoji and marks");
  EXPECT_TRUE(near_identical("same", "same"));
  const std::string a = normalize_narration(
      "I will now update the configuration file to enable the new cache settings");
  const std::string b = normalize_narration(
      "I will now update the configuration file to enable the old cache settings");
  const std::string c = normalize_narration(
      "Let me run the whole test suite again and look at the failing case output");
  // The two sentences differ in one word of 13 ("new" against "old"), which is still near enough
  // to count as a repeat.
  EXPECT_TRUE(near_identical(a, b));
  EXPECT_FALSE(near_identical(a, c));
}

}  // namespace
}  // namespace kelvane::narration_guard
