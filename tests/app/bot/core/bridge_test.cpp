// A bridge's chat commands and per-chat state over the real session database and the bot's real
// bots file; the agent side records the messages that reach it and starts nothing, since the
// turns themselves are the chat turn tests' part.
#include "app/bot/core/bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/bot/config/bot_record.h"
#include "app/bot/config/bot_store.h"
#include "app/bot/core/registry.h"
#include "app/bot/core/runtime.h"
#include "app/general_workspace/general_workspace.h"
#include "app/providers/providers.h"
#include "app/sorbel/sorbel_service.h"
#include "app/sorbel/sorbel_store.h"
#include "engine/toolkit/json.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/app/bot/core/stored_bot.h"
#include "tests/support/recording_emitter.h"

namespace kelvane::bot {
namespace {

namespace fs = std::filesystem;

// Records each message sent to an agent and refuses to start one.
class RecordingAgents final : public ChatAgents {
 public:
  bool desktop_busy(std::string_view, const ChatAgent*) const override { return false; }
  vintrel::Result<void, TurnRefusal> send(std::unique_ptr<ChatAgent>&, const AgentStart&,
                                          std::string text) override {
    sent.push_back(std::move(text));
    return vintrel::Err(TurnRefusal{.busy = false, .own_turn = false, .message = "no agent here"});
  }
  bool respond_approval(const ChatAgent&, std::string_view, std::string_view) override {
    return false;
  }
  std::vector<std::string> sent;
};

class BridgeTest : public agent_runtime::testing::RegistryTest {
 protected:
  BridgeTest() {
    bot_id_ = testing::store_allowed_bot(Channel::Qq, "u1");
    alpha_ = folder("alpha").string();
    beta_ = folder("beta").string();
  }

  BotRuntime runtime(std::vector<std::pair<std::string, std::string>> workspaces) const {
    return {.default_dir = workspaces.empty() ? std::string() : workspaces[0].first,
            .workspaces = std::move(workspaces),
            .reply_granularity = "standard",
            .channel_label = "QQ",
            .all_workspaces = false};
  }

  Bridge& bridge() {
    if (!bridge_) {
      bridge_ = std::make_unique<Bridge>(
          Channel::Qq, bot_id_,
          runtime({{alpha_, "alpha"}, {beta_, "beta"}, {beta_ + "2", "beta2"}}),
          BridgeServices{.sessions = registry().sessions(),
                         .agents = agents_,
                         .models = {},
                         .default_choice = {},
                         .session_updated = {},
                         .clock = {}});
      (void)say("hi");  // the greeting
    }
    return *bridge_;
  }

  std::string say(std::string_view text, std::string_view chat = "c1") {
    return bridge().on_message(chat, "u1", text, "", {});
  }

