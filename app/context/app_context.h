// AppContext: the one immutable record the desktop shell is built from.
//
// `app_context` assembles it once per process, before the shell exists, on the dedicated context
// thread of start-up (app/lib/gui/gui.h): the configuration, the front-end bundle (moved in), the
// default window icon (borrowed constant pixels), the package information and the command
// authority. Afterwards nothing changes it, so every thread reads it without a lock.
//
//   auto context = context::app_context(context::app_frontend_bundle());
//   if (!context) crash_log::fatal(context.error());
//   const WindowConfig* main = context->config.window("main");
#pragma once

#include <memory>
#include <string>

#include "app/context/app_config.h"
#include "app/context/command_authority.h"
#include "app/context/frontend_bundle.h"
#include "app/context/window_icon.h"
#include "engine/toolkit/result.h"

namespace kelvane::context {

// How page scripts reach the back end: directly, with no isolation frame in between.
enum class IpcPattern { Direct };

struct AppContext {
  AppConfig config;
  std::unique_ptr<const FrontendBundle> bundle;
  const Icon* default_window_icon = nullptr;  // also the tray's image
  PackageInfo package;
  IpcPattern ipc_pattern = IpcPattern::Direct;
  CommandAuthority authority;

  [[nodiscard]] const FrontendBundle& frontend_bundle() const { return *bundle; }
};

// Builds the record. It reads nothing from the environment or the disk; it fails only when one of
// its constant texts does not parse, and start-up then ends the process. A null `bundle` is
// refused: the shell would have nothing to serve the window from.
[[nodiscard]] vintrel::Result<AppContext, std::string>
app_context(std::unique_ptr<const FrontendBundle> bundle);

}  // namespace kelvane::context
