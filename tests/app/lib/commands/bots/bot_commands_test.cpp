// The chat bots' commands through the real dispatcher, over real bots files in the case's own HOME,
// with fake channels: run loops that connect on the manual clock and take their bot's bridge.
#include "app/lib/commands/bots/bot_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bot/config/bot_store.h"
#include "app/bot/core/bridge.h"
#include "app/bot/core/registry.h"
#include "app/bot/lifecycle/connections.h"
#include "app/lib/commands/bots/feishu_login_commands.h"
#include "engine/toolkit/json.h"
#include "tests/app/bot/lifecycle/fake_run_loop.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watched_clock.h"

namespace kelvane::bot_commands {
namespace {

using bot::BotRecord;
using bot::Channel;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using vintrel::json::Json;

std::string word(Channel channel) {
  return std::string(bot::channel_spec(channel).word);
}

// The patch that gives a new bot of the channel credentials of its own.
Json credentials(Channel channel) {
  // An empty id_key marks a channel whose patch holds the secret alone. The spaces around both
  // values are there on purpose: a later check expects " secret-1 " to be stored as "secret-1".
  const bot::ChannelSpec& spec = bot::channel_spec(channel);
  Json patch = Json::object();
  if (!spec.id_key.empty()) patch[std::string(spec.id_key)] = " app-1 ";
  patch[std::string(spec.secret_key)] = "  secret-1 ";
  return patch;
}

// Runs the bot commands against one BotHost per case. The handlers reach the host through a
// callback, the host starts loops from fake_, and the tests then compare three things: the
// returned view, the record in the store and the starts and ends that fake_ counted. Member order
// matters, because host_ is built from bridges_, clock_ and fake_, and its loops write to taken_
// under mutex_; those are declared first so that they are ready before it and destroyed after it.
class BotCommandsTest : public ::testing::Test {
 protected:
  BotCommandsTest() {
    register_bot_commands(handlers_, [this] { return host_; });
  }

  Json ok(std::string_view command, Json args = Json::object()) {
    return ipc::testing::value_of(context_, runtime_, command, std::move(args));
  }
  // The trailing false makes value_of expect a failed answer, so the Json returned here is the
  // error value rather than a view.
  Json failed(std::string_view command, Json args) {
    return ipc::testing::value_of(context_, runtime_, command, std::move(args), false);
  }
  Json update(Channel channel, const std::string& id, Json patch) {
    return ok(word(channel) + "_bot_update", Json{{"id", id}, {"patch", std::move(patch)}});
  }
  bot::ChannelConnections& of(Channel channel) { return host_->channel(channel); }
  // The reply granularity of the bridge that the bot's loop took.
  std::string granularity(Channel channel, const std::string& id) {
    std::shared_ptr<bot::LockedBridge> bridge;
    {
      // mutex_ guards only the map lookup and is released before the bridge's own mutex is taken,
      // so the two locks are never held together here. The copied shared_ptr keeps the bridge
      // alive in between. For an id that was never taken, operator[] inserts a null pointer, which
      // becomes "no bridge".
      std::lock_guard lock(mutex_);
      bridge = taken_[word(channel) + ":" + id];
    }
    if (bridge == nullptr) return "no bridge";
    std::lock_guard lock(bridge->mutex);
    return bridge->bridge.runtime().reply_granularity;
  }

