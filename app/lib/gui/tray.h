// The tray: a status icon "kelvane-tray" with the tooltip "Kelvane" and a menu of "打开 Kelvane",
// a separator and "退出 Kelvane". Opening shows the main window; quitting sets the exit flag, arms
// the watchdog and asks the application to exit with code 0, so the exit starts at once without
// the prevented first request of a quit without a code.
//
//   tray::TrayContext tray{platform, EXIT_IN_PROGRESS, exit_watchdog::arm};
//   VINTREL_TRY_VOID(tray::setup(tray, &context::default_window_icon()));
//
// A left click on the icon (button released) shows the main window too. The Ayatana indicator of
// this platform reports no clicks on its icon (every click opens the menu), so there
// `handle_tray_icon_event` is never called.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/shell_platform.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"

namespace kelvane::gui::tray {

inline constexpr std::string_view kTrayId = "kelvane-tray";
inline constexpr std::string_view kTooltip = "Kelvane";
inline constexpr std::string_view kOpenId = "tray:open";
inline constexpr vintrel::i18n::UiText kOpenLabel{vintrel::i18n::TextKey::OpenKelvane};
inline constexpr std::string_view kQuitId = "tray:quit";
inline constexpr vintrel::i18n::UiText kQuitLabel{vintrel::i18n::TextKey::QuitKelvane};

struct TrayContext {
  platform::ShellPlatform& platform;
  std::atomic<bool>& exit_in_progress;
  std::function<void(vintrel::Duration)> arm_watchdog;
};

// Builds and registers the icon; `icon` is the default window icon, null when there is none.
// The context must live as long as the application.
[[nodiscard]] platform::Done setup(const TrayContext& tray, const context::Icon* icon);

void handle_menu_event(const TrayContext& tray, std::string_view id);

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// A released left click shows the main window; every other event is ignored.
void handle_tray_icon_event(platform::ShellPlatform& platform, const TrayIconEvent& event);

}  // namespace kelvane::gui::tray
