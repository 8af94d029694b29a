/*
 * Checks that the unified diff writer gives exact hunk text, shortest results when it has time,
 * and usable results when it does not. Fixed cases compare the text itself. For random and large
 * inputs the tests use independent helpers instead: one applies the diff to the old text, one
 * computes the smallest possible edit, and one counts changed lines. Deadlines run on a stepping
 * clock, so the cut-off depends on how often the clock is read and not on machine speed.
 */
#include "engine/capabilities/tools/unified_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/step_clock.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::StepClock;

// Terminators stay in the lines, so "a\nb" gives "a\n" and "b", and joining the pieces restores
// the text exactly. An empty text gives no lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// Applies a header-less unified diff to `old_text`, checking every context and removed line
// against it; nothing when the diff does not fit the text.
std::optional<std::string> apply_diff(std::string_view old_text, std::string_view diff) {
  const std::vector<std::string> old_lines = lines_of(old_text);
  std::vector<std::string> diff_lines = lines_of(diff);
  // A marker line takes the "\n" off the line before it.
  for (std::size_t i = 1; i < diff_lines.size(); ++i) {
    if (diff_lines[i] != "\\ No newline at end of file\n") continue;
    // Dropping the newline makes the body equal to an old line without one, or adds a new last
    // line without one.
    diff_lines[i - 1].pop_back();
    // The index steps back after the erase, so the loop's increment lands on the line that moved
    // into the gap.
    diff_lines.erase(diff_lines.begin() + static_cast<std::ptrdiff_t>(i--));
  }
  std::string out;
  std::size_t at = 0;  // the next old line to copy
  for (std::size_t i = 0; i < diff_lines.size();) {
    // "@@ -start,count +..." or "@@ -start +..." (a count of 1).
    std::size_t old_start = 0, old_count = 1;
    const std::string& header = diff_lines[i++];
    // For "@@ -1 +0,0 @@" the scan stops at the missing comma and returns 1, leaving the count at
    // its preset 1. The new side's numbers are not read.
    if (std::sscanf(header.c_str(), "@@ -%zu,%zu", &old_start, &old_count) < 1) return std::nullopt;
    // Converts to a zero-based index. A start with lines is one-based, so -12,7 begins at index
    // 11. With a count of 0 the start names the line before the insertion, so -3,0 already means
    // index 3.
    const std::size_t first = old_count == 0 ? old_start : old_start - 1;
    // Hunks must come in order, must not overlap and must start within the old text.
    if (first < at || first > old_lines.size()) return std::nullopt;
    for (; at < first; ++at) out += old_lines[at];
    for (; i < diff_lines.size() && !diff_lines[i].starts_with("@@"); ++i) {
      const char marker = diff_lines[i][0];
      const std::string body = diff_lines[i].substr(1);
      if (marker == '+') {
        out += body;
        continue;
      }
      // Context and removed lines must both match the old text, newline included, which is how a
      // wrong final newline is caught.
      if (at >= old_lines.size() || old_lines[at] != body) return std::nullopt;
      if (marker == ' ') out += body;
      // Reached for context and removed lines; an added line consumes nothing from the old text.
      ++at;
    }
  }
  for (; at < old_lines.size(); ++at) out += old_lines[at];
  return out;
}

// The fewest lines a diff from `a` to `b` can remove and add: both lengths less twice the longest
// common subsequence.
std::size_t shortest_edit(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The extra row and column stay zero and stand for an empty remainder. The table takes lines
  // times lines of memory, which suits the short random texts and not the large ones below.
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Filled from the end, because a cell needs its right, lower and diagonal neighbours. For a =
  // {x, y} and b = {y} the corner is 1, giving 2 + 1 - 2 = 1 edit.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  return a.size() + b.size() - 2 * lcs[0][0];
}

// Expects a diff without file headers, since "---" and "+++" lines would be counted as changes.
// Hunk headers, context and the no-newline marker start with other characters.
std::size_t changed_lines(std::string_view diff) {
  std::size_t count = 0;
  for (const std::string& line : lines_of(diff)) {
    if (line.starts_with('+') || line.starts_with('-')) ++count;
  }
  return count;
}

std::string numbered(int from, int to, std::string_view stem = "line") {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::string(stem) + std::to_string(i) + "\n";
  return text;
}

