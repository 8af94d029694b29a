#include "engine/capabilities/engine_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped_env.h"

namespace vintrel::capabilities {
namespace {

using kelvane::testing::ScopedEnv;

TEST(EngineHomeTest, AppDataDirIsUnderHome) {
  struct Case {
    std::string_view name;
    std::optional<std::string> home;
    std::string_view expected;
  };
  const Case cases[] = {
      {"home set", "/home/u", "/home/u/.config/kelvane"},
      {"home empty", "", "./.config/kelvane"},
      {"home unset", std::nullopt, "./.config/kelvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(app_data_dir().native(), c.expected);
  }
}

TEST(EngineHomeTest, VintrelHomeWinsWhenItIsNonEmptyValidText) {
  const ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    std::string_view expected;
  };
  const Case cases[] = {
      {"set", "/opt/vintrel", "/opt/vintrel"},
      {"unset", std::nullopt, "/home/u/.config/kelvane"},
      {"not UTF-8", "/opt/\xFF", "/home/u/.config/kelvane"},
      // Empty is unset: the relative path "" would put the engine home in the working directory.
      {"empty", "", "/home/u/.config/kelvane"},
      {"a single space is a name", " ", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv engine_home("VINTREL_HOME", c.value);
    EXPECT_EQ(vintrel_home_dir().native(), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::capabilities