  std::mutex mutex_;
  // Keyed by channel word, a colon and the bot id, so equal ids on two channels would not collide.
  // A restarted loop overwrites its bot's entry with the bridge it took last.
  std::map<std::string, std::shared_ptr<bot::LockedBridge>> taken_;
  TempDir home_;
  // Reads home_.path() in its initializer, so home_ has to stay declared above it. It must also
  // precede the tests' store calls, which work on the files under HOME.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  kelvane::testing::WatchedClock clock_;
  bot::testing::FakeLoops fake_;
  // The fake loops take their bot's bridge as soon as they start, as the channels' loops do.
  std::shared_ptr<bot::BridgeRegistry> bridges_ =
      std::make_shared<bot::BridgeRegistry>(bot::BridgeServices{});
  // The clock is passed as a shared_ptr with an empty deleter: clock_ stays owned by the fixture,
  // and the host must not outlive it. The loops come from a lambda that is called on the spot.
  std::shared_ptr<bot::BotHost> host_ = std::make_shared<bot::BotHost>(bot::BotHostServices{
      .bridges = bridges_,
      .workspace = nullptr,
      .clock = std::shared_ptr<const vintrel::Clock>(&clock_, [](const vintrel::Clock*) {}),
      .loops =
          [this] {
            bot::RunLoops loops;
            for (const Channel c : bot::kAllChannels) {
              loops[c] = [this, inner = fake_.loop()](const BotRecord& bot, bot::RunContext& run) {
                // The bridge is taken and entered in taken_ before the inner fake loop is called,
                // so once that loop reports its start, granularity() can already find the entry.
                // Swapping the two steps would let a test look too early.
                std::shared_ptr<bot::LockedBridge> bridge = run.bridge();
                {
                  std::lock_guard lock(mutex_);
                  taken_[word(run.channel()) + ":" + bot.id] = std::move(bridge);
                }
                inner(bot, run);
              };
            }
            return loops;
          }(),
      .wechat_stop_notice = [this](const bot::Auth& auth) { notices_.push_back(auth.bot_token); },
      .status_recorded = {},
  });
  std::vector<std::string> notices_;
  ipc::HandlerRegistry handlers_;
  ipc::testing::FullManagedState managed_;
  ipc::testing::QueuedRuntime runtime_;
  ipc::DispatchContext context_{handlers_, managed_, runtime_};
};

// Every channel: create stores a bot and starts nothing; list returns the bots in file order.
TEST_F(BotCommandsTest, CreateStoresANewBotThatListShowsStopped) {
  for (const Channel c : bot::kAllChannels) {
    SCOPED_TRACE(word(c));
    EXPECT_EQ(ok(word(c) + "_bots_list"), Json::array()) << "no bots file yet";
    const Json first = ok(word(c) + "_bot_create");
    const Json second = ok(word(c) + "_bot_create");
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_EQ(first["channel"], word(c));
    EXPECT_EQ(first["running"], false);
    // A channel with has_auth reports "bound", the others "configured" and a status; both start
    // out false for a bot without credentials.
    if (bot::channel_spec(c).has_auth) {
      EXPECT_EQ(first["bound"], false);
    } else {
      EXPECT_EQ(first["configured"], false);
      EXPECT_EQ(first["status"], "disconnected");
    }
    const Json listed = ok(word(c) + "_bots_list");
    // Stops the case before the indexing below if the list is short. The comparison with first and
    // second checks both the order and that listing returns the same view as creating.
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0], first);
    EXPECT_EQ(listed[1], second);
    EXPECT_EQ(bot::store::load_all(c).size(), 2U);
  }
  EXPECT_TRUE(fake_.starts().empty()) << "a new bot has no credentials and does not start";
}

