// The fixture of tests that run chat messages through a bot's bridge to real agent turns: a bot's
// record of the case's channel (Telegram unless it names another) in its real bots file, the real
// session database, the desktop's own agent registry, and agents assembled as a desktop session is
// over a scripted model, running real bash in the case's HOME. The chats' waits for agent events
// run on `reply_clock_`, a manual clock that never moves unless the test moves it. The bodies are
// in chat_turn_fixture.cpp.
//
//   class MyTest : public ChatTurnFixture {};
//   class MyWecomTest : public ChatTurnFixture {
//     MyWecomTest() : ChatTurnFixture(Channel::WeCom) {}
//   };
//   TEST_F(MyTest, Answers) {
//     provider_->push(ScriptedReply::text("Done."));
//     auto bridge = bridges().bridge_for(Channel::Telegram, bot_id_, runtime());
//   }
#pragma once

#include <atomic>
#include <filesystem>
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

namespace kelvane::bot::testing {

class ChatTurnFixture : public agent_runtime::testing::RegistryTest {
 protected:
  // A project folder with one source file, and a fresh bot of `channel` stored with nobody
  // allowed.
  explicit ChatTurnFixture(Channel channel = Channel::Telegram);

  std::filesystem::path project() const { return home_.path() / "project"; }
  // The project as the bot's only workspace.
  BotRuntime runtime() const;
  // What the case's bridges are made with: the desktop's sessions and agents, over the scripted
  // model, with the chats' waits on `reply_clock_`.
  BridgeServices bridge_services();
  // The bridges of the case's bots, made on first use.
  BridgeRegistry& bridges();
  // Chat agents assembled as desktop sessions are, over `provider_`.
  AgentFactory factory();
  // The session of `chat` in the bot's bridge; none before its first turn.
  std::optional<std::string> chat_session(std::string_view chat);

  std::shared_ptr<kelvane::testing::ScriptedProvider> provider_ =
      std::make_shared<kelvane::testing::ScriptedProvider>();
  // The clock of the chats' waits for agent events.
  kelvane::testing::WatchedClock reply_clock_;
  std::string bot_id_;
  std::string owner_code_;
  Channel channel_kind_;
  std::string label_;  // the channel's name in the greeting
  std::atomic<int> builds_{0};
  std::mutex mutex_;
  std::vector<std::string> updates_;  // "{session id} {folder}" of each session update
  std::unique_ptr<BridgeRegistry> bridges_;
};

}  // namespace kelvane::bot::testing