  std::shared_ptr<RecordingAgents> agents_ = std::make_shared<RecordingAgents>();
  std::unique_ptr<Bridge> bridge_;
  std::string bot_id_;
  std::string alpha_;
  std::string beta_;
};

TEST_F(BridgeTest, TheFirstMessageOfAChatIsOnlyGreeted) {
  bridge();
  const std::string greeting = bridge().on_message("c2", "u1", "/帮助", "", {});
  EXPECT_EQ(greeting,
            "QQ Bot 已激活。发送 /帮助 查看命令，或直接描述你要做的事。\n\n" + Bridge::help_text());
  EXPECT_EQ(bridge().on_message("c2", "u1", "/help", "", {}), Bridge::help_text());
  EXPECT_TRUE(agents_->sent.empty());
}

TEST_F(BridgeTest, OnlyExactCommandFormsAreCommands) {
  struct Case {
    std::string text;
    bool reaches_agent;
  };
  const Case cases[] = {
      {"/help", false},     {"  /状态  ", false}, {"/Help", true},     {"/cd", true},
      {"/session", true},   {"/ws alpha", true},  {"/models 1", true}, {"/pwd", false},
      {"/cd  beta", false}, {"/项目 1", false},   {"/unknown", true},  {"/cd\u3000beta", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    agents_->sent.clear();
    (void)say(c.text);
    EXPECT_EQ(!agents_->sent.empty(), c.reaches_agent);
  }
}

TEST_F(BridgeTest, AWorkspaceIsChosenByNumberPathOrLabel) {
  const std::string list = bridge().list_workspaces();
  struct Case {
    std::string argument;
    std::string reply;
  };
  const Case cases[] = {
      {"2", "已切换工作区：beta\n" + beta_ + "\n（下一条消息起新建会话）"},
      {"+01", "已切换工作区：alpha\n" + alpha_ + "\n（下一条消息起新建会话）"},
      {"0", "序号超出范围（1-3）。\n" + list},
      {"4", "序号超出范围（1-3）。\n" + list},
      {"-1", "未找到工作区「-1」。\n" + list},
      {alpha_, "已切换工作区：alpha\n" + alpha_ + "\n（下一条消息起新建会话）"},
      {"beta", "已切换工作区：beta\n" + beta_ + "\n（下一条消息起新建会话）"},
      {"bet", "「bet」匹配到多个工作区，请更精确或用序号。\n" + list},
      {"gamma", "未找到工作区「gamma」。\n" + list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(say("/cd " + c.argument), c.reply);
  }
  EXPECT_EQ(say("/pwd"), "当前工作区：beta\n" + beta_);
}

TEST_F(BridgeTest, SessionsAreListedNewestFirstAndChosenBeyondTheShownTwenty) {
  for (int i = 1; i <= 25; ++i) {
    seed({.id = "s" + std::to_string(i),
          .name = "任务 " + std::to_string(i),
          .working_dir = alpha_,
          .updated_at = 1'700'000'000'000 + i});
  }
  const std::string list = say("/会话");
  EXPECT_TRUE(
      list.starts_with("当前工作区会话（回复 /会话 <序号或名称> 切换）：\n1. 任务 25\n2. 任务 24"))
      << list;
  EXPECT_EQ(list.find("任务 5\n"), std::string::npos) << "more than twenty shown";
  EXPECT_TRUE(list.ends_with("\n（当前未选中任何会话，发消息后会自动新建会话）"));

  EXPECT_EQ(say("/session 25"), "已切换会话：任务 1（下一条消息起继续，历史已恢复）");
  EXPECT_EQ(bridge().entry("c1").session_id, "s1");
  EXPECT_EQ(say("/会话 务 2"),
            "「务 2」匹配到多个会话，请用序号。\n" + bridge().list_sessions("c1"));
  EXPECT_EQ(say("/会话 任务 2"), "已切换会话：任务 2（下一条消息起继续，历史已恢复）")
      << "an exact name wins over the names that contain it";
  EXPECT_EQ(say("/会话 任务 20"), "已切换会话：任务 20（下一条消息起继续，历史已恢复）");
  EXPECT_NE(bridge().list_sessions("c1").find("▶ 6. 任务 20"), std::string::npos);
  EXPECT_EQ(say("/状态"), "当前工作区：alpha\n" + alpha_ +
                              "\n当前会话：任务 20\n回复颗粒度：标准回复\n状态：空闲");
}

TEST_F(BridgeTest, AnOrdinaryMessageCreatesTheChatsSessionNamedAfterItsFirstLine) {
  EXPECT_EQ(say("一二三四五六七八九十一二三四五六七八九十一二三四五六\nmore"),
            "启动会话失败：no agent here");
  const std::optional<std::string> id = bridge().entry("c1").session_id;
  ASSERT_TRUE(id);
  auto meta = registry().sessions()->load(alpha_, *id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "一二三四五六七八九十一二三四五六七八九十一二三四");
  EXPECT_EQ(fs::path(meta->working_dir), fs::path(alpha_));
  EXPECT_EQ(say("/新建"), std::string(kNewSessionStarted));
  EXPECT_FALSE(bridge().entry("c1").session_id);
}

TEST_F(BridgeTest, ANewRuntimeResetsChatsInWorkspacesItNoLongerOffers) {
  (void)say("/cd beta");
  (void)say("/cd alpha", "c3");  // greeted only
  (void)say("/cd alpha", "c3");
  bridge().apply_runtime(runtime({{alpha_, "alpha"}}));
  EXPECT_EQ(say("/pwd"), std::string(kWorkspaceRevoked) + "\n\n当前工作区：alpha\n" + alpha_);
  EXPECT_EQ(say("/pwd"), "当前工作区：alpha\n" + alpha_) << "the notice is shown once";
  EXPECT_EQ(say("/pwd", "c3"), "当前工作区：alpha\n" + alpha_);
}

TEST_F(BridgeTest, AModelIsChosenForTheChatsSessionAndStored) {
  seed({.id = "s1", .name = "任务", .working_dir = alpha_, .model = "glm-5"});
  bridge_ = std::make_unique<Bridge>(Channel::Qq, bot_id_, runtime({{alpha_, "alpha"}}),
                                     BridgeServices{.sessions = registry().sessions(),
                                                    .agents = agents_,
                                                    .models =
                                                        [] {
                                                          return std::vector<ModelChoice>{
                                                              {"glm-5", "sorbel/free"},
                                                              {"glm-5", "mine"},
                                                              {"kimi-k2", "sorbel/pro/x"}};
                                                        },
                                                    .default_choice = {},
                                                    .session_updated = {},
                                                    .clock = {}});
  (void)say("hi");
  EXPECT_EQ(say("/模型 1"),
            "当前没有选中会话，先发一条消息开始会话、或用 /会话 切到一个会话，再切模型。");
  ASSERT_EQ(say("/会话 1"), "已切换会话：任务（下一条消息起继续，历史已恢复）");
  const std::string list = say("/models");
  EXPECT_EQ(list, "可用模型（回复 /模型 <序号或名称> 切换）：\n▶ 1. glm-5（免费档）\n▶ 2. "
                  "glm-5（自定义：mine）\n3. kimi-k2（订阅档）");
  struct Case {
    std::string argument;
    std::string reply;
  };
  const Case cases[] = {
      {"glm-5", "有多个名为「glm-5」的模型（档位不同），请用序号。\n" + list},
      {"0", "未找到模型「0」。\n" + list},
      {"k2", "已切换模型：kimi-k2（下一条消息起生效）"},
      {"2", "已切换模型：glm-5（下一条消息起生效）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(say("/model " + c.argument), c.reply);
  }
  auto stored = registry().sessions()->load(alpha_, "s1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->model, "glm-5");
  EXPECT_EQ(stored->provider, "mine");
}

// A chat that creates a session tells every window, under the one event name of all channels.
TEST_F(BridgeTest, ANewChatSessionIsAnnouncedToTheWindows) {
  auto windows = std::make_shared<kelvane::testing::RecordingEmitter>();
  bridge_ = std::make_unique<Bridge>(Channel::Qq, bot_id_, runtime({{alpha_, "alpha"}}),
                                     BridgeServices{.sessions = registry().sessions(),
                                                    .agents = agents_,
                                                    .models = {},
                                                    .default_choice = {},
                                                    .session_updated = session_updated_to(windows),
                                                    .clock = {}});
  (void)say("hi");
  (void)say("a task");
  const std::optional<std::string> id = bridge().entry("c1").session_id;
  ASSERT_TRUE(id);
  const auto emitted = windows->events();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].name, "wechat-session-updated");
  EXPECT_EQ(
      emitted[0].payload,
      (vintrel::json::Json{{"session_id", *id}, {"working_dir", *bridge().entry("c1").workspace}}));
}

TEST_F(BridgeTest, TheRegistryKeepsOneBridgePerBotAcrossRestarts) {
  BridgeRegistry bridges(BridgeServices{.sessions = registry().sessions(),
                                        .agents = agents_,
                                        .models = {},
                                        .default_choice = {},
                                        .session_updated = {},
                                        .clock = {}});
  bridges.update_runtime(Channel::Qq, bot_id_, runtime({{alpha_, "alpha"}}));
  EXPECT_FALSE(bridges.has_bridge(Channel::Qq, bot_id_)) << "an update made a bridge";

  std::shared_ptr<LockedBridge> first;
  std::shared_ptr<LockedBridge> second;
  {
    std::jthread a([&] { first = bridges.bridge_for(Channel::Qq, bot_id_, runtime({})); });
    std::jthread b([&] { second = bridges.bridge_for(Channel::Qq, bot_id_, runtime({})); });
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second) << "two workers starting at once got two bridges";

  BotRuntime changed = runtime({{beta_, "beta"}});
  changed.channel_label = "QQ 2";
  bridges.update_runtime(Channel::Qq, bot_id_, changed);
  EXPECT_EQ(first->bridge.runtime().channel_label, "QQ 2");
  EXPECT_EQ(bridges.bridge_for(Channel::Qq, bot_id_, changed), first);
  EXPECT_NE(bridges.bridge_for(Channel::Discord, bot_id_, changed), first);

  bridges.remove_bridge(Channel::Qq, bot_id_);
  EXPECT_FALSE(bridges.has_bridge(Channel::Qq, bot_id_));
  EXPECT_NE(bridges.bridge_for(Channel::Qq, bot_id_, changed), first);
}

TEST_F(BridgeTest, ABotsRecordGivesItsRuntime) {
  const std::string general = general_workspace::general_workspace_base()->string();
  struct Case {
    std::string name;
    Channel channel;
    std::string scope;
    std::vector<std::string> dirs;
    std::uint8_t domain;
    WorkspaceChoices workspaces;
    std::string default_dir;
    std::string label;
  };
  const Case cases[] = {
      {"specified",
       Channel::Qq,
       "specified",
       {alpha_, beta_},
       0,
       {{alpha_, "alpha"}, {beta_, "beta"}},
       alpha_,
       "QQ"},
      {"specified without folders", Channel::WeCom, "specified", {}, 0, {}, "", "企业微信"},
      {"all starts in its first folder",
       Channel::Feishu,
       "all",
       {beta_},
       0,
       {{general, std::string(kGeneralWorkspaceLabel)}},
       beta_,
       "飞书"},
      {"all without folders",
       Channel::Feishu,
       "all",
       {},
       1,
       {{general, std::string(kGeneralWorkspaceLabel)}},
       general,
       "Lark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotRecord bot = new_default(c.channel);
    bot.workspace_scope = c.scope;
    bot.working_dirs = c.dirs;
    bot.domain = c.domain;
    bot.reply_granularity = "full";
    const BotRuntime runtime = runtime_from(bot, c.channel, nullptr);
    EXPECT_EQ(runtime.workspaces, c.workspaces);
    EXPECT_EQ(runtime.default_dir, c.default_dir);
    EXPECT_EQ(runtime.channel_label, c.label);
    EXPECT_EQ(runtime.all_workspaces, c.scope != "specified");
    EXPECT_EQ(runtime.reply_granularity, "full");
  }
}

// The hosted slots as the slot store keeps them in the case's sorbel.json, beside the user's own
// providers in providers.json ("mine", and "off", which is disabled).
class ModelSourcesTest : public BridgeTest {
 protected:
  enum class Hosted { None, NoSlots, Stored };

  static sorbel::Binding slot(std::string key, std::vector<std::string> enabled,
                              std::vector<std::string> disabled = {}) {
    sorbel::Binding binding;
    binding.api_key = std::move(key);
    binding.enabled_models = std::move(enabled);
    binding.disabled_models = std::move(disabled);
    return binding;
  }

  // Every slot: free a (b disabled), the pro slot c, team d (e disabled).
  static sorbel::SorbelStore all_slots() {
    sorbel::SorbelStore slots;
    slots.free = slot("sk-free", {"a", "b"}, {"b"});
    slots.pros = {{.id = "p1", .label = "", .binding = slot("sk-pro", {"c"})}};
    slots.team.binding = slot("sk-team", {"d", "e"}, {"e"});
    return slots;
  }

  static void own_providers(std::string default_provider) {
    providers::ProvidersConfigDto config;
    providers::ProviderDto mine;
    mine.type = "openai";
    mine.base_url = "http://127.0.0.1:9/v1";
    mine.api_key = "sk-own-key";
    mine.models = {{"own-model"}};
    config.providers["mine"] = mine;
    providers::ProviderDto off = mine;
    off.disabled = true;
    off.models = {{"off-model"}};
    config.providers["off"] = off;
    config.default_provider = std::move(default_provider);
    ASSERT_TRUE(providers::save(config));
  }

  // The hosted service of `kind`; a stored one reads the sorbel.json the slot store wrote.
  static std::shared_ptr<sorbel::SorbelService> hosted(Hosted kind,
                                                       const sorbel::SorbelStore& slots) {
    if (kind == Hosted::None) return nullptr;
    if (kind == Hosted::NoSlots) return std::make_shared<sorbel::NoSorbelService>();
    {
      auto store = sorbel::SlotStore::open(sorbel::store_path());
      EXPECT_TRUE(store) << store.error();
      if (!store) return nullptr;
      auto saved = (*store)->change([&](sorbel::SorbelStore& stored) { stored = slots; });
      EXPECT_TRUE(saved) << saved.error();
    }
    auto service = sorbel::StoredSorbelService::open(sorbel::store_path());
    EXPECT_TRUE(service) << service.error();
    return service ? *service : nullptr;
  }
};

TEST_F(ModelSourcesTest, HostedSlotsAreOfferedBeforeTheOwnProviders) {
  own_providers("");
  struct Case {
    std::string name;
    Hosted kind;
    sorbel::SorbelStore slots;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"every slot",
       Hosted::Stored,
       all_slots(),
       {"sorbel/free a", "sorbel/pro c", "sorbel/team d", "mine own-model"}},
      {"slots without models", Hosted::Stored, {}, {"mine own-model"}},
      {"a service that keeps no slots", Hosted::NoSlots, {}, {"mine own-model"}},
      {"no hosted service", Hosted::None, {}, {"mine own-model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto service = hosted(c.kind, c.slots);
    std::vector<std::string> listed;
    for (const ModelChoice& choice : available_models(service.get())) {
      listed.push_back(choice.provider + " " + choice.model);
    }
    EXPECT_EQ(listed, c.listed);
  }
}

TEST_F(ModelSourcesTest, ANewSessionTakesTheOwnDefaultElseTheHostedOne) {
  sorbel::SorbelStore free_only;
  free_only.free = slot("sk-free", {"a"});
  sorbel::SorbelStore team_only;
  team_only.team.binding = slot("sk-team", {"d"});
  using Choice = std::pair<std::string, std::optional<std::string>>;
  const std::string fallback(kDefaultModel);
  struct Case {
    std::string name;
    Hosted kind;
    std::string default_provider;
    sorbel::SorbelStore slots;
    Choice choice;
  };
  const Case cases[] = {
      {"the own default provider", Hosted::Stored, "mine", all_slots(), {"own-model", "mine"}},
      {"an own default that does not resolve",
       Hosted::Stored,
       "ghost",
       free_only,
       {"a", "sorbel/free"}},
      {"a pro slot's model first", Hosted::Stored, " ", all_slots(), {"c", "sorbel/pro"}},
      {"the team slot serves the fallback model",
       Hosted::Stored,
       "",
       team_only,
       {fallback, "sorbel/team"}},
      {"a service that keeps no slots", Hosted::NoSlots, "", {}, {fallback, std::nullopt}},
      {"no hosted service", Hosted::None, "", {}, {fallback, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    own_providers(c.default_provider);
    const auto service = hosted(c.kind, c.slots);
    EXPECT_EQ(default_choice(service.get()), c.choice);
  }
}

// A chat's new session, in a project folder or the general workspace, is stored with the hosted
// default; the model command lists the slots beside the own providers and switches between them.
TEST_F(ModelSourcesTest, AChatSessionStartsOnTheHostedDefaultAndSwitchesSlots) {
  own_providers("");
  sorbel::SorbelStore slots;
  slots.free = slot("sk-free", {"a"});
  slots.pros = {{.id = "p1", .label = "", .binding = slot("sk-pro", {"c"})}};
  BridgeServices services{.sessions = registry().sessions(),
                          .agents = agents_,
                          .models = {},
                          .default_choice = {},
                          .session_updated = {},
                          .clock = {}};
  use_model_sources(services, hosted(Hosted::Stored, slots));
  const std::string general = general_workspace::general_workspace_base()->string();
  for (const std::string& folder : {alpha_, general}) {
    SCOPED_TRACE(folder);
    bridge_ = std::make_unique<Bridge>(Channel::Qq, bot_id_, runtime({{folder, "here"}}), services);
    (void)say("hi");
    EXPECT_EQ(say("a task"), "启动会话失败：no agent here");
    const std::optional<std::string> id = bridge().entry("c1").session_id;
    ASSERT_TRUE(id);
    const auto stored = [&] {
      return registry().sessions()->load(bridge().working_dir_of("c1"), *id);
    };
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->model, "c");
    EXPECT_EQ(stored()->provider, "sorbel/pro");
    EXPECT_EQ(say("/模型"), "可用模型（回复 /模型 <序号或名称> 切换）：\n1. a（免费档）\n▶ 2. "
                            "c（订阅档）\n3. own-model（自定义：mine）");
    EXPECT_EQ(say("/模型 1"), "已切换模型：a（下一条消息起生效）");
    EXPECT_EQ(stored()->model, "a");
    EXPECT_EQ(stored()->provider, "sorbel/free");
  }
}

TEST(PositionTest, OnlyPlainUnsignedNumbersArePositions) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"3", 3},
      {"+3", 3},
      {"003", 3},
      {"0", 0},
      {"+", std::nullopt},
      {"-3", std::nullopt},
      {"1 2", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"３", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_position(c.text), c.value);
  }
}

TEST(SourceLabelTest, HostedSlotsAndOwnProvidersAreNamed) {
  struct Case {
    std::string provider;
    std::string label;
  };
  const Case cases[] = {{"sorbel/free", "免费档"},
                        {"sorbel/team", "团队账户"},
                        {"sorbel/pro", "订阅档"},
                        {"sorbel/pro/x", "订阅档"},
                        {"sorbel/other", "自定义：sorbel/other"},
                        {"my-openai", "自定义：my-openai"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(source_label(c.provider), c.label);
  }
}

}  // namespace
}  // namespace kelvane::bot
