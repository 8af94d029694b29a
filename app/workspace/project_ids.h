// Project and folder ids: 36-character lower-case hyphenated UUID texts.
//
// A project made from a single path gets the name-based (version 5, SHA-1) UUID of its normalised
// path under `kProjectIdNamespace`, so the same folder opened on two machines gets the same id;
// every other id is a random version-4 UUID. Stored ids are read back, never recomputed.
//
//   const std::string id = path_project_id("/home/ada/app");
//   const std::string folder_id = random_id();
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::workspace {

// The namespace of the name-based project ids. Fixed for good: changing it would give a folder
// opened again after its project was lost another id than its sessions carry.
inline constexpr std::string_view kProjectIdNamespace = "5f0d6c3e-8a41-4b27-9e65-2c7a1b93d4f8";

// A random version-4 UUID.
[[nodiscard]] std::string random_id();

// The version-5 (SHA-1, RFC 4122) UUID of the bytes of `name` under the namespace UUID text
// `name_space`, lower-case and hyphenated; none when the namespace does not parse or SHA-1 fails.
[[nodiscard]] std::optional<std::string> name_based_uuid(std::string_view name_space,
                                                         std::string_view name);

// The version-5 UUID of the bytes of `normalized_path` under `kProjectIdNamespace`.
[[nodiscard]] std::string path_project_id(std::string_view normalized_path);

}  // namespace kelvane::workspace
