/*
 * Checks how the engine's folders are chosen from the environment. app_data_dir() builds on HOME
 * and falls back to the password database, while vintrel_home_dir() prefers VINTREL_HOME and
 * otherwise ends up in the folder below HOME. The variable under test is set anew for each case.
 */
#include "engine/capabilities/engine_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/capabilities/user_account.h"
#include "tests/support/scoped_env.h"

namespace vintrel::capabilities {
namespace {

using kelvane::testing::ScopedEnv;

// The home folder the password database records for this user, as the fallback must find it.
std::string password_home() {
  const std::optional<UserAccount> account = current_user_account();
  return account ? account->home.string() : std::string();
}

TEST(EngineHomeTest, AppDataDirIsUnderHome) {
  const std::string recorded = password_home();
  // Without a recorded home the expected path starts at the working directory: ./.config/kelvane.
  const std::string fallback = recorded.empty() ? "." : recorded;
  struct Case {
    std::string_view name;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"home set", "/home/u", "/home/u/.config/kelvane"},
      {"home empty: the password database", "", fallback + "/.config/kelvane"},
      {"home unset: the password database", std::nullopt, fallback + "/.config/kelvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv home("HOME", c.home);
    // native() compares the exact text, so another spelling of the same folder would fail.
    EXPECT_EQ(app_data_dir().native(), c.expected);
  }
}

TEST(EngineHomeTest, VintrelHomeWinsWhenItIsNonEmptyValidText) {
  // With HOME fixed, a rejected VINTREL_HOME shows up as /home/u/.config/kelvane, whichever
  // account runs the test.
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
