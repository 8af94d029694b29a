/*
 * Keeps the vendor presets in one constant array and turns the protocol and model-source enums
 * into lower-case words. `visible_presets` takes the span from `provider_preset_table` and hands
 * it to `visible_presets_from`, which calls both name functions for every row it keeps. Nothing
 * here is built or changed at run time, so no call order matters and the returned views stay valid
 * for the life of the program.
 */
#include "app/providers/engine_presets.h"

#include <array>

namespace kelvane::provider_presets {
namespace {

using Auth = PresetAuthKind;
using Protocol = PresetProtocol;
using Source = PresetModelSource;

// The length is deduced from the rows, so adding one needs no count changed. The id ties a row to
// its overlay and to the hidden ids, so renaming it here alone loses its label and hints or makes
// a hidden row visible. The key variable is not unique: zhipu and zhipu-coding share one. OpenAi
// base URLs already hold their version path because `probe_url` appends only "/models", while the
// anthropic row omits "/v1" because the probe appends "/v1/messages".
constexpr std::array kTable = {
    ProviderPreset{"glendrow", "Glendrow", "https://api.kelvane.ai/v1", Protocol::OpenAi,
                   Auth::ApiKey, Source::DiscoveryApi, "GLENDROW_API_KEY"},
    ProviderPreset{"sorbel", "Sorbel", "https://api.sorbel.ai/v1", Protocol::OpenAi, Auth::ApiKey,
                   Source::Manual, "SORBEL_API_KEY"},
    ProviderPreset{"aliyun", "Aliyun", "https://dashscope.aliyuncs.com/compatible-mode/v1",
                   Protocol::OpenAi, Auth::ApiKey, Source::Manual, "DASHSCOPE_API_KEY"},
    ProviderPreset{"volcengine", "Volcengine", "https://ark.cn-beijing.volces.com/api/v3",
                   Protocol::OpenAi, Auth::ApiKey, Source::Manual, "ARK_API_KEY"},
    ProviderPreset{"xiaomi-mimo", "Xiaomi MiMo", "https://api.xiaomimimo.com/v1", Protocol::OpenAi,
                   Auth::ApiKey, Source::Manual, "MIMO_API_KEY"},
    ProviderPreset{"deepseek", "DeepSeek", "https://api.deepseek.com/v1", Protocol::OpenAi,
                   Auth::ApiKey, Source::DiscoveryApi, "DEEPSEEK_API_KEY"},
    ProviderPreset{"longcat", "LongCat", "https://api.longcat.chat/openai/v1", Protocol::OpenAi,
                   Auth::ApiKey, Source::DiscoveryApi, "LONGCAT_API_KEY"},
    ProviderPreset{"zhipu", "Zhipu GLM", "https://open.bigmodel.cn/api/paas/v4", Protocol::OpenAi,
                   Auth::ApiKey, Source::Manual, "ZHIPU_API_KEY"},
    ProviderPreset{"zhipu-coding", "Zhipu GLM Coding Plan",
                   "https://open.bigmodel.cn/api/coding/paas/v4", Protocol::OpenAi, Auth::ApiKey,
                   Source::Manual, "ZHIPU_API_KEY"},
    ProviderPreset{"moonshot", "Moonshot Kimi", "https://api.moonshot.cn/v1", Protocol::OpenAi,
                   Auth::ApiKey, Source::DiscoveryApi, "MOONSHOT_API_KEY"},
    ProviderPreset{"minimax", "MiniMax", "https://api.minimax.chat/v1", Protocol::OpenAi,
                   Auth::ApiKey, Source::Manual, "MINIMAX_API_KEY"},
    ProviderPreset{"siliconflow", "SiliconFlow", "https://api.siliconflow.cn/v1", Protocol::OpenAi,
                   Auth::ApiKey, Source::DiscoveryApi, "SILICONFLOW_API_KEY"},
    ProviderPreset{"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", Protocol::OpenAi,
                   Auth::ApiKey, Source::DiscoveryApi, "OPENROUTER_API_KEY"},
    ProviderPreset{"opencode", "OpenCode Zen", "https://opencode.ai/zen/v1", Protocol::OpenAi,
                   Auth::ApiKey, Source::Manual, "OPENCODE_API_KEY"},
    ProviderPreset{"openai", "OpenAI", "https://api.openai.com/v1", Protocol::OpenAi, Auth::ApiKey,
                   Source::DiscoveryApi, "OPENAI_API_KEY"},
    ProviderPreset{"anthropic", "Anthropic", "https://api.anthropic.com", Protocol::Claude,
                   Auth::ApiKey, Source::Manual, "ANTHROPIC_API_KEY"},
    ProviderPreset{"ollama", "Ollama", "http://127.0.0.1:11434", Protocol::Ollama, Auth::None,
                   Source::DiscoveryApi, std::nullopt},
    ProviderPreset{"openai-compatible", "OpenAI Compatible", std::nullopt, Protocol::OpenAi,
                   Auth::ApiKey, Source::Manual, std::nullopt},
    ProviderPreset{"anthropic-compatible", "Anthropic Compatible", std::nullopt, Protocol::Claude,
                   Auth::ApiKey, Source::Manual, std::nullopt},
    ProviderPreset{"openai-responses", "OpenAI Responses", "https://api.openai.com/v1",
                   Protocol::Responses, Auth::ApiKey, Source::Manual, "OPENAI_API_KEY"},
};

}  // namespace

// "claude" and "ollama" are also the words `probe_url` and `parse_probe_models` compare with, so a
// changed spelling here must be changed there too.
std::string_view protocol_name(PresetProtocol protocol) {
  switch (protocol) {
  case PresetProtocol::OpenAi: return "openai";
  case PresetProtocol::Claude: return "claude";
  case PresetProtocol::Ollama: return "ollama";
  case PresetProtocol::Responses: return "responses";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. The switch
  // has no default, which lets a compiler warn when a new enumerator lacks a case.
  return "openai";
}

std::string_view model_source_name(PresetModelSource source) {
  switch (source) {
  case PresetModelSource::Embedded: return "embedded";
  case PresetModelSource::DiscoveryApi: return "discovery_api";
  case PresetModelSource::Manual: return "manual";
  }
  // An out-of-range value reads as "manual", which promises no model list from the vendor.
  return "manual";
}

std::span<const ProviderPreset> provider_preset_table() {
  // The span refers to static storage, so callers may keep it and the string views inside it.
  return kTable;
}

}  // namespace kelvane::provider_presets
