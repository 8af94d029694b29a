// The login shell's environment, imported once at start-up.
//
// A desktop launcher starts the program with a bare environment: no `PATH` additions from the
// user's shell profile, so no node, no version managers, no language toolchains. Unless `PATH`
// already finds a "node", `import_login_shell_env` runs the user's login shell once as an
// interactive login shell ("-ilc") that prints its environment between two marker lines, and
// sets every variable found between them in this process (all but a few that describe the probe's
// own shell or that the product sets itself).
//
// The shell runs in its own process group, with standard input from the null device; at the
// time-out (3 s) the whole group is killed and nothing is imported. A shell that cannot start,
// or output without both markers, imports nothing either. Nothing is printed in any case.
//
//   path_env::import_login_shell_env();  // start-up only (process_env.h)
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/user_account.h"
#include "engine/toolkit/clock.h"

namespace kelvane::path_env {

inline constexpr std::string_view kEnvStartMarker = "__KELVANE_ENV_START__";
inline constexpr std::string_view kEnvEndMarker = "__KELVANE_ENV_END__";
inline constexpr std::chrono::seconds kLoginShellTimeout{3};
// More than any environment holds; a shell that prints more is killed and imports nothing.
inline constexpr std::size_t kMaxLoginShellOutputBytes = 4 * 1024 * 1024;

struct EnvVar {
  std::string name;
  std::string value;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// The shell to run (user_account.h): `SHELL`, else the password database's, else "/bin/sh".
using vintrel::capabilities::login_shell;

// The command text given after "-ilc": prints the start marker, the environment, the end marker.
[[nodiscard]] std::string login_shell_command();

// True when a folder of the colon-separated `path_list` holds a regular file named "node".
[[nodiscard]] bool path_finds_node(std::string_view path_list);

// The variables to import from the probe's standard output: the "NAME=value" lines between the
// first start marker and the end marker after it, whose name is a letter or "_" followed by
// letters, digits and "_", except the names the product keeps for itself. Any other line, and
// everything outside the markers, is ignored; no pair of markers gives nothing.
[[nodiscard]] std::vector<EnvVar> parse_login_shell_env(std::string_view output);

// Runs the probe (unless `PATH` finds node) and sets what it found in the process environment.
// Waits at most `kLoginShellTimeout` on `clock`. Start-up only (process_env.h).
void import_login_shell_env(const vintrel::Clock& clock = vintrel::Clock::real());

}  // namespace kelvane::path_env
