/*
 * Picks a provider and model for the usage profile, has a model write it from the parsed inventory
 * snapshot, and caches the text. The sign-in state decides the route: `hosted_choice` weighs the
 * slots' models, the default model and the quota windows, while `own_choice` goes by the provider
 * configuration. Both end in a `ChosenProvider`, so everything after the choice is one path.
 * `quota_windows_of_plan` builds the callback that `hosted_choice` calls for the quota; its
 * failure is logged and does not end the run. Other failures return their text at the step where
 * they occur.
 */
#include "app/lib/commands/settings/agent_assets_profile.h"

#include <utility>

#include "app/agent_assets/records.h"
#include "app/agent_assets/tools.h"
#include "app/auth/auth_service.h"
#include "app/coding_plan/coding_plan.h"
#include "app/lib/command_helpers/continuity_provider.h"
#include "app/providers/providers.h"
#include "app/sorbel/binding_ops.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::settings_commands {
namespace {

using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kNoHostedKeyText = "请先绑定 Sorbel API Key";

struct ChosenProvider {
  gui::ContinuityProvider provider;
  std::optional<std::string> note;
};

// The enabled, not disabled models of the free slot and then of the pro slot.
std::vector<std::string> available_hosted_models(sorbel::SorbelService& sorbel) {
  // Without a slot store the list is empty and the choice goes on, with only the default model to
  // work from.
  const sorbel::SlotStore* store = sorbel.slot_store();
  if (store == nullptr) return {};
  const sorbel::SorbelStore slots = store->snapshot();
  std::vector<std::string> models = sorbel::active_models(slots.free);
  // Only the first pro entry counts. With free models a and b and a first pro binding with c, the
  // list is a, b, c; a model active in both slots appears twice.
  if (!slots.pros.empty()) {
    for (std::string& model : sorbel::active_models(slots.pros.front().binding)) {
      models.push_back(std::move(model));
    }
  }
  return models;
}

vintrel::Result<ChosenProvider, std::string> hosted_choice(const ProfileSources& sources) {
  const std::vector<std::string> available = available_hosted_models(sources.sorbel);
  auto default_model = sources.sorbel.default_model();
  if (!default_model) return Err(std::move(default_model).error());

  // None means the quota is unknown: no callback was given, the callback could not tell, or the
  // request failed. That differs from an empty list, which says the plan has no buckets.
  std::optional<std::vector<agent_assets::QuotaWindow>> windows;
  if (sources.quota_windows) {
    auto looked_up = sources.quota_windows();
    if (looked_up) {
      windows = std::move(*looked_up);
    } else {
      vintrel::log::line("agent_assets",
                         "免费档配额查询失败，画像路由保守走默认模型：" + looked_up.error());
    }
  }
  auto choice = agent_assets::choose_profile_model(available, *default_model, windows);
  if (!choice) return Err(std::string(agent_assets::kNoProfileModelText));
  // The model is named and the slot left open, so finding the slot that serves it is up to
  // `hosted_provider`.
  auto built = gui::hosted_provider(sources.auth, sources.sorbel,
                                    {.slot = std::nullopt, .model = choice->model},
                                    kNoHostedKeyText);
  if (!built) return Err(std::move(built).error());
  return ChosenProvider{std::move(*built), std::move(choice->note)};
}

// The first model of the user's default provider; none when no usable default is set.
std::optional<std::string> default_own_model(const providers::ProvidersConfigDto& config) {
  const auto found = config.providers.find(config.default_provider);
  if (found == config.providers.end() || found->second.disabled) return std::nullopt;
  const providers::ProviderDto& provider = found->second;
  // The list wins over the single field: with models m1 and m2 and the field set to m0, the answer
  // is m1. The field is read only when the list is empty.
  const std::string& model =
      provider.models.empty() ? provider.model : provider.models.front().model;
  // A blank name counts as no model, and later list entries are not tried. Trimming serves the
  // test alone; the name is returned as configured.
  if (vintrel::utf8::trim(model).empty()) return std::nullopt;
  return model;
}

// Takes the model and the provider name from one loaded configuration, so the two belong together.
// The note stays empty on this route, since no quota takes part in the choice.
vintrel::Result<ChosenProvider, std::string> own_choice(const ProfileSources& sources) {
  const providers::ProvidersConfigDto config = providers::load();
  const std::optional<std::string> model = default_own_model(config);
  if (!model) return Err(std::string(agent_assets::kNoProfileModelText));
  auto built =
      gui::resolve_continuity_provider(sources.auth, sources.sorbel, model, config.default_provider);
  if (!built) return Err(std::move(built).error());
  return ChosenProvider{std::move(*built), std::nullopt};
}

}  // namespace

