/*
 * Watches moves and resizes to notice a window dragged into a maximized resize, and then sets its
 * last normal size again. Moves only update the time of the last move and the length of the
 * current run; resizes read both and decide. The cells carry this state from one event to the
 * next, whichever window the event came from.
 */
#include "app/lib/gui/window_events.h"

#include <cmath>

namespace kelvane::gui {
namespace {

void on_move(WindowCells& cells, const vintrel::Clock& clock) {
  const vintrel::TimePoint now = clock.now();
  bool quick = false;
  {
    std::lock_guard guard(cells.last_move_mutex);
    // A clock that went backwards counts as no time at all: the move is quick.
    quick = cells.last_move && now - *cells.last_move < kQuickMoveGap;
  }
  {
    std::lock_guard guard(cells.move_count_mutex);
    // The first move, or one after a gap of 250 ms or more, starts a new run at 1. Moves at 0, 100
    // and 200 ms count 1, 2, 3 and reach `kDragRunMoves`; a next one at 450 ms counts 1 again.
    cells.move_count = quick ? cells.move_count + 1 : 1;
  }
  std::lock_guard guard(cells.last_move_mutex);
  cells.last_move = now;
}

double scale_of(platform::ShellPlatform& platform, std::string_view label) {
  auto scale = platform.scale_factor(label);
  // `is_normal_size` divides by this, so zero must not get through; with 1.0, physical pixels
  // count as logical ones.
  if (!scale || !std::isfinite(*scale) || *scale <= 0) return 1.0;
  return *scale;
}

void on_resize(WindowCells& cells, platform::ShellPlatform& platform, std::string_view label,
               platform::PhysicalSize size, const vintrel::Clock& clock) {
  auto maximized_answer = platform.is_maximized(label);
  const bool maximized = maximized_answer && *maximized_answer;
  const double scale = scale_of(platform, label);

  // Held until the function returns, so resizes are decided one at a time. The other locks are
  // taken briefly inside it, and `on_move` holds one at a time, so no lock cycle forms.
  std::lock_guard seen_guard(cells.maximized_seen_mutex);
  if (!maximized) {
    cells.maximized_seen = false;
    if (is_normal_size(size, scale)) {
      std::lock_guard guard(cells.last_normal_size_mutex);
      cells.last_normal_size = size;
    }
    return;
  }
  bool recent = false;
  {
    std::lock_guard guard(cells.last_move_mutex);
    recent = cells.last_move && clock.now() - *cells.last_move < kDragRecency;
  }
  bool run = false;
  {
    std::lock_guard guard(cells.move_count_mutex);
    run = cells.move_count >= kDragRunMoves;
  }
  if (!recent || !run || cells.maximized_seen) {
    cells.maximized_seen = true;
    return;
  }
  std::optional<platform::PhysicalSize> normal;
  {
    std::lock_guard guard(cells.last_normal_size_mutex);
    normal = cells.last_normal_size;
  }
  // Checked again because the scale may have changed since the size was kept: 1000 x 700 passes at
  // scale 1 but is 500 x 350 at scale 2.
  if (normal && is_normal_size(*normal, scale)) (void)platform.set_size(label, *normal);
}

}  // namespace

bool is_normal_size(platform::PhysicalSize size, double scale) {
  return size.width / scale >= kMinNormalWidth && size.height / scale >= kMinNormalHeight;
}

void window_event_handler(WindowCells& cells, platform::ShellPlatform& platform,
                          const WindowEvent& event, const vintrel::Clock& clock) {
  if (std::holds_alternative<platform::WindowMoved>(event)) return on_move(cells, clock);
  // With two alternatives, what is not a move is a resize; a third alternative would make this
  // `std::get` throw.
  const auto& resized = std::get<platform::WindowResized>(event);
  on_resize(cells, platform, resized.label, resized.size, clock);
}

}  // namespace kelvane::gui
