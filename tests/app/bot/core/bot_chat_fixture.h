// The fixture of tests that run chat messages through a bot's bridge to real agent turns: the
// bot's record in its real bots file, the real session database, the desktop's own agent
// registry, and agents assembled as a desktop session is over a scripted model in the case's
// own HOME. The chats' waits for agent events run on `reply_clock_`, which the test moves.
//
//   class MyTest : public BotChatTest {
//    protected:
//     MyTest() : BotChatTest(Channel::WeCom) {}
//   };
//   provider_->push(ScriptedReply::text("done"));
//   auto bridge = bridges().bridge_for(Channel::WeCom, bot_id_, runtime());
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bot/config/bot_channel.h"
#include "app/bot/core/chat_agents.h"
#include "app/bot/core/registry.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/watched_clock.h"

namespace kelvane::bot {

class BotChatTest : public agent_runtime::testing::RegistryTest {
 protected:
  // A stored bot of `channel` with a project folder holding "src/main.c".
  explicit BotChatTest(Channel channel);

  std::filesystem::path project() const { return home_.path() / "project"; }
  // The project as the bot's only workspace, standard replies.
  BotRuntime runtime() const;
  BridgeRegistry& bridges();
  std::optional<std::string> chat_session(std::string_view chat);
  // Chat agents assembled as desktop sessions are, over the scripted model.
  AgentFactory factory();

  Channel channel_kind_;
  std::shared_ptr<kelvane::testing::ScriptedProvider> provider_ =
      std::make_shared<kelvane::testing::ScriptedProvider>();
  // The clock of the chats' waits for agent events.
  kelvane::testing::WatchedClock reply_clock_;
  std::string bot_id_;
  std::string owner_code_;
  std::string label_;  // the channel's name in the greeting
  std::atomic<int> builds_{0};
  std::mutex mutex_;
  std::vector<std::string> updates_;
  std::unique_ptr<BridgeRegistry> bridges_;
};

}  // namespace kelvane::bot
