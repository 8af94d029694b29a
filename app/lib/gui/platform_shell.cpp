#include "app/lib/gui/platform_shell.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/context/embedded_bundle.h"
#include "app/context/page_server.h"
#include "app/diagnostics/diag_log.h"
#include "app/lib/commands/built_handlers.h"
#include "app/lib/crash_log/crash_log.h"
#include "app/lib/gui/exit_sequence.h"
#include "app/lib/gui/exit_watchdog.h"
#include "app/lib/gui/open_workspace.h"
#include "app/lib/gui/run_events.h"
#include "app/lib/gui/second_launch.h"
#include "app/lib/gui/shell_plugins.h"
#include "app/lib/gui/startup_maintenance.h"
#include "app/lib/gui/window_lifecycle.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/lib/ipc/injected.h"
#include "app/lib/ipc_gate/call_gate.h"
#include "app/lib/ipc_gate/invoke_key.h"
#include "engine/toolkit/blocking_pool.h"

namespace kelvane::gui {
namespace {

[[noreturn]] void build_failed(std::string_view why) {
  crash_log::fatal(std::string(kBuildFailed) + ": " + std::string(why));
}

std::size_t worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

PlatformShell::PlatformShell(platform::ShellPlatform& platform, platform::SecondLaunch self,
                             platform::SingleInstance::Handler on_second_launch,
                             SecondLaunchNeighbours neighbours, SetupNeighbours setup_neighbours)
    : platform_(platform), self_(std::move(self)), on_second_launch_(std::move(on_second_launch)),
      neighbours_(std::move(neighbours)), setup_neighbours_(std::move(setup_neighbours)) {}

void PlatformShell::create_context() {
  auto created = context::app_context(context::app_frontend_bundle());
  if (!created) throw std::runtime_error(created.error());
  context_ = std::move(created).value();
}

int PlatformShell::build_and_run() {
  // The single-instance claim comes first, before any window exists: a second launch must not
  // flash a window of its own before it hands over.
  // The listener thread only observes and posts: the handler itself touches windows, which
  // belong to the main thread, and the listener must never wait for that thread.
  auto handler = [this](platform::SecondLaunch launch) {
    if (on_second_launch_) on_second_launch_(launch);
    platform_.post([this, launch = std::move(launch)] {
      single_instance_handler(platform_, launch, neighbours_);
    });
  };
  auto claim = platform::SingleInstance::claim(app_home::app_data_dir(), self_, std::move(handler));
  if (!claim) build_failed(claim.error());
  if (!claim->instance) return kHandedOverExitStatus;
  // Declared first, so dropped last: the program leaves only once the maintenance is done.
  const StartupJobs maintenance = submit_startup_maintenance();

  // The main window's page starts loading as soon as the setup hook has made the window, before
  // the hook opens the stores and builds the services: WebKit's web and network processes then
  // start up beside that work instead of after it. The environment is complete by now (start-up
  // wrote it before any thread), so those processes inherit all of it. The page
  // cannot reach the shell before the loop runs: its requests are answered by the main loop,
  // which starts in `run`, and a call that comes earlier waits there for the handlers.
  auto key = ipc_gate::InvokeKey::generate();
  if (!key) build_failed(key.error());
  platform_.serve_pages([this](std::string_view url) {
    return context::serve(context_->frontend_bundle(), context_->config.security.csp, url);
  });
  platform_.load_pages(key->value());

  auto setup =
      app_setup_hook(platform_, context_->config, self_,
                     std::make_unique<AppSetup>(platform_, EXIT_IN_PROGRESS, setup_neighbours_));
  if (!setup) build_failed(setup.error());
  AppSetup& app = **setup;

  const RunHandlers run{platform_, EXIT_IN_PROGRESS, exit_watchdog::arm, [this, &app] {
                          exit_sequence(app);
                        }};
  app.on_shell_menu_item([this, &run](std::string_view id) {
    if (id == menu::kCloseWindowId) {
      (void)run_event_handler(run,
                              platform::CloseRequested{std::string(context::kMainWindowLabel)});
    } else if (id == menu::kQuitId) {
      if (!run_event_handler(run, platform::ExitRequested{std::nullopt})) platform_.request_exit(0);
    } else if (!menu::edit_in_page(platform_, id)) {
      (void)menu::send_key_action(platform_, id);
    }
  });
  platform_.on_run_event([this, &run](const platform::RunEvent& event) {
    if (const auto* moved = std::get_if<platform::WindowMoved>(&event)) {
      window_event_handler(window_cells_, platform_, *moved, vintrel::Clock::real());
      return false;
    }
    if (const auto* resized = std::get_if<platform::WindowResized>(&event)) {
      window_event_handler(window_cells_, platform_, *resized, vintrel::Clock::real());
      return false;
    }
    return run_event_handler(run, event);
  });

  ipc::HandlerRegistry handlers;
  commands::register_built_handlers(handlers);
  register_shell_commands(handlers);
  ipc::ManagedState& managed = app.managed();
  const ipc_gate::CallGate gate(context_->authority, *key);
  ShellPlugins plugins(platform_, context_->authority, context_->package);

  int status = 0;
  {
    // Dropped before `handlers` and `managed`: the pool finishes the queued asynchronous calls,
    // which use both, and joins its workers.
    vintrel::BlockingPool pool(worker_count());
    ipc::PoolRuntime runtime(pool);
    // One worker: the ordered commands' calls keep their order.
    vintrel::BlockingPool lane(1);
    ipc::PoolRuntime ordered(lane);
    const ipc::DispatchContext dispatch{handlers, managed, runtime, &ordered};
    status = platform_.run(key->value(), [&](platform::PageCall call) {
      const ipc_gate::CallSource source{.origin = call.origin,
                                        .invoke_key = call.invoke_key,
                                        .window_label = call.window_label,
                                        .webview_label = call.window_label};
      if (call.read_payload) {
        ipc_gate::deliver_call(gate, source, std::move(call.invocation),
                               std::move(call.read_payload), dispatch, &plugins);
        return;
      }
      ipc_gate::deliver_call(gate, source, std::move(call.invocation), dispatch, &plugins);
    });
  }
  // Nothing may run against the handlers or the state once they go.
  platform_.on_run_event({});
  return status;
}

void PlatformShell::exit_sequence(AppSetup& app) {
  const SetupNeighbours& neighbours = app.neighbours();
  const ExitServices services{
      .clock = std::shared_ptr<const vintrel::Clock>(&vintrel::Clock::real(),
                                                     [](const vintrel::Clock*) {}),
      .arm_watchdog = exit_watchdog::arm,
      .append_exit_log =
          [](std::string_view line) {
            diag_log::append_timestamped_line(exit_watchdog::kExitLog, line);
          },
      // The terminals end with the dev servers, under the same watchdog and deadline: nothing
      // the user started in them may outlive the program.
      .stop_dev_servers =
          [&app] {
            app.close_terminals();
            app.stop_dev_servers();
          },
      .shutdown_agents = [&app] { app.shutdown_agents(); },
      .start_job = {},  // the shared blocking pool
      .record_exit_stall =
          [record = neighbours.record_exit_stall](bool dev, bool agents, std::uint64_t ms) {
            if (record) record(dev, agents, ms);
          },
      .clear_launch_sentinel = clear_launch_sentinel,
      .end_process =
          [](int status) {
            std::fflush(nullptr);
            ::_exit(status);
          },
  };
  (void)run_exit_sequence(EXIT_IN_PROGRESS, services);
}

}  // namespace kelvane::gui