// The six channels with connection fields: bind the credentials (start), rename (no restart),
// send a connection field again (restart), disable (stop), remove.
TEST_F(BotCommandsTest, AConnectionFieldRestartsTheBotAndOtherFieldsDoNot) {
  struct Case {
    Channel channel;
    Json same_connection;  // a patch with a connection field whose value is already stored
  };
  // The values repeat what is stored after credentials() was applied, for instance "secret-1"
  // without its spaces. A restart therefore has to follow from the field being present in the
  // patch, not from its value having changed.
  const Case cases[] = {
      {Channel::DingTalk, Json{{"app_secret_env", "DINGTALK_APP_SECRET"}}},
      {Channel::Discord, Json{{"token", "secret-1"}}},
      {Channel::Feishu, Json{{"domain", 0}}},
      {Channel::Qq, Json{{"app_id", "app-1"}}},
      {Channel::Telegram, Json{{"token_env", "TELEGRAM_BOT_TOKEN"}}},
      {Channel::WeCom, Json{{"bot_id", "app-1"}}},
  };
  // fake_ keeps counting across the channels, so these running totals are never reset. One pass
  // adds two starts (bind, resent field) and two ends (resent field, disable): the second channel
  // begins at 2 and leaves at 4.
  std::size_t starts = 0;
  std::size_t ends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(word(c.channel));
    const std::string id = ok(word(c.channel) + "_bot_create")["id"];

    const Json bound = update(c.channel, id, credentials(c.channel));
    EXPECT_EQ(bound["configured"], true);
    EXPECT_EQ(bound["running"], true);
    EXPECT_EQ(bound["status"], "connecting");
    fake_.wait_started(++starts);
    const BotRecord stored = *bot::store::get(c.channel, id);
    EXPECT_EQ(stored.secret, "secret-1") << "stored without the spaces";
    // The clock may move only once the loop is waiting on it; an earlier advance would be over
    // before the wait began, and the loop would stay "connecting". The second wait_for_pending
    // shows that the loop has passed its connect pause and is waiting again, so the list can be
    // expected to say "connected".
    ASSERT_TRUE(clock_.wait_for_pending(1));
    clock_.advance(bot::testing::kConnectTime);
    ASSERT_TRUE(clock_.wait_for_pending(1));
    EXPECT_EQ(ok(word(c.channel) + "_bots_list")[0]["status"], "connected");
    ASSERT_TRUE(bridges_->has_bridge(c.channel, id));

    const Json renamed =
        update(c.channel, id, Json{{"name", "renamed"}, {"reply_granularity", "final"}});
    EXPECT_EQ(renamed["name"], "renamed");
    EXPECT_EQ(renamed["status"], "connected") << "the connection was not touched";
    // An unchanged count shows that no second loop was started; the new granularity must have
    // reached the bridge that the running loop already holds.
    EXPECT_EQ(fake_.starts().size(), starts);
    EXPECT_EQ(granularity(c.channel, id), "final") << "the bridge took the new settings";

    const Json again = update(c.channel, id, c.same_connection);
    // The manual clock has not moved since the restart, so the new loop cannot get past its
    // connect pause and the status is stable.
    EXPECT_EQ(again["status"], "connecting");
    fake_.wait_ended(++ends);
    fake_.wait_started(++starts);

    const Json off = update(c.channel, id, Json{{"enabled", false}});
    EXPECT_EQ(off["running"], false);
    EXPECT_EQ(off["status"], "disconnected");
    fake_.wait_ended(++ends);

    // The bot was already stopped by the disable step, so ends is not raised again. The command
    // answers null, and both the bridge and the record must be gone.
    EXPECT_EQ(ok(word(c.channel) + "_bot_delete", Json{{"id", id}}), Json(nullptr));
    EXPECT_FALSE(bridges_->has_bridge(c.channel, id)) << "delete forgets the bridge";
    EXPECT_EQ(bot::store::get(c.channel, id), std::nullopt);
  }
  // Six channels give 12 starts: disabling and deleting must not have started another loop.
  EXPECT_EQ(fake_.starts().size(), 2 * std::size(cases));
}

TEST_F(BotCommandsTest, ReconnectRestartsABotThatMayRunAndStopsOneThatMayNot) {
  const std::string id = ok("telegram_bot_create")["id"];
  (void)update(Channel::Telegram, id, credentials(Channel::Telegram));
  fake_.wait_started(1);
  const Json again = ok("telegram_bot_reconnect", Json{{"id", id}});
  EXPECT_EQ(again["status"], "connecting");
  EXPECT_EQ(again["running"], true);
  fake_.wait_ended(1);
  fake_.wait_started(2);

  BotRecord disabled = *bot::store::get(Channel::Telegram, id);
  disabled.enabled = false;
  // Written straight to the store, past the update command, so the second loop is still running
  // when reconnect reads the record. Reconnect then has to stop it and answer with a plain stopped
  // view, not an error.
  ASSERT_TRUE(bot::store::upsert(Channel::Telegram, disabled));
  const Json stopped = ok("telegram_bot_reconnect", Json{{"id", id}});
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["status"], "disconnected");
  EXPECT_FALSE(stopped.contains("error"));
  fake_.wait_ended(2);
  EXPECT_EQ(fake_.starts().size(), 2U);
}

