/*
 * Turns a stored bot record into the settings a bridge runs on and collects the workspaces and
 * models a chat can pick from. `runtime_from` takes its folder labels from `available_workspaces`,
 * so both scopes name a known folder alike. Models come from the hosted slots and from the own
 * providers, and each choice pairs a model with the key of its source. The provider config and the
 * slot snapshot are read on each call, and `use_model_sources` hands out closures that repeat
 * those reads.
 */
#include "app/bot/core/runtime.h"

#include <algorithm>
#include <filesystem>

#include "app/general_workspace/general_workspace.h"
#include "app/providers/providers.h"
#include "app/sorbel/binding_ops.h"
#include "app/sorbel/sorbel_service.h"
#include "app/sorbel/sorbel_store.h"
#include "app/workspace/workspace_service.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot {

WorkspaceChoices available_workspaces(const workspace::WorkspaceService* projects) {
  WorkspaceChoices choices;
  if (auto base = general_workspace::general_workspace_base()) {
    choices.emplace_back(base->string(), std::string(kGeneralWorkspaceLabel));
  }
  if (projects == nullptr) return choices;
  for (const workspace::WorkspaceInfo& project : projects->recent()) {
    if (project.path.starts_with('~')) continue;
    // Paths are compared as plain text and the first label stays: a project at the general
    // workspace's path keeps the general label, while "/a" and "/a/" count as two folders.
    const bool known = std::any_of(choices.begin(), choices.end(), [&](const auto& choice) {
      return choice.first == project.path;
    });
    if (known) continue;
    choices.emplace_back(project.path, project.display_name.value_or(project.name));
  }
  return choices;
}

std::string name_for_dir(std::string_view folder, const WorkspaceChoices& choices) {
  for (const auto& [path, label] : choices) {
    if (path == folder) return label;
  }
  // "/w/app" gives "app", but "/w/app/" has an empty filename, so the whole folder text becomes
  // the label.
  const std::string last = std::filesystem::path(std::string(folder)).filename().string();
  return last.empty() ? std::string(folder) : vintrel::utf8::decode_lossy(last);
}

std::string channel_label(const BotRecord& bot, Channel channel) {
  switch (channel) {
  case Channel::Qq: return "QQ";
  case Channel::WeCom: return "企业微信";
  case Channel::Feishu: return bot.domain == 1 ? "Lark" : "飞书";
  case Channel::WeChat: return "微信";
  case Channel::Discord: return "Discord";
  case Channel::DingTalk: return "钉钉";
  // Telegram shares the final return, which also covers a value outside the enumerators; without a
  // `default`, compilers can warn about a new channel left unhandled.
  case Channel::Telegram: break;
  }
  return "Telegram";
}

BotRuntime runtime_from(const BotRecord& bot, Channel channel,
                        const workspace::WorkspaceService* projects) {
  BotRuntime runtime;
  runtime.all_workspaces = bot.workspace_scope != "specified";
  if (runtime.all_workspaces) {
    runtime.workspaces = available_workspaces(projects);
  } else {
    // `known` only supplies labels here; a folder missing from it is still offered, under its last
    // component.
    const WorkspaceChoices known = available_workspaces(projects);
    for (const std::string& dir : bot.working_dirs) {
      runtime.workspaces.emplace_back(dir, name_for_dir(dir, known));
    }
  }
  // The record's first folder wins in both scopes, so under scope "all" the default can be a
  // folder that `workspaces` does not list.
  if (!bot.working_dirs.empty()) {
    runtime.default_dir = bot.working_dirs.front();
  } else if (!runtime.workspaces.empty()) {
    runtime.default_dir = runtime.workspaces.front().first;
  }
  runtime.reply_granularity = bot.reply_granularity;
  runtime.channel_label = channel_label(bot, channel);
  return runtime;
}

