// `gui::run`: the whole life of the desktop process.
//
// The program's entry point calls `run` and nothing else. On the main thread it prepares the
// process, in this order: the fatal-error recorder, the process environment (the login shell's
// variables, the proxy exclusions, `BROWSER`), the isolated engine home, the three debug settings
// the process applies at start, and the session store's maintenance, started in the background.
// Then the desktop shell takes over: the application context is created on its own 8 MiB thread,
// and the shell builds the application and runs its event loop until the process exits. A start
// that cannot go on ends with a fatal start-up error: recorded, printed, exit status 101.
//
//   int main(int argc, char** argv) {
//     kelvane::gui::PlatformShell shell(platform, kelvane::platform::this_launch(argc, argv));
//     kelvane::gui::run(shell, kelvane::gui::built_startup_neighbours());
//   }
//
// The process environment is written by the steps of `prepare_process_environment` and by the
// engine home's `VINTREL_HOME`, here and nowhere else (app/lib/path_env/process_env.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/crash_log/crash_log.h"
#include "engine/toolkit/clock.h"

namespace kelvane::gui {

// The message of the fatal start-up error when the context thread's work fails.
inline constexpr std::string_view kContextFailed =
    "the generated application context failed during creation";

// The desktop shell that start-up hands the main thread to.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Creates the compiled-in application context (configuration and front-end bundle). Runs on
  // the dedicated 8 MiB thread; a thrown exception is the context's fatal error.
  virtual void create_context() = 0;
  // Builds the application (plugins, setup hook, handlers) from the context and runs its event
  // loop; returns the process's exit status once the loop has ended. A failure to build is
  // reported with `crash_log::fatal`.
  [[nodiscard]] virtual int build_and_run() = 0;
};

// The three values of debug.json that start-up applies.
struct DebugStartupValues {
  std::string sorbel_env;
  std::string telemetry_env;
  bool telemetry_sign = true;
};

// What start-up uses of subsystems that are reached through them: the debug settings and the
// process-wide settings they feed (the Sorbel service environment, the telemetry environment and
// signing switch). An absent function is a subsystem that does not exist in this build; its step
// then does nothing.
struct StartupNeighbours {
  // `debug_config::load`: the settings of debug.json (defaults when it is missing or invalid).
  std::function<DebugStartupValues()> load_debug_config{};
  std::function<void(std::string_view)> set_active_sorbel_env{};
  std::function<void(std::string_view)> set_telemetry_env{};
  std::function<void(bool)> set_telemetry_signing_enabled{};
  // Where the "panic" event of a fatal error goes, registered with the panic hook; null: nowhere.
  crash_log::PanicSink panic_sink = nullptr;
};

// The neighbours of this build: debug.json (app/debug_config), the Sorbel service environment and
// the telemetry environment and signing switch, and the application events' "panic". Each of the
// three settings is a process-wide value that children see through the environment overlay; none
// writes the process environment.
[[nodiscard]] StartupNeighbours built_startup_neighbours();

// Steps 3 to 5: the login shell's environment (waiting at most 3 s on `clock`), the proxy
// exclusions and `BROWSER` "none". Start-up only, before any thread but the main one runs.
void prepare_process_environment(const vintrel::Clock& clock = vintrel::Clock::real());

// Step 7: loads the debug settings and applies `sorbel_env`, `telemetry_env` and
// `telemetry_sign`, in this order, to what `neighbours` offers.
void apply_debug_settings(const StartupNeighbours& neighbours);

// The start-up sequence and then the shell; ends the process with the shell's exit status.
[[noreturn]] void run(DesktopShell& shell, const StartupNeighbours& neighbours);

}  // namespace kelvane::gui
