// The password database's record of the user this process runs as.
//
// `HOME` and `SHELL` are what a user normally sets, but a process started by a service manager or
// a desktop launcher may have neither; the record in the password database (getpwuid_r) is then
// the next place to look. Nothing is cached: each call reads the database anew.
//
//   if (auto account = current_user_account(); account && !account->shell.empty()) ...
//   const std::string shell = login_shell();
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::capabilities {

struct UserAccount {
  // The recorded home directory; empty when the record has none.
  std::filesystem::path home;
  // The recorded login shell; empty when the record has none.
  std::string shell;
};

// The record of the process's real user id, or none when the database has no record for it.
[[nodiscard]] std::optional<UserAccount> current_user_account();

// Used when neither `SHELL` nor the password database names a shell.
inline constexpr std::string_view kFallbackShell = "/bin/sh";

// The user's shell: `SHELL` when set and not empty, else the password database's login shell of
// this user, else `kFallbackShell`. Both the login-shell probe at start-up and the terminals run
// it.
[[nodiscard]] std::string login_shell();

}  // namespace vintrel::capabilities
