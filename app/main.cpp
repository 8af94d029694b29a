// The `kelvane` program: the desktop process, all of it in `gui::run`, in a GTK window.
//
// "--automation" lets WebKitWebDriver drive the main window (the end-to-end tests start the
// program this way); every other argument is the launch's own (a folder, a "kelvane://" link).
#include <algorithm>
#include <iostream>
#include <string_view>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/auth/auth_service.h"
#include "app/context/window_icon.h"
#include "app/devserver/process_group.h"
#include "app/lib/gui/gui.h"
#include "app/lib/gui/platform_shell.h"
#include "app/platform/gtk/gtk_platform.h"
#include "app/platform/gtk/renderer.h"
#include "app/platform/gtk/window_state.h"
#include "app/platform/single_instance.h"
#include "app/plugin_install/bootstrap.h"
#include "app/updater_channel/install.h"
#include "app/workspace_launcher/workspace_launcher.h"

int main(int argc, char** argv) {
  namespace gtk = kelvane::platform::gtk;
  // Before anything starts a thread: GDK and WebKit read the renderer choice from the
  // environment.
  const bool software_rendering = gtk::prepare_renderer_environment();
  // The program's path is fixed before an update can replace its file: a restart starts it again.
  (void)kelvane::updater_channel::install::running_program();
  const kelvane::platform::SecondLaunch self = kelvane::platform::this_launch(argc, argv);
  const bool automation =
      std::find(self.args.begin(), self.args.end(), gtk::kAutomationFlag) != self.args.end();
  gtk::GtkPlatform platform(
      {.automation = automation,
       .args = self.args,
       .window_state_file = kelvane::app_home::app_data_dir() / gtk::kWindowStateFile,
       .window_icon = &kelvane::context::default_window_icon(),
       .software_rendering = software_rendering});
  // The account service that reads login call-back links is not part of this build: a second
  // launch's "kelvane://auth/callback?" link is not forwarded (no neighbour, no step).
  // The "open in" applications are found once, on the blocking pool, so the first menu finds
  // them ready.
  kelvane::gui::SetupNeighbours setup;
  setup.kill_orphaned_dev_servers = [] {
    kelvane::devserver::kill_orphaned_dev_servers(kelvane::devserver::Pidfile::standard());
  };
  setup.available_open_targets = [] {
    (void)kelvane::workspace_launcher::available_open_targets();
  };
  // The plugin marketplaces are brought up to date in the background; each outcome is one line
  // on standard error.
  setup.run_plugin_bootstrap = [] {
    kelvane::plugin_install::run_plugin_bootstrap(kelvane::plugin_install::builtin_marketplaces(),
                                                  std::cerr);
  };
  // A later launch's login call-back link reaches the pages as "auth-deeplink".
  kelvane::gui::SecondLaunchNeighbours second{.parse_auth_callback =
                                                  kelvane::auth::parse_auth_callback};
  kelvane::gui::PlatformShell shell(platform, self, {}, std::move(second), std::move(setup));
  kelvane::gui::run(shell, kelvane::gui::built_startup_neighbours());
}
