// The two updater commands: `updater_check_channel` asks the selected channel's feed whether an
// update is offered, `updater_download_install` downloads, verifies and installs an offered one.
//
// Both load debug.json afresh, write every step to "updater.log" and keep the channel-switch
// bookkeeping of app/debug_config/channel_switch.h: a switch is settled once a check finds the
// running version already right for the channel, or once a verified package is in hand, before
// it is installed. While a switch is unsettled the channel's release is offered whatever its
// version, so a switch to an older channel is the one way to a downgrade.
//
//   UpdateTable table;
//   UpdaterEnvironment env{.pubkey = config_pubkey, .install_root = *install::default_root(),
//                          .table = &table, .emit_progress = emit};
//   auto result = check_channel(env);
//   if (result && result->update_rid) auto done = download_install(env, *result->update_rid);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater_channel/update_table.h"
#include "app/updater_channel/updater.h"
#include "app/updater_channel/updater_channel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::debug_config {
struct DebugConfig;
}

namespace kelvane::updater_channel {

// The total time-out of the probe that follows a failed check.
inline constexpr std::chrono::seconds kProbeTimeout{10};

// Whether this build is a development build, which ignores a feed's mandatory flag.
#ifdef KELVANE_DEVELOPMENT_BUILD
inline constexpr bool kDevelopmentBuild = true;
#else
inline constexpr bool kDevelopmentBuild = false;
#endif

// What the updater commands work with. The product fills it from the application configuration;
// tests point the feeds at a loopback server and the install root at a temporary folder.
struct UpdaterEnvironment {
  std::string current_version{};
  bool development = kDevelopmentBuild;
  std::string pubkey{};  // base64 of the minisign public-key file
  Feeds feeds{};
  std::filesystem::path install_root{};
  // The relocatable folder of the running program, which an update replaces in place.
  std::optional<std::filesystem::path> relocatable_folder{};
  std::string extra_roots_pem{};
  const vintrel::Clock* clock = &vintrel::Clock::real();
  UpdateTable* table = nullptr;
  // Emits the payload of "updater-download-progress" to every window; failures are ignored.
  std::function<void(const vintrel::json::Json&)> emit_progress{};
};

// The answer of `updater_check_channel`.
struct UpdaterCheckResult {
  bool has_update = false;
  std::string current_version{};
  std::string latest_version{};
  std::string release_notes{};
  std::string checked_at{};
  std::string updater_channel{};
  std::string endpoint{};
  std::optional<std::uint32_t> update_rid{};
  bool channel_reinstall = false;
  bool mandatory_update = false;

  friend bool operator==(const UpdaterCheckResult&, const UpdaterCheckResult&) = default;
};

// The camelCase object of the result, every key written, in the record's order.
[[nodiscard]] vintrel::json::Json to_json(const UpdaterCheckResult& result);

// The updater for one check of `endpoint` (the configured address): the "t" cache breaker added,
// and, while a switch is unsettled, any release of the feed counting as an update.
[[nodiscard]] vintrel::Result<Updater, std::string>
build_updater(const UpdaterEnvironment& env, const debug_config::DebugConfig& config,
              std::string_view endpoint);

// On "beta", the release feed's version when it is newer than the running one, registered.
[[nodiscard]] std::optional<UpdaterCheckResult>
beta_release_fallback(const UpdaterEnvironment& env, const debug_config::DebugConfig& config,
                      std::string_view current, std::string_view checked_at);

// `updater_check_channel`.
[[nodiscard]] vintrel::Result<UpdaterCheckResult, std::string>
check_channel(const UpdaterEnvironment& env);

// `updater_download_install`: nothing on success, else the error text.
[[nodiscard]] vintrel::Result<void, std::string> download_install(const UpdaterEnvironment& env,
                                                                  std::uint32_t update_rid);

}  // namespace kelvane::updater_channel
