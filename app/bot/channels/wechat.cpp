#include "app/bot/channels/wechat.h"

#include <memory>
#include <string>
#include <utility>

#include "app/bot/core/chat_channel.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"

namespace kelvane::bot {
namespace {

// The bot's replies to the sender of a message.
class WechatReplies final : public ChatChannel {
 public:
  WechatReplies(const IlinkClient& client, const RunContext& context)
      : client_(client), context_(context) {}

  Channel channel() const override { return Channel::WeChat; }
  vintrel::Result<void, std::string> send_reply(const Inbound& message,
                                                std::string_view text) override {
    auto sent = client_.send_text(message.sender_id, message.reply_context, text, context_.clock(),
                                  context_.stop());
    if (!sent) return vintrel::Err(std::move(sent.error()));
    return {};
  }

 private:
  const IlinkClient& client_;
  const RunContext& context_;
};

}  // namespace

void run_wechat_bot(const BotRecord& bot, RunContext& context, const IlinkSite& site) {
  // The channel keeps no statuses: what ends the loop is said in the log.
  if (!bot.auth) {
    vintrel::log::line("wechat", kWechatNotBound);
    return;
  }
  IlinkClient client(bot.auth->base_url, site.host_suffix);
  client.token = bot.auth->bot_token;
  if (!token_base_allowed(bot.auth->base_url, site.host_suffix)) {
    const std::string refused = vintrel::text::fill_text(
        kIlinkUntrustedBase, {"ilink/bot/getupdates", bot.auth->base_url, site.host_suffix});
    vintrel::log::line("wechat", refused);
    return;
  }
  (void)client.notify_start(context.clock(), context.stop());
  const std::shared_ptr<LockedBridge> bridge = context.bridge();
  if (bridge == nullptr) {
    vintrel::log::line("wechat", kNoBridges);
    return;
  }
  WechatReplies replies(client, context);
  std::string cursor;
  while (!context.stop().is_cancelled()) {
    auto batch = client.get_updates(cursor, context.clock(), context.stop());
    if (context.stop().is_cancelled()) return;
    if (!batch) {
      vintrel::log::line("wechat", "getupdates 出错：" + batch.error() + "，2s 后重试");
      if (!context.pause(kWechatRetry)) return;
      continue;
    }
    if (batch->get_updates_buf) cursor = std::move(*batch->get_updates_buf);
    for (const vintrel::json::Json& element : batch->msgs) {
      std::optional<IlinkInbound> message = parse_inbound(element);
      // A message that names no sender has nobody to answer and cannot pass the allow-list.
      if (!message || message->sender_id.empty()) continue;
      deliver(*bridge, replies,
              {.chat_id = message->sender_id,
               .sender_id = message->sender_id,
               .text = std::move(message->text),
               .reply_context = std::move(message->context_token)});
      if (context.stop().is_cancelled()) return;
    }
  }
}

}  // namespace kelvane::bot
