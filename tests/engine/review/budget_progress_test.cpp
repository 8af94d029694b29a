/*
 * Checks how a review keeps a model inside its round limit and reports what it is doing. The
 * budget tests take `budget_reminder` through rounds and limits, then show `RoundBudgetHook`
 * putting a reminder at the end of the outgoing messages. The progress tests drive
 * `ReviewProgressHook`, whose `pre_request` and `on_model_response` send lines to a sink, built
 * from a running count of findings and the current activity. That count lives in the hook, so the
 * order of the calls decides the expected lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/review/progress.h"
#include "engine/review/round_budget.h"

namespace vintrel::review {
namespace {

// The threshold is rounded up to a whole round: 4 gives 2.8, so Soft starts at 3. For 3 it is 2.1,
// which rounds up to 3, already the final round, so such short limits go straight to Final.
TEST(RoundBudgetTest, RemindersStartAtSevenTenthsOfTheLimit) {
  struct Case {
    std::optional<std::uint32_t> limit;
    std::uint32_t first_soft;  // 0: never
    std::uint32_t first_final;
  };
  const Case cases[] = {
      {10, 7, 10}, {20, 14, 20}, {4, 3, 4}, {3, 0, 3}, {1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.limit);
    // Running two rounds past the limit pins that Final stays on after the limit instead of being
    // given once.
    for (std::uint32_t round = 1; round <= *c.limit + 2; ++round) {
      SCOPED_TRACE(round);
      std::optional<BudgetReminder> expected;
      if (round >= c.first_final) {
        expected = BudgetReminder::Final;
      } else if (c.first_soft != 0 && round >= c.first_soft) {
        expected = BudgetReminder::Soft;
      }
      EXPECT_EQ(budget_reminder(round, c.limit, kSoftBudgetFraction), expected);
    }
  }
  // A missing limit and a limit of zero both mean no reminder, however high the round is.
  EXPECT_EQ(budget_reminder(50, std::nullopt, kSoftBudgetFraction), std::nullopt);
  EXPECT_EQ(budget_reminder(50, 0u, kSoftBudgetFraction), std::nullopt);
}

TEST(RoundBudgetTest, TheHookAppendsTheReminderAsASyntheticUserMessage) {
  RoundBudgetHook hook(kSoftBudgetFraction, false);
  struct Case {
    std::uint32_t round;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {6, std::nullopt},
      {7,
       "[review budget] You have used round 7 of 10. Stop broad exploration. For every issue you "
       "are ALREADY confident about, call `report_finding` immediately, then write your closing "
       "summary. Only open a new file when it directly confirms a specific suspected issue — the "
       "review is cut off at round 10 and unreported findings are lost."},
      {11,
       "[review budget] FINAL round (11 of 10). This is your last chance to report. Call "
       "`report_finding` for every issue you have not yet reported NOW, then write your closing "
       "summary. After this round the review is cut off and any unreported finding is lost — do "
       "not start new exploration."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.round);
    std::vector<kernel::Message> outgoing{kernel::Message::user("review this")};
    kernel::RoundContext round;
    round.max_rounds = 10;
    round.round = c.round;
    hook.pre_request(outgoing, round);
    if (!c.text) {
      EXPECT_EQ(outgoing.size(), 1u);
      continue;
    }
    // This has to be fatal, because the next line indexes the second message.
    ASSERT_EQ(outgoing.size(), 2u);
    EXPECT_EQ(outgoing[1], kernel::Message::synthetic_user(*c.text));
  }
}

// Collects the progress lines a sink receives.
struct ProgressLines {
  // The callback keeps a pointer to this object, so the object must outlive whatever holds the
  // sink.
  kernel::ProgressSink sink() {
    return kernel::ProgressSink::with_source_id("review", [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

kernel::ToolCall call(std::string name, std::string arguments = "{}") {
  // Braced initialisers run from left to right, so the id is built from `name` before `name` is
  // moved.
  return {"id-" + name, std::move(name), std::move(arguments)};
}

// `count` times "é" (two bytes each).
std::string accented(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\u00e9";
  return text;
}

TEST(ReviewProgressTest, ActivitiesNameTheFirstCallAndWhatItIsAbout) {
  struct Case {
    std::string_view name;
    std::vector<kernel::ToolCall> calls;
    std::string activity;
  };
  const std::string long_pattern(300, 'p');
  // The detail comes from the first call only, from the first line of its text, cut to 100
  // characters. The last case has 60 + 50 = 110 characters and keeps 60 + 40, which is 140 bytes.
  // In "key order" `path` wins although `pattern` stands first in the JSON.
  const Case cases[] = {
      {"none", {}, ""},
      {"finding first",
       {call("report_finding"), call("grep", R"({"pattern":"x"})")},
       "reporting finding"},
      {"two-line path",
       {call("read_file", R"({"file_path":"src/a.rs\r\nsecond"})")},
       "read_file · src/a.rs"},
      {"cut pattern",
       {call("grep", R"({"pattern":")" + long_pattern + R"("})")},
       "grep · " + std::string(100, 'p')},
      {"key order", {call("grep", R"({"pattern":"p","path":"src"})")}, "grep · src"},
      {"blank first line", {call("read_file", R"({"file_path":"  \nx"})")}, "read_file"},
      {"non-string value", {call("read_symbol", R"({"symbol":7})")}, "read_symbol"},
      {"not an object", {call("glob", "[1]")}, "glob"},
      {"characters, not bytes",
       {call("grep", R"({"pattern":")" + std::string(60, 'a') + accented(50) + R"("})")},
       "grep · " + std::string(60, 'a') + accented(40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_activity(c.calls), c.activity);
  }
}

TEST(ReviewProgressTest, LinesCountFindingsAndCarryTheMarker) {
  ProgressLines lines;
  ReviewProgressHook hook(lines.sink(), std::nullopt);
  std::vector<kernel::Message> outgoing;
  hook.pre_request(outgoing, kernel::RoundContext{});
  kernel::Message reply = kernel::Message::assistant(
      "", {call("report_finding"), call("report_finding"), call("grep")});
  // Both findings are counted before the line is sent, so it already says 2 although its activity
  // describes just the first call.
  hook.on_model_response(reply);
  kernel::Message silent = kernel::Message::assistant("done", {});
  // A reply without tool calls sends no line, which is why five hook calls leave four lines.
  hook.on_model_response(silent);
  // The finding is second here: the activity comes from `read_file`, yet the count still rises to
  // 3.
  kernel::Message read = kernel::Message::assistant(
      "", {call("read_file", R"({"path":"README.md"})"), call("report_finding")});
  hook.on_model_response(read);
  hook.pre_request(outgoing, kernel::RoundContext{});

  EXPECT_EQ(lines.lines, (std::vector<std::string>{
                             "\x1e"
                             "review · thinking",
                             "\x1e"
                             "review · 2 findings · reporting finding",
                             "\x1e"
                             "review · 3 findings · read_file · README.md",
                             "\x1e"
                             "review · 3 findings · thinking",
                         }));
  EXPECT_EQ(hook.findings_reported(), 3u);
  EXPECT_TRUE(outgoing.empty());

  struct Case {
    std::optional<std::string> label;
    std::uint32_t findings;
    std::string_view activity;
    std::string line;
  };
  // Parts with nothing to say are left out together with their separator: an empty label, zero
  // findings or an empty activity. One finding takes the singular.
  const Case cases[] = {
      {"api", 1, "thinking",
       "\x1e"
       "review [api] · 1 finding · thinking"},
      {"", 0, "",
       "\x1e"
       "review"},
      {std::nullopt, 0, "grep",
       "\x1e"
       "review · grep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progress_line(c.label, c.findings, c.activity), c.line);
  }
}

}  // namespace
}  // namespace vintrel::review
