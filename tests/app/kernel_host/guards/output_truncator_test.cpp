/*
 * Checks that OutputTruncator shortens long successful outputs of certain tools to their first and
 * last 30000 characters with a marker between them. passed_output plays one complete call:
 * `before` notes the call, then `after` edits the result in place if the noted tool is a capped
 * one. A result whose id was not noted stays whole, so the order of the two steps matters.
 */
#include "app/kernel_host/guards/output_truncator.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/toolkit/utf8.h"
#include "tests/support/guard_calls.h"

namespace kelvane::output_truncator {
namespace {

using vintrel::kernel::ToolResult;

// The output of call "c1" of `tool` once the truncator saw it before and after.
std::string passed_output(std::string_view tool, std::string output, bool is_error = false) {
  OutputTruncator truncator;
  const auto checked = kelvane::testing::check_call(truncator, tool, "{}");
  EXPECT_TRUE(checked.outcome.asks_next());
  // The id must be the one that check_call used, or the truncator would not link this result to
  // the tool.
  ToolResult result{.call_id = "c1", .output = std::move(output), .is_error = is_error};
  EXPECT_EQ(truncator.after(result, nullptr), std::nullopt);
  return result.output;
}

// `omitted` counts characters, not bytes: the total less the 60000 that are kept.
std::string marker(std::size_t omitted) {
  return "\n\n[... " + std::to_string(omitted) +
         " chars omitted (output truncator 80000 char cap; use offset/limit or grep to inspect "
         "specific sections) ...]\n\n";
}

TEST(OutputTruncatorTest, CapsOnlyLongSuccessfulOutputsOfTheFiveTools) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::size_t chars;
    bool is_error;
    bool cut;
  };
  const Case cases[] = {
      {"exactly at the cap", "grep", 80000, false, false},
      {"one over the cap", "grep", 80001, false, true},
      {"bash", "bash", 200000, false, true},
      {"read_file", "read_file", 90000, false, true},
      {"list_directory", "list_directory", 90000, false, true},
      {"glob", "glob", 90000, false, true},
      {"web_fetch is never cut", "web_fetch", 200000, false, false},
      {"a failed bash call keeps its error", "bash", 200000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    // Cycling letters make a slice that is off by one character differ from the expected text,
    // which a run of one letter would hide.
    for (std::size_t i = 0; i < c.chars; ++i) output += static_cast<char>('a' + i % 26);
    const std::string seen = passed_output(c.tool, output, c.is_error);
    if (!c.cut) {
      EXPECT_EQ(seen, output);
      continue;
    }
    // With 80001 characters the marker reports 20001 omitted, so going one over the cap already
    // costs the whole middle part. The output is ASCII here, so substr's byte offsets equal
    // character offsets.
    EXPECT_EQ(seen, output.substr(0, 30000) + marker(c.chars - 60000) +
                        output.substr(output.size() - 30000));
  }
}

TEST(OutputTruncatorTest, CountsMultiByteCharactersAsOneAndNeverSplitsThem) {
  // 80,001 characters of three bytes each: over the cap by characters, not just by bytes.
  std::string output;
  for (int i = 0; i < 80001; ++i) output += (i % 2 == 0) ? "中" : "文";
  const std::string seen = passed_output("grep", output);
  EXPECT_TRUE(vintrel::utf8::is_valid(seen));
  // 30000 characters of three bytes give 90000 bytes at each end, and 80001 - 60000 leaves 20001
  // for the marker.
  EXPECT_EQ(seen, output.substr(0, 90000) + marker(20001) + output.substr(output.size() - 90000));

  // 40,000 two-byte characters: 80,000 bytes over the cap in bytes, under it in characters.
  std::string short_text;
  for (int i = 0; i < 50000; ++i) short_text += "é";
  EXPECT_EQ(passed_output("grep", short_text), short_text);
}

TEST(OutputTruncatorTest, UnknownCallsAreLeftAlone) {
  OutputTruncator truncator;
  ToolResult result{.call_id = "never-seen", .output = std::string(100000, 'x')};
  EXPECT_EQ(truncator.after(result, nullptr), std::nullopt);
  // The text is over the cap, but without a `before` the truncator has no tool name for this id
  // and leaves it alone.
  EXPECT_EQ(result.output.size(), 100000U);

  // The pending record is taken on the first after: a second result with the same id is not cut.
  const auto checked = kelvane::testing::check_call(truncator, "grep", "{}");
  EXPECT_TRUE(checked.outcome.asks_next());
  ToolResult first{.call_id = "c1", .output = std::string(100000, 'x')};
  (void)truncator.after(first, nullptr);
  // What remains is 60000 characters plus the short marker.
  EXPECT_LT(first.output.size(), 100000U);
  ToolResult second{.call_id = "c1", .output = std::string(100000, 'x')};
  (void)truncator.after(second, nullptr);
  EXPECT_EQ(second.output.size(), 100000U);
}

}  // namespace
}  // namespace kelvane::output_truncator
