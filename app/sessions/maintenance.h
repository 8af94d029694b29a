// What the start-up maintenance of `SessionService` leaves beside the database: the markers of
// the one-time clean-ups of the display sidecars, and the folder where a display text that no
// longer reads is kept before its column is overwritten.
//
//   // clang-format off
//   const auto backups = service.db_path().parent_path() / sessions::kDisplayBackupDirName;
//   // clang-format on
#pragma once

#include <string_view>

namespace kelvane::sessions {

inline constexpr std::string_view kStreamingPurgeMarker = "purge_streaming_sidecar_v1";
inline constexpr std::string_view kLegacyDisplayKeysMarker = "strip_legacy_display_keys_v1";

// The folder beside the database where a display text that no longer reads is kept before the
// column is overwritten.
inline constexpr std::string_view kDisplayBackupDirName = "display-backups";

}  // namespace kelvane::sessions
