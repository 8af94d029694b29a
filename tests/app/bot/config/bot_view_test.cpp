#include "app/bot/config/bot_view.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/app_home/settings_file.h"
#include "engine/capabilities/process_secrets.h"
#include "engine/toolkit/json.h"
#include "tests/app/bot/config/json_keys.h"
#include "tests/support/scoped_env.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ScopedEnv;
using vintrel::json::Json;

// Connection bookkeeping set by the test.
class Book final : public ConnectionBook {
 public:
  bool running = false;
  std::optional<ConnStatus> entry;
  bool is_running(std::string_view) const override { return running; }
  std::optional<ConnStatus> status(std::string_view) const override { return entry; }
};

Json parse(std::string_view text) {
  return vintrel::json::parse_strict(text).value();
}

TEST(BotView, EveryChannelWritesItsKeysInOrderAndNoSecret) {
  const std::vector<std::string> common{
      "id", "name", "channel", "enabled", "reply_granularity", "workspace_scope", "working_dirs"};
  struct Case {
    Channel channel;
    std::vector<std::string> own;
  };
  const std::vector<Case> cases{
      {Channel::Qq,
       {"app_id", "has_secret", "secret_from_env", "app_secret_env", "configured", "running",
        "status", "error"}},
      {Channel::WeCom,
       {"bot_id", "has_secret", "secret_from_env", "secret_env", "configured", "running", "status",
        "error"}},
      {Channel::DingTalk,
       {"app_key", "has_secret", "secret_from_env", "app_secret_env", "configured", "running",
        "status", "error"}},
      {Channel::Feishu,
       {"app_id", "has_secret", "secret_from_env", "app_secret_env", "domain", "configured",
        "running", "status", "error"}},
      {Channel::Discord,
       {"has_token", "token_from_env", "token_env", "configured", "running", "status", "error"}},
      {Channel::Telegram,
       {"has_token", "token_from_env", "token_env", "configured", "running", "status", "error"}},
      {Channel::WeChat, {"bound", "running"}},
  };
  const std::string secret = "s3cr3t-value";
  const std::string env_value = "env-value-9";
  ScopedEnv variable("KELVANE_TEST_BOT_SECRET", env_value);
  for (const Case& c : cases) {
    SCOPED_TRACE(channel_spec(c.channel).word);
    BotRecord bot = new_default(c.channel);
    bot.credential_id = "ident";
    bot.secret = secret;
    bot.secret_env = "KELVANE_TEST_BOT_SECRET";
    bot.auth = Auth{"wx-token", "https://wx"};
    Book book;
    book.entry = ConnStatus{ConnStatus::Kind::Error, "boom"};
    const Json view = to_json(view_of(bot, c.channel, book));
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), c.own.begin(), c.own.end());
    expected.insert(expected.end(), {"allowed_senders", "owner_code"});
    EXPECT_EQ(keys_of(view), expected);
    const std::string text = vintrel::json::dump(view);
    for (const std::string& hidden : {secret, env_value, std::string("wx-token")}) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << text;
    }
  }
}

TEST(BotView, StatusComesFromTheEntryElseFromTheTask) {
  struct Case {
    std::string_view name;
    bool running;
    std::optional<ConnStatus> entry;
    std::string status;
    std::optional<std::string> error;
  };
  using Kind = ConnStatus::Kind;
  const std::vector<Case> cases{
      {"nothing", false, std::nullopt, "disconnected", std::nullopt},
      {"running without entry", true, std::nullopt, "connecting", std::nullopt},
      {"connecting", false, ConnStatus{Kind::Connecting, ""}, "connecting", std::nullopt},
      {"connected after the task ended", false, ConnStatus{Kind::Connected, ""}, "connected",
       std::nullopt},
      {"reconnecting", true, ConnStatus{Kind::Reconnecting, ""}, "reconnecting", std::nullopt},
      {"error while not running", false, ConnStatus{Kind::Error, "缺少 Secret"}, "error",
       "缺少 Secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Channel channel : {Channel::Qq, Channel::Discord, Channel::Feishu}) {
      Book book;
      book.running = c.running;
      book.entry = c.entry;
      const BotView view = view_of(new_default(channel), channel, book);
      EXPECT_EQ(view.running, c.running);
      EXPECT_EQ(view.status, c.status);
      EXPECT_EQ(view.error, c.error);
      const Json json = to_json(view);
      EXPECT_EQ(json.contains("error"), c.error.has_value());
    }
  }
}

