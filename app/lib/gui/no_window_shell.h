// The desktop shell of a build that has no window yet.
//
// The window, its plugins and the front end come later; until then the program runs the whole
// start-up sequence (so its effects on the home folder and the environment are real) and then
// says plainly that there is nothing to show, ending with `kNoWindowExitStatus`. It does create
// the application context, as the window will, so a context that cannot be built stops the start
// here too; no front end is embedded yet, so its bundle holds no file.
//
//   kelvane::gui::NoWindowShell shell;
//   kelvane::gui::run(shell, {});
#pragma once

#include <optional>
#include <string_view>

#include "app/context/app_context.h"
#include "app/lib/gui/gui.h"

namespace kelvane::gui {

inline constexpr int kNoWindowExitStatus = 1;
inline constexpr std::string_view kNoWindowMessage =
    "start-up finished, but this build has no desktop window yet; exiting";

class NoWindowShell final : public DesktopShell {
 public:
  // Builds the context; a failure is thrown as the context's fatal error.
  void create_context() override;
  // Prints `kNoWindowMessage` and answers `kNoWindowExitStatus`.
  [[nodiscard]] int build_and_run() override;

 private:
  std::optional<context::AppContext> context_;
};

}  // namespace kelvane::gui
