#include "app/lib/gui/gui.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include "app/bot/config/bot_store.h"
#include "app/debug_config/debug_config.h"
#include "app/kernel_host/app_telemetry/app_events.h"
#include "app/lib/crash_log/crash_log.h"
#include "app/lib/gui/big_stack_thread.h"
#include "app/lib/gui/vintrel_home.h"
#include "app/lib/path_env/login_shell_env.h"
#include "app/lib/path_env/no_proxy.h"
#include "app/lib/path_env/process_env.h"
#include "app/sorbel_env/sorbel_env.h"
#include "app/telemetry_env/telemetry_env.h"
#include "engine/capabilities/process_secrets.h"
#include "engine/toolkit/log.h"

namespace kelvane::gui {

void prepare_process_environment(const vintrel::Clock& clock) {
  // Every change of the process environment at start-up belongs in this function (or in
  // `prepare_vintrel_home`, which sets `VINTREL_HOME` last): the threads that the shell starts
  // later inherit the result and never see it change.
  //
  // The product's secrets leave the environment before anything else runs, and once more after
  // the login shell's variables came in (a profile may export one), so that no child, and no
  // reader of /proc/<pid>/environ, finds them.
  // The variables the user's bot records name for their tokens go with them.
  const std::vector<std::string> bot_variables = bot::store::secret_variables();
  vintrel::capabilities::take_process_secrets(bot_variables);
  path_env::import_login_shell_env(clock);
  vintrel::capabilities::take_process_secrets(bot_variables);
  path_env::merge_no_proxy();
  path_env::set_startup_var("BROWSER", "none");
}

StartupNeighbours built_startup_neighbours() {
  return StartupNeighbours{
      .load_debug_config =
          [] {
            debug_config::DebugConfig config = debug_config::load();
            return DebugStartupValues{.sorbel_env = std::move(config.sorbel_env),
                                      .telemetry_env = std::move(config.telemetry_env),
                                      .telemetry_sign = config.telemetry_sign};
          },
      .set_active_sorbel_env = sorbel_env::set_active_env,
      .set_telemetry_env = telemetry_env::set_telemetry_env,
      .set_telemetry_signing_enabled = telemetry_env::set_telemetry_signing_enabled,
      .panic_sink =
          [](const crash_log::PanicEvent& panic) {
            const bool known = panic.location != "unknown";
            app_telemetry::record_panic(
                panic.message, known ? std::optional(panic.location) : std::nullopt, panic.thread);
          },
  };
}

void apply_debug_settings(const StartupNeighbours& neighbours) {
  if (const char* origin = std::getenv(std::string(sorbel_env::kTestOriginVariable).c_str());
      origin != nullptr && !sorbel_env::set_test_origin_from(origin)) {
    vintrel::log::line("kelvane", std::string(sorbel_env::kTestOriginVariable) +
                                      " is not a loopback origin; ignored");
  }
  if (!neighbours.load_debug_config) return;
  const DebugStartupValues values = neighbours.load_debug_config();
  if (neighbours.set_active_sorbel_env) neighbours.set_active_sorbel_env(values.sorbel_env);
  if (neighbours.set_telemetry_env) neighbours.set_telemetry_env(values.telemetry_env);
  if (neighbours.set_telemetry_signing_enabled) {
    neighbours.set_telemetry_signing_enabled(values.telemetry_sign);
  }
}

void run(DesktopShell& shell, const StartupNeighbours& neighbours) {
  crash_log::install_panic_hook();
  crash_log::set_panic_sink(neighbours.panic_sink);
  // The macOS build stores the preferred interface languages in its user defaults here
  // ("AppleLanguages"); this platform has no such store, and the interface language follows
  // the locale and the user's preference instead.
  prepare_process_environment();

  auto home = prepare_vintrel_home();
  if (!home) crash_log::fatal(std::string(kHomeFailure) + ": " + home.error().display());

  apply_debug_settings(neighbours);
  // The start-up maintenance runs in `build_and_run`, once the process knows it is the running
  // instance: a later launch hands over and leaves, and must neither vacuum a database that the
  // running instance is using nor leave jobs behind on the shared pool while it exits.

  switch (run_with_stack(kContextStackBytes, [&shell] { shell.create_context(); })) {
  case StackRun::Finished: break;
  case StackRun::ThreadNotCreated: crash_log::fatal(kNoContextThread);
  case StackRun::Failed:
    // Already recorded on the context thread; this line only says what it was.
    vintrel::log::line("kelvane", kContextFailed);
    std::fflush(nullptr);
    std::_Exit(crash_log::kFatalExitStatus);
  }

  const int status = shell.build_and_run();
  std::cout.flush();
  std::exit(status);
}

}  // namespace kelvane::gui
