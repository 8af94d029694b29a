// The stable id of a continuity candidate and of its stored artifact, and the split of a product
// session reference into its database and session id.
//
// The id names the artifact's folder on disk and is the key the page matches candidates,
// previews and artifacts by, so it is a pure function of the two texts.
//
// clang-format off
//   artifact_id_for_parts("claude", "/tmp/a.jsonl");  // "claude-d592341073e6"
//   auto parts = split_kelvane_source_path("/h/kelvane.db#sessions/s1");  // {"/h/kelvane.db", "s1"}
// clang-format on
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::session_continuity {

inline constexpr std::size_t kArtifactIdHashChars = 12;
inline constexpr std::string_view kKelvaneSessionsMarker = "#sessions/";

// The slug of `first` (ASCII letters lowered, digits kept, every other character one "-"), a
// "-", and the first 12 hexadecimal digits of SHA-256 over `first`, a line feed and `second`.
[[nodiscard]] std::string artifact_id_for_parts(std::string_view first, std::string_view second);

// The (database path, session id) parts around the last "#sessions/"; none without one.
[[nodiscard]] std::optional<std::pair<std::string, std::string>>
split_kelvane_source_path(std::string_view source_path);

}  // namespace kelvane::session_continuity
