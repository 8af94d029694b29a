#include "engine/config/config.h"

#include <gtest/gtest.h>

#include <string>

namespace vintrel::config {
namespace {

TEST(TodoEnabledFromEnvTest, KnownWordsDecideAndEverythingElseKeepsTheDefault) {
  struct Case {
    std::optional<std::string_view> value;
    bool default_on;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"  OFF \n", true, false},
      {"True", false, true},      {"1", false, true},           {"on", false, true},
      {"0", true, false},         {"false", true, false},       {"", true, true},
      {"", false, false},         {"yes", false, false},        {"no", true, true},
      {"2", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<none>")) + (c.default_on ? " on" : " off"));
    EXPECT_EQ(todo_enabled_from_env(c.value, c.default_on), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::config
