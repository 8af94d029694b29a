#include "app/bot/core/registry.h"

namespace kelvane::bot {

std::string BridgeRegistry::key(Channel channel, std::string_view bot_id) {
  return std::string(channel_spec(channel).word) + ":" + std::string(bot_id);
}

std::shared_ptr<LockedBridge> BridgeRegistry::find(const std::string& k) const {
  std::lock_guard lock(mutex_);
  const auto it = table_.find(k);
  return it == table_.end() ? nullptr : it->second;
}

std::shared_ptr<LockedBridge> BridgeRegistry::bridge_for(Channel channel, std::string_view bot_id,
                                                         BotRuntime runtime) {
  const std::string k = key(channel, bot_id);
  std::shared_ptr<LockedBridge> held = find(k);
  if (held == nullptr) {
    auto fresh = std::make_shared<LockedBridge>(channel, std::string(bot_id), runtime, services_);
    {
      std::lock_guard lock(mutex_);
      held = table_.try_emplace(k, fresh).first->second;
    }
    if (held == fresh) return held;
  }
  std::lock_guard lock(held->mutex);
  held->bridge.apply_runtime(std::move(runtime));
  return held;
}

void BridgeRegistry::update_runtime(Channel channel, std::string_view bot_id, BotRuntime runtime) {
  const std::shared_ptr<LockedBridge> held = find(key(channel, bot_id));
  if (held == nullptr) return;
  std::lock_guard lock(held->mutex);
  held->bridge.apply_runtime(std::move(runtime));
}

void BridgeRegistry::remove_bridge(Channel channel, std::string_view bot_id) {
  std::shared_ptr<LockedBridge> removed;
  std::lock_guard lock(mutex_);
  const auto it = table_.find(key(channel, bot_id));
  if (it == table_.end()) return;
  removed = std::move(it->second);
  table_.erase(it);
  // A holder waiting on one of its agents stops waiting and lets the bridge go.
  removed->bridge.retire();
}

bool BridgeRegistry::has_bridge(Channel channel, std::string_view bot_id) const {
  return find(key(channel, bot_id)) != nullptr;
}

}  // namespace kelvane::bot
