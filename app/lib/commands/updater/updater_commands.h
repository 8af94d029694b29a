// The update commands: `updater_check_channel` (is an update offered on the selected channel?)
// and `updater_download_install` (download, verify and install an offered one, with
// "updater-download-progress" events to every window). The front end restarts the program into
// the installed version afterwards.
//
// The public key comes from the application configuration the handle carries; the offered
// updates live in one table shared by the two commands for the life of the registry.
//
//   ipc::HandlerRegistry handlers;
//   updater_commands::register_updater_commands(handlers, {});
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/ipc/handler_registry.h"
#include "app/updater_channel/updater_channel.h"
#include "engine/toolkit/clock.h"

namespace kelvane::updater_commands {

// What a build may set differently from the product's defaults; tests point the feeds at a
// loopback server and the installation at a temporary folder.
struct UpdaterCommandSettings {
  updater_channel::Feeds feeds{};
  // Absent: `install::default_root()`.
  std::optional<std::filesystem::path> install_root{};
  std::string extra_roots_pem{};
  const vintrel::Clock* clock = &vintrel::Clock::real();
};

// The environment variable that points every channel at one feed address, so that the program
// run by the window tests checks a loopback server. Packages are verified against the
// compiled-in key all the same.
inline constexpr std::string_view kFeedOverrideVar = "KELVANE_UPDATER_FEED";

// The product's feeds, or every channel on `feed` when it is a non-blank UTF-8 text (the value of
// `kFeedOverrideVar`, null when unset), trimmed.
[[nodiscard]] updater_channel::Feeds feeds_with_override(const char* feed);

void register_updater_commands(ipc::HandlerRegistry& handlers, UpdaterCommandSettings settings);

}  // namespace kelvane::updater_commands
