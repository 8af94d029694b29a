/*
 * Gathers the command modules' handlers into one registry and supplies what they need from other
 * parts of the application. Registration mostly passes functions along, so the usage and asset
 * work below runs when a command asks for it, not at startup. Objects that several handlers use
 * are held by `shared_ptr`, because the handlers outlive the registering function. The few
 * commands without a module of their own, those for the revision author, are written out here.
 */
#include "app/lib/commands/built_handlers.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/agent_assets/inventory/inventory.h"
#include "app/agent_assets/records.h"
#include "app/bot/lifecycle/connections.h"
#include "app/kernel_host/telemetry/database.h"
#include "app/lib/commands/account/account_commands.h"
#include "app/lib/commands/agent_runtime/agent_commands.h"
#include "app/lib/commands/app/app_commands.h"
#include "app/lib/commands/bot_binding/bot_binding_commands.h"
#include "app/lib/commands/bots/bot_commands.h"
#include "app/lib/commands/devserver/dev_commands.h"
#include "app/lib/commands/mcp/mcp_config_commands.h"
#include "app/lib/commands/permission_rules/permission_rules_commands.h"
#include "app/lib/commands/plugins/plugin_commands.h"
#include "app/lib/commands/project_services/project_services_commands.h"
#include "app/lib/commands/providers/provider_commands.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/lib/commands/settings/hooks_commands.h"
#include "app/lib/commands/settings/settings_commands.h"
#include "app/lib/commands/skills/skills_commands.h"
#include "app/lib/commands/telemetry/telemetry_commands.h"
#include "app/lib/commands/updater/updater_commands.h"
#include "app/lib/commands/web_search/web_search_commands.h"
#include "app/lib/commands/window/window_commands.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/revision_author/revision_author.h"
#include "app/usage_stats/snapshot.h"
#include "app/usage_stats/usage_stats.h"
#include "engine/toolkit/json.h"

namespace kelvane::commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

Outcome revision_author_get(Call&) {
  return Json(revision_author::load());
}

// Saves first; only a stored value reaches the environment of later children. Answers the stored
// (trimmed) text, empty when the author was cleared.
Outcome revision_author_set(Call& call) {
  auto stored = revision_author::save(call.args.get<std::string>("author"));
  if (!stored) return vintrel::Err(std::move(stored).error().message);
  revision_author::apply_to_process_env();
  return Json(std::move(stored).value());
}

// The snapshot of the application database's telemetry, counted up to now.
vintrel::Result<Json, std::string> usage_snapshot(std::uint32_t range_days) {
  // Each step depends on the one before, and the first failure ends the work with its text; the
  // front end gets no partial snapshot.
  auto db = telemetry::app_db_path();
  if (!db) return vintrel::Err(db.error().display());
  // Taken once and passed in, so the whole snapshot is counted against a single end time.
  const std::int64_t now = telemetry::now_ms(vintrel::Clock::real());
  auto snapshot = usage_stats::snapshot_at(*db, range_days, now);
  if (!snapshot) return vintrel::Err(std::move(snapshot).error());
  return to_json(*snapshot);
}

// The inventory of the user's home folder, saved to the cache; the snapshot whatever the save did.
Json scan_agent_assets() {
  // Scans afresh on each call. The cache is written here but not read; reading it is the job of
  // `load_agent_assets_cache`, which can answer without a scan.
  const agent_assets::AgentAssetsSnapshot snapshot = agent_assets::scan();
  agent_assets::save_snapshot_cache(snapshot);
  return agent_assets::to_json(snapshot);
}

Json load_agent_assets_cache() {
  const std::optional<agent_assets::AgentAssetsCache> cache = agent_assets::load_cache();
  // Null says that there is no usable cache, which the front end can tell from a cached inventory
  // that happens to be empty.
  return cache ? agent_assets::to_json(*cache) : Json(nullptr);
}

}  // namespace

// Expects a registry that outlives the call and has not been through this function before, since a
// second pass would offer the same names again.
void register_built_handlers(ipc::HandlerRegistry& handlers) {
  app_commands::register_app_commands(handlers, app_commands::built_neighbours());
  account_commands::register_account_commands(handlers);
  // The lambda puts off the lookup: the host is asked for at each command, so the handlers do not
  // hold on to whichever host exists during registration.
  bot_commands::register_bot_commands(handlers, [] { return bot::bot_host(); });
  (void)handlers.add("revision_author_get", revision_author_get);
  (void)handlers.add("revision_author_set", revision_author_set);
  workspace_commands::register_workspace_commands(handlers);
  permission_rules_commands::register_permission_rules_commands(handlers);
  agent_commands::register_agent_commands(handlers);
  provider_commands::register_provider_commands(handlers);
  web_search_commands::register_web_search_commands(handlers);
  // Here the binding itself is created at registration, if nothing asked for it earlier. It still
  // looks up its bot host later, through its own function.
  bot_binding_commands::register_bot_binding_commands(handlers,
                                                      bot_binding_commands::process_binding());
  // The session, plugin and capability events go to the application-event table.
  const auto events = std::make_shared<telemetry_commands::StoredUiEvents>();
  // The same object goes to the plugin commands at the end, so both modules report to one place.
  // Each keeps a share of it after the local pointer is gone.
  session_commands::register_session_commands(handlers, events);
  // The settings commands receive their usage and asset work as functions. None is called here, so
  // a missing database shows up as the failure of a command and does not stop the registration.
  settings_commands::register_settings_commands(
      handlers, {.ensure_usage_watermark = [] { return usage_stats::ensure_watermark(); },
                 .usage_snapshot = usage_snapshot,
                 .scan_agent_assets = scan_agent_assets,
                 .load_agent_assets_cache = load_agent_assets_cache});
  telemetry_commands::register_telemetry_commands(handlers);
  // Both variables are read once, now; changing the environment later has no effect on these
  // handlers. `getenv` gives null for an unset variable, so the two helpers have to accept null.
  // The names are copied into strings because a `string_view` need not end in a zero byte, and
  // each temporary lives until the whole call is done.
  updater_commands::register_updater_commands(
      handlers, {.feeds = updater_commands::feeds_with_override(
                     std::getenv(std::string(updater_commands::kFeedOverrideVar).c_str())),
                 .pubkey = updater_commands::pubkey_with_override(
                     std::getenv(std::string(updater_commands::kPubkeyOverrideVar).c_str()))});
  window_commands::register_window_commands(handlers);
  dev_commands::register_dev_commands(handlers);
  project_services::register_project_services_commands(handlers);
  mcp_config_commands::register_mcp_config_commands(handlers);
  skills_commands::register_skills_commands(handlers);
  hooks_commands::register_hooks_commands(handlers);
  plugin_commands::register_plugin_commands(handlers, events);
}

}  // namespace kelvane::commands