Json to_json(const AgentAssetsProfileResult& result) {
  Json out = Json::object();
  out["markdown"] = result.markdown;
  out["model"] = result.model;
  out["note"] = vintrel::json::or_null(result.note);
  return out;
}

QuotaWindows quota_windows_of_plan(gui::LoginFrame frame, const vintrel::Clock& clock) {
  using Windows = std::optional<std::vector<agent_assets::QuotaWindow>>;
  // Nothing is requested until the callback is called. It owns its frame but keeps the clock by
  // reference, so the clock must outlive it.
  return [frame = std::move(frame), &clock]() -> vintrel::Result<Windows, std::string> {
    if (!auth::signed_in_user_id(frame.auth)) return Windows{};
    auto overview = gui::with_login_jwt<std::optional<coding_plan::CodingPlanOverview>>(
        frame, [&clock](const std::string& token) {
          return coding_plan::fetch_overview(token, clock, vintrel::CancellationToken::never());
        });
    if (!overview) {
      // The sign-in can end between the check above and the request. That too counts as unknown
      // windows, not as a failure.
      if (std::string_view(overview.error()) == auth::kSignedOut) return Windows{};
      return Err(std::move(overview).error());
    }
    // The outer result tells whether the request worked, the inner optional whether the account
    // has a plan. A plan without buckets still gives a list, an empty one.
    if (!*overview) return Windows{};
    std::vector<agent_assets::QuotaWindow> windows;
    for (const coding_plan::UsageBucket& bucket : (*overview)->buckets) {
      windows.push_back({bucket.quota_code, bucket.usage_percent});
    }
    return Windows{std::move(windows)};
  };
}

// Model and key problems are reported before the snapshot is looked at.
vintrel::Result<AgentAssetsProfileResult, std::string>
generate_agent_assets_profile(const ProfileSources& sources, std::string_view stats_json,
                              const std::optional<std::string>& preference,
                              const vintrel::CancellationToken& cancel) {
  auto chosen = auth::signed_in_user_id(sources.auth) ? hosted_choice(sources) : own_choice(sources);
  if (!chosen) return Err(std::move(chosen).error());

  const std::string_view trimmed = vintrel::utf8::trim(stats_json);
  // Text of nothing but whitespace gets the "empty" answer; any other text that does not parse
  // gets one fixed message in place of the parser's error.
  if (trimmed.empty()) return Err(std::string(agent_assets::kEmptyStatsText));
  auto snapshot = agent_assets::parse_snapshot(trimmed);
  if (!snapshot) return Err(std::string(agent_assets::kUnreadableStatsText));

  // `inputs` points into the local `snapshot`, which therefore has to stay in place until
  // `profile_chat` has returned.
  const agent_assets::ProfileInputs inputs{
      .facts_digest = agent_assets::facts_digest_for_prompt(snapshot->facts),
      .known_projects = agent_assets::known_projects_of(snapshot->tools),
      .preference = preference,
      .snapshot = &*snapshot};
  auto markdown = agent_assets::profile_chat(*chosen->provider.provider, inputs, sources.clock,
                                             cancel);
  if (!markdown) return Err(std::move(markdown).error());

  // The cache is written before the return moves the markdown away; in the other order it could
  // store an emptied text. A failed chat returns earlier, so it does not replace the cached
  // profile.
  agent_assets::save_profile_cache(markdown->markdown, chosen->provider.model, sources.clock);
  return AgentAssetsProfileResult{std::move(markdown->markdown), chosen->provider.model,
                                  std::move(chosen->note)};
}

}  // namespace kelvane::settings_commands
