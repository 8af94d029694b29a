/*
 * Checks what callers rely on in git children built with `git_command`: the environment they start
 * from and the output limit they run under. The first test only inspects the command object while
 * variables are set around it. The second runs real git in a temporary repository, stores a large
 * blob through `run_git_child` and reads it back with a raised limit.
 */
#include "engine/capabilities/session/git_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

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
    // The parent has the prompt variable at 1, so this also fails if that entry is passed on
    // beside the one set to 0.
    EXPECT_FALSE(entry.starts_with("GIT_") && entry != "GIT_TERMINAL_PROMPT=0");
    EXPECT_FALSE(entry.starts_with("TELEGRAM_BOT_TOKEN="));
  }
  EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
  EXPECT_TRUE(has("KELVANE_UNRELATED=kept"));
}

// The checkpoint store lists a whole tree through one git child: a listing longer than the default
// limit must reach it whole when it asks for more.
TEST(GitCommandTest, KeepsTheOutputLimitTheCallerChose) {
  kelvane::testing::TempDir repo;
  ASSERT_TRUE(run_git_child(git_command().arg("init").arg("-q").arg(repo.path().native()), {}));
  // The blob is 4096 bytes over the default, so a read that ignored the caller's limit would come
  // back cut.
  const std::string blob(world::kDefaultMaxOutputBytes + 4096, 'x');
  (void)repo.write("big", blob);
  const auto written = run_git_child(
      git_command().arg("-C").arg(repo.path().native()).arg("hash-object").arg("-w").arg("big"),
      {});
  ASSERT_TRUE(written);
  // `hash-object` ends its output with a newline, which must go before the id can serve as an
  // argument.
  std::string oid = written->stdout;
  while (!oid.empty() && oid.back() == '\n') oid.pop_back();

  world::RunOptions read;
  read.max_output_bytes = 2 * blob.size();
  const auto shown = run_git_child(
      git_command().arg("-C").arg(repo.path().native()).arg("cat-file").arg("blob").arg(oid), read);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->stdout_truncated);
  EXPECT_EQ(shown->stdout.size(), blob.size());
}

}  // namespace
}  // namespace vintrel::session
