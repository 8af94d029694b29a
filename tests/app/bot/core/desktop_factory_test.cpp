// A chat turn on an agent built the way the desktop builds its sessions' agents: run preparation
// from the stored session's settings, the user's own provider in providers.json, and a loopback
// OpenAI-compatible service that speaks the real streaming wire format.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/bot/config/bot_record.h"
#include "app/bot/config/bot_store.h"
#include "app/bot/core/bridge.h"
#include "app/bot/core/runtime.h"
#include "app/providers/providers.h"
#include "tests/app/agent_runtime/session_start_fixture.h"
#include "tests/app/bot/core/stored_bot.h"

namespace kelvane::bot {
namespace {

class DesktopFactoryTest : public agent_runtime::testing::SessionStartTest {
 protected:
  DesktopFactoryTest() { bot_id_ = testing::store_allowed_bot(Channel::DingTalk, "u1"); }

  std::string bot_id_;
};

TEST_F(DesktopFactoryTest, AChatTurnRunsOnTheSessionsOwnProvider) {
  Bridge bridge(Channel::DingTalk, bot_id_,
                BotRuntime{.default_dir = project_.string(),
                           .workspaces = {{project_.string(), "project"}},
                           .reply_granularity = "standard",
                           .channel_label = "钉钉",
                           .all_workspaces = false},
                BridgeServices{.sessions = sessions_,
                               .agents = std::make_shared<RegistryChatAgents>(
                                   registry_, desktop_agent_factory(registry_, services_, prep_)),
                               .models = {},
                               .default_choice = {},
                               .session_updated = {},
                               .clock = std::shared_ptr<const vintrel::Clock>(
                                   &clock_, [](const vintrel::Clock*) {})});
  const auto say = [&](std::string_view text) {
    return bridge.on_message("c1", "u1", text, "", {});
  };
  (void)say("hi");
  ASSERT_EQ(say("/会话 1"), "已切换会话：demo（下一条消息起继续，历史已恢复）");
  server_.push(agent_runtime::testing::says("Hello from your own model."));
  EXPECT_EQ(say("hello"), "Hello from your own model.");
  EXPECT_FALSE(registry_.is_session_busy("s1"));
  // The window hears that the session runs, and nothing of the chat's turn itself.
  EXPECT_EQ(sink_->names(), std::vector<std::string>{"agent-started"});
}

// The chats' model choices and a new session's default come from providers.json.
TEST_F(DesktopFactoryTest, OwnProvidersGiveTheModelChoicesAndTheDefault) {
  EXPECT_EQ(own_default_choice(), (std::pair<std::string, std::optional<std::string>>{
                                      std::string(kDefaultModel), std::nullopt}));
  providers::ProvidersConfigDto config = providers::load();
  providers::ProviderDto off = config.providers.at("mine");
  off.disabled = true;
  config.providers["off"] = off;
  providers::ProviderDto second = config.providers.at("mine");
  second.models = {{"model-a"}, {"model-b"}};
  config.providers["second"] = second;
  config.default_provider = "second";
  ASSERT_TRUE(providers::save(config));

  const std::vector<ModelChoice> choices = own_provider_models();
  std::vector<std::string> listed;
  for (const ModelChoice& choice : choices) listed.push_back(choice.provider + "/" + choice.model);
  EXPECT_EQ(listed,
            (std::vector<std::string>{"mine/own-model", "second/model-a", "second/model-b"}));
  EXPECT_EQ(own_default_choice(),
            (std::pair<std::string, std::optional<std::string>>{"model-a", "second"}));
}

}  // namespace
}  // namespace kelvane::bot
