#include "engine/capabilities/session/git_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace vintrel::session {
namespace {

using kelvane::testing::ScopedEnv;

TEST(GitCommandTest, StartsFromAnEnvironmentWithoutGitVariablesOrSecrets) {
  ScopedEnv dir("GIT_DIR", "/elsewhere/.git");
  ScopedEnv index("GIT_INDEX_FILE", "/elsewhere/index");
  ScopedEnv config("GIT_CONFIG_PARAMETERS", "'core.hooksPath'='/evil'");
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv token("TELEGRAM_BOT_TOKEN", "secret");
  ScopedEnv kept("KELVANE_UNRELATED", "kept");

  const world::Command git = git_command();
  EXPECT_EQ(git.program(), "git");
  const std::vector<std::string> env = git.environment();
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  for (const std::string& entry : env) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(entry.starts_with("GIT_") && entry != "GIT_TERMINAL_PROMPT=0");
    EXPECT_FALSE(entry.starts_with("TELEGRAM_BOT_TOKEN="));
  }
  EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
  EXPECT_TRUE(has("KELVANE_UNRELATED=kept"));
}

}  // namespace
}  // namespace vintrel::session