// Listing repairs the set of running bots: it starts a stored bot that may run and stops one that
// was disabled behind the commands' back.
TEST_F(BotCommandsTest, ListStartsTheBotsThatMayRunAndStopsTheOthers) {
  BotRecord bot = bot::new_default(Channel::WeCom);
  bot.credential_id = "bot-1";
  bot.secret = "s";
  ASSERT_TRUE(bot::store::upsert(Channel::WeCom, bot));
  // The record was stored without a command, so it is this listing that starts the loop. The next
  // listing must find it running and leave the count of starts at 1.
  EXPECT_EQ(ok("wecom_bots_list")[0]["running"], true);
  fake_.wait_started(1);
  EXPECT_EQ(ok("wecom_bots_list")[0]["running"], true);
  EXPECT_EQ(fake_.starts().size(), 1U) << "a running bot is left alone";

  bot.enabled = false;
  ASSERT_TRUE(bot::store::upsert(Channel::WeCom, bot));
  const Json listed = ok("wecom_bots_list")[0];
  EXPECT_EQ(listed["running"], false);
  EXPECT_EQ(listed["status"], "disconnected");
  fake_.wait_ended(1);
}

TEST_F(BotCommandsTest, AWeChatBotRunsOnceBoundAndItsDeletionSendsTheStopNotice) {
  BotRecord bot = bot::new_default(Channel::WeChat);
  bot.auth = bot::Auth{.bot_token = "wx-token", .base_url = "https://ilink.invalid"};
  ASSERT_TRUE(bot::store::upsert(Channel::WeChat, bot));
  const Json listed = ok("wechat_bots_list")[0];
  EXPECT_EQ(listed["bound"], true);
  EXPECT_EQ(listed["running"], true);
  fake_.wait_started(1);

  // The WeChat patch can neither bind nor unbind.
  const Json renamed = update(Channel::WeChat, bot.id, Json{{"name", "mine"}, {"token", "x"}});
  EXPECT_EQ(renamed["bound"], true);
  EXPECT_EQ(bot::store::get(Channel::WeChat, bot.id)->auth, bot.auth);
  // The patch carries a "token", yet the bot is not restarted: with this channel's auth unchanged,
  // the first loop simply goes on.
  EXPECT_EQ(fake_.starts().size(), 1U);

  EXPECT_EQ(ok("wechat_bot_delete", Json{{"id", bot.id}}), Json(nullptr));
  // Comparing the whole vector proves that exactly one notice was sent, with the token the bot had
  // before its record was deleted.
  EXPECT_EQ(notices_, std::vector<std::string>{"wx-token"});
  fake_.wait_ended(1);
  EXPECT_FALSE(of(Channel::WeChat).is_running(bot.id));
}

