/*
 * Turns the two WeChat binding commands into calls on one shared binding object, which both
 * handlers co-own and so keep alive while they are registered.
 */
#include "app/lib/commands/bot_binding/bot_binding_commands.h"

#include <string>
#include <utility>

#include "app/bot/channels/wechat_login.h"
#include "engine/toolkit/json.h"

namespace kelvane::bot_binding_commands {

std::shared_ptr<bot::WechatBinding> process_binding() {
  // Built once, on the first call, even when threads race for it; later callers share the same
  // object. The bot host is not fetched here but through the lambda.
  static const auto binding = std::make_shared<bot::WechatBinding>(
      [] { return bot::bot_host(); }, bot::IlinkSite{}, vintrel::Clock::real());
  return binding;
}

void register_bot_binding_commands(ipc::HandlerRegistry& handlers,
                                   std::shared_ptr<bot::WechatBinding> binding) {
  (void)handlers.add("wechat_bot_start_login", [binding](ipc::Call& call) -> ipc::Outcome {
    return bot::to_json(binding->start_login(call.args.get<std::string>("id")));
  });
  (void)handlers.add("wechat_bot_unbind", [binding](ipc::Call& call) -> ipc::Outcome {
    auto view = binding->unbind(call.args.get<std::string>("id"));
    if (!view) return vintrel::Err(std::move(view.error()));
    return bot::to_json(*view);
  });
}

}  // namespace kelvane::bot_binding_commands
