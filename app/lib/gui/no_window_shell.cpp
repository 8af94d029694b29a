/*
 * Creates and keeps the application context, then logs one line and returns a fixed exit status
 * where a windowed shell would run its event loop.
 */
#include "app/lib/gui/no_window_shell.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "app/context/embedded_bundle.h"
#include "engine/kernel/log.h"

namespace kelvane::gui {

void NoWindowShell::create_context() {
  auto created = context::app_context(context::app_frontend_bundle());
  // Throwing makes `run` see the context step as failed and exit before `build_and_run`.
  if (!created) throw std::runtime_error(created.error());
  context_ = std::move(created).value();
}

int NoWindowShell::build_and_run() {
  vintrel::log::line("kelvane", kNoWindowMessage);
  return kNoWindowExitStatus;
}

}  // namespace kelvane::gui
