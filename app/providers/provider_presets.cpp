/*
 * Builds the settings screen's preset list by joining the vendor rows with a label-and-hint
 * overlay looked up by id. Rows pass through a filter, become `PresetDto` values, are joined by
 * the extras, and are sorted by label before the custom entry goes in front and positions are
 * numbered. The DTOs own their strings, so the list does not depend on the tables it came from.
 * `to_json` then writes one DTO as an object for the screen.
 */
#include "app/providers/provider_presets.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/general_workspace/topic.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"

namespace kelvane::provider_presets {
namespace {

using vintrel::i18n::TextKey;

// A row needs either `label` or `label_text`: with neither, the preset would show an empty label,
// because an existing overlay hides the vendor's display name.
struct Overlay {
  std::string_view id;
  std::string_view label;  // when the label is the same in every language
  std::optional<std::string_view> placeholder_model;
  bool hot;
  std::optional<TextKey> label_text{};  // a label of the text catalogue
};

// The catalogue text wins when both are given. It is looked up on each call, so a list holds the
// wording of the moment it was built and must be rebuilt after a language change.
std::string label_of(std::string_view label, const std::optional<TextKey>& text) {
  return std::string(text ? vintrel::i18n::t(*text) : label);
}

// The 17 rows cover the vendor table's 20 less the 3 hidden ids. The size is written out, so a new
// row needs it raised; a size too large would add rows with an empty id. Row order has no effect
// on the list.
constexpr std::array<Overlay, 17> kOverlay = {{
    {"anthropic", "Anthropic", "claude-sonnet-4-6", false},
    {"anthropic-compatible", {}, std::nullopt, false, TextKey::PresetAnthropicCompatible},
    {"deepseek", {}, std::nullopt, true, TextKey::PresetDeepseek},
    {"zhipu", {}, std::nullopt, true, TextKey::PresetZhipu},
    {"zhipu-coding", {}, std::nullopt, false, TextKey::PresetZhipuCoding},
    {"moonshot", {}, std::nullopt, true, TextKey::PresetMoonshot},
    {"longcat", {}, std::nullopt, false, TextKey::PresetLongcat},
    {"xiaomi-mimo", {}, std::nullopt, true, TextKey::PresetXiaomiMimo},
    {"minimax", "MiniMax", "abab6.5s-chat", false},
    {"ollama", {}, std::nullopt, false, TextKey::PresetOllama},
    {"openai", "OpenAI", std::nullopt, false},
    {"openai-compatible", {}, std::nullopt, false, TextKey::PresetOpenaiCompatible},
    {"opencode", "OpenCode Zen", std::nullopt, false},
    {"openrouter", "OpenRouter", std::nullopt, false},
    {"aliyun", {}, "qwen-plus", false, TextKey::PresetAliyun},
    {"siliconflow", {}, std::nullopt, false, TextKey::PresetSiliconflow},
    {"volcengine", {}, "doubao-pro-32k", false, TextKey::PresetVolcengine},
}};

// Presets of the vendor table that the settings screen never lists: the product's own hosted
// services have their own screens, and the Responses protocol has no provider here.
constexpr std::array<std::string_view, 3> kHiddenIds = {"glendrow", "sorbel", "openai-responses"};

// The product's extra presets beside the vendor table (none at present).
constexpr std::array<Extra, 0> kExtras = {};

// Kept out of `kExtras` because extras are sorted among the vendors, while this entry has a fixed
// place. Its protocol is only the starting choice.
constexpr Extra kCustom{"custom",           {},           "openai",
                        "manual",           std::nullopt, std::nullopt,
                        PresetAuth::ApiKey, false,        TextKey::PresetCustom};

// Returns a pointer into the static table, or null for a vendor without an overlay, which callers
// must check.
const Overlay* overlay_of(std::string_view id) {
  const auto* found = std::find_if(kOverlay.begin(), kOverlay.end(),
                                   [&](const Overlay& row) { return row.id == id; });
  return found == kOverlay.end() ? nullptr : found;
}

// Keeps "absent" distinct from an empty text, so that `to_json` writes null only for the former.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Leaves `order` and `protocol_editable` at their defaults, since both are set later by
// `visible_presets_from`.
PresetDto from_extra(const Extra& extra) {
  PresetDto dto;
  dto.id = std::string(extra.id);
  dto.label = label_of(extra.label, extra.label_text);
  dto.protocol = std::string(extra.protocol);
  dto.base_url = owned(extra.base_url);
  dto.auth = extra.auth;
  dto.placeholder_model = owned(extra.placeholder_model);
  dto.model_source = std::string(extra.model_source);
  dto.hot = extra.hot;
  return dto;
}

}  // namespace

const Extra& custom_preset() {
  return kCustom;
}

std::vector<PresetDto> visible_presets() {
  return visible_presets_from(provider_preset_table(), kExtras);
}

std::vector<PresetDto> visible_presets_from(std::span<const ProviderPreset> table,
                                            std::span<const Extra> extras) {
  std::vector<PresetDto> list;
  for (const ProviderPreset& preset : table) {
    if (std::find(kHiddenIds.begin(), kHiddenIds.end(), preset.id) != kHiddenIds.end()) continue;
    if (preset.auth == PresetAuthKind::Oauth) continue;
    const Overlay* overlay = overlay_of(preset.id);
    PresetDto dto;
    dto.id = std::string(preset.id);
    // Without an overlay a new vendor still appears, under its display name, with no model hint
    // and not hot.
    dto.label = overlay != nullptr ? label_of(overlay->label, overlay->label_text)
                                   : std::string(preset.display_name);
    dto.protocol = std::string(protocol_name(preset.protocol));
    dto.base_url = owned(preset.base_url);
    // `Oauth` rows were skipped above, so the fallback branch only ever sees `ApiKey`.
    dto.auth = preset.auth == PresetAuthKind::None ? PresetAuth::None : PresetAuth::ApiKey;
    dto.placeholder_model = overlay != nullptr ? owned(overlay->placeholder_model) : std::nullopt;
    dto.model_source = std::string(model_source_name(preset.model_source));
    dto.hot = overlay != nullptr && overlay->hot;
    list.push_back(std::move(dto));
  }
  for (const Extra& extra : extras) list.push_back(from_extra(extra));

  std::vector<std::pair<std::string, PresetDto>> keyed;
  keyed.reserve(list.size());
  for (PresetDto& dto : list) {
    // The key is computed once per entry rather than in every comparison, and before `dto` is
    // moved from on the next line, which would leave its label unspecified.
    std::string key = general_workspace::unicode_lower(dto.label);
    keyed.emplace_back(std::move(key), std::move(dto));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Equal labels fall back to the id, so the result does not depend on table order. A label
    // "MiniMax" sorts under "minimax", next to other labels in m whatever their case.
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });

  std::vector<PresetDto> sorted;
  sorted.reserve(keyed.size() + 1);
  // Added after the sort, so its translated label cannot move it from the first place.
  PresetDto custom = from_extra(kCustom);
  custom.protocol_editable = true;
  sorted.push_back(std::move(custom));
  for (auto& [key, dto] : keyed) sorted.push_back(std::move(dto));
  // Numbered last, once the positions are final: custom gets 0, and with the compiled-in tables
  // the 17 visible vendors get 1 to 17.
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i].order = static_cast<std::uint32_t>(i);
  return sorted;
}

vintrel::json::Json to_json(const PresetDto& preset) {
  using vintrel::json::Json;
  using vintrel::json::or_null;
  Json out = Json::object();
  out["id"] = preset.id;
  out["label"] = preset.label;
  out["protocol"] = preset.protocol;
  out["base_url"] = or_null(preset.base_url);
  out["auth"] = preset.auth == PresetAuth::None ? "none" : "api_key";
  out["placeholder_model"] = or_null(preset.placeholder_model);
  out["model_source"] = preset.model_source;
  out["hot"] = preset.hot;
  out["order"] = preset.order;
  out["protocol_editable"] = preset.protocol_editable;
  return out;
}

}  // namespace kelvane::provider_presets
