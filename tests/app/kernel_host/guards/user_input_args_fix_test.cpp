/*
 * Checks a fix that repairs the arguments of `request_user_input` before the tool sees them and
 * never decides about the call itself. It knows two shapes: a single object under `questions` is
 * wrapped in a list, and an empty or null `questions` is removed when a usable `question` stands
 * beside it. Anything else has to come through exactly as written.
 */
#include "app/kernel_host/guards/user_input_args_fix.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/guard_calls.h"

namespace kelvane::user_input_args_fix {
namespace {

TEST(RequestUserInputArgsFixTest, RewritesOnlyTheShapesTheToolWouldRefuse) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string_view arguments;
    std::string_view expected;  // the arguments the tool sees
  };
  // Wrapping keeps the other keys and their order, as `note` shows. A blank or non-text `question`
  // does not count as usable, so the empty list beside it stays and the tool gets to judge the
  // call. The tool name is compared exactly, without the trimming or lowering used for
  // classification.
  const Case cases[] = {
      {"single object under questions", "request_user_input",
       R"({"questions":{"question":"Which?","options":["a","b"]},"note":1})",
       R"({"questions":[{"question":"Which?","options":["a","b"]}],"note":1})"},
      {"empty list next to a question", "request_user_input",
       R"({"questions":[],"question":"Proceed?"})", R"({"question":"Proceed?"})"},
      {"null next to a question", "request_user_input",
       R"({"question":"Proceed?", "questions":null})", R"({"question":"Proceed?"})"},
      {"empty list next to a blank question", "request_user_input",
       R"({"questions":[],"question":"  \n"})", R"({"questions":[],"question":"  \n"})"},
      {"empty list without a question", "request_user_input", R"({"questions":[]})",
       R"({"questions":[]})"},
      {"empty list next to a non-text question", "request_user_input",
       R"({"questions":[],"question":7})", R"({"questions":[],"question":7})"},
      {"a proper list is kept as written", "request_user_input",
       R"({ "questions" : [ {"question":"x"} ] })", R"({ "questions" : [ {"question":"x"} ] })"},
      {"questions as text", "request_user_input", R"({"questions":"x"})", R"({"questions":"x"})"},
      {"no questions key", "request_user_input", R"({"question":"x"})", R"({"question":"x"})"},
      {"not JSON", "request_user_input", R"({"questions":{)", R"({"questions":{)"},
      {"not an object", "request_user_input", R"([{"questions":{}}])", R"([{"questions":{}}])"},
      {"another tool", "ask_user", R"({"questions":{"question":"x"}})",
       R"({"questions":{"question":"x"}})"},
      {"the name must match exactly", "Request_User_Input", R"({"questions":{"question":"x"}})",
       R"({"questions":{"question":"x"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestUserInputArgsFix fix;
    const auto checked = kelvane::testing::check_call(fix, c.tool, c.arguments);
    // Holds for broken JSON and for other tools too: the call goes on to the next guard in every
    // case.
    EXPECT_TRUE(checked.outcome.asks_next());
    // This compares text, not parsed JSON. A rewritten object comes out without the space after
    // its comma, while a proper list keeps even its odd spacing.
    EXPECT_EQ(checked.arguments_after, c.expected);
    EXPECT_TRUE(checked.asked.empty());
  }
}

}  // namespace
}  // namespace kelvane::user_input_args_fix
