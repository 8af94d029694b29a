/*
 * Converts the two capability records between JSON and their structs. Each decoder pulls its keys
 * through an `ObjectReader`, whose `finish` gives either the filled record or the error, so the
 * field reads need no checks of their own. The `to_json` functions go the other way and sort the
 * keys last, so that equal records give equal text whatever order the fields are listed in.
 */
#include "engine/capabilities/plugins/capability_decl.h"

#include "engine/toolkit/json.h"

namespace vintrel::json {

Result<plugins::CapabilityDiscovery, JsonError>
Decoder<plugins::CapabilityDiscovery>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  plugins::CapabilityDiscovery card;
  card.id = object.required<std::string>("id");
  card.domain = object.optional<std::string>("domain");
  card.display_zh = object.value_or<std::string>("display_zh", "");
  card.summary_zh = object.value_or<std::string>("summary_zh", "");
  card.example_prompt_zh = object.value_or<std::string>("example_prompt_zh", "");
  card.version = object.optional<std::string>("version");
  card.dependencies = object.value_or<std::vector<std::string>>("dependencies", {});
  return object.finish(std::move(card));
}

Result<plugins::CapabilityExecution, JsonError>
Decoder<plugins::CapabilityExecution>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  plugins::CapabilityExecution definition;
  definition.id = object.required<std::string>("id");
  definition.skill = object.optional<std::string>("skill");
  definition.persona_ref = object.optional<std::string>("persona_ref");
  definition.domain = object.optional<std::string>("domain");
  definition.display_zh = object.value_or<std::string>("display_zh", "");
  definition.summary_zh = object.value_or<std::string>("summary_zh", "");
  definition.example_prompt_zh = object.value_or<std::string>("example_prompt_zh", "");
  // Each element is taken as raw JSON and boxed, so a dependency may have any form here, whereas a
  // discovery card accepts strings alone.
  for (Json& dependency : object.value_or<std::vector<Json>>("dependencies", {})) {
    definition.dependencies.emplace_back(std::move(dependency));
  }
  definition.version = object.optional<std::string>("version");
  definition.output_format = object.optional<std::string>("output_format");
  return object.finish(std::move(definition));
}

}  // namespace vintrel::json

namespace vintrel::plugins {

using json::Json;
using json::or_null;

Json to_json(const CapabilityDiscovery& card) {
  // A card with nothing but the id "a" gives the keys dependencies, display_zh, domain,
  // example_prompt_zh, id, summary_zh, version, with [] for the list, null for domain and version,
  // and "" for the texts.
  return json::with_sorted_keys(Json{
      {"id", card.id},
      {"domain", or_null(card.domain)},
      {"display_zh", card.display_zh},
      {"summary_zh", card.summary_zh},
      {"example_prompt_zh", card.example_prompt_zh},
      {"version", or_null(card.version)},
      {"dependencies", card.dependencies},
  });
}

Json to_json(const CapabilityExecution& definition) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed Json
  // would be null and so change the hashed text.
  Json dependencies = Json::array();
  for (const json::Box& dependency : definition.dependencies) dependencies.push_back(*dependency);
  return json::with_sorted_keys(Json{
      {"id", definition.id},
      {"skill", or_null(definition.skill)},
      {"persona_ref", or_null(definition.persona_ref)},
      {"domain", or_null(definition.domain)},
      {"display_zh", definition.display_zh},
      {"summary_zh", definition.summary_zh},
      {"example_prompt_zh", definition.example_prompt_zh},
      {"dependencies", std::move(dependencies)},
      {"version", or_null(definition.version)},
      {"output_format", or_null(definition.output_format)},
  });
}

}  // namespace vintrel::plugins
