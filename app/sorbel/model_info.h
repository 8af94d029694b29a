// One model of an OpenAI-compatible models list, and the reading of such a list.
//
// The hosted service's models endpoint and the user's own OpenAI-compatible endpoints answer
// {"data": [...]}; each element that can be read becomes one `ModelInfo`, in the reply's order.
//
//   auto models = sorbel::parse_models_body(body);
//   if (!models) return fail("解析模型列表失败：" + models.error());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sorbel {

// The reasoning-effort levels a model accepts.
struct EffortConfig {
  std::vector<std::string> reasoning_effort;

  friend bool operator==(const EffortConfig&, const EffortConfig&) = default;
};

struct ModelInfo {
  std::string id;
  std::string display_name;
  std::optional<std::uint32_t> context_len{};  // absent for none or zero
  std::vector<std::string> modalities{};
  std::optional<std::string> model_type{};
  std::optional<EffortConfig> control_parameters{};

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// The reply's models, or the error text: the JSON reader's for a body that is not JSON,
// "响应缺少 data 数组" when there is no "data" array.
[[nodiscard]] vintrel::Result<std::vector<ModelInfo>, std::string>
parse_models_body(std::string_view body);

// control_parameters.openai.reasoning_effort of one model object, its text elements in order;
// absent when the path is missing or no text remains.
[[nodiscard]] std::optional<EffortConfig> parse_effort_config(const vintrel::json::Json& model);

// The ids of the chat models (not a vision helper, and no type or the type "chat"), in list
// order; with plan models given, only the ids among them (exact). No plan models restrict
// nothing.
[[nodiscard]] std::vector<std::string>
chat_model_ids_in_plan(const std::vector<ModelInfo>& models,
                       const std::vector<std::string>& plan_models);

// Not a vision helper, and no type or exactly "chat".
[[nodiscard]] bool is_chat_model(std::string_view id, const std::optional<std::string>& model_type);

// The chat models among `ids` after the first three (an id `models` does not list has no type):
// the ones a slot's first list switches off.
[[nodiscard]] std::vector<std::string>
default_disabled_beyond_top(const std::vector<std::string>& ids,
                            const std::vector<ModelInfo>& models);

// The user text for a models reply with `status` other than 200: from the gateway's error code,
// its type, then the status.
[[nodiscard]] std::string fetch_error_message(std::uint16_t status, std::string_view body);

// The six keys in their fixed order; absent values as null, lists always as arrays.
[[nodiscard]] vintrel::json::Json to_json(const ModelInfo& model);
[[nodiscard]] vintrel::json::Json to_json(const EffortConfig& effort);

}  // namespace kelvane::sorbel