TEST(BotView, SecretFlagsAndConfigured) {
  struct Case {
    std::string_view name;
    Channel channel;
    std::string credential_id;
    std::string secret;
    std::string secret_env;
    std::optional<std::string> variable;
    bool has_secret;
    bool from_env;
    bool configured;
  };
  const std::vector<Case> cases{
      {"from the variable", Channel::Qq, "app", "", "KELVANE_TEST_BOT_SECRET", "v", true, true,
       true},
      {"variable of spaces", Channel::Qq, "app", " ", "KELVANE_TEST_BOT_SECRET", "   ", false,
       false, false},
      {"stored beats the variable", Channel::WeCom, "bot", "s", "KELVANE_TEST_BOT_SECRET", "v",
       true, false, true},
      {"id of spaces", Channel::Qq, "  ", "s", "", std::nullopt, true, false, false},
      {"discord needs only its token", Channel::Discord, "", "", "KELVANE_TEST_BOT_SECRET", "v",
       true, true, true},
      {"neither", Channel::DingTalk, "key", "", "KELVANE_TEST_BOT_SECRET", std::nullopt, false,
       false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start-up takes a bot's variable for good, so every case names its own.
    const std::string name = "KELVANE_TEST_VIEW_SECRET_" + std::to_string(index++);
    ScopedEnv variable(name.c_str(), c.variable);
    (void)vintrel::capabilities::take_process_secrets(std::vector<std::string>{name});
    BotRecord bot = new_default(c.channel);
    bot.credential_id = c.credential_id;
    bot.secret = c.secret;
    bot.secret_env = c.secret_env.empty() ? "" : name;
    const BotView view = view_of(bot, c.channel, NoConnections());
    EXPECT_EQ(view.has_secret, c.has_secret);
    EXPECT_EQ(view.secret_from_env, c.from_env);
    EXPECT_EQ(view.configured, c.configured);
    EXPECT_EQ(view.secret_env, bot.secret_env);
    EXPECT_EQ(view.credential_id, c.credential_id);
  }
}

TEST(BotView, WechatShowsItsBindingAndFeishuItsDomain) {
  BotRecord wechat = new_default(Channel::WeChat);
  EXPECT_EQ(to_json(view_of(wechat, Channel::WeChat, NoConnections()))["bound"], false);
  wechat.auth = Auth{"t", "u"};
  EXPECT_EQ(to_json(view_of(wechat, Channel::WeChat, NoConnections()))["bound"], true);

  BotRecord lark = new_default(Channel::Feishu);
  lark.domain = 1;
  EXPECT_EQ(to_json(view_of(lark, Channel::Feishu, NoConnections()))["domain"], 1);
  EXPECT_EQ(to_json(std::vector<BotView>{}), Json::array());
}

TEST(BotPatch, ReadsTheObjectAndArrayForms) {
  struct Case {
    std::string_view name;
    Channel channel;
    std::string patch;
    std::optional<BotPatch> expected;  // none: rejected
    std::string error = "";
  };
  BotPatch disable;
  disable.enabled = false;
  BotPatch lark;
  lark.domain = 1;
  BotPatch qq_secret;
  qq_secret.secret = "   ";
  BotPatch discord_token;
  discord_token.secret = "tok";
  BotPatch spaced_name;
  spaced_name.name = " Bot ";
  BotPatch senders;
  senders.allowed_senders = std::vector<std::string>{"u1"};
  BotPatch dirs;
  dirs.working_dirs = std::vector<std::string>{};
  BotPatch array_qq;
  array_qq.name = "n";
  array_qq.credential_id = "id";
  const std::vector<Case> cases{
      {"empty object", Channel::Qq, "{}", BotPatch{}},
      {"null enabled", Channel::Qq, R"({"enabled":null})", BotPatch{}},
      {"id and channel ignored", Channel::Qq, R"({"id":"x","channel":"y","enabled":false})",
       disable},
      {"wechat ignores a token", Channel::WeChat, R"({"token":"t","enabled":false})", disable},
      {"qq secret of spaces", Channel::Qq, R"({"app_secret":"   "})", qq_secret},
      {"discord token", Channel::Discord, R"({"token":"tok","app_secret":"x"})", discord_token},
      {"name kept with spaces", Channel::Telegram, R"({"name":" Bot "})", spaced_name},
      {"feishu domain 1", Channel::Feishu, R"({"domain":1})", lark},
      {"allow-list", Channel::WeCom, R"({"allowed_senders":["u1"]})", senders},
      {"folders emptied", Channel::DingTalk, R"({"working_dirs":[]})", dirs},
      {"enabled as text", Channel::Qq, R"({"enabled":"true"})", std::nullopt, "enabled"},
      {"domain 256", Channel::Feishu, R"({"domain":256})", std::nullopt, "domain"},
      {"domain 1.5", Channel::Feishu, R"({"domain":1.5})", std::nullopt, "domain"},
      {"folders as text", Channel::Qq, R"({"working_dirs":"/a"})", std::nullopt, "working_dirs"},
      {"number as name", Channel::Qq, R"({"name":3})", std::nullopt, "name"},
      {"wechat array disables", Channel::WeChat, "[null,false,null,null,null]", disable},
      {"wechat array of four", Channel::WeChat, "[null,false,null,null]", std::nullopt,
       "invalid length 4, expected struct BotPatch with 5 elements"},
      {"wechat array of six", Channel::WeChat, "[null,false,null,null,null,null]", std::nullopt,
       "invalid length 6, expected fewer elements"},
      {"qq array", Channel::Qq, R"(["n",null,null,null,null,"id",null,null])", array_qq},
      {"feishu array of eight", Channel::Feishu, "[null,null,null,null,null,null,null,null]",
       std::nullopt, "FeishuBotPatch with 9 elements"},
      {"a text", Channel::Qq, R"("x")", std::nullopt, "QqBotPatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto patch = read_patch(parse(c.patch), c.channel);
    if (!c.expected) {
      ASSERT_FALSE(patch);
      EXPECT_NE(patch.error().find(c.error), std::string::npos) << patch.error();
      continue;
    }
    ASSERT_TRUE(patch) << patch.error();
    EXPECT_EQ(*patch, *c.expected);
  }
}

TEST(BotPatch, ConnectionFieldsRestartTheConnection) {
  struct Case {
    Channel channel;
    std::string patch;
    bool change;
  };
  const std::vector<Case> cases{
      {Channel::Qq, "{}", false},
      {Channel::Qq, R"({"enabled":false,"name":"x","working_dirs":["/a"]})", false},
      {Channel::Qq, R"({"app_id":"a"})", true},
      {Channel::WeCom, R"({"secret_env":"X"})", true},
      {Channel::DingTalk, R"({"app_key":"k"})", true},
      {Channel::Feishu, R"({"domain":0})", true},
      {Channel::Discord, R"({"token":"same"})", true},
      {Channel::Telegram, R"({"token_env":""})", true},
      {Channel::WeChat, R"({"enabled":true})", false},
      {Channel::Qq, R"({"allowed_senders":[]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    auto patch = read_patch(parse(c.patch), c.channel);
    ASSERT_TRUE(patch) << patch.error();
    EXPECT_EQ(is_connection_change(*patch, c.channel), c.change);
  }
}

TEST(BotPatch, AMaskedSecretComingBackKeepsTheStoredOne) {
  const std::string masked(settings_file::kMaskedValue);
  for (Channel channel : kAllChannels) {
    const ChannelSpec& spec = channel_spec(channel);
    if (spec.secret_key.empty()) continue;
    SCOPED_TRACE(spec.word);
    BotRecord bot = new_default(channel);
    bot.secret = "kept-secret";
    Json sent = Json::object();
    sent["name"] = "renamed";
    sent[std::string(spec.secret_key)] = masked;
    auto patch = read_patch(sent, channel);
    ASSERT_TRUE(patch) << patch.error();
    apply_patch(bot, *patch);
    EXPECT_EQ(bot.secret, "kept-secret");
    EXPECT_EQ(bot.name, "renamed");
    EXPECT_FALSE(is_connection_change(*patch, channel));

    sent[std::string(spec.secret_key)] = " new ";
    apply_patch(bot, read_patch(sent, channel).value());
    EXPECT_EQ(bot.secret, "new");
  }
}

TEST(BotPatch, ApplyingChangesOnlyWhatItCarries) {
  ScopedEnv fallback("QQ_BOT_APP_SECRET", "from-env");
  // Bots read the channel's default variable as start-up took it.
  (void)vintrel::capabilities::take_process_secrets();
  BotRecord bot = new_default(Channel::Qq);
  bot.credential_id = "app";
  bot.secret = "stored";
  bot.secret_env = "OTHER";
  bot.allowed_senders = {"u1"};
  bot.owner_code.clear();
  const BotRecord before = bot;

  apply_patch(bot, read_patch(parse("{}"), Channel::Qq).value());
  EXPECT_EQ(bot, before);

  apply_patch(bot, read_patch(parse(R"({"app_secret":"   ","app_secret_env":" ","app_id":" a2 ",
      "reply_granularity":"","workspace_scope":" specified","working_dirs":[" /w "]})"),
                              Channel::Qq)
                       .value());
  EXPECT_EQ(bot.secret, "");
  EXPECT_EQ(bot.secret_env, "");
  EXPECT_EQ(bot.credential_id, "a2");
  EXPECT_EQ(bot.reply_granularity, "");
  EXPECT_EQ(bot.workspace_scope, " specified");
  EXPECT_EQ(bot.working_dirs, std::vector<std::string>{" /w "});
  // The cleared secret now comes from the channel's default variable.
  const BotView view = view_of(bot, Channel::Qq, NoConnections());
  EXPECT_TRUE(view.has_secret);
  EXPECT_TRUE(view.secret_from_env);
  EXPECT_EQ(view.secret_env, "");
}

TEST(BotPatch, TheAllowListIsReplacedAndAnEmptyOneCanBeBoundAgain) {
  BotRecord bot = new_default(Channel::Telegram);
  ASSERT_TRUE(claim_owner(bot, bot.owner_code, "owner"));
  ASSERT_TRUE(bot.owner_code.empty());

  apply_patch(
      bot, read_patch(parse(R"({"allowed_senders":[" u2 ","u2","","owner"]})"), Channel::Telegram)
               .value());
  EXPECT_EQ(bot.allowed_senders, (std::vector<std::string>{"u2", "owner"}));
  EXPECT_TRUE(bot.owner_code.empty());

  apply_patch(bot, read_patch(parse(R"({"allowed_senders":[]})"), Channel::Telegram).value());
  EXPECT_TRUE(bot.allowed_senders.empty());
  EXPECT_EQ(bot.owner_code.size(), kOwnerCodeLength);
  EXPECT_EQ(to_json(view_of(bot, Channel::Telegram, NoConnections()))["owner_code"],
            bot.owner_code);
}

}  // namespace
}  // namespace kelvane::bot
