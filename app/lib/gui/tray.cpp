/*
 * Registers the status icon with its menu and turns the chosen menu ids and icon clicks into
 * showing the main window or starting the exit.
 */
#include "app/lib/gui/tray.h"

#include <utility>

#include "app/lib/gui/exit_watchdog.h"
#include "app/lib/gui/window_lifecycle.h"

namespace kelvane::gui::tray {

platform::Done setup(const TrayContext& tray, const context::Icon* icon) {
  using platform::MenuItem;
  platform::TrayConfig config{
      .id = std::string(kTrayId),
      .tooltip = std::string(kTooltip),
      .menu = {MenuItem{.id = std::string(kOpenId), .text = std::string(kOpenLabel)}, MenuItem{},
               MenuItem{.id = std::string(kQuitId), .text = std::string(kQuitLabel)}},
      .icon = icon,
  };
  // The callback holds the context by reference and reads it at each menu choice, so a temporary
  // passed to `setup` would dangle.
  return tray.platform.set_tray(std::move(config),
                                [&tray](std::string_view id) { handle_menu_event(tray, id); });
}

void handle_menu_event(const TrayContext& tray, std::string_view id) {
  if (id == kOpenId) return show_main_window(tray.platform);
  if (id != kQuitId) return;
  // The flag goes first, so that a `hide_main_window` reading it lets the window close instead of
  // hiding it. The watchdog is armed before the request, so its budget covers the request too.
  tray.exit_in_progress.store(true);
  tray.arm_watchdog(exit_watchdog::kBudget);
  tray.platform.request_exit(0);
}

void handle_tray_icon_event(platform::ShellPlatform& platform, const TrayIconEvent& event) {
  if (event.kind != TrayIconEvent::Kind::Click || event.button != MouseButton::Left ||
      event.state != ButtonState::Up) {
    return;
  }
  show_main_window(platform);
}

}  // namespace kelvane::gui::tray
