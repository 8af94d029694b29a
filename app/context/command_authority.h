// CommandAuthority: which of the shell's own "plugin:" commands the application's pages may call.
//
// Page scripts can call the built-in commands of the shell's modules and plugins, named
// "plugin:" + module + "|" + command ("plugin:window|close", "plugin:opener|open_url"). The
// authority holds the compiled-in grants of those commands (128 keys, each granted to the windows
// "main" and "session-*", local pages only) and the URL and path scopes of the opener, and decides
// each call. It is built once with the application context and never changed, so any thread may
// ask it without a lock.
//
//   const CommandAuthority authority = CommandAuthority::builtin();
//   AccessDecision decision = authority.decide({.command = "plugin:window|set_title",
//                                               .window_label = "main",
//                                               .page = PageOrigin::Local});
//   decision.access;   // Access::Refused
//   decision.refusal;  // "Command plugin:window|set_title not allowed by ACL"
//
// The application's own commands (names without "plugin:") from the application's pages need no
// grant; from any other page they are refused like an ungranted plugin command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::context {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// Where the calling page comes from: the application's own origin, or any other.
enum class PageOrigin { Local, Remote };

// One resolved grant of a command.
struct Grant {
  PageOrigin context = PageOrigin::Local;  // every grant of the table is for local pages
  std::vector<std::string> windows;        // glob patterns of window labels
  std::vector<std::string> webviews;       // glob patterns of webview labels
  std::optional<std::uint64_t> scope;      // the number of a command scope
  friend bool operator==(const Grant&, const Grant&) = default;
};

// Values a command may (allow) or may not (deny) act on: objects with the single member "url" or
// "path" holding a glob pattern.
struct Scope {
  std::vector<vintrel::json::Json> allow;
  std::vector<vintrel::json::Json> deny;
};

struct AccessRequest {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  PageOrigin page = PageOrigin::Remote;
};

enum class Access {
  Application,  // an application command from an application page: straight to the dispatcher
  Plugin,       // a granted shell command: to its module with the matching grants
  Refused,      // answered with `refusal`, no effect
};

struct AccessDecision {
  Access access = Access::Refused;
  std::vector<Grant> grants;  // the matching grants of a plugin command
  std::string refusal;
};

// "Command KEY not allowed by ACL".
[[nodiscard]] std::string not_allowed_text(std::string_view command);

// Glob match where "*" stands for any run of characters (none included) and every other character
// for itself: "session-*" matches "session-" and "session-42", not "session".
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

class CommandAuthority {
 public:
  using Table = std::map<std::string, std::vector<Grant>, std::less<>>;

  // The compiled-in grants and scopes.
  [[nodiscard]] static CommandAuthority builtin();

  [[nodiscard]] AccessDecision decide(const AccessRequest& request) const;

  [[nodiscard]] const Table& allowed_commands() const { return allowed_; }
  [[nodiscard]] const Table& denied_commands() const { return denied_; }
  // The command scope numbered `id`, or null.
  [[nodiscard]] const Scope* command_scope(std::uint64_t id) const;
  // The scope of a module ("opener"), or null when it has none.
  [[nodiscard]] const Scope* module_scope(std::string_view module) const;

 private:
  CommandAuthority() = default;

  Table allowed_;
  Table denied_;
  std::map<std::uint64_t, Scope> command_scopes_;
  std::map<std::string, Scope, std::less<>> module_scopes_;
  // There is no manifest of the application's own commands: they pass without a grant.
  bool app_manifest_ = false;
};

}  // namespace kelvane::context
