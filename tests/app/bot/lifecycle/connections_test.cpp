// The bots' connection bookkeeping with fake run loops on the manual clock, over real bots files
// in the case's own HOME.
#include "app/bot/lifecycle/connections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/bot/config/bot_store.h"
#include "tests/app/bot/lifecycle/fake_run_loop.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watched_clock.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using testing::FakeLoops;
using testing::kConnectTime;
using Kind = ConnStatus::Kind;

// An enabled bot of the channel with credentials of its own (WeChat: bound).
BotRecord ready_bot(Channel channel, std::string name) {
  BotRecord bot = new_default(channel);
  bot.name = std::move(name);
  // Channels with `has_auth` are configured by a bound `Auth`; the others take a secret, plus an
  // id only where the channel names a key for one.
  if (channel_spec(channel).has_auth) {
    bot.auth = Auth{.bot_token = "wx-token", .base_url = "https://ilink.invalid"};
  } else {
    if (!channel_spec(channel).id_key.empty()) bot.credential_id = "app-1";
    bot.secret = "secret-1";
  }
  return bot;
}

// Waits (bounded, for a broken case only) until the bot's task has ended by itself.
void wait_not_running(const ChannelConnections& connections, const std::string& id) {
  // The limit is measured on the steady clock because the fixture's clock moves only when a case
  // advances it and would never end the wait.
  const auto limit = std::chrono::steady_clock::now() + kelvane::testing::kRealTimeLimit;
  while (connections.is_running(id) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(connections.is_running(id));
}

class ConnectionsTest : public ::testing::Test {
 protected:
  ChannelConnections& of(Channel channel) { return host_->channel(channel); }

  std::unique_ptr<BotHost> make_host(RunLoops loops) {
    // The shared pointer to the clock has a deleter that does nothing, since the fixture owns
    // `clock_` as a member. The host must therefore be gone before the clock is.
    return std::make_unique<BotHost>(BotHostServices{
        .bridges = nullptr,
        .workspace = nullptr,
        .clock = std::shared_ptr<const vintrel::Clock>(&clock_, [](const vintrel::Clock*) {}),
        .loops = std::move(loops),
        .wechat_stop_notice = {},
        .status_recorded = {},
    });
  }

  // The order of these members matters. The directory exists before HOME points to it, and `host_`
  // comes last so that it is destroyed first, while the clock, the fake loops and HOME are still
  // there for loops that are ending.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  kelvane::testing::WatchedClock clock_;
  FakeLoops fake_;
  // The default host runs a fake loop for every channel. Cases that need a loop of their own
  // assign a new host, which destroys this one.
  std::unique_ptr<BotHost> host_ = make_host(fake_.every_channel());
};

TEST_F(ConnectionsTest, WhetherABotMayRunAndWhatStartingItRecords) {
  struct Case {
    std::string_view name;
    Channel channel;
    bool enabled;
    bool credentials;
    bool may_run;
    bool started;                  // start_task spawns the loop
    std::optional<Kind> recorded;  // the status right after start_task
  };
  // `may_run` and `started` differ only in the last row. The other channels record Connecting as
  // part of the start, while WeChat records nothing at that moment even when its loop is started.
  const Case cases[] = {
      {"telegram ready", Channel::Telegram, true, true, true, true, Kind::Connecting},
      {"qq ready", Channel::Qq, true, true, true, true, Kind::Connecting},
      {"telegram disabled", Channel::Telegram, false, true, false, false, std::nullopt},
      {"wecom without credentials", Channel::WeCom, true, false, false, false, std::nullopt},
      {"wechat bound", Channel::WeChat, true, true, true, true, std::nullopt},
      {"wechat not bound", Channel::WeChat, true, false, false, false, std::nullopt},
      // WeChat's start tests the binding only; its callers test `enabled`.
      {"wechat bound, disabled", Channel::WeChat, false, true, false, true, std::nullopt},
  };
  // No secret from the environment makes a bot configured here.
  ScopedEnv no_wecom{"WECOM_BOT_SECRET", std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bot straight from `new_default` has no credentials, which makes it the unconfigured case
    // for every channel in the table.
    BotRecord bot = c.credentials ? ready_bot(c.channel, "b") : new_default(c.channel);
    bot.enabled = c.enabled;
    ChannelConnections& connections = of(c.channel);
    EXPECT_EQ(connections.may_run(bot), c.may_run);
    connections.start_task(bot);
    EXPECT_EQ(connections.is_running(bot.id), c.started);
    const std::optional<ConnStatus> status = connections.status(bot.id);
    EXPECT_EQ(status ? std::optional<Kind>(status->kind) : std::nullopt, c.recorded);
    // This also runs for rows where nothing was started, so stopping an idle bot must be harmless.
    // Stopping removes the status as well as the task.
    connections.stop_task(bot.id);
    EXPECT_FALSE(connections.is_running(bot.id));
    EXPECT_EQ(connections.status(bot.id), std::nullopt);
  }
}

TEST_F(ConnectionsTest, TheLoopWritesItsStatusOnTheClockUntilItIsStopped) {
  const BotRecord bot = ready_bot(Channel::Discord, "d");
  ChannelConnections& discord = of(Channel::Discord);
  discord.start_task(bot);
  EXPECT_EQ(discord.status(bot.id)->kind, Kind::Connecting);
  // The loop must already be waiting on the clock before time moves. If the clock were advanced
  // first, the loop would count its wait from the later time and never wake.
  ASSERT_TRUE(clock_.wait_for_pending(1));
  clock_.advance(kConnectTime);
  // The loop's next wait shows that it has finished writing the new status; reading the status
  // without this would race with the loop's thread.
  ASSERT_TRUE(clock_.wait_for_pending(1));
  EXPECT_EQ(discord.status(bot.id)->kind, Kind::Connected) << "through mark_connected";
  clock_.advance(kConnectTime);
  ASSERT_TRUE(clock_.wait_for_pending(1));
  EXPECT_EQ(discord.status(bot.id)->kind, Kind::Reconnecting);

  discord.stop_task(bot.id);
  // `stop_task` does not wait for the loop to finish, so the end is awaited before the list of
  // ends is read.
  fake_.wait_ended(1);
  EXPECT_FALSE(discord.is_running(bot.id));
  EXPECT_EQ(discord.status(bot.id), std::nullopt);
  EXPECT_EQ(fake_.ends(), std::vector<std::string>{"discord:d"});
}

TEST_F(ConnectionsTest, EnsureStartsOnceAndStopsABotThatMayNoLongerRun) {
  BotRecord bot = ready_bot(Channel::Feishu, "f");
  ChannelConnections& feishu = of(Channel::Feishu);
  // The second call finds the task running and leaves it alone. The list of starts at the end of
  // the case proves it, as a second loop would add another `feishu:f`.
  feishu.ensure(bot);
  feishu.ensure(bot);
  fake_.wait_started(1);
  EXPECT_TRUE(feishu.is_running(bot.id));

  // The decision rests on the record passed in: this bot is never stored, and changing the local
  // copy is enough to have it stopped.
  bot.enabled = false;
  feishu.ensure(bot);
  fake_.wait_ended(1);
  EXPECT_FALSE(feishu.is_running(bot.id));
  EXPECT_EQ(feishu.status(bot.id), std::nullopt);
  EXPECT_EQ(fake_.starts(), std::vector<std::string>{"feishu:f"}) << "one loop, not two";
}

TEST_F(ConnectionsTest, AStartThatReplacesARunningTaskStopsItAndReconcileRestarts) {
  const BotRecord bot = ready_bot(Channel::WeChat, "w");
  ChannelConnections& wechat = of(Channel::WeChat);
  wechat.start_task(bot);
  // Unlike `ensure`, `start_task` does not keep a running task. It replaces it, so after two
  // starts one loop has ended and one is running.
  wechat.start_task(bot);
  fake_.wait_ended(1);
  EXPECT_TRUE(wechat.is_running(bot.id));
  // `reconcile` restarts the bot even though its record is unchanged, which brings the totals to
  // two ends and three starts.
  wechat.reconcile(bot);
  fake_.wait_ended(2);
  fake_.wait_started(3);
  EXPECT_TRUE(wechat.is_running(bot.id));

  BotRecord unbound = bot;
  // Without its binding a WeChat bot may not run, so this `reconcile` only stops it: a third end,
  // and the starts stay at three.
  unbound.auth.reset();
  wechat.reconcile(unbound);
  fake_.wait_ended(3);
  EXPECT_FALSE(wechat.is_running(bot.id));
  EXPECT_EQ(fake_.starts().size(), 3U);
}

TEST_F(ConnectionsTest, AStoppedLoopWritesNoStatus) {
  const BotRecord bot = ready_bot(Channel::Qq, "q");
  std::promise<void> written;
  RunLoops loops;
  loops[Channel::Qq] = [&](const BotRecord&, RunContext& run) {
    // The callback is taken while the task is current and called after the stop. Together with the
    // direct `set_status` below, this covers both ways a loop can write a status too late.
    const std::function<void()> connected = run.mark_connected();
    run.stop().wait();
    connected();
    run.set_status(ConnStatus{.kind = Kind::Error, .error = "late"});
    // Set only after both late writes have been tried.
    written.set_value();
  };
  host_ = make_host(std::move(loops));
  ChannelConnections& qq = of(Channel::Qq);
  qq.start_task(bot);
  qq.stop_task(bot.id);
  // Without this wait the check below could pass merely because the loop had not got round to its
  // writes yet.
  ASSERT_EQ(written.get_future().wait_for(kelvane::testing::kRealTimeLimit),
            std::future_status::ready);
  EXPECT_EQ(qq.status(bot.id), std::nullopt);
}

TEST_F(ConnectionsTest, ALoopThatCannotRunLeavesItsErrorUntilTheBotIsStopped) {
  struct Case {
    std::string_view name;
    vintrel::i18n::Locale locale;  // the interface language the status is set in
    RunLoop loop;                  // empty: the stand-in
    std::string error;
  };
  // An exception leaving a loop must not leave its thread, where it would end the process. It is
  // expected to become an Error status that carries the text of `what()`.
  const RunLoop throws = [](const BotRecord&, RunContext&) {
    throw std::runtime_error("boom");
  };
  const Case cases[] = {
      {"no run loop in this build",
       vintrel::i18n::Locale::SimplifiedChinese,
       {},
       "此版本尚未接入 telegram 的连接"},
      {"no run loop in this build, in English",
       vintrel::i18n::Locale::English,
       {},
       "This version has no connection for telegram yet"},
      {"a loop that throws", vintrel::i18n::Locale::SimplifiedChinese, throws,
       "连接任务异常结束：boom"},
      {"a loop that throws, in English", vintrel::i18n::Locale::English, throws,
       "The connection task ended abnormally: boom"},
      {"a loop that gives up", vintrel::i18n::Locale::SimplifiedChinese,
       [](const BotRecord&, RunContext& run) {
         run.set_status(ConnStatus{.kind = Kind::Error, .error = "缺少 Token"});
       },
       "缺少 Token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The language is set before the start because the error text is made when the status is
    // written, and it has to last until the loop has ended.
    kelvane::testing::ScopedLocale language(c.locale);
    RunLoops loops;
    loops[Channel::Telegram] = c.loop;
    host_ = make_host(std::move(loops));
    BotRecord bot = ready_bot(Channel::Telegram, "t");
    ChannelConnections& telegram = of(Channel::Telegram);
    telegram.start_task(bot);
    // The loop ends on its own thread, so its status is final only once the bot is no longer
    // running.
    wait_not_running(telegram, bot.id);
    EXPECT_EQ(telegram.status(bot.id), (ConnStatus{.kind = Kind::Error, .error = c.error}));
    // Disabling finds nothing running: the error stays for the view.
    bot.enabled = false;
    telegram.ensure(bot);
    EXPECT_EQ(telegram.status(bot.id)->error, c.error);
    // An explicit stop clears the error even though no task is left, whereas the `ensure` above
    // kept it.
    telegram.stop_task(bot.id);
    EXPECT_EQ(telegram.status(bot.id), std::nullopt);
  }
}

// A task that ended by itself is not running: the next `ensure` starts the bot again.
TEST_F(ConnectionsTest, EnsureRestartsALoopThatEndedByItself) {
  // Atomic because the loop's thread counts up while the test's thread reads.
  std::atomic<int> runs{0};
  RunLoops loops;
  loops[Channel::Qq] = [&](const BotRecord&, RunContext& run) {
    ++runs;
    run.set_status(ConnStatus{.kind = Kind::Error, .error = "缺少 App Secret"});
  };
  host_ = make_host(std::move(loops));
  const BotRecord bot = ready_bot(Channel::Qq, "q");
  ChannelConnections& qq = of(Channel::Qq);
  // The second round shows that a recorded error does not block a restart. Each round waits for
  // the task to end, since an `ensure` that came earlier would find it still running and start
  // nothing.
  for (int round = 1; round <= 2; ++round) {
    qq.ensure(bot);
    wait_not_running(qq, bot.id);
    EXPECT_EQ(runs, round);
    EXPECT_EQ(qq.status(bot.id)->kind, Kind::Error);
  }
}

TEST_F(ConnectionsTest, AWorkerOwnedByTheLoopEndsWithIt) {
  std::atomic<bool> worker_ended{false};
  RunLoops loops;
  loops[Channel::DingTalk] = [&](const BotRecord&, RunContext& run) {
    // The worker is a local of the loop, so it is released when the loop returns from its pause.
    // Its body waits on a token before it sets the flag, so the flag shows that the worker was
    // told to stop and then ran to its end.
    const AbortOnDrop worker =
        AbortOnDrop::spawn("reply-worker", run.stop(), [&](const vintrel::CancellationToken& t) {
          t.wait();
          worker_ended = true;
        });
    EXPECT_TRUE(worker.running());
    (void)run.pause(std::chrono::hours(1));
  };
  host_ = make_host(std::move(loops));
  const BotRecord bot = ready_bot(Channel::DingTalk, "k");
  ChannelConnections& dingtalk = of(Channel::DingTalk);
  dingtalk.start_task(bot);
  // The pending wait is the loop's pause, which comes after the worker was spawned. Stopping
  // sooner could cancel the loop before the worker exists.
  ASSERT_TRUE(clock_.wait_for_pending(1));
  dingtalk.stop_task(bot.id);
  // The bot counts as stopped as soon as `stop_task` returns, even if the loop's thread is still
  // winding down.
  EXPECT_FALSE(dingtalk.is_running(bot.id));
  host_.reset();  // joins the stopped loop
  EXPECT_TRUE(worker_ended) << "the loop's end released the worker, which waited for it";
}

// At start-up every channel's stored bots are ensured: only the enabled and configured (WeChat:
// bound) ones start.
TEST_F(ConnectionsTest, StartingTheApplicationsBotsStartsOnlyThoseThatMayRun) {
  // A secret in the environment would make the `bare` bot below configured, and it would then
  // start too.
  ScopedEnv no_qq{"QQ_BOT_APP_SECRET", std::nullopt};
  std::vector<std::string> expected;
  for (const Channel c : kStartOrder) {
    // The fake loops record a start as the channel's word and the bot's name, so the enabled bot
    // of the QQ channel is expected as `qq:on`.
    const std::string word(channel_spec(c).word);
    ASSERT_TRUE(store::upsert(c, ready_bot(c, "on")));
    BotRecord off = ready_bot(c, "off");
    off.enabled = false;
    ASSERT_TRUE(store::upsert(c, off));
    expected.push_back(word + ":on");
  }
  // Named but without id or secret: it covers a stored bot that is kept from starting by its
  // missing credentials, next to `off`, which is held back by its switch.
  BotRecord bare = new_default(Channel::Qq);
  bare.name = "bare";
  ASSERT_TRUE(store::upsert(Channel::Qq, bare));

  host_->start_all();
  fake_.wait_started(expected.size());
  std::vector<std::string> started = fake_.starts();
  // Each loop reports its start from its own thread, so the order of arrival is not fixed. Both
  // lists are sorted, and the comparison checks which bots started, not when.
  std::sort(started.begin(), started.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(started, expected);
  // Reading the bots back from the store also covers `off` and `bare`, so a bot that was wrongly
  // started shows up here under its name.
  for (const Channel c : kAllChannels) {
    for (const BotRecord& bot : store::load_all(c)) {
      EXPECT_EQ(of(c).is_running(bot.id), bot.name == "on") << bot.name;
    }
  }
}

}  // namespace
}  // namespace kelvane::bot
