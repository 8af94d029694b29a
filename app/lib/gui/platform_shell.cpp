#include "app/lib/gui/platform_shell.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/context/embedded_bundle.h"
#include "app/context/page_server.h"
#include "app/lib/commands/built_handlers.h"
#include "app/lib/crash_log/crash_log.h"
#include "app/lib/gui/open_workspace.h"
#include "app/lib/gui/second_launch.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/lib/ipc/injected.h"
#include "app/lib/ipc_gate/call_gate.h"
#include "app/lib/ipc_gate/invoke_key.h"
#include "engine/kernel/blocking_pool.h"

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
                             SecondLaunchNeighbours neighbours)
    : platform_(platform), self_(std::move(self)), on_second_launch_(std::move(on_second_launch)),
      neighbours_(std::move(neighbours)) {}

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

  const context::WindowConfig* main = context_->config.window("main");
  if (main == nullptr) build_failed(kNoMainWindow);
  if (auto created = platform_.create_window(*main); !created) build_failed(created.error());
  platform_.serve_pages([this](std::string_view url) {
    return context::serve(context_->frontend_bundle(), context_->config.security.csp, url);
  });
  // The folder of the command line: kept in the pending slot as well as emitted, since the page
  // that listens for it is not loaded yet.
  if (auto folder = parse_open_workspace_request(self_.args, self_.cwd)) {
    request_open_workspace(platform_, *folder);
  }

  auto key = ipc_gate::InvokeKey::generate();
  if (!key) build_failed(key.error());
  ipc::HandlerRegistry handlers;
  commands::register_built_handlers(handlers);
  register_shell_commands(handlers);
  // The setup hook that registers the services behind the managed values is not part of this
  // build: commands that need one answer the shell's "state not managed" text.
  ipc::NoManagedState managed;
  const ipc_gate::CallGate gate(context_->authority, *key);

  int status = 0;
  {
    // Dropped before `handlers` and `managed`: the pool finishes the queued asynchronous calls,
    // which use both, and joins its workers.
    vintrel::BlockingPool pool(worker_count());
    ipc::PoolRuntime runtime(pool);
    const ipc::DispatchContext dispatch{handlers, managed, runtime};
    status = platform_.run(key->value(), [&](platform::PageCall call) {
      const ipc_gate::CallSource source{.origin = call.origin,
                                        .invoke_key = call.invoke_key,
                                        .window_label = call.window_label,
                                        .webview_label = call.window_label};
      ipc_gate::deliver_call(gate, source, std::move(call.invocation), dispatch, nullptr);
    });
  }
  return status;
}

}  // namespace kelvane::gui
