#include "engine/capabilities/engine_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "engine/capabilities/user_account.h"

namespace vintrel::capabilities {
namespace {

// Sets (or, for std::nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> saved_;
};

// The home folder the password database records for this user, as the fallback must find it.
std::string password_home() {
  const std::optional<UserAccount> account = current_user_account();
  return account ? account->home.string() : std::string();
}

TEST(EngineHomeTest, AppDataDirIsUnderHome) {
  const std::string recorded = password_home();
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
    EXPECT_EQ(app_data_dir().native(), c.expected);
  }
}

TEST(EngineHomeTest, VintrelHomeWinsWhenItIsValidText) {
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
      {"empty counts as unset", "", "/home/u/.config/kelvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv engine_home("VINTREL_HOME", c.value);
    EXPECT_EQ(vintrel_home_dir().native(), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::capabilities
