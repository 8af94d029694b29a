// The WeChat binding commands: `wechat_bot_start_login` answers a QR code to scan (or that the
// bot is already bound, or why not) and leaves the wait for the confirmation running;
// `wechat_bot_unbind` drops the binding and answers the bot's view (app/bot/channels/
// wechat_login.h).
//
// clang-format off
//   bot_binding_commands::register_bot_binding_commands(handlers, binding);
//   // {"cmd":"wechat_bot_start_login","args":{"id":"..."}} -> {"status":"qr","svg":"<svg ...","poll_id":"..."}
// clang-format on
#pragma once

#include <memory>

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::bot {
class WechatBinding;
}  // namespace kelvane::bot

namespace kelvane::bot_binding_commands {

// The binding of this process: the iLink service's own site, the real clock, and the WeChat
// channel of the process's bot host (`bot::bot_host`, asked at every call).
[[nodiscard]] std::shared_ptr<bot::WechatBinding> process_binding();

void register_bot_binding_commands(ipc::HandlerRegistry& handlers,
                                   std::shared_ptr<bot::WechatBinding> binding);

}  // namespace kelvane::bot_binding_commands
