// The release channels of the application and what a check on one of them is built from: the
// channel's feed address, the wording of "updater.log", the server error messages and the
// feed's mandatory flag.
//
// The three feeds are static JSON manifests, one per channel: "release" (any stored text other
// than exactly "beta" or "debug" is fed like it), "beta" beside it in the release repository, and
// "debug" in a repository of its own.
//
//   const std::string feed = updater_channel::endpoint_for(debug_config::load());
//   updater_channel::append_updater_log("download_start current=2.4.5 target=2.5.0 rid=1");
//   updater_channel::log_updater_failure("check_remote", "endpoint=" + feed + " err=...");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::debug_config {
struct DebugConfig;
}

namespace kelvane::updater_channel {

inline constexpr std::string_view kUpdaterLog = "updater.log";

// The configured feed addresses, fixed at build time.
inline constexpr std::string_view kReleaseFeed =
    "https://raw.hollect.com/kelvane-ai/kelvane-releases/raw/main/latest.json";
inline constexpr std::string_view kBetaFeed =
    "https://raw.hollect.com/kelvane-ai/kelvane-releases/raw/main/latest-beta.json";
inline constexpr std::string_view kDebugFeed =
    "https://raw.hollect.com/kelvane-ai/kelvane-debug-releases/raw/main/latest.json";

// The three feed addresses a check chooses among; tests point them at a loopback server.
struct Feeds {
  std::string release = std::string(kReleaseFeed);
  std::string beta = std::string(kBetaFeed);
  std::string debug = std::string(kDebugFeed);
};

// The feed of the stored channel, compared exactly: "beta", "debug", else the release feed.
[[nodiscard]] std::string endpoint_for(const debug_config::DebugConfig& config,
                                       const Feeds& feeds = {});

// The message for a status the update server answered a failed check with, in the interface
// language: 401 and 403, 429, and 500 to 599 have one; every other status none.
[[nodiscard]] std::optional<std::string> server_error_copy(std::uint16_t status);

// True only when `manifest` is an object whose "mandatory" is the JSON boolean true.
[[nodiscard]] bool manifest_mandatory(const vintrel::json::Json& manifest);
// A development build never treats an update as mandatory.
[[nodiscard]] bool effective_mandatory(const vintrel::json::Json& manifest, bool development);

// "[<UTC time, RFC 3339>] <line>\n" appended to "updater.log"; best effort, never fails.
void append_updater_log(std::string_view line,
                        const vintrel::Clock& clock = vintrel::Clock::real());
// "ERROR stage=<stage> <detail>" through `append_updater_log`.
void log_updater_failure(std::string_view stage, std::string_view detail,
                         const vintrel::Clock& clock = vintrel::Clock::real());

// The channel the diagnostics bundle reports: `channel` when given, else a text "updater_channel"
// of the parsed debug.json object, else none.
[[nodiscard]] std::optional<std::string>
updater_channel_of_debug_json(const std::optional<std::string>& channel,
                              const vintrel::json::Json& debug_json);

}  // namespace kelvane::updater_channel
