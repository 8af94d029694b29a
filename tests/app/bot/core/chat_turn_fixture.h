// The fixture of tests that run chat messages through a bot's bridge to real agent turns: a
// Telegram bot's record in its real bots file, the real session database, the desktop's own
// agent registry, and agents assembled as a desktop session is over a scripted model, running
// real bash in the case's HOME. The chats' waits for agent events run on `reply_clock_`, a manual
// clock that never moves unless the test moves it. The bodies are in chat_turn_fixture.cpp.
//
//   class MyTest : public ChatTurnFixture {};
//   TEST_F(MyTest, Answers) {
//     provider_->push(ScriptedReply::text("Done."));
//     auto bridge = bridges().bridge_for(Channel::Telegram, bot_id_, runtime());
//   }
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bot/core/chat_agents.h"
#include "app/bot/core/registry.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/watched_clock.h"

namespace kelvane::bot::testing {

class ChatTurnFixture : public agent_runtime::testing::RegistryTest {
 protected:
  // A project folder with one source file, and a fresh Telegram bot stored with nobody allowed.
  ChatTurnFixture();

  std::filesystem::path project() const { return home_.path() / "project"; }
  // The project as the bot's only workspace.
  BotRuntime runtime() const;
  // The bridges of the case's bots, made on first use.
  BridgeRegistry& bridges();
  // Chat agents assembled as desktop sessions are, over `provider_`.
  AgentFactory factory();

  std::shared_ptr<kelvane::testing::ScriptedProvider> provider_ =
      std::make_shared<kelvane::testing::ScriptedProvider>();
  // The clock of the chats' waits for agent events.
  kelvane::testing::WatchedClock reply_clock_;
  std::string bot_id_;
  std::string owner_code_;
  std::atomic<int> builds_{0};
  std::mutex mutex_;
  std::vector<std::string> updates_;  // "{session id} {folder}" of each session update
  std::unique_ptr<BridgeRegistry> bridges_;
};

}  // namespace kelvane::bot::testing
