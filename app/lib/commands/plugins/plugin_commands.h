// The commands of the plugins screen and the capability market: `plugins_market_list`,
// `plugins_git_check`, `plugins_installed`, `plugins_install`, `plugins_uninstall`,
// `plugins_update`, `plugins_update_all`, `plugins_set_enabled`, `plugins_marketplace_add`,
// `plugins_marketplace_remove`, `plugins_marketplace_sync`, `capabilities_market_list`,
// `capability_resolve`, `capability_add` and `capability_remove`.
//
// Each is a thin shell around one operation of `plugins_config` or `capabilities_config`, run on
// the command's worker thread; its texts go to the operation unchanged and its error text comes
// back unchanged. The plugin lifecycle commands (install, uninstall, update, update all, switch)
// record their outcome as one application event each ("plugin_install", "plugin_uninstall",
// "plugin_update", "plugin_enable", "plugin_disable" with {"marketplace", "ok", "plugin"}), for
// successes and operation errors alike; the capability add and market list record their own.
// No running session is told of a change.
//
//   plugin_commands::register_plugin_commands(handlers, std::make_shared<UnrecordedUiEvents>());
#pragma once

#include <memory>

#include "app/lib/commands/telemetry/telemetry_commands.h"
#include "app/lib/ipc/handler_registry.h"

namespace kelvane::plugin_commands {

// `events` receives every event the commands record (never null).
void register_plugin_commands(ipc::HandlerRegistry& handlers,
                              std::shared_ptr<telemetry_commands::UiEventRecorder> events);

}  // namespace kelvane::plugin_commands
