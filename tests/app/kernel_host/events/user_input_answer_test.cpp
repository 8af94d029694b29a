#include "app/kernel_host/events/user_input_answer.h"

#include <gtest/gtest.h>

#include "engine/toolkit/json.h"

namespace kelvane::event_map {
namespace {

using vintrel::json::Json;

TEST(UserInputAnswerTest, ReadsObjectsAndArrays) {
  struct Case {
    std::string_view text;
    UserInputAnswer expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {"[true]", {true, {}, std::nullopt}},
      {R"({"selected":["A"],"text":null,"extra":1})", {false, {"A"}, std::nullopt}},
      {R"([false,["A","B"],"more"])", {false, {"A", "B"}, "more"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto answer = vintrel::json::decode<UserInputAnswer>(Json::parse(c.text), "$");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, c.expected);
  }
}

TEST(UserInputAnswerTest, RefusesWhatDoesNotRead) {
  for (std::string_view text : {R"([true,[],null,4])", R"({"declined":"yes"})", R"("no")"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(vintrel::json::decode<UserInputAnswer>(Json::parse(text), "$"));
  }
  // A repeated key is refused where the text is read.
  EXPECT_FALSE(vintrel::json::parse_strict(R"({"declined":true,"declined":false})"));
}

TEST(UserInputAnswerTest, ConvertsOneToOne) {
  const auto response = to_response({true, {"A"}, "why"});
  EXPECT_TRUE(response.declined);
  EXPECT_EQ(response.selected, std::vector<std::string>{"A"});
  EXPECT_EQ(response.text, "why");
  EXPECT_TRUE(response.images.empty());
}

}  // namespace
}  // namespace kelvane::event_map
