// Capability ids, the capability state file `installed_capabilities.json` in the plugin home, the
// descriptor hash that notices a changed capability definition, and the confinement check for
// every path built from marketplace or manifest data.
//
// A capability id is "marketplace/plugin/capability", each segment 1 to 64 of a-z, 0-9 and "-",
// never beginning with "-". The state file maps ids to the capabilities the user added; a file
// that cannot be read is an error for every reader and writer until the user mends or removes it.
//
// clang-format off
//   auto id = parse_capability_id("official/code-review/review");  // {"official", "code-review", "review"}
//   auto written = upsert_capability_entry(entry);                  // under caps_write_lock
//   if (auto inside = ensure_within_root(plugin_root, persona); !inside) return Err(inside.error());
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::plugins {

struct CapabilityId {
  std::string marketplace;
  std::string plugin;
  std::string capability;

  friend bool operator==(const CapabilityId&, const CapabilityId&) = default;
};

// The three segments of a valid id; none for anything else.
[[nodiscard]] std::optional<CapabilityId> parse_capability_id(std::string_view id);

enum class CapabilityReadiness : std::uint8_t {
  Ready,
  ProviderMissing,
  ProviderDisabled,
  DependencyUnready,
  SelfDisabled,
};

// "ready", "provider_missing", "provider_disabled", "dependency_unready", "self_disabled".
[[nodiscard]] std::string_view readiness_name(CapabilityReadiness readiness);

struct InstalledCapabilityEntry {
  std::string capability_id;
  std::string provider_marketplace;
  std::string provider_plugin;
  bool enabled = true;
  std::string resolved_plugin_version;
  std::string descriptor_hash;
  std::uint64_t added_at = 0;  // seconds since the Unix epoch

  friend bool operator==(const InstalledCapabilityEntry&,
                         const InstalledCapabilityEntry&) = default;
};

struct InstalledCapabilitiesFile {
  std::uint32_t version = 1;
  std::map<std::string, InstalledCapabilityEntry> capabilities;  // by capability id

  friend bool operator==(const InstalledCapabilitiesFile&,
                         const InstalledCapabilitiesFile&) = default;
};

// The plugin home joined with "installed_capabilities.json".
[[nodiscard]] std::optional<std::filesystem::path> installed_capabilities_path();

// Orders every read-modify-write of the capability state file.
[[nodiscard]] std::mutex& caps_write_lock();

// The file, or the empty one (version 1) when it does not exist. The error is the user's text.
[[nodiscard]] Result<InstalledCapabilitiesFile, std::string> load_installed_capabilities_file();
// Writes the whole file atomically (keeping an unreadable one it replaces aside first).
[[nodiscard]] Result<void, std::string>
save_installed_capabilities_file(const InstalledCapabilitiesFile& file);

// Loads, inserts or replaces the entry under its id, saves; the file as written.
[[nodiscard]] Result<InstalledCapabilitiesFile, std::string>
upsert_capability_entry(const InstalledCapabilityEntry& entry);

struct RemovedCapability {
  InstalledCapabilitiesFile file;  // as written
  bool existed = false;
};
// Loads, removes the entry under `capability_id`, and saves in every case.
[[nodiscard]] Result<RemovedCapability, std::string>
remove_capability_entry(std::string_view capability_id);

// The first 32 hexadecimal digits of the SHA-256 of the value's compact form, keys sorted.
[[nodiscard]] std::string json_value_hash(const json::Json& value);

// Succeeds when `candidate`, resolved (links, dangling ones too, "." and ".."; what does not
// exist yet is taken as written), lies within the resolved `root` or is the root; fails with
// "路径越界：\"{candidate}\" 不在 \"{root}\" 下".
[[nodiscard]] Result<void, std::string> ensure_within_root(const std::filesystem::path& root,
                                                           const std::filesystem::path& candidate);

// `relative` joined to `root`, when it is relative and the join stays within the root.
[[nodiscard]] Result<std::filesystem::path, std::string>
confine_to_root(const std::filesystem::path& root, std::string_view relative);

}  // namespace vintrel::plugins
