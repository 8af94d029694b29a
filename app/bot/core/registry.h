// The bridges of all chat bots, one per bot, kept while the bot's connection stops and starts so
// that its chats keep their sessions, agents and pending approvals.
//
// A bridge is keyed "{channel}:{bot id}" and used only under its own lock; the table's lock is
// held only to look up, insert or remove, never together with a bridge's lock.
//
// clang-format off
//   BridgeRegistry registry(services);
//   std::shared_ptr<LockedBridge> bridge = registry.bridge_for(Channel::Qq, bot.id, runtime);
//   registry.update_runtime(Channel::Qq, bot.id, new_runtime);   // no bridge yet: dropped
// clang-format on
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/bot/core/bridge.h"

namespace kelvane::bot {

// A bridge and the lock that whoever uses it holds, for a whole message.
struct LockedBridge {
  LockedBridge(Channel channel, std::string bot_id, BotRuntime runtime, BridgeServices services)
      : bridge(channel, std::move(bot_id), std::move(runtime), std::move(services)) {}

  std::mutex mutex;
  Bridge bridge;
};

class BridgeRegistry {
 public:
  explicit BridgeRegistry(BridgeServices services) : services_(std::move(services)) {}

  // "{channel word}:{id}".
  [[nodiscard]] static std::string key(Channel channel, std::string_view bot_id);

  // The bot's bridge, created with `runtime` when it has none; an existing one (also one another
  // caller inserted meanwhile) takes `runtime` under its lock.
  [[nodiscard]] std::shared_ptr<LockedBridge> bridge_for(Channel channel, std::string_view bot_id,
                                                         BotRuntime runtime);
  // Applies `runtime` to the bot's bridge under its lock; without a bridge nothing happens.
  void update_runtime(Channel channel, std::string_view bot_id, BotRuntime runtime);
  // Forgets the bot's bridge and retires it: a holder's message in hand ends unanswered, and its
  // chats' agents end with the holder's last use of it.
  void remove_bridge(Channel channel, std::string_view bot_id);
  [[nodiscard]] bool has_bridge(Channel channel, std::string_view bot_id) const;

 private:
  [[nodiscard]] std::shared_ptr<LockedBridge> find(const std::string& key) const;

  BridgeServices services_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LockedBridge>, std::less<>> table_;
};

}  // namespace kelvane::bot
