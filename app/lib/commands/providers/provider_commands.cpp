#include "app/lib/commands/providers/provider_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "app/lib/ipc/command_dispatcher.h"
#include "app/providers/provider_presets.h"
#include "app/providers/provider_test.h"
#include "app/providers/dto_json.h"
#include "app/providers/providers.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::provider_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using providers::ProvidersConfigDto;
using vintrel::Err;
using vintrel::json::Json;

constexpr vintrel::i18n::UiText kUnknownProvider{vintrel::i18n::TextKey::UnknownProvider};
constexpr std::string_view kByokSource = "byok";

Outcome saved_or_error(const ProvidersConfigDto& config) {
  auto saved = providers::save(config);
  if (!saved) return Err(std::move(saved).error());
  return Json(nullptr);
}

Outcome providers_get(Call&) {
  return providers::to_json(providers::masked(providers::load()));
}

Outcome providers_save(Call& call) {
  // Found before anything is written, so a host without the account state refuses the call
  // instead of saving and then failing.
  auto* account = dynamic_cast<ProviderAccountState*>(call.state);
  if (account == nullptr) return Err(ipc::not_managed_text("state", call.spec.name));
  auto sent = call.args.decode<ProvidersConfigDto>("config");
  if (!sent) return Err(std::move(sent).error());

  const ProvidersConfigDto stored = providers::load();
  ProvidersConfigDto config;
  config.default_provider = sent->default_provider;
  config.providers = providers::merge_preserving_keys(sent->providers, stored.providers);
  auto saved = saved_or_error(config);
  if (!saved) return saved;

  account->record_model_bind(kByokSource, account->signed_in_user_id());
  return saved;
}

Outcome providers_set_default(Call& call) {
  const std::string& name = call.args.get<std::string>("name");
  ProvidersConfigDto config = providers::load();
  if (config.providers.count(name) == 0) return Err(unknown_provider_text(name));
  config.default_provider = name;
  return saved_or_error(config);
}

Outcome providers_set_disabled(Call& call) {
  const std::string& name = call.args.get<std::string>("name");
  const bool disabled = call.args.get<bool>("disabled");
  ProvidersConfigDto config = providers::load();
  const auto found = config.providers.find(name);
  if (found == config.providers.end()) return Err(unknown_provider_text(name));
  found->second.disabled = disabled;
  return saved_or_error(config);
}

Outcome providers_reorder(Call& call) {
  const auto& ids = call.args.get<std::vector<std::string>>("ids");
  ProvidersConfigDto config = providers::load();
  // An unknown id still takes its position, so the front end's indices stay the stored orders.
  for (std::size_t position = 0; position < ids.size(); ++position) {
    const auto found = config.providers.find(ids[position]);
    if (found != config.providers.end()) found->second.order = static_cast<std::uint32_t>(position);
  }
  return saved_or_error(config);
}

Outcome provider_reveal_key(Call& call) {
  const ProvidersConfigDto config = providers::load();
  const auto found = config.providers.find(call.args.get<std::string>("name"));
  if (found == config.providers.end()) return Json(nullptr);
  const std::optional<std::string>& key = found->second.api_key;
  if (!key || vintrel::utf8::trim(*key).empty()) return Json(nullptr);
  return Json(*key);
}

Outcome provider_presets_list(Call&) {
  Json list = Json::array();
  for (const auto& preset : provider_presets::visible_presets()) {
    list.push_back(provider_presets::to_json(preset));
  }
  return list;
}

Outcome provider_test(Call& call) {
  auto dto = call.args.decode<providers::ProviderDto>("dto");
  if (!dto) return Err(std::move(dto).error());
  std::optional<std::string> name;
  if (const auto* given = call.args.find<std::string>("name")) name = *given;
  return provider_test::to_json(provider_test::provider_test(std::move(dto).value(), name));
}

}  // namespace

std::string unknown_provider_text(std::string_view id) {
  return vintrel::text::fill_text(kUnknownProvider, {id});
}

void register_provider_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("providers_get", providers_get);
  (void)handlers.add("providers_save", providers_save);
  (void)handlers.add("providers_set_default", providers_set_default);
  (void)handlers.add("providers_set_disabled", providers_set_disabled);
  (void)handlers.add("providers_reorder", providers_reorder);
  (void)handlers.add("provider_reveal_key", provider_reveal_key);
  (void)handlers.add("provider_presets_list", provider_presets_list);
  (void)handlers.add("provider_test", provider_test);
}

}  // namespace kelvane::provider_commands
