#include "app/providers/dto_json.h"

#include <string>
#include <utility>

namespace kelvane::providers {

using vintrel::json::Json;

namespace {

template <class T>
void put_optional(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace

Json to_json(const ProviderModelDto& model) {
  Json out = Json::object();
  out["model"] = model.model;
  put_optional(out, "context_window", model.context_window);
  put_optional(out, "supports_images", model.supports_images);
  return out;
}

Json to_json(const ProviderDto& provider) {
  Json out = Json::object();
  put_optional(out, "display_name", provider.display_name);
  put_optional(out, "vendor", provider.vendor);
  out["type"] = provider.type;
  out["model"] = provider.model;
  put_optional(out, "api_key", provider.api_key);
  put_optional(out, "base_url", provider.base_url);
  if (provider.disabled) out["disabled"] = true;
  put_optional(out, "context_window", provider.context_window);
  put_optional(out, "supports_images", provider.supports_images);
  Json models = Json::array();
  for (const ProviderModelDto& model : provider.models) models.push_back(to_json(model));
  out["models"] = std::move(models);
  put_optional(out, "order", provider.order);
  return out;
}

Json to_json(const ProvidersConfigDto& config) {
  Json out = Json::object();
  out["default_provider"] = config.default_provider;
  Json providers = Json::object();
  for (const auto& [id, provider] : config.providers) providers[id] = to_json(provider);
  out["providers"] = std::move(providers);
  return out;
}

}  // namespace kelvane::providers

namespace vintrel::json {

using kelvane::providers::ProviderDto;
using kelvane::providers::ProviderMap;
using kelvane::providers::ProviderModelDto;
using kelvane::providers::ProvidersConfigDto;

Result<ProviderModelDto, JsonError> Decoder<ProviderModelDto>::decode(const Json& value,
                                                                      std::string_view path) {
  ObjectReader object(value, std::string(path));
  ProviderModelDto model;
  model.model = object.required<std::string>("model");
  model.context_window = object.optional<std::uint32_t>("context_window");
  model.supports_images = object.optional<bool>("supports_images");
  return object.finish(std::move(model));
}

Result<ProviderDto, JsonError> Decoder<ProviderDto>::decode(const Json& value,
                                                            std::string_view path) {
  ObjectReader object(value, std::string(path));
  ProviderDto provider;
  provider.display_name = object.optional<std::string>("display_name");
  provider.vendor = object.optional<std::string>("vendor");
  provider.type = object.required<std::string>("type");
  provider.model = object.required<std::string>("model");
  provider.api_key = object.optional<std::string>("api_key");
  provider.base_url = object.optional<std::string>("base_url");
  provider.disabled = object.optional<bool>("disabled").value_or(false);
  provider.context_window = object.optional<std::uint32_t>("context_window");
  provider.supports_images = object.optional<bool>("supports_images");
  provider.models = object.optional<std::vector<ProviderModelDto>>("models").value_or(
      std::vector<ProviderModelDto>{});
  provider.order = object.optional<std::uint32_t>("order");
  return object.finish(std::move(provider));
}

Result<ProvidersConfigDto, JsonError> Decoder<ProvidersConfigDto>::decode(const Json& value,
                                                                          std::string_view path) {
  ObjectReader object(value, std::string(path));
  ProvidersConfigDto config;
  config.default_provider = object.optional<std::string>("default_provider").value_or("");
  const std::optional<Json> providers = object.optional<Json>("providers");
  VINTREL_TRY_VOID(object.status());
  if (providers) {
    const std::string providers_path = member_path(path, "providers");
    if (!providers->is_object()) return Err(invalid_type(providers_path, "an object", *providers));
    for (const auto& [id, entry] : providers->items()) {
      VINTREL_TRY(ProviderDto provider,
                  Decoder<ProviderDto>::decode(entry, member_path(providers_path, id)));
      config.providers.insert_or_assign(id, std::move(provider));
    }
  }
  return config;
}

}  // namespace vintrel::json
