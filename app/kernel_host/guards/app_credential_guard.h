// AppCredentialGuard: keeps the agent away from the application's own credentials.
//
// The application data directory holds the account token, the Sorbel keys, the user's model
// providers, the chat-bot credentials, the MCP servers' OAuth tokens (mcp_auth.toml) and the
// engine configuration with the search key (config.toml). Before any tool call runs, the guard
// reads every string of its arguments (the whole text when it is not JSON), cuts it into
// path-like tokens and compares their path keys with the directory. A call that names one of
// those files is refused; a call that merely reaches the directory (the directory itself, an
// ancestor it can be reached from, a wildcard pattern inside it) is refused unless its tool
// addresses single paths (list_directory, glob, read_file, ...), so a shell command, grep or a
// script cannot sweep the files up. Nothing is read from disk per call, so symbolic links in the
// arguments are not followed; the directory's own resolved path is a second protected root.
//
//   builder.middleware(std::make_shared<AppCredentialGuard>(
//       AppCredentialGuard::Paths::for_session(working_dir)));
//
// Immutable after creation: the calls of one batch may run `before` at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/product_dirs.h"
#include "engine/kernel/middleware.h"

namespace kelvane::app_credential_guard {

// Names protected directly in the data directory, matched as prefixes of the lowered first name
// below it (so backups such as "auth.json.bak" count too). Besides these, a name of ASCII
// letters or digits followed by "_bots.json" is a channel's chat-bot file.
inline constexpr std::string_view kProtectedNames[] = {
    "auth.json",          "sorbel.json",   "providers.json", "wechat_bot.json",
    "wechat_config.json", "mcp_auth.toml", "config.toml",    "auth.toml"};
// The engine's token folder in the data directory, protected by its exact name.
inline constexpr std::string_view kProtectedFolder = "auth";
inline constexpr std::string_view kBotsSuffix = "_bots.json";

// The tools that address single paths, which may still name the directory itself.
inline constexpr std::string_view kSinglePathTools[] = {
    "list_directory", "glob", "read_file", "write_file", "edit_file", "open_file", "present_files"};

// The same files for the engine's sensitive-path set: the data directory of
// `app_home::app_data_dir` with the protected names, the token folder and the chat-bot files as
// patterns. Handed to the engine with its product directories, so that every tool's own checks
// (the sensitive-path gates, the shell analysis, grep and glob) know these files and judge them
// after resolving links, globs and `cd`, which this guard's text comparison cannot.
[[nodiscard]] vintrel::capabilities::ProtectedFiles protected_files();

// The comparable form of a path: "." and ".." resolved by the text, "/" joining the names, every
// "\" written "/" and ASCII letters lowered. Nothing is read from disk.
[[nodiscard]] std::string path_key(const std::filesystem::path& path);

// The path-like pieces of one argument text: cut at Unicode white space and at
// " & ' ( ) , ; < = > ` |, empty pieces dropped.
[[nodiscard]] std::vector<std::string> argument_tokens(std::string_view text);

class AppCredentialGuard final : public vintrel::kernel::ToolMiddleware {
 public:
  struct Paths {
    std::vector<std::string> roots;  // path keys of the data directory (literal, resolved)
    std::filesystem::path base;      // the session's working directory
    std::optional<std::filesystem::path> home;

    // The data directory of `app_home::app_data_dir` and, when resolving its links gives another
    // key, that one too; the home folder of `app_home::home_dir`.
    [[nodiscard]] static Paths for_session(std::filesystem::path working_dir);
  };

  explicit AppCredentialGuard(Paths paths);

  const Paths& paths() const { return paths_; }

  // Continue, or a denial with `guard_notice::kCredentialGuardRefusal`.
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;

  // The verdict without a call: true when a call of `tool` with `arguments` may go on.
  [[nodiscard]] bool allows(std::string_view tool, std::string_view arguments) const;

 private:
  Paths paths_;
};

}  // namespace kelvane::app_credential_guard
