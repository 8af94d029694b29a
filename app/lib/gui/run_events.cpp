/*
 * Turns the platform's run events into exit, window and folder actions, and returns true only to
 * prevent an event's default. The first quit request without a code is held back and replaced by
 * one with code 0; the exit sequence itself waits for ExitEvent. The shared exit flag ties the
 * paths together: once it is set, quit requests pass and a reopen no longer brings the window
 * back.
 */
#include "app/lib/gui/run_events.h"

#include <string>
#include <vector>

#include "app/context/app_config.h"
#include "app/lib/gui/exit_watchdog.h"
#include "app/lib/gui/open_workspace.h"
#include "app/lib/gui/window_lifecycle.h"
#include "app/workspace/open_link.h"

namespace kelvane::gui {
namespace {

bool on_exit_request(const RunHandlers& run, const platform::ExitRequested& request) {
  // The request_exit(0) below carries a code, so when it arrives as a request it returns false
  // here and is not prevented again.
  if (request.code || run.exit_in_progress.load()) return false;
  run.exit_in_progress.store(true);
  run.arm_watchdog(exit_watchdog::kBudget);
  run.platform.request_exit(0);
  return true;
}

void on_opened(const RunHandlers& run, const platform::OpenedUrls& opened) {
  for (const std::string& url : opened.urls) {
    if (auto folder = workspace::parse_open_workspace_args(url)) {
      request_open_workspace(run.platform, *folder);
      continue;
    }
    // Login call-back links come through the deep-link route, not here.
    const std::vector<std::string> args = {std::string(context::kProductName), url};
    // The link stands second, after a program name, to match the shape of a launch's argument
    // list.
    if (auto folder = parse_open_workspace_request(args, std::nullopt)) {
      request_open_workspace(run.platform, *folder);
    }
  }
}

}  // namespace

bool run_event_handler(const RunHandlers& run, const platform::RunEvent& event) {
  if (const auto* request = std::get_if<platform::ExitRequested>(&event)) {
    return on_exit_request(run, *request);
  }
  if (std::holds_alternative<platform::ExitEvent>(event)) {
    run.exit_sequence();
    return false;
  }
  if (const auto* close = std::get_if<platform::CloseRequested>(&event)) {
    if (close->label != context::kMainWindowLabel) return false;
    return hide_main_window(run.platform, run.exit_in_progress);
  }
  if (const auto* reopen = std::get_if<platform::Reopen>(&event)) {
    if (!reopen->has_visible_windows && !run.exit_in_progress.load()) {
      show_main_window(run.platform);
    }
    return false;
  }
  if (const auto* opened = std::get_if<platform::OpenedUrls>(&event)) on_opened(run, *opened);
  return false;
}

}  // namespace kelvane::gui
