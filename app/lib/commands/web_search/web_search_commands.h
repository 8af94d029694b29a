// The search settings commands: `web_search_config_get` answers the configured Exa key masked,
// `web_search_config_set` stores, keeps or removes it (kernel_host/assembly/web_search_config.h). Neither
// answer nor any error text holds the key itself.
//
//   web_search_commands::register_web_search_commands(handlers);
//   // {"cmd":"web_search_config_set","args":{"apiKey":"exa-..."}}
//   //   -> {"api_key_masked":"••••abcd","configured":true}
#pragma once

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::web_search_commands {

void register_web_search_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::web_search_commands
