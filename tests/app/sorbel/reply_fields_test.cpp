#include "app/sorbel/reply_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/toolkit/json.h"

namespace kelvane::sorbel::reply {
namespace {

using vintrel::json::Json;

TEST(ReplyFieldsTest, AMemberOfTheWrongTypeIsAbsent) {
  struct Case {
    std::string_view name;
    Json value;
    std::optional<double> number;
    std::optional<std::uint64_t> count;
    std::optional<std::string> text;
    std::optional<std::string> non_empty;
  };
  const Case cases[] = {
      {"an unsigned integer", Json(3), 3.0, 3, std::nullopt, std::nullopt},
      {"a negative integer", Json(-3), -3.0, std::nullopt, std::nullopt, std::nullopt},
      {"a fraction", Json(1.5), 1.5, std::nullopt, std::nullopt, std::nullopt},
      {"a numeric text", Json("3"), std::nullopt, std::nullopt, "3", "3"},
      {"the empty text", Json(""), std::nullopt, std::nullopt, "", std::nullopt},
      {"null", Json(nullptr), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json object{{"k", c.value}};
    EXPECT_EQ(number(object, "k"), c.number);
    EXPECT_EQ(count(object, "k"), c.count);
    EXPECT_EQ(text(object, "k"), c.text);
    EXPECT_EQ(non_empty_text(object, "k"), c.non_empty);
    EXPECT_EQ(member(object, "k"), c.value);
  }
  // Not an object, or no such member: everything is absent.
  for (const Json& object : {Json::array({1}), Json::object()}) {
    EXPECT_EQ(member(object, "k"), nullptr);
    EXPECT_EQ(count(object, "k"), std::nullopt);
    EXPECT_TRUE(text_list(object, "k").empty());
  }
  EXPECT_EQ(text_list(Json{{"k", Json::array({"a", "", 3, "b"})}}, "k"),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kelvane::sorbel::reply
