/*
 * Checks a guard that refuses a tool call whose JSON arguments stop before they are complete, and
 * lets everything else go on, broken JSON included. What decides is where the text goes wrong: at
 * its very end, or at some character before it. The refusal names the tool and tells the model to
 * write in smaller pieces. The arguments themselves are left untouched.
 */
#include "app/kernel_host/guards/truncated_args_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/support/guard_calls.h"

namespace kelvane::truncated_args_guard {
namespace {

// Uses a new guard for each call, so no case can depend on an earlier one, and copies the reason
// into a string before `checked` goes away.
std::optional<std::string> denial(std::string_view tool, std::string_view arguments) {
  TruncatedArgsGuard guard;
  const auto checked = kelvane::testing::check_call(guard, tool, arguments);
  EXPECT_EQ(checked.arguments_after, arguments);  // never rewritten
  const auto reason = checked.outcome.denial_reason();
  return reason ? std::optional<std::string>(*reason) : std::nullopt;
}

TEST(TruncatedArgsGuardTest, OnlyArgumentsCutOffAtTheEndAreRefused) {
  struct Case {
    std::string_view name;
    std::string arguments;
    bool refused;
  };
  // `{a:1,"b":"` does end inside a string, but it is already wrong at `a`, so it is not taken for
  // a cut. `{"a":1}"` is complete before the extra quote and passes for the same reason. The two
  // cases with 100000 brackets require a check that copes with any such depth without running out
  // of stack.
  const Case cases[] = {
      {"empty", "", false},
      {"white space", " \n\t ", false},
      {"complete object", R"({"file_path":"a.txt","content":"hi"})", false},
      {"complete with white space", "  {\"a\":[1,2]}\n", false},
      {"inside the content string", R"({"file_path":"a.txt","content":"line one\nline t)", true},
      {"inside an escape", R"({"content":"abc\)", true},
      {"inside a unicode escape", R"({"content":"\u00)", true},
      {"inside an object", R"({"file_path":"a.txt")", true},
      {"after a comma", R"({"a":1,)", true},
      {"after a key", R"({"a")", true},
      {"inside a list", R"({"paths":["a","b")", true},
      {"inside a literal", R"({"force":tru)", true},
      {"inside a number", R"({"n":-)", true},
      {"only an opening brace", "{", true},
      {"extra characters after the object", R"({"a":1}xyz)", false},
      {"a second object after the first", R"({"a":1} {)", false},
      {"an open string after the object", R"({"a":1}")", false},
      {"unquoted key", R"({a:1,"b":")", false},
      {"bad character in the middle", R"({"a":1]})", false},
      {"deeply nested and cut", std::string(100000, '['), true},
      {"deeply nested and complete", std::string(100000, '[') + std::string(100000, ']'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reason = denial("write_file", c.arguments);
    EXPECT_EQ(reason.has_value(), c.refused);
  }
}

TEST(TruncatedArgsGuardTest, RefusalNamesTheTool) {
  const auto reason = denial("write_file", R"({"file_path":"big.md","content":"# Title)");
  EXPECT_EQ(reason,
            "工具参数不完整，本次 write_file 调用未执行：参数 JSON 在中途结束（通常是这次回复达到了"
            "单次输出长度上限被切断）。请勿重发同样长度的内容——改成分多次写入：先用 write_file "
            "写入开头一段，再用 edit_file 逐段追加剩余内容。");
  // A list that is cut off counts as well as an object, and the text depends on nothing but the
  // tool name.
  EXPECT_EQ(denial("mcp__x__y", "[1,"), truncated_args_refusal("mcp__x__y"));
}

}  // namespace
}  // namespace kelvane::truncated_args_guard
