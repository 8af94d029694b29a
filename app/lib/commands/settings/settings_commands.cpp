/*
 * Connects the settings commands to the operations that own the data. Registration moves the
 * neighbours into one shared constant object, and `with` binds it to the handlers that need it, so
 * it lives as long as any of them. The memory commands call the memory module directly, and the
 * profile command takes its services from the shell state of the call. The scan and the cache load
 * are handed to `run_blocking_job`, the other commands do their work in the handler.
 */
#include "app/lib/commands/settings/settings_commands.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/lib/command_helpers/blocking_job.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/commands/account/account_service_commands.h"
#include "app/lib/commands/settings/agent_assets_profile.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/capabilities/memory/memory_config.h"
#include "engine/toolkit/json.h"

namespace kelvane::settings_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

using Neighbours = std::shared_ptr<const SettingsNeighbours>;

// An owner's value, or its error text unchanged.
Outcome passed_on(vintrel::Result<Json, std::string> answer) {
  if (!answer) return vintrel::Err(std::move(answer).error());
  return std::move(answer).value();
}

Outcome memory_load(Call&) {
  auto files = vintrel::memory::load_user_memory_files();
  if (!files) return vintrel::Err(std::move(files).error());
  // The argument's type selects `to_json`: the memory files' own here, the profile result's in
  // `agent_assets_generate_profile`.
  return to_json(*files);
}

// Memory and instructions are saved together, so the caller sends both texts even when only one
// has changed. Success answers null.
Outcome memory_save(Call& call) {
  auto saved = vintrel::memory::save_user_memory_files(call.args.get<std::string>("memory"),
                                                       call.args.get<std::string>("instructions"));
  if (!saved) return vintrel::Err(std::move(saved).error());
  return Json(nullptr);
}

Outcome usage_stats_ensure_watermark(Call&, const SettingsNeighbours& owners) {
  // The check has to come before the call, because calling an empty `std::function` throws. The
  // same holds for the other neighbours.
  if (!owners.ensure_usage_watermark) return vintrel::Err(std::string(kNoUsageStats));
  auto watermark = owners.ensure_usage_watermark();
  if (!watermark) return vintrel::Err(std::move(watermark).error());
  return Json(*watermark);
}

Outcome usage_stats_get(Call& call, const SettingsNeighbours& owners) {
  const auto range_days = call.args.get<std::uint32_t>("rangeDays");
  if (!owners.usage_snapshot) return vintrel::Err(std::string(kNoUsageStats));
  return passed_on(owners.usage_snapshot(range_days));
}

// Both inventory jobs answer a failure of their own as the job's description alone.
Outcome agent_assets_scan(Call&, const SettingsNeighbours& owners) {
  if (!owners.scan_agent_assets) return vintrel::Err(std::string(kNoAgentAssetsScan));
  // The job gets its own copy of the function, so it does not depend on the `owners` reference.
  // The empty text adds nothing to the job's description.
  return commands::run_blocking_job(
      [scan = owners.scan_agent_assets]() -> Outcome { return scan(); }, "");
}

Outcome agent_assets_load_cache(Call&, const SettingsNeighbours& owners) {
  // Null is also the answer for a cache that does not exist, so the page needs no separate case.
  // No job is started.
  if (!owners.load_agent_assets_cache) return Json(nullptr);
  return commands::run_blocking_job(
      [load = owners.load_agent_assets_cache]() -> Outcome { return load(); }, "");
}

// Runs on the command's own worker: the model's answers are awaited there.
Outcome agent_assets_generate_profile(Call& call) {
  auto state = gui::shell_state_of(call);
  if (!state) return vintrel::Err(std::move(state).error());
  const std::string* preference = call.args.find<std::string>("preference");
  std::optional<gui::LoginFrame> frame = account_commands::login_frame_of(call);
  QuotaWindows quota_windows;
  // Without a login frame the callback stays empty, and `hosted_choice` then treats the quota as
  // unknown. The frame is moved into the callback and must not be used afterwards.
  if (frame) quota_windows = quota_windows_of_plan(std::move(*frame), vintrel::Clock::real());
  // The sources hold references to services reached through `state`, so they are only for use
  // within this call.
  const ProfileSources sources{.auth = (*state)->auth_service(),
                               .sorbel = (*state)->sorbel_service(),
                               .quota_windows = std::move(quota_windows),
                               .clock = vintrel::Clock::real()};
  // An absent preference is passed on as none, while an empty text stays a given one. The token
  // never fires, so this command offers no way to cancel a profile under way.
  auto result = generate_agent_assets_profile(
      sources, call.args.get<std::string>("statsJson"),
      preference ? std::optional<std::string>(*preference) : std::nullopt,
      vintrel::CancellationToken::never());
  if (!result) return vintrel::Err(std::move(result).error());
  return to_json(*result);
}

// A handler over the shared neighbours.
ipc::Handler with(const Neighbours& owners, Outcome (*body)(Call&, const SettingsNeighbours&)) {
  // The shared pointer is captured by value, so each handler keeps the neighbours alive after
  // registration has returned.
  return [owners, body](Call& call) {
    return body(call, *owners);
  };
}

}  // namespace

void register_settings_commands(ipc::HandlerRegistry& handlers, SettingsNeighbours neighbours) {
  // One object serves all the handlers. It is constant, so calls running at the same time cannot
  // change which functions are set.
  const auto owners = std::make_shared<const SettingsNeighbours>(std::move(neighbours));
  (void)handlers.add("memory_load", memory_load);
  (void)handlers.add("memory_save", memory_save);
  (void)handlers.add("usage_stats_ensure_watermark", with(owners, usage_stats_ensure_watermark));
  (void)handlers.add("usage_stats_get", with(owners, usage_stats_get));
  (void)handlers.add("agent_assets_scan", with(owners, agent_assets_scan));
  (void)handlers.add("agent_assets_load_cache", with(owners, agent_assets_load_cache));
  (void)handlers.add("agent_assets_generate_profile", agent_assets_generate_profile);
}

}  // namespace kelvane::settings_commands
