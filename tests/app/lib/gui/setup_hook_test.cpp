/*
 * Runs the application's set-up hook on a headless platform and checks what a start leaves behind:
 * window, menu, tray, managed services, running bots and the folder asked for on the command line.
 * The fixture points the home variables into a temporary directory before it builds the
 * configuration, and hook() then passes platform, configuration, arguments and replaceable
 * neighbours to the hook. The provider context and the pending folder are shared by the whole
 * process, so they outlive a single set-up. Two plain tests check the table of channel loops and
 * the rule that the first provider context is kept.
 */
#include "app/lib/gui/setup_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bot/channels/run_loops.h"
#include "app/bot/config/bot_store.h"
#include "app/bot/lifecycle/connections.h"
#include "app/lib/gui/chat_bots.h"
#include "app/lib/gui/open_workspace.h"
#include "app/platform/headless_platform.h"
#include "engine/toolkit/text.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using platform::HeadlessPlatform;

// Each case has its own home; the hook's services read and write only there.
class SetupHookTest : public ::testing::Test {
 protected:
  // The members, the two environment settings among them, exist before this body runs, so the
  // configuration is built with the temporary home in force. EXPECT is used because ASSERT returns
  // from its function, which a constructor does not allow.
  SetupHookTest() {
    stdfs::create_directories(home_);
    auto config = context::build_app_config();
    EXPECT_TRUE(config) << config.error();
    if (config) config_ = std::move(config).value();
    (void)take_pending_open_workspace();
  }

  // Neighbours left out are default-constructed, so a test names just those it wants to watch. The
  // working directory is the temporary one, against which relative folders are resolved.
  vintrel::Result<std::unique_ptr<AppSetup>, std::string> hook(std::vector<std::string> args,
                                                               SetupNeighbours neighbours = {}) {
    return app_setup_hook(
        platform_, config_,
        platform::SecondLaunch{.args = std::move(args), .cwd = dir_.path().string()},
        std::make_unique<AppSetup>(platform_, exiting_, std::move(neighbours)));
  }

  TempDir dir_;
  // The declaration order matters: home_ is built from dir_, and the two settings below from
  // home_. Destruction runs the other way, so the settings end before the directory goes.
  const stdfs::path home_ = dir_.path() / "home";
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv vintrel_home_{"VINTREL_HOME", (home_ / ".config" / "kelvane").string()};
  context::AppConfig config_;
  HeadlessPlatform platform_;
  std::atomic<bool> exiting_{false};
};

TEST_F(SetupHookTest, BuildsTheWindowMenuTrayAndStateAndRecordsOpenWithoutAUser) {
  std::vector<std::string> steps;
  // The outer optional tells whether record_open ran at all, the inner one which user it was
  // given. A plain optional could not tell "never called" from "called with nobody signed in".
  std::optional<std::optional<std::string>> opened_for;
  SetupNeighbours neighbours{
      .start_chat_bots = [&] { steps.emplace_back("bots"); },
      .kill_orphaned_dev_servers = [&] { steps.emplace_back("orphans"); },
      .spawn_export_loop =
          [&] {
            steps.emplace_back("export");
            return vintrel::Task{};
          },
      .record_open =
          [&](const std::optional<std::string>& user) {
            steps.emplace_back("open");
            opened_for = user;
          },
  };
  auto setup = hook({"kelvane"}, std::move(neighbours));
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(platform_.window_labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE(platform_.menu().empty());
  ASSERT_TRUE(platform_.tray());
  EXPECT_EQ(platform_.tray()->id, "kelvane-tray");
  // The callbacks share one list, so this checks their order as well as that each ran exactly
  // once.
  EXPECT_EQ(steps, (std::vector<std::string>{"bots", "orphans", "export", "open"}));
  ASSERT_TRUE(opened_for);
  EXPECT_EQ(*opened_for, std::nullopt) << "nobody is signed in";

  ipc::ManagedState& managed = (*setup)->managed();
  EXPECT_NE(managed.app_state(), nullptr);
  EXPECT_NE(managed.app_handle(), nullptr);
  EXPECT_NE(managed.dev_server(), nullptr) << "the dev-server commands find their manager";
  EXPECT_NE(managed.terminal_manager(), nullptr);
  const auto ctx = provider_ctx();
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->agents);
  EXPECT_TRUE(platform_.events().empty()) << "no folder was asked for";
}

TEST_F(SetupHookTest, WithoutAMainWindowConfigurationTheStartStops) {
  // The hook looks for the main window's entry in this list. With none there it returns an error
  // before it creates a window or calls the bots' starter.
  config_.windows.clear();
  bool bots = false;
  auto setup = hook({"kelvane"}, SetupNeighbours{.start_chat_bots = [&] {
                      bots = true;
                    }});
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), "main window config not found");
  EXPECT_TRUE(platform_.window_labels().empty());
  EXPECT_FALSE(bots) << "no service was created";
}

