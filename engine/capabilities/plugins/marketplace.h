// A marketplace's manifest, `marketplace.json`: the marketplace's name, the plugins it offers with
// where each comes from (its source and git pin), their capability cards and the capability
// domains the cards are grouped by.
//
// The manifest is looked up in the marketplace root at ".vintrel-plugin/marketplace.json", then
// ".claude-plugin/marketplace.json"; a root with neither has none. A plugin source given as a path
// names a folder of the marketplace itself, so a path that is absolute or leaves the root (by ".."
// or a symbolic link) makes the manifest unreadable.
//
// clang-format off
//   auto manifest = load_marketplace_manifest(clone);
//   if (manifest && *manifest)
//     for (const PluginEntry& entry : (*manifest)->plugins)
//       if (const auto* external = std::get_if<ExternalSource>(&entry.source)) clone_from(*external);
// clang-format on
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/capabilities/plugins/capability_decl.h"
#include "engine/capabilities/plugins/records.h"
#include "engine/toolkit/json_box.h"
#include "engine/toolkit/result.h"

namespace vintrel::plugins {

// Which revision of a git source to take; read from the source object itself.
struct GitPin {
  std::optional<std::string> branch;
  std::optional<std::string> tag;
  std::optional<std::string> commit;
  std::optional<std::string> ref;

  friend bool operator==(const GitPin&, const GitPin&) = default;
};

// A source outside the marketplace folder, by its "source" tag.
struct ExternalSource {
  enum class Kind : std::uint8_t { Url, Git, Github, GitSubdir, Local };

  Kind kind = Kind::Url;
  std::string url;   // url, git, git-subdir
  std::string repo;  // github: "owner/name"
  std::string path;  // git-subdir: the folder in the repository; local: the folder on this machine
  GitPin pin;        // the git-based kinds

  friend bool operator==(const ExternalSource&, const ExternalSource&) = default;
};

// A path inside the marketplace folder.
struct PathSource {
  std::string path;

  friend bool operator==(const PathSource&, const PathSource&) = default;
};

// A source of no known form, kept as it was written; installing it fails as unsupported.
struct OtherSource {
  json::Box value;

  friend bool operator==(const OtherSource&, const OtherSource&) = default;
};

using PluginSource = std::variant<PathSource, ExternalSource, OtherSource>;

// The source of an entry that gives none: the marketplace root itself, "./".
[[nodiscard]] PluginSource default_plugin_source();

struct PluginEntry {
  std::string name;
  PluginSource source = default_plugin_source();
  std::optional<std::string> description;
  std::optional<std::string> description_zh;
  std::optional<std::string> category;
  std::vector<std::string> keywords;
  std::optional<std::string> version;
  std::optional<json::Box> author;
  std::optional<std::string> tier;  // "system": installed by the first-run bootstrap
  std::vector<CapabilityDiscovery> capabilities;

  friend bool operator==(const PluginEntry&, const PluginEntry&) = default;
};

struct DomainEntry {
  std::string slug;
  std::string display_zh;
  std::optional<std::string> route_domain;

  friend bool operator==(const DomainEntry&, const DomainEntry&) = default;
};

struct MarketplaceManifest {
  std::string name;
  std::vector<PluginEntry> plugins;
  bool force_remove_deleted_plugins = false;
  std::vector<DomainEntry> domains;

  friend bool operator==(const MarketplaceManifest&, const MarketplaceManifest&) = default;
};

// The manifest, or none when the root holds neither candidate. Fails with "read {path}" over the
// system's error, or "parse {path}" over the reader's error.
[[nodiscard]] Result<std::optional<MarketplaceManifest>, PluginError>
load_marketplace_manifest(const std::filesystem::path& marketplace_root);

}  // namespace vintrel::plugins
