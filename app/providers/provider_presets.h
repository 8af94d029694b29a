// The presets the settings screen offers when the user adds a model provider of their own: the
// vendor table with the product's own labels and hints, the product's extra presets, and the
// "custom" entry first.
//
//   for (const PresetDto& preset : visible_presets()) list.push_back(to_json(preset));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/providers/engine_presets.h"
#include "engine/i18n/text_key.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::provider_presets {

enum class PresetAuth { ApiKey, None };

struct PresetDto {
  std::string id;
  std::string label;
  std::string protocol;  // "openai", "claude", "ollama" or "responses"
  std::optional<std::string> base_url;
  PresetAuth auth = PresetAuth::ApiKey;
  std::optional<std::string> placeholder_model;
  std::string model_source;  // "embedded", "discovery_api" or "manual"
  bool hot = false;
  std::uint32_t order = 0;
  bool protocol_editable = false;

  friend bool operator==(const PresetDto&, const PresetDto&) = default;
};

// A preset of the product's own, beside the vendor table.
struct Extra {
  std::string_view id;
  std::string_view label;
  std::string_view protocol;
  std::string_view model_source;
  std::optional<std::string_view> base_url;
  std::optional<std::string_view> placeholder_model;
  PresetAuth auth;
  bool hot;
  // When set, the label is this catalogue text in the interface language instead of `label`.
  std::optional<vintrel::i18n::TextKey> label_text{};
};

// The entry for an endpoint the user describes in full; the only one whose protocol is editable.
[[nodiscard]] const Extra& custom_preset();

// The list for the settings screen from the compiled-in tables.
[[nodiscard]] std::vector<PresetDto> visible_presets();

// The same from the given tables: hidden ids and presets of the `Oauth` kind left out, labels
// and hints from the overlay, sorted by lower-cased label and then id, "custom" first, `order`
// the position.
[[nodiscard]] std::vector<PresetDto> visible_presets_from(std::span<const ProviderPreset> table,
                                                          std::span<const Extra> extras);

// Every key always written; absent texts as null.
[[nodiscard]] vintrel::json::Json to_json(const PresetDto& preset);

}  // namespace kelvane::provider_presets
