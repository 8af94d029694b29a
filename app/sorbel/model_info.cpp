#include "app/sorbel/model_info.h"

#include <limits>
#include <utility>

#include <algorithm>

#include "app/sorbel/slots.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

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

bool is_chat_model(std::string_view id, const std::optional<std::string>& model_type) {
  if (is_vision_helper(id, model_type)) return false;
  return !model_type || *model_type == "chat";
}

std::vector<std::string> chat_model_ids_in_plan(const std::vector<ModelInfo>& models,
                                                const std::vector<std::string>& plan_models) {
  std::vector<std::string> ids;
  for (const ModelInfo& model : models) {
    if (!is_chat_model(model.id, model.model_type)) continue;
    if (!plan_models.empty() &&
        std::find(plan_models.begin(), plan_models.end(), model.id) == plan_models.end()) {
      continue;
    }
    ids.push_back(model.id);
  }
  return ids;
}

std::vector<std::string> default_disabled_beyond_top(const std::vector<std::string>& ids,
                                                     const std::vector<ModelInfo>& models) {
  constexpr std::size_t kActiveByDefault = 3;
  std::vector<std::string> disabled;
  std::size_t chat_seen = 0;
  for (const std::string& id : ids) {
    const auto found = std::find_if(models.begin(), models.end(),
                                    [&id](const ModelInfo& model) { return model.id == id; });
    const std::optional<std::string> type =
        found == models.end() ? std::nullopt : found->model_type;
    if (!is_chat_model(id, type)) continue;
    if (++chat_seen > kActiveByDefault) disabled.push_back(id);
  }
  return disabled;
}

namespace {

struct GatewayError {
  std::optional<std::string> code;
  std::optional<std::string> type;
  std::optional<std::string> message;
};

std::optional<std::string> gateway_text(const Json& value) {
  if (value.is_string()) {
    const std::string_view trimmed = vintrel::utf8::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return value.dump();
  return std::nullopt;
}

GatewayError gateway_error(std::string_view body) {
  GatewayError error;
  const Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_object()) return error;
  const Json* nested = nullptr;
  if (auto it = parsed.find("error"); it != parsed.end() && it->is_object()) nested = &*it;
  const auto read = [&](const char* key) -> std::optional<std::string> {
    if (nested != nullptr) {
      if (auto it = nested->find(key); it != nested->end()) return gateway_text(*it);
    }
    if (auto it = parsed.find(key); it != parsed.end()) return gateway_text(*it);
    return std::nullopt;
  };
  error.code = read("code");
  error.type = read("type");
  error.message = read("message");
  return error;
}

using vintrel::i18n::TextKey;

std::optional<TextKey> code_text(std::string_view code) {
  struct Row {
    std::string_view code;
    TextKey text;
  };
  static constexpr Row kRows[] = {
      {"access_denied", TextKey::SorbelAccessDenied},
      {"invalid_api_key", TextKey::SorbelInvalidKey},
      {"api_key_disabled", TextKey::SorbelKeyDisabled},
      {"api_key_suspended", TextKey::SorbelNoBalance},
      {"payment_required", TextKey::SorbelNoBalance},
      {"insufficient_balance", TextKey::SorbelNoBalance},
      {"billing_hard_limit_reached", TextKey::SorbelNoBalance},
      {"upstream_overloaded", TextKey::SorbelBusy},
      {"no_available_provider", TextKey::SorbelBusy},
      {"Throttling.RateQuota", TextKey::SorbelTooFrequent},
      {"Throttling.AllocationQuota", TextKey::SorbelFreeQuotaUsed},
  };
  for (const Row& row : kRows) {
    if (row.code == code) return row.text;
  }
  return std::nullopt;
}

}  // namespace

std::string fetch_error_message(std::uint16_t status, std::string_view body) {
  using vintrel::i18n::t;
  const GatewayError error = gateway_error(body);
  if (error.code) {
    if (auto text = code_text(*error.code)) return std::string(t(*text));
  } else if (error.type == "invalid_request_error" && (status == 400 || status == 401)) {
    return std::string(t(TextKey::SorbelKeyNotSent));
  }
  if (status == 401 || status == 403) return std::string(t(TextKey::SorbelKeyRefused));
  if (status == 402) return std::string(t(TextKey::SorbelNoBalance));
  if (status == 429) return std::string(t(TextKey::SorbelTooFrequent));
  if (status >= 500 && status <= 599) return std::string(t(TextKey::SorbelUnavailable));
  if (error.message) {
    return vintrel::i18n::t_format(TextKey::SorbelStatusDetail,
                                   {std::to_string(status), *error.message});
  }
  return vintrel::i18n::t_format(TextKey::AccountServiceError, {std::to_string(status)});
}

}  // namespace kelvane::sorbel
