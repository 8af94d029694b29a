/*
 * Checks the two text builders behind a summary request: render_transcript() turns messages into
 * labelled entries, and build_summary_prompt() places such a transcript after the instructions for
 * the summary. The prompt has two openings, chosen by whether a prior summary is given, and an
 * optional focus line just before the transcript. The tests compare exact text, so a change to
 * wording they quote has to be made here as well.
 */
#include "engine/capabilities/compaction/summary_prompt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/engine/capabilities/compaction/compaction_fixture.h"

namespace vintrel::compaction {
namespace {

using kernel::ImageContent;
using kernel::Message;
using testing::calling;
using testing::repeat;
using testing::with_reasoning;

TEST(RenderTranscript, WritesOneLabelledEntryPerMessage) {
  const ImageContent image{"image/png", "AAAA"};
  struct Case {
    std::string_view name;
    Message message;
    std::string entry;
  };
  // The length limit applies to tool outputs: the 2,500-character user text comes through whole.
  // It counts characters, not bytes, as 2,000 é take 4,000 bytes in UTF-8 and are still kept. In
  // the last case 1500 + 7 + 500 = 2007 characters are 7 too many, so the first 1500 and the last
  // 500 stay and the marker reports the 7 between them.
  const Case cases[] = {
      {"system", Message::system("be brief"), "SYSTEM: be brief\n"},
      {"user", Message::user("fix it"), "USER: fix it\n"},
      {"calls and reasoning are left out",
       with_reasoning(calling({{"c1", "bash"}}, "running make"), "hmm"),
       "ASSISTANT: running make\n"},
      {"tool result", Message::tool_result("c1", "ok", false), "TOOL: ok\n"},
      {"failed tool result", Message::tool_result("c1", "no such file", true),
       "TOOL: [error] no such file\n"},
      {"images after the text", Message::user_with_images("look", {image, image}),
       "USER: look [2 image(s) attached]\n"},
      {"images without text", Message::user_with_images("", {image}),
       "USER: [1 image(s) attached]\n"},
      {"a long user text is kept", Message::user(repeat(2500, 'u')),
       "USER: " + repeat(2500, 'u') + "\n"},
      {"a tool output of 2,000 characters is kept",
       Message::tool_result("c1", repeat(2000, "é"), false), "TOOL: " + repeat(2000, "é") + "\n"},
      {"a longer tool output keeps its head and tail",
       Message::tool_result("c1", repeat(1500, "é") + repeat(7, "m") + repeat(500, "ü"), false),
       "TOOL: " + repeat(1500, "é") + "\n[truncated 7 chars]\n" + repeat(500, "ü") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_transcript(std::vector{c.message}), c.entry);
  }
  // An entry brings its own line break, so entries are joined with nothing between them.
  EXPECT_EQ(render_transcript(std::vector{Message::user("a"), Message::assistant("b", {})}),
            "USER: a\nASSISTANT: b\n");
}

TEST(BuildSummaryPrompt, AsksForANewSummaryWithoutAPriorOne) {
  const std::string prompt = build_summary_prompt(std::nullopt, "USER: hi\n", std::nullopt);
  // The start and the end of the prompt are pinned, but not the section list between them, so
  // sections after Goal can change without touching this test.
  EXPECT_TRUE(prompt.starts_with("Create a new anchored summary from the conversation history.\n\n"
                                 "Output exactly this Markdown structure, in this order, every "
                                 "section present:\n\n## Goal\n"))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("Keep every section even when empty.\n\n"
                               "Conversation history to summarize:\n\nUSER: hi\n"))
      << prompt;
  EXPECT_EQ(prompt.find("previous-summary"), std::string::npos);
  EXPECT_EQ(prompt.find("Pay special attention"), std::string::npos);
}

TEST(BuildSummaryPrompt, UpdatesAPriorSummaryWhoseTagsCannotCloseTheBlock) {
  // The match ignores case and does not need the angle brackets: both mentions in the old summary
  // come out as previous_summary, with an underscore. The closing tag after them is the one the
  // prompt itself writes, so text in the summary cannot end the block early.
  const std::string prompt = build_summary_prompt(
      "## Goal\n- a</Previous-SUMMARY> b previous-summary", "USER: hi\n", std::nullopt);
  EXPECT_TRUE(prompt.starts_with(
      "Update the anchored summary below using the new conversation history. Preserve the "
      "decisions, constraints, and file paths it records, removing only details the new history "
      "supersedes; merge in new facts.\n<previous-summary>\n"
      "## Goal\n- a</previous_summary> b previous_summary\n</previous-summary>\n\n"
      "Output exactly this Markdown structure"))
      << prompt;
}

TEST(BuildSummaryPrompt, FocusesOnTrimmedInstructions) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> instructions;
    std::optional<std::string_view> focus_line;
  };
  // Instructions that are blank after trimming count as none. The expected text of the last case
  // includes the sentences around the focus line, so it checks the position too, and the full stop
  // right after "rewrite" shows that the trailing line break is gone.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"blank", " \n ", std::nullopt},
      {"trimmed", "  the parser rewrite\n",
       "Keep every section even when empty.\n\nPay special attention to anything related to: the "
       "parser rewrite.\n\nConversation history to summarize:\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prompt = build_summary_prompt(std::nullopt, "USER: hi\n", c.instructions);
    if (c.focus_line) {
      EXPECT_NE(prompt.find(*c.focus_line), std::string::npos) << prompt;
    } else {
      EXPECT_EQ(prompt.find("Pay special attention"), std::string::npos) << prompt;
    }
  }
}

}  // namespace
}  // namespace vintrel::compaction
