/*
 * Offers the front end two commands, one that checks an update channel and one that downloads and
 * installs an update by its id. Both handlers hold the same `Shared`, built at registration, and
 * call `environment` afresh each time to join its settings, the program's configuration and the
 * calling platform into what `updater_channel` needs. A failure at any stage is passed on as the
 * command's error.
 */
#include "app/lib/commands/updater/updater_commands.h"

#include <memory>
#include <utility>

#include "app/context/app_config.h"
#include "app/app_version/app_version.h"
#include "app/debug_config/debug_config.h"
#include "app/frontend_events/event_names.h"
#include "app/platform/app_handle.h"
#include "app/updater_channel/check.h"
#include "app/updater_channel/install.h"
#include "app/updater_channel/update_table.h"
#include "engine/toolkit/json.h"

namespace kelvane::updater_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

struct Shared {
  UpdaterCommandSettings settings;
  // One table for both commands, handed on by address, so it has to outlive each call.
  updater_channel::UpdateTable table;
};

// The compiled-in updater key of the configuration; empty when it has none.
std::string pubkey_of(const context::AppConfig& config) {
  // Each level is tested for its type before it is read, so a configuration without plugins,
  // without the updater or with a key that is not a text gives the empty text instead of an error.
  const Json& plugins = config.plugins;
  if (!plugins.is_object() || !plugins.contains("updater")) return {};
  const Json& updater = plugins["updater"];
  if (!updater.is_object() || !updater.contains("pubkey") || !updater["pubkey"].is_string()) {
    return {};
  }
  return updater["pubkey"].get<std::string>();
}

// The result borrows: it points at the table in `shared`, and its progress callback keeps a bare
// pointer to the platform. Use it within the command call that built it.
vintrel::Result<updater_channel::UpdaterEnvironment, std::string> environment(Call& call,
                                                                              Shared& shared) {
  auto handle = platform::platform_handle_of(call);
  if (!handle) return vintrel::Err(std::move(handle).error());
  std::optional<std::filesystem::path> root = shared.settings.install_root;
  if (!root) root = updater_channel::install::default_root();
  if (!root) return vintrel::Err(std::string("no home folder to install updates into"));
  platform::ShellPlatform* shell = &(*handle)->platform();
  const std::filesystem::path& program = shared.settings.running_program
                                             ? *shared.settings.running_program
                                             : updater_channel::install::running_program();
  return updater_channel::UpdaterEnvironment{
      .current_version = std::string(app_version::current()),
      .pubkey = shared.settings.pubkey ? *shared.settings.pubkey : pubkey_of((*handle)->config()),
      .feeds = shared.settings.feeds,
      .install_root = *root,
      .relocatable_folder = updater_channel::install::relocatable_folder(program),
      .extra_roots_pem = shared.settings.extra_roots_pem,
      .clock = shared.settings.clock,
      .table = &shared.table,
      .emit_progress =
          [shell](const Json& payload) {
            (void)shell->emit_to_all(frontend_events::kUpdaterDownloadProgress, payload);
          },
  };
}

}  // namespace

// One address serves all three channels: an override found for `feed` makes release, beta and
// debug read the same feed. With none, the default `Feeds` is returned.
updater_channel::Feeds feeds_with_override(const char* feed) {
  const std::optional<std::string> url = debug_config::address_override(feed);
  if (!url) return {};
  return {.release = *url, .beta = *url, .debug = *url};
}

std::optional<std::string> pubkey_with_override(const char* pubkey) {
  return debug_config::address_override(pubkey);
}

// `settings` is moved into `Shared`, which the handlers' shared pointers keep alive as long as
// either handler exists. Each registration makes its own `Shared`, and so its own table.
void register_updater_commands(ipc::HandlerRegistry& handlers, UpdaterCommandSettings settings) {
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  (void)handlers.add("updater_check_channel", [shared](Call& call) -> Outcome {
    auto env = environment(call, *shared);
    if (!env) return vintrel::Err(std::move(env).error());
    auto checked = updater_channel::check_channel(*env);
    if (!checked) return vintrel::Err(std::move(checked).error());
    return updater_channel::to_json(*checked);
  });
  (void)handlers.add("updater_download_install", [shared](Call& call) -> Outcome {
    const auto rid = call.args.get<std::uint32_t>("updateRid");
    auto env = environment(call, *shared);
    if (!env) return vintrel::Err(std::move(env).error());
    auto done = updater_channel::download_install(*env, rid);
    if (!done) return vintrel::Err(std::move(done).error());
    return Json(nullptr);
  });
}

}  // namespace kelvane::updater_commands
