// Arms the process's exit watchdog with the budget in milliseconds given as the argument, then
// blocks the main thread for good, as a stuck exit would.
//
//   kelvane_watchdog_child 200
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/lib/gui/exit_watchdog.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kelvane::gui::exit_watchdog::arm(std::chrono::milliseconds(std::stoi(argv[1])));
  for (;;) ::pause();
}
