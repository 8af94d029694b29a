// The shell's own "plugin:" commands that the front end uses, over the platform: the native file
// and folder dialog ("plugin:dialog|open"). Calls reach it only after the call gate has granted
// them; a granted command that is not built here is answered with the dispatcher's text for a
// command this build does not have.
//
// The dialog runs from the main loop's queue, not inside the call's own callback, so the page's
// request waits for the answer while the window keeps drawing:
//
//   gui::ShellPlugins plugins(platform);
//   ipc_gate::deliver_call(gate, source, std::move(invocation), dispatch, &plugins);
#pragma once

#include <vector>

#include "app/context/command_authority.h"
#include "app/lib/ipc/invocation.h"
#include "app/lib/ipc_gate/call_gate.h"
#include "app/platform/shell_platform.h"
#include "engine/kernel/json.h"
#include "engine/kernel/result.h"

namespace kelvane::gui {

// What "plugin:dialog|open" asks for: {"options": {"directory", "multiple", "title"}}, each
// optional; anything else in the options is ignored.
[[nodiscard]] vintrel::Result<platform::FileDialog, std::string>
parse_open_dialog(const vintrel::json::Json& args);

// The dialog's answer: null when nothing was chosen, the path for a single choice, the list of
// paths for a multiple one.
[[nodiscard]] vintrel::json::Json open_dialog_answer(const platform::FileDialog& dialog,
                                                     const std::vector<std::string>& chosen);

class ShellPlugins final : public ipc_gate::PluginModules {
 public:
  // `platform` must outlive the plugins.
  explicit ShellPlugins(platform::ShellPlatform& platform) : platform_(platform) {}

  void handle(ipc::Invocation invocation, std::vector<context::Grant> grants) override;

 private:
  platform::ShellPlatform& platform_;
};

}  // namespace kelvane::gui
