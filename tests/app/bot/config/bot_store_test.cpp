#include "app/bot/config/bot_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_home/settings_file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::bot {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::file_mode;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Every case gets its own home, so the store's files land in a temporary folder.
class BotStoreTest : public ::testing::Test {
 protected:
  stdfs::path data_dir() const { return home_.path() / ".config" / "kelvane"; }
  void write_data(std::string_view name, std::string_view text) const {
    (void)home_.write(".config/kelvane/" + std::string(name), text);
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
};

BotRecord named(Channel channel, std::string id, std::string name) {
  BotRecord bot = new_default(channel);
  bot.id = std::move(id);
  bot.name = std::move(name);
  return bot;
}

std::vector<std::string> names(const store::Bots& bots) {
  std::vector<std::string> out;
  for (const BotRecord& bot : bots) out.push_back(bot.name);
  return out;
}

TEST_F(BotStoreTest, EveryChannelKeepsItsOwnPrivateFile) {
  for (Channel channel : kAllChannels) {
    SCOPED_TRACE(channel_spec(channel).word);
    EXPECT_EQ(store::path(channel), data_dir() / std::string(channel_spec(channel).file_name));
    EXPECT_TRUE(store::load_all(channel).empty());
    EXPECT_FALSE(store::get(channel, "a"));

    BotRecord bot = named(channel, "a", "first");
    if (channel_spec(channel).has_auth) {
      bot.auth = Auth{"wx-token", "https://wx"};
    } else {
      bot.secret = "s3cret";
    }
    auto saved = store::upsert(channel, bot);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, store::Bots{bot});
    EXPECT_EQ(file_mode(store::path(channel)), 0600u);
    EXPECT_FALSE(read_file(store::path(channel)).ends_with('\n'));
    EXPECT_EQ(store::get(channel, "a"), bot);
  }
  // A channel's file holds only its own bots.
  EXPECT_EQ(store::load_all(Channel::Qq).size(), 1u);
}

TEST_F(BotStoreTest, SecretVariablesAreTheNamesEveryRecordGivesOnce) {
  EXPECT_TRUE(store::secret_variables().empty());
  BotRecord qq = named(Channel::Qq, "a", "A");
  qq.secret_env = " MY_QQ_SECRET ";
  BotRecord telegram = named(Channel::Telegram, "b", "B");
  telegram.secret_env = "MY_QQ_SECRET";
  BotRecord discord = named(Channel::Discord, "c", "C");
  discord.secret_env = "";
  ASSERT_TRUE(store::upsert(Channel::Qq, qq));
  ASSERT_TRUE(store::upsert(Channel::Telegram, telegram));
  ASSERT_TRUE(store::upsert(Channel::Discord, discord));
  ASSERT_TRUE(store::upsert(Channel::Telegram, named(Channel::Telegram, "d", "D")));
  EXPECT_EQ(store::secret_variables(),
            (std::vector<std::string>{"MY_QQ_SECRET",
                                      std::string(default_secret_env(Channel::Telegram))}));
}

TEST_F(BotStoreTest, UpsertReplacesInPlaceAndAppendsNewIds) {
  const Channel qq = Channel::Qq;
  ASSERT_TRUE(store::upsert(qq, named(qq, "a", "A")));
  ASSERT_TRUE(store::upsert(qq, named(qq, "b", "B")));
  auto changed = store::upsert(qq, named(qq, "a", "A2"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(names(*changed), (std::vector<std::string>{"A2", "B"}));
  // Ids are compared byte for byte.
  ASSERT_TRUE(store::upsert(qq, named(qq, "A", "upper")));
  ASSERT_TRUE(store::upsert(qq, named(qq, " a", "spaced")));
  EXPECT_EQ(names(store::load_all(qq)), (std::vector<std::string>{"A2", "B", "upper", "spaced"}));
}

TEST_F(BotStoreTest, ChangesMadeAtOnceAreAllKept) {
  constexpr int kWriters = 6;
  constexpr int kBotsEach = 4;
  const Channel feishu = Channel::Feishu;
  ASSERT_TRUE(store::upsert(feishu, named(feishu, "gone", "gone")));
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([w, feishu] {
        for (int b = 0; b < kBotsEach; ++b) {
          const std::string id = std::to_string(w) + "-" + std::to_string(b);
          EXPECT_TRUE(store::upsert(feishu, named(feishu, id, id)));
        }
        if (w == 0) {
          EXPECT_TRUE(store::remove(feishu, "gone"));
        }
      });
    }
  }
  const store::Bots bots = store::load_all(feishu);
  EXPECT_EQ(bots.size(), static_cast<std::size_t>(kWriters * kBotsEach));
  EXPECT_FALSE(store::get(feishu, "gone"));
}

