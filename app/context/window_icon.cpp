/*
 * Draws the icon at compile time from integer geometry and hands out one shared view of it. Each
 * pixel is tested against the rounded tile and then against the strokes of the letter. The pixel
 * array has static storage, so the view stays valid for the whole run.
 */
#include "app/context/window_icon.h"

#include <array>

namespace kelvane::context {
namespace {

constexpr int kSide = static_cast<int>(kWindowIconSide);
constexpr int kCornerRadius = 7;

// Inside the rounded square that fills the icon.
constexpr bool in_tile(int x, int y) {
  // Clamping to 7..24 leaves two non-zero offsets only in the corners: pixel (2, 2) gives 25 + 25
  // = 50 > 49 and is outside, (2, 3) gives 25 + 16 = 41 and is inside.
  const int cx = x < kCornerRadius ? kCornerRadius
                                   : (x >= kSide - kCornerRadius ? kSide - 1 - kCornerRadius : x);
  const int cy = y < kCornerRadius ? kCornerRadius
                                   : (y >= kSide - kCornerRadius ? kSide - 1 - kCornerRadius : y);
  const int dx = x - cx;
  const int dy = y - cy;
  return dx * dx + dy * dy <= kCornerRadius * kCornerRadius;
}

// Within `half_width` of the segment from (x0, y0) to (x1, y1), in squared integer arithmetic.
constexpr bool near_segment(int x, int y, int x0, int y0, int x1, int y1, int half_width) {
  const int vx = x1 - x0;
  const int vy = y1 - y0;
  const int wx = x - x0;
  const int wy = y - y0;
  const int along = wx * vx + wy * vy;
  const int length2 = vx * vx + vy * vy;
  if (along < 0 || along > length2) return false;
  // The squared distance to the line is cross * cross / length2; multiplying out avoids root and
  // division. From (12, 17) to (22, 7), pixel (17, 14) has cross -20, and 400 <= 4 * 200 holds.
  // The two ends must differ, as a zero length would accept every pixel.
  const int cross = wx * vy - wy * vx;
  return cross * cross <= half_width * half_width * length2;
}

// A white "K" on a deep blue tile.
constexpr bool in_letter(int x, int y) {
  const bool stem = x >= 9 && x <= 12 && y >= 7 && y <= 24;
  const bool upper = near_segment(x, y, 12, 17, 22, 7, 2);
  const bool lower = near_segment(x, y, 14, 15, 23, 24, 2);
  return stem || upper || lower;
}

constexpr std::array<std::uint8_t, kWindowIconBytes> make_pixels() {
  std::array<std::uint8_t, kWindowIconBytes> pixels{};
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const std::size_t at = static_cast<std::size_t>((y * kSide + x) * 4);
      if (!in_tile(x, y)) continue;  // transparent corner
      const bool letter = in_letter(x, y);
      pixels[at + 0] = letter ? 0xFF : 0x24;
      pixels[at + 1] = letter ? 0xFF : 0x4B;
      pixels[at + 2] = letter ? 0xFF : 0xC8;
      pixels[at + 3] = 0xFF;
    }
  }
  return pixels;
}

constexpr std::array<std::uint8_t, kWindowIconBytes> kPixels = make_pixels();

}  // namespace

const Icon& default_window_icon() {
  static const Icon icon{kWindowIconSide, kWindowIconSide, std::span<const std::uint8_t>(kPixels)};
  return icon;
}

}  // namespace kelvane::context
