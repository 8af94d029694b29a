/*
 * Checks bot records from the text of a bots file to their use in deciding who may talk to a bot
 * and with which secret. Text goes through parse_bots_file into records and back through
 * bots_file_text; both are told the channel, which decides the credential keys. The later tests
 * start from new_default and change that record in place, so the order of calls inside a case
 * matters: claiming an owner spends the code that the next claim is tried with. The secret tests
 * also share the process environment, which is why their variables have names of their own.
 */
#include "app/bot/config/bot_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/capabilities/process_secrets.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "tests/app/bot/config/json_keys.h"
#include "tests/support/scoped_env.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ScopedEnv;

// Takes the members as raw text rather than a Json value, so that a case can leave out, repeat or
// mistype a key; a repeated key could not be expressed in a Json object.
std::string one_bot(std::string_view members) {
  return "{\"bots\":[{" + std::string(members) + "}]}";
}

// Has no outer braces and no trailing comma, so cases append further members starting with a
// comma. The channel is "x", which no channel uses as its word: the parser goes by its Channel
// argument and does not compare the two.
constexpr std::string_view kMinimal = R"("id":"b1","name":"n","channel":"x","enabled":true)";

TEST(BotRecordFile, AMinimalRecordTakesItsDefaultsAndIsWrittenBackWithEveryKey) {
  // The keys are compared as an ordered list: these first, then the channel's own, then the tail.
  const std::vector<std::string> common{
      "id", "name", "channel", "enabled", "reply_granularity", "workspace_scope", "working_dirs"};
  const std::vector<std::string> tail{"allowed_senders", "owner_code"};
  struct Case {
    Channel channel;
    // The file's names for the credential fields differ by channel: credential_id is stored as
    // app_id for Feishu, for example. Discord and Telegram have a token and no id, only Feishu has
    // a domain, and WeChat has auth in place of all of them.
    std::vector<std::string> own_keys;
    std::string default_env;
  };
  const std::vector<Case> cases{
      {Channel::DingTalk, {"app_key", "app_secret", "app_secret_env"}, "DINGTALK_APP_SECRET"},
      {Channel::Discord, {"token", "token_env"}, "DISCORD_BOT_TOKEN"},
      {Channel::Feishu,
       {"app_id", "app_secret", "app_secret_env", "domain"},
       "FEISHU_BOT_APP_SECRET"},
      {Channel::Qq, {"app_id", "app_secret", "app_secret_env"}, "QQ_BOT_APP_SECRET"},
      {Channel::Telegram, {"token", "token_env"}, "TELEGRAM_BOT_TOKEN"},
      {Channel::WeChat, {"auth"}, ""},
      {Channel::WeCom, {"bot_id", "secret", "secret_env"}, "WECOM_BOT_SECRET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(channel_spec(c.channel).word);
    auto bots = parse_bots_file(one_bot(kMinimal), c.channel);
    ASSERT_TRUE(bots) << bots.error();
    ASSERT_EQ(bots->size(), 1u);
    const BotRecord& bot = bots->front();
    EXPECT_EQ(bot.reply_granularity, "standard");
    EXPECT_EQ(bot.workspace_scope, "all");
    EXPECT_TRUE(bot.working_dirs.empty());
    EXPECT_EQ(bot.credential_id, "");
    EXPECT_EQ(bot.secret, "");
    // A record that names no variable gets its channel's default name, not a blank one.
    EXPECT_EQ(bot.secret_env, c.default_env);
    EXPECT_EQ(bot.domain, 0);
    EXPECT_FALSE(bot.auth.has_value());
    EXPECT_TRUE(bot.allowed_senders.empty());

    // The strict parser reads the output here, so the writer must produce plain JSON as well as
    // something parse_bots_file accepts.
    const auto written = vintrel::json::parse_strict(bots_file_text(*bots, c.channel));
    ASSERT_TRUE(written);
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), c.own_keys.begin(), c.own_keys.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(keys_of((*written)["bots"][0]), expected);
    // An unbound WeChat record writes auth as null instead of dropping the key, and the reader
    // takes null as unbound.
    if (channel_spec(c.channel).has_auth) {
      EXPECT_TRUE((*written)["bots"][0]["auth"].is_null());
    }
    // Every default is now spelled out in the text, and reading it must give the same records as
    // reading the short form did.
    EXPECT_EQ(parse_bots_file(bots_file_text(*bots, c.channel), c.channel).value(), *bots);
  }
}

