#include "app/bot/core/chat_channel.h"

#include <mutex>

#include "app/bot/core/registry.h"
#include "engine/toolkit/log.h"

namespace kelvane::bot {

void deliver(LockedBridge& bridge, ChatChannel& channel, const Inbound& message) {
  std::string reply;
  {
    std::lock_guard lock(bridge.mutex);
    reply = bridge.bridge.on_message(
        message.chat_id, message.sender_id, message.text, message.reply_context,
        [&](std::string_view so_far) { channel.progress(message, so_far); });
  }
  if (reply.empty()) return;
  auto sent = channel.send_reply(message, reply);
  if (!sent) {
    vintrel::log::line(channel_spec(channel.channel()).word, "回发失败：" + sent.error());
  }
}

}  // namespace kelvane::bot
