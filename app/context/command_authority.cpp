/*
 * Builds the table of permitted shell commands and judges calls against it. builtin() expands the
 * module lists into full keys with one unscoped grant each, then overwrites the entries that need
 * several grants or a scope number. decide() looks a command up by its whole key, keeps the grants
 * whose page origin and label patterns fit the caller, and refuses when none is left. A scope
 * number in a grant is not judged here: OpenerScope resolves it through command_scope() and adds
 * the module's own scope.
 */
#include "app/context/command_authority.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "engine/toolkit/json.h"

namespace kelvane::context {
namespace {

using vintrel::json::Json;

// Every grant of the table names these window patterns, in this order.
constexpr std::array<std::string_view, 2> kWindowPatterns = {"main", "session-*"};

// Scope numbers tie a Grant to its entry in command_scopes_, so the grant and the entry must use
// the same constant.
constexpr std::uint64_t kOpenPathScope = 1;
constexpr std::uint64_t kSystemSettingsScope = 2;

struct ModuleCommands {
  std::string_view module;
  std::initializer_list<std::string_view> commands;
};

// The shell commands that the pages may call, by module. The window-state plugin is absent on
// purpose: it saves and restores the windows' position by itself, and a page has no business
// doing either. So are the window commands that reshape a window (`set_title`, `set_size`, ...)
// and the creation of new webview windows.
const std::initializer_list<ModuleCommands> kGrantedCommands = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "shell_version", "version"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position",
      "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "scene_identifier",
      "set_fullscreen",
      "start_dragging",
      "theme",
      "title",
      "toggle_maximize"}},
};

// Keys that several granted permission sets give, with one grant for each time.
struct Repeated {
  std::string_view key;
  std::size_t grants;
};
// The number is the total, not an addition: "plugin:event|emit" ends with 3 grants, not 4. Each
// key must also appear in kGrantedCommands, because builtin() dereferences the lookup without a
// check.
constexpr std::array<Repeated, 6> kRepeatedGrants = {{
    {"plugin:event|emit", 3},
    {"plugin:event|listen", 3},
    {"plugin:event|emit_to", 2},
    {"plugin:event|unlisten", 2},
    {"plugin:dialog|open", 2},
    {"plugin:window|is_fullscreen", 2},
}};

// Leaves webviews empty, so these grants match by window label alone. Without a scope number, a
// grant adds no command scope of its own.
Grant window_grant(std::optional<std::uint64_t> scope = std::nullopt) {
  Grant grant;
  grant.context = PageOrigin::Local;
  grant.windows.assign(kWindowPatterns.begin(), kWindowPatterns.end());
  grant.scope = scope;
  return grant;
}

// Gives an object with a single member, such as {"url": "tel:*"}. OpenerScope ignores values with
// more members or another kind, so a url pattern never admits a path.
Json pattern(std::string_view key, std::string_view value) {
  return Json{{key, value}};
}

// The origin must be equal, then one fitting label of either sort is enough. A grant with both
// lists empty matches no request.
bool grant_matches(const Grant& grant, const AccessRequest& request) {
  if (grant.context != request.page) return false;
  for (const std::string& webview : grant.webviews) {
    if (glob_match(webview, request.webview_label)) return true;
  }
  for (const std::string& window : grant.windows) {
    if (glob_match(window, request.window_label)) return true;
  }
  return false;
}

}  // namespace

std::string not_allowed_text(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

// The star is tested before the literal comparison, so a "*" in the text cannot use up the
// pattern's star as an ordinary character.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one back-track point: linear in practice and never recursive, so a
  // long hostile label cannot blow the stack.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and retries from just behind it. For "a*bc"
      // on "abbc", the star first takes nothing, "c" fails against the second "b", then the star
      // takes the first "b" and "bc" fits.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after trailing stars means the text was too short: "session-*" on "session"
  // stops at the "-" and fails.
  return p == pattern.size();
}

CommandAuthority CommandAuthority::builtin() {
  CommandAuthority authority;
  for (const ModuleCommands& module : kGrantedCommands) {
    for (std::string_view command : module.commands) {
      std::string key =
          std::string(kPluginPrefix) + std::string(module.module) + "|" + std::string(command);
      authority.allowed_[std::move(key)].push_back(window_grant());
    }
  }
  // Runs after the loop above, since it replaces entries that must already exist.
  for (const Repeated& repeated : kRepeatedGrants) {
    std::vector<Grant>& grants = authority.allowed_.find(repeated.key)->second;
    grants.assign(repeated.grants, window_grant());
  }
  // Replaces the plain grant, so a matching open_path call carries scope 1. An open_url call gets
  // two grants, one unscoped and one with scope 2.
  authority.allowed_.find("plugin:opener|open_path")->second = {window_grant(kOpenPathScope)};
  authority.allowed_.find("plugin:opener|open_url")->second = {window_grant(),
                                                               window_grant(kSystemSettingsScope)};

  // Both deny lists and the module's are empty, so the allow patterns alone decide. "**" matches
  // like "*", slashes included.
  authority.command_scopes_[kOpenPathScope] = Scope{{pattern("path", "**")}, {}};
  authority.command_scopes_[kSystemSettingsScope] =
      Scope{{pattern("url", "ms-settings:*"), pattern("url", "x-apple.systempreferences:*")}, {}};
  authority.module_scopes_["opener"] =
      Scope{{pattern("url", "mailto:*"), pattern("url", "tel:*"), pattern("url", "http://*"),
             pattern("url", "https://*")},
            {}};
  return authority;
}

AccessDecision CommandAuthority::decide(const AccessRequest& request) const {
  if (request.page == PageOrigin::Local && !request.command.starts_with(kPluginPrefix) &&
      !app_manifest_) {
    return AccessDecision{Access::Application, {}, {}};
  }
  // Denial comes before the grants, so a key in both tables is refused. builtin() puts nothing in
  // denied_.
  if (denied_.find(request.command) != denied_.end()) {
    return AccessDecision{Access::Refused, {}, not_allowed_text(request.command)};
  }
  AccessDecision decision{Access::Plugin, {}, {}};
  if (const auto found = allowed_.find(request.command); found != allowed_.end()) {
    for (const Grant& grant : found->second) {
      if (grant_matches(grant, request)) decision.grants.push_back(grant);
    }
  }
  // Covers an unknown key as well as grants that do not fit the caller; the text is the same as
  // for a denied command.
  if (decision.grants.empty()) {
    return AccessDecision{Access::Refused, {}, not_allowed_text(request.command)};
  }
  return decision;
}

// The pointer refers into this authority's map, so it must not outlive the authority.
const Scope* CommandAuthority::command_scope(std::uint64_t id) const {
  const auto found = command_scopes_.find(id);
  return found == command_scopes_.end() ? nullptr : &found->second;
}

const Scope* CommandAuthority::module_scope(std::string_view module) const {
  const auto found = module_scopes_.find(module);
  return found == module_scopes_.end() ? nullptr : &found->second;
}

}  // namespace kelvane::context
