#include "app/provider_presets/provider_presets.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/general_workspace/topic.h"
#include "engine/kernel/json.h"

namespace kelvane::provider_presets {
namespace {

struct Overlay {
  std::string_view id;
  std::string_view label;
  std::optional<std::string_view> placeholder_model;
  bool hot;
};

constexpr std::array<Overlay, 17> kOverlay = {{
    {"anthropic", "Anthropic", "claude-sonnet-4-6", false},
    {"anthropic-compatible", "Anthropic 兼容端点", std::nullopt, false},
    {"deepseek", "DeepSeek 深度求索", std::nullopt, true},
    {"zhipu", "GLM 智谱", std::nullopt, true},
    {"zhipu-coding", "GLM Coding Plan 智谱编码套餐", std::nullopt, false},
    {"moonshot", "Kimi 月之暗面", std::nullopt, true},
    {"longcat", "LongCat 美团龙猫", std::nullopt, false},
    {"xiaomi-mimo", "MiMo 小米", std::nullopt, true},
    {"minimax", "MiniMax", "abab6.5s-chat", false},
    {"ollama", "Ollama 本地", std::nullopt, false},
    {"openai", "OpenAI", std::nullopt, false},
    {"openai-compatible", "OpenAI 兼容端点", std::nullopt, false},
    {"opencode", "OpenCode Zen", std::nullopt, false},
    {"openrouter", "OpenRouter", std::nullopt, false},
    {"aliyun", "Aliyun 阿里云百炼", "qwen-plus", false},
    {"siliconflow", "SiliconFlow 硅基流动", std::nullopt, false},
    {"volcengine", "Volcengine 火山引擎", "doubao-pro-32k", false},
}};

// Presets of the vendor table that the settings screen never lists: the product's own hosted
// services have their own screens, and the Responses protocol has no provider here.
constexpr std::array<std::string_view, 3> kHiddenIds = {"glendrow", "sorbel", "openai-responses"};

// The product's extra presets beside the vendor table (none at present).
constexpr std::array<Extra, 0> kExtras = {};

constexpr Extra kCustom{"custom",     "Custom 自定义", "openai",           "manual",
                        std::nullopt, std::nullopt,    PresetAuth::ApiKey, false};

const Overlay* overlay_of(std::string_view id) {
  const auto* found = std::find_if(kOverlay.begin(), kOverlay.end(),
                                   [&](const Overlay& row) { return row.id == id; });
  return found == kOverlay.end() ? nullptr : found;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

PresetDto from_extra(const Extra& extra) {
  PresetDto dto;
  dto.id = std::string(extra.id);
  dto.label = std::string(extra.label);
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
    dto.label = std::string(overlay != nullptr ? overlay->label : preset.display_name);
    dto.protocol = std::string(protocol_name(preset.protocol));
    dto.base_url = owned(preset.base_url);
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
    std::string key = general_workspace::unicode_lower(dto.label);
    keyed.emplace_back(std::move(key), std::move(dto));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });

  std::vector<PresetDto> sorted;
  sorted.reserve(keyed.size() + 1);
  PresetDto custom = from_extra(kCustom);
  custom.protocol_editable = true;
  sorted.push_back(std::move(custom));
  for (auto& [key, dto] : keyed) sorted.push_back(std::move(dto));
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
