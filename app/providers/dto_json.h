// The JSON forms of the provider records, as providers.json stores them and the settings screen
// sends them.
//
// Reading: a provider without "type" or "model", or a model entry without "model", is malformed,
// and so is whatever holds it; missing optional keys take their defaults; unknown keys are
// ignored. Writing: keys in their fixed order, optional values only when present, "disabled" only
// when true.
//
//   auto config = vintrel::json::decode<ProvidersConfigDto>(doc, "$");
//   std::string text = vintrel::json::dump_pretty(to_json(*config));
#pragma once

#include <string_view>

#include "app/providers/dto.h"
#include "engine/toolkit/json.h"

namespace kelvane::providers {

[[nodiscard]] vintrel::json::Json to_json(const ProviderModelDto& model);
[[nodiscard]] vintrel::json::Json to_json(const ProviderDto& provider);
[[nodiscard]] vintrel::json::Json to_json(const ProvidersConfigDto& config);

}  // namespace kelvane::providers

namespace vintrel::json {

template <>
struct Decoder<kelvane::providers::ProviderModelDto> {
  static Result<kelvane::providers::ProviderModelDto, JsonError> decode(const Json& value,
                                                                        std::string_view path);
};

template <>
struct Decoder<kelvane::providers::ProviderDto> {
  static Result<kelvane::providers::ProviderDto, JsonError> decode(const Json& value,
                                                                   std::string_view path);
};

template <>
struct Decoder<kelvane::providers::ProvidersConfigDto> {
  static Result<kelvane::providers::ProvidersConfigDto, JsonError> decode(const Json& value,
                                                                          std::string_view path);
};

}  // namespace vintrel::json