std::vector<ModelChoice> own_provider_models() {
  const providers::ProvidersConfigDto config = providers::load();
  std::vector<ModelChoice> choices;
  for (const std::string& id : providers::ordered_ids(config)) {
    const auto it = config.providers.find(id);
    if (it == config.providers.end() || it->second.disabled) continue;
    for (const auto& model : it->second.models) choices.push_back({model.model, id});
  }
  return choices;
}

namespace {

using Choice = std::pair<std::string, std::optional<std::string>>;

// The default own provider's model and id, when the default provider resolves.
std::optional<Choice> own_default() {
  const providers::ProvidersConfigDto config = providers::load();
  const std::string id(vintrel::utf8::trim(config.default_provider));
  if (id.empty()) return std::nullopt;
  auto input = providers::get_session_provider_config(id, std::nullopt);
  if (!input) return std::nullopt;
  return Choice{input->model, id};
}

// These names must stay equal to those in `hosted_models`, as both go behind the same prefix; a
// tier without a name makes `default_choice` return its model without a key.
std::optional<std::string_view> slot_name_of(std::uint8_t tier) {
  switch (tier) {
  case sorbel::kTierFree: return "free";
  case sorbel::kTierPro: return "pro";
  case sorbel::kTierTeam: return "team";
  default: return std::nullopt;
  }
}

}  // namespace

Choice own_default_choice() {
  return own_default().value_or(Choice{std::string(kDefaultModel), std::nullopt});
}

std::vector<ModelChoice> hosted_models(sorbel::SorbelService* hosted) {
  const sorbel::SlotStore* store = hosted == nullptr ? nullptr : hosted->slot_store();
  if (store == nullptr) return {};
  // `listed` points into this local snapshot, so it has to live until the loop below ends.
  const sorbel::SorbelStore slots = store->snapshot();
  // Gives the pro row a valid target when `pros` is empty, where `front()` would be undefined.
  const sorbel::Binding no_pro;
  const std::pair<std::string_view, const sorbel::Binding*> listed[] = {
      {"free", &slots.free},
      {"pro", slots.pros.empty() ? &no_pro : &slots.pros.front().binding},
      {"team", &slots.team.binding},
  };
  std::vector<ModelChoice> choices;
  for (const auto& [slot, binding] : listed) {
    const std::string key = std::string(sorbel::kSentinelPrefix) + std::string(slot);
    for (std::string& model : sorbel::active_models(*binding)) {
      choices.push_back({std::move(model), key});
    }
  }
  return choices;
}

std::vector<ModelChoice> available_models(sorbel::SorbelService* hosted) {
  std::vector<ModelChoice> choices = hosted_models(hosted);
  for (ModelChoice& own : own_provider_models()) choices.push_back(std::move(own));
  return choices;
}

Choice default_choice(sorbel::SorbelService* hosted) {
  if (auto own = own_default()) return *own;
  if (hosted == nullptr) return {std::string(kDefaultModel), std::nullopt};
  auto named = hosted->default_model();
  // Two layers are tested, `named` itself and the value inside it; if either is empty,
  // `kDefaultModel` is used.
  std::string model = named && *named ? **named : std::string(kDefaultModel);
  auto slot = hosted->resolve_slot(model, std::nullopt, std::nullopt, false);
  if (!slot) return {std::move(model), std::nullopt};
  const std::optional<std::string_view> name = slot_name_of(slot->tier);
  if (!name) return {std::move(model), std::nullopt};
  return {std::move(model), std::string(sorbel::kSentinelPrefix) + std::string(*name)};
}

void use_model_sources(BridgeServices& services, std::shared_ptr<sorbel::SorbelService> hosted) {
  // Both closures hold a share of the service, so it lives as long as they do; a null `hosted` is
  // passed on, and the functions they call handle it.
  services.models = [hosted] {
    return available_models(hosted.get());
  };
  services.default_choice = [hosted] {
    return default_choice(hosted.get());
  };
}

}  // namespace kelvane::bot
