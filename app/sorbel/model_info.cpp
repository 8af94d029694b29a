#include "app/sorbel/model_info.h"

#include <limits>
#include <utility>

#include <algorithm>

#include "app/sorbel/slots.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"

namespace kelvane::sorbel {
namespace {

using vintrel::Err;
using vintrel::json::Json;

constexpr vintrel::i18n::UiText kNoDataArray{vintrel::i18n::TextKey::NoDataArray};

// A whole number from 1 to 2^32 - 1, else absent (zero, negative, fractional, other types).
std::optional<std::uint32_t> context_length(const Json& value) {
  if (!value.is_number_unsigned() && !value.is_number_integer()) return std::nullopt;
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return std::nullopt;
  }
  const auto n = value.get<std::uint64_t>();
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<ModelInfo> model_of(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id_key = element.find("id");
  const Json* id = id_key != element.end() ? &*id_key : nullptr;
  if (id == nullptr) {
    const auto model_key = element.find("model");
    if (model_key != element.end()) id = &*model_key;
  }
  if (id == nullptr || !id->is_string()) return std::nullopt;

  ModelInfo model;
  model.id = id->get<std::string>();
  const auto name = element.find("display_name");
  model.display_name =
      name != element.end() && name->is_string() ? name->get<std::string>() : model.id;
  if (const auto len = element.find("contextLen"); len != element.end()) {
    model.context_len = context_length(*len);
  }
  if (const auto modalities = element.find("supported_modalities");
      modalities != element.end() && modalities->is_array()) {
    for (const Json& item : *modalities) {
      if (item.is_string()) model.modalities.push_back(item.get<std::string>());
    }
  }
  if (const auto type = element.find("type"); type != element.end() && type->is_string()) {
    model.model_type = type->get<std::string>();
  }
  model.control_parameters = parse_effort_config(element);
  return model;
}

}  // namespace

vintrel::Result<std::vector<ModelInfo>, std::string> parse_models_body(std::string_view body) {
  auto doc = vintrel::json::parse_strict(body);
  if (!doc) return Err(std::move(doc).error().message);
  const auto data = doc->is_object() ? doc->find("data") : doc->end();
  if (!doc->is_object() || data == doc->end() || !data->is_array()) {
    return Err(std::string(kNoDataArray));
  }
  std::vector<ModelInfo> models;
  for (const Json& element : *data) {
    if (auto model = model_of(element)) models.push_back(std::move(*model));
  }
  return models;
}

std::optional<EffortConfig> parse_effort_config(const Json& model) {
  if (!model.is_object()) return std::nullopt;
  const auto control = model.find("control_parameters");
  if (control == model.end() || !control->is_object()) return std::nullopt;
  const auto openai = control->find("openai");
  if (openai == control->end() || !openai->is_object()) return std::nullopt;
  const auto levels = openai->find("reasoning_effort");
  if (levels == openai->end() || !levels->is_array()) return std::nullopt;
  EffortConfig effort;
  for (const Json& level : *levels) {
    if (level.is_string()) effort.reasoning_effort.push_back(level.get<std::string>());
  }
  if (effort.reasoning_effort.empty()) return std::nullopt;
  return effort;
}

Json to_json(const EffortConfig& effort) {
  Json out = Json::object();
  out["reasoning_effort"] = effort.reasoning_effort;
  return out;
}

Json to_json(const ModelInfo& model) {
  Json out = Json::object();
  out["id"] = model.id;
  out["display_name"] = model.display_name;
  out["context_len"] = vintrel::json::or_null(model.context_len);
  out["modalities"] = model.modalities;
  out["model_type"] = vintrel::json::or_null(model.model_type);
  out["control_parameters"] =
      model.control_parameters ? to_json(*model.control_parameters) : Json();
  return out;
}

std::vector<std::string> chat_model_ids_in_plan(const std::vector<ModelInfo>& models,
                                                const std::vector<std::string>& plan_models) {
  std::vector<std::string> ids;
  for (const ModelInfo& model : models) {
    if (is_vision_helper(model.id, model.model_type)) continue;
    if (model.model_type && *model.model_type != "chat") continue;
    if (!plan_models.empty() &&
        std::find(plan_models.begin(), plan_models.end(), model.id) == plan_models.end()) {
      continue;
    }
    ids.push_back(model.id);
  }
  return ids;
}

}  // namespace kelvane::sorbel