TEST(UnifiedDiffTest, WritesHunksInTheUnifiedForm) {
  const std::string twenty = numbered(1, 20);
  // Line numbers are one-based, and a replacement must bring its own newline because it overwrites
  // the terminator too.
  const auto with = [&twenty](std::initializer_list<std::pair<int, std::string_view>> changes) {
    std::vector<std::string> lines = lines_of(twenty);
    for (const auto& [number, text] : changes) lines[static_cast<std::size_t>(number - 1)] = text;
    std::string out;
    for (const std::string& line : lines) out += line;
    return out;
  };
  struct Case {
    std::string_view name;
    std::string old_text;
    std::string new_text;
    std::size_t context;
    std::string expected;
  };
  const Case cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", 3, ""},
      {"one changed line", numbered(1, 8), "line1\nline2\nline3\nX\nline5\nline6\nline7\nline8\n",
       3, "@@ -1,7 +1,7 @@\n line1\n line2\n line3\n-line4\n+X\n line5\n line6\n line7\n"},
      {"into an empty text", "", "x\ny\n", 3, "@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"everything removed", "x\n", "", 3, "@@ -1 +0,0 @@\n-x\n"},
      {"a final newline added", "a\nb", "a\nb\n", 3,
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"a final newline removed", "a\nb\n", "a\nc", 3,
       "@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n"},
      {"an insertion without context", "a\nb\nc\n", "a\nb\nc\nd\n", 0, "@@ -3,0 +4 @@\n+d\n"},
      {"changes far apart", twenty, with({{2, "two\n"}, {15, "fifteen\n"}}), 3,
       "@@ -1,5 +1,5 @@\n line1\n-line2\n+two\n line3\n line4\n line5\n"
       "@@ -12,7 +12,7 @@\n line12\n line13\n line14\n-line15\n+fifteen\n line16\n line17\n"
       " line18\n"},
      {"changes whose context touches", twenty, with({{2, "two\n"}, {9, "nine\n"}}), 3,
       "@@ -1,12 +1,12 @@\n line1\n-line2\n+two\n line3\n line4\n line5\n line6\n line7\n line8\n"
       "-line9\n+nine\n line10\n line11\n line12\n"},
      {"carriage returns stay in the lines", "a\r\nb\r\n", "a\r\nc\r\n", 3,
       "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UnifiedDiff diff = unified_diff(c.old_text, c.new_text, c.context, Deadline::never());
    EXPECT_EQ(diff.text, c.expected);
    EXPECT_TRUE(diff.minimal);
  }
}

TEST(UnifiedDiffTest, RandomEditsGiveShortestDiffsThatApply) {
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 random(20240917);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> letter(0, 4);  // few distinct lines, so many repeats
  const auto text = [&] {
    std::string out;
    const int n = length(random);
    for (int i = 0; i < n; ++i)
      out += std::string(1, static_cast<char>('a' + letter(random))) + "\n";
    // Roughly one non-empty text in five loses its final newline, which exercises the marker on
    // either side.
    if (!out.empty() && letter(random) == 0) out.pop_back();  // sometimes no final newline
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string old_text = text();
    const std::string new_text = text();
    SCOPED_TRACE(old_text + "|" + new_text);
    const UnifiedDiff diff = unified_diff(old_text, new_text, 3, Deadline::never());
    EXPECT_EQ(apply_diff(old_text, diff.text), new_text);
    // Applying the diff shows that it is correct; this comparison shows that it is also as short
    // as possible.
    EXPECT_EQ(changed_lines(diff.text), shortest_edit(lines_of(old_text), lines_of(new_text)));
  }
}

TEST(UnifiedDiffTest, APassedDeadlineGivesACoarserDiffThatStillApplies) {
  StepClock clock(std::chrono::milliseconds(1));
  const Deadline passed = Deadline::at(clock, clock.now());
  const UnifiedDiff diff = unified_diff("a\nb\nc\nd\ne\n", "a\nB\nc\nD\ne\n", 3, passed);
  // A full search would keep line c and change four lines; without time left, c is removed and
  // added back, making six.
  EXPECT_FALSE(diff.minimal);
  // The common first and last lines are still found; the middle is replaced whole.
  EXPECT_EQ(diff.text, "@@ -1,5 +1,5 @@\n a\n-b\n-c\n-d\n+B\n+c\n+D\n e\n");
}

TEST(UnifiedDiffTest, TwoDifferentLargeTextsStopAtTheDeadline) {
  const std::string old_text = numbered(1, 20'000, "old ");
  const std::string new_text = numbered(1, 20'000, "new ");
  StepClock clock(std::chrono::milliseconds(1));
  const UnifiedDiff diff =
      unified_diff(old_text, new_text, 3, Deadline::after(clock, std::chrono::milliseconds(200)));
  // No line is common to both texts, so replacing everything is already the shortest edit. The
  // flag is still false because the search did not finish, so false does not prove that a shorter
  // diff exists.
  EXPECT_FALSE(diff.minimal);
  // One read per round of the search: it gave up after about 200 of the 20,000 it would need.
  EXPECT_LE(clock.reads(), 205u);
  EXPECT_EQ(apply_diff(old_text, diff.text), new_text);
  EXPECT_EQ(changed_lines(diff.text), 40'000u);
}

TEST(UnifiedDiffTest, ALateDeadlineKeepsWhatTheSearchFoundBeforeIt) {
  // Many small changes: the search splits the texts many times; once the deadline passes, the
  // parts not yet compared are replaced whole.
  std::string old_text, new_text;
  for (int i = 0; i < 2'000; ++i) {
    old_text += "keep " + std::to_string(i) + "\n";
    new_text += "keep " + std::to_string(i) + "\n";
    // Multiples of 7 below 2,000 give 286 removed lines and multiples of 5 give 400 added ones.
    // The "keep" lines are unique and shared, so the shortest diff changes 686 lines.
    if (i % 7 == 0) old_text += "gone " + std::to_string(i) + "\n";
    if (i % 5 == 0) new_text += "came " + std::to_string(i) + "\n";
  }
  const auto diff_within = [&](std::chrono::milliseconds limit) {
    // A fresh clock per call gives the runs separate budgets, so one run's reads do not shorten
    // the next.
    StepClock clock(std::chrono::milliseconds(1));
    return unified_diff(old_text, new_text, 3, Deadline::after(clock, limit));
  };
  const UnifiedDiff full = unified_diff(old_text, new_text, 3, Deadline::never());
  const UnifiedDiff late = diff_within(std::chrono::milliseconds(1'000));
  const UnifiedDiff at_once = diff_within(std::chrono::milliseconds(0));
  EXPECT_TRUE(full.minimal);
  EXPECT_FALSE(late.minimal);
  EXPECT_FALSE(at_once.minimal);
  for (const UnifiedDiff* diff : {&full, &late, &at_once}) {
    EXPECT_EQ(apply_diff(old_text, diff->text), new_text);
  }
  EXPECT_LT(changed_lines(full.text), changed_lines(late.text));
  // Together with the previous check, this shows that work done before the deadline is kept: the
  // late result lies strictly between the full search and no search time.
  EXPECT_LT(changed_lines(late.text), changed_lines(at_once.text));
}

}  // namespace
}  // namespace vintrel::tools
