/*
 * Checks how the list of provider presets is assembled and turned into JSON. The first test
 * compares the compiled-in tables, row by row, with a full expected list, including key order and
 * the difference between a null and a missing value. The second feeds small tables of its own to
 * `visible_presets_from` to pin down filtering, relabelling and sorting. In both, a preset's
 * `order` must equal its place in the list.
 */
#include "app/providers/provider_presets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"

namespace kelvane::provider_presets {
namespace {

using vintrel::json::Json;

// Rows stand in final order: "custom" first, then by label without regard to case. "MiMo" thus
// precedes "MiniMax", and "GLM Coding Plan" precedes the GLM label that continues in Chinese. A
// new preset has to be inserted at its sorted place, since the index is also the expected `order`.
TEST(VisiblePresets, TheCompiledTablesGiveTheSettingsList) {
  struct Row {
    std::string_view id;
    std::string_view label;
    std::string_view protocol;
    std::optional<std::string_view> url_path;  // none: null; "" the bare vendor address
    std::string_view auth;
    std::optional<std::string_view> placeholder;
    std::string_view source;
    bool hot;
  };
  const Row expected[] = {
      {"custom", "Custom 自定义", "openai", std::nullopt, "api_key", std::nullopt, "manual", false},
      {"aliyun", "Aliyun 阿里云百炼", "openai", "/compatible-mode/v1", "api_key", "qwen-plus",
       "manual", false},
      {"anthropic", "Anthropic", "claude", "", "api_key", "claude-sonnet-4-6", "manual", false},
      {"anthropic-compatible", "Anthropic 兼容端点", "claude", std::nullopt, "api_key",
       std::nullopt, "manual", false},
      {"deepseek", "DeepSeek 深度求索", "openai", "/v1", "api_key", std::nullopt, "discovery_api",
       true},
      {"zhipu-coding", "GLM Coding Plan 智谱编码套餐", "openai", "/api/coding/paas/v4", "api_key",
       std::nullopt, "manual", false},
      {"zhipu", "GLM 智谱", "openai", "/api/paas/v4", "api_key", std::nullopt, "manual", true},
      {"moonshot", "Kimi 月之暗面", "openai", "/v1", "api_key", std::nullopt, "discovery_api",
       true},
      {"longcat", "LongCat 美团龙猫", "openai", "/openai/v1", "api_key", std::nullopt,
       "discovery_api", false},
      {"xiaomi-mimo", "MiMo 小米", "openai", "/v1", "api_key", std::nullopt, "manual", true},
      {"minimax", "MiniMax", "openai", "/v1", "api_key", "abab6.5s-chat", "manual", false},
      {"ollama", "Ollama 本地", "ollama", "", "none", std::nullopt, "discovery_api", false},
      {"openai", "OpenAI", "openai", "/v1", "api_key", std::nullopt, "discovery_api", false},
      {"openai-compatible", "OpenAI 兼容端点", "openai", std::nullopt, "api_key", std::nullopt,
       "manual", false},
      {"opencode", "OpenCode Zen", "openai", "/zen/v1", "api_key", std::nullopt, "manual", false},
      {"openrouter", "OpenRouter", "openai", "/api/v1", "api_key", std::nullopt, "discovery_api",
       false},
      {"siliconflow", "SiliconFlow 硅基流动", "openai", "/v1", "api_key", std::nullopt,
       "discovery_api", false},
      {"volcengine", "Volcengine 火山引擎", "openai", "/api/v3", "api_key", "doubao-pro-32k",
       "manual", false},
  };
  const std::vector<PresetDto> list = visible_presets();
  // Must stop the test on a mismatch, because the loop indexes `expected` with positions from
  // `list`.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const PresetDto& preset = list[i];
    const Row& row = expected[i];
    SCOPED_TRACE(std::string(row.id));
    const Json json = to_json(preset);
    EXPECT_EQ(json["id"], row.id);
    EXPECT_EQ(json["label"], row.label);
    EXPECT_EQ(json["protocol"], row.protocol);
    EXPECT_EQ(json["auth"], row.auth);
    EXPECT_EQ(json["model_source"], row.source);
    EXPECT_EQ(json["hot"], row.hot);
    EXPECT_EQ(json["order"], i);
    // Only the first entry, "custom", lets the user change the protocol.
    EXPECT_EQ(json["protocol_editable"], i == 0);
    if (row.placeholder) {
      EXPECT_EQ(json["placeholder_model"], *row.placeholder);
    } else {
      // The key has to be present with a null value; leaving it out would not do.
      EXPECT_TRUE(json.contains("placeholder_model") && json["placeholder_model"].is_null());
    }
    if (!row.url_path) {
      EXPECT_TRUE(json.contains("base_url") && json["base_url"].is_null());
      // A null address has nothing further to check, and the dereferences below need a value.
      continue;
    }
    ASSERT_TRUE(preset.base_url);
    // For Ollama this holds scheme, host and port, so the slash search below starts after the
    // port; for the others it starts after the two slashes of the scheme.
    const std::string scheme = row.id == "ollama" ? "http://127.0.0.1:11434" : "https://";
    EXPECT_TRUE(preset.base_url->starts_with(scheme)) << *preset.base_url;
    EXPECT_TRUE(preset.base_url->ends_with(*row.url_path)) << *preset.base_url;
    // An empty path passes `ends_with` for any address, so this is the real check for bare ones.
    // With "/v1" a slash is found and both sides are false; with "" none may be found and both
    // sides are true.
    EXPECT_EQ(preset.base_url->find('/', scheme.size()) == std::string::npos, row.url_path->empty())
        << *preset.base_url;
  }
  std::vector<std::string> keys;
  // Kept in a named variable because `items()` refers into the object during the loop. The
  // comparison below is ordered, so moving a field in the JSON output fails the test.
  const Json first = to_json(list[0]);
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "protocol", "base_url", "auth",
                                            "placeholder_model", "model_source", "hot", "order",
                                            "protocol_editable"}));
}

