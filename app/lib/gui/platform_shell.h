// PlatformShell: the desktop shell of start-up on a `ShellPlatform`.
//
// `gui::run` hands it the main thread after the process is prepared. It creates the application
// context on the 8 MiB context thread, then builds the application: the single-instance claim on
// the app data folder (a second launch hands its arguments and working directory over and ends
// with status 0), the setup hook (the main window with the bundle's pages, menu, tray, services
// and managed state, the folder the command line asks to open), the command handlers of this
// build and the call gate, the window- and run-event handlers, and gives the main thread to the
// platform's event loop. Every page call passes the gate (origin, invoke key, command authority)
// before the dispatcher sees it. When the loop ends, the exit sequence runs before `run` returns.
//
//   platform::HeadlessPlatform platform(driver);
//   gui::PlatformShell shell(platform, platform::this_launch(argc, argv), on_second_launch);
//   gui::run(shell, {});
#pragma once

#include <optional>
#include <string_view>

#include "app/context/app_context.h"
#include "app/lib/gui/gui.h"
#include "app/lib/gui/second_launch.h"
#include "app/lib/gui/setup_hook.h"
#include "app/lib/gui/window_events.h"
#include "app/platform/shell_platform.h"
#include "app/platform/single_instance.h"

namespace kelvane::gui {

// The message of the fatal start-up error when building the application failed.
inline constexpr std::string_view kBuildFailed = "building the application failed";
// The exit status of a launch that handed over to the running instance.
inline constexpr int kHandedOverExitStatus = 0;

class PlatformShell final : public DesktopShell {
 public:
  // Each later launch is handled by `single_instance_handler` on the main thread (posted through
  // the platform). `on_second_launch`, when given, observes it first, on the single-instance
  // listener thread.
  PlatformShell(platform::ShellPlatform& platform, platform::SecondLaunch self,
                platform::SingleInstance::Handler on_second_launch = {},
                SecondLaunchNeighbours neighbours = {}, SetupNeighbours setup_neighbours = {});

  void create_context() override;
  [[nodiscard]] int build_and_run() override;

 private:
  void exit_sequence(AppSetup& app);

  platform::ShellPlatform& platform_;
  platform::SecondLaunch self_;
  platform::SingleInstance::Handler on_second_launch_;
  SecondLaunchNeighbours neighbours_;
  SetupNeighbours setup_neighbours_;
  std::optional<context::AppContext> context_;
  WindowCells window_cells_;
};

}  // namespace kelvane::gui
