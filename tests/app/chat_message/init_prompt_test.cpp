/*
 * Checks the `/init` command from the reading of one line up to the rewriting of a whole chat.
 * `init_line_request` is tested on single texts, `is_pending_init` and `expand_init_command` on
 * message lists, and `authorize_init` on the kind of session. Expansion changes the list in place,
 * so the tests ask whether a command is pending before they expand it. Expected messages are built
 * from the copy of the prompt held here, not from `kInitPrompt`.
 */
#include "app/chat_message/init_prompt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::init_prompt {
namespace {

// The prompt as the user's agent must receive it, paragraph by paragraph.
constexpr std::string_view kExpectedPrompt =
    "Analyze this repository and create (or improve) the project instruction file that this agent "
    "actually loads, so an AI coding agent can work effectively in this codebase."
    "\n\n"
    "Explore first: identify the build system, the exact build / test / lint / format commands, "
    "the top-level directory layout and architecture, key conventions, and any NON-OBVIOUS "
    "gotchas a newcomer would trip on."
    "\n\n"
    "IMPORTANT — pick the RIGHT file: check for an existing project instruction file in this "
    "exact precedence order — `.vintrel.md`, `VINTREL.md`, `AGENTS.md`, `CLAUDE.md`, `claude.md`. "
    "If ONE already EXISTS, read it and improve THAT SAME file in place: it is the file the agent "
    "actually loads, and writing a different filename would be shadowed and never take effect. "
    "Preserve the useful content, fill gaps, and fix anything stale; do NOT wipe and rewrite it "
    "from scratch. Only if NONE of those files exists, create a new `AGENTS.md` at the project "
    "root."
    "\n\n"
    "Write the result with `write_file`, keeping it concise (~200-400 words), actionable, and "
    "focused on non-obvious, project-specific information — do NOT include generic advice like "
    "\"follow existing patterns\" or \"write tests\"."
    "\n\n"
    "Language: match the dominant language of the repository's existing README, docs and "
    "comments; if that is unclear, write in Simplified Chinese. Keep commands, paths and "
    "identifiers in their original form.";

// Puts the text under test last, behind an earlier exchange, so a case can also show that the
// older user message at index 0 is left alone.
std::vector<ChatMessage> chat(std::string_view last_user) {
  return {{"user", "earlier"}, {"assistant", "answer"}, {"user", std::string(last_user)}};
}

// Compares the prompt with the copy above character by character, so a change to the wording has
// to be made in both places.
TEST(InitPromptTest, ThePromptIsFiveParagraphs) {
  EXPECT_EQ(kInitPrompt, kExpectedPrompt);
}

// The word must stand alone at the start of the trimmed first line, in lower case, and be followed
// by white space or the end of the line. That is why `/initialize` and `/init-project` are no
// command, while a tab or U+3000 after the word begins a request.
TEST(InitPromptTest, OnlyTheFirstLineTrimmedCanBeTheCommand) {
  struct Case {
    std::string_view text;
    // None means the text is not the command; an empty value means the command was given without a
    // request. The two must not be merged.
    std::optional<std::string_view> request;
  };
  const Case cases[] = {
      {"/init", ""},
      {"  /init \t", ""},
      {"/init\r\nmore", ""},
      {"/init focus on the API", "focus on the API"},
      {"/init\tfocus  ", "focus"},
      {"/init\u3000全角空格", "全角空格"},  // Unicode white space separates too
      {"\n/init", std::nullopt},            // the first line is empty
      {"/initialize", std::nullopt},
      {"/init-project", std::nullopt},
      {"please /init", std::nullopt},
      {"/INIT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(init_line_request(c.text), c.request);
  }
}

// The new content is the first line untrimmed, a blank line, the prompt and, if there is a
// request, a closing paragraph with it. For "  /init  x  \nsecond line\nthird" the spaces around
// the command stay, the request becomes "x", and the second and third lines are dropped. The line
// is cut at "\n", so a "\r" before it survives in the output but does not count as a request.
TEST(InitPromptTest, ExpansionKeepsTheCommandLineAndAddsTheRequest) {
  const std::string prompt(kExpectedPrompt);
  struct Case {
    std::string_view name;
    std::string_view content;
    std::string expanded;
  };
  const Case cases[] = {
      {"alone", "/init", "/init\n\n" + prompt},
      {"with a request", "/init focus on the API",
       "/init focus on the API\n\n" + prompt + "\n\nAdditional user request: focus on the API"},
      {"the first line stays as it stood", "  /init  x  \nsecond line\nthird",
       "  /init  x  \n\n" + prompt + "\n\nAdditional user request: x"},
      {"a carriage return stays with the line", "/init\r\nmore", "/init\r\n\n" + prompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChatMessage> messages = chat(c.content);
    EXPECT_TRUE(is_pending_init(messages));
    EXPECT_TRUE(expand_init_command(messages));
    EXPECT_EQ(messages.back(), (ChatMessage{"user", c.expanded}));
    EXPECT_EQ(messages[0], (ChatMessage{"user", "earlier"}));

    // Once expanded the message is neither pending nor expanded again.
    EXPECT_FALSE(is_pending_init(messages));
    // The expanded text still begins with the `/init` line, so that line alone cannot tell a new
    // command from an expanded one. A second call must return false and change nothing, or the
    // prompt would be added twice.
    EXPECT_FALSE(expand_init_command(messages));
    EXPECT_EQ(messages.back().content, c.expanded);
  }
}

// These lists must come back unchanged with false from both functions. The last row shows that a
// message holding the prompt anywhere after its `/init` line counts as already expanded.
TEST(InitPromptTest, OnlyTheLastUserMessageIsLookedAt) {
  struct Case {
    std::string_view name;
    std::vector<ChatMessage> messages;
  };
  const Case cases[] = {
      {"no messages", {}},
      {"no user message", {{"assistant", "/init"}, {"system", "/init"}}},
      {"an earlier /init", {{"user", "/init"}, {"assistant", "ok"}, {"user", "thanks"}}},
      {"a role that is not exactly user", {{"user", "hello"}, {"User", "/init"}}},
      {"an /init of the assistant after the user's message",
       {{"user", "hi"}, {"assistant", "/init"}}},
      {"the prompt is already in the message",
       {{"user", "/init again\n\nsee:" + std::string(kExpectedPrompt)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChatMessage> messages = c.messages;
    EXPECT_FALSE(is_pending_init(messages));
    EXPECT_FALSE(expand_init_command(messages));
    EXPECT_EQ(messages, c.messages);
  }

  // The user message before a trailing assistant message is still the one looked at.
  std::vector<ChatMessage> messages = {{"user", "/init"}, {"assistant", "thinking"}};
  // Here the command sits at index 0 with an assistant message behind it: the message is picked by
  // its role, and the one after it keeps its content.
  EXPECT_TRUE(is_pending_init(messages));
  EXPECT_TRUE(expand_init_command(messages));
  EXPECT_EQ(messages[0].content, "/init\n\n" + std::string(kExpectedPrompt));
  EXPECT_EQ(messages[1].content, "thinking");
}

// The permission is a separate call that takes just the kind of session, so a refusal does not
// depend on the messages.
TEST(InitPromptTest, AGeneralSessionIsRefused) {
  const auto refused = authorize_init(/*session_is_general=*/true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "「/init」需要在项目会话里使用：普通对话没有可扫描的工作区。请先打开一个项目再试。");
  EXPECT_TRUE(authorize_init(/*session_is_general=*/false).has_value());
}

}  // namespace
}  // namespace kelvane::init_prompt