// Each writer changes its own field of one bot, read and written back under the channel's lock.
TEST_F(BotStoreTest, ChangesOfOneBotMadeAtOnceAreAllKept) {
  constexpr int kRounds = 20;
  const Channel qq = Channel::Qq;
  ASSERT_TRUE(store::upsert(qq, named(qq, "b", "")));
  {
    std::vector<std::jthread> writers;
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(store::modify(qq, "b", [](BotRecord& bot) { bot.name += "n"; }));
      }
    });
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(store::modify(qq, "b", [](BotRecord& bot) { bot.secret += "s"; }));
      }
    });
  }
  const std::optional<BotRecord> bot = store::get(qq, "b");
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->name, std::string(kRounds, 'n'));
  EXPECT_EQ(bot->secret, std::string(kRounds, 's'));
  auto none = store::modify(qq, "missing", [](BotRecord& bot) { bot.name = "x"; });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(store::load_all(qq).size(), 1U);
}

TEST_F(BotStoreTest, TwoRecordsOfOneId) {
  const Channel discord = Channel::Discord;
  write_data("discord_bots.json", R"({"bots":[
    {"id":"x","name":"1","channel":"discord","enabled":true},
    {"id":"y","name":"2","channel":"discord","enabled":true},
    {"id":"x","name":"3","channel":"discord","enabled":true}]})");
  EXPECT_EQ(store::get(discord, "x")->name, "1");
  auto replaced = store::upsert(discord, named(discord, "x", "new"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(names(*replaced), (std::vector<std::string>{"new", "2", "3"}));
  auto removed = store::remove(discord, "x");
  ASSERT_TRUE(removed);
  EXPECT_EQ(names(*removed), std::vector<std::string>{"2"});
  EXPECT_EQ(names(store::load_all(discord)), std::vector<std::string>{"2"});
}

TEST_F(BotStoreTest, RemoveWritesTheFileEvenWhenNothingWasDropped) {
  auto removed = store::remove(Channel::Telegram, "nobody");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
  EXPECT_EQ(read_file(store::path(Channel::Telegram)), "{\n  \"bots\": []\n}");
}

TEST_F(BotStoreTest, AnUnusableFileReadsEmptyAndIsKeptAsideBeforeAWrite) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const std::vector<Case> cases{
      {"not JSON", "{\"bots\": ["},
      {"a record without enabled", R"({"bots":[{"id":"a","name":"n","channel":"wecom"}]})"},
      {"not UTF-8", "{\"bots\":[{\"id\":\"\xff\"}]}"},
  };
  const Channel wecom = Channel::WeCom;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_data("wecom_bots.json", c.text);
    stdfs::remove(settings_file::corrupt_path(store::path(wecom)));
    EXPECT_TRUE(store::load_all(wecom).empty());
    ASSERT_TRUE(store::upsert(wecom, named(wecom, "b", "B")));
    EXPECT_EQ(read_file(settings_file::corrupt_path(store::path(wecom))), c.text);
    EXPECT_EQ(names(store::load_all(wecom)), std::vector<std::string>{"B"});
  }
}

