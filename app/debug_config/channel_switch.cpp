/*
 * Decides whether a switch of release channel still needs a reinstall, and clears that need once
 * the running version fits the feed. Both version texts are normalised and parsed alike, and the
 * texts themselves are compared when either fails to parse. The settling functions change the
 * record only through `mark_channel_installed`, and only when a reinstall is due.
 */
#include "app/debug_config/channel_switch.h"

#include <optional>

#include "app/context/semver.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::debug_config {
namespace {

struct Versions {
  std::string a;
  std::string b;
  std::optional<context::SemVer> a_version{};
  std::optional<context::SemVer> b_version{};
};

Versions read_versions(std::string_view a, std::string_view b) {
  Versions read{.a = normalize_version_text(a), .b = normalize_version_text(b)};
  if (auto parsed = context::parse_semver(read.a)) read.a_version = std::move(parsed).value();
  if (auto parsed = context::parse_semver(read.b)) read.b_version = std::move(parsed).value();
  return read;
}

}  // namespace

std::string normalize_version_text(std::string_view text) {
  std::string_view trimmed = vintrel::utf8::trim(text);
  if (trimmed.starts_with('v') || trimmed.starts_with('V')) trimmed.remove_prefix(1);
  return std::string(trimmed);
}

bool version_ge(std::string_view a, std::string_view b) {
  const Versions read = read_versions(a, b);
  // One side that is no version makes both compare as text: `2.10` does not count as at least
  // `2.9`, since `1` sorts before `9`.
  if (!read.a_version || !read.b_version) return read.a.compare(read.b) >= 0;
  if (const int order = context::compare(*read.a_version, *read.b_version); order != 0) {
    return order > 0;
  }
  return context::compare_build(*read.a_version, *read.b_version) >= 0;
}

bool version_eq(std::string_view a, std::string_view b) {
  const Versions read = read_versions(a, b);
  if (!read.a_version || !read.b_version) return read.a == read.b;
  return *read.a_version == *read.b_version;
}

bool needs_channel_reinstall(const DebugConfig& config) {
  // With no installed channel recorded there is nothing to differ from, so only the pending flag
  // counts.
  return config.channel_reinstall_pending ||
         (config.installed_updater_channel &&
          *config.installed_updater_channel != config.updater_channel);
}

void mark_channel_installed(DebugConfig& config) {
  // Clearing the flag alone would not settle the switch, as `needs_channel_reinstall` also
  // compares the two channels.
  config.installed_updater_channel = config.updater_channel;
  config.channel_reinstall_pending = false;
  config.channel_switch_app_version.reset();
}

bool try_sync_channel_if_aligned(DebugConfig& config, std::string_view current,
                                 std::string_view feed) {
  if (!needs_channel_reinstall(config)) return false;
  bool settled = false;
  // Here only the pending flag is open, as no different channel is recorded. A move to a channel
  // other than `debug` or `beta` matches no branch and stays unsettled whatever the versions are.
  if (!config.installed_updater_channel ||
      *config.installed_updater_channel == config.updater_channel) {
    settled = version_eq(current, feed);
  } else if (config.updater_channel == "debug") {
    settled = version_eq(current, feed);
  } else if (config.updater_channel == "beta") {
    // Strictly newer than the beta feed's: a beta build at the feed's version still reinstalls.
    settled = version_ge(current, feed) && !version_eq(current, feed);
  }
  if (settled) mark_channel_installed(config);
  return settled;
}

bool sync_beta_if_local_not_older(DebugConfig& config, std::string_view current,
                                  std::string_view feed) {
  // Unlike in `try_sync_channel_if_aligned`, an equal version is enough for a move to beta: 2.5.0
  // running against 2.5.0 in the feed settles it.
  if (config.updater_channel != "beta" || !version_ge(current, feed) ||
      !needs_channel_reinstall(config)) {
    return false;
  }
  mark_channel_installed(config);
  return true;
}

}  // namespace kelvane::debug_config
