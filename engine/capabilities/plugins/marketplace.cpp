/*
 * Reads a marketplace's manifest: its plugins, where each comes from, and its domains. The text is
 * parsed once, and the parser's list of repeated keys is used twice: to refuse repeats in the
 * manifest's own records, and to mark sources that contain one. Sources are read leniently, so an
 * unknown form is kept as raw JSON and does not fail the manifest, while a fault in another field
 * of an entry does. Path sources are checked against the marketplace root at the end.
 */
#include "engine/capabilities/plugins/marketplace.h"

#include <array>
#include <set>
#include <utility>

#include "engine/toolkit/json.h"

namespace vintrel::json {

template <>
struct Decoder<plugins::DomainEntry> {
  static Result<plugins::DomainEntry, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader object(value, std::string(path));
    plugins::DomainEntry domain;
    domain.slug = object.required<std::string>("slug");
    domain.display_zh = object.required<std::string>("display_zh");
    domain.route_domain = object.optional<std::string>("route_domain");
    return object.finish(std::move(domain));
  }
};

}  // namespace vintrel::json

namespace vintrel::plugins {
namespace {

using json::Json;
using json::JsonError;

// Tried in this order. Unlike a plugin's manifest, this one is not looked for directly in the
// root.
constexpr std::array<std::string_view, 2> kMarketplaceCandidates = {
    ".vintrel-plugin/marketplace.json", ".claude-plugin/marketplace.json"};

struct KindName {
  ExternalSource::Kind kind;
  std::string_view name;
};

// The tags as they appear in a source object. A new kind needs a row here, with the array size
// raised, and a case in `external_source`.
constexpr std::array<KindName, 5> kKinds = {{
    {ExternalSource::Kind::Url, "url"},
    {ExternalSource::Kind::Git, "git"},
    {ExternalSource::Kind::Github, "github"},
    {ExternalSource::Kind::GitSubdir, "git-subdir"},
    {ExternalSource::Kind::Local, "local"},
}};

std::optional<ExternalSource::Kind> kind_named(const Json& tag) {
  // `get_ref` throws on a value of another type, so the string check has to come first. The match
  // is exact: "Git" is no known kind.
  if (!tag.is_string()) return std::nullopt;
  for (const KindName& entry : kKinds) {
    if (entry.name == tag.get_ref<const std::string&>()) return entry.kind;
  }
  return std::nullopt;
}

// The external form of a source object; none when it does not read as one.
std::optional<ExternalSource> external_source(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto tag = value.find("source");
  if (tag == value.end()) return std::nullopt;
  const std::optional<ExternalSource::Kind> kind = kind_named(*tag);
  if (!kind) return std::nullopt;
  // The path given to the reader does not matter, because its error is never reported; only `ok`
  // is consulted.
  json::ObjectReader object(value, "$");
  ExternalSource source;
  source.kind = *kind;
  switch (*kind) {
  case ExternalSource::Kind::Url:
  case ExternalSource::Kind::Git: source.url = object.required<std::string>("url"); break;
  case ExternalSource::Kind::Github: source.repo = object.required<std::string>("repo"); break;
  case ExternalSource::Kind::GitSubdir:
    source.url = object.required<std::string>("url");
    source.path = object.required<std::string>("path");
    break;
  case ExternalSource::Kind::Local: source.path = object.required<std::string>("path"); break;
  }
  // A local source has no pin, so a "branch" key beside it is not read.
  if (*kind != ExternalSource::Kind::Local) {
    source.pin.branch = object.optional<std::string>("branch");
    source.pin.tag = object.optional<std::string>("tag");
    source.pin.commit = object.optional<std::string>("commit");
    source.pin.ref = object.optional<std::string>("ref");
  }
  // Covers missing and wrongly typed fields alike: {"source": "github"} without "repo" gives none,
  // and `read_source` then keeps the object as an `OtherSource`.
  if (!object.ok()) return std::nullopt;
  return source;
}

// Reading a source never fails: what is neither a path nor an external source (a repeated key in
// its object included) is kept as it is.
PluginSource read_source(const Json& value, bool has_repeats) {
  if (value.is_string()) return PathSource{value.get<std::string>()};
  if (!has_repeats) {
    if (auto external = external_source(value)) return std::move(*external);
  }
  return OtherSource{value};
}

// Tells whether `path` is `object` or lies below it. The next character must be '.' or '[', so
// "$.plugins[0].source.x" is within "$.plugins[0].source" but "$.plugins[0].sources" is not.
// Indexing at `object.size()` is in range, because an equal path has already returned and the
// prefix matched.
bool within(std::string_view path, const std::string& object) {
  return path == object ||
         (path.starts_with(object) && (path[object.size()] == '.' || path[object.size()] == '['));
}

Result<PluginEntry, JsonError> decode_entry(const Json& value, const std::string& path,
                                            bool source_repeats) {
  json::ObjectReader object(value, path);
  PluginEntry entry;
  entry.name = object.required<std::string>("name");
  // A source given as null is of no known form, not the default.
  const Json source = object.value_or<Json>("source", Json(Json::value_t::discarded));
  // The discarded marker can only come from the fallback, as parsed text never yields it, so it
  // means the key is absent. The entry then keeps its initial source.
  if (!source.is_discarded()) entry.source = read_source(source, source_repeats);
  entry.description = object.optional<std::string>("description");
  entry.description_zh = object.optional<std::string>("description_zh");
  entry.category = object.optional<std::string>("category");
  entry.keywords = object.value_or<std::vector<std::string>>("keywords", {});
  entry.version = object.optional<std::string>("version");
  // The author may have any JSON form and is kept as read.
  if (auto author = object.optional<Json>("author")) entry.author = json::Box(std::move(*author));
  entry.tier = object.optional<std::string>("tier");
  entry.capabilities = object.value_or<std::vector<CapabilityDiscovery>>("capabilities", {});
  return object.finish(std::move(entry));
}

Result<MarketplaceManifest, JsonError> decode_marketplace_manifest(const ParsedDocument& parsed) {
  const Json& document = *parsed.document;
  json::ObjectReader object(document, "$");
  MarketplaceManifest manifest;
  manifest.name = object.required<std::string>("name");
  // Read raw instead of as a vector of entries, because decoding an entry also needs to know
  // whether its source has repeated keys.
  const Json plugins = object.value_or<Json>("plugins", Json::array());
  manifest.force_remove_deleted_plugins = object.value_or<bool>("forceRemoveDeletedPlugins", false);
  manifest.domains = object.value_or<std::vector<DomainEntry>>("domains", {});
  // Reports faults in the top-level fields before any plugin is decoded.
  VINTREL_TRY_VOID(object.status());
  if (!plugins.is_array()) return Err(json::invalid_type("$.plugins", "an array", plugins));
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const std::string path = json::element_path("$.plugins", i);
    const std::string source = json::member_path(path, "source");
    bool source_repeats = false;
    for (const json::DuplicateKey& repeated : parsed.repeats) {
      // For the plugin at index 2 this looks for repeats at or below "$.plugins[2].source"; a
      // repeat in another plugin's source does not affect it.
      source_repeats = source_repeats || within(repeated.object_path, source);
    }
    // The first entry that fails ends the loop and fails the whole manifest.
    VINTREL_TRY(PluginEntry entry, decode_entry(plugins[i], path, source_repeats));
    manifest.plugins.push_back(std::move(entry));
  }
  return manifest;
}

// The path of a capability card: "$.plugins[2].capabilities[0]".
bool is_card_path(std::string_view at) {
  // Splits after the first ']': "$.plugins[2].capabilities[0]" gives the entry "$.plugins[2]", and
  // the full path must then be an element of that entry's "capabilities". "$.domains[0]" fails the
  // first test.
  const std::size_t close = at.find(']');
  if (close == std::string_view::npos) return false;
  const std::string_view entry = at.substr(0, close + 1);
  return is_array_element_of(entry, "$.plugins") &&
         is_array_element_of(at, std::string(entry) + ".capabilities");
}

// A repeated key in one of the manifest's records; within a source or an author it is no fault.
std::optional<JsonError>
refused_marketplace_repeat(const std::vector<json::DuplicateKey>& repeats) {
  for (const json::DuplicateKey& repeated : repeats) {
    const std::string& at = repeated.object_path;
    // A repeat inside a source falls through here and is dealt with in `read_source`, which then
    // keeps the object raw.
    if (at == "$" || is_array_element_of(at, "$.plugins") || is_array_element_of(at, "$.domains") ||
        is_card_path(at)) {
      return repeated.error;
    }
  }
  return std::nullopt;
}

// The path sources, which name folders of the marketplace itself.
std::vector<std::string> source_paths(const MarketplaceManifest& manifest) {
  std::vector<std::string> paths;
  for (const PluginEntry& entry : manifest.plugins) {
    if (const auto* path = std::get_if<PathSource>(&entry.source)) paths.push_back(path->path);
  }
  return paths;
}

Result<MarketplaceManifest, JsonError>
parse_marketplace_manifest(std::string_view text, const std::filesystem::path& root) {
  VINTREL_TRY(ParsedDocument parsed, parse_document(text));
  // Has to precede decoding, which sees just one value for a repeated key and would accept it.
  if (auto refused = refused_marketplace_repeat(parsed.repeats)) return Err(std::move(*refused));
  VINTREL_TRY(MarketplaceManifest manifest, decode_marketplace_manifest(parsed));
  VINTREL_TRY_VOID(paths_within_root(root, source_paths(manifest)));
  return manifest;
}

}  // namespace

// Relative to the marketplace root, so "./" is the root folder itself.
PluginSource default_plugin_source() {
  return PathSource{"./"};
}

// With no candidate present the result is a success holding none, so callers must tell that apart
// from an error; no default manifest is made up as there is for a plugin.
Result<std::optional<MarketplaceManifest>, PluginError>
load_marketplace_manifest(const std::filesystem::path& marketplace_root) {
  return load_first_present<MarketplaceManifest>(
      marketplace_root, kMarketplaceCandidates,
      [&](std::string_view text) { return parse_marketplace_manifest(text, marketplace_root); });
}

}  // namespace vintrel::plugins
