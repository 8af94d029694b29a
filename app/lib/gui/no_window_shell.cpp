#include "app/lib/gui/no_window_shell.h"

#include "engine/kernel/log.h"

namespace kelvane::gui {

int NoWindowShell::build_and_run() {
  vintrel::log::line("kelvane", kNoWindowMessage);
  return kNoWindowExitStatus;
}

}  // namespace kelvane::gui
