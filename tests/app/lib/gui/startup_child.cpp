// The start-up sequence with a shell chosen by the first argument, for the tests that must watch
// a whole process: its exit status, its standard error and the children it starts afterwards.
//
//   kelvane_startup_child env            start up, then run `env` as a child and print its output
//   kelvane_startup_child context-fails  start up with a context creation that throws
//   kelvane_startup_child escape         install the recorder, then let an exception escape
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "app/lib/crash_log/crash_log.h"
#include "app/lib/gui/gui.h"
#include "engine/capabilities/world/process.h"

namespace {

class ProbeShell final : public kelvane::gui::DesktopShell {
 public:
  explicit ProbeShell(bool context_fails) : context_fails_(context_fails) {}

  void create_context() override {
    if (context_fails_) throw std::runtime_error("bundle table is corrupt");
  }

  int build_and_run() override {
    vintrel::world::Command env("/usr/bin/env");
    auto listed = vintrel::world::run_command(env);
    if (!listed) return 3;
    std::cout << listed->stdout;
    return 0;
  }

 private:
  bool context_fails_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "escape") {
    kelvane::crash_log::install_panic_hook();
    throw std::logic_error("nobody caught this");
  }
  ProbeShell shell(mode == "context-fails");
  // Only the program's "panic" event of the neighbours: the debug settings stay untouched.
  kelvane::gui::run(shell, {.panic_sink = kelvane::gui::built_startup_neighbours().panic_sink});
}
