// What a bot's bridge needs of a chat channel: the message it received and the way back.
//
// Each channel turns its platform's frames or poll results into `Inbound` messages and hands
// each one to `deliver`, which takes the bot's bridge for the whole message, lets it answer and
// sends the answer back through the channel. A failed send is reported on standard error as
// "[{channel}] 回发失败：{}" and not retried.
//
// clang-format off
//   deliver(*registry.bridge_for(Channel::Qq, bot.id, runtime), channel,
//           {.chat_id = "g1", .sender_id = "u7", .text = "fix the build"});
// clang-format on
#pragma once

#include <string>
#include <string_view>

#include "app/bot/config/bot_channel.h"
#include "engine/toolkit/result.h"

namespace kelvane::bot {

struct LockedBridge;

// One accepted chat message.
struct Inbound {
  std::string chat_id;    // the chat or group the reply goes to
  std::string sender_id;  // the platform's id of the person who wrote it
  std::string text;
  std::string reply_context;  // the channel's own, carried back with the reply

  friend bool operator==(const Inbound&, const Inbound&) = default;
};

class ChatChannel {
 public:
  virtual ~ChatChannel() = default;

  [[nodiscard]] virtual Channel channel() const = 0;
  // Sends the reply to the message's chat; the error text on failure.
  [[nodiscard]] virtual vintrel::Result<void, std::string> send_reply(const Inbound& message,
                                                                      std::string_view text) = 0;
  // The reply so far while the agent writes it; channels that cannot update a message ignore it.
  virtual void progress(const Inbound& message, std::string_view text_so_far) {
    (void)message;
    (void)text_so_far;
  }
};

// Handles one message on the bridge (holding its lock) and sends a non-empty reply.
void deliver(LockedBridge& bridge, ChatChannel& channel, const Inbound& message);

}  // namespace kelvane::bot
