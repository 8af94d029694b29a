// The embedded git of the plugin subsystem, on libgit2, for a machine without a git program:
// clone, a forced detached checkout, the fast-forward-only update and the commit at HEAD.
//
// No credentials are ever offered, so a private repository fails like any other fetch. The
// library of this platform fetches no shallow history, so every clone and fetch takes the full
// history of what it fetches.
//
// clang-format off
//   VINTREL_TRY_VOID(embedded_git::clone(address, dest, pin.branch, /*shallow=*/true));
//   VINTREL_TRY_VOID(embedded_git::checkout_detach(dest, *pin.commit));
// clang-format on
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/plugins/records.h"
#include "engine/toolkit/result.h"

namespace kelvane::plugin_install::embedded_git {

using vintrel::Result;
using vintrel::plugins::PluginError;

// Clones `address` into `dest`, checking out `branch` or else the remote's default branch.
// `shallow` asks for one commit of history over http and https; it is not honoured (above).
[[nodiscard]] Result<void, PluginError> clone(std::string_view address,
                                              const std::filesystem::path& dest,
                                              const std::optional<std::string>& branch,
                                              bool shallow);

// Checks out `revision` by force and detaches HEAD at its commit.
[[nodiscard]] Result<void, PluginError> checkout_detach(const std::filesystem::path& repo,
                                                        std::string_view revision);

// Fetches HEAD's branch from "origin" and moves it forward when that is a fast-forward; refuses a
// detached HEAD and histories that have diverged.
[[nodiscard]] Result<void, PluginError> pull_ff(const std::filesystem::path& repo,
                                                std::string_view address);

// The commit id of HEAD, in lower-case hexadecimal.
[[nodiscard]] Result<std::string, PluginError> rev_parse_head(const std::filesystem::path& repo);

}  // namespace kelvane::plugin_install::embedded_git