// One broken record fails the whole file. In the first case the second record is valid, yet the
// result is an error and not a list of one.
TEST(BotRecordFile, RefusesTheWholeFileAtTheFirstBrokenRule) {
  struct Case {
    std::string_view name;
    Channel channel;
    std::string text;
    std::string error;  // a part of the error text
  };
  const std::string second = R"({"id":"b2","name":"m","channel":"x","enabled":false})";
  // A null is not the same as a missing key: reply_granularity and token may be left out but not
  // be null. A domain has to be an integer that fits an unsigned byte, so 256 and -1 are refused,
  // and so is 1.0 although its value is whole. Repeated keys are refused at the top level and
  // inside a record, instead of the last one winning. JSON extensions such as comments and
  // trailing commas are errors too, as is a leading byte-order mark.
  const std::vector<Case> cases{
      {"no enabled", Channel::Qq,
       R"({"bots":[{"id":"b","name":"n","channel":"x"},)" + second + "]}",
       "missing field `enabled`"},
      {"no channel", Channel::Discord, one_bot(R"("id":"b","name":"n","enabled":true)"),
       "missing field `channel`"},
      {"no id", Channel::WeCom, one_bot(R"("name":"n","channel":"x","enabled":true)"),
       "missing field `id`"},
      {"null granularity", Channel::Telegram,
       one_bot(std::string(kMinimal) + R"(,"reply_granularity":null)"), "reply_granularity"},
      {"enabled as text", Channel::DingTalk,
       one_bot(R"("id":"b","name":"n","channel":"x","enabled":"true")"), "enabled"},
      {"second id", Channel::Qq, one_bot(std::string(kMinimal) + R"(,"id":"b2")"),
       "duplicate field `id`"},
      {"second bots", Channel::Qq, R"({"bots":[],"bots":[]})", "duplicate field `bots`"},
      {"folders as one text", Channel::Feishu,
       one_bot(std::string(kMinimal) + R"(,"working_dirs":"/tmp")"), "working_dirs"},
      {"folder that is null", Channel::Feishu,
       one_bot(std::string(kMinimal) + R"(,"working_dirs":["/a",null])"), "working_dirs"},
      {"domain 256", Channel::Feishu, one_bot(std::string(kMinimal) + R"(,"domain":256)"),
       "domain"},
      {"domain -1", Channel::Feishu, one_bot(std::string(kMinimal) + R"(,"domain":-1)"), "domain"},
      {"domain 1.0", Channel::Feishu, one_bot(std::string(kMinimal) + R"(,"domain":1.0)"),
       "domain"},
      {"domain as text", Channel::Feishu, one_bot(std::string(kMinimal) + R"(,"domain":"1")"),
       "domain"},
      {"empty auth", Channel::WeChat, one_bot(std::string(kMinimal) + R"(,"auth":{})"),
       "missing field `botToken`"},
      {"auth without base", Channel::WeChat,
       one_bot(std::string(kMinimal) + R"(,"auth":{"botToken":"t"})"), "missing field `baseUrl`"},
      {"null token", Channel::Discord, one_bot(std::string(kMinimal) + R"(,"token":null)"),
       "token"},
      {"byte-order mark", Channel::Qq, "\xEF\xBB\xBF{}", "byte-order mark"},
      {"top-level array", Channel::Qq, "[]", "object"},
      {"bots as object", Channel::Qq, R"({"bots":{}})", "bots"},
      {"record as text", Channel::Qq, R"({"bots":["b"]})", "bots[0]"},
      {"trailing comma", Channel::Qq, R"({"bots":[],})", ""},
      {"comment", Channel::Qq, "{/* c */\"bots\":[]}", ""},
      {"text after the object", Channel::Qq, R"({"bots":[]} x)", ""},
      {"allow-list as text", Channel::Qq,
       one_bot(std::string(kMinimal) + R"(,"allowed_senders":"u1")"), "allowed_senders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bots = parse_bots_file(c.text, c.channel);
    ASSERT_FALSE(bots);
    // Only a part of the message is compared, so its wording around the field name can change
    // without touching the cases.
    EXPECT_NE(bots.error().find(c.error), std::string::npos) << bots.error();
  }
}

TEST(BotRecordFile, ReadsWhatTheRulesAllow) {
  struct Case {
    std::string_view name;
    Channel channel;
    std::string text;
    std::size_t count;
    // Left empty where the number of records says enough.
    std::function<void(const std::vector<BotRecord>&)> check;
  };
  // Unknown keys are skipped at the top level and in a record, and key names are case-sensitive,
  // so "Token" is just another unknown key and does not set the secret. Two records with the same
  // id are both kept: the parser does not enforce unique ids, so code that looks a bot up by id
  // cannot count on them.
  const std::vector<Case> cases{
      {"empty object", Channel::Qq, " { } ", 0, {}},
      {"empty list", Channel::Qq, "{\"bots\" : [ ]}\n", 0, {}},
      {"unknown keys at every level",
       Channel::Discord,
       R"({"x":{"y":[1,null]},"bots":[{"id":"b","name":"n","channel":"x","enabled":true,"z":1,"w":{}}]})",
       1,
       {}},
      {"key in other letter case", Channel::Discord,
       one_bot(std::string(kMinimal) + R"(,"Token":"T")"), 1,
       [](const auto& bots) {
         EXPECT_EQ(bots[0].secret, "");
       }},
      {"domain 2 is Feishu", Channel::Feishu, one_bot(std::string(kMinimal) + R"(,"domain":2)"), 1,
       [](const auto& bots) {
         // The number is kept as read, not folded into another value, so writing the file back
         // does not change it.
         EXPECT_EQ(bots[0].domain, 2);
       }},
      {"null auth", Channel::WeChat, one_bot(std::string(kMinimal) + R"(,"auth":null)"), 1,
       [](const auto& bots) {
         EXPECT_FALSE(bots[0].auth);
       }},
      {"bound", Channel::WeChat,
       one_bot(std::string(kMinimal) + R"(,"auth":{"baseUrl":"https://h","botToken":"t"})"), 1,
       [](const auto& bots) {
         // Auth lists the token first and the base URL second, the reverse of their order in this
         // text.
         EXPECT_EQ(bots[0].auth, (Auth{"t", "https://h"}));
       }},
      {"same id twice",
       Channel::Qq,
       R"({"bots":[{"id":"b","name":"1","channel":"q","enabled":true},{"id":"b","name":"2","channel":"q","enabled":true}]})",
       2,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bots = parse_bots_file(c.text, c.channel);
    ASSERT_TRUE(bots) << bots.error();
    EXPECT_EQ(bots->size(), c.count);
    // Calling an empty std::function throws, so cases without a check are skipped here.
    if (c.check) c.check(*bots);
  }
}

TEST(BotRecordFile, WritesTheFixedLayout) {
  // An empty list stays on one line, and the text ends at the brace without a newline.
  EXPECT_EQ(bots_file_text({}, Channel::Qq), "{\n  \"bots\": []\n}");

  // Built directly and not with new_default, whose random id and owner code could not be compared
  // with fixed text. The granularity and scope are not set here, so "standard" and "all" in the
  // output are the struct's own defaults.
  BotRecord bot;
  bot.id = "b1";
  // The line break and the quotes must come out escaped, while the Chinese characters are written
  // as they are. The expected text is a raw literal, so its \n is a backslash and an n.
  bot.name = "客服\n\"一号\"";
  bot.channel = "feishu";
  bot.enabled = false;
  bot.working_dirs = {"/w"};
  bot.credential_id = "cli_1";
  bot.secret = "s";
  bot.secret_env = "FEISHU_BOT_APP_SECRET";
  bot.domain = 1;
  bot.allowed_senders = {"ou_1"};
  EXPECT_EQ(bots_file_text({bot}, Channel::Feishu), R"({
  "bots": [
    {
      "id": "b1",
      "name": "客服\n\"一号\"",
      "channel": "feishu",
      "enabled": false,
      "reply_granularity": "standard",
      "workspace_scope": "all",
      "working_dirs": [
        "/w"
      ],
      "app_id": "cli_1",
      "app_secret": "s",
      "app_secret_env": "FEISHU_BOT_APP_SECRET",
      "domain": 1,
      "allowed_senders": [
        "ou_1"
      ],
      "owner_code": ""
    }
  ]
})");
}

TEST(BotRecordDefaults, NewRecordsHaveFreshIdsAndAnOwnerCode) {
  for (Channel channel : kAllChannels) {
    SCOPED_TRACE(channel_spec(channel).word);
    const BotRecord a = new_default(channel);
    const BotRecord b = new_default(channel);
    EXPECT_NE(a.id, b.id);
    ASSERT_EQ(a.id.size(), 36u);
    // Dashes sit at 8, 13, 18 and 23, giving groups of 8, 4, 4, 4 and 12; the other positions must
    // be hexadecimal digits in lower case.
    for (std::size_t i = 0; i < a.id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_TRUE(dash ? a.id[i] == '-' : std::isxdigit(a.id[i]) && !std::isupper(a.id[i]));
    }
    EXPECT_EQ(a.id[14], '4');
    EXPECT_EQ(a.name, "新机器人");
    EXPECT_EQ(a.channel, channel_spec(channel).word);
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.secret_env, channel_spec(channel).default_env);
    EXPECT_TRUE(a.allowed_senders.empty());
    ASSERT_EQ(a.owner_code.size(), kOwnerCodeLength);
    // npos means that no character lies outside the alphabet.
    EXPECT_EQ(a.owner_code.find_first_not_of(kOwnerCodeAlphabet), std::string::npos);
    EXPECT_NE(a.owner_code, b.owner_code);
  }
}

TEST(BotRecordSecret, StoredSecretFirstThenTheNamedVariable) {
  struct Case {
    std::string_view name;
    Channel channel;
    std::string credential_id;
    std::string secret;
    std::string secret_env;
    // nullopt leaves the variable unset, which differs from a variable holding only spaces, though
    // both end without a secret.
    std::optional<std::string> variable;  // value of the variable the case names
    std::optional<std::string> default_variable;
    std::optional<std::string> resolved;
    // Stricter than having a secret: the Qq case with a blank id resolves to "s" and is still not
    // configured. Discord and Telegram have no id, so for them the secret alone is enough.
    bool configured;
  };
  // A stored secret wins and is trimmed: "  s1 " gives s1 even though the variable holds "env". If
  // it is blank, the variable is read, and its value is passed on untrimmed, so " v " keeps its
  // spaces. The variable's name is trimmed, and a blank name means the channel's default variable.
  // A value of only spaces or one that is not valid UTF-8 counts as no secret.
  const std::vector<Case> cases{
      {"stored, trimmed",
       Channel::Qq,
       "app",
       "  s1 ",
       "KELVANE_TEST_BOT_SECRET",
       "env",
       {},
       "s1",
       true},
      {"from the named variable, untrimmed",
       Channel::WeCom,
       "bot",
       " ",
       "KELVANE_TEST_BOT_SECRET",
       " v ",
       {},
       " v ",
       true},
      {"variable of spaces",
       Channel::DingTalk,
       "key",
       "",
       "KELVANE_TEST_BOT_SECRET",
       "   ",
       {},
       std::nullopt,
       false},
      {"variable unset",
       Channel::Feishu,
       "app",
       "",
       "KELVANE_TEST_BOT_SECRET",
       std::nullopt,
       {},
       std::nullopt,
       false},
      {"name with spaces",
       Channel::Qq,
       "app",
       "",
       "  KELVANE_TEST_BOT_SECRET ",
       "v",
       {},
       "v",
       true},
      {"blank name reads the default", Channel::Qq, "app", "", " ", std::nullopt, "d", "d", true},
      {"blank id", Channel::Qq, " ", "s", "", std::nullopt, {}, "s", false},
      {"token needs no id", Channel::Discord, "", "t", "", std::nullopt, {}, "t", true},
      {"telegram from the default", Channel::Telegram, "", "", "", std::nullopt, "tg", "tg", true},
      {"not valid UTF-8",
       Channel::Qq,
       "app",
       "",
       "KELVANE_TEST_BOT_SECRET",
       "\xff",
       {},
       std::nullopt,
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start-up takes a variable for good, so every case names its own.
    const std::string variable = "KELVANE_TEST_BOT_SECRET_" + std::to_string(index++);
    ScopedEnv named(variable.c_str(), c.variable);
    const std::string default_name = default_secret_env(c.channel);
    ScopedEnv fallback(default_name.c_str(), c.default_variable);
    BotRecord bot = new_default(c.channel);
    bot.credential_id = c.credential_id;
    bot.secret = c.secret;
    bot.secret_env = c.secret_env;
    // Swaps in the case's own variable name but keeps the spaces around it: the fifth case becomes
    // "  KELVANE_TEST_BOT_SECRET_4 ". A blank name contains nothing to replace and stays blank, so
    // it still leads to the default.
    vintrel::text::replace_all(bot.secret_env, "KELVANE_TEST_BOT_SECRET", variable);
    (void)vintrel::capabilities::take_process_secrets(std::vector<std::string>{variable});
    // Both variables are gone from the environment before the secret is resolved, the default one
    // without having been listed in the call. The results below therefore come from the values
    // that were taken, not from a fresh getenv.
    EXPECT_EQ(std::getenv(variable.c_str()), nullptr);
    EXPECT_EQ(std::getenv(default_name.c_str()), nullptr);
    EXPECT_EQ(resolve_secret(bot, c.channel), c.resolved);
    EXPECT_EQ(configured(bot, c.channel), c.configured);
  }
}

// Start-up takes the variables of the records it finds; a record made since names one it did not.
TEST(BotRecordSecret, ARecordMadeSinceStartUpReadsTheVariableItNames) {
  // Nothing takes this variable first, so resolve_secret has to find it in the live environment.
  ScopedEnv named("KELVANE_TEST_BOT_SECRET_MADE_LATER", "later-secret");
  BotRecord bot = new_default(Channel::Telegram);
  bot.secret_env = "KELVANE_TEST_BOT_SECRET_MADE_LATER";
  EXPECT_EQ(resolve_secret(bot, Channel::Telegram), "later-secret");
  // A variable the process runs on is never a record's secret.
  bot.secret_env = "HOME";
  EXPECT_EQ(resolve_secret(bot, Channel::Telegram), std::nullopt);
}

TEST(BotRecordAllowList, TheOwnerCodeBindsOneSenderOnce) {
  struct Case {
    std::string_view name;
    std::string code;
    std::string message;
    std::string sender;
    bool bound;
    bool second_binds;  // the same message from another sender afterwards
  };
  // The message is trimmed and compared without regard to case, but it has to be the whole code:
  // seven of its eight characters, or the code within a longer text, bind nobody. A blank sender
  // is refused even with the right code.
  const std::vector<Case> cases{
      {"the code", "K7PQ2MXA", " K7PQ2MXA\n", "u1", true, false},
      {"typed in lower case", "K7PQ2MXA", "k7pq2mxa", "u1", true, false},
      {"another text", "K7PQ2MXA", "hello", "u1", false, false},
      {"part of the code", "K7PQ2MXA", "K7PQ2MX", "u1", false, false},
      {"the code inside a text", "K7PQ2MXA", "code K7PQ2MXA", "u1", false, false},
      {"no code pending", "", "", "u1", false, false},
      {"blank sender", "K7PQ2MXA", "K7PQ2MXA", " ", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotRecord bot = new_default(Channel::Telegram);
    bot.owner_code = c.code;
    EXPECT_EQ(claim_owner(bot, c.message, c.sender), c.bound);
    EXPECT_EQ(sender_allowed(bot, c.sender), c.bound);
    // Binding clears the code, while a failed attempt leaves it pending.
    EXPECT_EQ(bot.owner_code.empty(), c.bound || c.code.empty());
    // Runs on the same record as the first claim. Once u1 is bound, the code is spent and u2 gets
    // nowhere with it; after the blank sender's failed try it is still there, so u2 binds.
    EXPECT_EQ(claim_owner(bot, c.message, "u2"), c.second_binds);
    EXPECT_EQ(sender_allowed(bot, "u2"), c.second_binds);
  }
}

TEST(BotRecordAllowList, NobodyIsAllowedUntilBound) {
  BotRecord bot = new_default(Channel::Qq);
  EXPECT_FALSE(sender_allowed(bot, "u1"));
  EXPECT_FALSE(sender_allowed(bot, ""));
  allow_sender(bot, "u1");
  // Adding a sender again leaves one entry, and a blank sender is not added at all.
  allow_sender(bot, "u1");
  allow_sender(bot, "  ");
  EXPECT_EQ(bot.allowed_senders, std::vector<std::string>{"u1"});
  EXPECT_TRUE(sender_allowed(bot, "u1"));
  // Sender ids are compared exactly, unlike the owner code, where case does not matter.
  EXPECT_FALSE(sender_allowed(bot, "U1"));
}

TEST(BotRecordLegacy, ReadsTheEarlierWechatFiles) {
  // Both keys are required and unknown ones are skipped, as in a bots file.
  EXPECT_EQ(parse_legacy_auth(R"({"botToken":"t","baseUrl":"u","x":1})").value(), (Auth{"t", "u"}));
  EXPECT_FALSE(parse_legacy_auth(R"({"botToken":"t"})"));
  EXPECT_EQ(parse_legacy_working_dir(R"({"working_dir":"/w"})").value(), "/w");
  // There are three outcomes: a path, success with no path when the key is null or missing, and an
  // error when the value has the wrong type. Callers have to tell the last two apart.
  EXPECT_EQ(parse_legacy_working_dir(R"({"working_dir":null})").value(), std::nullopt);
  EXPECT_EQ(parse_legacy_working_dir("{}").value(), std::nullopt);
  EXPECT_FALSE(parse_legacy_working_dir(R"({"working_dir":3})"));
}

}  // namespace
}  // namespace kelvane::bot
