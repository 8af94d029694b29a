// The release-channel bookkeeping of `DebugConfig`: when a channel switch still needs a reinstall,
// when it is settled, and the version comparisons those decisions rest on.
//
// None of these operations saves; the caller saves the record it changed.
//
//   auto config = debug_config::load();
//   if (debug_config::try_sync_channel_if_aligned(config, "2.4.5", feed_version)) {
//     (void)debug_config::save(config);
//   }
#pragma once

#include <string>
#include <string_view>

#include "app/debug_config/debug_config.h"

namespace kelvane::debug_config {

// `text` trimmed of white space at both ends, then without one leading "v", or else one "V".
[[nodiscard]] std::string normalize_version_text(std::string_view text);

// Whether `a` is at least `b`: by semantic-version precedence, build metadata as a last tie-break,
// when both normalised texts are versions; bytewise otherwise.
[[nodiscard]] bool version_ge(std::string_view a, std::string_view b);
// Whether both are the same version (every part, build metadata too), or, when either is not a
// version, the same normalised text.
[[nodiscard]] bool version_eq(std::string_view a, std::string_view b);

// A switch is unsettled while it is pending or the installed channel differs from the selected.
[[nodiscard]] bool needs_channel_reinstall(const DebugConfig& config);
// Records the selected channel as installed and the switch as settled.
void mark_channel_installed(DebugConfig& config);
// Settles the switch when the running version already is what the channel offers; true when it
// was settled now.
[[nodiscard]] bool try_sync_channel_if_aligned(DebugConfig& config, std::string_view current,
                                               std::string_view feed);
// On "beta", settles a needed switch when the running version is not older than the feed's.
[[nodiscard]] bool sync_beta_if_local_not_older(DebugConfig& config, std::string_view current,
                                                std::string_view feed);

}  // namespace kelvane::debug_config