// The bots stored in the bots files start with the application: only those that may run, on the
// process's bot host, whose bridge registry exists from start-up. The Telegram bot's loop asks a
// loopback Bot API (the address the environment names), which refuses its token, so nothing
// leaves the machine and the bot shows the refusal.
TEST_F(SetupHookTest, TheConfiguredBotsStartWithTheApplication) {
  kelvane::testing::LoopbackHttpServer api;
  // One scripted answer is enough, since the bot is expected to ask once and give up on the
  // refusal.
  api.push(kelvane::testing::ConnectionScript::respond(
      401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"));
  std::string base = api.url("");
  // The request path begins with a slash of its own; a base that ended in one would give
  // "//bot..." instead of the target checked below.
  if (base.ends_with('/')) base.pop_back();
  const std::string variable(bot::kTelegramApiOverrideVar);
  ScopedEnv telegram_api{variable.c_str(), base};
  bot::BotRecord ready = bot::new_default(bot::Channel::Telegram);
  ready.secret = "123:telegram-token";
  // The copy keeps the token and changes only the id and the enabled flag, so the flag alone
  // explains why this bot does not run.
  bot::BotRecord off = ready;
  off.id = bot::new_bot_id();
  off.enabled = false;
  ASSERT_TRUE(bot::store::upsert(bot::Channel::Telegram, ready));
  ASSERT_TRUE(bot::store::upsert(bot::Channel::Telegram, off));

  auto setup = hook({"kelvane"});
  ASSERT_TRUE(setup) << setup.error();
  const std::shared_ptr<bot::BotHost> host = bot::bot_host();
  EXPECT_NE(host->bridges(), nullptr);
  bot::ChannelConnections& telegram = host->channel(bot::Channel::Telegram);
  // A bot without a recorded status counts as not yet refused, so the wait below also covers the
  // time before its loop first reports.
  const auto refused = [&] {
    const std::optional<bot::ConnStatus> status = telegram.status(ready.id);
    return status && status->kind == bot::ConnStatus::Kind::Error;
  };
  // The bot connects on its own, beside this thread, so the test polls. The steady clock keeps the
  // limit unaffected by changes to the system time.
  const auto limit = std::chrono::steady_clock::now() + kelvane::testing::kRealTimeLimit;
  while (!refused() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  // The loop also ends when the time is up, so the condition is checked once more.
  ASSERT_TRUE(refused());
  EXPECT_NE(telegram.status(ready.id)->error.find("Unauthorized"), std::string::npos)
      << telegram.status(ready.id)->error;
  // A single request shows both that the refusal was not followed by another try so far and that
  // the disabled bot asked nothing.
  ASSERT_EQ(api.requests().size(), 1U);
  EXPECT_EQ(api.requests()[0].target, "/bot123:telegram-token/getMe");
  EXPECT_EQ(telegram.status(off.id), std::nullopt);
  EXPECT_FALSE(telegram.is_running(off.id));
  // The loop is stopped while the loopback server still exists; the server is a local of this test
  // and goes at its end.
  telegram.stop_task(ready.id);
}

// Every channel connects in this build.
TEST(BuiltRunLoops, EveryChannelHasItsLoop) {
  // An empty entry converts to false, so a channel added to kAllChannels without a loop fails here
  // under its own name.
  const bot::RunLoops loops = built_run_loops();
  for (const bot::Channel c : bot::kAllChannels) {
    SCOPED_TRACE(bot::channel_spec(c).word);
    EXPECT_TRUE(static_cast<bool>(loops[c]));
  }
}

TEST_F(SetupHookTest, TheCommandLineFolderIsResolvedAgainstTheWorkingDirectory) {
  stdfs::create_directories(dir_.path() / "rel");
  // canonical() needs the folder to exist, which is why it is created first. The result is the
  // absolute path that the relative "rel" must turn into.
  const std::string folder = stdfs::canonical(dir_.path() / "rel").string();
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::optional<std::string> requested;
  };
  // An --open with no value after it is not an error: the start succeeds and no folder is
  // requested.
  const Case cases[] = {
      {"--open and a relative folder", {"kelvane", "--open", "rel"}, folder},
      {"--open as the last argument", {"kelvane", "--open"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's platform_ is left alone here; a fresh one per case makes the event counts of 1
    // and 0 exact.
    HeadlessPlatform platform;
    auto setup = app_setup_hook(platform, config_,
                                platform::SecondLaunch{.args = c.args, .cwd = dir_.path().string()},
                                std::make_unique<AppSetup>(platform, exiting_, SetupNeighbours{}));
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(take_pending_open_workspace(), c.requested);
    const auto events = platform.events();
    EXPECT_EQ(events.size(), c.requested ? 1U : 0U);
    if (c.requested) {
      EXPECT_EQ(events[0].name, "open-workspace");
      EXPECT_TRUE(platform.window("main")->visible);
    }
  }
}

TEST(ProviderCtxTest, TheFirstContextStays) {
  // Another test in this process may have set a context already. Either way one is in place after
  // this call, and that one is the reference for the check.
  set_provider_ctx(ProviderCtx{});
  const auto first = provider_ctx();
  ASSERT_TRUE(first);
  // The pointer is only compared, never followed; it just has to differ from the one already
  // stored.
  set_provider_ctx(ProviderCtx{.app = reinterpret_cast<platform::ShellPlatform*>(0x1)});
  EXPECT_EQ(provider_ctx()->app, first->app);
}

}  // namespace
}  // namespace kelvane::gui
