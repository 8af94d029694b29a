// The shell's own "plugin:" commands that the front end may call, over the platform: the native
// file and folder dialog ("plugin:dialog|open"), the save dialog ("plugin:dialog|save", whose
// answer is the one path an export may then write), the opener ("plugin:opener|open_url" and
// "plugin:opener|open_path", each checked against the call's scopes by `context::OpenerScope`
// before the platform's opener sees it; "plugin:opener|reveal_item_in_dir", which only shows
// existing entries in the file manager) and the application's name and version
// ("plugin:app|name", "plugin:app|version", from the package information), and the restart of
// the program ("plugin:process|restart", into the version an update made current). Calls reach it
// only after the call gate has granted them; a granted command that is not built here is answered
// with the dispatcher's text for a command this build does not have.
//
// The dialog runs from the main loop's queue, not inside the call's own callback, so the page's
// request waits for the answer while the window keeps drawing:
//
//   gui::ShellPlugins plugins(platform, context.authority, context.package);
//   ipc_gate::deliver_call(gate, source, std::move(invocation), dispatch, &plugins);
#pragma once

#include <vector>

#include "app/context/app_config.h"
#include "app/context/command_authority.h"
#include "app/lib/ipc/invocation.h"
#include "app/lib/ipc_gate/call_gate.h"
#include "app/platform/save_choices.h"
#include "app/platform/shell_platform.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::gui {

// What "plugin:dialog|open" asks for: {"options": {"directory", "multiple", "title"}}, each
// optional; anything else in the options is ignored.
[[nodiscard]] vintrel::Result<platform::FileDialog, std::string>
parse_open_dialog(const vintrel::json::Json& args);

// What "plugin:dialog|save" asks for: {"options": {"title", "defaultPath"}}, each optional;
// anything else in the options is ignored.
[[nodiscard]] vintrel::Result<platform::SaveDialog, std::string>
parse_save_dialog(const vintrel::json::Json& args);

// The dialog's answer: null when nothing was chosen, the path for a single choice, the list of
// paths for a multiple one.
[[nodiscard]] vintrel::json::Json open_dialog_answer(const platform::FileDialog& dialog,
                                                     const std::vector<std::string>& chosen);

// The answer of an opener call that names an application to open with: the opener hands the
// target only to the desktop's default application, never to a program a page names.
inline constexpr std::string_view kOpenWithRefused =
    "opening with a chosen application is not supported";

class ShellPlugins final : public ipc_gate::PluginModules {
 public:
  // `platform`, `authority`, `package` and `saves` must outlive the plugins; the save dialog
  // grants what the user chose in `saves`.
  ShellPlugins(platform::ShellPlatform& platform, const context::CommandAuthority& authority,
               const context::PackageInfo& package,
               platform::SaveChoices& saves = platform::SaveChoices::process())
      : platform_(platform), authority_(authority), package_(package), saves_(saves) {}

  void handle(ipc::Invocation invocation, std::vector<context::Grant> grants) override;

 private:
  void open_dialog(ipc::Invocation invocation);
  void save_dialog(ipc::Invocation invocation);
  // "plugin:opener|open_url" (`url`) and "plugin:opener|open_path" (`path`).
  [[nodiscard]] vintrel::Result<vintrel::json::Json, std::string>
  open(const ipc::Invocation& invocation, const std::vector<context::Grant>& grants) const;
  // "plugin:opener|reveal_item_in_dir" (`path`, or `paths`: a list): each an absolute path to an
  // existing entry, shown (canonical) with its folder in the file manager.
  [[nodiscard]] vintrel::Result<void, std::string> reveal(const ipc::Invocation& invocation) const;

  platform::ShellPlatform& platform_;
  const context::CommandAuthority& authority_;
  const context::PackageInfo& package_;
  platform::SaveChoices& saves_;
};

}  // namespace kelvane::gui
