/*
 * Exercises a reader that takes one named field out of raw JSON arguments, given as an object or
 * as an array of one. A call yields the field's JSON value or an error whose message says what was
 * wrong.
 */
#include "app/kernel_host/assembly/single_field_args.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/toolkit/json.h"

namespace kelvane::host_tools {
namespace {

using vintrel::json::Json;

// Repeats count only for the wanted field at the top level: a second `x` is passed over, a second
// `action` is an error. Inside the value the last member wins, so the nested 1 and 2 are read as
// 2.
TEST(SingleFieldArgsTest, ReadsTheObjectAndArrayFormsAndNamesEachFailure) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    Json value;  // null when reading fails
    std::string_view error;
  };
  const Case cases[] = {
      {"object", R"({"action":"status"})", "status", ""},
      {"other members ignored", R"({"x":1,"action":"stop","y":[2]})", "stop", ""},
      {"a repeated ignored member does not matter", R"({"x":1,"x":2,"action":"stop"})", "stop", ""},
      {"a repeat in a nested object does not matter", R"({"action":{"action":1,"action":2}})",
       Json::parse(R"({"action":2})"), ""},
      {"array of one", R"(["status"])", "status", ""},
      {"missing", "{}", nullptr, "missing field `action`"},
      {"repeated", R"({"action":"start","action":"stop"})", nullptr, "duplicate field `action`"},
      {"empty array", "[]", nullptr, "invalid length 0, expected 1 element"},
      {"long array", R"(["a","b"])", nullptr, "invalid length 2, expected 1 element"},
      {"string", R"("status")", nullptr, "invalid type: string, expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_single_field(c.arguments, "action");
    // An empty error text marks a row that must succeed, so a new failing row has to give its
    // message.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, c.value);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

TEST(SingleFieldArgsTest, TextThatIsNotJsonFailsWithTheParsersDescription) {
  for (const std::string_view text : {"", "not json", R"({"action":)"}) {
    SCOPED_TRACE(text);
    const auto read = read_single_field(text, "action");
    ASSERT_FALSE(read);
    // Only this fragment is checked, which leaves the rest of the parser's wording free to vary.
    EXPECT_NE(read.error().message.find("parse error"), std::string::npos) << read.error().message;
  }
}

}  // namespace
}  // namespace kelvane::host_tools
