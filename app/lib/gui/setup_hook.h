// The setup hook: what the shell builds once, after the single-instance claim and before the
// event loop runs. In this order: the main window from the configuration labelled "main", the
// application menu, the tray, `AuthService`, `SorbelService`, `WorkspaceService` and
// `AgentRegistry`, the git-roots pass, the provider context of the chat bots, the chat bots, the
// dev-server clean-up of an earlier run and then the dev-server manager (which the sessions'
// dev_server tools share, so it exists before them), the managed `AppState`, the warming of the
// "open in" list, the folder the command line asks to open, the telemetry export, the plugin
// bootstrap and the "open" event. A failure of the window, menu, tray or a service stops the
// start.
//
//   auto setup = gui::app_setup_hook(platform, context.config, launch, std::move(made));
//   if (!setup) crash_log::fatal(std::string(kBuildFailed) + ": " + setup.error());
//   ipc::DispatchContext dispatch{handlers, setup->managed(), runtime};
//
// Subsystems this build does not have are reached through `SetupNeighbours`: an absent function
// is a subsystem that does not exist, and its step does nothing. The account services are the
// login of `auth.json` (`StoredAuthService`) and the slots of `sorbel.json`
// (`StoredSorbelService`); a file of either that exists but cannot be read fails the start-up;
// the chat bots are the process's bot host (`gui::start_chat_bots`), whose chat turns are built
// by the desktop's agent factory once the start services exist. The application events ("open",
// "exit_stall", the front end's reports, slash commands) go to `app_telemetry`, and the start of
// the telemetry export checks the launch sentinel. The program hands in the plugin bootstrap, which
// runs on the blocking pool. The dev servers are the real `devserver::DevServerManager`, stopped at
// the exit, and the terminals are real pseudo-terminals (`terminal::TerminalManager`), closed with
// every process of theirs at the exit.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_runtime/agent_registry.h"
#include "app/auth/auth_service.h"
#include "app/context/app_config.h"
#include "app/kernel_host/app_telemetry/app_events.h"
#include "app/kernel_host/telemetry_export/export_loop.h"
#include "app/lib/commands/app/app_commands.h"
#include "app/lib/gui/chat_bots.h"
#include "app/lib/gui/menu.h"
#include "app/lib/gui/tray.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/lib/ipc/injected.h"
#include "app/platform/app_handle.h"
#include "app/platform/shell_platform.h"
#include "app/platform/single_instance.h"
#include "app/sorbel/sorbel_service.h"
#include "app/terminal/terminal_manager.h"
#include "app/workspace/workspace_service.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"

namespace kelvane::sessions {
class DisplayEventBatcher;
}

namespace kelvane::gui {

using context::kNoMainWindow;

// `ProviderCtx`: the process-wide context from which chat bots start agents.
struct ProviderCtx {
  std::shared_ptr<auth::AuthService> auth{};
  std::shared_ptr<sorbel::SorbelService> sorbel{};
  std::shared_ptr<workspace::WorkspaceService> workspace{};
  platform::ShellPlatform* app = nullptr;
  std::shared_ptr<agent_runtime::AgentRegistry> agents{};
};

// Stores the context unless one is stored already (then `ctx` is discarded).
void set_provider_ctx(ProviderCtx ctx);
// The stored context; none before the setup hook ran.
[[nodiscard]] std::optional<ProviderCtx> provider_ctx();

// What the hook uses of subsystems this build may not have. Absent: the step does nothing.
struct SetupNeighbours {
  std::function<void()> start_chat_bots = [] {
    gui::start_chat_bots();
  };
  // `devserver::kill_orphaned_dev_servers` on the standard pidfile, before the manager exists.
  std::function<void()> kill_orphaned_dev_servers{};
  // Blocking job A: computes the "open in" applications once; its list is discarded here.
  std::function<void()> available_open_targets{};
  // The start of the telemetry export loop, which begins with the unclean-shutdown check (that
  // then writes this launch's sentinel). The setup owns the returned task: dropping it at the
  // exit stops the loop, in its wait or in a request.
  std::function<vintrel::Task()> spawn_export_loop = [] {
    return telemetry_export::spawn_export_loop({});
  };
  std::function<void()> run_plugin_bootstrap{};
  // `record_open` with the signed-in user's id.
  std::function<void(const std::optional<std::string>&)> record_open =
      [](const std::optional<std::string>& user) {
        app_telemetry::record_open(user);
      };
  // `record_exit_stall`; absent: the event is not recorded (the exit log still shows the flags).
  std::function<void(bool, bool, std::uint64_t)> record_exit_stall = [](bool dev, bool agents,
                                                                        std::uint64_t ms) {
    app_telemetry::record_exit_stall(dev, agents, ms);
  };
};

// The application handle a command injects (A): the platform, the application configuration,
// the check-for-updates item and the file manager's reveal of an exported diagnostics bundle.
class ShellAppHandle final : public platform::PlatformHandle, public app_commands::BundleRevealer {
 public:
  ShellAppHandle(platform::ShellPlatform& platform, const context::AppConfig& config,
                 menu::CheckUpdateItem* check_update, const tray::TrayContext* tray = nullptr)
      : platform_(platform), config_(config), check_update_(check_update), tray_(tray) {}
  [[nodiscard]] platform::ShellPlatform& platform() const override { return platform_; }
  [[nodiscard]] const context::AppConfig& config() const override { return config_; }
  [[nodiscard]] menu::CheckUpdateItem* check_update() const { return check_update_; }
  [[nodiscard]] const tray::TrayContext* tray() const { return tray_; }
  vintrel::Result<void, std::string> reveal_path(std::string_view path) override {
    return platform_.reveal_path(path);
  }

