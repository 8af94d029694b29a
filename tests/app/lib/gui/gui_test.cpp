/*
 * Covers three parts of start-up: applying the debug settings through optional callbacks,
 * preparing the process environment, and running work on a thread with a chosen stack size. Much
 * of this changes state of the whole process, so the tests set variables through ScopedEnv and put
 * the active environments back by hand. Files are read from and written to a temporary home
 * directory.
 */
#include "app/lib/gui/gui.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bot/config/bot_store.h"
#include "app/lib/gui/big_stack_thread.h"
#include "app/lib/path_env/no_proxy.h"
#include "app/sorbel_env/sorbel_env.h"
#include "app/telemetry_env/telemetry_env.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

TEST(ApplyDebugSettingsTest, AppliesTheThreeValuesInOrder) {
  // All the callbacks append to this one list, so comparing it checks the order of the calls as
  // well as their values.
  std::vector<std::string> applied;
  const StartupNeighbours neighbours{
      .load_debug_config =
          [] {
            // The two environment names differ, so a value handed to the wrong callback would
            // show.
            return DebugStartupValues{
                .sorbel_env = "test", .telemetry_env = "prod", .telemetry_sign = false};
          },
      .set_active_sorbel_env =
          [&](std::string_view env) { applied.push_back("sorbel " + std::string(env)); },
      .set_telemetry_env =
          [&](std::string_view env) { applied.push_back("telemetry " + std::string(env)); },
      .set_telemetry_signing_enabled =
          [&](bool on) { applied.push_back(on ? "sign on" : "sign off"); },
  };
  apply_debug_settings(neighbours);
  EXPECT_EQ(applied, (std::vector<std::string>{"sorbel test", "telemetry prod", "sign off"}));
}

TEST(ApplyDebugSettingsTest, AbsentSubsystemsAreSkipped) {
  bool loaded = false;
  // With every callback left empty the call must simply return.
  apply_debug_settings({});
  // Only the loader is set: it still runs, and the values it returns have no callback to go to.
  apply_debug_settings({.load_debug_config = [&] {
    loaded = true;
    return DebugStartupValues{};
  }});
  EXPECT_TRUE(loaded);
}

TEST(ApplyDebugSettingsTest, TheBuiltNeighboursApplyDebugJson) {
  TempDir dir;
  // HOME has to point at the temporary directory before the settings are applied, because
  // debug.json is looked up below it.
  ScopedEnv home("HOME", dir.path().string());
  (void)dir.write(".config/kelvane/debug.json",
                  R"({"sorbel_env":" Local ","telemetry_env":"test","telemetry_sign":false})");
  apply_debug_settings(built_startup_neighbours());
  // The file holds " Local " with spaces and a capital letter, and this still comes out as the
  // Test environment.
  EXPECT_EQ(sorbel_env::active_env(), sorbel_env::SorbelEnv::Test);
  EXPECT_EQ(telemetry_env::active_env(), telemetry_env::TelemetryEnv::Test);
  EXPECT_FALSE(telemetry_env::sign_enabled());
  // Where a process starts, for the cases after this one.
  sorbel_env::set_active_env("prod");
  telemetry_env::set_telemetry_env("prod");
  telemetry_env::set_telemetry_signing_enabled(true);
}

TEST(PrepareProcessEnvironmentTest, SetsBrowserAndTheProxyExclusions) {
  TempDir dir;
  // Neither this directory nor the shell below is created, so the result does not hang on the
  // machine's own PATH or shell.
  ScopedEnv path("PATH", (dir.path() / "bin").string());
  ScopedEnv shell("SHELL", (dir.path() / "no-shell").string());
  // A value that is already set gets replaced, not kept.
  ScopedEnv browser("BROWSER", "firefox");
  ScopedEnv upper("NO_PROXY", std::nullopt);
  ScopedEnv lower("no_proxy", "localhost");
  prepare_process_environment();
  EXPECT_EQ(std::string(std::getenv("BROWSER")), "none");
  // Only the lower-case variable was set. Its localhost stays in front, the three hosts follow,
  // and both spellings end up with the same text.
  EXPECT_EQ(std::string(std::getenv("NO_PROXY")), "localhost,sorbel.ai,kelvane.ai,kelvane.app");
  EXPECT_EQ(std::string(std::getenv("no_proxy")), std::string(std::getenv("NO_PROXY")));
}

// A bot's token, whether under the variable its record names or under the channel's default,
// leaves the environment at start-up (no terminal, hook or agent shell inherits it) and is still
// the bot's secret.
TEST(PrepareProcessEnvironmentTest, BotTokensLeaveTheEnvironmentAndStillReachTheirBots) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv shell("SHELL", (dir.path() / "no-shell").string());
  bot::BotRecord named = bot::new_default(bot::Channel::Telegram);
  named.secret_env = "MY_OWN_TG_TOKEN";
  // No variable name is set on this record, so its token is expected under DISCORD_BOT_TOKEN.
  bot::BotRecord by_default = bot::new_default(bot::Channel::Discord);
  // A record naming a variable the process runs on does not take it away.
  bot::BotRecord mistaken = bot::new_default(bot::Channel::Qq);
  mistaken.secret_env = "PATH";
  ASSERT_TRUE(bot::store::upsert(bot::Channel::Telegram, named));
  ASSERT_TRUE(bot::store::upsert(bot::Channel::Discord, by_default));
  ASSERT_TRUE(bot::store::upsert(bot::Channel::Qq, mistaken));
  ScopedEnv own("MY_OWN_TG_TOKEN", "tg-own-secret");
  ScopedEnv fallback("DISCORD_BOT_TOKEN", "discord-default-secret");

  prepare_process_environment();

  EXPECT_EQ(std::getenv("MY_OWN_TG_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("DISCORD_BOT_TOKEN"), nullptr);
  EXPECT_NE(std::getenv("PATH"), nullptr);
  // The child shell prints "none" for each variable it did not inherit, so this checks what child
  // processes really receive and not just what getenv reports here.
  std::FILE* child = ::popen("echo \"${MY_OWN_TG_TOKEN:-none} ${DISCORD_BOT_TOKEN:-none}\"", "r");
  ASSERT_NE(child, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
  ::pclose(child);
  EXPECT_EQ(std::string(line), "none none\n");
  // The variables are gone by now, so both secrets must have been kept during the preparation.
  EXPECT_EQ(bot::resolve_secret(named, bot::Channel::Telegram), "tg-own-secret");
  EXPECT_EQ(bot::resolve_secret(by_default, bot::Channel::Discord), "discord-default-secret");
}

TEST(RunWithStackTest, RunsTheWorkOnAThreadWithTheAskedStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  const StackRun ran = run_with_stack(kContextStackBytes, [&] {
    pthread_attr_t attributes;
    // A failed ASSERT leaves only this lambda, not the test. The stack size then stays 0 and the
    // check after the call fails as well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  EXPECT_EQ(ran, StackRun::Finished);
  EXPECT_TRUE(other_thread);
  // Only a lower bound, since the thread may be given more stack than was asked for.
  EXPECT_GE(stack, kContextStackBytes);
}

TEST(RunWithStackTest, AnEscapedExceptionIsAFailureNotACrash) {
  EXPECT_EQ(run_with_stack(kContextStackBytes, [] { throw std::runtime_error("broken table"); }),
            StackRun::Failed);
  // An int is not a std::exception, so a handler for that type alone would miss it, and an
  // exception that leaves a thread's function ends the process.
  EXPECT_EQ(run_with_stack(kContextStackBytes, [] { throw 7; }), StackRun::Failed);
}

}  // namespace
}  // namespace kelvane::gui
