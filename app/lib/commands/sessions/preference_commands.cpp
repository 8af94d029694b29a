// The interface preferences of the front end: `ui_preferences_load` and `ui_preferences_patch`.
#include <string_view>
#include <utility>

#include "app/lib/command_helpers/blocking_job.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/ui_preferences/ui_preferences.h"
#include "engine/toolkit/json.h"

namespace kelvane::session_commands {
namespace {

using ipc::Call;
using ipc::Outcome;

// The load runs on the blocking pool; should that job fail, the defaults are the answer.
Outcome ui_preferences_load(Call&) {
  auto loaded = commands::run_blocking_job(
      []() -> vintrel::Result<ui_preferences::UiPreferences, std::string> {
        return ui_preferences::load();
      },
      "");
  return ui_preferences::to_json(loaded ? *loaded : ui_preferences::UiPreferences{});
}

Outcome ui_preferences_patch(Call& call) {
  auto patch = call.args.decode<ui_preferences::UiPreferencesPatch>("patch");
  if (!patch) return vintrel::Err(std::move(patch).error());
  auto saved = ui_preferences::save(*patch);
  if (!saved) return vintrel::Err(std::move(saved).error());
  return ui_preferences::to_json(*saved);
}

}  // namespace

void register_preference_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("ui_preferences_load", ui_preferences_load);
  (void)handlers.add("ui_preferences_patch", ui_preferences_patch);
}

}  // namespace kelvane::session_commands