TEST_F(BotCommandsTest, AnUnknownIdOrABadPatchChangesNothing) {
  const std::string id = ok("discord_bot_create")["id"];
  struct Case {
    std::string_view name;
    std::string command;
    Json args;
    std::string error_begins;
  };
  const Case cases[] = {
      {"update of no bot", "feishu_bot_update", Json{{"id", "nope"}, {"patch", Json::object()}},
       std::string(kNoSuchBot)},
      {"reconnect of no bot", "dingtalk_bot_reconnect", Json{{"id", "nope"}},
       std::string(kNoSuchBot)},
      {"a patch of the wrong type", "discord_bot_update",
       Json{{"id", id}, {"patch", Json{{"enabled", "yes"}}}}, "invalid args `patch`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json error = failed(c.command, c.args);
    ASSERT_TRUE(error.is_string());
    // rfind with position 0 can match only at the very beginning, so this is a prefix test:
    // "invalid args `patch`" may be followed by any detail.
    EXPECT_EQ(error.get<std::string>().rfind(c.error_begins, 0), 0U) << error;
  }
  // Deleting an unknown id is not an error, unlike updating or reconnecting one: it answers null.
  EXPECT_EQ(ok("qq_bot_delete", Json{{"id", "nope"}}), Json(nullptr));
  EXPECT_EQ(bot::store::get(Channel::Discord, id)->enabled, true);
  EXPECT_TRUE(fake_.starts().empty());
}

TEST_F(BotCommandsTest, TheBotFatherLinkIsOneQrCode) {
  const Json first = ok("telegram_botfather_qr");
  ASSERT_TRUE(first.is_string());
  EXPECT_EQ(first.get<std::string>().rfind("<svg", 0), 0U);
  EXPECT_EQ(ok("telegram_botfather_qr"), first);
}

// The scan-to-create login through the dispatcher, against a loopback accounts service: the start
// shows the QR code, the poll that brings the credentials stores them in the bot's record, enables
// it and restarts its connection; a poll id that is unknown is an error in the result.
TEST_F(BotCommandsTest, FeishuLoginStoresTheCredentialsAndRestartsTheBot) {
  kelvane::testing::LoopbackHttpServer accounts;
  bot::feishu::FeishuSites sites;
  sites.feishu_accounts = accounts.url("/");
  sites.lark_accounts = accounts.url("/");
  ipc::HandlerRegistry handlers;
  // Registers the login commands in a registry of their own, because the sites must point at the
  // loopback server. They share host_ with the fixture, so the restart shows up in fake_.
  register_feishu_login_commands(
      handlers, [this] { return host_; }, sites);
  ipc::DispatchContext context{handlers, managed_, runtime_};
  auto call = [&](std::string_view command, Json args) {
    return ipc::testing::value_of(context, runtime_, command, std::move(args));
  };

  BotRecord bot = bot::new_default(Channel::Feishu);
  // Disabled at first, so that the login itself has to enable the bot before it can run.
  bot.enabled = false;
  ASSERT_TRUE(bot::store::upsert(Channel::Feishu, bot));
  EXPECT_EQ(call("feishu_bot_start_login", Json{{"id", "no-such-bot"}}),
            (Json{{"status", "error"}, {"error", std::string(kNoSuchBot)}}));
  // The reply is queued before the command that fetches it. The unknown bot above was answered
  // with no reply queued, and the unknown poll id below comes before the next one is pushed.
  accounts.push(kelvane::testing::ConnectionScript::respond(
      200,
      R"({"device_code":"dc","verification_uri_complete":"https://a.test/v","user_code":"U"})"));
  const Json started = call("feishu_bot_start_login", Json{{"id", bot.id}});
  ASSERT_EQ(started["status"], "qr") << started.dump();
  EXPECT_EQ(started["expire_in"], 300);
  EXPECT_EQ(call("feishu_bot_poll_login", Json{{"pollId", "unknown"}}),
            (Json{{"status", "error"}, {"error", "扫码会话已失效，请重新扫码"}}));

  accounts.push(kelvane::testing::ConnectionScript::respond(
      200,
      R"({"client_id":"cli_new","client_secret":"sec_new","user_info":{"tenant_brand":"feishu"}})"));
  // The key changes its spelling: the start answers with "poll_id", while the poll command takes
  // "pollId".
  EXPECT_EQ(call("feishu_bot_poll_login", Json{{"pollId", started["poll_id"]}}),
            (Json{{"status", "connected"}}));
  const std::optional<BotRecord> stored = bot::store::get(Channel::Feishu, bot.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->credential_id, "cli_new");
  EXPECT_TRUE(stored->enabled);
  fake_.wait_started(1);
  EXPECT_TRUE(of(Channel::Feishu).is_running(bot.id));
}

TEST_F(BotCommandsTest, TheDiscordInviteLinkComesFromTheStoredToken) {
  // Keeps the "no token yet" case independent of the environment of the machine that runs the
  // test.
  const ScopedEnv no_token("DISCORD_BOT_TOKEN", std::nullopt);
  const std::string id = ok("discord_bot_create")["id"];
  struct Case {
    std::string_view name;
    std::string id;
    std::optional<std::string> token;  // none: no token stored
    std::string answer;                // the URL or the error
    bool succeeds;
  };
  const Case cases[] = {
      {"no such bot", "nope", std::nullopt, "bot 不存在", false},
      {"no token yet", id, std::nullopt, "请先保存 Bot Token", false},
      {"a token of application 12345", id, "MTIzNDU.x.y",
       "https://discord.com/oauth2/authorize?client_id=12345&scope=bot&permissions=68608", true},
      {"a token that names no application", id, "bm90LWRpZ2l0cw.x",
       "无法从 token 解析应用 ID，请确认 token 正确", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the token on the real bot even when the case asks for "nope", and clears it when the
    // case has none, so no token carries over from the case before.
    ASSERT_TRUE(bot::store::modify(
        Channel::Discord, id, [&](bot::BotRecord& bot) { bot.secret = c.token.value_or(""); }));
    const Json args{{"id", c.id}};
    EXPECT_EQ(c.succeeds ? ok("discord_bot_invite_url", args)
                         : failed("discord_bot_invite_url", args),
              Json(c.answer));
  }
}

}  // namespace
}  // namespace kelvane::bot_commands
