// Git for plugin marketplaces and plugins: finding a git program, commands that never stop to ask
// the user anything, git's version, checking an address before git sees it, the shallow clone and
// the commit at HEAD, and the Chinese explanation of a failure caused by missing credentials.
//
// Every operation asks `detect_git` anew. With a git program it runs that program; without one it
// falls back to the embedded implementation (embedded_git.h). `VINTREL_GIT_PATH` names the program
// outright (a missing path there means no program at all).
//
// An address reaches git only after `validate_git_url`, and always after "--", so no address or
// host can be read as an option. Every git child runs under the deadline of
// `vintrel::session::run_git_child` (read from the clock given, the real one unless a caller
// passes its own) and is killed with its process group when it passes, so a remote that accepts
// and then sends nothing cannot keep a plugin command, and the plugin lock it holds, for ever.
//
// clang-format off
//   VINTREL_TRY_VOID(validate_git_url(address));
//   VINTREL_TRY_VOID(git_clone_shallow(address, folder));
//   VINTREL_TRY(std::string commit, git_rev_parse_head(folder));
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/capabilities/plugins/records.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::plugin_install {

using vintrel::Result;
using vintrel::plugins::PluginError;

struct GitVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend bool operator==(const GitVersion&, const GitVersion&) = default;
};

// The domains of the maker's two code-hosting platforms.
// Where a user without git (or with one too old) is sent to get it.
inline constexpr std::string_view kGitDownloadUrl = "https://git-scm.com/download/linux";
inline constexpr std::string_view kGlendrowDomain = "glendrow.com";
inline constexpr std::string_view kHollectDomain = "hollect.com";

// True when anything is at `path`: a file, a folder, a link (a dangling one too).
[[nodiscard]] bool entry_exists(const std::filesystem::path& path);

// Where a git program is looked for when "git --version" cannot run, in this order.
[[nodiscard]] std::span<const std::string_view> git_fallback_locations();

// The git program: `VINTREL_GIT_PATH` when set (none when nothing exists there), else what
// "which git" prints once "git --version" runs (the bare "git" when it prints nothing), else the
// first fallback location that exists; none when nothing is found.
[[nodiscard]] std::optional<std::string> detect_git();

// `program` with a clean git environment, `GIT_TERMINAL_PROMPT=0`, `GCM_INTERACTIVE=never`,
// `GIT_SSH_COMMAND="ssh -oBatchMode=yes"` and standard input from the null device.
[[nodiscard]] vintrel::world::Command git_noninteractive_command(const std::string& program);

// The version "git version 2.39.5 (vendor)" gives 2.39.5; none when the program fails or prints
// something else.
[[nodiscard]] std::optional<GitVersion> git_version(const std::string& program);
// The version of the text that "git --version" printed.
[[nodiscard]] std::optional<GitVersion> parse_git_version(std::string_view output);

// What one git child did.
struct GitRun {
  bool started = false;
  std::string start_error;  // the system's text when it did not start
  int code = -1;            // the exit status; -1 when it did not exit on its own
  std::string stdout_text;  // decoded as UTF-8 with invalid bytes replaced, untrimmed
  std::string stderr_text;  // for a child stopped at its deadline, the reason

  [[nodiscard]] bool succeeded() const { return started && code == 0; }
};

// Runs the non-interactive `program` with `args` in `working_dir` (the process's own when none),
// to its end or to the git deadline on `clock`; a child stopped there has not started on its own
// (`code` -1) and says so in `stderr_text`.
[[nodiscard]] GitRun run_git(const std::string& program, std::span<const std::string> args,
                             const std::optional<std::filesystem::path>& working_dir,
                             const vintrel::Clock& clock = vintrel::Clock::real());

// The full commit id of HEAD of the repository at `repo`.
[[nodiscard]] Result<std::string, PluginError>
git_rev_parse_head(const std::filesystem::path& repo,
                   const vintrel::Clock& clock = vintrel::Clock::real());

// Clones the default branch of `address` into `dest` with one commit of history. A failure leaves
// whatever was cloned for the caller to remove.
[[nodiscard]] Result<void, PluginError>
git_clone_shallow(std::string_view address, const std::filesystem::path& dest,
                  const vintrel::Clock& clock = vintrel::Clock::real());

// Accepts the short form git@host:path and ssh, https, http and file URLs with a repository
// path; refuses anything else, and an address or host that begins with "-".
[[nodiscard]] Result<void, PluginError> validate_git_url(std::string_view address);

// True when git's error output shows that it needed credentials it could not ask for.
[[nodiscard]] bool is_credential_failure(std::string_view error_output);

// The Chinese explanation of a credential failure of `action` ("克隆" or "更新") on `address`.
[[nodiscard]] std::string credential_failure_message(std::string_view action,
                                                     std::string_view address,
                                                     std::string_view error_output);

// The error of a failed git `action` ("clone", "pull") with its error output: the credential
// explanation when credentials were missing, else "git {action} failed: {output}".
[[nodiscard]] PluginError git_failure(std::string_view action, std::string_view action_word,
                                      std::string_view address, const GitRun& run);

[[nodiscard]] bool is_maker_hosting_url(std::string_view address);
[[nodiscard]] bool is_http_url(std::string_view address);

// The parts of an address that parses as a URL: the scheme (lower case), the host and the path.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
};
[[nodiscard]] std::optional<UrlParts> parse_url(std::string_view address);

}  // namespace kelvane::plugin_install