 private:
  platform::ShellPlatform& platform_;
  const context::AppConfig& config_;
  menu::CheckUpdateItem* check_update_;
  const tray::TrayContext* tray_;
};

class HostState;
class ManagedDevServer;
class ManagedTerminals;

// Everything the hook made; it lives until the application ends.
class AppSetup {
 public:
  AppSetup(platform::ShellPlatform& platform, std::atomic<bool>& exit_in_progress,
           SetupNeighbours neighbours);
  ~AppSetup();
  AppSetup(const AppSetup&) = delete;
  AppSetup& operator=(const AppSetup&) = delete;

  [[nodiscard]] ipc::ManagedState& managed();
  // The exit's agents job: `AgentRegistry::shutdown_all`, then the display records still queued
  // are stored.
  void shutdown_agents();
  // Closes every terminal, ending its processes: a step of the exit sequence.
  void close_terminals();
  // `DevServer::stop_all`: kills every session's dev server, a step of the exit sequence.
  void stop_dev_servers();
  [[nodiscard]] const SetupNeighbours& neighbours() const { return neighbours_; }
  // Shell items of the application menu (close window, quit); set by the shell before the menu.
  void on_shell_menu_item(platform::MenuHandler handler) { shell_items_ = std::move(handler); }

 private:
  friend vintrel::Result<std::unique_ptr<AppSetup>, std::string>
  app_setup_hook(platform::ShellPlatform&, const context::AppConfig&, const platform::SecondLaunch&,
                 std::unique_ptr<AppSetup>);
  class Managed;

  platform::ShellPlatform& platform_;
  SetupNeighbours neighbours_;
  platform::MenuHandler shell_items_;
  tray::TrayContext tray_;
  std::unique_ptr<menu::CheckUpdateItem> check_update_;
  std::unique_ptr<ShellAppHandle> app_handle_;
  std::unique_ptr<HostState> state_;
  std::unique_ptr<ManagedDevServer> dev_;
  std::unique_ptr<ManagedTerminals> terminals_;
  std::unique_ptr<Managed> managed_;
  sessions::DisplayEventBatcher* display_ = nullptr;
  bool chat_agents_ = false;  // the chat bots' agent factory is this set-up's
  vintrel::Task git_roots_;
  // Last, so that it stops first.
  vintrel::Task export_loop_;
};

// Runs the hook on `setup` (made by the shell with its exit flag and neighbours) and hands it
// back, or the failure's text.
[[nodiscard]] vintrel::Result<std::unique_ptr<AppSetup>, std::string>
app_setup_hook(platform::ShellPlatform& platform, const context::AppConfig& config,
               const platform::SecondLaunch& launch, std::unique_ptr<AppSetup> setup);

// The start-up git-roots pass (`gui::spawn_record_git_roots`), on a thread of its own that the
// returned task owns: "[git-root] 补记 N 个文件夹的 git 身份" when it recorded N > 0 folders.
[[nodiscard]] vintrel::Task
spawn_record_git_roots(std::shared_ptr<workspace::WorkspaceService> workspace);

// `menu_set_update_available`, the body of which is `menu::set_update_available`, and
// `interface_language_set`, which makes "zh" or "en" the language of the product's texts and
// gives the menu and the tray their texts in it.
void register_menu_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::gui
