#include "app/lib/gui/chat_bots.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "app/bot/channels/run_loops.h"
#include "app/bot/core/registry.h"
#include "app/bot/core/runtime.h"
#include "app/debug_config/debug_config.h"
#include "app/lib/gui/setup_hook.h"

namespace kelvane::gui {
namespace {

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

bot::AgentFactory& factory_slot() {
  static bot::AgentFactory slot;
  return slot;
}

// The factory in the slot at the time of each build.
bot::AgentFactory late_factory() {
  return [](const bot::AgentBuild& build,
            std::function<void(std::string_view, vintrel::json::Json)> emit) {
    bot::AgentFactory current;
    {
      std::lock_guard lock(factory_mutex());
      current = factory_slot();
    }
    if (!current) current = bot::unavailable_agent_factory();
    return current(build, std::move(emit));
  };
}

}  // namespace

bot::RunLoops built_run_loops() {
  bot::ChannelSites sites;
  if (auto api = debug_config::address_override(
          std::getenv(std::string(bot::kTelegramApiOverrideVar).c_str())))
    sites.telegram_api = std::move(*api);
  return bot::channel_run_loops(sites);
}

void set_chat_agent_factory(bot::AgentFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

void start_chat_bots() {
  const std::optional<ProviderCtx> ctx = provider_ctx();
  if (!ctx || ctx->agents == nullptr) return;
  bot::BridgeServices services{
      .sessions = ctx->agents->sessions(),
      .agents = std::make_shared<bot::RegistryChatAgents>(*ctx->agents, late_factory()),
      .models = {},
      .default_choice = {},
      .session_updated = {},
      .clock = nullptr,
  };
  bot::use_model_sources(services, ctx->sorbel);
  if (ctx->app != nullptr) {
    services.session_updated = bot::session_updated_to(
        std::shared_ptr<events::EventEmitter>(ctx->app, [](events::EventEmitter*) {}));
  }
  auto host = std::make_shared<bot::BotHost>(bot::BotHostServices{
      .bridges = std::make_shared<bot::BridgeRegistry>(std::move(services)),
      .workspace = ctx->workspace,
      .clock = nullptr,
      .loops = built_run_loops(),
      .wechat_stop_notice = bot::wechat_stop_notice(bot::IlinkSite{}, vintrel::Clock::real()),
      .status_recorded = {},
  });
  // A host in use already (a second set-up in one process) keeps serving; its bots are ensured.
  (void)bot::install_bot_host(std::move(host));
  bot::bot_host()->start_all();
}

}  // namespace kelvane::gui
