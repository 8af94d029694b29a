// The update commands: `updater_check_channel` (is an update offered on the selected channel?)
// and `updater_download_install` (download, verify and install an offered one, with
// "updater-download-progress" events to every window). The front end restarts the program into
// the installed version afterwards.
//
// Packages are verified against the key of the setting `kPubkeyOverrideVar` when it is given, else
// against the application configuration's (compiled-in) key. A program that runs from an unpacked
// relocatable archive is updated in its own folder; any other under the install root. The offered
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
  // The key packages are verified against (base64 of a minisign public-key file). Absent: the
  // application configuration's.
  std::optional<std::string> pubkey{};
  // The program being updated. Absent: `install::running_program()`.
  std::optional<std::filesystem::path> running_program{};
  std::string extra_roots_pem{};
  const vintrel::Clock* clock = &vintrel::Clock::real();
};

// The environment variable that points every channel at one feed address, so that the program
// run by the window tests checks a loopback server.
inline constexpr std::string_view kFeedOverrideVar = "KELVANE_UPDATER_FEED";
// The environment variable that sets the key packages are verified against, in place of the
// compiled-in one: a build signed with a key of its own (a test's, a fork's) updates with it.
inline constexpr std::string_view kPubkeyOverrideVar = "KELVANE_UPDATER_PUBKEY";

// The product's feeds, or every channel on `feed` when it is a non-blank UTF-8 text (the value of
// `kFeedOverrideVar`, null when unset), trimmed.
[[nodiscard]] updater_channel::Feeds feeds_with_override(const char* feed);

// The key of `kPubkeyOverrideVar`'s value (null when unset): trimmed when it is a non-blank UTF-8
// text, else none. A value that is not a minisign key is kept, so that every check refuses it.
[[nodiscard]] std::optional<std::string> pubkey_with_override(const char* pubkey);

void register_updater_commands(ipc::HandlerRegistry& handlers, UpdaterCommandSettings settings);

}  // namespace kelvane::updater_commands
