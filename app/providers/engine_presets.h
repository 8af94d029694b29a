// The compiled-in table of model-vendor presets: each vendor's protocol, base URL, kind of
// authentication and where its model names come from, in the table's fixed order.
//
// Only the settings screen's preset list reads it (`visible_presets`), which hides some rows and
// relabels others.
//
//   for (const ProviderPreset& preset : provider_preset_table()) offer(preset.id, preset.protocol);
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kelvane::provider_presets {

enum class PresetProtocol { OpenAi, Claude, Ollama, Responses };
// `Oauth` is a kind of sign-in this product does not offer; no row uses it.
enum class PresetAuthKind { ApiKey, Oauth, None };
enum class PresetModelSource { Embedded, DiscoveryApi, Manual };

struct ProviderPreset {
  std::string_view id;
  std::string_view display_name;
  std::optional<std::string_view> base_url;
  PresetProtocol protocol;
  PresetAuthKind auth;
  PresetModelSource model_source;
  std::optional<std::string_view> key_env_var;
};

// "openai", "claude", "ollama", "responses".
[[nodiscard]] std::string_view protocol_name(PresetProtocol protocol);
// "embedded", "discovery_api", "manual".
[[nodiscard]] std::string_view model_source_name(PresetModelSource source);

[[nodiscard]] std::span<const ProviderPreset> provider_preset_table();

}  // namespace kelvane::provider_presets
