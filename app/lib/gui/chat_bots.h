// The chat bots of the running application: the process's bot host, made at start-up from the
// provider context, and the start of every configured bot.
//
// The host's bridge registry exists from start-up: chat turns run on the desktop's agent registry
// (`bot::RegistryChatAgents`), with the models of the hosted service and the user's providers and
// "wechat-session-updated" to every window. The agents of chat turns are built by the factory the
// set-up hands over once the desktop's start services exist (`set_chat_agent_factory`); until then
// a chat's turn is refused with `bot::kProviderUnavailable`.
//
// A channel's connection plugs in by its run loop: `built_run_loops` lists the run loops this build
// has, one slot per channel (see app/bot/lifecycle/connections.h): Telegram's and WeChat's, from
// app/bot/channels/run_loops.h, Telegram's against the Bot API address in `KELVANE_TELEGRAM_API`
// when it is set. Deleting a bound WeChat bot sends the iLink stop notice.
//
//   gui::start_chat_bots();                                 // the setup hook's chat-bot step
//   gui::set_chat_agent_factory(bot::desktop_agent_factory(*agents, start, *prep));
#pragma once

#include "app/bot/core/chat_agents.h"
#include "app/bot/lifecycle/connections.h"

namespace kelvane::gui {

// The channels' run loops of this build; Telegram's talk to the address in
// `bot::kTelegramApiOverrideVar` when it is set.
[[nodiscard]] bot::RunLoops built_run_loops();

// Installs the process's bot host over the stored provider context (nothing happens without one)
// unless one is in use already, and starts the configured bots of the host in use, in the
// start-up order; nothing is awaited.
void start_chat_bots();

// The factory of the chat turns' agents from now on; an empty one refuses them again.
void set_chat_agent_factory(bot::AgentFactory factory);

}  // namespace kelvane::gui