TEST(VisiblePresets, OtherTablesAreFilteredRelabelledAndSortedWithoutRegardToCase) {
  // Of these six rows, "signin" is dropped for its sign-in kind and "sorbel" for its id, as its
  // other settings match rows that stay. Four rows, the one extra and the built-in "custom" make
  // the six expected ids.
  const ProviderPreset table[] = {
      {"zeta", "zeta lower", std::nullopt, PresetProtocol::OpenAi, PresetAuthKind::ApiKey,
       PresetModelSource::Embedded, std::nullopt},
      {"signin", "Signs In", std::nullopt, PresetProtocol::OpenAi, PresetAuthKind::Oauth,
       PresetModelSource::Manual, std::nullopt},
      {"sorbel", "Hidden", std::nullopt, PresetProtocol::OpenAi, PresetAuthKind::ApiKey,
       PresetModelSource::Manual, std::nullopt},
      {"b-twin", "Alpha", std::nullopt, PresetProtocol::Responses, PresetAuthKind::None,
       PresetModelSource::Manual, std::nullopt},
      {"a-twin", "ALPHA", "https://a.example", PresetProtocol::Ollama, PresetAuthKind::ApiKey,
       PresetModelSource::DiscoveryApi, std::nullopt},
      {"deepseek", "Engine Name", std::nullopt, PresetProtocol::OpenAi, PresetAuthKind::ApiKey,
       PresetModelSource::Manual, std::nullopt},
  };
  const Extra extras[] = {
      {"extra", "Beta", "claude", "manual", "https://b.example", "b-1", PresetAuth::None, true},
  };
  const std::vector<PresetDto> list = visible_presets_from(table, extras);
  std::vector<std::string> ids;
  for (const PresetDto& preset : list) ids.push_back(preset.id);
  // "ALPHA" and "Alpha" are equal when case is ignored. The tie does not keep table order:
  // "b-twin" is listed first but comes out second.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"custom", "a-twin", "b-twin", "extra", "deepseek", "zeta"}));
  EXPECT_EQ(list[2].label, "Alpha");
  EXPECT_EQ(list[2].protocol, "responses");
  EXPECT_EQ(list[2].auth, PresetAuth::None);
  EXPECT_FALSE(list[2].hot);
  EXPECT_EQ(list[2].placeholder_model, std::nullopt);
  // The extra's model, hot flag and sign-in kind are given directly in its row, unlike the table
  // rows, which have no hot flag.
  EXPECT_EQ(list[3].placeholder_model, "b-1");
  EXPECT_TRUE(list[3].hot);
  EXPECT_FALSE(list[3].protocol_editable);
  // The table's own label "Engine Name" is replaced for this id, and the hot mark is added too,
  // since the table row carries none.
  EXPECT_EQ(list[4].label, "DeepSeek 深度求索");
  EXPECT_TRUE(list[4].hot);
  // Numbering is done after filtering and sorting, so the last of six entries gets 5.
  EXPECT_EQ(list[5].order, 5U);
}

}  // namespace
}  // namespace kelvane::provider_presets