TEST_F(BotStoreTest, WriteFailuresNameTheirChannel) {
  struct Case {
    Channel channel;
    std::string_view prefix;
  };
  const std::vector<Case> cases{
      {Channel::Discord, "写 discord bots 配置失败："},
      {Channel::WeChat, "写 bots 配置失败："},
      {Channel::Feishu, "写 feishu bots 配置失败："},
      {Channel::DingTalk, "写 dingtalk bots 配置失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // A folder where the file should be cannot be replaced by a file.
    stdfs::create_directories(store::path(c.channel));
    auto saved = store::upsert(c.channel, new_default(c.channel));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(c.prefix)) << saved.error();
    EXPECT_GT(saved.error().size(), c.prefix.size());
  }
}

TEST_F(BotStoreTest, AFolderThatCannotBeMadeIsReported) {
  // The data folder's parent is a file, so no folder can be made below it.
  (void)home_.write(".config", "a file");
  auto saved = store::upsert(Channel::Qq, new_default(Channel::Qq));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("创建配置目录失败：")) << saved.error();
  EXPECT_FALSE(stdfs::exists(store::path(Channel::Qq)));
}

TEST_F(BotStoreTest, ANewBotIsNamedInTheInterfaceLanguageAndKeepsItsStoredName) {
  ASSERT_TRUE(store::upsert(Channel::Qq, new_default(Channel::Qq)));
  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  ASSERT_TRUE(store::upsert(Channel::Qq, new_default(Channel::Qq)));
  std::vector<std::string> names;
  for (const BotRecord& bot : store::load_all(Channel::Qq)) names.push_back(bot.name);
  EXPECT_EQ(names, (std::vector<std::string>{"新机器人", "New bot"}));
}

TEST_F(BotStoreTest, WechatMigratesTheEarlierLayoutWhenItHasNoList) {
  struct Case {
    std::string_view name;
    std::optional<std::string> list;
    std::optional<std::string> auth;
    std::optional<std::string> config;
    std::size_t bots;
    std::optional<Auth> expected_auth;
    std::vector<std::string> expected_dirs;
  };
  const std::vector<Case> cases{
      {"an empty list wins", R"({"bots":[]})", R"({"botToken":"t","baseUrl":"u"})", {}, 0, {}, {}},
      {"credentials and folder",
       {},
       R"({"botToken":" t","baseUrl":"u"})",
       R"({"working_dir":"/w"})",
       1,
       Auth{" t", "u"},
       {"/w"}},
      {"credentials without base",
       {},
       R"({"botToken":"t"})",
       R"({"working_dir":"/w"})",
       1,
       {},
       {"/w"}},
      {"blank token", {}, R"({"botToken":" ","baseUrl":"u"})", {}, 0, {}, {}},
      {"blank folder", {}, {}, R"({"working_dir":"  "})", 0, {}, {}},
      {"broken list", "{", R"({"botToken":"t","baseUrl":"u"})", {}, 1, Auth{"t", "u"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(data_dir());
    if (c.list) write_data("wechat_bots.json", *c.list);
    if (c.auth) write_data("wechat_bot.json", *c.auth);
    if (c.config) write_data("wechat_config.json", *c.config);
    const store::Bots bots = store::load_all(Channel::WeChat);
    ASSERT_EQ(bots.size(), c.bots);
    if (c.bots == 0) {
      EXPECT_EQ(stdfs::exists(store::path(Channel::WeChat)), c.list.has_value());
      continue;
    }
    EXPECT_EQ(bots[0].auth, c.expected_auth);
    EXPECT_EQ(bots[0].working_dirs, c.expected_dirs);
    EXPECT_EQ(bots[0].name, "新机器人");
    // Written once: later loads read the list and give the same bot.
    EXPECT_EQ(store::load_all(Channel::WeChat), bots);
    if (c.auth) {
      EXPECT_EQ(read_file(data_dir() / "wechat_bot.json"), *c.auth);
    }
  }
}

}  // namespace
}  // namespace kelvane::bot
