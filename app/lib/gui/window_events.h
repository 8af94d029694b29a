// The window-event handler: gives a maximized window its last normal size back when the user
// drags it out of the maximized state.
//
// A drag shows itself as a quick run of moves (each less than 250 ms after the one before). When
// such a run of at least 3 moves, the latest less than 400 ms old, is followed by a resize into
// the maximized state, the window is set to the last size it had while not maximized (when that
// size is at least 960 x 600 logical pixels). A second resize while still maximized does not do it
// again: `maximized_seen` waits for a resize in the normal state.
//
//   WindowCells cells;  // one set for every window of the process, in memory only
//   window_event_handler(cells, platform, platform::WindowMoved{"main"}, clock);
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>

#include "app/platform/shell_platform.h"
#include "engine/toolkit/clock.h"

namespace kelvane::gui {

inline constexpr vintrel::Duration kQuickMoveGap = std::chrono::milliseconds(250);
inline constexpr vintrel::Duration kDragRecency = std::chrono::milliseconds(400);
inline constexpr std::uint32_t kDragRunMoves = 3;
inline constexpr double kMinNormalWidth = 960;
inline constexpr double kMinNormalHeight = 600;

// The four cells of the handler, each behind its own lock.
struct WindowCells {
  std::mutex last_move_mutex;
  std::optional<vintrel::TimePoint> last_move;
  std::mutex move_count_mutex;
  std::uint32_t move_count = 0;
  std::mutex maximized_seen_mutex;
  bool maximized_seen = false;
  std::mutex last_normal_size_mutex;
  std::optional<platform::PhysicalSize> last_normal_size;
};

using WindowEvent = std::variant<platform::WindowMoved, platform::WindowResized>;

// At least 960 x 600 once divided by `scale`.
[[nodiscard]] bool is_normal_size(platform::PhysicalSize size, double scale);

// Handles a move or a resize of any window (the cells are shared by all of them).
void window_event_handler(WindowCells& cells, platform::ShellPlatform& platform,
                          const WindowEvent& event, const vintrel::Clock& clock);

}  // namespace kelvane::gui
