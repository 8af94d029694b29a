/*
 * Checks the functions that pull readable text and roles out of single parsed session lines. They
 * take JSON and return text, an optional or a bool, so each test is a table of JSON literals with
 * the expected result. The tables pin down what is easy to lose in a change: which key wins, which
 * items are dropped, what separates joined parts, and when the answer is none instead of empty
 * text.
 */
#include "app/session_handoff/source_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"

namespace kelvane::session_handoff {
namespace {

using vintrel::json::Json;

Json json_of(std::string_view text) {
  return Json::parse(text);
}

// One row for an extractor test. The extractor is held as a plain function pointer, so functions
// for different tools share one table as long as they take a Json and return a string.
struct TextCase {
  std::string_view name;
  std::string (*extract)(const Json&);
  std::string_view value;
  std::string_view expected;
};

// The joining rules differ between extractors. text_from_json drops the blank string and the
// number from ["a", "  ", {"text": "b"}, 3] and gives "a b". ruroz_message_text skips the item
// without text but keeps the empty one, so "a", "" and "b" joined by single spaces give "a  b"
// with two spaces. tool_output_text separates by a line feed and prefers output over result.
TEST(SourceText, ExtractorsFollowTheShapeOfTheValue) {
  const TextCase cases[] = {
      {"array joins non-blank texts", text_from_json, R"(["a", "  ", {"text": "b"}, 3])", "a b"},
      {"present text wins even empty", text_from_json, R"({"text": "", "content": "c"})", ""},
      {"nested content", text_from_json, R"({"content": {"content": "deep"}})", "deep"},
      {"number has no text", text_from_json, "12", ""},
      {"object without text or content", text_from_json, R"({"value": "x"})", ""},
      {"claude user line", claude_line_text,
       R"({"type": "user", "message": {"role": "user", "content": "X"}})", "X"},
      {"claude top-level content", claude_line_text, R"({"content": "top"})", "top"},
      {"claude top-level text", claude_line_text, R"({"text": ["a", "b"]})", "a b"},
      {"claude blocks keep only text", claude_line_text,
       R"({"message": {"content": [{"type": "text", "text": "keep"},
           {"type": "tool_result", "content": "drop"}, "plain"]}})",
       "keep plain"},
      {"tool output array joins with a line feed", tool_output_text,
       R"({"content": [{"text": "one"}, {"text": "two"}]})", "one\ntwo"},
      {"tool output result number", tool_output_text, R"({"result": 7})", ""},
      {"tool output order", tool_output_text, R"({"result": "r", "output": "o"})", "o"},
      {"ruroz items with string text", ruroz_message_text,
       R"({"payload": {"content": [{"text": "a"}, {"type": "image"}, {"text": ""}, {"text": "b"}]}})",
       "a  b"},
      {"ruroz content not an array", ruroz_message_text, R"({"payload": {"content": "x"}})", ""},
      {"message text", message_text, R"({"role": "user", "text": ["p", "q"]})", "p q"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.extract(json_of(c.value)), c.expected);
  }
}

// None and empty text mean different things here: none says there was no content at all, while
// empty text says content was present but held nothing to show, such as a lone tool result or an
// image. An object with no type still yields its text.
TEST(SourceText, ClaudeContentIsNoneOnlyWhenAbsent) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"text and tool result", R"([{"type": "text", "text": "t"}, {"type": "tool_result"}])", "t"},
      {"only a tool result", R"([{"type": "tool_result", "content": "x"}])", ""},
      {"image object", R"({"type": "image", "text": "x"})", ""},
      {"untyped object", R"({"text": "u"})", "u"},
      {"string", R"("s")", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent value is passed as a null pointer, which is not the same as a JSON null; the other
    // rows pass the address of a parsed value.
    if (!c.value) {
      EXPECT_EQ(claude_content_text(nullptr), c.expected);
      continue;
    }
    const Json value = json_of(*c.value);
    EXPECT_EQ(claude_content_text(&value), c.expected);
  }
}

// Both predicates share one signature and so one table. The ruroz check needs the outer type, the
// payload type and the exact role to agree. The claude check is satisfied by either the line's own
// type or the role inside its message, so a summary line with a user message counts as user.
TEST(SourceText, RoleTests) {
  struct Case {
    std::string_view name;
    bool (*test)(const Json&, std::string_view);
    std::string_view line;
    std::string_view role;
    bool expected;
  };
  const Case cases[] = {
      {"ruroz user message", is_ruroz_message,
       R"({"type": "response_item", "payload": {"type": "message", "role": "user"}})", "user",
       true},
      {"ruroz other type", is_ruroz_message,
       R"({"type": "event_msg", "payload": {"type": "message", "role": "user"}})", "user", false},
      {"ruroz role is case-sensitive", is_ruroz_message,
       R"({"type": "response_item", "payload": {"type": "message", "role": "User"}})", "user",
       false},
      {"ruroz payload not a message", is_ruroz_message,
       R"({"type": "response_item", "payload": {"type": "reasoning", "role": "user"}})", "user",
       false},
      {"claude by type", is_claude_role, R"({"type": "user"})", "user", true},
      {"claude by message role", is_claude_role,
       R"({"type": "summary", "message": {"role": "user"}})", "user", true},
      {"claude neither", is_claude_role, R"({"type": "assistant"})", "user", false},
      {"claude not an object", is_claude_role, R"(["user"])", "user", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.test(json_of(c.line), c.role), c.expected);
  }
}

// Lowering works on exact spellings and is not a general case fold: "User" becomes "user", but
// "USER" comes back unchanged. A role that is not a string, a missing role and a line that is not
// an object all give none.
TEST(SourceText, MessageRoleLowersOnlyTheFourCapitalisedNames) {
  struct Case {
    std::string_view message;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"role": "User"})", "user"},  {R"({"role": "Tool"})", "tool"},
      {R"({"role": "USER"})", "USER"},  {R"({"role": "assistant"})", "assistant"},
      {R"({"role": 3})", std::nullopt}, {R"({"text": "x"})", std::nullopt},
      {R"(["role"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_role(json_of(c.message)), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::session_handoff
