// The records of providers.json: the user's own model providers ("bring your own key"), each an
// OpenAI-compatible, Anthropic or Ollama endpoint with an optional key and a list of models.
//
// The same records are the JSON forms the settings screen exchanges with the host; their reading
// and writing is in dto_json.h.
//
//   ProvidersConfigDto config = providers::load();
//   for (const auto& [id, provider] : config.providers) show(id, provider.models.front().model);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::providers {

struct ProviderModelDto {
  std::string model;  // the model id sent to the service
  std::optional<std::uint32_t> context_window{};
  std::optional<bool> supports_images{};

  friend bool operator==(const ProviderModelDto&, const ProviderModelDto&) = default;
};

struct ProviderDto {
  std::optional<std::string> display_name{};
  std::optional<std::string> vendor{};
  std::string
      type;  // the protocol: "anthropic"/"claude", "ollama", anything else OpenAI-compatible
  std::string model;  // legacy single model, kept equal to the first entry of `models`
  std::optional<std::string> api_key{};  // as entered, untrimmed
  std::optional<std::string> base_url{};
  bool disabled = false;
  // Legacy mirrors of the first model's values.
  std::optional<std::uint32_t> context_window{};
  std::optional<bool> supports_images{};
  std::vector<ProviderModelDto> models{};
  std::optional<std::uint32_t> order{};  // display position

  friend bool operator==(const ProviderDto&, const ProviderDto&) = default;
};

// Provider id to record. The ids' order carries no meaning; the display order is `order`.
using ProviderMap = std::map<std::string, ProviderDto>;

struct ProvidersConfigDto {
  std::string default_provider;
  ProviderMap providers;

  friend bool operator==(const ProvidersConfigDto&, const ProvidersConfigDto&) = default;
};

}  // namespace kelvane::providers
