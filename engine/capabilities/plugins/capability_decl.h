// The two records that declare a capability: its card in the marketplace manifest
// (`CapabilityDiscovery`: what listing and resolution need before the plugin is installed) and its
// execution definition in the plugin's own manifest (`CapabilityExecution`: what a session needs to
// carry it out). Both are read as members of their manifests' "capabilities" arrays and serialise
// to a JSON object holding every key, which the descriptor hash is taken over.
//
// clang-format off
//   const json::Json card = to_json(entry.capabilities.front());
//   const std::string hash = json_value_hash(card);
// clang-format on
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_box.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::plugins {

struct CapabilityDiscovery {
  std::string id;
  std::optional<std::string> domain;
  std::string display_zh;
  std::string summary_zh;
  std::string example_prompt_zh;
  std::optional<std::string> version;
  std::vector<std::string> dependencies;  // plugin names of the same marketplace

  friend bool operator==(const CapabilityDiscovery&, const CapabilityDiscovery&) = default;
};

struct CapabilityExecution {
  std::string id;
  std::optional<std::string> skill;
  std::optional<std::string> persona_ref;  // relative to the plugin root
  std::optional<std::string> domain;
  std::string display_zh;
  std::string summary_zh;
  std::string example_prompt_zh;
  std::vector<json::Box> dependencies;  // kept as read
  std::optional<std::string> version;
  std::optional<std::string> output_format;

  friend bool operator==(const CapabilityExecution&, const CapabilityExecution&) = default;
};

// Every key of the record, absent optional ones as null, the keys in ascending byte order.
[[nodiscard]] json::Json to_json(const CapabilityDiscovery& card);
[[nodiscard]] json::Json to_json(const CapabilityExecution& definition);

}  // namespace vintrel::plugins

namespace vintrel::json {

template <>
struct Decoder<plugins::CapabilityDiscovery> {
  static Result<plugins::CapabilityDiscovery, JsonError> decode(const Json& value,
                                                                std::string_view path);
};

template <>
struct Decoder<plugins::CapabilityExecution> {
  static Result<plugins::CapabilityExecution, JsonError> decode(const Json& value,
                                                                std::string_view path);
};

}  // namespace vintrel::json
