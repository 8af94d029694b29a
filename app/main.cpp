// The `kelvane` program: the desktop process, all of it in `gui::run`.
#include "app/lib/gui/gui.h"
#include "app/lib/gui/no_window_shell.h"

int main() {
  kelvane::gui::NoWindowShell shell;
  kelvane::gui::run(shell, {});
}
